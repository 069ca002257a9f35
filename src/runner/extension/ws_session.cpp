#include "runner/extension/ws_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "common/jstext.h"

namespace vm::extension {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// The first subprotocol the client offers is echoed, as browsers refuse a handshake that offered
// protocols and got none back.
std::optional<std::string> firstProtocol(const WsSession::Request& request) {
  auto it = request.find(http::field::sec_websocket_protocol);
  if (it == request.end()) return std::nullopt;
  std::string_view value = it->value();
  std::string first = js::trim(value.substr(0, value.find(',')));
  if (first.empty()) return std::nullopt;
  return first;
}

}  // namespace

void teardown(beast::role_type role, HandedStream& stream, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

WsSession::WsSession(beast::tcp_stream&& stream, const beast::flat_buffer& alreadyRead,
                     WsHooks hooks, std::size_t maxMessageBytes)
    : ws_(std::move(stream)), hooks_(std::move(hooks)) {
  if (maxMessageBytes) ws_.read_message_max(maxMessageBytes);
  auto& pending = ws_.next_layer().buffer();
  pending.commit(boost::asio::buffer_copy(pending.prepare(alreadyRead.size()), alreadyRead.data()));
}

WsSession::~WsSession() = default;

void WsSession::accept(Request request) {
  beast::get_lowest_layer(ws_).expires_never();
  // Handshake and closing handshake limited to 30 s; an idle extension may stay.
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto protocol = firstProtocol(request);
  ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
    res.erase(http::field::server);
    if (protocol && res.result() == http::status::switching_protocols)
      res.set(http::field::sec_websocket_protocol, *protocol);
  }));
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->finish();
    if (self->hooks_.opened) self->hooks_.opened(self);
    self->read();
  });
}

bool WsSession::isOpen() const { return !finished_ && !closeStarted_ && ws_.is_open(); }

void WsSession::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->finish();
    std::string text = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    if (self->hooks_.message) self->hooks_.message(*self, text);
    self->read();
  });
}

void WsSession::sendText(std::string text) {
  if (!isOpen()) return;
  outbox_.push_back(std::move(text));
  if (!writing_) writeNext();
}

void WsSession::writeNext() {
  if (outbox_.empty() || finished_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  ws_.text(true);
  ws_.async_write(boost::asio::buffer(outbox_.front()),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    self->outbox_.pop_front();
                    if (ec) {
                      self->outbox_.clear();
                      self->writing_ = false;
                      return;
                    }
                    self->writeNext();
                  });
}

void WsSession::close(std::uint16_t code, std::string reason) {
  if (closeStarted_ || finished_) return;
  closeStarted_ = true;
  websocket::close_reason why;
  if (code != 0) why = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
  // The read loop ends when the peer's close frame (or the time-out) arrives.
  ws_.async_close(why, [self = shared_from_this()](beast::error_code ec) {
    if (ec) self->cut();
  });
}

void WsSession::cut() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void WsSession::finish() {
  if (finished_) return;
  finished_ = true;
  cut();
  if (hooks_.finished) hooks_.finished(*this);
}

}  // namespace vm::extension
