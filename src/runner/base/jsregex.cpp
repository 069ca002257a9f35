#include "runner/base/jsregex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <ctime>
#include <mutex>

// Matching notes (where this engine and ECMAScript can differ):
// - The pattern is compiled in UTF mode without UCP, so \w \d \b stay ASCII as in JavaScript,
//   while "." and classes step over whole code points (as JavaScript does with "u").
// - Caseless matching in UTF mode uses Unicode case folding, which also folds ſ~s and the Kelvin
//   sign K~k; JavaScript without "u" keeps non-ASCII letters apart from ASCII ones. That only
//   adds matches. Dotless ı and dotted İ stay apart from i/I, as in JavaScript.
// - Without "u" JavaScript's "." sees an astral character as two units; here it is one.
// - Subjects with invalid UTF-8 are accepted; invalid bytes never match anything.

namespace vm {
// ---------------------------------------------------------------------------------------------
// ECMAScript pattern -> PCRE2 pattern with the same meaning, refusing what PCRE2 would read
// differently or what JavaScript does not have.

namespace {

struct Flags {
  bool ignoreCase = false;
  bool multiline = false;
  bool dotAll = false;
  bool unicode = false;
};

Flags parseFlags(std::string_view flags) {
  Flags f;
  std::string seen;
  for (char c : flags) {
    if (seen.find(c) != std::string::npos)
      throw JsRegexError("geçersiz desen bayrağı: " + std::string(flags));
    seen.push_back(c);
    switch (c) {
      case 'i':
        f.ignoreCase = true;
        break;
      case 'm':
        f.multiline = true;
        break;
      case 's':
        f.dotAll = true;
        break;
      case 'u':
        f.unicode = true;
        break;
      case 'g':
        break;  // test/exec/replace are stateless; callers choose "all" themselves
      default:
        throw JsRegexError("geçersiz desen bayrağı: " + std::string(flags));
    }
  }
  return f;
}

// The ECMAScript WhiteSpace and LineTerminator sets as PCRE2 class contents.
constexpr std::string_view kSpace =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}";
constexpr std::string_view kLineEnd = "\\n\\r\\x{2028}\\x{2029}";

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string hexCode(unsigned long cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%lX}", cp);
  return buf;
}

class Translator {
 public:
  Translator(std::string_view src, Flags f) : src_(src), f_(f) {}

  std::string run() {
    groups_ = countGroups();
    while (i_ < src_.size()) step();
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw JsRegexError("geçersiz desen: " + why);
  }

  char peek(std::size_t ahead = 0) const {
    return i_ + ahead < src_.size() ? src_[i_ + ahead] : '\0';
  }
  bool has(std::size_t ahead) const { return i_ + ahead < src_.size(); }

  // Capturing groups, for telling a back-reference from an escape JavaScript would read
  // otherwise.
  std::size_t countGroups() const {
    std::size_t n = 0;
    bool inClass = false;
    for (std::size_t k = 0; k < src_.size(); ++k) {
      const char c = src_[k];
      if (c == '\\') {
        ++k;
      } else if (inClass) {
        inClass = c != ']';
      } else if (c == '[') {
        inClass = true;
      } else if (c == '(') {
        const std::string_view rest = src_.substr(k + 1);
        if (rest.substr(0, 1) != "?" || (rest.substr(0, 2) == "?<" && rest.substr(0, 3) != "?<=" &&
                                         rest.substr(0, 3) != "?<!")) {
          ++n;
        }
      }
    }
    return n;
  }

  void step() {
    const char c = src_[i_];
    switch (c) {
      case '\\':
        out_ += escape(false);
        return;
      case '[':
        klass();
        return;
      case '(':
        group();
        return;
      case '.':
        ++i_;
        out_ += f_.dotAll ? std::string(".") : "[^" + std::string(kLineEnd) + "]";
        return;
      case '^':
        ++i_;
        out_ += f_.multiline ? "(?<![^" + std::string(kLineEnd) + "])" : std::string("^");
        return;
      case '$':
        ++i_;
        out_ += f_.multiline ? "(?![^" + std::string(kLineEnd) + "])" : std::string("$");
        return;
      case '*':
      case '+':
      case '?':
        out_.push_back(c);
        ++i_;
        afterQuantifier();
        return;
      case '{':
        brace();
        return;
      case '}':
        ++i_;
        out_ += "\\}";
        return;
      case ']':
        ++i_;
        out_ += "\\]";
        return;
      default:
        out_.push_back(c);
        ++i_;
        return;
    }
  }

