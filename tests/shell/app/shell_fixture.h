#pragma once
// A shell core on the fake platform inside a fresh temporary folder; its timers wait for the
// test to fire them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "shell/app/supervision.h"
#include "shell/platform/fake/fake_platform.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace vm::shell::testing {

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline unsigned fileMode(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp.path();
    fake = std::make_shared<FakePlatform>();
    fake->appData = dir / "appdata";
    fake->resources = dir / "resources";
    state = std::make_shared<AppState>();
    state->settingsPath = dir / "cfg" / "ayarlar.json";
    state->nodeConfigPath = dir / "cfg" / "dugum.json";
    state->runnerProgram = dir / "resources" / "runner" / "velmoran-node";
    writeFile(*state->runnerProgram, "#!/bin/sh\nexit 0\n");
    scheduler = std::make_shared<vm::testing::ManualScheduler>();
    rt.platform = fake;
    rt.state = state;
    rt.scheduler = scheduler;
    rt.hideCursorOverlay = [this] { ++overlayHides; };
  }

  void pairSettings() {
    state->settings.panel_url = "https://ofis.example";
    state->settings.device_id = "dev-1";
    state->settings.token = "tok-1";
  }

  // Lets the pending timer of `by` run (the oldest, when there are several).
  void advanceMonitor(std::chrono::milliseconds by) { ASSERT_TRUE(scheduler->fire(by)); }

  // Delays of the timers still pending, oldest first.
  std::vector<std::chrono::milliseconds> pendingDelays() const {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& entry : scheduler->allPending()) out.push_back(entry->delay);
    return out;
  }

  // Spins until `done` holds; the 10 s bound only turns a broken test into a failure.
  template <class F>
  void waitUntil(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_TRUE(done());
  }

  vm::test::TempDir temp;
  std::filesystem::path dir;
  std::shared_ptr<FakePlatform> fake;
  std::shared_ptr<vm::testing::ManualScheduler> scheduler;
  std::shared_ptr<AppState> state;
  Runtime rt;
  int overlayHides = 0;
};

}  // namespace vm::shell::testing
