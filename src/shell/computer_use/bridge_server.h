#pragma once
// The desktop bridge: a loopback HTTP/1.1 server with a bearer token through which the runner
// asks for desktop actions, screenshots and opening web addresses. One request per connection;
// its own I/O thread; blocking work on job threads. Lives until destroyed (the shell keeps it
// for the whole process).
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/computer_use/actions.h"

namespace vm::shell::cu {

struct BridgeOptions {
  std::chrono::milliseconds readTimeout{5000};    // per read, head and body alike
  std::chrono::milliseconds lingerTimeout{1000};  // draining after a reply to an unread request
  std::chrono::milliseconds acceptBackoff{100};   // after running out of descriptors
  // Told of every failed accept (errno), on the bridge's I/O thread; for tests.
  std::function<void(int)> onAcceptError;
};

class DesktopBridge {
 public:
  ~DesktopBridge();
  DesktopBridge(const DesktopBridge&) = delete;
  DesktopBridge& operator=(const DesktopBridge&) = delete;

  // Makes the token, binds 127.0.0.1:0 and starts serving. `desktop` must outlive the bridge.
  // Errors: "CSPRNG hatası: 0x…", "Masaüstü köprüsü dinlenemedi: …", or the system's text.
  static Result<std::unique_ptr<DesktopBridge>> start(Desktop desktop, BridgeOptions options = {});

  const std::string& url() const;    // http://127.0.0.1:<port>
  const std::string& token() const;  // 64 lower-case hex digits

  struct Impl;

 private:
  explicit DesktopBridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Whether an accept failure passes (a connection that died in the queue, a signal, running out
// of descriptors for a moment) rather than meaning the listener is unusable.
bool acceptErrorIsTransient(int errnum);
bool acceptErrorNeedsBackoff(int errnum);

}  // namespace vm::shell::cu