  void afterQuantifier() {
    if (peek() == '+') fail("iyelik niceleyicisi desteklenmiyor");
    if (peek() == '?') {
      out_.push_back('?');
      ++i_;
      if (peek() == '+') fail("iyelik niceleyicisi desteklenmiyor");
    }
  }

  // {n}, {n,}, {n,m} repeat; any other brace is a literal in JavaScript.
  void brace() {
    std::size_t k = i_ + 1, digits = 0;
    while (k < src_.size() && isAsciiDigit(src_[k])) ++k, ++digits;
    if (digits > 0 && k < src_.size() && src_[k] == ',') {
      ++k;
      while (k < src_.size() && isAsciiDigit(src_[k])) ++k;
    }
    if (digits == 0 || k >= src_.size() || src_[k] != '}') {
      ++i_;
      out_ += "\\{";
      return;
    }
    out_.append(src_.substr(i_, k + 1 - i_));
    i_ = k + 1;
    afterQuantifier();
  }

  void group() {
    if (peek(1) == '*') fail("(* sözdizimi desteklenmiyor");
    if (peek(1) != '?') {
      out_.push_back('(');
      ++i_;
      return;
    }
    const char kind = peek(2);
    if (kind == ':' || kind == '=' || kind == '!') {
      out_.append(src_.substr(i_, 3));
      i_ += 3;
      return;
    }
    if (kind == '<' && (peek(3) == '=' || peek(3) == '!')) {
      out_.append(src_.substr(i_, 4));
      i_ += 4;
      return;
    }
    if (kind == '<') {
      const std::size_t close = src_.find('>', i_ + 3);
      if (close == std::string_view::npos || close == i_ + 3) fail("grup adı hatalı");
      out_.append(src_.substr(i_, close + 1 - i_));
      i_ = close + 1;
      return;
    }
    fail("(?" + std::string(1, kind) + " sözdizimi desteklenmiyor");
  }

