// The real Secret Service keyring where no session bus can be reached: the owner-only file
// must take over, whatever way the bus is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "shell/platform/linux/secret_store.h"
#include "support/temp_dir.h"

namespace vm::shell::linux_ui {
namespace {

namespace fs = std::filesystem;

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class NoSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_ / "empty-bin");
    fs::create_directories(dir_ / "failing-bin");
    fs::create_directories(dir_ / "runtime");
    const auto launcher = dir_ / "failing-bin" / "dbus-launch";
    std::ofstream(launcher) << "#!/bin/sh\necho 'dbus-launch: no bus for you' >&2\nexit 1\n";
    fs::permissions(launcher, fs::perms::owner_all);
  }

  // A session without a bus address and without a bus socket in the runtime folder, so GIO
  // falls back to autolaunching one.
  void noAddress(ScopedEnv& env) {
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env.set("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
  }

  vm::test::TempDir temp_;
  fs::path dir_;
};

TEST_F(NoSessionBus, EveryWayOfMissingTheBusMeansNoKeyring) {
  struct Case {
    const char* name;
    std::optional<std::string> address;  // nullopt: unset
    std::optional<std::string> display;
    const char* bin;
  };
  const Case cases[] = {
      {"no address, a display, no dbus-launch", std::nullopt, ":78", "empty-bin"},
      {"no address, a display, dbus-launch fails", std::nullopt, ":78", "failing-bin"},
      {"no address, no display", std::nullopt, std::nullopt, "empty-bin"},
      {"an address nobody listens on", "unix:path=/nonexistent/velmoran-bus", ":78", "empty-bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    noAddress(env);
    if (c.address) env.set("DBUS_SESSION_BUS_ADDRESS", c.address);
    env.set("DISPLAY", c.display);
    env.set("PATH", (dir_ / c.bin).string());
    auto keyring = makeSecretServiceKeyring();
    const auto stored = keyring->store("velmoran-test-entry", "tok-1");
    EXPECT_EQ(stored.outcome, Keyring::Outcome::Unavailable) << stored.message;
    EXPECT_EQ(keyring->lookup("velmoran-test-entry"), std::nullopt);
  }
}

TEST_F(NoSessionBus, TheTokenGoesToTheOwnerOnlyFile) {
  ScopedEnv env;
  noAddress(env);
  env.set("DISPLAY", std::string(":78"));
  env.set("PATH", (dir_ / "failing-bin").string());
  SecretStore secrets(makeSecretServiceKeyring());
  const auto file = dir_ / "cfg" / "token.secret";
  fs::create_directories(file.parent_path());
  const auto failed = secrets.protect(file, "tok-2");
  ASSERT_FALSE(failed) << failed->message;
  EXPECT_EQ(readAll(file), std::string(kOwnerOnlyMarker) + "tok-2");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(secrets.unprotect(file), "tok-2");
}

}  // namespace
}  // namespace vm::shell::linux_ui
