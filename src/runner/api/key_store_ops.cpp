// The `keys` operations and the periodic check of all keys, behind the office link's KeyEngine.
// Changing operations read and write the file under one FIFO lock; provider checks and the
// backup's key derivation run before the lock is taken, so no network wait ever holds it.
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "common/crypto/crypto.h"
#include "common/text/jstext.h"
#include "runner/api/key_backup.h"
#include "runner/api/key_store.h"
#include "runner/base/schema.h"
#include "runner/office/engines.h"

namespace vm::api {
namespace {

namespace s = vm::schema;

constexpr std::size_t kMaxFields = 10;
constexpr std::size_t kMaxLabel = 80;
constexpr std::size_t kMaxValue = 4000;
// ^[A-Za-z][A-Za-z0-9_]{0,39}$
bool validFieldName(const std::string& name) {
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.empty() || name.size() > 40 || !alpha(name[0])) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

s::Schema fieldsSchema() {
  return s::record(s::string().max(kMaxValue))
      .refine([](const Json& map) -> std::optional<std::string> {
        for (const auto& [name, value] : map.items()) {
          if (!validFieldName(name)) return "geçersiz alan adı: " + js::cutUtf16(name, 40);
        }
        if (map.size() > kMaxFields) return std::string("en çok 10 alan");
        return std::nullopt;
      });
}

s::Schema keyId() { return s::string().min(1).max(64); }

s::Schema callSchema() {
  return s::discriminated(
      "op",
      {{"keys_list", s::object({{"op", s::literal("keys_list")}})},
       {"keys_add", s::object({{"op", s::literal("keys_add")},
                               {"provider", s::enumOf(providerIds())},
                               {"label", s::string().max(kMaxLabel).withDefault("")},
                               {"fields", fieldsSchema()}})},
       {"keys_remove", s::object({{"op", s::literal("keys_remove")}, {"keyId", keyId()}})},
       {"keys_check", s::object({{"op", s::literal("keys_check")}, {"keyId", keyId().optional()}})},
       {"keys_backup", s::object({{"op", s::literal("keys_backup")},
                                  {"passphrase", s::string().min(8).max(200)}})},
       {"keys_restore", s::object({{"op", s::literal("keys_restore")},
                                   {"blob", s::string().min(1).max(200000)},
                                   {"passphrase", s::string().min(1).max(200)}})}});
}

std::string textOf(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A restored entry that fits the limits of an added key, as a new record; nullopt otherwise.
std::optional<Json> restoredRecord(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Json* provider = entry.contains("provider") ? &entry["provider"] : nullptr;
  const Json* label = entry.contains("label") ? &entry["label"] : nullptr;
  const Json* fields = entry.contains("fields") ? &entry["fields"] : nullptr;
  const Json* created = entry.contains("createdAt") ? &entry["createdAt"] : nullptr;
  if (!provider || !provider->is_string() || !isProvider(provider->get<std::string>())) {
    return std::nullopt;
  }
  if (!label || !label->is_string() || !fields || !fields->is_object() || !created ||
      !created->is_number() || !std::isfinite(created->get<double>())) {
    return std::nullopt;
  }
  if (js::utf16Length(label->get<std::string>()) > kMaxLabel || fields->size() > kMaxFields) {
    return std::nullopt;
  }
  for (const auto& [name, value] : fields->items()) {
    if (!validFieldName(name) || !value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (js::trim(text).empty() || js::utf16Length(text) > kMaxValue) return std::nullopt;
  }
  std::string name = js::trim(label->get<std::string>());
  Json record = {{"id", crypto::randomUuid()},
                 {"provider", *provider},
                 {"label", name.empty() ? *provider : *label},
                 {"fields", *fields},
                 {"createdAt", *created},
                 {"check", nullptr}};
  return record;
}

std::string signature(const Json& key) {
  auto fields = key.find("fields");
  return textOf(key, "provider") + ":" + json::dump(fields != key.end() ? *fields : Json(nullptr));
}

class KeyService : public office::KeyEngine {
 public:
  KeyService(const std::filesystem::path& file, KeyEngineOptions options)
      : store_(file, options.codec), options_(std::move(options)), schema_(callSchema()) {
    if (!options_.nowMs) {
      options_.nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      };
    }
    if (!options_.checks.nowMs) options_.checks.nowMs = options_.nowMs;
    store_.removeStaleTemporaries();
  }

  schema::Result validate(const Json& call) override { return schema_.parse(call); }

  std::vector<KeyInfo> list() override {
    std::vector<KeyInfo> out;
    for (const auto& key : store_.read()) {
      if (!key.is_object()) continue;
      KeyInfo info;
      info.provider = textOf(key, "provider");
      auto check = key.find("check");
      if (check != key.end() && check->is_object()) info.lastStatus = textOf(*check, "status");
      info.view = viewOf(key);
      out.push_back(std::move(info));
    }
    return out;
  }

  Json execute(const Json& call) override {
    const std::string op = textOf(call, "op");
    if (op == "keys_list") return Json{{"keys", views(store_.read())}};
    if (op == "keys_add") return add(call);
    if (op == "keys_remove") return remove(textOf(call, "keyId"));
    if (op == "keys_check") {
      auto id = call.contains("keyId") ? std::optional(textOf(call, "keyId")) : std::nullopt;
      return Json{{"keys", views(checkAndSave(id, true))}};
    }
    if (op == "keys_backup") return backup(textOf(call, "passphrase"));
    if (op == "keys_restore") return restore(textOf(call, "blob"), textOf(call, "passphrase"));
    throw std::runtime_error("bilinmeyen anahtar işlemi: " + op);
  }

  std::vector<Json> checkAll() override {
    std::vector<Json> out;
    for (auto& view : views(checkAndSave(std::nullopt, false))) out.push_back(std::move(view));
    return out;
  }

 private:
  static Json views(const Json& keys) {
    Json out = Json::array();
    for (const auto& key : keys) {
      if (key.is_object()) out.push_back(viewOf(key));
    }
    return out;
  }

  Json checkKey(const Json& key) const {
    Account account;
    account.id = textOf(key, "id");
    account.provider = textOf(key, "provider");
    account.label = textOf(key, "label");
    auto fields = key.find("fields");
    if (fields != key.end() && fields->is_object()) account.fields = *fields;
    auto created = key.find("createdAt");
    if (created != key.end() && created->is_number()) account.createdAt = created->get<double>();
    ProviderCheckResult result = checkAccount(account, options_.checks);
    // Providers echo a refused key in their error texts; the office sees only masked keys.
    if (result.message) {
      result.message = maskSecrets(*result.message, secretValues(account.provider, account.fields));
    }
    return checkView(result);
  }

  // Holds the store's lock from the read to the write.
  template <class Change>
  Json change(Change apply) {
    auto guard = lock_.acquire();
    Json keys = store_.read(true);
    const bool write = apply(keys);
    if (write) store_.write(keys);
    return keys;
  }

  Json add(const Json& call) {
    if (store_.read(true).size() >= kMaxKeys) throw std::runtime_error("en çok 50 anahtar");
    Json fields = Json::object();
    for (const auto& [name, value] : call["fields"].items()) {
      std::string trimmed = js::trim(value.get<std::string>());
      if (!trimmed.empty()) fields[name] = std::move(trimmed);
    }
    const std::string provider = textOf(call, "provider");
    std::string label = js::trim(textOf(call, "label"));
    Json record = {{"id", crypto::randomUuid()},
                   {"provider", provider},
                   {"label", label.empty() ? provider : label},
                   {"fields", std::move(fields)},
                   {"createdAt", options_.nowMs()},
                   {"check", nullptr}};
    record["check"] = checkKey(record);
    Json keys = change([&](Json& list) {
      if (list.size() >= kMaxKeys) throw std::runtime_error("en çok 50 anahtar");
      list.push_back(record);
      return true;
    });
    return Json{{"keys", views(keys)}};
  }

  Json remove(const std::string& id) {
    Json keys = change([&](Json& list) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (textOf(*it, "id") == id) {
          list.erase(it);
          return true;
        }
      }
      throw std::runtime_error("anahtar bulunamadı");
      return false;
    });
    return Json{{"keys", views(keys)}};
  }