  // A character class. `\S` inside a class cannot be spelt as a PCRE2 class item with the
  // JavaScript white-space set, so such a class becomes an alternation.
  void klass() {
    ++i_;
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      ++i_;
    }
    if (peek() == ']') {  // [] matches nothing, [^] matches anything
      ++i_;
      out_ += negated ? "[\\s\\S]" : "(?!)";
      return;
    }
    std::string body;
    bool nonSpace = false;
    while (true) {
      if (!has(0)) fail("kapanmamış karakter sınıfı");
      const char c = src_[i_];
      if (c == ']') break;
      if (c == '\\' && peek(1) == 'S') {
        nonSpace = true;
        i_ += 2;
      } else if (c == '\\') {
        body += escape(true);
      } else if (c == '[') {
        body += "\\[";
        ++i_;
      } else {
        body.push_back(c);
        ++i_;
      }
    }
    ++i_;
    const std::string space(kSpace);
    // Once `\S` is taken out, a "^" may lead the remaining items; it must stay a literal.
    if (nonSpace && !body.empty() && body[0] == '^') body.insert(0, "\\");
    if (!nonSpace) {
      out_ += (negated ? "[^" : "[") + body + "]";
    } else if (!negated) {
      out_ += body.empty() ? "[^" + space + "]" : "(?:[" + body + "]|[^" + space + "])";
    } else {
      out_ += body.empty() ? "[" + space + "]" : "(?:(?![" + body + "])[" + space + "])";
    }
  }

  // Translates the escape at i_ and moves past it.
  std::string escape(bool inClass) {
    if (!has(1)) fail("desen ters eğik çizgiyle bitiyor");
    const char c = src_[i_ + 1];
    i_ += 2;
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 'n':
      case 'r':
      case 't':
      case 'f':
        return std::string("\\") + c;
      case 'b':
        return inClass ? "\\x{8}" : "\\b";
      case 'B':
        if (inClass) fail("sınıf içinde \\B");
        return "\\B";
      case 's':
        return inClass ? std::string(kSpace) : "[" + std::string(kSpace) + "]";
      case 'S':
        return "[^" + std::string(kSpace) + "]";
      case 'v':
        return "\\x{B}";
      case 'c':
        return control();
      case 'x':
        return hexByte();
      case 'u':
        return unicodeEscape();
      case 'k':
        return namedBackReference();
      case 'p':
      case 'P':
        return property(c);
      default:
        break;
    }
    if (isAsciiDigit(c)) return numeric(c, inClass);
    if (isAsciiLetter(c)) fail("\\" + std::string(1, c) + " kaçışı desteklenmiyor");
    if (static_cast<unsigned char>(c) >= 0x80) {  // identity escape of a non-ASCII character
      std::size_t end = i_;
      while (end < src_.size() && (static_cast<unsigned char>(src_[end]) & 0xC0) == 0x80) ++end;
      std::string cp(src_.substr(i_ - 1, end - i_ + 1));
      i_ = end;
      return cp;
    }
    return std::string("\\") + c;  // \/ \. \\ and the like
  }

  std::string control() {
    if (!isAsciiLetter(peek())) fail("\\c kaçışı harf bekliyor");
    const char letter = src_[i_++];
    return hexCode(static_cast<unsigned long>(letter % 32));
  }

  std::string hexByte() {
    if (isHexDigit(peek()) && isHexDigit(peek(1))) {
      const std::string hex(src_.substr(i_, 2));
      i_ += 2;
      return hexCode(std::stoul(hex, nullptr, 16));
    }
    if (f_.unicode) fail("\\x kaçışı hatalı");
    return "x";
  }

  bool hex4At(std::size_t at) const {
    if (at + 4 > src_.size()) return false;
    for (std::size_t k = at; k < at + 4; ++k) {
      if (!isHexDigit(src_[k])) return false;
    }
    return true;
  }

  std::string unicodeEscape() {
    if (f_.unicode && peek() == '{') {
      const std::size_t close = src_.find('}', i_);
      if (close == std::string_view::npos || close == i_ + 1 || close - i_ > 9)
        fail("\\u{} kaçışı hatalı");
      for (std::size_t k = i_ + 1; k < close; ++k) {
        if (!isHexDigit(src_[k])) fail("\\u{} kaçışı hatalı");
      }
      const unsigned long cp =
          std::stoul(std::string(src_.substr(i_ + 1, close - i_ - 1)), nullptr, 16);
      if (cp > 0x10FFFF) fail("\\u{} kaçışı hatalı");
      i_ = close + 1;
      return surrogateChecked(cp);
    }
    if (!hex4At(i_)) {
      if (f_.unicode) fail("\\u kaçışı hatalı");
      return "u";
    }
    unsigned long cp = std::stoul(std::string(src_.substr(i_, 4)), nullptr, 16);
    i_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\' && peek(1) == 'u' && hex4At(i_ + 2)) {
      const unsigned long low = std::stoul(std::string(src_.substr(i_ + 2, 4)), nullptr, 16);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i_ += 6;
      }
    }
    return surrogateChecked(cp);
  }

  std::string surrogateChecked(unsigned long cp) const {
    // A lone surrogate can never occur in UTF-8 text.
    if (cp >= 0xD800 && cp <= 0xDFFF) fail("eşi olmayan vekil kod birimi");
    return hexCode(cp);
  }

  std::string namedBackReference() {
    if (peek() != '<') fail("\\k kaçışı grup adı bekliyor");
    const std::size_t close = src_.find('>', i_);
    if (close == std::string_view::npos) fail("\\k kaçışı hatalı");
    std::string ref = "\\k" + std::string(src_.substr(i_, close + 1 - i_));
    i_ = close + 1;
    return ref;
  }

  std::string property(char c) {
    if (!f_.unicode) return std::string(1, c);
    if (peek() != '{') fail("\\p kaçışı hatalı");
    const std::size_t close = src_.find('}', i_);
    if (close == std::string_view::npos) fail("\\p kaçışı hatalı");
    std::string prop = "\\" + std::string(1, c) + std::string(src_.substr(i_, close + 1 - i_));
    i_ = close + 1;
    return prop;
  }

  std::string numeric(char first, bool inClass) {
    if (first == '0' && !isAsciiDigit(peek())) return "\\x{0}";
    if (first == '0' || inClass) fail("sekizli kaçışlar desteklenmiyor");
    std::size_t n = static_cast<std::size_t>(first - '0');
    while (isAsciiDigit(peek()) && n * 10 + static_cast<std::size_t>(peek() - '0') <= groups_) {
      n = n * 10 + static_cast<std::size_t>(src_[i_++] - '0');
    }
    if (n > groups_) fail("olmayan gruba geri başvuru");
    // Braced so a following digit in the pattern cannot extend the number.
    return "\\g{" + std::to_string(n) + "}";
  }

  std::string_view src_;
  Flags f_;
  std::size_t i_ = 0;
  std::size_t groups_ = 0;
  std::string out_;
};

}  // namespace

