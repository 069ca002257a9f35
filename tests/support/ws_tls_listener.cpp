// The server session over TLS: instantiated here, in test code built without optimisation,
// rather than in the product's ws_server.cpp.
#include "support/ws_tls_listener.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/net/ws_server_session.h"

namespace vm::ws::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template class ServerSession<TlsStream>;
template class Pending<TlsStream>;

}  // namespace vm::ws::detail

namespace vm::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using ws::detail::Deliver;
using ws::detail::Pending;
using ws::detail::TlsStream;

std::shared_ptr<ws::Listener> listenTls(
    asio::io_context& io, const ws::ListenOptions& options, const std::string& certPem,
    const std::string& keyPem, std::function<void(std::shared_ptr<ws::PendingUpgrade>)> onUpgrade) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls->use_certificate_chain(asio::buffer(certPem));
  tls->use_private_key(asio::buffer(keyPem), ssl::context::pem);
  return ws::detail::listenWith(
      io, options,
      [tls](asio::ip::tcp::socket socket, const Deliver& deliver) {
        auto pending = std::make_shared<Pending<TlsStream>>(TlsStream(std::move(socket), *tls));
        boost::beast::get_lowest_layer(pending->stream())
            .expires_after(ws::detail::kRequestTimeout);
        pending->stream().async_handshake(ssl::stream_base::server,
                                          [pending, deliver](boost::beast::error_code ec) {
                                            if (!ec) pending->read(deliver);
                                          });
      },
      std::move(onUpgrade));
}

}  // namespace vm::testing
