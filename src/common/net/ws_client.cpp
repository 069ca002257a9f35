// The WebSocket client on Beast over plain TCP, and the one entry for both schemes; the TLS
// session is compiled in ws_client_tls.cpp, so the two heavy instantiations build apart.
#include "common/net/ws_client.h"

#include <stdexcept>

#include "common/net/ws_client_session.h"

namespace vm::ws {
namespace detail {

using PlainStream = beast::tcp_stream;

template <>
void ClientSession<PlainStream>::secure() {
  upgrade();
}

template class ClientSession<PlainStream>;

}  // namespace detail

std::shared_ptr<ClientSocket> connect(boost::asio::io_context& io, const std::string& url,
                                      Headers headers, const ClientOptions& options,
                                      ClientHandlers handlers) {
  auto parts = vm::url::parse(url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss")) {
    throw std::invalid_argument("geçersiz WebSocket adresi: " + url);
  }
  if (parts->scheme == "wss") {
    return detail::connectTls(io, *parts, std::move(headers), options, std::move(handlers));
  }
  auto session = std::make_shared<detail::ClientSession<detail::PlainStream>>(
      io, *parts, std::move(headers), options, std::move(handlers), io);
  session->begin();
  return session;
}

}  // namespace vm::ws
