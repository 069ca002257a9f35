#include "runner/bots/private_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace vm::bots {
namespace {

struct V4Range {
  std::uint32_t base;
  int bits;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

constexpr std::array<V4Range, 11> kV4{{{v4(0, 0, 0, 0), 8},
                                       {v4(10, 0, 0, 0), 8},
                                       {v4(100, 64, 0, 0), 10},
                                       {v4(127, 0, 0, 0), 8},
                                       {v4(169, 254, 0, 0), 16},
                                       {v4(172, 16, 0, 0), 12},
                                       {v4(192, 0, 0, 0), 24},
                                       {v4(192, 168, 0, 0), 16},
                                       {v4(198, 18, 0, 0), 15},
                                       {v4(224, 0, 0, 0), 4},
                                       {v4(240, 0, 0, 0), 4}}};

bool privateV4(std::uint32_t address) {
  for (const auto& range : kV4) {
    const std::uint32_t mask = range.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - range.bits);
    if ((address & mask) == range.base) return true;
  }
  return false;
}

struct V6Range {
  std::array<std::uint8_t, 16> base;
  int bits;
};

bool inRange(const std::uint8_t* address, const V6Range& range) {
  for (int bit = 0; bit < range.bits; ++bit) {
    const int byte = bit / 8;
    const int mask = 0x80 >> (bit % 8);
    if ((address[byte] & mask) != (range.base[byte] & mask)) return false;
  }
  return true;
}

const std::array<V6Range, 8> kV6{{
    {{}, 96},                                    // ::/96 (:: , ::1, v4-compatible)
    {{0xfc}, 7},                                 // fc00::/7
    {{0xfe, 0x80}, 10},                          // fe80::/10
    {{0xfe, 0xc0}, 10},                          // fec0::/10 (old site-local)
    {{0xff}, 8},                                 // ff00::/8
    {{0x00, 0x64, 0xff, 0x9b}, 96},              // 64:ff9b::/96
    {{0x20, 0x02}, 16},                          // 2002::/16 (6to4)
    {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96},  // ::ffff:0:0:0/96 (translated)
}};

}  // namespace

bool isPrivateAddress(std::string_view text) {
  std::string ip(text);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return privateV4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return true;
  const std::uint8_t* bytes = a6.s6_addr;
  static const std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMapped.data(), kMapped.size()) == 0) {
    return privateV4(v4(bytes[12], bytes[13], bytes[14], bytes[15]));
  }
  for (const auto& range : kV6) {
    if (inRange(bytes, range)) return true;
  }
  return false;
}

}  // namespace vm::bots
