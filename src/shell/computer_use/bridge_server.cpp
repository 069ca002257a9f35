// The bridge's sockets: accept loop, one coroutine per connection, replies. The only translation
// unit of this folder that includes Asio.
#include "shell/computer_use/bridge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/crypto/crypto.h"
#include "shell/computer_use/bridge_protocol.h"
#include "shell/computer_use/capture.h"
#include "shell/computer_use/jobs.h"
#include "shell/computer_use/open_url.h"

namespace vm::shell::cu {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct DesktopBridge::Impl : std::enable_shared_from_this<DesktopBridge::Impl> {
  Impl(Desktop d, BridgeOptions o) : desktop(d), options(o), acceptor(io) {}

  Desktop desktop;
  BridgeOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::string url;
  std::string token;
  std::thread thread;
};

namespace {

using Impl = DesktopBridge::Impl;
using Clock = std::chrono::steady_clock;

// One read of at most 2048 bytes within the time-out; 0 for a failure, a time-out or the end.
// The read reports its error as a value: `||` waits for the first operation that succeeds, so
// a read failing with end-of-stream would otherwise sit out the whole time-out.
awaitable<std::size_t> readSome(tcp::socket& socket, std::array<char, bridge::kReadChunk>& chunk,
                                std::chrono::milliseconds timeout) {
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(timeout);
  try {
    auto race = socket.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable)) ||
                timer.async_wait(use_awaitable);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0) {
      auto [ec, n] = std::get<0>(outcome);
      if (!ec) co_return n;
    }
  } catch (const boost::system::system_error&) {
  }
  co_return 0;
}

awaitable<void> writeAll(tcp::socket& socket, std::string_view bytes) {
  if (bytes.empty()) co_return;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(use_awaitable));
  (void)ec;
  (void)n;
}

// Head and body are two complete writes; a failed write is ignored (the peer may be gone).
awaitable<void> reply(tcp::socket& socket, std::uint16_t status, std::string_view reason,
                      std::string_view body) {
  const std::string head = bridge::responseHead(status, reason, body.size());
  co_await writeAll(socket, head);
  co_await writeAll(socket, body);
}

// For a reply sent before the request was read whole (431, 401, 413): closing with unread bytes
// would reset the connection and could destroy the reply before the client reads it, so stop
// sending, let the client read, and drain what it still sends for a short while.
awaitable<void> lingerClose(tcp::socket& socket, std::chrono::milliseconds linger) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, bridge::kReadChunk> sink{};
  const auto deadline = Clock::now() + linger;
  std::size_t drained = 0;
  while (Clock::now() < deadline && drained < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::size_t n = co_await readSome(socket, sink, std::max(left, std::chrono::milliseconds(1)));
    if (n == 0) break;
    drained += n;
  }
  socket.close(ec);
}

// Runs `work` on a job thread and resumes on the bridge's I/O thread with its outcome.
// (Named locals around every co_await: GCC 12 mishandles non-trivial temporaries there.)
template <class T>
awaitable<JobOutcome<T>> awaitJob(std::shared_ptr<void> keepAlive, std::function<T()> work) {
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [work = std::move(work), executor, keepAlive](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto guard = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(executor);
    // The bridge (and its I/O context) stays alive until the job's outcome is delivered.
    runBlockingJob<T>(std::move(work), [shared, guard, keepAlive](JobOutcome<T> outcome) {
      asio::post(guard->get_executor(),
                 [shared, guard, keepAlive, outcome = std::move(outcome)]() mutable {
                   (*shared)(std::move(outcome));
                   guard->reset();
                 });
    });
  };
  JobOutcome<T> outcome =
      co_await asio::async_initiate<decltype(use_awaitable), void(JobOutcome<T>)>(
          std::move(initiation), use_awaitable);
  co_return outcome;
}

struct Request {
  bridge::RequestHead head;
  std::string body;
};

struct Reply {
  std::uint16_t status = 200;
  std::string reason = "OK";
  std::string body;
};

Reply failureReply(std::uint16_t status, std::string reason, std::string_view message) {
  return {status, std::move(reason), bridge::errorBody(message)};
}

