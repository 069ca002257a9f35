// Test builds only (VELMORAN_TEST_HOOK=1): lets an end-to-end test see what the real windows
// show and press tray items. Page loads are printed as JSON lines on stdout; stdin takes one
// JSON request per line:
//   {"id": 1, "label": "main", "eval": "<script>"}  -> {"event":"eval","id":1,"ok":..,"value":..}
//     (run in a separate script world: the page's DOM, not its globals)
//   {"id": 2, "tray": "quit"}                        -> the tray item is activated
//   {"id": 3, "close": "main"}                       -> the window gets a close request, as from
//                                                       its title bar
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/text/json.h"
#include "shell/platform/linux/gui_impl.h"

namespace vm::shell {
namespace {

std::mutex outputMutex;

void printLine(const Json& line) {
  std::lock_guard lock(outputMutex);
  std::fputs((json::dump(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct EvalContext {
  Json id;
};

void evalDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalContext> ctx(static_cast<EvalContext*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  Json line = {{"event", "eval"}, {"id", ctx->id}};
  if (value == nullptr) {
    line["ok"] = false;
    line["error"] = error != nullptr ? error->message : "evaluation failed";
  } else {
    gchar* text = jsc_value_to_json(value, 0);
    auto parsed = text != nullptr ? json::parse(text) : std::nullopt;
    line["ok"] = true;
    line["value"] = parsed ? *parsed : Json(nullptr);
    g_free(text);
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  printLine(line);
}

void handleRequest(LinuxPlatform::Impl& impl, const Json& request) {
  const Json id = request.contains("id") ? request["id"] : Json(nullptr);
  if (request.contains("tray") && request["tray"].is_string()) {
    impl.trayItemActivated(request["tray"].get<std::string>());
    return;
  }
  if (request.contains("close") && request["close"].is_string()) {
    auto rec = impl.find(request["close"].get<std::string>());
    if (rec && rec->window != nullptr) gtk_window_close(GTK_WINDOW(rec->window));
    return;
  }
  if (!request.contains("eval") || !request["eval"].is_string()) return;
  const std::string label = request.value("label", std::string("main"));
  auto rec = impl.find(label);
  if (!rec || rec->view == nullptr) {
    printLine({{"event", "eval"}, {"id", id}, {"ok", false}, {"error", "no such window"}});
    return;
  }
  const std::string script = request["eval"].get<std::string>();
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                      "velmoran-test", nullptr, nullptr, evalDone,
                                      new EvalContext{id});
}

}  // namespace

void LinuxPlatform::Impl::testHookLoaded(const WindowRecord& rec, const std::string& url) {
  printLine({{"event", "loaded"}, {"label", rec.label}, {"url", url}});
}

void LinuxPlatform::Impl::startTestHook() {
  std::thread([this] {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto request = json::parse(line);
      if (!request || !request->is_object()) continue;
      post([this, request = *request] { handleRequest(*this, request); });
    }
  }).detach();
}

}  // namespace vm::shell
