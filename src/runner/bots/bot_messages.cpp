#include "runner/bots/bot_messages.h"

#include "runner/base/jsregex.h"
#include "runner/bots/bot_package.h"

namespace vm::bots {
namespace {

namespace s = vm::schema;

// The record library writes array items as "[n]"; bot texts name them as plain parts.
std::string dotted(std::string problem) {
  for (auto open = problem.find('['); open != std::string::npos; open = problem.find('[')) {
    auto close = problem.find(']', open);
    auto colon = problem.find(": ");
    if (close == std::string::npos || (colon != std::string::npos && open > colon)) break;
    problem.replace(open, close - open + 1,
                    (open == 0 ? "" : ".") + problem.substr(open + 1, close - open - 1));
  }
  return problem;
}

s::Result fail(const std::string& path, const std::string& problem) {
  s::Result r;
  r.problem = path.empty() ? problem : path + ": " + problem;
  return r;
}

s::Result field(const Json& message, const char* key, const s::Schema& schema) {
  auto it = message.find(key);
  Json wrapper = Json::object();
  if (it != message.end()) wrapper[key] = *it;
  s::Result r = s::object({{key, schema}}).parse(wrapper);
  if (!r.ok) r.problem = dotted(r.problem);
  return r;
}

s::Schema keysMatch(s::Schema schema, const char* pattern, const char* message) {
  auto re = std::make_shared<vm::JsRegex>(pattern);
  return schema.refine([re, message](const Json& value) -> std::optional<std::string> {
    for (const auto& [key, _] : value.items()) {
      if (!re->test(key)) return std::string(message) + ": " + key;
    }
    return std::nullopt;
  });
}

const s::Schema& secretsSchema() {
  static const s::Schema schema =
      keysMatch(s::record(keysMatch(s::record(s::string().max(4096)), "^[a-z][a-z0-9_]{0,31}$",
                                    "alan adı: küçük harf, rakam ve _")),
                "^[a-z][a-z0-9_-]{0,31}$", "giriş bilgisi adı: küçük harf, rakam, _ ve -");
  return schema;
}

}  // namespace

std::optional<std::size_t> base64DecodedSize(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
      continue;
    }
    if (!alphabet || padding > 0) return std::nullopt;
  }
  if (padding == 1 && text.back() != '=') return std::nullopt;
  return text.size() / 4 * 3 - padding;
}

s::Result validateBotRunMessage(const Json& message) {
  if (!message.is_object()) return fail("", "nesne bekleniyordu");
  Json out = Json::object();
  const std::vector<std::pair<const char*, s::Schema>> head{
      {"t", s::literal("bot_run")},
      {"runId", s::string().regex("^[A-Za-z0-9_-]{1,64}$")},
      {"botId", s::string().min(1).max(64)},
  };
  for (const auto& [key, schema] : head) {
    auto r = field(message, key, schema);
    if (!r.ok) return r;
    out[key] = r.value[key];
  }
  if (!message.contains("manifest")) return fail("manifest", "gerekli alan eksik");
  auto manifest = checkManifest(message["manifest"]);
  if (!manifest.issues.empty()) {
    const auto& issue = manifest.issues.front();
    return fail(issue.path.empty() ? "manifest" : "manifest." + issue.where(), issue.message);
  }
  out["manifest"] = manifest.value;
  const std::vector<std::pair<const char*, s::Schema>> tail{
      {"files", s::record(s::string())},
      {"input", s::record(s::any()).withDefault(Json::object())},
      {"secrets", secretsSchema().withDefault(Json::object())},
      {"timeoutSec", s::integer().min(kTimeoutMinSec).max(kTimeoutMaxSec)},
  };
  for (const auto& [key, schema] : tail) {
    auto r = field(message, key, schema);
    if (!r.ok) return r;
    out[key] = r.value[key];
  }
  s::Result ok;
  ok.ok = true;
  ok.value = std::move(out);
  return ok;
}

const s::Schema& botEventSchema() {
  static const s::Schema schema = [] {
    auto artifactName = std::make_shared<vm::JsRegex>("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
    auto name = s::string().refine([artifactName](const Json& v) -> std::optional<std::string> {
      if (artifactName->test(v.get_ref<const std::string&>())) return std::nullopt;
      return "dosya adı: harf, rakam, . _ -";
    });
    auto data = s::string().refine([](const Json& v) -> std::optional<std::string> {
      const auto& text = v.get_ref<const std::string&>();
      if (text.size() > kArtifactB64Max) return "en çok 13981016 karakter";
      if (!base64DecodedSize(text)) return "base64 bekleniyordu";
      return std::nullopt;
    });
    auto result = s::object({{"type", s::literal("result")}, {"output", s::any().optional()}})
                      .refine([](const Json& v) -> std::optional<std::string> {
                        const Json output = v.contains("output") ? v["output"] : Json(nullptr);
                        if (vm::json::dump(output).size() > kOutputMaxBytes) {
                          return "çıktı en çok 64 KB JSON";
                        }
                        return std::nullopt;
                      });
    return s::discriminated(
        "type",
        {{"log", s::object({{"type", s::literal("log")},
                            {"level", s::enumOf({"info", "warn", "error"}).withDefault("info")},
                            {"text", s::string().max(kLogLineMax)}})},
         {"artifact",
          s::object({{"type", s::literal("artifact")},
                     {"name", name},
                     {"mime", s::string().max(100).withDefault("application/octet-stream")},
                     {"size", s::integer().min(0).max(kArtifactMaxBytes)},
                     {"data", data}})},
         {"result", result},
         {"error",
          s::object({{"type", s::literal("error")}, {"message", s::string().max(kLogLineMax)}})},
         {"exit", s::object({{"type", s::literal("exit")},
                             {"status", s::enumOf({"ok", "failed", "timeout", "cancelled"})},
                             {"durationMs", s::integer().min(0)}})}});
  }();
  return schema;
}

}  // namespace vm::bots
