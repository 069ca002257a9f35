#include "shell/json/value.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "shell/json/utf8.h"

namespace vm::shell::json {

const Value* Value::find(std::string_view name) const {
  if (!isObject()) return nullptr;
  const auto& object = asObject();
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}

namespace {

bool printable(char32_t cp, bool first) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      break;
  }
  // A combining mark at the start would otherwise attach to the opening quote.
  return !(first && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND));
}

// Decodes one code point of valid UTF-8 (the reader only keeps valid text).
char32_t decodeAt(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return cp;
}

void appendEscaped(std::string& out, char32_t cp, bool first) {
  switch (cp) {
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'"':
      out += "\\\"";
      return;
    case U'\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (printable(cp, first)) {
    appendUtf8(out, cp);
    return;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string unexpectedString(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size();) {
    bool first = i == 0;
    appendEscaped(out, decodeAt(text, i), first);
  }
  out += '"';
  return out;
}

std::string formatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  std::string digits = sci.substr(0, 1) + (epos > 2 ? sci.substr(2, epos - 2) : "");
  int exp10 = std::stoi(sci.substr(epos + 1));
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;   // value lies in [10^(kk-1), 10^kk)
  int k = kk - length;  // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
           digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string unexpected(const Number& number) {
  switch (number.kind) {
    case Number::Kind::U64:
      return "integer `" + std::to_string(number.u) + "`";
    case Number::Kind::I64:
      return "integer `" + std::to_string(number.i) + "`";
    case Number::Kind::F64:
      return "floating point `" + formatFloat(number.f) + "`";
  }
  return "number";
}

std::string unexpected(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return value.asBool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::Number:
      return unexpected(value.asNumber());
    case Value::Type::String:
      return unexpectedString(value.asString());
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return "value";
}

Json toJson(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      return nullptr;
    case Value::Type::Bool:
      return value.asBool();
    case Value::Type::Number: {
      const auto& n = value.asNumber();
      if (n.kind == Number::Kind::U64) return n.u;
      if (n.kind == Number::Kind::I64) return n.i;
      return n.f;
    }
    case Value::Type::String:
      return value.asString();
    case Value::Type::Array: {
      Json out = Json::array();
      for (const auto& item : value.asArray()) out.push_back(toJson(item));
      return out;
    }
    case Value::Type::Object: {
      Json out = Json::object();
      for (const auto& [name, item] : value.asObject()) out[name] = toJson(item);
      return out;
    }
  }
  return nullptr;
}

}  // namespace vm::shell::json
