#include "runner/bots/bot_package.h"

#include <algorithm>
#include <set>

#include "common/text/jstext.h"
#include "runner/base/jsregex.h"
#include "runner/bots/bot_sites.h"
#include "runner/bots/cron_check.h"

namespace vm::bots {
namespace {

using Path = std::vector<std::string>;

class Issues {
 public:
  void add(Path path, std::string message) {
    list.push_back({std::move(path), std::move(message)});
  }
  std::vector<Issue> list;
};

Path at(Path path, std::string part) {
  path.push_back(std::move(part));
  return path;
}

const vm::JsRegex& nameRe() {
  static const vm::JsRegex re("^[a-z0-9]+(?:-[a-z0-9]+)*$");
  return re;
}
const vm::JsRegex& versionRe() {
  static const vm::JsRegex re(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)");
  return re;
}
const vm::JsRegex& credentialNameRe() {
  static const vm::JsRegex re("^[a-z][a-z0-9_-]{0,31}$");
  return re;
}
const vm::JsRegex& fieldNameRe() {
  static const vm::JsRegex re("^[a-z][a-z0-9_]{0,31}$");
  return re;
}

std::string tooLong(std::size_t max) { return "en çok " + std::to_string(max) + " karakter"; }

// A text field: its own problems added; the value when it is a text at all.
std::optional<std::string> text(const Json& object, const char* key, Issues& issues,
                                std::optional<std::string> fallback, std::size_t min,
                                std::size_t max) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (!fallback) issues.add({key}, "gerekli alan eksik");
    return fallback;
  }
  if (!it->is_string()) {
    issues.add({key}, "metin bekleniyordu");
    return std::nullopt;
  }
  const auto value = it->get<std::string>();
  const auto length = vm::js::utf16Length(value);
  if (length < min) issues.add({key}, "en az " + std::to_string(min) + " karakter");
  if (length > max) issues.add({key}, tooLong(max));
  return value;
}

Json flag(const Json& object, const char* key, bool fallback, Issues& issues) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) issues.add({key}, "doğru/yanlış değeri bekleniyordu");
  return *it;
}

Json schemaObject(const Json& object, const char* key, Issues& issues) {
  auto it = object.find(key);
  if (it == object.end()) return Json{{"type", "object"}};
  if (!it->is_object()) {
    issues.add({key}, "nesne bekleniyordu");
  } else if (!it->contains("type")) {
    issues.add({key, "type"}, "gerekli alan eksik");
  } else if ((*it)["type"] != "object") {
    issues.add({key, "type"}, "\"object\" bekleniyordu");
  }
  return *it;
}

Json sites(const Json& object, Issues& issues) {
  auto it = object.find("sites");
  if (it == object.end()) return Json::array();
  if (!it->is_array()) {
    issues.add({"sites"}, "dizi bekleniyordu");
    return Json::array();
  }
  if (it->size() > kMaxSites) issues.add({"sites"}, "en çok 50 site");
  Json out = Json::array();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& entry = (*it)[i];
    const Path path{"sites", std::to_string(i)};
    if (!entry.is_string()) {
      issues.add(path, "metin bekleniyordu");
      continue;
    }
    const auto raw = entry.get<std::string>();
    if (vm::js::utf16Length(raw) > 300) {
      issues.add(path, tooLong(300));
      continue;
    }
    auto normal = normalizeBotSite(raw);
    if (!normal) {
      issues.add(path, "geçersiz site: " + vm::js::cutUtf16(raw, 80) +
                           " (yalnız https:// kökeni; yol yok)");
      continue;
    }
    if (seen.insert(*normal).second) out.push_back(*normal);
  }
  return out;
}

