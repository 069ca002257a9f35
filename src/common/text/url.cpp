#include "common/text/url.h"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "common/text/jstext.h"

namespace vm::url {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool isSpecialScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The standard's percent-encode sets, each a superset of the one before it.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool inSet(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return std::strchr(" \"<>`", c) != nullptr;
    case EncodeSet::kQuery:
      return std::strchr(" \"#<>", c) != nullptr;
    case EncodeSet::kSpecialQuery:
      return std::strchr(" \"#<>'", c) != nullptr;
    case EncodeSet::kPath:
      return std::strchr(" \"#<>?`{}", c) != nullptr;
    case EncodeSet::kUserinfo:
      return std::strchr(" \"#<>?^`{}/:;=@[\\]|", c) != nullptr;
  }
  return false;
}

void appendEncoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (inSet(c, set)) {
    out += {'%', kHex[c >> 4], kHex[c & 15]};
  } else {
    out.push_back(static_cast<char>(c));
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  for (unsigned char c : s) appendEncoded(out, c, set);
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool isForbiddenHost(unsigned char c) {
  return c == 0 || std::strchr("\t\n\r #/:<>?@[\\]^|", c) != nullptr;
}

bool isForbiddenDomain(unsigned char c) {
  return isForbiddenHost(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The value, or nullopt; values past 2^32 saturate, which is enough to fail the range checks.
std::optional<std::uint64_t> parseIpv4Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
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
    value = std::min<std::uint64_t>(value * static_cast<unsigned>(radix) + static_cast<unsigned>(d),
                                    std::uint64_t{1} << 40);
  }
  return value;
}

bool endsInNumber(std::string_view host) {
  auto parts = splitDots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && isDigit(c);
    if (digits) return true;
  }
  return parseIpv4Number(last).has_value();
}

std::optional<std::string> parseIpv4(std::string_view host) {
  auto parts = splitDots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parseIpv4Number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// ---- IPv6 ----

std::optional<std::string> parseIpv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int pieceIndex = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto end = in.size();
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++pieceIndex;
  }
  while (p < end) {
    if (pieceIndex == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress >= 0) return std::nullopt;
      ++p;
      compress = ++pieceIndex;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < end && hexValue(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexValue(in[p]));
      ++p;
      ++length;
    }
    if (p < end && in[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (pieceIndex > 6) return std::nullopt;
      int numbersSeen = 0;
      while (p < end) {
        int piece = -1;
        if (numbersSeen > 0) {
          if (in[p] == '.' && numbersSeen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= end || !isDigit(in[p])) return std::nullopt;
        while (p < end && isDigit(in[p])) {
          const int number = in[p] - '0';
          if (piece < 0) {
            piece = number;
          } else if (piece == 0) {
            return std::nullopt;
          } else {
            piece = piece * 10 + number;
          }
          if (piece > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(pieceIndex)] = static_cast<std::uint16_t>(
            address[static_cast<std::size_t>(pieceIndex)] * 0x100 + piece);
        ++numbersSeen;
        if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
      }
      if (numbersSeen != 4) return std::nullopt;
      break;
    }
    if (p < end && in[p] == ':') {
      ++p;
      if (p >= end) return std::nullopt;
    } else if (p < end) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(pieceIndex)] = static_cast<std::uint16_t>(value);
    ++pieceIndex;
  }
  if (compress >= 0) {
    int swaps = pieceIndex - compress;
    pieceIndex = 7;
    while (pieceIndex != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(pieceIndex)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --pieceIndex;
      --swaps;
    }
  } else if (pieceIndex != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written "::".
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += i == 0 ? "::" : ":";
      i += bestLength - 1;
      continue;
    }
    const unsigned v = address[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- domains ----

std::optional<std::string> domainToAscii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  const std::string lowered = js::toLowerAscii(domain);
  bool acePrefix = false;
  for (auto label : splitDots(lowered)) acePrefix = acePrefix || label.starts_with("xn--");
  if (ascii && !acePrefix) return lowered;

  UErrorCode status = U_ZERO_ERROR;
  // Non-transitional, with the bidi and joiner rules; STD3 rules and hyphen checks off.
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                      &status),
      uidna_close);
  if (!idna) return std::nullopt;
  std::string out(std::max<std::size_t>(domain.size() * 4, 64), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    // Hyphen placement and DNS lengths are not the URL parser's concern.
    constexpr uint32_t kIgnored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                                  UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> parseOpaqueHost(std::string_view text) {
  for (unsigned char c : text) {
    if (isForbiddenHost(c)) return std::nullopt;
  }
  return encode(text, EncodeSet::kC0Control);
}

std::optional<std::string> parseAnyHost(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') {
    if (text.back() != ']' || text.size() < 2) return std::nullopt;
    return parseIpv6(text.substr(1, text.size() - 2));
  }
  if (!special) return parseOpaqueHost(text);
  auto ascii = domainToAscii(js::toWellFormed(percentDecode(text)));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (isForbiddenDomain(c)) return std::nullopt;
  }
  if (endsInNumber(*ascii)) return parseIpv4(*ascii);
  return ascii;
}

