// The WebSocket server on Beast over plain TCP: the product's only instantiation of the server
// role (the tests' TLS listener instantiates the same session for its own stream).
#include "common/net/ws_server.h"

#include <boost/asio/io_context.hpp>

#include "common/net/ws_server_session.h"
#include "common/text/jstext.h"

namespace vm::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::optional<std::string> Request::field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (beast::iequals(key, name)) return value;
  return std::nullopt;
}

namespace detail {

using PlainStream = beast::tcp_stream;

template class ServerSession<PlainStream>;
template class Pending<PlainStream>;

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

std::optional<std::string> firstProtocol(const Request& request) {
  auto offered = request.field("sec-websocket-protocol");
  if (!offered) return std::nullopt;
  std::string_view value = *offered;
  std::string first = js::trim(value.substr(0, value.find(',')));
  if (first.empty()) return std::nullopt;
  return first;
}

namespace {

class ListenerImpl : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  using Serve = std::function<void(tcp::socket, const Deliver&)>;

  ListenerImpl(asio::io_context& io, const ListenOptions& options, Serve serve, Deliver onUpgrade)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address(options.address), options.port)),
        port_(acceptor_.local_endpoint().port()),
        serve_(std::move(serve)),
        onUpgrade_(std::move(onUpgrade)) {}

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
    serve_(std::move(socket), [weak](std::shared_ptr<PendingUpgrade> pending) {
      auto self = weak.lock();
      if (self && !self->closed_) self->onUpgrade_(std::move(pending));
    });
  }

  tcp::acceptor acceptor_;
  std::uint16_t port_;
  Serve serve_;
  Deliver onUpgrade_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Listener> listenWith(asio::io_context& io, const ListenOptions& options,
                                     std::function<void(tcp::socket, const Deliver&)> serve,
                                     Deliver onUpgrade) {
  auto listener =
      std::make_shared<ListenerImpl>(io, options, std::move(serve), std::move(onUpgrade));
  listener->acceptNext();
  return listener;
}

}  // namespace detail

std::shared_ptr<Listener> listen(asio::io_context& io, const ListenOptions& options,
                                 std::function<void(std::shared_ptr<PendingUpgrade>)> onUpgrade) {
  return detail::listenWith(
      io, options,
      [](tcp::socket socket, const detail::Deliver& deliver) {
        auto pending = std::make_shared<detail::Pending<detail::PlainStream>>(
            detail::PlainStream(std::move(socket)));
        pending->read(deliver);
      },
      std::move(onUpgrade));
}

std::shared_ptr<ServerSocket> acceptUpgrade(tcp::socket socket, std::string_view alreadyRead,
                                            const Request& request, const ServerOptions& options,
                                            ServerHandlers handlers) {
  auto session = std::make_shared<detail::ServerSession<detail::PlainStream>>(
      detail::PlainStream(std::move(socket)), alreadyRead, options, std::move(handlers));
  session->accept(request);
  return session;
}

}  // namespace vm::ws
