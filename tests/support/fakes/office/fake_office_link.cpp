#include "support/fakes/office/fake_office_link.h"

#include <boost/asio/io_context.hpp>
#include <deque>

#include "common/net/ws_server.h"
#include "support/ws_tls_listener.h"

namespace vm::office::testing {

namespace asio = boost::asio;

std::vector<vm::Json> FakeOfficeLink::Connection::messages() const {
  std::vector<vm::Json> out;
  for (const auto& frame : frames) {
    if (auto parsed = vm::json::parse(frame)) out.push_back(*parsed);
  }
  return out;
}

struct FakeOfficeLink::Impl {
  bool tls = false;
  int refuseStatus = 0;
  bool stall = false;
  std::deque<Connection> connections;  // deque: references stay valid as it grows
  std::vector<std::shared_ptr<vm::ws::ServerSocket>> peers;
  std::vector<std::shared_ptr<vm::ws::PendingUpgrade>> stalled;
  std::shared_ptr<vm::ws::Listener> listener;

  void upgrade(const std::shared_ptr<vm::ws::PendingUpgrade>& pending);
};

void FakeOfficeLink::Impl::upgrade(const std::shared_ptr<vm::ws::PendingUpgrade>& pending) {
  if (stall) {
    stalled.push_back(pending);
    return;
  }
  if (refuseStatus != 0) return pending->refuse(refuseStatus, "no");
  const vm::ws::Request& req = pending->request();
  Connection conn;
  conn.authorization = req.field("authorization").value_or("");
  conn.path = req.target;
  conn.deflateOffered =
      req.field("sec-websocket-extensions").value_or("").find("permessage-deflate") !=
      std::string::npos;
  connections.push_back(std::move(conn));
  Connection* record = &connections.back();
  vm::ws::ServerOptions options;
  options.maxMessageBytes = 0;
  options.deflate = true;
  vm::ws::ServerHandlers handlers;
  handlers.onOpen = [record](const std::shared_ptr<vm::ws::ServerSocket>&) { record->open = true; };
  handlers.onMessage = [record](vm::ws::ServerSocket&, std::string_view text) {
    record->frames.emplace_back(text);
  };
  handlers.onClose = [record](vm::ws::ServerSocket& socket) {
    record->closed = true;
    if (auto code = socket.peerCloseCode()) record->closeCode = *code;
  };
  peers.push_back(pending->accept(options, std::move(handlers)));
}

FakeOfficeLink::FakeOfficeLink(asio::io_context& io, std::string certPem, std::string keyPem)
    : impl_(std::make_shared<Impl>()) {
  impl_->tls = !certPem.empty() && !keyPem.empty();
  std::weak_ptr<Impl> weak = impl_;
  auto onUpgrade = [weak](std::shared_ptr<vm::ws::PendingUpgrade> pending) {
    if (auto impl = weak.lock()) impl->upgrade(pending);
  };
  impl_->listener = impl_->tls ? vm::testing::listenTls(io, {}, certPem, keyPem, onUpgrade)
                               : vm::ws::listen(io, {}, onUpgrade);
}

FakeOfficeLink::~FakeOfficeLink() { impl_->listener->close(); }

unsigned short FakeOfficeLink::port() const { return impl_->listener->port(); }
std::string FakeOfficeLink::panelUrl() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}
void FakeOfficeLink::refuseUpgradesWith(int status) { impl_->refuseStatus = status; }
void FakeOfficeLink::stallUpgrades(bool stall) { impl_->stall = stall; }
std::size_t FakeOfficeLink::connectionCount() const { return impl_->connections.size(); }
FakeOfficeLink::Connection& FakeOfficeLink::connection(std::size_t index) {
  return impl_->connections.at(index);
}
FakeOfficeLink::Connection& FakeOfficeLink::last() { return impl_->connections.back(); }
void FakeOfficeLink::sendText(std::size_t index, const std::string& text) {
  impl_->peers.at(index)->sendText(text);
}
void FakeOfficeLink::sendJson(std::size_t index, const vm::Json& message) {
  sendText(index, vm::json::dump(message));
}
void FakeOfficeLink::sendBinary(std::size_t index, const std::string& bytes) {
  impl_->peers.at(index)->sendBinary(bytes);
}
void FakeOfficeLink::close(std::size_t index, int code, const std::string& reason) {
  impl_->peers.at(index)->close(static_cast<std::uint16_t>(code), reason);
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
