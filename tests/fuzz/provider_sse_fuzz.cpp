// The API loop's readers of provider replies: the two event-stream readers and the two whole-body
// readers. Beyond not crashing: token counts are never negative, every call has a name and an
// argument text, and CR LF line ends read as LF ones.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runner/api/provider_wire.h"

namespace {

namespace api = vm::api;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "provider_sse_fuzz: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void checkReply(const api::ParsedReply& r, std::string_view text) {
  const auto& u = r.usage;
  if (u.freshInput < 0 || u.output < 0 || u.cached < 0 || u.cacheCreation < 0)
    fail("a negative token count", text);
  for (const auto& call : r.calls) {
    if (call.name.empty() || call.argumentsText.empty())
      fail("a call without name or arguments", text);
  }
}

bool same(const api::ParsedReply& a, const api::ParsedReply& b) {
  if (a.id != b.id || a.text != b.text || a.thinking != b.thinking ||
      a.calls.size() != b.calls.size())
    return false;
  for (std::size_t i = 0; i < a.calls.size(); ++i) {
    if (a.calls[i].id != b.calls[i].id || a.calls[i].name != b.calls[i].name ||
        a.calls[i].argumentsText != b.calls[i].argumentsText) {
      return false;
    }
  }
  return a.usage.freshInput == b.usage.freshInput && a.usage.output == b.usage.output &&
         a.usage.cached == b.usage.cached && a.usage.cacheCreation == b.usage.cacheCreation;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto anthropic = api::parseAnthropicSse(text);
  const auto openai = api::parseOpenAiSse(text);
  checkReply(anthropic, text);
  checkReply(openai, text);

  if (text.find('\r') == std::string_view::npos && text.find('\n') != std::string_view::npos) {
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    if (!same(api::parseAnthropicSse(crlf), anthropic)) fail("CR LF differs (anthropic)", text);
    if (!same(api::parseOpenAiSse(crlf), openai)) fail("CR LF differs (chat completions)", text);
  }

  // Whole bodies: a clear error for anything that is not JSON, never anything else.
  for (auto* reader : {&api::parseAnthropicJson, &api::parseOpenAiJson}) {
    try {
      checkReply(reader(text), text);
    } catch (const std::runtime_error&) {
    }
  }
  (void)api::safeJson(text);
  return 0;
}
