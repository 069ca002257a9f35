#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/sys/files.h"
#include "runner/api/key_backup.h"
#include "runner/api/key_store.h"
#include "runner/base/log.h"
#include "runner/office/engines.h"
#include "support/fakes/api/fake_provider.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using vm::Json;
using vm::testing::FakeProviders;
using vm::testing::LoopbackHttp;
using vm::testing::LoopbackRequest;

namespace {

constexpr std::int64_t kNow = 1796083200000 + 15 * 86400000LL + 12345;

Json record(int i, const std::string& provider = "mistral") {
  return {{"id", "id-" + std::to_string(i)},
          {"provider", provider},
          {"label", "key " + std::to_string(i)},
          {"fields", {{"apiKey", "sk-stored-" + std::to_string(i) + "-abcdefgh"}}},
          {"createdAt", 1000 + i},
          {"check", nullptr}};
}

class KeyStoreTest : public ::testing::Test {
 protected:
  vm::test::TempDir temp_;

  void SetUp() override {
    dir = temp_.path();
    file = dir / "api-keys.json";
    fake.answer(200, R"({"data":[{"id":"m1"}]})");
  }

  std::shared_ptr<vm::office::KeyEngine> engine(vm::api::KeyEngineOptions options = {}) {
    options.checks = fake.context();
    options.nowMs = [] { return kNow; };
    return vm::api::makeKeyEngine(file, std::move(options));
  }

  Json run(vm::office::KeyEngine& e, const Json& call) {
    auto checked = e.validate(call);
    if (!checked.ok) throw std::runtime_error("invalid: " + checked.problem);
    return e.execute(checked.value);
  }
  Json run(const Json& call) { return run(*engine(), call); }

  std::string failure(const Json& call) {
    try {
      run(call);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }

  void writeStore(const Json& keys) {
    vm::files::atomicWriteFile(file, vm::json::dump({{"v", 1}, {"keys", keys}}));
  }
  std::string fileText() const { return vm::files::readFile(file); }
  Json stored() const { return vm::json::parse(fileText())->at("keys"); }

  Json addCustom(const std::string& label, const std::string& key) {
    return run({{"op", "keys_add"},
                {"provider", "custom"},
                {"label", label},
                {"fields", {{"apiKey", key}, {"baseUrl", fake.url() + "/v1"}}}});
  }

  fs::path dir;
  fs::path file;
  FakeProviders fake;
};

TEST_F(KeyStoreTest, AddTrimsChecksAndStoresPrivately) {
  Json result = run({{"op", "keys_add"},
                     {"provider", "custom"},
                     {"label", "  "},
                     {"fields",
                      {{"apiKey", "  sk-abcdefghijklmnop \n"},
                       {"region", "   "},
                       {"baseUrl", fake.url() + "/v1"}}}});
  const Json keys = stored();
  ASSERT_EQ(keys.size(), 1u);
  const std::string id = keys[0]["id"];
  EXPECT_EQ(id.size(), 36u);
  const std::string expected =
      R"({"v":1,"keys":[{"id":")" + id +
      R"(","provider":"custom","label":"custom","fields":{"apiKey":"sk-abcdefghijklmnop","baseUrl":")" +
      fake.url() + R"(/v1"},"createdAt":)" + std::to_string(kNow) + R"(,"check":{"at":)" +
      std::to_string(kNow) + R"(,"status":"ok","models":1}}]})";
  EXPECT_EQ(fileText(), expected);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Json view = result["keys"][0];
  EXPECT_EQ(vm::json::dump(view),
            R"({"id":")" + id +
                R"(","provider":"custom","label":"custom","hint":"…mnop","createdAt":)" +
                std::to_string(kNow) + R"(,"check":{"at":)" + std::to_string(kNow) +
                R"(,"status":"ok","models":1}})");
  EXPECT_TRUE(
      vm::testing::hasHeader(fake.requests().back(), "Authorization: Bearer sk-abcdefghijklmnop"));

  // A refused key is stored too, with its check.
  fake.answer(401, R"({"error":{"message":"nope"}})");
  Json second = addCustom("ikinci", "sk-refused-key-000");
  ASSERT_EQ(second["keys"].size(), 2u);
  EXPECT_EQ(second["keys"][1]["check"]["status"], "invalid");
  EXPECT_EQ(second["keys"][1]["check"]["message"], "nope");
  EXPECT_EQ(second["keys"][1]["label"], "ikinci");
}

