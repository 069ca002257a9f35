#pragma once
// In-process platform for tests: windows, tray and pages are records; page commands and tray
// clicks are driven by the test; processes are scripted fakes unless a test asks for real ones;
// files are real (tests point the paths at a temporary folder).
#include <mutex>

#include "shell/platform/platform.h"

namespace vm::shell {

struct FakeWindow {
  WindowOptions options;
  bool visible = false;
  bool focused = false;
  bool ignoreCursorEvents = false;
  std::string url;
  std::vector<std::string> history;  // every navigation, in order
  WindowEventHandler handler;
};

struct FakeEmit {
  std::string label;
  std::string event;
  Json payload;
};

// A child whose life the test decides.
class FakeChild final : public ChildProcess {
 public:
  explicit FakeChild(std::int64_t pid) : pid_(pid) {}
  std::int64_t pid() const override { return pid_; }
  std::optional<ExitStatus> tryWait() override;
  bool terminateGroup() override;
  bool killGroup() override;

  void exit(int code);  // the test ends the child
  bool terminated() const;
  bool killed() const;
  int reaps() const;  // tryWait calls that saw the exit

  // When set, SIGTERM ends the child with this code (a runner that shuts down politely);
  // reset it for a runner that ignores SIGTERM.
  std::optional<int> exitOnTerminate = 0;

 private:
  mutable std::mutex mutex_;
  std::int64_t pid_;
  std::optional<ExitStatus> status_;
  bool terminated_ = false;
  bool killed_ = false;
  int reaps_ = 0;
};

class FakePlatform final : public Platform {
 public:
  FakePlatform();

  // --- Platform
  Status createWindow(const WindowOptions& options) override;
  bool hasWindow(const std::string& label) override;
  std::optional<bool> isVisible(const std::string& label) override;
  bool showWindow(const std::string& label) override;
  bool hideWindow(const std::string& label) override;
  bool focusWindow(const std::string& label) override;
  bool navigate(const std::string& label, const std::string& url) override;
  std::optional<std::string> windowUrl(const std::string& label) override;
  bool setPosition(const std::string& label, double x, double y) override;
  bool setIgnoreCursorEvents(const std::string& label, bool ignore) override;
  void setWindowEventHandler(const std::string& label, WindowEventHandler handler) override;
  bool emit(const std::string& label, const std::string& event, const Json& payload) override;
  std::string ownOrigin() const override { return origin; }
  void setPageServer(PageServer server) override;
  void setCommandHandler(CommandHandler handler) override;
  std::vector<std::string> injectedScripts() const override { return scripts; }
  Status createTray(const TraySpec& spec) override;
  bool setTrayItemEnabled(const std::string& id, bool enabled) override;
  bool setTrayItemText(const std::string& id, const std::string& text) override;
  bool setTrayIcon(const std::string& png) override;
  void setTrayMenuHandler(TrayMenuHandler handler) override;
  void setTrayIconHandler(TrayIconHandler handler) override;
  Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) override;
  Status writeFileAtomic(const std::filesystem::path& file, const std::string& bytes,
                         bool ownerOnly) override;
  Status writeFileOwnerOnly(const std::filesystem::path& file, const std::string& bytes) override;
  std::optional<SecretError> protectSecret(const std::filesystem::path& file,
                                           const std::string& secret) override;
  std::optional<std::string> unprotectSecret(const std::filesystem::path& file) override;
  std::optional<std::filesystem::path> roamingAppDataDir() override { return appData; }
  std::optional<std::filesystem::path> resourceDir() override { return resources; }
  std::optional<std::string> hostName() override { return host; }
  Result<HttpReply> httpCall(const HttpCall& call) override;
  // Creates the window and runs setup; returns 101 for a failed setup, else quitCode (or 0).
  int run(const WindowOptions& mainWindow, std::function<Status()> setup) override;
  void runOnMainThread(std::function<void()> task) override { task(); }
  void quit(int code) override;
  void setQuitRequestHandler(QuitRequestHandler handler) override;

  // --- Settings a test may change before use
  std::string origin = "velmoran://localhost";
  std::vector<std::string> scripts;  // injectedScripts()
  std::optional<std::filesystem::path> appData;
  std::optional<std::filesystem::path> resources;
  std::optional<std::string> host = "test-pc";
  bool failTray = false;
  bool realProcesses = false;  // spawn through posixSpawn instead of FakeChild
  std::optional<std::string> spawnError;
  // Secret facility: when set, protect fails with it; `secretUnavailable` = cannot be reached.
  std::optional<std::string> protectError;
  bool secretUnavailable = false;
  bool realHttp = true;  // httpCall through curlHttpCall; else records and answers `httpReply`
  Result<HttpReply> httpReply = Result<HttpReply>::success({200, "{}"});

  // --- What happened
  mutable std::mutex mutex;
  std::map<std::string, FakeWindow> windows;
  std::vector<FakeEmit> emits;
  std::optional<TraySpec> tray;
  std::vector<SpawnOptions> spawns;
  std::vector<std::shared_ptr<FakeChild>> children;
  std::map<std::filesystem::path, std::string> secrets;  // file -> secret
  std::vector<HttpCall> httpCalls;
  std::optional<int> quitCode;
  PageServer pageServer;
  CommandHandler commandHandler;
  TrayMenuHandler trayMenuHandler;
  TrayIconHandler trayIconHandler;
  QuitRequestHandler quitRequestHandler;

  // --- Driving
  // Sends a close request as the window's title-bar button would; returns the handler's reply.
  WindowEventReply requestClose(const std::string& label);
  // Calls a page command and waits (for asynchronous commands) for its answer.
  InvokeResult invoke(const std::string& label, const std::string& pageUrl,
                      const std::string& command, std::string argsJson = "{}");
  void clickTrayItem(const std::string& id);
  // As a termination signal would: the handler, else quit(0).
  void requestQuit();
  void trayIconEvent(const TrayIconEvent& event);
  std::shared_ptr<FakeChild> lastChild();

 private:
  FakeWindow* window(const std::string& label);
  std::int64_t nextPid_ = 1000;
};

}  // namespace vm::shell
