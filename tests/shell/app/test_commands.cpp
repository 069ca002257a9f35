#include "shell/app/commands.h"

#include "shell/context/config.h"
#include "shell_fixture.h"

namespace vm::shell {
namespace {

const std::string kLocal = "velmoran://localhost/pair.html";
const std::string kPanel = std::string(context::kServiceAddress) + "/app";

class ShellCoreCommands : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    auto registry = std::make_shared<CommandRegistry>();
    registerShellCommands(*registry, rt);
    registry->add("desktop_screenshot", CommandMode::Async,
                  [this](const PageInvoke&, InvokeResponder respond) {
                    ++screenshots;
                    respond(InvokeResult::resolve(nullptr));
                  });
    fake->setCommandHandler(CommandDispatcher(
        registry,
        std::make_shared<context::PermissionTable>(fake->origin, context::kServiceAddress),
        std::make_shared<WorkerPool>(2)));
    fake->createWindow(WindowOptions{.label = "main", .url = kLocal, .visible = false});
  }
  InvokeResult call(const std::string& command, const std::string& args = "{}",
                    const std::string& page = kLocal, const std::string& window = "main") {
    return fake->invoke(window, page, command, args);
  }
  int screenshots = 0;
};

TEST_F(ShellCoreCommands, PermissionTableDecidesBeforeAnyBodyRuns) {
  pairSettings();
  EXPECT_TRUE(call("info", "{}", kPanel).ok);
  EXPECT_TRUE(call("sidecar_status").ok);
  InvokeResult pause = call("toggle_pause", "{}", kPanel);
  EXPECT_FALSE(pause.ok);
  EXPECT_EQ(pause.error, "toggle_pause not allowed on window main");
  EXPECT_FALSE(state->paused);
  EXPECT_FALSE(call("desktop_screenshot", "{}", kPanel).ok);
  EXPECT_FALSE(call("info", "{}", "https://elsewhere.example/app").ok);
  EXPECT_FALSE(call("info", "{}", kLocal, "cursor-overlay").ok);
  EXPECT_TRUE(call(kEventListen, R"({"event":"cursor-update"})",
                   "velmoran://localhost/cursor-overlay.html", "cursor-overlay")
                  .ok);
  EXPECT_TRUE(call("desktop_screenshot").ok);
  EXPECT_EQ(screenshots, 1);
  EXPECT_EQ(call("no_such").error, "command no_such not found");
}

