#include "common/text/jstext.h"

#include <locale.h>
#include <unicode/ustring.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vm::js {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

enum class Step { Ok, Invalid, Incomplete };

struct Decoded {
  Step step;
  char32_t cp;      // valid only for Ok
  std::size_t len;  // bytes consumed (Invalid: the maximal invalid subpart)
};

// One step of the WHATWG UTF-8 decoder: a maximal invalid subpart is consumed as a unit so the
// caller emits exactly one U+FFFD for it, matching TextDecoder and Buffer.toString.
Decoded decodeAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {Step::Ok, b0, 1};
  std::size_t need = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    return {Step::Invalid, 0, 1};
  }
  std::size_t len = 1;
  for (; len <= need; ++len) {
    if (i + len >= s.size()) return {Step::Incomplete, 0, len};
    const auto b = static_cast<unsigned char>(s[i + len]);
    if (b < lower || b > upper) return {Step::Invalid, 0, len};
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {Step::Ok, cp, len};
}

// Calls fn(codePoint, begin, end, wasValid) for each decoded unit; a trailing partial sequence is
// reported as one invalid unit.
template <typename Fn>
void forEachCodePoint(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decodeAt(s, i);
    const bool ok = d.step == Step::Ok;
    if (!fn(ok ? d.cp : kReplacement, i, i + d.len, ok)) return;
    i += d.len;
  }
}

// End of the run of well-formed UTF-8 that starts at `i`. Text is mostly ASCII (frames, file
// content), so ASCII is skipped eight bytes at a time.
std::size_t validRunEnd(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const std::size_t n = s.size();
  while (i < n) {
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & kHighBits) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == n) break;
    const Decoded d = decodeAt(s, i);
    if (d.step != Step::Ok) break;
    i += d.len;
  }
  return i;
}

std::size_t unitsOf(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

void appendUnit(std::string& out, std::string_view s, std::size_t b, std::size_t e, bool ok) {
  if (ok) {
    out.append(s.substr(b, e - b));
  } else {
    appendUtf8(out, kReplacement);
  }
}

bool isDigitIn(char c, int base) {
  int v;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    v = c - 'A' + 10;
  } else {
    return false;
  }
  return v < base;
}

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// strtod honours LC_NUMERIC; JavaScript never does.
double strtodC(const std::string& text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, cLocale);
}

// Digits of a 0x/0o/0b literal, rounded once as JavaScript does (strtod rounds hex exactly).
double nonDecimalValue(std::string_view digits, int base) {
  std::string hex = "0x";
  if (base == 16) {
    hex.append(digits);
    return strtodC(hex);
  }
  const int bitsPer = base == 8 ? 3 : 1;
  std::string bits;
  for (char c : digits) {
    const int v = c - '0';
    for (int k = bitsPer - 1; k >= 0; --k) bits.push_back(((v >> k) & 1) ? '1' : '0');
  }
  while (bits.size() % 4 != 0) bits.insert(bits.begin(), '0');
  for (std::size_t k = 0; k < bits.size(); k += 4) {
    const int v = (bits[k] - '0') * 8 + (bits[k + 1] - '0') * 4 + (bits[k + 2] - '0') * 2 +
                  (bits[k + 3] - '0');
    hex.push_back("0123456789abcdef"[v]);
  }
  return strtodC(hex);
}

// StrUnsignedDecimalLiteral without "Infinity": digits [. digits] [e[+-]digits], at least one
// digit in the mantissa.
bool isUnsignedDecimal(std::string_view s) {
  std::size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDecimalDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDecimalDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && isDecimalDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

void appendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t n = 0;
  forEachCodePoint(utf8, [&](char32_t cp, std::size_t, std::size_t, bool) {
    n += unitsOf(cp);
    return true;
  });
  return n;
}

std::size_t codePointLength(std::string_view utf8) {
  std::size_t n = 0;
  forEachCodePoint(utf8, [&](char32_t, std::size_t, std::size_t, bool) {
    ++n;
    return true;
  });
  return n;
}

std::string cutUtf16(std::string_view utf8, std::size_t maxUnits) {
  return sliceUtf16(utf8, 0, maxUnits);
}

std::string sliceUtf16(std::string_view utf8, std::size_t start, std::size_t end) {
  std::string out;
  if (end <= start) return out;
  std::size_t pos = 0;
  forEachCodePoint(utf8, [&](char32_t cp, std::size_t b, std::size_t e, bool ok) {
    const std::size_t next = pos + unitsOf(cp);
    if (next > end) return false;
    // A pair straddling `start` would leave a lone low surrogate: drop it whole.
    if (pos >= start) appendUnit(out, utf8, b, e, ok);
    pos = next;
    return pos < end;
  });
  return out;
}