namespace {

// A catastrophic pattern stops within a few hundred milliseconds instead of tying up the event
// loop, while group repetitions over subjects of some ten thousand characters stay well below.
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 1'000'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;

const char* kLimitMessage = "desen eşleştirme sınırı aşıldı";
const char* kTimeMessage = "desen eşleştirme süresi doldu";

std::string pcreMessage(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "PCRE2 error " + std::to_string(code)
               : std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

}  // namespace

struct JsRegex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  std::size_t groupCount = 0;
  // For budgeted matches: the same pattern with a callout before every item, compiled on first
  // use, so the clock can be read while the engine backtracks.
  std::string translated;
  uint32_t options = 0;
  mutable std::once_flag timedOnce;
  mutable pcre2_code* timedCode = nullptr;

  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
    pcre2_code_free(timedCode);
  }
};

JsRegex::JsRegex(std::string_view pattern, std::string_view flags)
    : source_(pattern), flags_(flags) {
  const Flags f = parseFlags(flags);
  const std::string translated = Translator(pattern, f).run();

  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UCP |
                     PCRE2_NEVER_BACKSLASH_C;
  if (f.ignoreCase) options |= PCRE2_CASELESS;
  if (f.dotAll) options |= PCRE2_DOTALL;

  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                   translated.size(), options, &errorCode, &errorOffset, nullptr);
  if (code == nullptr) throw JsRegexError("geçersiz desen: " + pcreMessage(errorCode));

  auto impl = std::make_shared<Impl>();
  impl->code = code;
  impl->translated = translated;
  impl->options = options;
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  impl->groupCount = captures;
  impl->context = pcre2_match_context_create(nullptr);
  if (impl->context == nullptr) throw JsRegexError("desen için bellek ayrılamadı");
  pcre2_set_match_limit(impl->context, kMatchLimit);
  pcre2_set_depth_limit(impl->context, kDepthLimit);
  pcre2_set_heap_limit(impl->context, kHeapLimitKiB);
  impl_ = std::move(impl);
}

JsRegex::~JsRegex() = default;
JsRegex::JsRegex(JsRegex&&) noexcept = default;
JsRegex& JsRegex::operator=(JsRegex&&) noexcept = default;
// The compiled pattern is immutable once built, so copies share it.
JsRegex::JsRegex(const JsRegex&) = default;
JsRegex& JsRegex::operator=(const JsRegex&) = default;

bool JsRegex::test(std::string_view subject) const { return exec(subject).has_value(); }

bool JsRegex::testOr(std::string_view subject, bool onGiveUp) const noexcept {
  try {
    return test(subject);
  } catch (const JsRegexError&) {
    return onGiveUp;
  }
}

std::optional<JsRegex::Match> JsRegex::execOrNone(std::string_view subject,
                                                  std::size_t startByte) const {
  try {
    return exec(subject, startByte);
  } catch (const JsRegexError&) {
    return std::nullopt;
  }
}

namespace {

std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Deadline {
  std::chrono::nanoseconds at{0};
  unsigned calls = 0;
};

// Reading the clock costs more than a callout; every few calls keeps the overshoot small even
// when each item scans a long subject.
int checkDeadline(pcre2_callout_block*, void* data) {
  auto* deadline = static_cast<Deadline*>(data);
  if ((++deadline->calls & 63u) == 0 && threadCpuTime() > deadline->at) return PCRE2_ERROR_CALLOUT;
  return 0;
}

struct MatchContextDeleter {
  void operator()(pcre2_match_context* mc) const { pcre2_match_context_free(mc); }
};

}  // namespace

