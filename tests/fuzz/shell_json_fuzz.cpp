// The shell's JSON reader. Beyond not crashing: an accepted document written back out (by a
// plain writer here, and through vm::Json) reads back to the same value; the syntax-only skip
// accepts what the tree reader accepts, and more only for the contents of strings and numbers
// beyond range. Its wording
// of a fault may differ ("[1,]" is a trailing comma to the tree reader and a missing value to
// the skip), as callers expect.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text/json.h"
#include "shell/json/reader.h"
#include "shell/json/value.h"

namespace {

namespace sj = vm::shell::json;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "shell_json_fuzz: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void writeString(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void write(std::string& out, const sj::Value& v) {
  switch (v.type()) {
    case sj::Value::Type::Null:
      out += "null";
      return;
    case sj::Value::Type::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case sj::Value::Type::Number: {
      const auto& n = v.asNumber();
      if (n.kind == sj::Number::Kind::U64)
        out += std::to_string(n.u);
      else if (n.kind == sj::Number::Kind::I64)
        out += std::to_string(n.i);
      else
        out += sj::formatFloat(n.f);
      return;
    }
    case sj::Value::Type::String:
      writeString(out, v.asString());
      return;
    case sj::Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        write(out, e);
      }
      out += ']';
      return;
    }
    case sj::Value::Type::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.asObject()) {
        if (!first) out += ',';
        first = false;
        writeString(out, k);
        out += ':';
        write(out, e);
      }
      out += '}';
      return;
    }
  }
}

// Each scalar's fault description, as record readers would build it.
void describe(const sj::Value& v) {
  (void)sj::unexpected(v);
  if (v.isArray()) {
    for (const auto& e : v.asArray()) describe(e);
  } else if (v.isObject()) {
    for (const auto& [k, e] : v.asObject()) describe(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = sj::parseValue(input);
  const auto skipped = sj::readText<bool>(input, [](sj::TextReader& r) {
    r.skipValue();
    return true;
  });
  // The skip checks neither the UTF-8 nor the surrogate pairs of strings it drops; nothing else
  // may set the two apart.
  if (parsed.ok() && !skipped.ok()) fail("skip refuses what the tree reader accepts", input);
  if (!parsed.ok() && skipped.ok()) {
    const std::string& m = parsed.error().message;
    if (m != "invalid unicode code point" && m != "lone leading surrogate in hex escape" &&
        m != "unexpected end of hex escape" && m != "number out of range") {
      fail("skip accepts what the tree reader refuses", input);
    }
  }
  if (!parsed.ok()) {
    if (parsed.error().message.empty()) fail("empty fault", input);
    return 0;
  }

  describe(*parsed);
  std::string written;
  write(written, *parsed);
  const auto again = sj::parseValue(written);
  if (!again.ok()) fail("written value does not read back", written + " : " + again.error().text());
  if (!(*again == *parsed)) fail("written value reads back different", written);

  const std::string viaJson = vm::json::dump(sj::toJson(*parsed));
  const auto third = sj::parseValue(viaJson);
  // JSON.stringify's numbers (-0 as 0, 1.0 as 1) change the kinds, not the text.
  if (!third.ok()) fail("vm::Json text does not read back", viaJson);
  if (vm::json::dump(sj::toJson(*third)) != viaJson) fail("vm::Json text is not stable", viaJson);
  return 0;
}
