#pragma once
// The one interface the shell core speaks to. Everything that touches a window system, the tray,
// processes, secrets or the network goes through here, so every shell behaviour can be
// driven by the in-process fake (platform/fake) and the desktop backends stay thin.
//
// Threading contract, for every backend:
// - Window, tray, emit and quit calls may be made from any thread; the backend marshals them to
//   its main (event-loop) thread. Window calls on a label that does not exist fail quietly
//   (false / nullopt) and never throw.
// - Handlers the core installs (page server, page commands, tray, window events) are called on
//   the main thread, except the page server, which a backend may call from its own I/O thread.
// - Process, file, secret, HTTP and sleep calls block the calling thread; the core calls them
//   from the main thread only where a short wait is acceptable, else from its worker threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text/json.h"

namespace vm::shell {

// Plain result of a platform step: ok, or an error text meant for the person (already in the
// words the core passes on, or an operating system's own message).
struct Status {
  bool ok = true;
  std::string error;
  static Status success() { return {}; }
  static Status failure(std::string text) { return {false, std::move(text)}; }
  explicit operator bool() const { return ok; }
};

template <typename T>
struct Result {
  std::optional<T> value;
  std::string error;
  static Result success(T v) { return {std::move(v), {}}; }
  static Result failure(std::string text) { return {std::nullopt, std::move(text)}; }
  explicit operator bool() const { return value.has_value(); }
};

// ---------------------------------------------------------------------------------------------
// Windows

struct WindowOptions {
  std::string label;  // unique per process: "main", "cursor-overlay", ...
  std::string url;    // absolute; own-origin pages are ownOrigin() + "/" + file
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x;  // logical pixels; absent = backend centres the window
  std::optional<double> y;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool alwaysOnTop = false;
  bool skipTaskbar = false;
  bool resizable = true;
  bool focus = true;  // take the focus when shown
};

enum class WindowEventKind { CloseRequested, Focused, Blurred, Moved, Resized, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
};

struct WindowEventReply {
  bool preventClose = false;  // only read for CloseRequested
};

using WindowEventHandler = std::function<WindowEventReply(const WindowEvent&)>;

// ---------------------------------------------------------------------------------------------
// Own-origin pages: the backend serves ownOrigin() by asking the core for every request.

struct PageRequest {
  std::string method = "GET";
  std::string url;  // full URL as the engine asked for it
};

struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::string body;                                          // bytes, possibly compressed
};

using PageServer = std::function<PageResponse(const PageRequest&)>;

// ---------------------------------------------------------------------------------------------
// Page commands: window.vaveDuruzuz -> core. The backend reports who is calling as the engine
// knows it (never as the page claims it).

struct PageInvoke {
  std::string windowLabel;
  std::string pageUrl;  // URL of the calling document
  std::string command;
  // The argument object as the page sent it (JSON text), so the core's reader can name the
  // exact fault of a bad argument.
  std::string args = "{}";
};

struct InvokeResult {
  bool ok = true;
  Json value;         // when ok
  std::string error;  // when not ok: the page's call fails with this text
  static InvokeResult resolve(Json v) { return {true, std::move(v), {}}; }
  static InvokeResult reject(std::string text) { return {false, nullptr, std::move(text)}; }
};

// Callable exactly once, from any thread. Until the core has set a handler, the backend fails
// every call itself (the shell's state does not exist yet).
using InvokeResponder = std::function<void(InvokeResult)>;
using CommandHandler = std::function<void(const PageInvoke&, InvokeResponder)>;

// Subscribing to host events is itself a page command, checked like any other: a page's
// listen/unlisten arrives as command kEventListen / kEventUnlisten with args {"event": name};
// the backend registers the listener only when the core answers ok.
inline constexpr const char* kEventListen = "event:listen";
inline constexpr const char* kEventUnlisten = "event:unlisten";

// ---------------------------------------------------------------------------------------------
// Tray

struct TrayMenuItem {
  std::string id;  // empty id = separator
  std::string text;
  bool enabled = true;
  static TrayMenuItem separator() { return {}; }
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  std::string iconPng;  // empty = the application's default window icon
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

using TrayMenuHandler = std::function<void(const std::string& itemId)>;
using TrayIconHandler = std::function<void(const TrayIconEvent&)>;

using QuitRequestHandler = std::function<void()>;

// ---------------------------------------------------------------------------------------------
// Processes

struct SpawnOptions {
  std::filesystem::path program;  // absolute path; no PATH lookup
  std::vector<std::string> args;  // argv[1..]
  // Added to (and overriding) the shell's own environment.
  std::map<std::string, std::string> extraEnv;
  // Standard output and error both go here, appended; empty = discarded.
  std::filesystem::path outputFile;
  bool newProcessGroup = true;  // the child leads its own group so the group can be ended
  // The child gets SIGTERM when the shell process ends, however it ends (a crash, SIGKILL),
  // so it never outlives the shell (Linux; elsewhere ignored).
  bool endWithParent = false;
};

enum class ExitKind { Code, Signal };

struct ExitStatus {
  ExitKind kind = ExitKind::Code;
  int value = 0;  // exit code, or the signal number
  std::optional<int> code() const {
    return kind == ExitKind::Code ? std::optional<int>(value) : std::nullopt;
  }
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::int64_t pid() const = 0;
  // Non-blocking; reaps the child once it has ended (later calls return the same status).
  virtual std::optional<ExitStatus> tryWait() = 0;
  // Polite end of the whole group (SIGTERM); false when the group is already gone.
  virtual bool terminateGroup() = 0;
  // Forced end of the whole group (SIGKILL).
  virtual bool killGroup() = 0;
};

// ---------------------------------------------------------------------------------------------
// HTTP

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // total; absent = none
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// ---------------------------------------------------------------------------------------------

class Platform {
 public:
  virtual ~Platform() = default;

