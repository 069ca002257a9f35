#include "runner/api/provider_wire.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "common/net/http.h"
#include "common/text/jstext.h"

namespace vm::api {
namespace {

std::string stripTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string textField(const Json& fields, const char* name) {
  auto value = json::getString(fields, name);
  return value ? *value : std::string();
}

// Token counts stop at the largest integer a JSON number holds exactly: a reply may write any
// number, and sums of counts so capped cannot overflow.
constexpr std::int64_t kMaxCount = (std::int64_t{1} << 53) - 1;

// A token count: a missing or non-numeric value counts 0; never negative, never above kMaxCount.
std::int64_t count(const Json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto it = object.find(name);
  if (it == object.end()) return 0;
  auto n = json::asNumber(*it);
  if (!n || !std::isfinite(*n) || *n <= 0) return 0;
  if (*n >= static_cast<double>(kMaxCount)) return kMaxCount;
  return static_cast<std::int64_t>(*n);
}

std::int64_t addCount(std::int64_t total, std::int64_t more) {
  return std::min(total + more, kMaxCount);
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textMember(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<long long> indexOf(const Json& object) {
  const Json* value = member(object, "index");
  if (!value) return 0;
  auto n = json::asSafeInteger(*value);
  return n ? std::optional<long long>(*n) : std::nullopt;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string contentText(const Json& message) {
  auto text = textMember(message, "content");
  return text ? *text : std::string();
}

constexpr std::size_t kErrorTypeCut = 100;

// The error a provider reports in an `error` member: an object with `message` and `type` (or
// `code`), or a text; its JSON stands in for a missing message.
ReplyError errorOf(const Json& error) {
  ReplyError out{"yanıtta hata", ""};
  std::optional<std::string> type;
  std::optional<std::string> message;
  if (error.is_object()) {
    type = textMember(error, "type");
    if (!type) {
      const Json* code = member(error, "code");
      if (code && code->is_string()) type = code->get<std::string>();
      if (code && code->is_number()) type = json::dump(*code);
    }
    message = textMember(error, "message");
  } else if (error.is_string()) {
    message = error.get<std::string>();
  }
  if (type && !type->empty()) out.kind += " (" + js::cutUtf16(*type, kErrorTypeCut) + ")";
  out.message = message ? *message : json::dump(error);
  return out;
}

// The error a whole reply document carries: `error` when set, or an Anthropic error document.
std::optional<ReplyError> documentError(const Json& doc) {
  if (const Json* error = member(doc, "error"); error && !error->is_null()) return errorOf(*error);
  if (textMember(doc, "type") == std::string("error")) return errorOf(doc);
  return std::nullopt;
}

ReplyError notAnObject(std::string_view text) {
  return {"yanıtı bir JSON nesnesi değil", std::string(text)};
}

Json toolsForAnthropic(const Json& tools) {
  Json out = Json::array();
  for (const Json& tool : tools) {
    const Json fn = tool.value("function", Json::object());
    out.push_back({{"name", fn.value("name", "")},
                   {"description", fn.value("description", "")},
                   {"input_schema", fn.value("parameters", Json::object())}});
  }
  if (!out.empty()) out.back()["cache_control"] = {{"type", "ephemeral"}};
  return out;
}

}  // namespace

const std::vector<std::string>& apiProviders() {
  static const std::vector<std::string> ids = {
      "openai", "anthropic", "google",   "deepseek", "xai",      "ollama", "openrouter",
      "groq",   "mistral",   "moonshot", "zai",      "cerebras", "custom"};
  return ids;
}

std::optional<std::string> apiProviderOf(std::string_view modelId) {
  const auto slash = modelId.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string provider(modelId.substr(0, slash));
  const auto& ids = apiProviders();
  if (std::find(ids.begin(), ids.end(), provider) == ids.end()) return std::nullopt;
  const std::string_view model = modelId.substr(slash + 1);
  if (model.empty() || model.size() > 150) return std::nullopt;
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '@' || c == '.' || c == '_' || c == ':' || c == '/' || c == '+' ||
                    c == '-';
    if (!ok) return std::nullopt;
  }
  return provider;
}

std::optional<std::string> apiBaseUrl(std::string_view provider, const Json& fields,
                                      const ProviderHosts& hosts) {
  const std::string baseUrl = stripTrailingSlashes(textField(fields, "baseUrl"));
  if (provider == "openai") return hosts.openai + "/v1";
  if (provider == "anthropic") return hosts.anthropic + "/v1";
  if (provider == "google") return hosts.google + "/v1beta/openai";
  if (provider == "deepseek") return hosts.deepseek + "/v1";
  if (provider == "xai") return hosts.xai + "/v1";
  if (provider == "ollama") return (baseUrl.empty() ? hosts.ollamaCloud : baseUrl) + "/v1";
  if (provider == "openrouter") return hosts.openrouter + "/api/v1";
  if (provider == "groq") return hosts.groq + "/openai/v1";
  if (provider == "mistral") return hosts.mistral + "/v1";
  if (provider == "moonshot") {
    return (textField(fields, "region") == "cn" ? hosts.moonshotCn : hosts.moonshotGlobal) + "/v1";
  }
  if (provider == "zai") {
    return hosts.zai +
           (textField(fields, "endpoint") == "coding" ? "/api/coding/paas/v4" : "/api/paas/v4");
  }
  if (provider == "cerebras") return hosts.cerebras + "/v1";
  if (provider == "custom" && !baseUrl.empty()) return baseUrl;
  return std::nullopt;
}

PromptSplit splitPromptCachePrefix(std::string_view prompt) {
  const std::string_view marker = kContextCacheBoundary;
  const auto at = prompt.find(marker);
  if (at == std::string_view::npos) return {std::nullopt, std::string(prompt)};
  PromptSplit split;
  std::string head = js::trim(prompt.substr(0, at));
  if (!head.empty()) split.staticPrefix = std::move(head);
  split.dynamicTail = js::trim(prompt.substr(at + marker.size()));
  return split;
}

AnthropicPayload buildAnthropicPayload(const Json& messages) {
  AnthropicPayload payload;
  std::vector<std::string> systemTexts;
  auto addSystem = [&](const std::string& text) {
    if (std::find(systemTexts.begin(), systemTexts.end(), text) == systemTexts.end()) {
      systemTexts.push_back(text);
    }
  };
  const std::size_t n = messages.is_array() ? messages.size() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Json& message = messages[i];
    const std::string role = textMember(message, "role").value_or("");
    if (role == "system") {
      const std::string text = contentText(message);
      if (!js::trim(text).empty()) systemTexts.push_back(text);
    } else if (role == "user") {
      const std::string content = contentText(message);
      PromptSplit split = splitPromptCachePrefix(content);
      if (split.staticPrefix) addSystem(*split.staticPrefix);
      payload.messages.push_back(
          {{"role", "user"}, {"content", split.dynamicTail.empty() ? content : split.dynamicTail}});
    } else if (role == "assistant") {
      Json blocks = Json::array();
      const std::string text = contentText(message);
      if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
      if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
        for (const Json& call : *calls) {
          const Json fn =
              call.is_object() ? call.value("function", Json::object()) : Json::object();
          blocks.push_back({{"type", "tool_use"},
                            {"id", textMember(call, "id").value_or("")},
                            {"name", textMember(fn, "name").value_or("")},
                            {"input", safeJson(textMember(fn, "arguments").value_or(""))}});
        }
      }
      if (!blocks.empty()) payload.messages.push_back({{"role", "assistant"}, {"content", blocks}});
    } else if (role == "tool") {
      Json results = Json::array();
      for (; i < n && textMember(messages[i], "role").value_or("") == "tool"; ++i) {
        results.push_back({{"type", "tool_result"},
                           {"tool_use_id", textMember(messages[i], "tool_call_id").value_or("")},
                           {"content", contentText(messages[i])}});
      }
      --i;
      payload.messages.push_back({{"role", "user"}, {"content", results}});
    }
  }
  for (const std::string& text : systemTexts) {
    payload.system.push_back({{"type", "text"}, {"text", text}});
  }
  if (!payload.system.empty()) payload.system.back()["cache_control"] = {{"type", "ephemeral"}};
  return payload;
}

http::Request buildProviderRequest(std::string_view provider, std::string_view baseUrl,
                                   std::string_view model, std::string_view apiKey,
                                   const Json& messages, const Json& tools) {
  http::Request req;
  req.method = "POST";
  const bool hasTools = tools.is_array() && !tools.empty();
  if (provider == "anthropic") {
    req.url = std::string(baseUrl) + "/messages";
    req.headers = {{"content-type", "application/json"}, {"anthropic-version", kAnthropicVersion}};
    if (!apiKey.empty()) req.headers.emplace_back("x-api-key", std::string(apiKey));
    AnthropicPayload payload = buildAnthropicPayload(messages);
    Json body = {{"model", model}, {"max_tokens", kAnthropicMaxTokens}, {"stream", true}};
    if (!payload.system.empty()) body["system"] = std::move(payload.system);
    body["messages"] = std::move(payload.messages);
    if (hasTools) body["tools"] = toolsForAnthropic(tools);
    req.body = json::dump(body);
    return req;
  }
  req.url = std::string(baseUrl) + "/chat/completions";
  req.headers = {{"content-type", "application/json"}};
  if (!apiKey.empty()) req.headers.emplace_back("authorization", "Bearer " + std::string(apiKey));
  if (provider == "openrouter") req.headers.emplace_back("x-title", "velmoran");
  Json body = {{"model", model}, {"messages", messages}};
  if (hasTools) {
    body["tools"] = tools;
    body["tool_choice"] = "auto";
  }
  req.body = json::dump(body);
  return req;
}

ParsedReply parseAnthropicSse(std::string_view text) {
  struct Block {
    std::string type;
    std::string text;
    std::string id;
    std::string name;
    std::string input;
  };
  ParsedReply reply;
  std::int64_t input = 0;
  std::map<long long, Block> blocks;

  auto handle = [&](const std::string& name, const std::string& data) {
    if (data.empty() || data == "[DONE]") return;
    auto parsed = json::parse(data);
    if (!parsed || !parsed->is_object()) {
      if (name == "error" && !reply.error) reply.error = ReplyError{"yanıtta hata", data};
      return;
    }
    const Json& ev = *parsed;
    const std::string type = textMember(ev, "type").value_or(name);
    if (type == "error") {
      if (!reply.error) reply.error = documentError(ev).value_or(errorOf(ev));
    } else if (type == "message_start") {
      const Json message = ev.value("message", Json::object());
      if (auto id = textMember(message, "id")) reply.id = *id;
      const Json usage = message.is_object() ? message.value("usage", Json::object()) : Json();
      input = addCount(input, count(usage, "input_tokens"));
      reply.usage.output = addCount(reply.usage.output, count(usage, "output_tokens"));
      reply.usage.cached = addCount(reply.usage.cached, count(usage, "cache_read_input_tokens"));
      reply.usage.cacheCreation =
          addCount(reply.usage.cacheCreation, count(usage, "cache_creation_input_tokens"));
    } else if (type == "content_block_start") {
      auto index = indexOf(ev);
      const Json* block = member(ev, "content_block");
      if (!index || !block) return;
      auto blockType = textMember(*block, "type");
      if (!blockType) return;
      Block b;
      b.type = *blockType;
      if (b.type == "tool_use") {
        b.id = textMember(*block, "id").value_or("call-" + std::to_string(*index));
        b.name = textMember(*block, "name").value_or("");
        const Json* in = member(*block, "input");
        if (in && in->is_object() && !in->empty()) b.input = json::dump(*in);
      } else if (b.type == "thinking") {
        b.text = textMember(*block, "thinking").value_or("");
      } else if (b.type == "text") {
        b.text = textMember(*block, "text").value_or("");
      } else {
        return;
      }
      blocks[*index] = std::move(b);
    } else if (type == "content_block_delta") {
      auto index = indexOf(ev);
      if (!index) return;
      auto it = blocks.find(*index);
      const Json* delta = member(ev, "delta");
      if (it == blocks.end() || !delta) return;
      const std::string deltaType = textMember(*delta, "type").value_or("");
      if (deltaType == "text_delta") {
        it->second.text += textMember(*delta, "text").value_or("");
      } else if (deltaType == "thinking_delta") {
        it->second.text += textMember(*delta, "thinking").value_or("");
      } else if (deltaType == "input_json_delta") {
        it->second.input += textMember(*delta, "partial_json").value_or("");
      }
    } else if (type == "message_delta") {
      const Json* usage = member(ev, "usage");
      if (!usage || !usage->is_object()) return;
      reply.usage.output = std::max(reply.usage.output, count(*usage, "output_tokens"));
      if (input == 0) input = count(*usage, "input_tokens");
      reply.usage.cached = std::max(reply.usage.cached, count(*usage, "cache_read_input_tokens"));
      reply.usage.cacheCreation =
          std::max(reply.usage.cacheCreation, count(*usage, "cache_creation_input_tokens"));
    }
  };

  std::string name;
  std::vector<std::string> data;
  auto flush = [&] {
    if (!data.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < data.size(); ++i) joined += (i ? "\n" : "") + data[i];
      handle(name, joined);
    }
    name.clear();
    data.clear();
  };
  for (const std::string& line : splitLines(text)) {
    if (line.empty()) {
      flush();
    } else if (startsWith(line, "event:")) {
      name = js::trim(std::string_view(line).substr(6));
    } else if (startsWith(line, "data:")) {
      data.push_back(js::trim(std::string_view(line).substr(5)));
    }
  }
  flush();

