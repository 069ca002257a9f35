#include "shell/platform/fake/fake_platform.h"

#include <fstream>
#include <future>

namespace vm::shell {

FakePlatform::FakePlatform() = default;

FakeWindow* FakePlatform::window(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : &it->second;
}

Status FakePlatform::createWindow(const WindowOptions& options) {
  std::lock_guard lock(mutex);
  if (windows.count(options.label) != 0) return Status::failure("window exists: " + options.label);
  FakeWindow w;
  w.options = options;
  w.visible = options.visible;
  w.focused = options.visible && options.focus;
  w.url = options.url;
  windows[options.label] = std::move(w);
  return Status::success();
}

bool FakePlatform::hasWindow(const std::string& label) {
  std::lock_guard lock(mutex);
  return window(label) != nullptr;
}

std::optional<bool> FakePlatform::isVisible(const std::string& label) {
  std::lock_guard lock(mutex);
  auto* w = window(label);
  if (w == nullptr) return std::nullopt;
  return w->visible;
}

bool FakePlatform::showWindow(const std::string& label) {
  std::lock_guard lock(mutex);
  auto* w = window(label);
  if (w != nullptr) w->visible = true;
  return w != nullptr;
}

bool FakePlatform::hideWindow(const std::string& label) {
  std::lock_guard lock(mutex);
  auto* w = window(label);
  if (w != nullptr) w->visible = w->focused = false;
  return w != nullptr;
}

bool FakePlatform::focusWindow(const std::string& label) {
  std::lock_guard lock(mutex);
  auto* w = window(label);
  if (w != nullptr) w->focused = true;
  return w != nullptr;
}

bool FakePlatform::navigate(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex);
  auto* w = window(label);
  if (w == nullptr) return false;
  w->url = url;
  w->history.push_back(url);
  return true;
}

std::optional<std::string> FakePlatform::windowUrl(const std::string& label) {
  std::lock_guard lock(mutex);
  auto* w = window(label);
  if (w == nullptr) return std::nullopt;
  return w->url;
}

bool FakePlatform::setPosition(const std::string& label, double x, double y) {
  std::lock_guard lock(mutex);
  auto* w = window(label);
  if (w == nullptr) return false;
  w->options.x = x;
  w->options.y = y;
  return true;
}

bool FakePlatform::setIgnoreCursorEvents(const std::string& label, bool ignore) {
  std::lock_guard lock(mutex);
  auto* w = window(label);
  if (w != nullptr) w->ignoreCursorEvents = ignore;
  return w != nullptr;
}

void FakePlatform::setWindowEventHandler(const std::string& label, WindowEventHandler handler) {
  std::lock_guard lock(mutex);
  if (auto* w = window(label)) w->handler = std::move(handler);
}

bool FakePlatform::emit(const std::string& label, const std::string& event, const Json& payload) {
  std::lock_guard lock(mutex);
  if (window(label) == nullptr) return false;
  emits.push_back({label, event, payload});
  return true;
}

void FakePlatform::setPageServer(PageServer server) { pageServer = std::move(server); }
void FakePlatform::setCommandHandler(CommandHandler handler) {
  commandHandler = std::move(handler);
}

Status FakePlatform::createTray(const TraySpec& spec) {
  std::lock_guard lock(mutex);
  if (failTray) return Status::failure("tray unavailable");
  tray = spec;
  return Status::success();
}

bool FakePlatform::setTrayItemEnabled(const std::string& id, bool enabled) {
  std::lock_guard lock(mutex);
  if (!tray) return false;
  for (auto& item : tray->items) {
    if (!id.empty() && item.id == id) {
      item.enabled = enabled;
      return true;
    }
  }
  return false;
}

bool FakePlatform::setTrayItemText(const std::string& id, const std::string& text) {
  std::lock_guard lock(mutex);
  if (!tray) return false;
  for (auto& item : tray->items) {
    if (!id.empty() && item.id == id) {
      item.text = text;
      return true;
    }
  }
  return false;
}

bool FakePlatform::setTrayIcon(const std::string& png) {
  std::lock_guard lock(mutex);
  if (!tray) return false;
  tray->iconPng = png;
  return true;
}

void FakePlatform::setTrayMenuHandler(TrayMenuHandler handler) {
  trayMenuHandler = std::move(handler);
}
void FakePlatform::setTrayIconHandler(TrayIconHandler handler) {
  trayIconHandler = std::move(handler);
}