awaitable<Reply> screenshotReply(Impl* impl) {
  DesktopBackend& backend = impl->desktop.backend;
  std::function<Result<ScreenshotResult>()> work = [&backend] {
    return captureScreenshot(backend);
  };
  std::shared_ptr<void> keep = impl->shared_from_this();
  auto outcome = co_await awaitJob<Result<ScreenshotResult>>(std::move(keep), std::move(work));
  if (!outcome.value) co_return failureReply(500, "Internal Server Error", outcome.error);
  if (!*outcome.value) co_return failureReply(500, "Internal Server Error", outcome.value->error);
  co_return Reply{200, "OK", serializeScreenshotResult(*outcome.value->value)};
}

awaitable<Reply> desktopActReply(Impl* impl, DesktopActionRequest request) {
  Desktop desktop = impl->desktop;
  std::function<Result<DesktopActionResult>()> work = [desktop,
                                                       request = std::move(request)]() mutable {
    return computerUseAct(desktop, std::move(request));
  };
  std::shared_ptr<void> keep = impl->shared_from_this();
  auto outcome = co_await awaitJob<Result<DesktopActionResult>>(std::move(keep), std::move(work));
  if (!outcome.value) co_return failureReply(500, "Internal Server Error", outcome.error);
  if (!*outcome.value) co_return failureReply(400, "Bad Request", outcome.value->error);
  co_return Reply{200, "OK", serializeDesktopActionResult(*outcome.value->value)};
}

awaitable<Reply> routeAndRun(Impl* impl, Request request) {
  auto route = bridge::routeBridgeRequest(request.head.method, request.head.path, request.body);
  if (auto* refusal = std::get_if<bridge::Refusal>(&route))
    co_return failureReply(refusal->status, "Error", refusal->message);
  if (std::holds_alternative<bridge::Health>(route))
    co_return Reply{200, "OK", std::string(bridge::kHealthBody)};
  if (auto* open = std::get_if<bridge::OpenUrl>(&route)) {
    // Only starts the browser and returns; fine on the I/O thread.
    Status opened = openExternalUrl(impl->desktop.backend, open->url);
    if (!opened) co_return failureReply(400, "Bad Request", opened.error);
    co_return Reply{200, "OK", bridge::openedBody(open->url)};
  }
  if (std::holds_alternative<bridge::Screenshot>(route)) {
    Reply shot = co_await screenshotReply(impl);
    co_return shot;
  }
  DesktopActionRequest act = std::move(std::get<bridge::DesktopAct>(route).request);
  Reply acted = co_await desktopActReply(impl, std::move(act));
  co_return acted;
}

awaitable<void> handleConnection(tcp::socket socket, Impl* impl) {
  const auto timeout = impl->options.readTimeout;
  std::string buffer;
  buffer.reserve(bridge::kInitialBuffer);
  std::array<char, bridge::kReadChunk> chunk{};
  std::size_t headEnd = std::string::npos;
  for (;;) {
    std::size_t n = co_await readSome(socket, chunk, timeout);
    if (n == 0) co_return;  // nothing complete arrived: close without a reply
    buffer.append(chunk.data(), n);
    if (buffer.size() >= 4 && (headEnd = buffer.find("\r\n\r\n")) != std::string::npos) break;
    if (buffer.size() > bridge::kMaxHeadBytes) {
      co_await reply(socket, 431, "Headers Too Large", bridge::kHeadTooLargeBody);
      co_await lingerClose(socket, impl->options.lingerTimeout);
      co_return;
    }
  }
  Request request{bridge::parseHead(std::string_view(buffer).substr(0, headEnd)), {}};
  if (!bridge::authorizeRequest(request.head.headers, impl->token)) {
    co_await reply(socket, 401, "Unauthorized", bridge::kUnauthorizedBody);
    co_await lingerClose(socket, impl->options.lingerTimeout);
    co_return;
  }
  const std::uint64_t length = bridge::contentLength(request.head.headers);
  if (length > bridge::kMaxBody) {
    co_await reply(socket, 413, "Payload Too Large", bridge::kTooLargeBody);
    co_await lingerClose(socket, impl->options.lingerTimeout);
    co_return;
  }
  request.body = buffer.substr(headEnd + 4);
  while (request.body.size() < length) {
    std::size_t n = co_await readSome(socket, chunk, timeout);
    if (n == 0) break;  // route what arrived
    request.body.append(chunk.data(), n);
  }
  if (request.body.size() > length) request.body.resize(static_cast<std::size_t>(length));
  Reply out = co_await routeAndRun(impl, std::move(request));
  co_await reply(socket, out.status, out.reason, out.body);
  boost::system::error_code ec;
  socket.close(ec);
}