TEST_F(KeyStoreTest, Hints) {
  const std::pair<Json, std::string> cases[] = {
      {{{"provider", "openai"}, {"fields", {{"adminKey", "sk-admin-0123456789"}}}}, "…6789"},
      {{{"provider", "openai"},
        {"fields", {{"apiKey", "sk-api-0123456789xyz"}, {"adminKey", "sk-admin-0123456789"}}}},
       "…9xyz"},
      {{{"provider", "custom"}, {"fields", {{"baseUrl", "http://127.0.0.1:8000/v1"}}}},
       "127.0.0.1"},
      {{{"provider", "custom"}, {"fields", {{"baseUrl", "not an address"}}}}, ""},
      {{{"provider", "custom"},
        {"fields", {{"baseUrl", "https://a-very-long-host-name.example/v1"}}}},
       "a-very-long-"},
      {{{"provider", "ollama"}, {"fields", Json::object()}}, ""},
      // Short secrets are not given away by their last four characters.
      {{{"provider", "mistral"}, {"fields", {{"apiKey", "abcd"}}}}, "…"},
  };
  for (const auto& [key, hint] : cases) EXPECT_EQ(vm::api::keyHint(key), hint) << key.dump();
}

TEST_F(KeyStoreTest, FiftyKeysAtMost) {
  Json keys = Json::array();
  for (int i = 0; i < 50; ++i) keys.push_back(record(i));
  writeStore(keys);
  EXPECT_EQ(failure({{"op", "keys_add"}, {"provider", "mistral"}, {"fields", {{"apiKey", "k"}}}}),
            "en çok 50 anahtar");
  EXPECT_TRUE(fake.requests().empty());  // refused before any provider request

  // A restore into 49 keys adds one.
  keys.erase(keys.begin());
  writeStore(keys);
  Json backup = Json::array({record(100), record(101), record(102)});
  Json result = run({{"op", "keys_restore"},
                     {"blob", vm::api::sealBackup(backup, "parola123")},
                     {"passphrase", "parola123"}});
  EXPECT_EQ(result["restored"], 1);
  EXPECT_EQ(stored().size(), 50u);
}

TEST_F(KeyStoreTest, RemoveAndCheck) {
  writeStore({record(1), record(2)});
  const std::string before = fileText();
  struct stat st1 {};
  ::stat(file.c_str(), &st1);
  EXPECT_EQ(failure({{"op", "keys_remove"}, {"keyId", "nope"}}), "anahtar bulunamadı");
  struct stat st2 {};
  ::stat(file.c_str(), &st2);
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // not even rewritten
  EXPECT_EQ(fileText(), before);

  Json removed = run({{"op", "keys_remove"}, {"keyId", "id-1"}});
  ASSERT_EQ(removed["keys"].size(), 1u);
  EXPECT_EQ(removed["keys"][0]["id"], "id-2");

  // An unknown id checks nothing but still writes.
  fs::remove(file);
  Json none = run({{"op", "keys_check"}, {"keyId", "nope"}});
  EXPECT_EQ(none["keys"], Json::array());
  EXPECT_EQ(fileText(), R"({"v":1,"keys":[]})");
  EXPECT_TRUE(fake.requests().empty());

  writeStore({record(1), record(2)});
  Json one = run({{"op", "keys_check"}, {"keyId", "id-2"}});
  EXPECT_EQ(one["keys"][0]["check"], nullptr);
  EXPECT_EQ(one["keys"][1]["check"]["status"], "ok");
  EXPECT_EQ(stored()[1]["check"]["status"], "ok");
}

TEST_F(KeyStoreTest, CheckAllWritesOnlyWhenThereAreKeys) {
  auto e = engine();
  EXPECT_TRUE(e->checkAll().empty());
  EXPECT_FALSE(fs::exists(file));
  writeStore({record(1), record(2, "deepseek")});
  fake.route([](const LoopbackRequest& req) -> std::optional<std::string> {
    if (req.target.rfind("/deepseek", 0) == 0) {
      return LoopbackHttp::reply(
          200,
          R"({"is_available":true,"balance_infos":[{"currency":"USD","total_balance":"3.5"}]})");
    }
    return LoopbackHttp::reply(429, R"({"message":"rate"})");
  });
  auto views = e->checkAll();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["check"]["status"], "quota_exceeded");
  EXPECT_EQ(vm::json::dump(views[1]["check"]),
            R"({"at":)" + std::to_string(kNow) +
                R"(,"status":"ok","balance":{"amount":3.5,"currency":"USD"}})");
  EXPECT_EQ(stored()[1]["check"], views[1]["check"]);
  auto list = e->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].lastStatus, "quota_exceeded");
  EXPECT_EQ(list[1].provider, "deepseek");
}

