#pragma once
// Addresses a bot's browser must never reach through the egress proxy.
#include <string_view>

namespace vm::bots {

// True for the private, loopback, link-local, multicast and reserved ranges of IPv4 and IPv6,
// for IPv6 forms that carry an IPv4 address (mapped, compatible, 6to4, NAT64) and for any text
// that is not an IP address at all. Brackets around an IPv6 address are allowed.
bool isPrivateAddress(std::string_view ip);

}  // namespace vm::bots
