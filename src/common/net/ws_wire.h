#pragma once
// The byte stream under every WebSocket of ws_client.cpp and ws_server.cpp (internal to them and
// their tests: this header pulls in Asio and a little of Beast).
//
// Reads first return the bytes an HTTP reader already took past the upgrade request, then the
// connection's own. Writes are gathered: while one socket write is in flight, the frames written
// after it are collected and leave together in the next single write, so a burst of small answers
// costs one send instead of one per frame; a writer that knows more frames follow may hold them
// back until its last one. A write completes once its bytes are taken; a socket
// error fails the writes that follow it (the read side reports the broken connection).
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::ws::detail {

// Bytes held for the next write at most; past it a writer waits for the socket (bounds memory
// for a large message while keeping small bursts together).
inline constexpr std::size_t kGatherLimit = 256u << 10;

template <class Next>
class Wire {
 public:
  using executor_type = typename Next::executor_type;
  using error_code = boost::system::error_code;

  template <class... Args>
  explicit Wire(Args&&... args) : next_(std::forward<Args>(args)...) {}
  ~Wire() {
    if (state_) state_->gone = true;
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Bytes already read from the connection that belong to the WebSocket stream.
  void preload(std::string_view bytes) { state_->prefix.append(bytes); }

  // Bytes taken from writers and not yet written to the socket.
  std::size_t unsentBytes() const {
    return state_->pending.size() + state_->sending.size() - state_->sent;
  }
  // Socket writes started so far (one per gathered batch).
  std::size_t socketWrites() const { return state_->writes; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    State& s = *state_;
    if (s.prefixRead < s.prefix.size()) {
      const std::size_t n =
          boost::asio::buffer_copy(buffers, boost::asio::buffer(s.prefix) + s.prefixRead);
      s.prefixRead += n;
      if (s.prefixRead == s.prefix.size()) {
        std::string().swap(s.prefix);
        s.prefixRead = 0;
      }
      return complete(std::forward<Handler>(handler), error_code(), n);
    }
    next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    State& s = *state_;
    if (s.failed) return complete(std::forward<Handler>(handler), s.failed, 0);
    // Held bytes leave once the batch is full, whether or not the writer let go.
    if (!s.flushing && s.pending.size() >= kGatherLimit) flush(state_, next_);
    const std::size_t size = boost::asio::buffer_size(buffers);
    const std::size_t room = s.pending.size() < kGatherLimit ? kGatherLimit - s.pending.size() : 0;
    if (room == 0 && size > 0) {
      // Retried once the batch in flight is out.
      auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
      s.waiters.push_back([this, buffers, held] { async_write_some(buffers, std::move(*held)); });
      return;
    }
    const std::size_t n = std::min(size, room);
    const std::size_t at = s.pending.size();
    s.pending.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(s.pending.data() + at, n), buffers, n);
    if (!s.flushing && !s.held) flush(state_, next_);
    complete(std::forward<Handler>(handler), error_code(), n);
  }

  // A writer that knows more frames follow holds the bytes it writes, so that the frames leave
  // together with the last one (written after hold(false)) in one send. release() lets go and
  // sends what waits.
  void hold(bool on) { state_->held = on; }
  void release() {
    State& s = *state_;
    s.held = false;
    if (!s.flushing && !s.failed && !s.pending.empty()) flush(state_, next_);
  }

  // Runs `then` once every taken byte is written (or the connection failed).
  void afterDrain(std::function<void()> then) {
    release();
    if (!state_->flushing) return then();
    state_->drained.push_back(std::move(then));
  }

 private:
  struct State {
    std::string prefix;
    std::size_t prefixRead = 0;
    std::vector<char> pending;  // taken, waiting for the write in flight
    std::vector<char> sending;  // the write in flight
    std::size_t sent = 0;       // of `sending`, already written
    bool flushing = false;
    bool held = false;  // taken bytes wait for the writer's next ones
    bool gone = false;  // the Wire was destroyed; a late completion touches nothing else
    error_code failed;
    std::size_t writes = 0;
    std::vector<std::function<void()>> waiters;
    std::vector<std::function<void()>> drained;
  };

  template <class Handler>
  void complete(Handler&& handler, error_code ec, std::size_t n) {
    // Never inline: Beast's loops would recurse on every frame.
    boost::asio::post(next_.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  static void flush(const std::shared_ptr<State>& state, Next& next) {
    State& s = *state;
    s.sending.swap(s.pending);
    s.pending.clear();
    s.sent = 0;
    s.flushing = true;
    ++s.writes;
    writeSome(state, next);
  }

  // The whole batch in each attempt (one send), again from where a partial write stopped.
  static void writeSome(const std::shared_ptr<State>& state, Next& next) {
    State& s = *state;
    next.async_write_some(boost::asio::buffer(s.sending.data() + s.sent, s.sending.size() - s.sent),
                          [state, &next](error_code ec, std::size_t n) {
                            State& s = *state;
                            s.sent += n;
                            if (!ec && !s.gone && s.sent < s.sending.size())
                              return writeSome(state, next);
                            s.sending.clear();
                            s.sent = 0;
                            if (ec && !s.failed) s.failed = ec;
                            if (!s.gone && !s.failed && !s.pending.empty() && !s.held) {
                              flush(state, next);
                            } else {
                              s.flushing = false;
                              if (s.failed) s.pending.clear();
                            }
                            if (s.gone) return;
                            for (auto& waiter : std::exchange(s.waiters, {})) waiter();
                            if (!s.flushing && s.pending.empty())
                              for (auto& then : std::exchange(s.drained, {})) then();
                          });
  }

  Next next_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The closing handshake ends with the connection's own teardown, after the gathered bytes (the
// close frame among them) are out.
template <class Next>
void teardown(boost::beast::role_type role, Wire<Next>& wire, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, wire.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, Wire<Next>& wire, Handler&& handler) {
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  wire.afterDrain([role, &wire, held] {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, wire.next_layer(), std::move(*held));
  });
}

}  // namespace vm::ws::detail