  // Windows.
  virtual Status createWindow(const WindowOptions& options) = 0;
  virtual bool hasWindow(const std::string& label) = 0;
  virtual std::optional<bool> isVisible(const std::string& label) = 0;
  virtual bool showWindow(const std::string& label) = 0;
  virtual bool hideWindow(const std::string& label) = 0;
  virtual bool focusWindow(const std::string& label) = 0;
  virtual bool navigate(const std::string& label, const std::string& url) = 0;
  // The address the window's page shows now, as the engine knows it.
  virtual std::optional<std::string> windowUrl(const std::string& label) = 0;
  virtual bool setPosition(const std::string& label, double x, double y) = 0;
  // Click-through: the window lets pointer events fall to what lies beneath.
  virtual bool setIgnoreCursorEvents(const std::string& label, bool ignore) = 0;
  virtual void setWindowEventHandler(const std::string& label, WindowEventHandler handler) = 0;
  // Host-to-page event; delivered only to pages of that window that listen for it. The last one
  // sent before the window's page listens for it is held and delivered once it does (a window
  // made just now has no page listening yet); true when delivered at once.
  virtual bool emit(const std::string& label, const std::string& event, const Json& payload) = 0;

  // Own-origin pages and page commands.
  // The origin under which setPageServer's pages load, without trailing slash.
  virtual std::string ownOrigin() const = 0;
  virtual void setPageServer(PageServer server) = 0;
  virtual void setCommandHandler(CommandHandler handler) = 0;
  // Source texts of the scripts the backend injects into every page it serves (page API
  // object); their hashes go into the pages' script-src.
  virtual std::vector<std::string> injectedScripts() const { return {}; }

  // Tray.
  virtual Status createTray(const TraySpec& spec) = 0;
  virtual bool setTrayItemEnabled(const std::string& id, bool enabled) = 0;
  virtual bool setTrayItemText(const std::string& id, const std::string& text) = 0;
  virtual bool setTrayIcon(const std::string& png) = 0;
  virtual void setTrayMenuHandler(TrayMenuHandler handler) = 0;
  virtual void setTrayIconHandler(TrayIconHandler handler) = 0;

  // Processes.
  virtual Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) = 0;

  // Files. Both create missing parent folders. writeFileAtomic replaces the file through a
  // temporary sibling and a rename, so readers see the old or the new bytes, never a mix;
  // ownerOnly makes the file 0600 from its first byte (and keeps it so on replacement).
  virtual Status writeFileAtomic(const std::filesystem::path& file, const std::string& bytes,
                                 bool ownerOnly) = 0;
  virtual Status writeFileOwnerOnly(const std::filesystem::path& file,
                                    const std::string& bytes) = 0;

  // Secrets for the current user. protectSecret keeps `secret` so that only this user can read
  // it back and leaves `file` present (the protected bytes, or a marker naming the keyring
  // entry); unprotectSecret returns it. Errors:
  //   notStarted = the protection facility could not be reached at all;
  //   otherwise the facility's own message.
  struct SecretError {
    bool notStarted = false;
    std::string message;
  };
  virtual std::optional<SecretError> protectSecret(const std::filesystem::path& file,
                                                   const std::string& secret) = 0;
  virtual std::optional<std::string> unprotectSecret(const std::filesystem::path& file) = 0;

  // Paths and identity.
  // Per-user roaming application-data base folder (XDG config home on Linux); nullopt when it
  // cannot be resolved. The core joins the application identifier.
  virtual std::optional<std::filesystem::path> roamingAppDataDir() = 0;
  // Folder holding the shipped resources (runner/velmoran-node, ...).
  virtual std::optional<std::filesystem::path> resourceDir() = 0;
  virtual std::optional<std::string> hostName() = 0;

  // Network. Result error = the transport's message (no status line); status codes are values.
  virtual Result<HttpReply> httpCall(const HttpCall& call) = 0;

  // Event loop. Creates `mainWindow`, starts the loop on the calling thread, calls `setup` there
  // once the loop is ready (a failed setup ends the process with exit code 101) and returns
  // the code given to quit().
  virtual int run(const WindowOptions& mainWindow, std::function<Status()> setup) = 0;
  virtual void runOnMainThread(std::function<void()> task) = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void quit(int code) = 0;
  // Called on the main thread when the system asks the process to end (SIGTERM, SIGINT or
  // SIGHUP on Linux: logout, `kill`, a service manager), so the shell leaves the way its own
  // quit does. Without a handler the event loop simply ends with code 0.
  virtual void setQuitRequestHandler(QuitRequestHandler handler) = 0;
};

// The desktop backend of this build (platform/linux on Linux); the `velmoran` executable is
// linked only where one exists.
std::shared_ptr<Platform> makeNativePlatform();

// The libcurl-backed HTTP call shared by the backends (proxies from the environment, system
// root certificates).
Result<HttpReply> curlHttpCall(const HttpCall& call);

// POSIX implementations of Platform's two file writes, shared by the backends. Errors are the
// operating system's own text.
Status posixWriteFileAtomic(const std::filesystem::path& file, const std::string& bytes,
                            bool ownerOnly);
Status posixWriteFileOwnerOnly(const std::filesystem::path& file, const std::string& bytes);

// POSIX process start shared by the backends: stdin from /dev/null, output appended to
// options.outputFile, default signal dispositions and an empty mask, own process group when
// asked. The error is the operating system's text.
Result<std::unique_ptr<ChildProcess>> posixSpawn(const SpawnOptions& options);

}  // namespace vm::shell