  reply.usage.freshInput = input;
  for (const auto& [index, b] : blocks) {
    if (b.type == "text") reply.text += b.text;
    if (b.type == "thinking") reply.thinking += b.text;
    if (b.type == "tool_use" && !b.name.empty()) {
      reply.calls.push_back({b.id, b.name, b.input.empty() ? "{}" : b.input});
    }
  }
  return reply;
}

ParsedReply parseOpenAiSse(std::string_view text) {
  ParsedReply reply;
  std::map<long long, ReplyCall> calls;
  std::int64_t input = 0;
  for (const std::string& raw : splitLines(text)) {
    const std::string line = js::trim(raw);
    if (!startsWith(line, "data:")) continue;
    const std::string data = js::trim(std::string_view(line).substr(5));
    if (data.empty() || data == "[DONE]") continue;
    auto parsed = json::parse(data);
    if (!parsed || !parsed->is_object()) continue;
    const Json& doc = *parsed;
    if (!reply.error) reply.error = documentError(doc);
    if (auto id = textMember(doc, "id")) reply.id = *id;
    const Json* choices = member(doc, "choices");
    if (choices && choices->is_array() && !choices->empty()) {
      if (const Json* delta = member((*choices)[0], "delta")) {
        if (auto content = textMember(*delta, "content")) reply.text += *content;
        const Json* toolCalls = member(*delta, "tool_calls");
        if (toolCalls && toolCalls->is_array()) {
          for (const Json& entry : *toolCalls) {
            auto index = indexOf(entry);
            if (!index) continue;
            auto [it, fresh] = calls.try_emplace(*index);
            if (fresh) it->second.id = "call-" + std::to_string(*index);
            if (auto id = textMember(entry, "id")) it->second.id = *id;
            if (const Json* fn = member(entry, "function")) {
              it->second.name += textMember(*fn, "name").value_or("");
              it->second.argumentsText += textMember(*fn, "arguments").value_or("");
            }
          }
        }
      }
    }
    if (const Json* usage = member(doc, "usage"); usage && usage->is_object()) {
      if (usage->contains("prompt_tokens")) input = count(*usage, "prompt_tokens");
      if (usage->contains("completion_tokens")) {
        reply.usage.output = count(*usage, "completion_tokens");
      }
      if (const Json* details = member(*usage, "prompt_tokens_details");
          details && details->is_object() && details->contains("cached_tokens")) {
        reply.usage.cached = count(*details, "cached_tokens");
      }
    }
  }
  for (auto& [index, call] : calls) {
    if (call.name.empty()) continue;
    if (call.argumentsText.empty()) call.argumentsText = "{}";
    reply.calls.push_back(std::move(call));
  }
  reply.usage.freshInput = std::max<std::int64_t>(0, input - reply.usage.cached);
  return reply;
}

