#include "shell/computer_use/services/desktop_services.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "shell/computer_use/fake/fake_backend.h"
#include "shell/platform/fake/fake_platform.h"

namespace vm::shell::cu {
namespace {

TEST(DesktopServices, StartsTheBridgeAndRegistersTheCommands) {
  auto platform = std::make_shared<FakePlatform>();
  auto backend = std::make_shared<FakeDesktopBackend>();
  auto services = desktopServices(backend);
  auto bridge = services.startBridge(platform);
  ASSERT_TRUE(bridge) << bridge.error;
  EXPECT_EQ(bridge.value->token.size(), 64u);
  EXPECT_EQ(bridge.value->url.rfind("http://127.0.0.1:", 0), 0u);

  CommandRegistry registry;
  services.registerCommands(registry, platform);
  for (const char* name :
       {"desktop_cursor_overlay", "desktop_computer_use_act", "desktop_screenshot"}) {
    ASSERT_NE(registry.find(name), nullptr) << name;
  }
  EXPECT_EQ(registry.find("desktop_screenshot")->mode, CommandMode::Async);

  PageInvoke call;
  call.command = "desktop_cursor_overlay";
  call.args = R"({"payload":{"x":1,"y":2,"action":"move"}})";
  std::promise<InvokeResult> answer;
  registry.find(call.command)->body(call, [&](InvokeResult r) { answer.set_value(std::move(r)); });
  EXPECT_TRUE(answer.get_future().get().ok);
  EXPECT_TRUE(platform->hasWindow("cursor-overlay"));
  services.hideCursorOverlay(*platform);
  EXPECT_FALSE(*platform->isVisible("cursor-overlay"));
}

TEST(DesktopServices, TheCommandsTheyGiveThePlatformDoNotKeepItAlive) {
  auto platform = std::make_shared<FakePlatform>();
  auto services = desktopServices(std::make_shared<FakeDesktopBackend>());
  ASSERT_TRUE(services.startBridge(platform));
  // As the shell wires them: the platform keeps the table the commands are in.
  auto registry = std::make_shared<CommandRegistry>();
  services.registerCommands(*registry, platform);
  platform->setCommandHandler([registry](const PageInvoke& call, InvokeResponder respond) {
    registry->find(call.command)->body(call, std::move(respond));
  });
  const std::weak_ptr<Platform> weak = platform;
  services = {};
  platform.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(DesktopServices, ACommandAfterTheServicesAreGoneIsRefused) {
  auto platform = std::make_shared<FakePlatform>();
  auto services = desktopServices(std::make_shared<FakeDesktopBackend>());
  CommandRegistry registry;
  services.registerCommands(registry, platform);
  services = {};
  PageInvoke call;
  call.command = "desktop_cursor_overlay";
  call.args = R"({"payload":{"x":1,"y":2,"action":"move"}})";
  std::optional<InvokeResult> answer;
  registry.find(call.command)->body(call, [&](InvokeResult r) { answer = std::move(r); });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->error, "Uygulama kapanıyor");
  EXPECT_FALSE(platform->hasWindow("cursor-overlay"));
}

}  // namespace
}  // namespace vm::shell::cu