TEST_F(ShellCoreCommands, InfoReportsPairingAndHostName) {
  state->settings.token = "t";
  EXPECT_EQ(
      call("info").value.dump(),
      R"({"hostname":"test-pc","panelUrl":null,"isPaired":false,"deviceId":null,"status":"offline"})");
  state->settings.panel_url = "https://p";
  fake->host.reset();
  state->setStatus("online");
  EXPECT_EQ(
      call("info").value.dump(),
      R"({"hostname":"Velmoran-PC","panelUrl":"https://p","isPaired":true,"deviceId":null,"status":"online"})");
}

TEST_F(ShellCoreCommands, OpenLoginAcceptsOnlyLinksOfThePanel) {
  const std::string refused =
      R"({"ok":false,"error":"Giriş bağlantısı eşleşen panel adresine ait değil"})";
  EXPECT_EQ(call("open_login", R"({"link":"https://ofis.example/login"})").value.dump(), refused);
  state->settings.panel_url = "https://ofis.example";
  for (const char* link :
       {"https://ofis.example.evil.com/login", "https://ofis.example@evil.com/",
        "https://ofis.example:8443/login", "http://ofis.example/login", "https://other.example/"}) {
    EXPECT_EQ(call("open_login", Json{{"link", link}}.dump()).value.dump(), refused) << link;
  }
  const std::string good = "https://ofis.example/login?token=abc";
  EXPECT_EQ(call("open_login", Json{{"link", good}}.dump()).value.dump(),
            R"({"ok":true,"error":null})");
  EXPECT_EQ(fake->windows["main"].url, good);
  EXPECT_FALSE(fake->windows["main"].visible);

  // A loopback panel: the link must name its host and port, read as a browser reads them.
  state->settings.panel_url = "http://127.0.0.1:47124";
  for (const char* link :
       {"http://127.0.0.1:47124.evil.com/login", "http://127.0.0.1:47124:80/login",
        "http://127.0.0.1:47124 x", "http://127.0.0.1:47124\t.evil.com/login",
        "http://127.0.0.1:47124\t@evil.com/login", "http://127.0.0.1:47124@evil.com/",
        "http://127.0.0.1:471245/login"}) {
    fake->windows["main"].url = kLocal;
    EXPECT_EQ(call("open_login", Json{{"link", link}}.dump()).value.dump(), refused) << link;
    EXPECT_EQ(fake->windows["main"].url, kLocal) << link;
  }
  const struct {
    const char* link;
    const char* opened;  // the address as read
  } accepted[] = {
      {"http://127.0.0.1:47124/login?t=a", "http://127.0.0.1:47124/login?t=a"},
      {"http://127.0.0.1:47124\\login\\..\\x", "http://127.0.0.1:47124/x"},
      {"http://127.0.0.1:47124/a b\n", "http://127.0.0.1:47124/a%20b"},
      {"http://127.0.0.1:47124\\@evil.com/", "http://127.0.0.1:47124/@evil.com/"},
  };
  for (const auto& c : accepted) {
    EXPECT_EQ(call("open_login", Json{{"link", c.link}}.dump()).value.dump(),
              R"({"ok":true,"error":null})")
        << c.link;
    EXPECT_EQ(fake->windows["main"].url, c.opened) << c.link;
  }
}

TEST_F(ShellCoreCommands, BadArgumentsFailWithTheChannelsText) {
  EXPECT_EQ(call("toggle_terminal").error,
            "invalid args `allowed` for command `toggle_terminal`: missing field `allowed`");
  EXPECT_EQ(call("toggle_terminal", R"({"allowed":"true"})").error,
            "invalid args `allowed` for command `toggle_terminal`: invalid type: string \"true\", "
            "expected a boolean");
  EXPECT_EQ(
      call("open_login", R"({"link":5})").error,
      "invalid args `link` for command `open_login`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call("pair", R"({"payload":{"panelUrl":"x"}})").error,
            "invalid args `payload` for command `pair`: missing field `code`");
  EXPECT_FALSE(state->settings.allow_terminal);
  EXPECT_TRUE(call("toggle_terminal", R"({"allowed":true})").value.is_null());
  EXPECT_EQ(state->settings.allow_terminal, true);
}

TEST_F(ShellCoreCommands, NavigationCommands) {
  EXPECT_EQ(call("start_login").value.dump(), R"({"ok":true,"error":null})");
  EXPECT_EQ(fake->windows["main"].url,
            std::string(context::kServiceAddress) + "/app?masaustu=bagla");
  EXPECT_FALSE(fake->windows["main"].visible);

  call("show_panel");  // unpaired: only shown
  EXPECT_EQ(fake->windows["main"].url,
            std::string(context::kServiceAddress) + "/app?masaustu=bagla");
  EXPECT_TRUE(fake->windows["main"].visible && fake->windows["main"].focused);
  state->settings.panel_url = "https://p.example///";
  call("show_panel");
  EXPECT_EQ(fake->windows["main"].url, "https://p.example/app");

  call("show_bots");
  EXPECT_EQ(fake->windows["main"].url, "velmoran://localhost/bots.html");
  call("show_login");
  EXPECT_EQ(fake->windows["main"].url, "velmoran://localhost/login.html");

  fake->windows.erase("main");
  fake->createWindow(WindowOptions{.label = "other"});
  EXPECT_EQ(fake->invoke("other", kLocal, "start_login").ok, false);  // not granted there
}

TEST(ShellCorePanelAppUrl, DropsEveryTrailingSlash) {
  EXPECT_EQ(panelAppUrl("https://p///"), "https://p/app");
  EXPECT_EQ(panelAppUrl("https://p/x"), "https://p/x/app");
  EXPECT_EQ(panelAppUrl(""), "/app");
}

}  // namespace
}  // namespace vm::shell
