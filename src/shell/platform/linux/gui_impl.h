#pragma once
// Inside of LinuxPlatform (GTK and WebKit types; included only by the backend's own files).
// GTK objects are touched on the main thread only; what other threads may ask about a window
// (exists, visible, address, listeners) is mirrored under `mutex`.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "shell/platform/linux/linux_platform.h"
#include "shell/platform/linux/secret_store.h"

struct _AppIndicator;

namespace vm::shell {

struct WindowRecord {
  std::string label;
  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string shellNavigation;  // own-origin address the shell itself asked for
  int x = 0, y = 0, width = 0, height = 0;
  // Guarded by Impl::mutex.
  bool alive = true;
  bool visible = false;
  std::string committedUrl;
  std::uint64_t page = 0;  // one more for every committed load
  std::set<std::string> listeners;
  std::map<std::string, std::string> heldEvents;  // event name -> last payload nobody heard
  WindowEventHandler handler;
};

struct LinuxPlatform::Impl {
  explicit Impl(LinuxPlatformOptions opts);

  LinuxPlatformOptions options;
  linux_ui::SecretStore secrets;

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<WindowRecord>> windows;
  PageServer pageServer;
  CommandHandler commandHandler;
  TrayMenuHandler trayMenuHandler;
  TrayIconHandler trayIconHandler;
  QuitRequestHandler quitRequestHandler;
  std::set<std::string> trayIds;  // ids of the tray's menu items, for callers on any thread
  bool running = false;
  int quitCode = 0;

  std::thread::id mainThread;
  WebKitWebContext* context = nullptr;

  // Tray, main thread only.
  _AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> trayItems;
  std::string trayIconFile;

  bool onMain() const { return std::this_thread::get_id() == mainThread; }
  // Queues `task` on the main loop (always later, never inline).
  static void post(std::function<void()> task);
  // Inline when already on the main thread, else queued.
  void onMainThread(std::function<void()> task);

  std::shared_ptr<WindowRecord> find(const std::string& label);

  // gui_windows.cpp
  Status createWindowNow(const WindowOptions& options, const std::shared_ptr<WindowRecord>& rec);
  void loadUrl(WindowRecord& rec, const std::string& url);
  void fireWindowEvent(WindowRecord& rec, WindowEventKind kind, bool* preventClose);
  void setAppIcon();

  // gui_channel.cpp
  void setUpContext();
  WebKitUserContentManager* makeContentManager(const std::shared_ptr<WindowRecord>& rec);
  void handleMessage(const std::shared_ptr<WindowRecord>& rec, JSCValue* value,
                     WebKitScriptMessageReply* reply);
  void deliverEvent(WindowRecord& rec, const std::string& event, const std::string& payload);

  // gui_tray.cpp
  Status createTrayNow(const TraySpec& spec);
  void setTrayIconNow(const std::string& png);
  void trayItemActivated(const std::string& id);

  // test_hook.cpp (test builds)
  void startTestHook();
  void testHookLoaded(const WindowRecord& rec, const std::string& url);
};

}  // namespace vm::shell