// ---- paths ----

bool isWindowsDriveLetter(std::string_view s) {
  return s.size() == 2 && isAlpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool isNormalizedWindowsDriveLetter(std::string_view s) {
  return isWindowsDriveLetter(s) && s[1] == ':';
}

bool startsWithWindowsDriveLetter(std::string_view s) {
  if (s.size() < 2 || !isWindowsDriveLetter(s.substr(0, 2))) return false;
  return s.size() == 2 || std::strchr("/\\?#", s[2]) != nullptr;
}

bool isSingleDot(std::string_view s) { return s == "." || js::toLowerAscii(s) == "%2e"; }

bool isDoubleDot(std::string_view s) {
  const std::string l = js::toLowerAscii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// The basic URL parser's state machine, over the bytes of UTF-8 input. Every code point the
// machine looks at is ASCII, and the percent-encode sets take every non-ASCII byte, so bytes
// stand in for code points throughout.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::optional<Url> run() {
    State state = State::kSchemeStart;
    std::string buffer;
    bool atSignSeen = false, insideBrackets = false, passwordTokenSeen = false;
    Url& url = url_;
    for (p_ = 0;; ++p_) {
      const bool eof = p_ >= in_.size();
      const char c = eof ? '\0' : in_[p_];
      const bool special = url.special();
      switch (state) {
        case State::kSchemeStart:
          if (!eof && isAlpha(c)) {
            buffer.push_back(lower(c));
            state = State::kScheme;
          } else {
            state = State::kNoScheme;
            --p_;
          }
          break;

        case State::kScheme:
          if (!eof && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) {
            buffer.push_back(lower(c));
          } else if (!eof && c == ':') {
            url.scheme_ = std::exchange(buffer, {});
            if (url.scheme_ == "file") {
              state = State::kFile;
            } else if (url.special() && base_ && base_->scheme_ == url.scheme_) {
              state = State::kSpecialRelativeOrAuthority;
            } else if (url.special()) {
              state = State::kSpecialAuthoritySlashes;
            } else if (remaining().starts_with('/')) {
              state = State::kPathOrAuthority;
              ++p_;
            } else {
              url.opaquePath_ = "";
              state = State::kOpaquePath;
            }
          } else {
            buffer.clear();
            state = State::kNoScheme;
            p_ = static_cast<std::size_t>(-1);
          }
          break;

        case State::kNoScheme:
          if (!base_ || (base_->opaquePath_ && c != '#')) return std::nullopt;
          if (base_->opaquePath_ && c == '#') {
            url.scheme_ = base_->scheme_;
            url.opaquePath_ = base_->opaquePath_;
            url.query_ = base_->query_;
            url.fragment_ = "";
            state = State::kFragment;
          } else if (base_->scheme_ != "file") {
            state = State::kRelative;
            --p_;
          } else {
            state = State::kFile;
            --p_;
          }
          break;

        case State::kSpecialRelativeOrAuthority:
          if (c == '/' && remaining().starts_with('/')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
            ++p_;
          } else {
            state = State::kRelative;
            --p_;
          }
          break;

        case State::kPathOrAuthority:
          if (c == '/') {
            state = State::kAuthority;
          } else {
            state = State::kPath;
            --p_;
          }
          break;

        case State::kRelative:
          url.scheme_ = base_->scheme_;
          if (!eof && (c == '/' || (url.special() && c == '\\'))) {
            state = State::kRelativeSlash;
          } else {
            copyAuthority();
            url.path_ = base_->path_;
            url.query_ = base_->query_;
            if (!eof && c == '?') {
              url.query_ = "";
              state = State::kQuery;
            } else if (!eof && c == '#') {
              url.fragment_ = "";
              state = State::kFragment;
            } else if (!eof) {
              url.query_.reset();
              shortenPath();
              state = State::kPath;
              --p_;
            }
          }
          break;

        case State::kRelativeSlash:
          if (special && !eof && (c == '/' || c == '\\')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
          } else if (!eof && c == '/') {
            state = State::kAuthority;
          } else {
            copyAuthority();
            state = State::kPath;
            --p_;
          }
          break;

        case State::kSpecialAuthoritySlashes:
          state = State::kSpecialAuthorityIgnoreSlashes;
          if (c == '/' && remaining().starts_with('/')) {
            ++p_;
          } else {
            --p_;
          }
          break;

        case State::kSpecialAuthorityIgnoreSlashes:
          if (eof || (c != '/' && c != '\\')) {
            state = State::kAuthority;
            --p_;
          }
          break;

        case State::kAuthority:
          if (!eof && c == '@') {
            if (atSignSeen) buffer.insert(0, "%40");
            atSignSeen = true;
            for (unsigned char b : buffer) {
              if (b == ':' && !passwordTokenSeen) {
                passwordTokenSeen = true;
                continue;
              }
              appendEncoded(passwordTokenSeen ? url.password_ : url.username_, b,
                            EncodeSet::kUserinfo);
            }
            buffer.clear();
          } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (atSignSeen && buffer.empty()) return std::nullopt;
            p_ -= buffer.size() + 1;
            buffer.clear();
            state = State::kHost;
          } else {
            buffer.push_back(c);
          }
          break;

        case State::kHost:
          if (!eof && c == ':' && !insideBrackets) {
            if (buffer.empty()) return std::nullopt;
            auto host = parseAnyHost(buffer, special);
            if (!host) return std::nullopt;
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPort;
          } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --p_;
            if (special && buffer.empty()) return std::nullopt;
            auto host = parseAnyHost(buffer, special);
            if (!host) return std::nullopt;
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          } else {
            if (c == '[') insideBrackets = true;
            if (c == ']') insideBrackets = false;
            buffer.push_back(c);
          }
          break;

        case State::kPort:
          if (!eof && isDigit(c)) {
            buffer.push_back(c);
          } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t value = 0;
              for (char d : buffer) {
                value = value * 10 + static_cast<std::uint32_t>(d - '0');
                if (value > 65535) return std::nullopt;
              }
              const auto port = static_cast<std::uint16_t>(value);
              if (defaultPort(url.scheme_) == port) {
                url.port_.reset();
              } else {
                url.port_ = port;
              }
              buffer.clear();
            }
            state = State::kPathStart;
            --p_;
          } else {
            return std::nullopt;
          }
          break;

        case State::kFile:
          url.scheme_ = "file";
          url.host_ = "";
          if (!eof && (c == '/' || c == '\\')) {
            state = State::kFileSlash;
          } else if (base_ && base_->scheme_ == "file") {
            url.host_ = base_->host_;
            url.path_ = base_->path_;
            url.query_ = base_->query_;
            if (!eof && c == '?') {
              url.query_ = "";
              state = State::kQuery;
            } else if (!eof && c == '#') {
              url.fragment_ = "";
              state = State::kFragment;
            } else if (!eof) {
              url.query_.reset();
              if (!startsWithWindowsDriveLetter(std::string_view(in_).substr(p_))) {
                shortenPath();
              } else {
                url.path_.clear();
              }
              state = State::kPath;
              --p_;
            }
          } else {
            state = State::kPath;
            --p_;
          }
          break;

        case State::kFileSlash:
          if (!eof && (c == '/' || c == '\\')) {
            state = State::kFileHost;
          } else {
            if (base_ && base_->scheme_ == "file") {
              url.host_ = base_->host_;
              if (!startsWithWindowsDriveLetter(std::string_view(in_).substr(p_)) &&
                  !base_->path_.empty() && isNormalizedWindowsDriveLetter(base_->path_[0])) {
                url.path_.push_back(base_->path_[0]);
              }
            }
            state = State::kPath;
            --p_;
          }
          break;

        case State::kFileHost:
          if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p_;
            if (isWindowsDriveLetter(buffer)) {
              state = State::kPath;  // the buffer opens the path
            } else if (buffer.empty()) {
              url.host_ = "";
              state = State::kPathStart;
            } else {
              auto host = parseAnyHost(buffer, true);
              if (!host) return std::nullopt;
              url.host_ = *host == "localhost" ? "" : std::move(*host);
              buffer.clear();
              state = State::kPathStart;
            }
          } else {
            buffer.push_back(c);
          }
          break;

        case State::kPathStart:
          if (special) {
            state = State::kPath;
            if (eof || (c != '/' && c != '\\')) --p_;
          } else if (!eof && c == '?') {
            url.query_ = "";
            state = State::kQuery;
          } else if (!eof && c == '#') {
            url.fragment_ = "";
            state = State::kFragment;
          } else if (!eof) {
            state = State::kPath;
            if (c != '/') --p_;
          }
          break;

        case State::kPath:
          if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
            const bool slash = !eof && (c == '/' || (special && c == '\\'));
            if (isDoubleDot(buffer)) {
              shortenPath();
              if (!slash) url.path_.emplace_back();
            } else if (isSingleDot(buffer)) {
              if (!slash) url.path_.emplace_back();
            } else {
              if (url.scheme_ == "file" && url.path_.empty() && isWindowsDriveLetter(buffer)) {
                buffer[1] = ':';
              }
              url.path_.push_back(buffer);
            }
            buffer.clear();
            if (!eof && c == '?') {
              url.query_ = "";
              state = State::kQuery;
            } else if (!eof && c == '#') {
              url.fragment_ = "";
              state = State::kFragment;
            }
          } else {
            appendEncoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
          }
          break;

        case State::kOpaquePath:
          if (!eof && c == '?') {
            url.query_ = "";
            state = State::kQuery;
          } else if (!eof && c == '#') {
            url.fragment_ = "";
            state = State::kFragment;
          } else if (!eof) {
            appendEncoded(*url.opaquePath_, static_cast<unsigned char>(c), EncodeSet::kC0Control);
          }
          break;

        case State::kQuery:
          if (eof || c == '#') {
            *url.query_ += encode(buffer, special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
            buffer.clear();
            if (!eof) {
              url.fragment_ = "";
              state = State::kFragment;
            }
          } else {
            buffer.push_back(c);
          }
          break;

        case State::kFragment:
          if (!eof)
            appendEncoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::kFragment);
          break;
      }
      if (p_ == in_.size()) break;
    }
    return std::move(url_);
  }

 private:
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // The input after the current position.
  std::string_view remaining() const {
    return p_ + 1 < in_.size() ? std::string_view(in_).substr(p_ + 1) : std::string_view();
  }

  void copyAuthority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  void shortenPath() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && isNormalizedWindowsDriveLetter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  std::string in_;
  const Url* base_;
  std::size_t p_ = 0;
  Url url_;
};

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  // Outer C0 controls and spaces go, and tabs and newlines anywhere.
  const std::string wellFormed = js::toWellFormed(input);
  std::string_view view = wellFormed;
  while (!view.empty() && static_cast<unsigned char>(view.front()) <= 0x20) view.remove_prefix(1);
  while (!view.empty() && static_cast<unsigned char>(view.back()) <= 0x20) view.remove_suffix(1);
  std::string text;
  text.reserve(view.size());
  for (char c : view) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  // Even an empty input can mean something: the base without its fragment.
  return Parser(std::move(text), base).run();
}

