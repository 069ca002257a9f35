#pragma once
// The one URL reader of both programs. `Url` follows the WHATWG URL standard's basic URL parser,
// so an address means here exactly what it means to a browser (and to Node.js's `URL`): the same
// host, port, user name and path, and the same failures. Every address either program reads goes
// through it; the small helpers below are views of its result for the common callers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::url {

// A parsed URL record. Getters give the texts of the JavaScript `URL` object of the same name.
class Url {
 public:
  // `new URL(input)` / `new URL(input, base)`; nullopt where those throw. Invalid UTF-8 in the
  // input counts as U+FFFD, as it would in a JavaScript string.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  std::string href() const;
  std::string origin() const;    // "null" for schemes without a tuple origin
  std::string protocol() const;  // "https:"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // hostname plus ":port" when a non-default port is given
  std::string hostname() const;  // ASCII, IPv4 dotted, IPv6 in brackets; "" without a host
  std::string port() const;      // "" for none or the scheme's default
  std::string pathname() const;
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."

  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  bool special() const;                                  // http, https, ws, wss, ftp or file
  bool hasHost() const { return host_.has_value(); }
  bool hasCredentials() const { return !username_.empty() || !password_.empty(); }
  std::optional<std::uint16_t> explicitPort() const { return port_; }  // non-default only
  std::optional<std::uint16_t> effectivePort() const;  // explicit, else the scheme's default
  const std::optional<std::string>& query() const { return query_; }  // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaquePath_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The host parser of the standard for a special scheme's host text (percent-decoding, IDNA,
// IPv4 in all its spellings, IPv6): the serialised host, nullopt on failure.
std::optional<std::string> parseHost(std::string_view text);

// The default port of a special scheme (80, 443, 21); nullopt for others and "file".
std::optional<std::uint16_t> defaultPort(std::string_view scheme);

// The parts of an http/https/ws/wss address that decide where a request goes.
struct Parts {
  std::string scheme;            // "http", "https", "ws", "wss"
  std::string host;              // serialised as above
  std::uint16_t port = 0;        // the given port, else the scheme's default
  bool explicitPort = false;     // a non-default port was written
  std::string path;              // "/" at least, dot segments removed
  std::string query;             // without "?"; empty when none
  std::string origin() const;    // "https://host[:port]"
  std::string hostPort() const;  // "host[:port]" as in a Host header
  std::string target() const;    // path + ("?" + query when any), as in a request line
};

// An absolute http/https/ws/wss URL; nullopt for anything else, and for one with a user name or
// password: those never reach a server from here.
std::optional<Parts> parse(std::string_view url);

// What an HTTP client hands its transport for `url`: the re-serialised http/https URL without
// its fragment, so the transport reads the one spelling it cannot read differently; nullopt for
// a URL that does not parse, another scheme, or one with a user name or password (which fetch
// refuses too).
std::optional<std::string> requestUrl(std::string_view url);

// new URL(ref, base).href for an http(s)/ws(s) base; nullopt when either is unusable.
std::optional<std::string> join(std::string_view base, std::string_view ref);

// http -> ws, https -> wss; ws/wss unchanged; nullopt for other schemes or a bad URL.
std::optional<std::string> toWebSocket(std::string_view url);

// 127.0.0.0/8, ::1 (bracketed or not) and "localhost" (any case, trailing dot allowed).
bool isLoopbackHost(std::string_view host);

// A panel address may use plain http only on these hosts (`Url::hostname()` spelling):
// localhost, 127.0.0.1 and [::1]. Pairing sends the code and receives the token in clear.
bool isLocalPanelHost(std::string_view hostname);
inline constexpr std::string_view kHttpsRequiredText =
    "Panel adresi https olmalı (yerel kurulumda http://localhost olabilir).";

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path);

}  // namespace vm::url
