#pragma once
// A shell core on the fake platform inside a fresh temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "shell/app/supervision.h"
#include "shell/platform/fake/fake_platform.h"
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
    rt.platform = fake;
    rt.state = state;
    rt.hideCursorOverlay = [this] { ++overlayHides; };
  }

  void TearDown() override {
    // Ends every monitor and shutdown thread before the folder goes.
    ++state->generation;
    fake->shutdown();
  }

  void pairSettings() {
    state->settings.panel_url = "https://ofis.example";
    state->settings.device_id = "dev-1";
    state->settings.token = "tok-1";
  }

  // Waits for the sleeping monitor, lets `by` pass and waits until it sleeps again.
  void advanceMonitor(std::chrono::milliseconds by) {
    ASSERT_TRUE(fake->waitForSleepers(1));
    const size_t before = fake->sleepCount();
    fake->advance(by);
    waitUntil([&] { return fake->sleepCount() > before && fake->sleepers() >= 1; });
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
  std::shared_ptr<AppState> state;
  Runtime rt;
  int overlayHides = 0;
};

}  // namespace vm::shell::testing
