#include "common/text/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "common/text/json_text.h"
#include "common/text/jstext.h"

namespace vm::json {
namespace {

constexpr double kMaxSafe = 9007199254740991.0;
// Deeper documents are refused: walkers over a Json (dump, records) recurse.
constexpr int kMaxDepth = 1000;

// Bytes JSON.stringify writes as they are: neither a control character nor a quote nor a
// backslash.
constexpr bool passesUnescaped(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

void appendEscaped(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

void appendText(std::string& out, std::string_view raw) {
  // ASCII is well-formed as it stands: most texts skip the checked copy.
  std::string text;
  if (!isAscii(raw)) text = js::toWellFormed(raw);
  const std::string_view s = text.empty() ? raw : std::string_view(text);
  std::size_t i = 0;
  while (i < s.size()) {
    // Whole runs that need no escaping go in one append.
    std::size_t end = i;
    while (end < s.size() && passesUnescaped(static_cast<unsigned char>(s[end]))) ++end;
    out.append(s.substr(i, end - i));
    if (end == s.size()) break;
    appendEscaped(out, s[end]);
    i = end + 1;
  }
}

// Lone surrogates are held as WTF-8 (ED A0..BF 80..BF, never valid UTF-8) and written back as
// the escapes JSON.stringify writes for them; every other invalid byte becomes U+FFFD.
std::size_t findSurrogate(std::string_view s, std::size_t from) {
  while (from < s.size()) {
    const void* hit = std::memchr(s.data() + from, 0xED, s.size() - from);
    if (!hit) return std::string_view::npos;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    if (at + 2 < s.size() && static_cast<unsigned char>(s[at + 1]) >= 0xA0 &&
        static_cast<unsigned char>(s[at + 2]) >= 0x80 &&
        static_cast<unsigned char>(s[at + 2]) <= 0xBF) {
      return at;
    }
    from = at + 1;
  }
  return std::string_view::npos;
}

void quote(std::string& out, std::string_view raw) {
  out.push_back('"');
  std::size_t from = 0;
  for (std::size_t at = findSurrogate(raw, 0); at != std::string_view::npos;
       at = findSurrogate(raw, from)) {
    appendText(out, raw.substr(from, at - from));
    const unsigned unit = 0xD000u | ((static_cast<unsigned char>(raw[at + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(raw[at + 2]) & 0x3Fu);
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
    from = at + 3;
  }
  appendText(out, raw.substr(from));
  out.push_back('"');
}

void appendNumber(std::string& out, const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out += std::to_string(v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    out += std::to_string(v.get<std::uint64_t>());
  } else {
    const double d = v.get<double>();
    out += std::isfinite(d) ? js::numberToString(d) : "null";
  }
}

struct Writer {
  std::string out;
  std::string unit;  // one level of indentation; empty for the compact form

  void newline(int depth) {
    if (unit.empty()) return;
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out += unit;
  }

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::object:
        writeObject(v, depth);
        break;
      case Json::value_t::array:
        writeArray(v, depth);
        break;
      case Json::value_t::string:
        quote(out, v.get_ref<const std::string&>());
        break;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::binary: {
        // Text prewritten() wrote; nothing else in the program makes binary values.
        const auto& bytes = v.get_binary();
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        break;
      }
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        appendNumber(out, v);
        break;
      default:
        out += "null";
        break;  // null, and kinds JSON cannot carry
    }
  }

  void writeObject(const Json& v, int depth) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_discarded()) continue;
      out.push_back(first ? '{' : ',');
      first = false;
      newline(depth + 1);
      quote(out, it.key());
      out += unit.empty() ? ":" : ": ";
      write(it.value(), depth + 1);
    }
    if (first) {
      out += "{}";
      return;
    }
    newline(depth);
    out.push_back('}');
  }

  void writeArray(const Json& v, int depth) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const Json& item : v) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write(item, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  }
};

bool isHex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return false;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

unsigned hex4(std::string_view s, std::size_t i) {
  return static_cast<unsigned>(std::stoul(std::string(s.substr(i, 4)), nullptr, 16));
}

// An overflowing number literal, which JSON.parse reads as Infinity and nlohmann refuses.
struct Overflow {
  std::size_t ordinal;  // among the document's number literals
  bool negative;
};

bool isJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// Scans one number literal at i (outside strings); an overflowing one is rewritten to 0 padded
// with spaces and remembered. Returns the index of its last character.
std::size_t prepareNumber(std::string& text, std::size_t i, std::size_t ordinal,
                          std::vector<Overflow>& overflows) {
  std::size_t end = i;
  while (end < text.size() &&
         std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
    ++end;
  }
  const std::string_view token = std::string_view(text).substr(i, end - i);
  const bool mayOverflow =
      token.find_first_of("eE") != std::string_view::npos || token.size() > 300;
  if (mayOverflow && isJsonNumber(token) && std::isinf(js::toNumber(token))) {
    overflows.push_back({ordinal, token[0] == '-'});
    // Same length, so many such literals cost no more than one pass.
    text.replace(i, end - i, end - i, ' ');
    text[i] = '0';
  }
  return end - 1;
}

// nlohmann's reader refuses escapes of unpaired surrogates, which JSON.parse keeps as lone code
// units. They are carried through it in a private spelling: U+FDD0 (a noncharacter) followed by
// U+E000 + (unit - 0xD800); a U+FDD0 of the text itself is doubled. Marks::decode turns the
// strings back, the surrogates held as WTF-8.
constexpr std::string_view kMark = "\xEF\xB7\x90";  // U+FDD0

void appendWtf8(std::string& out, unsigned unit) {
  out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
  out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

// Undoes the private spelling in one string read by nlohmann.
void decodeMarks(std::string& text) {
  std::size_t at = text.find(kMark);
  if (at == std::string::npos) return;
  std::string out(text, 0, at);
  while (at != std::string::npos) {
    const std::size_t next = at + kMark.size();
    if (text.compare(next, kMark.size(), kMark) == 0 || next + 3 > text.size()) {
      out += kMark;
      at = std::min(next + kMark.size(), text.size());
    } else {
      // U+E000..U+E7FF: EE 80..9F 80..BF.
      const unsigned offset = ((static_cast<unsigned char>(text[next + 1]) & 0x3Fu) << 6) |
                              (static_cast<unsigned char>(text[next + 2]) & 0x3Fu);
      appendWtf8(out, 0xD800u + offset);
      at = next + 3;
    }
    const std::size_t found = text.find(kMark, at);
    out.append(text, at, found == std::string::npos ? std::string::npos : found - at);
    at = found;
  }
  text = std::move(out);
}

struct Prepared {
  std::vector<Overflow> overflows;
  bool marked = false;  // strings need decodeMarks
};

// Rewrites overflowing numbers (in place) and gives unpaired surrogate escapes and the text's own
// U+FDD0 their private spelling (into a copy, made only when one occurs).
Prepared prepare(std::string& text) {
  Prepared result;
  std::string out;
  std::size_t copied = 0;
  auto substitute = [&](std::size_t at, std::size_t length, std::string_view with) {
    out.append(text, copied, at - copied);
    out += with;
    copied = at + length;
    result.marked = true;
  };
  std::size_t numbers = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      inString = !inString;
      continue;
    }
    if (!inString) {
      if (c == '-' || (c >= '0' && c <= '9')) {
        i = prepareNumber(text, i, numbers++, result.overflows);
      }
      continue;
    }
    if (c == '\xEF' && text.compare(i, kMark.size(), kMark) == 0) {
      substitute(i, kMark.size(), "\\uFDD0\\uFDD0");
      i += kMark.size() - 1;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u' || !isHex4(text, i + 2)) {
      ++i;  // skip the escaped character, whatever it is
      continue;
    }
    const unsigned unit = hex4(text, i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u' && isHex4(text, i + 8)) {
      const unsigned low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      char spelled[16];
      std::snprintf(spelled, sizeof spelled, "\\uFDD0\\u%04X", 0xE000u + (unit - 0xD800u));
      substitute(i, 6, spelled);
    } else if (unit == 0xFDD0) {
      substitute(i, 6, "\\uFDD0\\uFDD0");
    }
    i += 5;
  }
  if (result.marked) {
    out.append(text, copied, std::string::npos);
    text = std::move(out);
  }
  return result;
}

