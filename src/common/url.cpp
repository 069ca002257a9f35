#include "common/url.h"

#include <arpa/inet.h>

#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/jstext.h"

namespace vm::url {
namespace urls = boost::urls;
namespace {

std::uint16_t defaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

bool supportedScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// What a WHATWG parser does before it starts: outer C0/space trimmed, tabs and newlines gone;
// and what it would percent-encode, encoded, so the stricter RFC 3986 parser accepts it.
std::string prepare(std::string_view text, bool special) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  bool inQueryOrFragment = false;
  for (unsigned char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '?' || c == '#') inQueryOrFragment = true;
    if (c == '\\' && special && !inQueryOrFragment) {
      out.push_back('/');
    } else if (c < 0x21 || c >= 0x7f || std::strchr("\"<>`{}|^\\", c)) {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<Parts> fromView(const urls::url_view& u) {
  std::string scheme = js::toLowerAscii(std::string(u.scheme()));
  if (!supportedScheme(scheme) || !u.has_authority() || u.has_userinfo()) return std::nullopt;
  Parts parts;
  parts.scheme = scheme;
  parts.host = js::toLowerAscii(std::string(u.encoded_host()));
  if (parts.host.empty()) return std::nullopt;
  parts.port = defaultPort(scheme);
  if (u.has_port()) {
    std::string_view digits(u.port());
    if (!digits.empty()) {
      unsigned long value = 0;
      for (char c : digits) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      parts.port = static_cast<std::uint16_t>(value);
      parts.explicitPort = parts.port != defaultPort(scheme);
    }
  }
  parts.path = removeDotSegments(std::string_view(u.encoded_path()));
  if (parts.path.empty() || parts.path.front() != '/') parts.path.insert(0, "/");
  if (u.has_query()) parts.query = std::string(u.encoded_query());
  return parts;
}

std::string href(const Parts& parts, const urls::url_view& u) {
  std::string out = parts.origin() + parts.path;
  if (u.has_query()) out += "?" + parts.query;
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return out;
}

// Boost.URL 1.81 ends a host such as "127.0.0.1.evil.example" after its IPv4-looking start and
// reads the rest as the path, so the host it reports is not the one a client would connect to.
// Such a parse is refused rather than trusted.
bool authorityWhole(std::string_view text, const urls::url_view& u) {
  if (!u.has_authority()) return true;
  const auto start = text.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view rest = text.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#")) == u.encoded_authority();
}

}  // namespace

std::string Parts::hostPort() const {
  return explicitPort ? host + ":" + std::to_string(port) : host;
}

std::string Parts::origin() const { return scheme + "://" + hostPort(); }

std::string Parts::target() const { return query.empty() ? path : path + "?" + query; }

std::optional<Parts> parse(std::string_view text) {
  std::string prepared = prepare(text, true);  // the view below points into it
  auto r = urls::parse_uri(prepared);
  if (!r || !authorityWhole(prepared, *r)) return std::nullopt;
  return fromView(*r);
}

std::optional<std::string> join(std::string_view base, std::string_view ref) {
  std::string baseText = prepare(base, true), refText = prepare(ref, true);
  auto b = urls::parse_uri(baseText);
  if (!b || !authorityWhole(baseText, *b) || !fromView(*b)) return std::nullopt;
  auto r = urls::parse_uri_reference(refText);
  if (!r || !authorityWhole(refText, *r)) return std::nullopt;
  urls::url dest;
  if (!urls::resolve(*b, *r, dest)) return std::nullopt;
  auto parts = fromView(dest);
  if (!parts) return std::nullopt;
  return href(*parts, dest);
}

std::optional<std::string> toWebSocket(std::string_view text) {
  std::string prepared = prepare(text, true);
  auto r = urls::parse_uri(prepared);
  if (!r || !authorityWhole(prepared, *r)) return std::nullopt;
  auto parts = fromView(*r);
  if (!parts) return std::nullopt;
  if (parts->scheme == "http") parts->scheme = "ws";
  if (parts->scheme == "https") parts->scheme = "wss";
  return parts->origin() + parts->target();
}

bool isLoopbackHost(std::string_view host) {
  std::string h = js::toLowerAscii(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string removeDotSegments(std::string_view path) {
  std::string in(path), out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      std::size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

}  // namespace vm::url