Result<std::unique_ptr<ChildProcess>> FakePlatform::spawn(const SpawnOptions& options) {
  {
    std::lock_guard lock(mutex);
    spawns.push_back(options);
    if (spawnError) return Result<std::unique_ptr<ChildProcess>>::failure(*spawnError);
  }
  if (realProcesses) return posixSpawn(options);
  std::lock_guard lock(mutex);
  auto child = std::make_shared<FakeChild>(nextPid_++);
  children.push_back(child);
  // The core owns the handle; the test keeps a second reference through `children`.
  struct Handle final : ChildProcess {
    std::shared_ptr<FakeChild> c;
    std::int64_t pid() const override { return c->pid(); }
    std::optional<ExitStatus> tryWait() override { return c->tryWait(); }
    bool terminateGroup() override { return c->terminateGroup(); }
    bool killGroup() override { return c->killGroup(); }
  };
  auto handle = std::make_unique<Handle>();
  handle->c = child;
  return Result<std::unique_ptr<ChildProcess>>::success(std::move(handle));
}

std::shared_ptr<FakeChild> FakePlatform::lastChild() {
  std::lock_guard lock(mutex);
  return children.empty() ? nullptr : children.back();
}

Status FakePlatform::writeFileAtomic(const std::filesystem::path& file, const std::string& bytes,
                                     bool ownerOnly) {
  return posixWriteFileAtomic(file, bytes, ownerOnly);
}

Status FakePlatform::writeFileOwnerOnly(const std::filesystem::path& file,
                                        const std::string& bytes) {
  return posixWriteFileOwnerOnly(file, bytes);
}

std::optional<Platform::SecretError> FakePlatform::protectSecret(const std::filesystem::path& file,
                                                                 const std::string& secret) {
  std::lock_guard lock(mutex);
  if (secretUnavailable) return SecretError{true, "no secret service"};
  if (protectError) return SecretError{false, *protectError};
  // The marker stands in for the protected bytes; the secret itself stays in memory.
  Status written = posixWriteFileOwnerOnly(file, "fake-protected\n");
  if (!written) return SecretError{false, written.error};
  secrets[file] = secret;
  return std::nullopt;
}

std::optional<std::string> FakePlatform::unprotectSecret(const std::filesystem::path& file) {
  std::lock_guard lock(mutex);
  if (secretUnavailable || !std::filesystem::exists(file)) return std::nullopt;
  auto it = secrets.find(file);
  if (it == secrets.end()) return std::nullopt;
  return it->second;
}

Result<HttpReply> FakePlatform::httpCall(const HttpCall& call) {
  {
    std::lock_guard lock(mutex);
    httpCalls.push_back(call);
    if (!realHttp) return httpReply;
  }
  return curlHttpCall(call);
}

int FakePlatform::run(const WindowOptions& mainWindow, std::function<Status()> setup) {
  createWindow(mainWindow);
  if (!setup()) return 101;
  std::lock_guard lock(mutex);
  return quitCode.value_or(0);
}

void FakePlatform::quit(int code) {
  std::lock_guard lock(mutex);
  quitCode = code;
}

WindowEventReply FakePlatform::requestClose(const std::string& label) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex);
    if (auto* w = window(label)) handler = w->handler;
  }
  WindowEventReply reply;
  if (handler) reply = handler(WindowEvent{WindowEventKind::CloseRequested});
  if (!reply.preventClose) {
    std::lock_guard lock(mutex);
    windows.erase(label);
  }
  return reply;
}

InvokeResult FakePlatform::invoke(const std::string& label, const std::string& pageUrl,
                                  const std::string& command, std::string argsJson) {
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto future = promise->get_future();
  commandHandler(PageInvoke{label, pageUrl, command, std::move(argsJson)},
                 [promise](InvokeResult r) { promise->set_value(std::move(r)); });
  return future.get();
}

void FakePlatform::clickTrayItem(const std::string& id) {
  if (trayMenuHandler) trayMenuHandler(id);
}

void FakePlatform::trayIconEvent(const TrayIconEvent& event) {
  if (trayIconHandler) trayIconHandler(event);
}

void FakePlatform::setQuitRequestHandler(QuitRequestHandler handler) {
  quitRequestHandler = std::move(handler);
}

void FakePlatform::requestQuit() {
  if (quitRequestHandler) {
    quitRequestHandler();
  } else {
    quit(0);
  }
}

}  // namespace vm::shell