// Builds the tree from reader events. ordered_json's own builder looks every key up linearly,
// which makes a frame holding one large object take quadratic time; here each open object keeps
// a hash index of its keys. Duplicate keys keep their first position and take the last value,
// as JSON.parse does.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  // With `keptLevels`, containers opened that many levels below the root are kept empty and
  // their contents skipped, at any depth.
  explicit TreeBuilder(Prepared prepared, std::optional<std::size_t> keptLevels = std::nullopt)
      : overflows_(std::move(prepared.overflows)),
        marked_(prepared.marked),
        keptLevels_(keptLevels) {}

  Json root;
  std::string error;

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool v) override { return place(Json(v)); }
  bool number_integer(number_integer_t v) override { return overflowed() || place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (overflowed()) return true;
    // JavaScript has no unsigned kind; the rest of the program expects int64 or double.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return place(Json(static_cast<double>(v)));
    }
    return place(Json(static_cast<std::int64_t>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return overflowed() || place(Json(v));
  }
  bool string(string_t& v) override {
    if (marked_) decodeMarks(v);
    return place(Json(std::move(v)));
  }
  bool binary(binary_t&) override { return place(Json(nullptr)); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    if (skipped_ > 0) return true;
    if (marked_) decodeMarks(k);
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    error = "syntax error at byte " + std::to_string(position);
    return false;
  }

 private:
  using Members = Json::object_t::Container;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kLinearMembers = 16;

  struct Frame {
    Json* node;
    std::string key;
    std::unordered_map<std::string, std::size_t> index;
  };

  bool open(Json container) {
    if (skipped_ > 0 || (keptLevels_ && stack_.size() >= *keptLevels_)) {
      if (skipped_++ == 0) insert(std::move(container));
      return true;
    }
    if (!keptLevels_ && stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error = "nesting too deep";
      return false;
    }
    Json* node = insert(std::move(container));
    stack_.push_back(Frame{node, {}, {}});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  bool place(Json v) {
    if (skipped_ > 0) return true;
    insert(std::move(v));
    return true;
  }

  // Pointers to open containers stay valid: a container only grows while it is the innermost.
  Json* insert(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      auto& items = f.node->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = static_cast<Members&>(f.node->get_ref<Json::object_t&>());
    if (const std::size_t at = existing(f, members); at != kNone) {
      members[at].second = std::move(v);
      return &members[at].second;
    }
    members.emplace_back(std::move(f.key), std::move(v));
    return &members.back().second;
  }

  // The position of the frame's key among the members already read, or kNone (and then it is
  // recorded). A small object is searched in place; the hash index is built once one grows.
  std::size_t existing(Frame& f, const Members& members) {
    if (f.index.empty() && members.size() < kLinearMembers) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == f.key) return i;
      }
      return kNone;
    }
    if (f.index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
    }
    auto [it, added] = f.index.try_emplace(f.key, members.size());
    return added ? kNone : it->second;
  }

  // Number literals arrive in document order, so the n-th one is the n-th literal scanned.
  bool overflowed() {
    const std::size_t ordinal = numbers_++;
    if (next_ >= overflows_.size() || overflows_[next_].ordinal != ordinal) return false;
    const double inf = std::numeric_limits<double>::infinity();
    place(Json(overflows_[next_++].negative ? -inf : inf));
    return true;
  }

  std::vector<Frame> stack_;
  std::vector<Overflow> overflows_;
  std::size_t next_ = 0;
  std::size_t numbers_ = 0;
  bool marked_ = false;
  std::optional<std::size_t> keptLevels_;
  std::size_t skipped_ = 0;  // open containers below the kept levels
};

}  // namespace

