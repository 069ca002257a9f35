#pragma once
// A wss:// listener for tests that play a TLS server (the fake office): the product's own
// listener is plain, so the TLS server role is built only into test programs. Same contract as
// vm::ws::listen, with the connection's TLS handshake done before its request is read.
#include <functional>
#include <memory>
#include <string>

#include "common/net/ws_server.h"

namespace vm::testing {

// Throws like vm::ws::listen, and for a certificate chain or key that does not load.
std::shared_ptr<ws::Listener> listenTls(
    boost::asio::io_context& io, const ws::ListenOptions& options, const std::string& certPem,
    const std::string& keyPem, std::function<void(std::shared_ptr<ws::PendingUpgrade>)> onUpgrade);

}  // namespace vm::testing