Json credential(const Json& entry, const Path& path, Issues& issues) {
  if (!entry.is_object()) {
    issues.add(path, "nesne bekleniyordu");
    return entry;
  }
  Json out = Json::object();
  auto name = entry.find("name");
  if (name == entry.end()) {
    issues.add(at(path, "name"), "gerekli alan eksik");
  } else if (!name->is_string()) {
    issues.add(at(path, "name"), "metin bekleniyordu");
  } else {
    if (!credentialNameRe().test(name->get<std::string>())) {
      issues.add(at(path, "name"), "giriş bilgisi adı: küçük harf, rakam, _ ve -");
    }
    out["name"] = *name;
  }
  auto fields = entry.find("fields");
  const Path fieldsPath = at(path, "fields");
  if (fields == entry.end()) {
    issues.add(fieldsPath, "gerekli alan eksik");
    return out;
  }
  if (!fields->is_array()) {
    issues.add(fieldsPath, "dizi bekleniyordu");
    return out;
  }
  if (fields->empty()) issues.add(fieldsPath, "en az 1 alan");
  if (fields->size() > 10) issues.add(fieldsPath, "en çok 10 alan");
  std::set<std::string> seen;
  bool repeated = false;
  for (std::size_t i = 0; i < fields->size(); ++i) {
    const Json& field = (*fields)[i];
    if (!field.is_string()) {
      issues.add(at(fieldsPath, std::to_string(i)), "metin bekleniyordu");
      continue;
    }
    const auto value = field.get<std::string>();
    if (!fieldNameRe().test(value)) {
      issues.add(at(fieldsPath, std::to_string(i)), "alan adı: küçük harf, rakam ve _");
    }
    if (!seen.insert(value).second) repeated = true;
  }
  if (repeated) issues.add(fieldsPath, "alan adları tekrar edemez");
  out["fields"] = *fields;
  return out;
}

Json credentials(const Json& object, Issues& issues) {
  auto it = object.find("credentials");
  if (it == object.end()) return Json::array();
  if (!it->is_array()) {
    issues.add({"credentials"}, "dizi bekleniyordu");
    return Json::array();
  }
  if (it->size() > 20) issues.add({"credentials"}, "en çok 20 giriş bilgisi");
  Json out = Json::array();
  std::set<std::string> names;
  bool repeated = false;
  for (std::size_t i = 0; i < it->size(); ++i) {
    out.push_back(credential((*it)[i], {"credentials", std::to_string(i)}, issues));
    if (auto name = vm::json::getString((*it)[i], "name"); name && !names.insert(*name).second) {
      repeated = true;
    }
  }
  if (repeated) issues.add({"credentials"}, "giriş bilgisi adları tekrar edemez");
  return out;
}

Json timeout(const Json& object, Issues& issues) {
  auto it = object.find("timeoutSec");
  if (it == object.end()) return kTimeoutDefaultSec;
  auto value = vm::json::asSafeInteger(*it);
  if (!value) {
    issues.add({"timeoutSec"}, "tam sayı bekleniyordu");
    return *it;
  }
  if (*value < kTimeoutMinSec) issues.add({"timeoutSec"}, "en az 5");
  if (*value > kTimeoutMaxSec) issues.add({"timeoutSec"}, "en çok 900");
  return *value;
}

Json schedule(const Json& object, Issues& issues) {
  auto it = object.find("schedule");
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_string()) {
    issues.add({"schedule"}, "metin bekleniyordu");
    return *it;
  }
  const auto value = it->get<std::string>();
  if (vm::js::utf16Length(value) > 100) {
    issues.add({"schedule"}, tooLong(100));
  } else if (!isValidSchedule(value)) {
    issues.add({"schedule"}, "geçersiz cron ifadesi");
  }
  return *it;
}

}  // namespace

std::string Issue::where() const {
  std::string out;
  for (const auto& part : path) out += (out.empty() ? "" : ".") + part;
  return out;
}

ManifestCheck checkManifest(const Json& manifest) {
  Issues issues;
  if (!manifest.is_object()) {
    issues.add({}, "nesne bekleniyordu");
    return {nullptr, issues.list};
  }
  Json out = Json::object();
  auto name = text(manifest, "name", issues, std::nullopt, 1, 64);
  if (name && !nameRe().test(*name)) {
    issues.add({"name"}, "küçük harf, rakam ve tire (ör. fiyat-takip)");
  }
  out["name"] = name.value_or("");
  out["description"] = text(manifest, "description", issues, "", 0, 500).value_or("");
  auto version = text(manifest, "version", issues, std::nullopt, 0, 64);
  if (version && !versionRe().test(*version)) {
    issues.add({"version"}, "sürüm semver olmalı (ör. 1.0.0)");
  }
  out["version"] = version.value_or("");
  out["inputs"] = schemaObject(manifest, "inputs", issues);
  out["outputs"] = schemaObject(manifest, "outputs", issues);
  out["sites"] = sites(manifest, issues);
  out["credentials"] = credentials(manifest, issues);
  out["sideEffects"] = flag(manifest, "sideEffects", false, issues);
  out["timeoutSec"] = timeout(manifest, issues);
  out["headless"] = flag(manifest, "headless", true, issues);
  out["schedule"] = schedule(manifest, issues);
  return {issues.list.empty() ? out : Json(nullptr), issues.list};
}