TEST_F(KeyStoreTest, BackupAndRestore) {
  writeStore({record(1), record(2, "openai")});
  Json backup = run({{"op", "keys_backup"}, {"passphrase", "uzun parola"}});
  EXPECT_EQ(backup["count"], 2);
  EXPECT_EQ(backup["keys"].size(), 2u);
  const std::string blob = backup["blob"];

  Json same = run({{"op", "keys_restore"}, {"blob", blob}, {"passphrase", "uzun parola"}});
  EXPECT_EQ(same["restored"], 0);

  fs::remove(file);
  Json fresh = run({{"op", "keys_restore"}, {"blob", blob}, {"passphrase", "uzun parola"}});
  EXPECT_EQ(fresh["restored"], 2);
  const Json keys = stored();
  ASSERT_EQ(keys.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const Json original = record(i + 1, i == 0 ? "mistral" : "openai");
    EXPECT_NE(keys[i]["id"], original["id"]);
    EXPECT_EQ(keys[i]["label"], original["label"]);
    EXPECT_EQ(keys[i]["fields"], original["fields"]);
    EXPECT_EQ(keys[i]["createdAt"], original["createdAt"]);
    EXPECT_EQ(keys[i]["check"], nullptr);
  }
  EXPECT_EQ(failure({{"op", "keys_restore"}, {"blob", blob}, {"passphrase", "yanlış parola"}}),
            "parola yanlış ya da yedek bozuk");
  EXPECT_EQ(failure({{"op", "keys_restore"}, {"blob", "%%%"}, {"passphrase", "x"}}), "yedek bozuk");
}

TEST_F(KeyStoreTest, RestoreSkipsWhatAnAddWouldRefuse) {
  Json fieldsAB = {{"apiKey", "sk-aaaaaaaaaaaa"}, {"baseUrl", "http://127.0.0.1:1"}};
  Json fieldsBA = {{"baseUrl", "http://127.0.0.1:1"}, {"apiKey", "sk-aaaaaaaaaaaa"}};
  Json eleven = Json::object();
  for (int i = 0; i < 11; ++i) eleven["f" + std::to_string(i)] = "v";
  auto entry = [](Json provider, Json label, Json fields, Json created) {
    return Json{
        {"provider", provider}, {"label", label}, {"fields", fields}, {"createdAt", created}};
  };
  Json entries = Json::array({
      entry("custom", "ab", fieldsAB, 1),
      entry("custom", "ba", fieldsBA, 2),   // same fields, other order: kept
      entry("custom", "dup", fieldsAB, 3),  // duplicate: skipped
      entry("acme", "x", fieldsAB, 4),      // unknown provider
      entry("custom", std::string(81, 'l'), {{"apiKey", "k"}}, 5),  // label too long
      entry("custom", "x", eleven, 6),                              // too many fields
      entry("custom", "x", {{"bad name", "v"}}, 7),                 // field name
      entry("custom", "x", {{"apiKey", std::string(4001, 'v')}}, 8),
      entry("custom", "x", {{"apiKey", 5}}, 9), entry("custom", "x", {{"apiKey", "  "}}, 10),
      entry("custom", 7, {{"apiKey", "k1"}}, 11), entry("custom", "x", {{"apiKey", "k2"}}, "12"),
      Json("not a record"),
      entry("mistral", " ", {{"apiKey", "k3"}}, 13),  // blank label: the provider's id
  });
  Json result = run({{"op", "keys_restore"},
                     {"blob", vm::api::sealBackup(entries, "parola")},
                     {"passphrase", "parola"}});
  EXPECT_EQ(result["restored"], 3);
  const Json views = result["keys"];
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0]["label"], "ab");
  EXPECT_EQ(views[1]["label"], "ba");
  EXPECT_EQ(views[2]["label"], "mistral");
}