namespace {
Json parseDocument(std::string_view text) {
  std::string error;
  auto doc = json::parse(text, error);
  if (!doc) throw std::runtime_error("sağlayıcı yanıtı okunamadı (" + error + ")");
  return *doc;
}
}  // namespace

ParsedReply parseAnthropicJson(std::string_view text) {
  const Json doc = parseDocument(text);
  ParsedReply reply;
  if (!doc.is_object()) reply.error = notAnObject(text);
  if (!reply.error) reply.error = documentError(doc);
  if (reply.error) return reply;
  reply.id = textMember(doc, "id");
  const Json* content = member(doc, "content");
  if (content && content->is_array()) {
    int i = 0;
    for (const Json& block : *content) {
      const std::string type = textMember(block, "type").value_or("");
      if (type == "text") {
        if (auto t = textMember(block, "text")) reply.text += *t;
      } else if (type == "thinking") {
        if (auto t = textMember(block, "thinking")) reply.thinking += *t;
      } else if (type == "tool_use") {
        auto name = textMember(block, "name");
        if (!name) continue;
        const Json* in = member(block, "input");
        reply.calls.push_back({textMember(block, "id").value_or("call-" + std::to_string(i)), *name,
                               in ? json::dump(*in) : "{}"});
        ++i;
      }
    }
  }
  const Json usage = member(doc, "usage") ? doc["usage"] : Json();
  reply.usage = {count(usage, "input_tokens"), count(usage, "output_tokens"),
                 count(usage, "cache_read_input_tokens"),
                 count(usage, "cache_creation_input_tokens")};
  return reply;
}