Json undefined() { return Json(Json::value_t::discarded); }

bool isUndefined(const Json& value) { return value.is_discarded(); }

void appendQuoted(std::string& out, std::string_view text) { quote(out, text); }

Json prewritten(const Json& value) {
  if (value.is_binary()) return value;
  return prewrittenText(dump(value));
}

Json prewrittenText(std::string_view text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()));
}

std::string dump(const Json& value, int indent) {
  Writer w;
  if (indent > 10) indent = 10;  // JSON.stringify clamps the same way
  if (indent > 0) w.unit.assign(static_cast<std::size_t>(indent), ' ');
  w.write(value, 0);
  return std::move(w.out);
}

std::optional<Json> parse(std::string_view text) {
  std::string ignored;
  return parse(text, ignored);
}

namespace {

// keptLevels: see parseShallow; none keeps every level, up to the builder's depth limit (a full
// tree is walked and destroyed recursively). nlohmann's reader keeps its nesting on a heap stack,
// so reading costs no C stack at any depth.
std::optional<Json> parseKeeping(std::string_view text, std::optional<std::size_t> keptLevels,
                                 std::string& error) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    error = "unexpected byte order mark";
    return std::nullopt;
  }
  std::string prepared = js::toWellFormed(text);
  TreeBuilder builder(prepare(prepared), keptLevels);
  const bool ok =
      Json::sax_parse(prepared, &builder, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    error = builder.error.empty() ? "not JSON" : builder.error;
    return std::nullopt;
  }
  return std::move(builder.root);
}

}  // namespace