  // Checks one key (by id) or all of them, then stores the results on the keys that are still
  // there. A result older than one stored meanwhile is not kept.
  Json checkAndSave(const std::optional<std::string>& id, bool alwaysWrite) {
    const Json before = store_.read(true);
    if (!alwaysWrite && before.empty()) return before;
    std::map<std::string, Json> results;
    for (const auto& key : before) {
      if (!key.is_object()) continue;
      const std::string keyId = textOf(key, "id");
      if (id && keyId != *id) continue;
      results[keyId] = checkKey(key);
    }
    return change([&](Json& list) {
      for (auto& key : list) {
        if (!key.is_object()) continue;
        auto found = results.find(textOf(key, "id"));
        if (found == results.end()) continue;
        auto current = key.find("check");
        const bool newer = current == key.end() || !current->is_object() ||
                           !current->contains("at") || !(*current)["at"].is_number() ||
                           (*current)["at"].get<double>() <= found->second["at"].get<double>();
        if (newer) key["check"] = found->second;
      }
      return alwaysWrite || !list.empty();
    });
  }

  Json backup(const std::string& passphrase) {
    Json keys = store_.read(true);
    std::size_t count = 0;
    for (const auto& key : keys) count += key.is_object() ? 1 : 0;
    std::string blob = sealBackup(keys, passphrase);
    return Json{{"keys", views(keys)}, {"blob", std::move(blob)}, {"count", count}};
  }

  Json restore(const std::string& blob, const std::string& passphrase) {
    const Json entries = openBackup(blob, passphrase);
    std::size_t restored = 0;
    Json keys = change([&](Json& list) {
      std::set<std::string> seen;
      for (const auto& key : list) seen.insert(signature(key));
      for (const auto& entry : entries) {
        if (list.size() >= kMaxKeys) break;
        auto record = restoredRecord(entry);
        if (!record || !seen.insert(signature(*record)).second) continue;
        list.push_back(std::move(*record));
        ++restored;
      }
      return true;
    });
    return Json{{"keys", views(keys)}, {"restored", restored}};
  }

  KeyStore store_;
  KeyEngineOptions options_;
  schema::Schema schema_;
  FifoLock lock_;
};

}  // namespace

std::shared_ptr<office::KeyEngine> makeKeyEngine(const std::filesystem::path& file) {
  return makeKeyEngine(file, keyEngineOptionsFromEnvironment());
}

std::shared_ptr<office::KeyEngine> makeKeyEngine(const std::filesystem::path& file,
                                                 KeyEngineOptions options) {
  return std::make_shared<KeyService>(file, std::move(options));
}

}  // namespace vm::api
