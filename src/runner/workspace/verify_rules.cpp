// The validation rules of a verify call, its folder resolution and the output tail.
#include <sys/stat.h>

#include <filesystem>

#include "common/text/jstext.h"
#include "runner/base/jsregex.h"
#include "runner/safety/commands.h"
#include "runner/workspace/verify_engine.h"

namespace vm::workspace {
namespace fs = std::filesystem;
namespace {

constexpr const char* kStepId = "^[a-z0-9][a-z0-9_-]{0,31}$";
constexpr const char* kAgentId = "^[a-z][a-z0-9_]{1,31}$";

schema::Schema relPath() {
  return schema::string().maxCodePoints(512).refine(
      [](const Json& v) -> std::optional<std::string> {
        if (isInsidePath(v.get_ref<const std::string&>())) return std::nullopt;
        return "yol göreli olmalı ve klasörün dışına çıkmamalı";
      });
}

schema::Schema trimmed(std::size_t max) {
  return schema::string()
      .transform([](const Json& v) { return Json(js::trim(v.get_ref<const std::string&>())); })
      .minCodePoints(1)
      .maxCodePoints(max);
}

}  // namespace

bool isInsidePath(std::string_view rel) {
  std::string p(rel);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (!p.empty() && p[0] == '/') return false;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = p.find('/', start);
    if (p.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) {
      return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

schema::Schema verifyCallSchema() {
  using namespace schema;
  static const JsRegex stepId(kStepId);
  const Schema step = object({
      {"id", string().refine([](const Json& v) -> std::optional<std::string> {
         if (stepId.test(v.get_ref<const std::string&>())) return std::nullopt;
         return "adım kimliği küçük harf, rakam, - ve _ (en çok 32)";
       })},
      {"label", trimmed(80)},
      {"run", trimmed(1000).refine([](const Json& v) -> std::optional<std::string> {
         if (safety::classifyCommand(v.get_ref<const std::string&>()).kind !=
             safety::ActionKind::Floor) {
           return std::nullopt;
         }
         return "komut sert sınıra takılıyor (silme, yönetici yetkisi, indirip çalıştırma…)";
       })},
      {"cwd", relPath().optional()},
      {"timeoutSec", integer().min(1).max(VERIFY_STEP_MAX_SEC).optional()},
      {"kind", enumOf({"command", "test", "typecheck", "lint", "build"})},
  });
  return object({
      {"agentId", string().regex(kAgentId)},
      {"path", relPath().optional()},
      {"steps", array(step).min(1).max(VERIFY_MAX_STEPS)},
  });
}

std::string tailBytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t start = text.size() - max;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "…" + std::string(text.substr(start));
}

std::string verifyRoot(const std::string& workRoot, const std::string& agentId,
                       const std::optional<std::string>& rel) {
  const fs::path base = fs::absolute(fs::path(workRoot) / agentId).lexically_normal();
  const std::string given = rel.value_or(".");
  fs::path root = (base / given).lexically_normal();
  std::string rootText = root.string();
  while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
  const std::string relative = fs::path(rootText).lexically_relative(base).string();
  if (relative.rfind("..", 0) == 0 || fs::path(relative).is_absolute()) {
    throw VerifyError("klasör ajan çalışma klasörünün dışında: " + rel.value_or(""));
  }
  struct stat st {};
  if (::stat(rootText.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::string baseText = base.string();
    while (baseText.size() > 1 && baseText.back() == '/') baseText.pop_back();
    throw VerifyError("klasör yok: " + given + " (ajan klasörü " + baseText + ")");
  }
  return rootText;
}

}  // namespace vm::workspace