bool isSafeBotPath(std::string_view path) {
  if (path.empty() || path.size() > 200 || path == "package.json") return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (++parts > 8 || part.empty() || part.size() > 100) return false;
    if (part == "." || part == ".." || part == "node_modules") return false;
    for (char c : part) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
      if (!plain) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::size_t botPackageBytes(const Json& files) {
  std::size_t total = 0;
  for (auto it = files.begin(); it != files.end(); ++it) {
    total += it.key().size();
    if (it->is_string()) total += it->get_ref<const std::string&>().size();
  }
  return total;
}

PackageCheck validateBotPackage(const Json& files) {
  PackageCheck result;
  auto& errors = result.errors;
  if (!files.is_object()) {
    errors.push_back("paket bir dosya haritası olmalı (yol → metin)");
    return result;
  }
  if (files.size() > kPackageMaxFiles) errors.push_back("en çok 100 dosya");
  std::set<std::string> lowered;
  for (auto it = files.begin(); it != files.end(); ++it) {
    const std::string shown = vm::js::cutUtf16(it.key(), 80);
    if (!isSafeBotPath(it.key())) errors.push_back("güvensiz yol: " + shown);
    if (!it->is_string()) errors.push_back("metin değil: " + shown);
    // Safe paths are ASCII, so ASCII folding is the whole of the case rule for them.
    if (!lowered.insert(vm::js::toLowerAscii(it.key())).second) {
      errors.push_back("aynı ad iki kez (harf farkı): " + shown);
    }
  }
  if (!errors.empty()) return result;
  // A file whose path is also another file's folder could not be laid out on disk.
  for (const auto& path : lowered) {
    for (auto slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string text =
          "hem dosya hem klasör: " + vm::js::cutUtf16(path.substr(0, slash), 80);
      if (lowered.count(path.substr(0, slash)) && (errors.empty() || errors.back() != text)) {
        errors.push_back(text);
      }
    }
  }
  if (!errors.empty()) return result;
  const std::size_t size = botPackageBytes(files);
  if (size > kPackageMaxBytes) {
    errors.push_back("paket çok büyük: " + std::to_string((size + 1023) / 1024) +
                     " KB (en çok 512 KB)");
  }
  const bool ts = files.contains("bot.ts");
  const bool js = files.contains("bot.js");
  if (!ts && !js) errors.push_back("bot.ts ya da bot.js gerekli");
  if (ts && js) errors.push_back("bot.ts ve bot.js birlikte olamaz");
  if (!files.contains("bot.json")) {
    errors.push_back("bot.json gerekli");
  } else if (auto parsed = vm::json::parse(files["bot.json"].get<std::string>()); !parsed) {
    errors.push_back("bot.json geçerli JSON değil");
  } else {
    auto check = checkManifest(*parsed);
    for (const auto& issue : check.issues) {
      errors.push_back(issue.path.empty() ? "bot.json: " + issue.message
                                          : "bot.json · " + issue.where() + ": " + issue.message);
    }
    if (check.issues.empty()) result.manifest = std::move(check.value);
  }
  if (!errors.empty() || result.manifest.is_null()) return result;
  result.ok = true;
  result.entry = ts ? "bot.ts" : "bot.js";
  return result;
}

std::vector<std::string> botSecretValues(const Json& secrets) {
  std::vector<std::string> values;
  if (!secrets.is_object()) return values;
  for (const auto& [name, fields] : secrets.items()) {
    if (!fields.is_object()) continue;
    for (const auto& [field, value] : fields.items()) {
      if (!value.is_string()) continue;
      const auto& text = value.get_ref<const std::string&>();
      if (vm::js::utf16Length(text) < kSecretMaskMin) continue;
      if (std::find(values.begin(), values.end(), text) == values.end()) values.push_back(text);
    }
  }
  std::stable_sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return vm::js::utf16Length(a) > vm::js::utf16Length(b);
  });
  return values;
}

std::string maskBotSecrets(std::string text, const std::vector<std::string>& values) {
  for (const auto& value : values) {
    if (value.empty()) continue;
    std::string out;
    std::size_t start = 0;
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, start)) {
      out.append(text, start, at - start).append(kSecretMask);
      start = at + value.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::optional<Json> maskBotValue(const Json& value, const std::vector<std::string>& values) {
  if (values.empty()) return value;
  std::vector<std::string> escaped;
  escaped.reserve(values.size());
  for (const auto& secret : values) {
    const std::string literal = vm::json::dump(Json(secret));
    escaped.push_back(literal.substr(1, literal.size() - 2));
  }
  return vm::json::parse(maskBotSecrets(vm::json::dump(value), escaped));
}

}  // namespace vm::bots
