#include "link.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

namespace vm::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kTarget = "/api/devices/ws";

class Session : public Link, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : ws_(std::move(socket)) { noDelay(); }
  explicit Session(asio::io_context& io) : ws_(io) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  void noDelay() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
  }

  // After the upgrade: no time-outs, messages as they come.
  void start() {
    open_ = true;
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(256u << 20);
    readNext();
  }

  void send(std::string text) override {
    if (!open_) return;
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) writeNext();
  }

  bool open() const override { return open_; }

  void close() override {
    if (!open_) return;
    open_ = false;
    queue_.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void readNext() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->closed();
      auto data = self->buffer_.cdata();
      if (self->onMessage) {
        self->onMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      self->buffer_.consume(self->buffer_.size());
      if (self->open_) self->readNext();
    });
  }

  void writeNext() {
    auto self = shared_from_this();
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self](beast::error_code ec, std::size_t) {
      if (!self->queue_.empty()) self->queue_.pop_front();
      if (ec) return self->closed();
      if (!self->queue_.empty()) self->writeNext();
    });
  }

  void closed() {
    const bool was = open_;
    close();
    if (was && onClose) onClose();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool open_ = false;
};

// The upgrade request read by hand first, so that its bearer can be checked before accepting.
struct Upgrade : std::enable_shared_from_this<Upgrade> {
  explicit Upgrade(tcp::socket socket) : session(std::make_shared<Session>(std::move(socket))) {}
  std::shared_ptr<Session> session;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
};

}  // namespace

struct Listener::Impl {
  explicit Impl(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
};

Listener::Listener(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}
Listener::~Listener() = default;

int Listener::port() const { return impl_->acceptor.local_endpoint().port(); }

void Listener::acceptOne(std::string token, std::function<void(std::shared_ptr<Link>)> done) {
  impl_->acceptor.async_accept([this, token, done](beast::error_code ec, tcp::socket socket) {
    if (ec) return done(nullptr);
    auto up = std::make_shared<Upgrade>(std::move(socket));
    auto& stream = up->session->ws().next_layer();
    http::async_read(stream, up->buffer, up->request,
                     [this, up, token, done](beast::error_code ec2, std::size_t) {
                       const bool ok = !ec2 && websocket::is_upgrade(up->request) &&
                                       up->request.target() == kTarget &&
                                       up->request[http::field::authorization] == "Bearer " + token;
                       if (!ok) {
                         up->session->close();
                         return acceptOne(token, done);
                       }
                       up->session->ws().async_accept(up->request, [up, done](beast::error_code e) {
                         if (e) return done(nullptr);
                         up->session->start();
                         done(up->session);
                       });
                     });
  });
}

void connectLink(asio::io_context& io, int port, const std::string& token,
                 std::function<void(std::shared_ptr<Link>)> done) {
  auto session = std::make_shared<Session>(io);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  beast::get_lowest_layer(session->ws())
      .socket()
      .async_connect(at, [session, port, token, done](beast::error_code ec) {
        if (ec) return done(nullptr);
        session->noDelay();
        session->ws().set_option(
            websocket::stream_base::decorator([token](websocket::request_type& req) {
              req.set(http::field::authorization, "Bearer " + token);
            }));
        session->ws().async_handshake("127.0.0.1:" + std::to_string(port), kTarget,
                                      [session, done](beast::error_code e) {
                                        if (e) return done(nullptr);
                                        session->start();
                                        done(session);
                                      });
      });
}

}  // namespace vm::bench
