#pragma once
// The few URL operations the runner needs, with WHATWG URL results for http(s) and ws(s).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vm::url {

struct Parts {
  std::string scheme;  // "http", "https", "ws", "wss"
  std::string host;    // lower case; IPv6 in brackets ("[::1]")
  std::uint16_t port = 0;     // the given port, else the scheme's default
  bool explicitPort = false;  // a non-default port was written
  std::string path;   // "/" at least, dot segments removed
  std::string query;  // without "?"; empty when none
  std::string origin() const;  // "https://host[:port]"
  std::string hostPort() const;  // "host[:port]" as in a Host header
  std::string target() const;    // path + ("?" + query when any), as in a request line
};

// An absolute http/https/ws/wss URL with a host; nullopt for anything else (or credentials).
std::optional<Parts> parse(std::string_view url);

// new URL(ref, base).href for an http(s)/ws(s) base; nullopt when either is unusable.
std::optional<std::string> join(std::string_view base, std::string_view ref);

// http -> ws, https -> wss; ws/wss unchanged; nullopt for other schemes or a bad URL.
std::optional<std::string> toWebSocket(std::string_view url);

// 127.0.0.0/8, ::1 (bracketed or not) and "localhost" (any case, trailing dot allowed).
bool isLoopbackHost(std::string_view host);

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path);

}  // namespace vm::url
