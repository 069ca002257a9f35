#pragma once
// The shell's platform on Linux: GTK3 windows holding WebKitGTK views, the own origin as a
// custom URI scheme, the page command channel, an AppIndicator tray, the Secret Service and
// POSIX processes. GTK is kept out of this header (pimpl).
#include <functional>
#include <memory>
#include <string>

#include "shell/platform/platform.h"

namespace vm::shell {

struct LinuxPlatformOptions {
  // PNG bytes of the application icon: every window's icon and the tray's default picture.
  std::string appIconPng;
  // Test builds only: page loads are printed and stdin takes evaluation and tray requests.
  bool testHook = false;
};

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(LinuxPlatformOptions options = {});
  ~LinuxPlatform() override;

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

  std::string ownOrigin() const override;
  void setPageServer(PageServer server) override;
  void setCommandHandler(CommandHandler handler) override;
  std::vector<std::string> injectedScripts() const override;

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
  std::optional<std::filesystem::path> roamingAppDataDir() override;
  std::optional<std::filesystem::path> resourceDir() override;
  std::optional<std::string> hostName() override;
  Result<HttpReply> httpCall(const HttpCall& call) override;

  int run(const WindowOptions& mainWindow, std::function<Status()> setup) override;
  void runOnMainThread(std::function<void()> task) override;
  void quit(int code) override;
  void setQuitRequestHandler(QuitRequestHandler handler) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "velmoran://localhost": the origin of the shell's own pages.
inline constexpr const char* kLinuxOwnOrigin = "velmoran://localhost";

}  // namespace vm::shell
