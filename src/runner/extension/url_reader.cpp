#include "runner/extension/url_reader.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <vector>

#include <unicode/uidna.h>

#include "common/jstext.h"

namespace vm::extension {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSpecialScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool isSlash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
std::string preprocess(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : in.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool inPathEncodeSet(unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': case '?': case '^': case '`': case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string encodePathChars(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (inPathEncodeSet(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool isSingleDot(std::string_view s) { return s == "." || js::toLowerAscii(s) == "%2e"; }
bool isDoubleDot(std::string_view s) {
  const std::string l = js::toLowerAscii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path state: `rest` follows the slash that opened the path (already consumed).
void parsePath(std::string_view rest, bool special, std::vector<std::string>& path) {
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    const bool atEnd = i == rest.size();
    if (atEnd || isSlash(rest[i], special)) {
      if (isDoubleDot(buffer)) {
        if (!path.empty()) path.pop_back();
        if (atEnd) path.emplace_back();
      } else if (isSingleDot(buffer)) {
        if (atEnd) path.emplace_back();
      } else {
        path.push_back(encodePathChars(buffer));
      }
      buffer.clear();
      if (atEnd) return;
    } else {
      buffer += rest[i];
    }
  }
}

std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& seg : path) out += "/" + seg;
  return out;
}

bool isForbiddenHostChar(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool isForbiddenDomainChar(unsigned char c) {
  return isForbiddenHostChar(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::optional<std::uint64_t> parseIpv4Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && lowerAscii(s[1]) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = hexValue(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // stays "too large" without overflow
  }
  return value;
}

std::vector<std::string> splitDots(std::string_view s) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == '.') parts.emplace_back();
    else parts.back() += c;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool endsInNumber(std::string_view host) {
  const auto parts = splitDots(host);
  const std::string& last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && isDigit(c);
  return digits || parseIpv4Number(last).has_value();
}

std::optional<std::string> parseIpv4(std::string_view host) {
  const auto parts = splitDots(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto& p : parts) {
    auto n = parseIpv4Number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

std::optional<std::string> domainToAscii(const std::string& domain) {
  bool plain = true;
  for (unsigned char c : domain) plain = plain && c < 0x80;
  std::string lowered;
  for (char c : domain) lowered += lowerAscii(c);
  if (plain && lowered.find("xn--") == std::string::npos) return lowered;
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI |
                                    UIDNA_CHECK_CONTEXTJ,
                                &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::array<char, 1024> out{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                           out.data(), static_cast<int32_t>(out.size()), &info,
                                           &status);
  uidna_close(idna);
  // Hyphen placement and DNS lengths are not checked by browsers' URL parsers.
  const uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                           UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
  return std::string(out.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> parseHost(std::string_view raw, bool special) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    const std::string inner(raw.substr(1, raw.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &addr, text, sizeof text);
    return "[" + std::string(text) + "]";
  }
  if (!special) {
    for (unsigned char c : raw)
      if (isForbiddenHostChar(c)) return std::nullopt;
    return std::string(raw);
  }
  auto ascii = domainToAscii(js::toWellFormed(percentDecode(raw)));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (isForbiddenDomainChar(c)) return std::nullopt;
  if (endsInNumber(*ascii)) return parseIpv4(*ascii);
  return ascii;
}

struct Tail {
  std::string_view path;
  std::optional<std::string_view> query;
};

Tail splitTail(std::string_view s) {
  Tail t;
  const auto hash = s.find('#');
  if (hash != std::string_view::npos) s = s.substr(0, hash);
  const auto q = s.find('?');
  t.path = s.substr(0, q);
  if (q != std::string_view::npos) t.query = s.substr(q + 1);
  return t;
}

// Authority then path, for `rest` just after the slashes that announce a host.
std::optional<UrlParts> parseAuthority(std::string scheme, std::string_view rest, bool special) {
  std::size_t end = 0;
  while (end < rest.size() && !isSlash(rest[end], special) && rest[end] != '?' && rest[end] != '#')
    ++end;
  std::string_view authority = rest.substr(0, end);
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t colon = std::string_view::npos;
  bool inBrackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inBrackets = true;
    if (authority[i] == ']') inBrackets = false;
    if (authority[i] == ':' && !inBrackets) {
      colon = i;
      break;
    }
  }
  const std::string_view hostText = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (!isDigit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
  }
  UrlParts out;
  out.scheme = std::move(scheme);
  if (hostText.empty()) {
    if (special && out.scheme != "file") return std::nullopt;
  } else {
    auto host = parseHost(hostText, special);
    if (!host) return std::nullopt;
    out.host = (out.scheme == "file" && *host == "localhost") ? "" : *host;
  }
  rest.remove_prefix(end);
  const Tail tail = splitTail(rest);
  std::vector<std::string> path;
  std::string_view p = tail.path;
  if (!p.empty() && isSlash(p.front(), special)) p.remove_prefix(1);
  if (special || !tail.path.empty()) parsePath(p, special, path);
  out.pathname = joinPath(path);
  if (tail.query) out.query = std::string(*tail.query);
  return out;
}

UrlParts pathOnly(std::string scheme, std::string host, std::string_view rest, bool special,
                  bool afterSlash) {
  UrlParts out;
  out.scheme = std::move(scheme);
  out.host = std::move(host);
  const Tail tail = splitTail(rest);
  std::vector<std::string> path;
  if (!afterSlash && tail.path.empty()) path.emplace_back();  // the base's own "/"
  else parsePath(tail.path, special, path);
  out.pathname = joinPath(path);
  if (tail.query) out.query = std::string(*tail.query);
  return out;
}

std::string_view skipSlashes(std::string_view s, bool special) {
  while (!s.empty() && isSlash(s.front(), special)) s.remove_prefix(1);
  return s;
}

// Relative to http://127.0.0.1/.
std::optional<UrlParts> parseRelative(std::string_view s) {
  if (!s.empty() && isSlash(s.front(), true)) {
    if (s.size() > 1 && isSlash(s[1], true)) return parseAuthority("http", skipSlashes(s, true), true);
    return pathOnly("http", "127.0.0.1", s.substr(1), true, true);
  }
  return pathOnly("http", "127.0.0.1", s, true, false);
}

std::optional<UrlParts> parseWithScheme(std::string scheme, std::string_view rest, bool withBase) {
  if (isSpecialScheme(scheme)) {
    if (withBase && scheme == "http") return parseRelative(rest);
    if (scheme == "file") {
      if (rest.size() >= 2 && isSlash(rest[0], true) && isSlash(rest[1], true))
        return parseAuthority(scheme, rest.substr(2), true);
      if (!rest.empty() && isSlash(rest.front(), true)) rest.remove_prefix(1);
      return pathOnly(scheme, "", rest, true, true);
    }
    return parseAuthority(scheme, skipSlashes(rest, true), true);
  }
  if (!rest.empty() && rest.front() == '/') {
    if (rest.size() > 1 && rest[1] == '/') return parseAuthority(scheme, rest.substr(2), false);
    return pathOnly(scheme, "", rest.substr(1), false, true);
  }
  // An opaque path: kept as written up to the query.
  UrlParts out;
  out.scheme = std::move(scheme);
  const Tail tail = splitTail(rest);
  for (unsigned char c : tail.path) {
    if (c < 0x20 || c > 0x7E) out.pathname += encodePathChars(std::string(1, static_cast<char>(c)));
    else out.pathname += static_cast<char>(c);
  }
  if (tail.query) out.query = std::string(*tail.query);
  return out;
}

std::optional<std::string> takeScheme(std::string_view& s) {
  if (s.empty() || !isAlpha(s.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  std::string scheme;
  for (char c : s.substr(0, i)) scheme += lowerAscii(c);
  s.remove_prefix(i + 1);
  return scheme;
}

}  // namespace

std::optional<UrlParts> readRequestTarget(std::string_view input) {
  const std::string text = preprocess(input);
  std::string_view s = text;
  if (auto scheme = takeScheme(s)) return parseWithScheme(std::move(*scheme), s, true);
  return parseRelative(text);
}

std::optional<UrlParts> readAbsoluteUrl(std::string_view input) {
  const std::string text = preprocess(input);
  std::string_view s = text;
  auto scheme = takeScheme(s);
  if (!scheme) return std::nullopt;
  return parseWithScheme(std::move(*scheme), s, false);
}

std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    for (char& c : key) if (c == '+') c = ' ';
    for (char& c : value) if (c == '+') c = ' ';
    if (js::toWellFormed(percentDecode(key)) == name) return js::toWellFormed(percentDecode(value));
  }
  return std::nullopt;
}

}  // namespace vm::extension