std::optional<Json> parse(std::string_view text, std::string& error) {
  return parseKeeping(text, std::nullopt, error);
}

std::optional<Json> parseShallow(std::string_view text, std::size_t keptLevels,
                                 std::string& error) {
  return parseKeeping(text, keptLevels, error);
}

namespace {

std::string replaceSurrogates(const std::string& text) {
  std::size_t at = findSurrogate(text, 0);
  if (at == std::string::npos) return text;
  std::string out;
  std::size_t from = 0;
  for (; at != std::string::npos; at = findSurrogate(text, from)) {
    out.append(text, from, at - from);
    out += "\xEF\xBF\xBD";
    from = at + 3;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Once over the tree, in place: each text and key is read once, and an object is rebuilt only
// when one of its keys changes (assigning key by key would search the ordered object each time).
void replaceLoneSurrogates(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (findSurrogate(text, 0) != std::string::npos) text = replaceSurrogates(text);
  } else if (value.is_array()) {
    for (Json& item : value) replaceLoneSurrogates(item);
  } else if (value.is_object()) {
    auto& object = value.get_ref<Json::object_t&>();
    bool keysChange = false;
    for (auto& [key, item] : object) {
      replaceLoneSurrogates(item);
      keysChange = keysChange || findSurrogate(key, 0) != std::string::npos;
    }
    if (!keysChange) return;
    // Keys that become equal keep the first one's place and the last one's value, as assigning
    // them in order would.
    Json::object_t rebuilt;
    rebuilt.reserve(object.size());
    std::unordered_map<std::string, std::size_t> at;
    at.reserve(object.size());
    for (auto& [key, item] : object) {
      std::string name = replaceSurrogates(key);
      auto [it, fresh] = at.try_emplace(name, rebuilt.size());
      if (fresh) {
        rebuilt.emplace_back(std::move(name), std::move(item));
      } else {
        (rebuilt.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(item);
      }
    }
    object = std::move(rebuilt);
  }
}

}  // namespace

Json withoutLoneSurrogates(Json value) {
  replaceLoneSurrogates(value);
  return value;
}

bool isSafeInteger(const Json& value) { return asSafeInteger(value).has_value(); }

std::optional<std::int64_t> asSafeInteger(const Json& value) {
  constexpr auto kMax = static_cast<std::int64_t>(kMaxSafe);
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i > kMax || i < -kMax) return std::nullopt;
    return i;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!js::isSafeInteger(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> asNumber(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<std::string> getString(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vm::json