bool isJsWhitespace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trimStart(std::string_view utf8) {
  std::size_t from = utf8.size();
  forEachCodePoint(utf8, [&](char32_t cp, std::size_t b, std::size_t, bool ok) {
    if (ok && isJsWhitespace(cp)) return true;
    from = b;
    return false;
  });
  return toWellFormed(utf8.substr(from));
}

std::string trimEnd(std::string_view utf8) {
  std::size_t to = 0;
  forEachCodePoint(utf8, [&](char32_t cp, std::size_t, std::size_t e, bool ok) {
    if (!(ok && isJsWhitespace(cp))) to = e;
    return true;
  });
  return toWellFormed(utf8.substr(0, to));
}

std::string trim(std::string_view utf8) { return trimEnd(trimStart(utf8)); }

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

double toNumber(std::string_view text) {
  const std::string t = trim(text);
  const std::string_view s = t;
  if (s.empty()) return 0.0;
  if (s.size() > 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    const int base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (base != 0) {
      const std::string_view digits = s.substr(2);
      for (char c : digits) {
        if (!isDigitIn(c, base)) return std::nan("");
      }
      return nonDecimalValue(digits, base);
    }
  }
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "Infinity") return negative ? -INFINITY : INFINITY;
  if (!isUnsignedDecimal(body)) return std::nan("");
  const double v = strtodC(std::string(body));
  return negative ? -v : v;
}

std::string numberToString(double value) {
  if (std::isnan(value)) return "NaN";
  if (value == 0) return "0";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  if (value < 0) return "-" + numberToString(-value);
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const std::size_t ePos = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < ePos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int k = static_cast<int>(digits.size());
  const int n = std::atoi(sci.c_str() + ePos + 1) + 1;
  if (k <= n && n <= 21) return digits + std::string(static_cast<std::size_t>(n - k), '0');
  if (0 < n && n <= 21) return digits.substr(0, n) + "." + digits.substr(n);
  if (-6 < n && n <= 0) return "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  const int e = n - 1;
  std::string out = digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  out += e < 0 ? "e-" : "e+";
  out += std::to_string(e < 0 ? -e : e);
  return out;
}

bool isSafeInteger(double value) {
  return std::isfinite(value) && std::trunc(value) == value &&
         std::fabs(value) <= 9007199254740991.0;
}

std::string toWellFormed(std::string_view bytes) {
  std::size_t i = validRunEnd(bytes, 0);
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 2);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    // A trailing partial sequence is one invalid unit too.
    i += decodeAt(bytes, i).len;
    appendUtf8(out, kReplacement);
    const std::size_t end = validRunEnd(bytes, i);
    out.append(bytes.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string Utf8StreamDecoder::decode(std::string_view chunk) {
  std::string data = std::move(pending_);
  pending_.clear();
  data.append(chunk);
  std::string out;
  out.reserve(data.size());
  std::size_t i = 0;
  while (i < data.size()) {
    const std::size_t end = validRunEnd(data, i);
    out.append(std::string_view(data).substr(i, end - i));
    i = end;
    if (i == data.size()) break;
    Decoded d = decodeAt(data, i);
    if (d.step == Step::Incomplete) {
      pending_ = data.substr(i);
      break;
    }
    appendUtf8(out, kReplacement);
    i += d.len;
  }
  return out;
}

std::string Utf8StreamDecoder::finish() {
  std::string out;
  if (!pending_.empty()) appendUtf8(out, kReplacement);
  pending_.clear();
  return out;
}

std::string toLowerCase(std::string_view utf8) {
  const std::string text = toWellFormed(utf8);
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return text;
  std::u16string source(static_cast<std::size_t>(units), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(source.data(), units, nullptr, text.data(), static_cast<int32_t>(text.size()),
                &err);
  if (U_FAILURE(err)) return text;
  // Full case mapping can grow the text (e.g. U+0130 becomes two code units).
  std::u16string lower(source.size() * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  const int32_t lowerUnits = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                          source.data(), units, "", &err);
  if (U_FAILURE(err)) return text;
  std::string out(static_cast<std::size_t>(lowerUnits) * 3, '\0');
  int32_t bytes = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, lower.data(), lowerUnits, &err);
  if (U_FAILURE(err)) return text;
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

}  // namespace vm::js
