// The WebSocket client's TLS session (wss://): server names, certificate and host checks.
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/net/ws_client_session.h"

namespace vm::ws::detail {

namespace ssl = asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

std::shared_ptr<ssl::context> makeTlsContext(const std::string& extraCaFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  if (!extraCaFile.empty()) ctx->load_verify_file(extraCaFile);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace

template <>
void ClientSession<TlsStream>::secure() {
  auto& tls = ws_.next_layer().next_layer();
  std::string host = url_.host;
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  // Server names carry DNS names only; an address literal is checked against the certificate's
  // IP entries instead.
  beast::error_code notAnAddress;
  asio::ip::make_address(host, notAnAddress);
  if (notAnAddress && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
    return fail("tls", kAbnormalClose, 0);
  }
  tls.set_verify_callback(ssl::host_name_verification(host));
  auto self = shared_from_this();
  tls.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
    if (ec || self->abandoned_) return self->fail(self->abandoned_ ? "timeout" : "tls", kAbnormalClose, 0);
    self->upgrade();
  });
}

template class ClientSession<TlsStream>;

std::shared_ptr<ClientSocket> connectTls(asio::io_context& io, vm::url::Parts url, Headers headers,
                                         const ClientOptions& options, ClientHandlers handlers) {
  // The context lives as long as the session's stream refers to it.
  auto ctx = makeTlsContext(options.extraCaFile);
  auto session = std::shared_ptr<ClientSession<TlsStream>>(
      new ClientSession<TlsStream>(io, url, std::move(headers), options, std::move(handlers), io,
                                   *ctx),
      [ctx](auto* p) { delete p; });
  session->begin();
  return session;
}

}  // namespace vm::ws::detail
