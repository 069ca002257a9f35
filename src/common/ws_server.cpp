// The WebSocket server on Beast: the only translation unit that instantiates its server role.
#include "common/ws_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "common/jstext.h"
#include "common/ws_wire.h"

namespace vm::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::optional<std::string> Request::field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (beast::iequals(key, name)) return value;
  return std::nullopt;
}

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using HttpRequest = http::request<http::string_body>;

constexpr std::chrono::seconds kRequestTimeout{30};

Request fromHttp(const HttpRequest& req) {
  Request out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = req.version();
  for (const auto& field : req)
    out.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.isUpgrade = websocket::is_upgrade(req);
  return out;
}

HttpRequest toHttp(const Request& request) {
  HttpRequest req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(request.version);
  for (const auto& [name, value] : request.fields) req.insert(name, value);
  return req;
}

// The first subprotocol the client offers is echoed, as browsers refuse a handshake that offered
// protocols and got none back.
std::optional<std::string> firstProtocol(const Request& request) {
  auto offered = request.field("sec-websocket-protocol");
  if (!offered) return std::nullopt;
  std::string_view value = *offered;
  std::string first = js::trim(value.substr(0, value.find(',')));
  if (first.empty()) return std::nullopt;
  return first;
}

struct Outgoing {
  std::string bytes;
  bool binary = false;
};

template <class Next>
class Session : public ServerSocket, public std::enable_shared_from_this<Session<Next>> {
 public:
  Session(Next&& next, std::string_view alreadyRead, const ServerOptions& options,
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

 private:
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed) self->peerCloseCode_ = self->ws_.reason().code;
        return self->finish();
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->handlers_.onMessage) self->handlers_.onMessage(*self, text);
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
    ws_.async_write(asio::buffer(outbox_.front().bytes),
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

  websocket::stream<detail::Wire<Next>> ws_;
  beast::flat_buffer buffer_;
  ServerHandlers handlers_;
  std::deque<Outgoing> outbox_;
  std::optional<int> peerCloseCode_;
  bool writing_ = false;
  bool closeStarted_ = false;
  bool finished_ = false;
};

template <class Next>
class Pending : public PendingUpgrade, public std::enable_shared_from_this<Pending<Next>> {
 public:
  explicit Pending(Next&& next) : stream_(std::move(next)) {}
  ~Pending() override {
    if (answered_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  // Reads the request, then hands itself to `done`.
  void read(std::function<void(std::shared_ptr<PendingUpgrade>)> done) {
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

  // Over TLS, the handshake comes before the request.
  void tlsHandshake(std::function<void(std::shared_ptr<PendingUpgrade>)> done) {
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = this->shared_from_this(), done](beast::error_code ec) {
                              if (!ec) self->read(done);
                            });
  }

  const Request& request() const override { return request_; }

  std::shared_ptr<ServerSocket> accept(const ServerOptions& options,
                                       ServerHandlers handlers) override {
    if (answered_) return nullptr;
    answered_ = true;
    const auto rest = buffer_.data();
    auto session = std::make_shared<Session<Next>>(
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
                            .shutdown(tcp::socket::shutdown_both, ignored);
                      });
  }

 private:
  Next stream_;
  beast::flat_buffer buffer_;
  HttpRequest http_;
  Request request_;
  bool answered_ = false;
};

class ListenerImpl : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  using OnUpgrade = std::function<void(std::shared_ptr<PendingUpgrade>)>;

  ListenerImpl(asio::io_context& io, const ListenOptions& options, OnUpgrade onUpgrade)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address(options.address), options.port)),
        port_(acceptor_.local_endpoint().port()),
        onUpgrade_(std::move(onUpgrade)) {
    if (!options.tlsCertPem.empty() && !options.tlsKeyPem.empty()) {
      tls_ = std::make_shared<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(options.tlsCertPem));
      tls_->use_private_key(asio::buffer(options.tlsKeyPem), ssl::context::pem);
    }
  }

  std::uint16_t port() const override { return port_; }

  void close() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

  void acceptNext() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (self->closed_ || ec == asio::error::operation_aborted) return;
      if (!ec) self->serve(std::move(socket));
      self->acceptNext();
    });
  }

 private:
  void serve(tcp::socket socket) {
    // Small request/answer frames: waiting to coalesce them only adds latency.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::weak_ptr<ListenerImpl> weak = shared_from_this();
    auto deliver = [weak](std::shared_ptr<PendingUpgrade> pending) {
      auto self = weak.lock();
      if (self && !self->closed_) self->onUpgrade_(std::move(pending));
    };
    if (!tls_) {
      auto pending = std::make_shared<Pending<PlainStream>>(PlainStream(std::move(socket)));
      return pending->read(deliver);
    }
    auto pending = std::make_shared<Pending<TlsStream>>(TlsStream(std::move(socket), *tls_));
    pending->tlsHandshake(deliver);
  }

  tcp::acceptor acceptor_;
  std::uint16_t port_;
  OnUpgrade onUpgrade_;
  std::shared_ptr<ssl::context> tls_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Listener> listen(asio::io_context& io, const ListenOptions& options,
                                 std::function<void(std::shared_ptr<PendingUpgrade>)> onUpgrade) {
  auto listener = std::make_shared<ListenerImpl>(io, options, std::move(onUpgrade));
  listener->acceptNext();
  return listener;
}

std::shared_ptr<ServerSocket> acceptUpgrade(tcp::socket socket, std::string_view alreadyRead,
                                            const Request& request, const ServerOptions& options,
                                            ServerHandlers handlers) {
  auto session = std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)), alreadyRead,
                                                        options, std::move(handlers));
  session->accept(request);
  return session;
}

}  // namespace vm::ws
