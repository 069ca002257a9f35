#pragma once
// One WebSocket of the call benchmark, office side (accepted) or node side (connected), plain
// ws:// on loopback without compression, on the shared WebSocket layer (common/net/ws_*).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace vm::bench {

class Link {
 public:
  virtual ~Link() = default;
  // Every whole message; the view lives until the handler returns.
  std::function<void(std::string_view)> onMessage;
  std::function<void()> onClose;
  // Queued as one text frame; frames queued during a write leave together, as the node's do.
  virtual void send(std::string text) = 0;
  virtual bool open() const = 0;
  virtual void close() = 0;
};

// Listens on 127.0.0.1 at a free port.
class Listener {
 public:
  explicit Listener(boost::asio::io_context& io);
  ~Listener();
  int port() const;
  // Accepts one connection whose upgrade names /api/devices/ws with `Bearer <token>`; anything
  // else is refused with 401 and waited past. `done` gets the open link.
  void acceptOne(std::string token, std::function<void(std::shared_ptr<Link>)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects to ws://127.0.0.1:<port>/api/devices/ws with the bearer token; null on failure.
void connectLink(boost::asio::io_context& io, int port, const std::string& token,
                 std::function<void(std::shared_ptr<Link>)> done);

}  // namespace vm::bench
