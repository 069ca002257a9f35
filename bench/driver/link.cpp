// The benchmark's links on the shared WebSocket layer, so the driver and its echo peer measure
// the same WebSocket code the node runs.
#include "link.h"

#include <boost/asio/io_context.hpp>

#include "common/net/ws_client.h"
#include "common/net/ws_server.h"

namespace vm::bench {
namespace {

constexpr const char* kTarget = "/api/devices/ws";
constexpr std::size_t kMaxMessageBytes = 256u << 20;

// Either side: `close` drops the connection at once and reports nothing; a close from the peer
// or a failure is reported once through `onClose`.
class SocketLink : public Link {
 public:
  bool open() const override { return open_; }

  void closed() {
    const bool was = open_;
    open_ = false;
    if (was && onClose) onClose();
  }

  void message(std::string_view text) {
    if (open_ && onMessage) onMessage(text);
  }

 protected:
  bool open_ = true;
};

class ServerLink : public SocketLink {
 public:
  void attach(std::shared_ptr<ws::ServerSocket> socket) { socket_ = std::move(socket); }
  void send(std::string text) override {
    if (open_) socket_->sendText(std::move(text));
  }
  void close() override {
    if (!open_) return;
    open_ = false;
    socket_->cut();
  }

 private:
  std::shared_ptr<ws::ServerSocket> socket_;
};

class ClientLink : public SocketLink {
 public:
  void attach(std::shared_ptr<ws::ClientSocket> socket) { socket_ = std::move(socket); }
  void send(std::string text) override {
    if (open_) socket_->send(std::move(text));
  }
  void close() override {
    if (!open_) return;
    open_ = false;
    socket_->close(1000, "");
  }

 private:
  std::shared_ptr<ws::ClientSocket> socket_;
};

}  // namespace

// One accept waits at a time; an upgrade arriving when none waits is refused.
struct Listener::Impl {
  std::shared_ptr<ws::Listener> listener;
  std::string token;
  std::function<void(std::shared_ptr<Link>)> done;

  void upgrade(const std::shared_ptr<ws::PendingUpgrade>& pending) {
    const ws::Request& req = pending->request();
    if (!done) return pending->refuse(503);
    if (!req.isUpgrade || req.target != kTarget ||
        req.field("authorization") != "Bearer " + token) {
      return pending->refuse(401);
    }
    auto link = std::make_shared<ServerLink>();
    std::weak_ptr<ServerLink> weak = link;
    // Held here until the handshake ends, then by whoever `done` hands it to.
    auto opening = std::make_shared<std::shared_ptr<ServerLink>>(link);
    auto answer = std::exchange(done, nullptr);
    ws::ServerOptions options;
    options.maxMessageBytes = kMaxMessageBytes;
    ws::ServerHandlers handlers;
    handlers.onOpen = [opening, answer](const std::shared_ptr<ws::ServerSocket>&) {
      answer(std::exchange(*opening, nullptr));
    };
    handlers.onMessage = [weak](ws::ServerSocket&, std::string_view text) {
      if (auto self = weak.lock()) self->message(text);
    };
    handlers.onClose = [weak, opening, answer](ws::ServerSocket&) {
      if (*opening) {
        opening->reset();
        return answer(nullptr);
      }
      if (auto self = weak.lock()) self->closed();
    };
    link->attach(pending->accept(options, std::move(handlers)));
  }
};

Listener::Listener(boost::asio::io_context& io) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl_->listener = ws::listen(
      io, {}, [impl](std::shared_ptr<ws::PendingUpgrade> pending) { impl->upgrade(pending); });
}

Listener::~Listener() { impl_->listener->close(); }

int Listener::port() const { return impl_->listener->port(); }

void Listener::acceptOne(std::string token, std::function<void(std::shared_ptr<Link>)> done) {
  impl_->token = std::move(token);
  impl_->done = std::move(done);
}

void connectLink(boost::asio::io_context& io, int port, const std::string& token,
                 std::function<void(std::shared_ptr<Link>)> done) {
  auto link = std::make_shared<ClientLink>();
  std::weak_ptr<ClientLink> weak = link;
  auto opening = std::make_shared<std::shared_ptr<ClientLink>>(link);
  ws::ClientOptions options;
  options.maxMessageBytes = kMaxMessageBytes;
  ws::ClientHandlers handlers;
  handlers.onOpen = [opening, done] { done(std::exchange(*opening, nullptr)); };
  handlers.onMessage = [weak](std::string text) {
    if (auto self = weak.lock()) self->message(text);
  };
  handlers.onClose = [weak, opening, done](int, int) {
    if (*opening) {
      opening->reset();
      return done(nullptr);
    }
    if (auto self = weak.lock()) self->closed();
  };
  link->attach(ws::connect(io, "ws://127.0.0.1:" + std::to_string(port) + kTarget,
                           {{"Authorization", "Bearer " + token}}, options, std::move(handlers)));
}

}  // namespace vm::bench
