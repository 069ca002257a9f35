#include "shell/context/permissions.h"

#include <gtest/gtest.h>

#include "shell/context/config.h"
#include "shell/platform/platform.h"

namespace vm::shell::context {
namespace {

const std::string kOwn = "velmoran://localhost";
const std::string kService = "https://ofis.velmoran.com";

TEST(ShellCorePermissions, IdsFollowTheCommandNames) {
  EXPECT_EQ(appCommands().size(), 14u);
  EXPECT_EQ(permissionId("check_update"), "allow-check-update");
  EXPECT_EQ(permissionId("desktop_computer_use_act"), "allow-desktop-computer-use-act");
}

TEST(ShellCorePermissions, WindowOriginCommandTable) {
  const PermissionTable table(kOwn, kService);
  const std::string local = kOwn + "/pair.html";
  const std::string overlayPage = kOwn + "/cursor-overlay.html";
  const std::string panel = kService + "/app?x=1";
  struct Case {
    std::string window, page, command;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"main", panel, "info", true},
      {"main", panel, "pair", true},
      {"main", panel, kEventListen, true},
      {"main", panel, "toggle_pause", false},
      {"main", panel, "desktop_screenshot", false},
      {"main", panel, "start_login", false},
      {"main", "https://ofis.velmoran.com.evil.example/app", "info", false},
      {"main", "https://ofis.velmoran.com@evil.example/app", "info", false},
      {"main", "http://ofis.velmoran.com/app", "info", false},
      {"main", "https://ofis.velmoran.com:444/app", "info", false},
      {"main", "https://other.example/", "info", false},
      {"main", "https://other.example/", kEventListen, false},
      {"main", "velmoran://localhostile/pair.html", "info", false},
      {"main", local, "pair", true},
      {"main", local, "start_login", true},
      {"main", local, "desktop_computer_use_act", true},
      {"main", local, "plugin:unknown", false},
      {"cursor-overlay", overlayPage, kEventListen, true},
      {"cursor-overlay", overlayPage, kEventUnlisten, true},
      {"cursor-overlay", overlayPage, "desktop_computer_use_act", false},
      {"cursor-overlay", overlayPage, "info", false},
      {"cursor-overlay", panel, kEventListen, false},
      {"other", local, "info", false},
  };
  for (const auto& c : appCommands()) cases.push_back({"main", local, c, true});
  for (const auto& c : cases) {
    EXPECT_EQ(table.allows(c.window, c.page, c.command), c.allowed)
        << c.window << " " << c.page << " " << c.command;
  }
}

TEST(ShellCorePermissions, ResolvedGrants) {
  const PermissionTable table(kOwn, kService);
  EXPECT_EQ(table.grantsFor("info").size(), 3u);  // local twice, the panel pattern once
  EXPECT_EQ(table.grantsFor("toggle_pause").size(), 1u);
  EXPECT_EQ(table.grantsFor(kEventListen).size(), 4u);
  EXPECT_TRUE(table.grantsFor("missing").empty());
}

}  // namespace
}  // namespace vm::shell::context

namespace vm::shell::context {
namespace {

// A local office may stand in for the service (the desktop demo); nothing else may.
TEST(ShellContextServiceAddress, OnlyAnOriginOnThisComputerReplacesTheBuiltInOne) {
  const std::string builtIn(kServiceAddress);
  EXPECT_EQ(serviceAddressFor(std::nullopt), builtIn);
  for (const char* local : {"http://127.0.0.1:4100", "http://localhost:8080", "https://[::1]:9"}) {
    EXPECT_EQ(serviceAddressFor(std::string(local)), local);
  }
  for (const char* other : {"", "http://ofis.example", "https://evil.example", "http://127.0.0.2:1",
                            "http://127.0.0.1:4100/", "http://127.0.0.1:4100/app",
                            "ftp://127.0.0.1", "http://user@127.0.0.1:1", "127.0.0.1:4100",
                            "http://localhost.evil.example"}) {
    EXPECT_EQ(serviceAddressFor(std::string(other)), builtIn) << other;
  }
}

}  // namespace
}  // namespace vm::shell::context
