// Bot packages as the office sends them: the manifest (bot.json), the package map and the
// masking of secret values. Beyond not crashing: a manifest's normal form checks clean and is its
// own normal form; the package check agrees with the manifest check; an accepted package holds
// only safe paths; and no secret survives masking.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text/json.h"
#include "runner/bots/bot_package.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "bot_manifest_fuzz: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// A secret made of other bytes than the mask's cannot reappear across a mask.
bool maskable(const std::string& value) {
  return value.find_first_of("\xE2\x80\xA2") == std::string::npos;
}

void checkMasking(const vm::Json& secrets, const vm::Json& value, std::string_view raw) {
  const auto values = vm::bots::botSecretValues(secrets);
  const std::string masked = vm::bots::maskBotSecrets(std::string(raw), values);
  for (const auto& v : values) {
    if (v.size() < vm::bots::kSecretMaskMin) fail("a short value is masked", v);
    if (maskable(v) && masked.find(v) != std::string::npos) fail("a secret survives", v);
  }
  if (auto out = vm::bots::maskBotValue(value, values)) {
    const std::string text = vm::json::dump(*out);
    for (const auto& v : values) {
      const std::string literal = vm::json::dump(vm::Json(v));
      const std::string escaped = literal.substr(1, literal.size() - 2);
      if (maskable(escaped) && text.find(escaped) != std::string::npos)
        fail("a secret survives in a value", v);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vm::json::parse(text);
  if (!parsed) return 0;

  const auto check = vm::bots::checkManifest(*parsed);
  if (check.issues.empty() == check.value.is_null()) fail("issues and value disagree", text);
  for (const auto& issue : check.issues) {
    if (issue.message.empty()) fail("an issue without message", text);
    (void)issue.where();
  }
  if (check.issues.empty()) {
    const auto again = vm::bots::checkManifest(check.value);
    if (!again.issues.empty()) fail("the normal form has issues", vm::json::dump(check.value));
    if (again.value != check.value) fail("the normal form is not stable", text);
  }

  // The same text as a package's bot.json beside an entry file.
  if (size <= 4096) {
    const vm::Json files{{"bot.ts", "export default async () => 1;"}, {"bot.json", text}};
    const auto package = vm::bots::validateBotPackage(files);
    if (package.ok != check.issues.empty()) fail("package and manifest checks disagree", text);
    if (package.ok && package.manifest != check.value) fail("package manifest differs", text);
    if (!package.ok && package.errors.empty()) fail("a refused package without errors", text);
  }

  // The text as a package map of its own.
  const auto own = vm::bots::validateBotPackage(*parsed);
  if (own.ok) {
    if (own.entry != "bot.ts" && own.entry != "bot.js") fail("odd entry", own.entry);
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!vm::bots::isSafeBotPath(it.key())) fail("an unsafe path accepted", it.key());
    }
  }
  for (auto it = parsed->begin(); parsed->is_object() && it != parsed->end(); ++it) {
    const std::string& path = it.key();
    if (vm::bots::isSafeBotPath(path) &&
        (path.find("..") != std::string::npos &&
         (path == ".." || path.rfind("../", 0) == 0 || path.find("/../") != std::string::npos ||
          path.ends_with("/.."))))
      fail("a path with a parent step is safe", path);
  }

  // The text as a run's secrets: {credential: {field: value}}.
  checkMasking(*parsed, *parsed, text);
  return 0;
}