std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  const auto parsedBase = parse(base);
  if (!parsedBase) return std::nullopt;
  return parse(input, &*parsedBase);
}

bool Url::special() const { return isSpecialScheme(scheme_); }

std::optional<std::uint16_t> Url::effectivePort() const {
  return port_ ? port_ : defaultPort(scheme_);
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::hostname() const { return host_.value_or(""); }

std::string Url::host() const {
  if (!host_) return "";
  return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : ""; }

std::string Url::pathname() const {
  if (opaquePath_) return *opaquePath_;
  std::string out;
  for (const auto& segment : path_) out += "/" + segment;
  return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }

std::string Url::href() const {
  std::string out = protocol();
  if (host_) {
    out += "//";
    if (hasCredentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host();
  } else if (!opaquePath_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return protocol() + "//" + host();
  }
  if (scheme_ == "blob" && opaquePath_) {
    auto inner = parse(*opaquePath_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
  }
  return "null";
}

std::optional<std::string> parseHost(std::string_view text) { return parseAnyHost(text, true); }

std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- the views for request callers ----

namespace {

std::optional<Parts> toParts(const Url& u) {
  const auto& scheme = u.scheme();
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") {
    return std::nullopt;
  }
  if (u.hasCredentials() || u.hostname().empty()) return std::nullopt;
  Parts parts;
  parts.scheme = scheme;
  parts.host = u.hostname();
  parts.port = *u.effectivePort();
  parts.explicitPort = u.explicitPort().has_value();
  parts.path = u.pathname();
  parts.query = u.query().value_or("");
  return parts;
}

}  // namespace

std::string Parts::hostPort() const {
  return explicitPort ? host + ":" + std::to_string(port) : host;
}

std::string Parts::origin() const { return scheme + "://" + hostPort(); }

std::string Parts::target() const { return query.empty() ? path : path + "?" + query; }

std::optional<Parts> parse(std::string_view text) {
  auto u = Url::parse(text);
  if (!u) return std::nullopt;
  return toParts(*u);
}

std::optional<std::string> join(std::string_view base, std::string_view ref) {
  auto b = Url::parse(base);
  if (!b || !toParts(*b)) return std::nullopt;
  auto u = Url::parse(ref, &*b);
  if (!u || !toParts(*u)) return std::nullopt;
  return u->href();
}

std::optional<std::string> requestUrl(std::string_view url) {
  auto u = Url::parse(url);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->hasCredentials()) {
    return std::nullopt;
  }
  std::string href = u->href();
  if (u->fragment()) href.resize(href.size() - u->fragment()->size() - 1);
  return href;
}

std::optional<std::string> toWebSocket(std::string_view text) {
  auto parts = parse(text);
  if (!parts) return std::nullopt;
  if (parts->scheme == "http") parts->scheme = "ws";
  if (parts->scheme == "https") parts->scheme = "wss";
  return parts->origin() + parts->target();
}

bool isLoopbackHost(std::string_view host) {
  std::string h = js::toLowerAscii(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.find(':') != std::string::npos) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
    if (std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool isLocalPanelHost(std::string_view hostname) {
  return hostname == "localhost" || hostname == "127.0.0.1" || hostname == "[::1]";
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
