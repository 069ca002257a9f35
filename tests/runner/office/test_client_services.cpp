// Mirror and key requests, and the order of answers around a slow hello.
#include <atomic>
#include <future>

#include "runner/office/client_fixture.h"

namespace vm::office {
namespace {

TEST_F(DeviceClientTest, MirrorCallsAreValidatedCutAndLogged) {
  auto o = options();
  o.mirror = std::make_shared<testing::FakeMirror>();
  start(o);
  online();
  office->sendJson(0, Json{{"t", "mirror"}, {"id", "m0"}});
  EXPECT_EQ(waitForResult(0, "m0")["error"], "geçersiz ayna çağrısı: op: gerekli");
  office->sendJson(0, Json{{"t", "mirror"}, {"id", "m1"}, {"op", "mirror_list"}, {"root", "/v"}});
  office->sendJson(0, Json{{"t", "mirror"}, {"id", "m2"}, {"op", "mirror_write"}, {"root", "/v"}});
  office->sendJson(0, Json{{"t", "mirror"}, {"id", "m3"}, {"op", "mirror_delete"}, {"fail", true}});
  EXPECT_EQ(waitForResult(0, "m1")["data"]["written"], 1);
  EXPECT_EQ(waitForResult(0, "m2")["ok"], true);
  EXPECT_EQ(waitForResult(0, "m3")["error"].get<std::string>().size(), 2000u);
  // Only a successful write or delete is an activity.
  EXPECT_EQ(activities, (std::vector<std::string>{"ayna · mirror_write"}));
}

TEST_F(DeviceClientTest, KeyChecksAndListsDoNotAnnounceAgain) {
  auto o = options();
  auto keys = std::make_shared<testing::FakeKeys>();
  keys->keys = {{"openai", std::nullopt, Json{{"provider", "openai"}}}};
  o.keys = keys;
  start(o);
  online();
  waitFor(0, [](Json m) { return m["t"] == "api_keys"; });
  std::size_t before = office->connection(0).frames.size();
  office->sendJson(0, Json{{"t", "keys"}, {"id", "k0"}});
  EXPECT_EQ(waitForResult(0, "k0")["error"], "geçersiz anahtar çağrısı: op: gerekli");
  office->sendJson(0, Json{{"t", "keys"}, {"id", "k1"}, {"op", "keys_check"}});
  office->sendJson(0, Json{{"t", "keys"}, {"id", "k2"}, {"op", "keys_list"}});
  waitForResult(0, "k1");
  waitForResult(0, "k2");
  auto all = office->connection(0).messages();
  std::vector<std::string> order;
  for (std::size_t i = before; i < all.size(); ++i) {
    std::string name = all[i]["t"].get<std::string>() +
                       (all[i].contains("id") ? " " + all[i]["id"].get<std::string>() : "");
    // A list never waits for a change, so its answer may come first.
    if (name != "result k2") order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"result k0", "api_keys", "result k1"}));
  EXPECT_EQ(all.size() - before, 4u);
  EXPECT_EQ(activities, (std::vector<std::string>{"anahtarlar · keys_check"}));
}

}  // namespace
}  // namespace vm::office

namespace vm::office {
namespace {

// CLI detection that waits until the test lets it go (it runs on the worker pool).
struct HeldDetection {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::function<std::vector<DetectedCli>()> detect() {
    return [gate = gate] {
      gate.wait();
      return std::vector<DetectedCli>{};
    };
  }
};

TEST_F(DeviceClientTest, AnswersGoOutBeforeASlowHello) {
  HeldDetection held;
  auto o = options();
  o.runner.detect = held.detect();
  start(o);
  ASSERT_TRUE(
      runUntil(io, [&] { return office->connectionCount() == 1 && office->connection(0).open; }));
  office->sendJson(0, Json{{"t", "ping"}});
  ASSERT_TRUE(runUntil(io, [&] { return ofType(0, "pong").size() == 1; }));
  held.release.set_value();
  online();
  ASSERT_TRUE(runUntil(io, [&] { return office->connection(0).frames.size() == 2; }));
  EXPECT_EQ(office->connection(0).messages()[1]["t"], "hello");
}

TEST_F(DeviceClientTest, HelloOutlivedByItsSocketIsNotSent) {
  HeldDetection held;
  auto o = options();
  o.runner.detect = held.detect();
  start(o);
  ASSERT_TRUE(
      runUntil(io, [&] { return office->connectionCount() == 1 && office->connection(0).open; }));
  office->close(0, 1000);
  waitForState(Status::Offline);
  held.release.set_value();
  scheduler->fire(1000ms);
  online(2);  // the next connection's hello is the first one sent at all
  EXPECT_TRUE(office->connection(0).frames.empty());
  EXPECT_EQ(office->connection(1).messages()[0]["t"], "hello");
}

// A key store whose check of all keys holds until the test lets it go.
class HeldKeys : public testing::FakeKeys {
 public:
  std::vector<Json> checkAll() override {
    started.fetch_add(1);
    gate.wait();
    return FakeKeys::checkAll();
  }
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
};

TEST_F(DeviceClientTest, KeyReadsNeverWaitForACheckOfAllKeys) {
  auto o = options();
  auto keys = std::make_shared<HeldKeys>();
  keys->keys = {{"openai", std::nullopt, Json{{"provider", "openai"}}}};
  o.keys = keys;
  start(o);
  online();
  waitFor(0, [](Json m) { return m["t"] == "api_keys"; });
  ASSERT_TRUE(scheduler->fire(60000ms));
  ASSERT_TRUE(runUntil(io, [&] { return keys->started == 1; }));
  // Two more periods while the first check holds: one check waits, the other adds nothing.
  ASSERT_TRUE(scheduler->fire(900000ms));
  ASSERT_TRUE(scheduler->fire(900000ms));
  office->sendJson(0, Json{{"t", "keys"}, {"id", "l1"}, {"op", "keys_list"}});
  EXPECT_EQ(waitForResult(0, "l1")["ok"], true);
  EXPECT_EQ(keys->started, 1);
  keys->release.set_value();
  ASSERT_TRUE(runUntil(io, [&] { return ofType(0, "api_keys").size() == 3; }));
  EXPECT_EQ(keys->checks, 2);
}

}  // namespace
}  // namespace vm::office
