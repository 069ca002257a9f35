#pragma once
// The server side of one WebSocket connection, written once for any byte stream: internal to
// ws_server.cpp (plain TCP, the product's only server) and to the tests' TLS listener, each of
// which instantiates it explicitly for its own stream. Pulls in Beast; never include it from a
// header.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/net/ws_server.h"
#include "common/net/ws_wire.h"

namespace vm::ws::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

using HttpRequest = http::request<http::string_body>;
using Deliver = std::function<void(std::shared_ptr<PendingUpgrade>)>;

inline constexpr std::chrono::seconds kRequestTimeout{30};

// Defined in ws_server.cpp.
Request fromHttp(const HttpRequest& req);
HttpRequest toHttp(const Request& request);
// The first subprotocol the client offers; it is echoed, as browsers refuse a handshake that
// offered protocols and got none back.
std::optional<std::string> firstProtocol(const Request& request);
// Accepts connections on `options`' address and port (TCP_NODELAY set) and hands each to
// `serve`, which reads its upgrade request and passes it on to `deliver`. A closed listener's
// `deliver` drops what still arrives.
std::shared_ptr<Listener> listenWith(
    boost::asio::io_context& io, const ListenOptions& options,
    std::function<void(boost::asio::ip::tcp::socket, const Deliver&)> serve, Deliver onUpgrade);

template <class Next>
class ServerSession : public ServerSocket,
                      public std::enable_shared_from_this<ServerSession<Next>> {
 public:
  ServerSession(Next&& next, std::string_view alreadyRead, const ServerOptions& options,
                ServerHandlers handlers)
      : ws_(std::move(next)), handlers_(std::move(handlers)) {
    ws_.next_layer().preload(alreadyRead);
    ws_.read_message_max(options.maxMessageBytes);
    if (options.deflate) {
      websocket::permessage_deflate deflate;
      deflate.server_enable = true;
      ws_.set_option(deflate);
    }
  }

  // Completes the opening handshake for `request` (already read from the connection).
  void accept(const Request& request) {
    beast::get_lowest_layer(ws_).expires_never();
    // Handshake and closing handshake limited to 30 s; an idle peer may stay.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto protocol = firstProtocol(request);
    ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
      res.erase(http::field::server);
      if (protocol && res.result() == http::status::switching_protocols)
        res.set(http::field::sec_websocket_protocol, *protocol);
    }));
    ws_.async_accept(toHttp(request), [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      if (self->handlers_.onOpen) self->handlers_.onOpen(self);
      self->read();
    });
  }

  bool isOpen() const override { return !finished_ && !closeStarted_ && ws_.is_open(); }
  void sendText(std::string text) override { enqueue(std::move(text), false); }
  void sendBinary(std::string bytes) override { enqueue(std::move(bytes), true); }

  void close(std::uint16_t code, std::string reason) override {
    if (closeStarted_ || finished_) return;
    closeStarted_ = true;
    websocket::close_reason why;
    if (code != 0) why = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    // The read loop ends when the peer's close frame (or the time-out) arrives.
    ws_.async_close(why, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) self->cut();
    });
  }

  void cut() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::optional<int> peerCloseCode() const override { return peerCloseCode_; }
  bool messageTooBig() const override { return tooBig_; }

 private:
  struct Outgoing {
    std::string bytes;
    bool binary = false;
  };

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed) self->peerCloseCode_ = self->ws_.reason().code;
        if (ec == websocket::error::message_too_big) self->tooBig_ = true;
        return self->finish();
      }
      // The message is handed over in place: the buffer holds it until the hook returns.
      const auto data = self->buffer_.cdata();
      if (self->handlers_.onMessage) {
        self->handlers_.onMessage(
            *self, std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void enqueue(std::string bytes, bool binary) {
    if (!isOpen()) return;
    outbox_.push_back({std::move(bytes), binary});
    if (!writing_) writeNext();
  }

  // The wire takes each frame as soon as it is framed, so an outbox written one frame at a time
  // still reaches the socket as one gathered write.
  void writeNext() {
    if (outbox_.empty() || finished_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(!outbox_.front().binary);
    ws_.async_write(boost::asio::buffer(outbox_.front().bytes),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->outbox_.pop_front();
                      if (ec) {
                        self->outbox_.clear();
                        self->writing_ = false;
                        return;
                      }
                      self->writeNext();
                    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    cut();
    if (handlers_.onClose) handlers_.onClose(*this);
  }

  websocket::stream<Wire<Next>> ws_;
  beast::flat_buffer buffer_;
  ServerHandlers handlers_;
  std::deque<Outgoing> outbox_;
  std::optional<int> peerCloseCode_;
  bool tooBig_ = false;
  bool writing_ = false;
  bool closeStarted_ = false;
  bool finished_ = false;
};

// A connection whose upgrade request is being read, then waits for its owner's answer.
template <class Next>
class Pending : public PendingUpgrade, public std::enable_shared_from_this<Pending<Next>> {
 public:
  explicit Pending(Next&& next) : stream_(std::move(next)) {}
  ~Pending() override {
    if (answered_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  // The stream before the request is read (a TLS stream shakes hands on it first).
  Next& stream() { return stream_; }

  // Reads the request, then hands itself to `done`.
  void read(Deliver done) {
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, http_,
                     [self = this->shared_from_this(), done = std::move(done)](beast::error_code ec,
                                                                               std::size_t) {
                       if (ec) return;
                       beast::get_lowest_layer(self->stream_).expires_never();
                       self->request_ = fromHttp(self->http_);
                       done(self);
                     });
  }

  const Request& request() const override { return request_; }

  std::shared_ptr<ServerSocket> accept(const ServerOptions& options,
                                       ServerHandlers handlers) override {
    if (answered_) return nullptr;
    answered_ = true;
    const auto rest = buffer_.data();
    auto session = std::make_shared<ServerSession<Next>>(
        std::move(stream_), std::string_view(static_cast<const char*>(rest.data()), rest.size()),
        options, std::move(handlers));
    session->accept(request_);
    return session;
  }

  void refuse(int status, std::string body) override {
    if (answered_) return;
    answered_ = true;
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), http_.version());
    response->set(http::field::connection, "close");
    response->body() = std::move(body);
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        beast::get_lowest_layer(self->stream_)
                            .socket()
                            .shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
                      });
  }

 private:
  Next stream_;
  beast::flat_buffer buffer_;
  HttpRequest http_;
  Request request_;
  bool answered_ = false;
};

}  // namespace vm::ws::detail
