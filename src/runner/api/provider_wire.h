#pragma once
// What an API turn sends to an AI provider and how it reads the reply: the base address of each
// provider, the Anthropic Messages request (streamed, with prompt-cache markers) and the
// chat-completions request every other provider speaks, and the four reply readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/http.h"
#include "common/text/json.h"
#include "runner/api/key_checks.h"

namespace vm::api {

// The providers an `api` turn's model id may name, in order.
const std::vector<std::string>& apiProviders();
// The provider of "<provider>/<model>" when the id is well formed, else nullopt.
std::optional<std::string> apiProviderOf(std::string_view modelId);

// The provider's API base address for a stored key's fields; nullopt when there is none.
std::optional<std::string> apiBaseUrl(std::string_view provider, const Json& fields,
                                      const ProviderHosts& hosts = {});

inline constexpr const char* kContextCacheBoundary = "<!-- velmoran:context-dynamic -->";
inline constexpr int kAnthropicMaxTokens = 8192;
inline constexpr const char* kAnthropicVersion = "2023-06-01";

struct PromptSplit {
  std::optional<std::string> staticPrefix;
  std::string dynamicTail;
};
PromptSplit splitPromptCachePrefix(std::string_view prompt);

struct ReplyUsage {
  std::int64_t freshInput = 0;
  std::int64_t output = 0;
  std::int64_t cached = 0;
  std::int64_t cacheCreation = 0;
};

struct ReplyCall {
  std::string id;
  std::string name;
  std::string argumentsText;
};

// An error a provider sent with status 200: an error event or error document in place of (or in
// the middle of) an answer, or a document that is no answer at all.
struct ReplyError {
  std::string kind;     // short, for the result line
  std::string message;  // the provider's own text
};

struct ParsedReply {
  std::optional<std::string> id;
  std::string text;
  std::string thinking;
  std::vector<ReplyCall> calls;
  ReplyUsage usage;
  std::optional<ReplyError> error;  // the first one the reply carries; the reply is then no answer
};

// The `system` blocks (possibly empty) and `messages` of an Anthropic request.
struct AnthropicPayload {
  Json system = Json::array();
  Json messages = Json::array();
};
AnthropicPayload buildAnthropicPayload(const Json& messages);

// One step's request. `messages` are conversation messages in chat-completions shape, `tools`
// entries {type "function", function {name, description, parameters}}.
http::Request buildProviderRequest(std::string_view provider, std::string_view baseUrl,
                                   std::string_view model, std::string_view apiKey,
                                   const Json& messages, const Json& tools);

ParsedReply parseAnthropicSse(std::string_view text);
ParsedReply parseOpenAiSse(std::string_view text);
// Throw std::runtime_error with the parse error when the text is not JSON.
ParsedReply parseAnthropicJson(std::string_view text);
ParsedReply parseOpenAiJson(std::string_view text);
// Picks the reader by provider and content type; a leading UTF-8 byte-order mark is skipped.
ParsedReply readProviderReply(std::string_view provider, std::string_view contentType,
                              std::string_view body);

// The JSON object in `text`; an empty object for anything else.
Json safeJson(std::string_view text);

// A Retry-After that asks for longer than this is no retry hint and counts as absent.
inline constexpr std::int64_t kMaxRetryAfterSeconds = 86400;
// Whole seconds a Retry-After header asks for; nullopt when absent, unusable or longer than
// kMaxRetryAfterSeconds.
std::optional<std::int64_t> retryAfterSeconds(const std::optional<std::string>& header,
                                              std::int64_t nowMs);

}  // namespace vm::api
