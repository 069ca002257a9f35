#pragma once
// Loopback test helpers: the bridge running on its own io thread, a blocking HTTP client that
// writes raw requests, and a fake browser extension on the shared WebSocket client.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text/json.h"
#include "runner/extension/extension_bridge.h"

namespace vm::extension::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The outcome of one browser call: its data, or the failure's text.
struct CallOutcome {
  Json data;
  std::string error;
};

class BridgeHarness {
 public:
  explicit BridgeHarness(ExtensionBridgeOptions options = {});
  ~BridgeHarness();

  ExtensionBridge& bridge() { return *bridge_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return bridge_->token(); }

  // Runs `fn` on the io thread and waits for its result.
  template <class F>
  auto onIo(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  std::future<CallOutcome> browserRead();
  std::future<CallOutcome> browserAct(Json params);
  bool connected();
  void close();  // close() and wait until it completes

 private:
  struct Loop;  // the io_context and its thread
  void post(std::function<void()> fn);

  std::unique_ptr<Loop> loop_;
  std::shared_ptr<ExtensionBridge> bridge_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
};

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json json() const;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

std::string rawRequest(const std::string& method, const std::string& target,
                       const Headers& headers = {},
                       const std::optional<std::string>& body = std::nullopt);
HttpReply httpRequest(std::uint16_t port, const std::string& raw,
                      const std::string& address = "127.0.0.1");
// Writes `raw` and returns every byte until the server closes the connection.
std::string exchangeRaw(std::uint16_t port, const std::string& raw);

// How the bridge closed a socket: the close frame's code (1005: none) and reason.
struct CloseReason {
  int code = 0;
  std::string reason;
};

// Blocking calls over its own io_context, run on the calling thread.
class FakeExtension {
 public:
  FakeExtension(std::uint16_t port, const std::string& target, const Headers& headers = {});
  ~FakeExtension();

  void send(const std::string& text, bool binary = false);
  void send(const Json& frame) { send(json::dump(frame)); }
  Json read();  // next message as JSON (throws when the socket closed)
  // Sends a ping and waits for its pong, so the bridge has surely taken this socket in.
  void sync();
  // Reads until the bridge closes the socket; the close frame's code and reason.
  CloseReason readUntilClosed();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm::extension::test
