#pragma once
// One extension WebSocket on Beast (internal to the bridge: this header pulls in Beast).
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runner/extension/browser_calls.h"

namespace vm::extension {

class WsSession;

// The connection under an extension socket. A client may send its first frames in the same
// packet as the upgrade request, so the bytes the HTTP reader already took past the request are
// read first, then the socket's own.
class HandedStream : public boost::beast::buffered_read_stream<boost::beast::tcp_stream,
                                                               boost::beast::flat_buffer> {
 public:
  using buffered_read_stream::buffered_read_stream;
};

// The closing handshake ends with the TCP connection's own teardown.
void teardown(boost::beast::role_type role, HandedStream& stream, boost::beast::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, HandedStream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// How a session reports to its bridge; every hook runs on the io thread.
struct WsHooks {
  std::function<void(const std::shared_ptr<WsSession>&)> opened;  // handshake done
  std::function<void(WsSession&, std::string_view)> message;      // text or binary, as text
  std::function<void(WsSession&)> finished;                       // closed, failed or cut
};

class WsSession : public ExtensionSocket, public std::enable_shared_from_this<WsSession> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // `alreadyRead`: what the HTTP reader took from the connection past the upgrade request.
  // maxMessageBytes 0 keeps Beast's default limit.
  WsSession(boost::beast::tcp_stream&& stream, const boost::beast::flat_buffer& alreadyRead,
            WsHooks hooks, std::size_t maxMessageBytes = 0);
  ~WsSession() override;

  // Completes the opening handshake for `request` (already read from the connection).
  void accept(Request request);

  bool isOpen() const override;
  void sendText(std::string text) override;
  void close(std::uint16_t code, std::string reason) override;
  void cut();  // drop the connection without a closing handshake

 private:
  void read();
  void writeNext();
  void finish();

  boost::beast::websocket::stream<HandedStream> ws_;
  boost::beast::flat_buffer buffer_;
  WsHooks hooks_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closeStarted_ = false;
  bool finished_ = false;
};

}  // namespace vm::extension
