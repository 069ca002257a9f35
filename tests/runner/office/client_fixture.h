#pragma once
// The link under test against the fake office, with helpers to wait for what the office sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "runner/office/device_client.h"
#include "support/fakes/office/fake_engines.h"
#include "support/fakes/office/fake_office_link.h"

namespace vm::office {

using namespace std::chrono_literals;
using testing::FakeOfficeLink;
using testing::ManualScheduler;
using testing::runUntil;
using Status = ClientState::Status;

class DeviceClientTest : public ::testing::Test {
 protected:
  DeviceClientOptions options() {
    DeviceClientOptions o;
    o.panelUrl = office->panelUrl();
    o.token = "tok-123";
    o.hello = {"pc", "linux", "x64", "0.1.0"};
    o.home = "/home/u";
    o.runner.workRoot = "/w";
    o.runner.maxTurns = 2;
    o.scheduler = scheduler;
    o.onState = [this](const ClientState& s) { states.push_back(s); };
    o.onActivity = [this](const std::string& text) { activities.push_back(text); };
    return o;
  }

  void start(DeviceClientOptions o) {
    client = std::make_unique<DeviceClient>(io, std::move(o));
    client->start();
  }

  // Waits for the n-th connection's hello.
  void online(std::size_t n = 1) {
    ASSERT_TRUE(runUntil(io, [&] {
      return office->connectionCount() >= n && !office->connection(n - 1).frames.empty();
    }));
  }

  // The first message on connection `index` that matches; waits for it.
  Json waitFor(std::size_t index, const std::function<bool(Json)>& match) {
    Json found;
    bool ok = runUntil(io, [&] {
      for (auto& m : office->connection(index).messages()) {
        if (match(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no matching message";
    return found;
  }
  Json waitForResult(std::size_t index, const std::string& id) {
    return waitFor(index, [&](Json m) { return m["t"] == "result" && m["id"] == id; });
  }
  std::vector<Json> ofType(std::size_t index, const std::string& t) {
    std::vector<Json> out;
    for (auto& m : office->connection(index).messages()) {
      if (m["t"] == t) out.push_back(m);
    }
    return out;
  }
  void waitForState(Status status, std::size_t count = 1) {
    ASSERT_TRUE(runUntil(io,
                         [&] {
                           std::size_t n = 0;
                           for (const auto& s : states) n += s.status == status;
                           return n >= count;
                         }))
        << "state " << statusName(status);
  }

  boost::asio::io_context io;
  std::unique_ptr<FakeOfficeLink> office = std::make_unique<FakeOfficeLink>(io);
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
  std::vector<ClientState> states;
  std::vector<std::string> activities;
  std::unique_ptr<DeviceClient> client;
};

inline Json runBody(const std::string& runId) {
  return Json{{"runId", runId},
              {"agentId", "ali"},
              {"prompt", "selam"},
              {"model", "m1"},
              {"timeoutSec", 30}};
}

}  // namespace vm::office
