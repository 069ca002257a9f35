#include "runner/office/fake_office.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

namespace vm::office::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::vector<vm::Json> FakeOffice::Connection::messages() const {
  std::vector<vm::Json> out;
  for (const auto& frame : frames) {
    if (auto parsed = vm::json::parse(frame)) out.push_back(*parsed);
  }
  return out;
}

// One accepted socket; the stream differs for TLS only.
struct Peer {
  virtual ~Peer() = default;
  virtual void sendText(const std::string& text, bool binary) = 0;
  virtual void close(int code, const std::string& reason) = 0;
};

struct FakeOffice::Impl : std::enable_shared_from_this<FakeOffice::Impl> {
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> tls;
  int refuseStatus = 0;
  bool stall = false;
  std::deque<Connection> connections;  // deque: references stay valid as it grows
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::shared_ptr<void>> stalled;
  bool stopped = false;

  explicit Impl(asio::io_context& context)
      : io(context), acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  void acceptNext();
  template <class Stream>
  void serve(std::shared_ptr<websocket::stream<Stream>> ws);
};

namespace {

template <class Stream>
struct PeerImpl : Peer, std::enable_shared_from_this<PeerImpl<Stream>> {
  std::shared_ptr<websocket::stream<Stream>> ws;
  std::deque<std::pair<std::string, bool>> queue;
  beast::flat_buffer buffer;
  FakeOffice::Connection* record = nullptr;

  void sendText(const std::string& text, bool binary) override {
    queue.emplace_back(text, binary);
    if (queue.size() == 1) writeNext();
  }
  void writeNext() {
    auto self = this->shared_from_this();
    ws->binary(queue.front().second);
    ws->async_write(asio::buffer(queue.front().first), [self](beast::error_code ec, std::size_t) {
      self->queue.pop_front();
      if (!ec && !self->queue.empty()) self->writeNext();
    });
  }
  void close(int code, const std::string& reason) override {
    auto self = this->shared_from_this();
    ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self](beast::error_code) {});
  }
  void readNext() {
    auto self = this->shared_from_this();
    ws->async_read(buffer, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        self->record->closed = true;
        if (ec == websocket::error::closed) self->record->closeCode = self->ws->reason().code;
        return;
      }
      self->record->frames.push_back(beast::buffers_to_string(self->buffer.data()));
      self->buffer.consume(self->buffer.size());
      self->readNext();
    });
  }
};

}  // namespace

template <class Stream>
void FakeOffice::Impl::serve(std::shared_ptr<websocket::stream<Stream>> ws) {
  auto self = shared_from_this();
  auto buffer = std::make_shared<beast::flat_buffer>();
  auto req = std::make_shared<http::request<http::string_body>>();
  http::async_read(
      ws->next_layer(), *buffer, *req, [self, ws, buffer, req](beast::error_code ec, std::size_t) {
        if (ec) return;
        if (self->stall) {
          self->stalled.push_back(ws);
          return;
        }
        if (self->refuseStatus != 0) {
          auto res = std::make_shared<http::response<http::string_body>>(
              static_cast<http::status>(self->refuseStatus), 11);
          res->set(http::field::connection, "close");
          res->body() = "no";
          res->prepare_payload();
          http::async_write(ws->next_layer(), *res, [ws, res](beast::error_code, std::size_t) {
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          });
          return;
        }
        Connection conn;
        conn.authorization = std::string((*req)[http::field::authorization]);
        conn.path = std::string(req->target());
        conn.deflateOffered =
            std::string((*req)[http::field::sec_websocket_extensions]).find("permessage-deflate") !=
            std::string::npos;
        self->connections.push_back(std::move(conn));
        auto peer = std::make_shared<PeerImpl<Stream>>();
        peer->ws = ws;
        peer->record = &self->connections.back();
        self->peers.push_back(peer);
        websocket::permessage_deflate deflate;
        deflate.server_enable = true;
        ws->set_option(deflate);
        ws->read_message_max(0);
        ws->async_accept(*req, [peer](beast::error_code ec2) {
          if (ec2) return;
          peer->record->open = true;
          peer->readNext();
        });
      });
}

void FakeOffice::Impl::acceptNext() {
  auto self = shared_from_this();
  acceptor.async_accept([self](beast::error_code ec, tcp::socket socket) {
    if (ec || self->stopped) return;
    if (self->tls) {
      using Tls = beast::ssl_stream<beast::tcp_stream>;
      auto ws = std::make_shared<websocket::stream<Tls>>(std::move(socket), *self->tls);
      ws->next_layer().async_handshake(ssl::stream_base::server, [self, ws](beast::error_code ec2) {
        if (!ec2) self->serve(ws);
      });
    } else {
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
      self->serve(ws);
    }
    self->acceptNext();
  });
}

FakeOffice::FakeOffice(asio::io_context& io, std::string certPem, std::string keyPem)
    : impl_(std::make_shared<Impl>(io)) {
  if (!certPem.empty()) {
    impl_->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certPem));
    impl_->tls->use_private_key(asio::buffer(keyPem), ssl::context::pem);
  }
  impl_->acceptNext();
}

FakeOffice::~FakeOffice() {
  impl_->stopped = true;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

unsigned short FakeOffice::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeOffice::panelUrl() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}
void FakeOffice::refuseUpgradesWith(int status) { impl_->refuseStatus = status; }
void FakeOffice::stallUpgrades(bool stall) { impl_->stall = stall; }
std::size_t FakeOffice::connectionCount() const { return impl_->connections.size(); }
FakeOffice::Connection& FakeOffice::connection(std::size_t index) {
  return impl_->connections.at(index);
}
FakeOffice::Connection& FakeOffice::last() { return impl_->connections.back(); }
void FakeOffice::sendText(std::size_t index, const std::string& text) {
  impl_->peers.at(index)->sendText(text, false);
}
void FakeOffice::sendJson(std::size_t index, const vm::Json& message) {
  sendText(index, vm::json::dump(message));
}
void FakeOffice::sendBinary(std::size_t index, const std::string& bytes) {
  impl_->peers.at(index)->sendText(bytes, true);
}
void FakeOffice::close(std::size_t index, int code, const std::string& reason) {
  impl_->peers.at(index)->close(code, reason);
}

bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vm::office::testing