ParsedReply parseOpenAiJson(std::string_view text) {
  const Json doc = parseDocument(text);
  ParsedReply reply;
  if (!doc.is_object()) reply.error = notAnObject(text);
  if (!reply.error) reply.error = documentError(doc);
  if (reply.error) return reply;
  reply.id = textMember(doc, "id");
  const Json* choices = member(doc, "choices");
  const Json* message = choices && choices->is_array() && !choices->empty()
                            ? member((*choices)[0], "message")
                            : nullptr;
  if (message) {
    reply.text = textMember(*message, "content").value_or("");
    const Json* toolCalls = member(*message, "tool_calls");
    if (toolCalls && toolCalls->is_array()) {
      for (const Json& entry : *toolCalls) {
        const Json* fn = member(entry, "function");
        auto name = fn ? textMember(*fn, "name") : std::nullopt;
        if (!name) continue;
        // A call without an id gets the same stand-in the other readers use, so that its tool
        // message still answers it.
        reply.calls.push_back(
            {textMember(entry, "id").value_or("call-" + std::to_string(reply.calls.size())), *name,
             textMember(*fn, "arguments").value_or("{}")});
      }
    }
  }
  const Json usage = member(doc, "usage") ? doc["usage"] : Json();
  const Json details = usage.is_object() && usage.contains("prompt_tokens_details")
                           ? usage["prompt_tokens_details"]
                           : Json();
  reply.usage.cached = count(details, "cached_tokens");
  reply.usage.freshInput =
      std::max<std::int64_t>(0, count(usage, "prompt_tokens") - reply.usage.cached);
  reply.usage.output = count(usage, "completion_tokens");
  return reply;
}