TEST_F(KeyStoreTest, CallValidation) {
  auto problem = [this](const Json& call) {
    auto checked = engine()->validate(call);
    return checked.ok ? std::string("(ok)") : checked.problem;
  };
  Json eleven = Json::object();
  for (int i = 0; i < 11; ++i) eleven["f" + std::to_string(i)] = "v";
  EXPECT_NE(problem({{"op", "keys_add"}, {"provider", "openai"}, {"fields", eleven}})
                .find("en çok 10 alan"),
            std::string::npos);
  EXPECT_NE(problem({{"op", "keys_add"}, {"provider", "openai"}, {"fields", {{"9x", "v"}}}}),
            "(ok)");
  EXPECT_NE(problem({{"op", "keys_add"},
                     {"provider", "openai"},
                     {"label", std::string(81, 'a')},
                     {"fields", Json::object()}}),
            "(ok)");
  EXPECT_NE(problem({{"op", "keys_add"}, {"provider", "acme"}, {"fields", Json::object()}}),
            "(ok)");
  EXPECT_EQ(problem({{"op", "keys_add"}, {"provider", "openai"}, {"fields", {{"apiKey", "k"}}}}),
            "(ok)");
  EXPECT_NE(problem({{"op", "keys_backup"}, {"passphrase", "1234567"}}), "(ok)");
  EXPECT_NE(problem({{"op", "keys_remove"}, {"keyId", std::string(65, 'a')}}), "(ok)");
  EXPECT_NE(problem({{"op", "keys_remove"}}), "(ok)");
  EXPECT_EQ(problem({{"op", "keys_check"}}), "(ok)");
  EXPECT_NE(problem({{"op", "keys_nope"}}), "(ok)");
}

TEST_F(KeyStoreTest, BrokenFilesLoseNoKeys) {
  auto add = Json{{"op", "keys_add"}, {"provider", "mistral"}, {"fields", {{"apiKey", "sk-x"}}}};
  // Not JSON: every operation fails with the parser's reason, and nothing is replaced.
  vm::files::atomicWriteFile(file, "{\"v\":1,\"keys\":[{\"id\":");
  EXPECT_EQ(failure({{"op", "keys_list"}}).rfind("api-keys.json bozuk: ", 0), 0u);
  EXPECT_EQ(failure(add).rfind("api-keys.json bozuk: ", 0), 0u);
  EXPECT_THROW(engine()->list(), std::runtime_error);
  EXPECT_EQ(fileText(), "{\"v\":1,\"keys\":[{\"id\":");

  // Something other than a key list: readers see no keys, changes are refused.
  vm::files::atomicWriteFile(file, R"({"v":1,"keys":{"a":1}})");
  EXPECT_EQ(run({{"op", "keys_list"}})["keys"], Json::array());
  EXPECT_EQ(failure(add), "api-keys.json tanınmadı: anahtar listesi yok");

  // Empty: no keys, and the next write repairs it.
  vm::files::atomicWriteFile(file, "");
  EXPECT_EQ(run({{"op", "keys_list"}})["keys"], Json::array());
  EXPECT_EQ(run(add)["keys"].size(), 1u);

  // A link: never read through, never written over.
  fs::path target = dir / "elsewhere.json";
  vm::files::atomicWriteFile(target, vm::json::dump({{"v", 1}, {"keys", {record(1)}}}));
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_EQ(run({{"op", "keys_list"}})["keys"], Json::array());
  EXPECT_NE(failure(add).find("bağlantı"), std::string::npos);
  EXPECT_NE(failure({{"op", "keys_backup"}, {"passphrase", "12345678"}}).find("bağlantı"),
            std::string::npos);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(vm::json::parse(vm::files::readFile(target))->at("keys").size(), 1u);

  // Unreadable (a folder in its place).
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(run({{"op", "keys_list"}})["keys"], Json::array());
  EXPECT_NE(failure(add).find("api-keys.json"), std::string::npos);
}

class ReversingCodec : public vm::api::KeyCodec {
 public:
  std::string seal(std::string_view text) override {
    return "S:" + std::string(text.rbegin(), text.rend());
  }
  std::string open(std::string_view stored) override {
    stored.remove_prefix(2);
    return std::string(stored.rbegin(), stored.rend());
  }
};

TEST_F(KeyStoreTest, CodecSealsOnWriteAndReadsPlainFiles) {
  writeStore(Json::array({record(1)}));
  vm::api::KeyEngineOptions options;
  options.codec = std::make_shared<ReversingCodec>();
  auto e = engine(options);
  EXPECT_EQ(e->list().size(), 1u);
  run(*e, {{"op", "keys_check"}});
  EXPECT_EQ(fileText().rfind("S:", 0), 0u);
  auto list = e->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].view["id"], "id-1");
  EXPECT_EQ(list[0].lastStatus, "ok");
}