// Coroutines hold the bridge by plain pointer: the bridge outlives its I/O thread, and frames
// left in the queue must not keep it alive.
awaitable<void> acceptLoop(Impl* impl) {
  asio::steady_timer backoff(impl->io);
  for (;;) {
    auto [ec] =
        co_await impl->acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(use_awaitable));
    if (ec) co_return;  // the bridge is being destroyed
    int fd =
        ::accept4(impl->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) continue;
      if (impl->options.onAcceptError) impl->options.onAcceptError(e);
      if (!acceptErrorIsTransient(e)) co_return;
      if (acceptErrorNeedsBackoff(e)) {
        backoff.expires_after(impl->options.acceptBackoff);
        co_await backoff.async_wait(asio::as_tuple(use_awaitable));
      }
      continue;
    }
    tcp::socket socket(impl->io);
    boost::system::error_code aec;
    socket.assign(tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);  // this connection is lost; the bridge goes on
      continue;
    }
    asio::co_spawn(impl->io, handleConnection(std::move(socket), impl), asio::detached);
  }
}

std::string systemText(int errnum) { return std::system_category().message(errnum); }

Result<std::string> makeToken() {
  try {
    return Result<std::string>::success(crypto::randomHex(32));
  } catch (const std::runtime_error&) {
    const int e = errno;  // what the failed getrandom left
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(e));
    return Result<std::string>::failure(std::string("CSPRNG hatası: 0x") + hex);
  }
}

// Close-on-exec and non-blocking from the first moment: no child the shell starts meanwhile
// inherits the listener.
Result<int> listenLoopback(std::uint16_t& port) {
  using R = Result<int>;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return R::failure("Masaüstü köprüsü dinlenemedi: " + systemText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return R::failure("Masaüstü köprüsü dinlenemedi: " + systemText(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return R::failure(systemText(e));
  }
  port = ntohs(addr.sin_port);
  return R::success(fd);
}

}  // namespace

bool acceptErrorIsTransient(int e) {
  return e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM || e == ENETDOWN ||
         e == ENOPROTOOPT || e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH ||
         e == EOPNOTSUPP || e == ENETUNREACH || acceptErrorNeedsBackoff(e);
}

bool acceptErrorNeedsBackoff(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

DesktopBridge::DesktopBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DesktopBridge::~DesktopBridge() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& DesktopBridge::url() const { return impl_->url; }
const std::string& DesktopBridge::token() const { return impl_->token; }

Result<std::unique_ptr<DesktopBridge>> DesktopBridge::start(Desktop desktop,
                                                            BridgeOptions options) {
  using R = Result<std::unique_ptr<DesktopBridge>>;
  auto token = makeToken();
  if (!token) return R::failure(token.error);
  std::uint16_t port = 0;
  auto fd = listenLoopback(port);
  if (!fd) return R::failure(fd.error);
  auto impl = std::make_shared<Impl>(desktop, options);
  boost::system::error_code ec;
  impl->acceptor.assign(tcp::v4(), *fd.value, ec);
  if (ec) {
    ::close(*fd.value);
    return R::failure(ec.message());
  }
  impl->token = std::move(*token.value);
  impl->url = "http://127.0.0.1:" + std::to_string(port);
  asio::co_spawn(impl->io, acceptLoop(impl.get()), asio::detached);
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return R::success(std::unique_ptr<DesktopBridge>(new DesktopBridge(std::move(impl))));
}

}  // namespace vm::shell::cu