ParsedReply readProviderReply(std::string_view provider, std::string_view contentType,
                              std::string_view body) {
  const bool stream = contentType.find("text/event-stream") != std::string_view::npos;
  // Some proxies in front of providers put a byte-order mark before the reply.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  const std::string text = js::toWellFormed(body);
  if (provider == "anthropic") return stream ? parseAnthropicSse(text) : parseAnthropicJson(text);
  return stream ? parseOpenAiSse(text) : parseOpenAiJson(text);
}

Json safeJson(std::string_view text) {
  if (text.empty()) return Json::object();
  auto parsed = json::parse(text);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

std::optional<std::int64_t> retryAfterSeconds(const std::optional<std::string>& header,
                                              std::int64_t nowMs) {
  if (!header) return std::nullopt;
  const std::string value = js::trim(*header);
  if (value.empty()) return std::nullopt;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t digits = 0;
  while (digits < value.size() && isDigit(value[digits])) ++digits;
  bool number = digits > 0;
  if (number && digits < value.size()) {
    std::size_t frac = digits + 1;
    while (frac < value.size() && isDigit(value[frac])) ++frac;
    number = value[digits] == '.' && frac > digits + 1 && frac == value.size();
  }
  if (number) {
    // Digit by digit, held just above the limit: a header of any length cannot overflow.
    std::int64_t seconds = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      seconds = std::min(seconds * 10 + (value[i] - '0'), kMaxRetryAfterSeconds + 1);
    }
    const bool fraction =
        value.find_first_not_of("0", std::min(digits + 1, value.size())) != std::string::npos;
    if (digits < value.size() && fraction) ++seconds;
    if (seconds > kMaxRetryAfterSeconds) return std::nullopt;
    return seconds;
  }
  const auto at = http::parseDate(value);
  if (!at) return std::nullopt;
  const double ms = static_cast<double>(*at) * 1000.0 - static_cast<double>(nowMs);
  const double seconds = std::ceil(ms / 1000.0);
  if (!(seconds <= static_cast<double>(kMaxRetryAfterSeconds))) return std::nullopt;
  return static_cast<std::int64_t>(std::max(0.0, seconds));
}

}  // namespace vm::api