TEST(FifoLock, GrantsInTheOrderAsked) {
  vm::api::FifoLock lock;
  std::vector<int> order;
  std::mutex orderMutex;
  std::vector<std::thread> threads;
  {
    auto held = lock.acquire();
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto guard = lock.acquire();
        std::lock_guard g(orderMutex);
        order.push_back(i);
      });
      // The next thread asks only once this one waits.
      while (lock.waiting() < static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(KeyStoreTest, ConcurrentChangesLoseNothing) {
  writeStore({record(1), record(2), record(3)});
  auto e = engine();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      try {
        run(*e, {{"op", "keys_add"},
                 {"provider", "custom"},
                 {"label", "k" + std::to_string(i)},
                 {"fields", {{"baseUrl", fake.url()}}}});
      } catch (...) {
        ++failures;
      }
    });
  }
  threads.emplace_back([&] { run(*e, {{"op", "keys_remove"}, {"keyId", "id-2"}}); });
  threads.emplace_back([&] { e->checkAll(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const Json keys = stored();
  EXPECT_EQ(keys.size(), 14u);
  std::set<std::string> labels;
  for (const auto& key : keys) labels.insert(key["label"].get<std::string>());
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(labels.count("k" + std::to_string(i))) << i;
  EXPECT_FALSE(labels.count("key 2"));
}

TEST_F(KeyStoreTest, AnAddDuringACheckOfAllKeysWaitsForNoProvider) {
  writeStore(Json::array({record(1)}));
  // The stored key's provider never answers; the added key's does at once.
  fake.route([](const LoopbackRequest& req) -> std::optional<std::string> {
    if (req.target.rfind("/mistral", 0) == 0) return std::nullopt;
    return LoopbackHttp::reply(200, R"({"data":[]})");
  });
  vm::api::KeyEngineOptions options;
  options.checks = fake.context(3000);
  options.nowMs = [] { return kNow; };
  auto e = vm::api::makeKeyEngine(file, options);
  std::atomic<bool> checkDone{false};
  std::thread checker([&] {
    e->checkAll();
    checkDone = true;
  });
  while (fake.requests().empty()) std::this_thread::yield();
  run(*e, {{"op", "keys_add"}, {"provider", "custom"}, {"fields", {{"baseUrl", fake.url()}}}});
  EXPECT_FALSE(checkDone);  // the add did not wait for the slow provider
  checker.join();
  const Json keys = stored();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["check"]["status"], "unreachable");
  EXPECT_EQ(keys[1]["provider"], "custom");
  EXPECT_EQ(keys[1]["check"]["status"], "ok");
}

TEST_F(KeyStoreTest, KeyValuesStayOutOfViewsErrorsAndLogs) {
  std::vector<std::string> lines;
  std::mutex linesMutex;
  vm::log::setSink([&](const std::string& line) {
    std::lock_guard g(linesMutex);
    lines.push_back(line);
  });
  const std::string secret = "sk-very-secret-value-0123456789";
  fake.answer(
      401,
      R"({"error":{"message":"Incorrect API key provided: sk-very-secret-value-0123456789."}})");
  Json added = addCustom("gizli", secret);
  std::vector<std::string> texts = {vm::json::dump(added)};
  auto e = engine();
  for (const auto& view : e->checkAll()) texts.push_back(vm::json::dump(view));
  for (const auto& info : e->list()) texts.push_back(vm::json::dump(info.view));
  Json backup = run({{"op", "keys_backup"}, {"passphrase", "12345678"}});
  texts.push_back(vm::json::dump(backup));
  texts.push_back(
      failure({{"op", "keys_restore"}, {"blob", backup["blob"]}, {"passphrase", "nope"}}));
  texts.push_back(failure({{"op", "keys_remove"}, {"keyId", secret}}));
  vm::log::setSink(nullptr);
  for (const auto& line : lines) texts.push_back(line);
  EXPECT_EQ(added["keys"][0]["check"]["message"], "Incorrect API key provided: ***.");
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-value"), std::string::npos) << text;
  }
}

}  // namespace

namespace {

TEST_F(KeyStoreTest, LeftoversOfKilledWritesAreRemoved) {
  // A pid that cannot be running (beyond pid_max) and this process's own.
  const fs::path dead = dir / "api-keys.json.999999999.0011aabb.tmp";
  const fs::path mine = dir / ("api-keys.json." + std::to_string(::getpid()) + ".00000000.tmp");
  const fs::path other = dir / "notes.json.999999999.0011aabb.tmp";
  for (const auto& p : {dead, mine, other}) vm::files::atomicWriteFile(p, "{}");
  engine();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
