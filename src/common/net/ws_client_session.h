#pragma once
// The client side of one WebSocket connection, written once for any byte stream: internal to
// ws_client.cpp (plain TCP) and ws_client_tls.cpp (TLS), which instantiate it for their own
// stream in separate units. Pulls in Beast; never include it from a header.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "common/net/ws_client.h"
#include "common/net/ws_wire.h"
#include "common/text/url.h"

namespace vm::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr int kNoStatusClose = 1005;
inline constexpr int kAbnormalClose = 1006;
inline constexpr int kTooBigClose = 1009;
inline constexpr std::chrono::seconds kCloseGrace{5};
inline constexpr std::size_t kWriteBufferBytes = 64u << 10;

// Starts a wss:// connection (ws_client_tls.cpp).
std::shared_ptr<ClientSocket> connectTls(asio::io_context& io, vm::url::Parts url, Headers headers,
                                         const ClientOptions& options, ClientHandlers handlers);

struct Outgoing {
  std::string bytes;
  bool binary = false;
};

// One connection over a plain or TLS stream; the two differ only in the step between connecting
// and the upgrade (`secure`, defined by each stream's unit).
template <class Stream>
class ClientSession : public ClientSocket,
                      public std::enable_shared_from_this<ClientSession<Stream>> {
 public:
  template <class... StreamArgs>
  ClientSession(asio::io_context& io, vm::url::Parts url, Headers headers, ClientOptions options,
                ClientHandlers handlers, StreamArgs&&... streamArgs)
      : resolver_(io),
        deadline_(io),
        ws_(std::forward<StreamArgs>(streamArgs)...),
        url_(std::move(url)),
        headers_(std::move(headers)),
        options_(std::move(options)),
        handlers_(std::move(handlers)) {}

  void begin() {
    auto self = this->shared_from_this();
    deadline_.expires_after(options_.handshakeTimeout);
    deadline_.async_wait([self](beast::error_code ec) {
      if (!ec && !self->open_) self->abandon();
    });
    resolver_.async_resolve(
        url_.host.starts_with("[") ? url_.host.substr(1, url_.host.size() - 2) : url_.host,
        std::to_string(url_.port),
        [self](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec || self->abandoned_)
            return self->fail(self->abandoned_ ? "timeout" : "unresolved", kAbnormalClose, 0);
          beast::get_lowest_layer(self->ws_).async_connect(results, [self](beast::error_code ec2,
                                                                           const tcp::endpoint&) {
            if (ec2 || self->abandoned_) {
              const char* cause = self->abandoned_                              ? "timeout"
                                  : ec2 == asio::error::connection_refused ? "refused"
                                                                            : "unreachable";
              return self->fail(cause, kAbnormalClose, 0);
            }
            // Calls and answers are small frames: held back for coalescing, a second answer
            // waits for the peer's delayed acknowledgement of the first.
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
            self->secure();
          });
        });
  }

  void send(std::string text) override { enqueue(std::move(text), false); }
  void sendBinary(std::string bytes) override { enqueue(std::move(bytes), true); }

  std::size_t queuedBytes() const override { return queuedBytes_ + ws_.next_layer().unsentBytes(); }

  void close(int code, std::string reason) override {
    if (finished_ || closing_) return;
    if (!open_) return abandon();
    closing_ = true;
    auto self = this->shared_from_this();
    // A peer that never answers the close (or never takes the frames before it) must not keep
    // the connection forever.
    deadline_.expires_after(kCloseGrace);
    deadline_.async_wait([self](beast::error_code ec) {
      if (!ec && !self->finished_) self->abandon();
    });
    closeWith_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    // What was sent before the close still leaves, ahead of it.
    if (queue_.empty()) sendClose();
  }

  std::string closeReason() const override {
    if (!gaveUp_.empty()) return gaveUp_;
    const auto& reason = ws_.reason().reason;
    return std::string(reason.data(), reason.size());
  }

  std::string closeCause() const override { return cause_; }

 private:
  void secure();

  void upgrade() {
    auto self = this->shared_from_this();
    ws_.set_option(
        websocket::stream_base::decorator([headers = headers_](websocket::request_type& req) {
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    ws_.set_option(deflate);
    ws_.read_message_max(options_.maxMessageBytes);
    // A client masks every byte in a buffer of this size and writes it out before the next:
    // the default 4 KiB cut a folder listing into a dozen sends.
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.async_handshake(response_, url_.hostPort(),
                        options_.target.empty() ? url_.target() : options_.target,
                        [self](beast::error_code ec) { self->opened(ec); });
  }

  void opened(beast::error_code ec) {
    if (ec || abandoned_) {
      int status = response_.result_int();
      const bool refused = status != 0 && status != 101;
      return fail(abandoned_ ? "timeout" : refused ? "upgrade" : "lost", kAbnormalClose,
                  refused ? status : 0);
    }
    deadline_.cancel();
    open_ = true;
    // Beast's keep-alive: a ping after half the idle time, the connection dropped after all of
    // it without a byte from the peer (a half-open link, a peer that stopped reading).
    const bool pings = options_.idleTimeout.count() > 0;
    ws_.set_option(websocket::stream_base::timeout{
        websocket::stream_base::none(),
        pings ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    options_.idleTimeout)
              : websocket::stream_base::none(),
        pings});
    if (handlers_.onOpen) handlers_.onOpen();
    readNext();
  }

  void readNext() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::message_too_big) return self->fail("too-big", kTooBigClose, 0);
        const bool noPong = ec == beast::error::timeout || self->timedOut_;
        if (noPong && self->gaveUp_.empty()) self->gaveUp_ = kNoPongReason;
        if (ec == websocket::error::closed) {
          int code = self->ws_.reason().code;
          return self->fail(self->closing_ ? "" : "closed", code == 0 ? kNoStatusClose : code, 0);
        }
        return self->fail(self->closing_ ? "" : noPong ? "timeout" : "lost", kAbnormalClose, 0);
      }
      std::string payload = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!self->finished_ && self->handlers_.onMessage)
        self->handlers_.onMessage(std::move(payload));
      if (!self->finished_) self->readNext();
    });
  }

  void sendClose() {
    ws_.next_layer().release();
    ws_.async_close(closeWith_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) self->abandon();
    });
  }

  void enqueue(std::string bytes, bool binary) {
    if (!open_ || closing_ || abandoned_ || finished_) return;
    if (options_.maxQueuedBytes > 0 && queuedBytes() > options_.maxQueuedBytes) {
      gaveUp_ = kQueueFullReason;
      return abandon();  // the read side reports the close
    }
    queuedBytes_ += bytes.size();
    queue_.push_back({std::move(bytes), binary});
    // The first frame starts the writes once the running handler is done, so that the answers it
    // (and the handlers queued with it) produce go out together.
    if (queue_.size() == 1) {
      asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
        if (!self->queue_.empty() && !self->finished_) self->writeNext();
      });
    }
  }

  // Beast takes one message per write; the wire holds every frame but the queue's last, so the
  // queue reaches the socket as one write.
  void writeNext() {
    auto self = this->shared_from_this();
    ws_.text(!queue_.front().binary);
    ws_.next_layer().hold(queue_.size() > 1);
    ws_.async_write(asio::buffer(queue_.front().bytes), [self](beast::error_code ec, std::size_t) {
      if (!self->queue_.empty()) {
        self->queuedBytes_ -= self->queue_.front().bytes.size();
        self->queue_.pop_front();
      }
      if (ec) {
        // Beast hands its time-out to whichever operation looks first; the read reports it.
        if (ec == beast::error::timeout) self->timedOut_ = true;
        self->queue_.clear();
        self->queuedBytes_ = 0;
        self->ws_.next_layer().release();
        return;  // the read side sees the failure and reports the close
      }
      if (!self->queue_.empty()) return self->writeNext();
      if (self->closing_) return self->sendClose();
      self->ws_.next_layer().release();
    });
  }

  void abandon() {
    abandoned_ = true;
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void fail(const char* cause, int code, int upgradeStatus) {
    if (!finished_) cause_ = cause;
    finish(code, upgradeStatus);
  }

  void finish(int code, int upgradeStatus) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    queue_.clear();
    queuedBytes_ = 0;
    if (!abandoned_) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
    // Nothing follows the close: the handlers go with it, so an owner that keeps this socket and
    // captured itself in them is not kept alive by the socket.
    auto onClose = std::move(handlers_.onClose);
    handlers_ = {};
    if (onClose) onClose(code, upgradeStatus);
  }

  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  websocket::stream<detail::Wire<Stream>> ws_;
  vm::url::Parts url_;
  Headers headers_;
  ClientOptions options_;
  ClientHandlers handlers_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;
  bool open_ = false;
  bool closing_ = false;
  websocket::close_reason closeWith_;
  bool abandoned_ = false;
  bool finished_ = false;
  bool timedOut_ = false;  // a write saw the idle time-out before the read did
  std::string cause_;
  std::string gaveUp_;  // why this side dropped the connection, when it did
};

}  // namespace vm::ws::detail
