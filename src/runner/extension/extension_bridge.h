#pragma once
// The browser-extension bridge: a loopback HTTP + WebSocket server through which the user's
// browser extension joins the node. HTTP serves health, extension slots and an isolated cookie
// jar; the WebSocket at /v1/ws carries the office's browser reads and actions to the one active
// extension and brings its answers back.
//
// Threading: everything runs on the io_context passed to start() (the runner's one loop thread).
// Call the members from that thread; every callback is invoked on it, never inline from the
// call that registered it. url(), wsUrl() and token() never change and may be read anywhere.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text/json.h"
#include "runner/extension/extension_slots.h"
#include "runner/extension/isolated_cookies.h"

namespace boost::asio {
class io_context;
}

namespace vm {
class Scheduler;
}

namespace vm::extension {

struct ExtensionBridgeOptions {
  std::string host = "127.0.0.1";    // one of "127.0.0.1", "localhost", "::1"
  std::int64_t port = 0;             // 0: a free port chosen by the system
  std::optional<std::string> token;  // trimmed; missing or blank -> 24 random bytes as hex
  // Origins starting with one of these (case-sensitive) get CORS and may open the socket.
  std::optional<std::vector<std::string>>
      allowedOriginPrefixes;                     // default: chrome-/moz-extension://
  std::chrono::milliseconds callTimeout{15000};  // one browser call
  std::shared_ptr<Scheduler> scheduler;          // times the calls; nullptr: the io's timers
  std::vector<ExtensionSlot> initialSlots;       // registered in order, unchecked
};

class ExtensionBridge {
 public:
  using CallDone = std::function<void(Json data, std::exception_ptr error)>;

  // Synchronous: binds and listens before returning, so the handle's url() is final. Throws
  // vm::ExecError "eklenti köprüsü yalnız yerel loopback adresini dinleyebilir: <host>" for a
  // host outside the loopback set, and vm::ExecError with the system's text when listening
  // fails (port taken, not permitted, out of range); nothing stays open after a throw.
  static std::shared_ptr<ExtensionBridge> start(boost::asio::io_context& io,
                                                ExtensionBridgeOptions options = {});

  ~ExtensionBridge();
  ExtensionBridge(const ExtensionBridge&) = delete;
  ExtensionBridge& operator=(const ExtensionBridge&) = delete;

  const std::string& url() const;    // http://127.0.0.1:18792 (IPv6 in brackets)
  const std::string& wsUrl() const;  // ws://127.0.0.1:18792/v1/ws
  const std::string& token() const;  // 48 lower-case hex characters unless given

  bool isExtensionConnected() const;
  std::vector<ExtensionSlot> slots() const;  // registration order
  // Full cookies (values included) of the isolated jar that match the given sites.
  std::vector<IsolatedCookie> isolatedCookiesForSites(const std::vector<std::string>& sites) const;

  // One "browser_read" call to the active extension; `done(data, nullptr)` with the answer's
  // data, or `done(null, ExecError)`: "tarayıcı eklentisi düğüme bağlı değil",
  // "tarayıcı eklentisi yanıt vermedi (browser_read)", the extension's own error text (or
  // "tarayıcı eklentisi hatası"), "eklenti köprüsü kapandı".
  void browserRead(CallDone done);
  // One "browser_act" call with `params` (the validated BrowserActionRequest) sent unchanged.
  void browserAct(const Json& params, CallDone done);

  // Fails pending calls with "eklenti köprüsü kapandı", closes the extension sockets (waiting
  // for their close handshakes, at most 30 s for a peer that never answers), cuts the HTTP
  // connections and stops listening; then `done`. Never fails; a second call completes too
  // (once the first close has finished). Dropping the handle without close() stops everything
  // at once, failing pending calls the same way.
  void close(std::function<void()> done);

  struct Impl;

 private:
  explicit ExtensionBridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vm::extension
