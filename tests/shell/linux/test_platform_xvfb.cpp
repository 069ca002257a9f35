// The Linux platform on a real display (Xvfb): own-origin serving, the page command channel
// (who is calling, replies, refusals), top-frame-only reach and host events as data.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "common/text/json.h"
#include "shell/computer_use/overlay.h"
#include "shell/platform/linux/linux_platform.h"

namespace vm::shell {
namespace {

const char* kTopPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<iframe src="frame.html"></iframe>
<script>
var S = window.__VELMORAN_SHELL__;
window.addEventListener("message", function (e) {
  if (e.data && e.data.frameReport) S.invoke("frame-report", e.data.frameReport);
});
S.invoke("echo", { a: 1, s: "ç" })
  .then(function (v) { return S.invoke("echo-result", { value: v }); })
  .then(function () { return S.invoke("fail"); })
  .catch(function (e) { S.invoke("fail-result", { error: String(e) }); });
S.event.listen("tick", function (ev) { S.invoke("tick-got", { payload: ev.payload }); })
  .then(function () { S.invoke("listening"); });
</script></body></html>)HTML";

// A frame inside the page: it must find neither the page API nor the channel, and a call it
// forges in the channel's own message format must never reach the host.
const char* kFramePage = R"HTML(<!doctype html><html><body><script>
var report = {
  api: typeof window.__VELMORAN_SHELL__,
  channel: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmoran)
};
var forged = { id: 999, cmd: "forged", args: "{}" };
forged.__velmoranShell = "call";
top.postMessage(forged, "*");
top.postMessage({ frameReport: report }, "*");
</script></body></html>)HTML";

struct Recorder {
  std::mutex mutex;
  std::vector<PageInvoke> invokes;
  std::map<std::string, Json> args;

  void add(const PageInvoke& invoke) {
    std::lock_guard lock(mutex);
    invokes.push_back(invoke);
    args[invoke.command] = ::vm::json::parse(invoke.args).value_or(Json());
  }
  bool has(const std::string& command) {
    std::lock_guard lock(mutex);
    return args.count(command) != 0;
  }
};

// Ends the platform's loop with code 2 should a test never get to end it itself.
void quitAfterAMinute(LinuxPlatform& platform) {
  g_timeout_add_seconds(
      60,
      [](gpointer p) {
        static_cast<LinuxPlatform*>(p)->quit(2);
        return G_SOURCE_REMOVE;
      },
      &platform);
}

TEST(LinuxPlatformXvfb, PageCommandsEventsAndFrames) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "DISPLAY is not set";
  auto platform = std::make_shared<LinuxPlatform>();
  Recorder rec;
  std::vector<std::string> served;
  bool otherEmit = true;

  platform->setPageServer([&served](const PageRequest& request) {
    served.push_back(request.url);
    PageResponse response;
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    if (request.url == "velmoran://localhost/top.html") {
      response.body = kTopPage;
    } else if (request.url == "velmoran://localhost/frame.html") {
      response.body = kFramePage;
    } else {
      response.status = 404;
    }
    return response;
  });

  auto done = [&] {
    return rec.has("echo-result") && rec.has("fail-result") && rec.has("frame-report") &&
           rec.has("tick-got");
  };
  platform->setCommandHandler([&](const PageInvoke& invoke, InvokeResponder respond) {
    rec.add(invoke);
    if (invoke.command == "echo") {
      respond(InvokeResult::resolve(::vm::json::parse(invoke.args).value_or(Json())));
    } else if (invoke.command == "fail") {
      respond(InvokeResult::reject("olmadı"));
    } else {
      respond(InvokeResult::resolve(nullptr));
    }
    if (invoke.command == "listening") {
      otherEmit = platform->emit("main", "not-listened", Json::object());
      platform->emit("main", "tick", Json{{"n", 1}, {"s", "\");alert(1)//"}});
    }
    if (done()) platform->quit(0);
  });

  WindowOptions main;
  main.label = "main";
  main.url = "velmoran://localhost/top.html";
  main.title = "test";
  const int code = platform->run(main, [&] {
    // A fail-safe only: the test's outcome is read from what the pages sent.
    quitAfterAMinute(*platform);
    return Status::success();
  });
  ASSERT_EQ(code, 0) << "the pages did not finish";

  std::lock_guard lock(rec.mutex);
  for (const auto& invoke : rec.invokes) {
    EXPECT_EQ(invoke.windowLabel, "main");
    EXPECT_EQ(invoke.pageUrl, "velmoran://localhost/top.html") << invoke.command;
    EXPECT_NE(invoke.command, "forged");
  }
  EXPECT_EQ(rec.args["echo"], (Json{{"a", 1}, {"s", "ç"}}));
  EXPECT_EQ(rec.args["echo-result"]["value"], (Json{{"a", 1}, {"s", "ç"}}));
  EXPECT_EQ(rec.args["fail-result"]["error"], "olmadı");
  EXPECT_EQ(rec.args["frame-report"], (Json{{"api", "undefined"}, {"channel", false}}));
  EXPECT_EQ(rec.args["event:listen"], (Json{{"event", "tick"}}));
  EXPECT_EQ(rec.args["tick-got"]["payload"], (Json{{"n", 1}, {"s", "\");alert(1)//"}}));
  EXPECT_FALSE(otherEmit);
}

// The cursor overlay is a small strip beside the pointer; a taller window would cover what the
// agent is about to click.
TEST(LinuxPlatformXvfb, TheCursorOverlayWindowHasItsOwnSize) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "DISPLAY is not set";
  auto platform = std::make_shared<LinuxPlatform>();
  const WindowOptions overlay = cu::overlayWindowOptions(*platform);
  struct Seen {
    LinuxPlatform* platform;
    std::string title;
    int width = -1, height = -1, polls = 0;
  } seen{platform.get(), overlay.title};
  WindowOptions main;
  main.label = "main";
  main.url = "about:blank";
  main.title = "test";
  const int code = platform->run(main, [&] {
    Status created = platform->createWindow(overlay);
    if (!created) return created;
    platform->showWindow(overlay.label);
    g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
          auto* seen = static_cast<Seen*>(p);
          GList* all = gtk_window_list_toplevels();
          for (GList* it = all; it != nullptr; it = it->next) {
            auto* window = GTK_WINDOW(it->data);
            const char* title = gtk_window_get_title(window);
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
            if (title == nullptr || seen->title != title || gdk == nullptr ||
                !gtk_widget_get_mapped(GTK_WIDGET(window))) {
              continue;
            }
            seen->width = gdk_window_get_width(gdk);
            seen->height = gdk_window_get_height(gdk);
          }
          g_list_free(all);
          // A few rounds after it shows, so a late resize would be seen too.
          if (seen->width < 0 || ++seen->polls < 10) return G_SOURCE_CONTINUE;
          seen->platform->quit(0);
          return G_SOURCE_REMOVE;
        },
        &seen);
    quitAfterAMinute(*platform);
    return Status::success();
  });
  ASSERT_EQ(code, 0) << "the overlay window never showed";
  EXPECT_EQ(seen.width, 260);
  EXPECT_EQ(seen.height, 52);
}

}  // namespace
}  // namespace vm::shell