bool JsRegex::test(std::string_view subject, const Budget& budget) const {
  const bool timed = budget.cpuTime.count() > 0;
  const pcre2_code* code = impl_->code;
  if (timed) {
    std::call_once(impl_->timedOnce, [this] {
      int errorCode = 0;
      PCRE2_SIZE errorOffset = 0;
      impl_->timedCode = pcre2_compile(
          reinterpret_cast<PCRE2_SPTR>(impl_->translated.data()), impl_->translated.size(),
          impl_->options | PCRE2_AUTO_CALLOUT, &errorCode, &errorOffset, nullptr);
    });
    if (impl_->timedCode == nullptr) throw JsRegexError("desen için bellek ayrılamadı");
    code = impl_->timedCode;
  }
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(
      pcre2_match_context_copy(impl_->context));
  if (!context) throw JsRegexError("desen için bellek ayrılamadı");
  if (budget.matchLimit > 0 && budget.matchLimit < kMatchLimit)
    pcre2_set_match_limit(context.get(), budget.matchLimit);
  Deadline deadline;
  if (timed) {
    deadline.at = threadCpuTime() + budget.cpuTime;
    pcre2_set_callout(context.get(), checkDeadline, &deadline);
  }
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!md) throw JsRegexError("desen için bellek ayrılamadı");
  static const char kEmpty[] = "";
  const char* data = subject.data() != nullptr ? subject.data() : kEmpty;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(), 0, 0,
                             md.get(), context.get());
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_CALLOUT) throw JsRegexLimitError(kTimeMessage);
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
    throw JsRegexLimitError(kLimitMessage);
  if (rc < 0) throw JsRegexError("desen eşleştirme hatası: " + pcreMessage(rc));
  return true;
}

std::optional<JsRegex::Match> JsRegex::exec(std::string_view subject, std::size_t startByte) const {
  if (startByte > subject.size()) return std::nullopt;
  // Never start inside a multi-byte character.
  while (startByte < subject.size() &&
         (static_cast<unsigned char>(subject[startByte]) & 0xC0) == 0x80) {
    ++startByte;
  }
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  if (!md) throw JsRegexError("desen için bellek ayrılamadı");
  static const char kEmpty[] = "";
  const char* data = subject.data() != nullptr ? subject.data() : kEmpty;
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(),
                             startByte, 0, md.get(), impl_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
    throw JsRegexLimitError(kLimitMessage);
  }
  if (rc < 0) throw JsRegexError("desen eşleştirme hatası: " + pcreMessage(rc));

  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  Match m;
  m.begin = ov[0];
  m.end = ov[1];
  m.groups.reserve(impl_->groupCount + 1);
  for (std::size_t g = 0; g <= impl_->groupCount; ++g) {
    const PCRE2_SIZE b = ov[2 * g], e = ov[2 * g + 1];
    if (g >= static_cast<std::size_t>(rc) || b == PCRE2_UNSET) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(std::string(subject.substr(b, e - b)));
    }
  }
  return m;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// GetSubstitution: $$, $&, $`, $', $n and $nn (two digits win when that group exists).
void expand(std::string& out, std::string_view repl, const JsRegex::Match& m,
            std::string_view subject) {
  const std::size_t groups = m.groups.size() - 1;
  auto group = [&](std::size_t n) {
    if (m.groups[n]) out += *m.groups[n];
  };
  for (std::size_t k = 0; k < repl.size(); ++k) {
    const char c = repl[k];
    if (c != '$' || k + 1 >= repl.size()) {
      out.push_back(c);
      continue;
    }
    const char next = repl[k + 1];
    if (next == '$') {
      out.push_back('$');
      ++k;
    } else if (next == '&') {
      out.append(subject.substr(m.begin, m.end - m.begin));
      ++k;
    } else if (next == '`') {
      out.append(subject.substr(0, m.begin));
      ++k;
    } else if (next == '\'') {
      out.append(subject.substr(m.end));
      ++k;
    } else if (isDigit(next)) {
      const std::size_t one = static_cast<std::size_t>(next - '0');
      if (k + 2 < repl.size() && isDigit(repl[k + 2])) {
        const std::size_t two = one * 10 + static_cast<std::size_t>(repl[k + 2] - '0');
        if (two >= 1 && two <= groups) {
          group(two);
          k += 2;
          continue;
        }
      }
      if (one >= 1 && one <= groups) {
        group(one);
        ++k;
      } else {
        out.push_back('$');
      }
    } else {
      out.push_back('$');
    }
  }
}

std::size_t nextCodePoint(std::string_view s, std::size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

std::string JsRegex::replace(std::string_view subject, std::string_view replacement,
                             bool all) const {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    const auto m = exec(subject, pos);
    if (!m) break;
    out.append(subject.substr(copied, m->begin - copied));
    expand(out, replacement, *m, subject);
    copied = m->end;
    if (!all) break;
    pos = m->end;
    if (m->end == m->begin) {
      // An empty match moves on by one character, as lastIndex does.
      if (pos >= subject.size()) break;
      pos = nextCodePoint(subject, pos);
    }
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace vm
