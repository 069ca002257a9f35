// The bridge's transport on Beast: the listener, one HTTP session per connection (keep-alive),
// the hand-over of upgrade requests to the extension socket, and the orderly close.
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "common/async/scheduler.h"
#include "common/crypto/crypto.h"
#include "common/net/ws_server.h"
#include "common/text/jstext.h"
#include "runner/base/exec_error.h"
#include "runner/extension/bridge_auth.h"
#include "runner/extension/bridge_routes.h"
#include "runner/extension/extension_bridge.h"
#include "runner/extension/url_reader.h"

namespace vm::extension {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class HttpSession;

using Request = http::request<http::string_body>;

// An extension socket as the call table sees it, over one server WebSocket.
class BridgeSocket final : public ExtensionSocket {
 public:
  bool isOpen() const override { return ws && ws->isOpen(); }
  void sendText(std::string text) override {
    if (ws) ws->sendText(std::move(text));
  }
  void close(std::uint16_t code, std::string reason) override {
    if (ws) ws->close(code, std::move(reason));
  }
  void cut() {
    if (ws) ws->cut();
  }

  std::shared_ptr<vm::ws::ServerSocket> ws;
};

struct ExtensionBridge::Impl : std::enable_shared_from_this<ExtensionBridge::Impl> {
  enum class Phase { Running, Closing, Closed };

  Impl(asio::io_context& io, std::shared_ptr<BridgeState> state)
      : io(io), state(std::move(state)), acceptor(io), acceptPause(io) {}

  void accept();
  void acceptLater();
  void sessionStarted(const std::shared_ptr<HttpSession>& session);
  void sessionEnded(HttpSession* session, bool authenticated);
  void sessionAuthenticated();
  void upgrade(beast::tcp_stream&& stream, const beast::flat_buffer& alreadyRead,
               const Request& request);
  void beginClose(std::function<void()> done);
  void advanceClose();
  void abort();

  asio::io_context& io;
  std::shared_ptr<BridgeState> state;
  tcp::acceptor acceptor;
  asio::steady_timer acceptPause;
  std::string url;
  std::string wsUrl;
  Phase phase = Phase::Running;
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> httpSessions;
  // Connections that have not yet shown the token, oldest first (may hold ended or since
  // authenticated ones), and how many of them are open.
  std::deque<std::weak_ptr<HttpSession>> waitingForToken;
  std::size_t unauthenticated = 0;
  // Until each one's close: the sockets answer calls made on any of them.
  std::unordered_map<BridgeSocket*, std::shared_ptr<BridgeSocket>> wsSessions;
  std::vector<std::function<void()>> closeWaiters;
  std::shared_ptr<Impl> keepAlive;  // while closing, so close completes without the handle
};

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
// Any local process can connect: one that has not shown the token gets a few seconds for each
// request header, and only so many such connections stay open (the oldest gives way), so idle
// connections cannot take the runner's descriptors. The extension's own connections hold the
// token and keep the longer keep-alive wait.
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kKeepAliveTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxUnauthenticated = 64;
// Out of descriptors, a listener that retries at once only spins: it waits this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);
constexpr std::size_t kDrainLimit = 1024 * 1024;
const char* const kRawUnauthorized = "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n";

std::optional<std::string> firstField(const Request& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

// Repeated fields read as one value joined by ", ", as Node hands them to a server.
std::optional<std::string> joinedField(const Request& req, std::string_view name) {
  std::optional<std::string> out;
  for (auto [it, end] = req.equal_range(name); it != end; ++it) {
    if (out)
      *out += ", ";
    else
      out.emplace();
    *out += std::string(it->value());
  }
  return out;
}

bool hasToken(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (js::toLowerAscii(js::trim(list.substr(start, comma - start))) == token) return true;
    start = comma + 1;
  }
  return false;
}

bool asksForUpgrade(const Request& req) {
  auto connection = joinedField(req, "connection");
  return req.find(http::field::upgrade) != req.end() && connection &&
         hasToken(*connection, "upgrade");
}

bool tokenPresented(const BridgeState& state, const Request& req, std::string_view query) {
  const std::string presented = extractToken(firstField(req, "authorization"),
                                             joinedField(req, "x-velmoran-bridge-token"), query);
  return constantTimeTokenMatch(presented, state.token);
}

}  // namespace

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::weak_ptr<ExtensionBridge::Impl> bridge)
      : stream_(std::move(socket)), bridge_(std::move(bridge)) {}

  ~HttpSession() {
    if (auto bridge = bridge_.lock()) bridge->sessionEnded(this, authenticated_);
  }

  bool authenticated() const { return authenticated_; }

  void start() { readHeader(); }

  void cut() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void readHeader();
  void onHeader(beast::error_code ec);
  void handleRequest(ExtensionBridge::Impl& bridge);
  void handleUpgrade(ExtensionBridge::Impl& bridge);
  void readBody(Route route);
  void onBody(Route route, beast::error_code ec);
  void reply(unsigned status, const Json* body, bool forceClose = false);
  void writeRaw(const char* bytes);
  void lingeringClose();
  void drain();
  bool checkToken(ExtensionBridge::Impl& bridge, std::string_view query);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::weak_ptr<ExtensionBridge::Impl> bridge_;
  std::optional<std::string> corsOrigin_;
  std::shared_ptr<http::response<http::string_body>> response_;
  std::array<char, 8192> drainBuffer_{};
  std::size_t drained_ = 0;
  bool authenticated_ = false;
};

bool HttpSession::checkToken(ExtensionBridge::Impl& bridge, std::string_view query) {
  if (!tokenPresented(*bridge.state, parser_->get(), query)) return false;
  if (!authenticated_) {
    authenticated_ = true;
    bridge.sessionAuthenticated();
  }
  return true;
}

void HttpSession::readHeader() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);  // only the routes that read a body set a limit
  corsOrigin_.reset();
  stream_.expires_after(authenticated_ ? kKeepAliveTimeout : kHeaderTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpSession::onHeader(beast::error_code ec) {
  if (ec) {
    // A malformed request gets the plain refusal; a peer that went away gets nothing.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return writeRaw(
          ec == http::error::header_limit
              ? "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n"
              : "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    return cut();
  }
  auto bridge = bridge_.lock();
  if (!bridge || bridge->phase != ExtensionBridge::Impl::Phase::Running) return cut();
  if (asksForUpgrade(parser_->get())) return handleUpgrade(*bridge);
  handleRequest(*bridge);
}

void HttpSession::handleRequest(ExtensionBridge::Impl& bridge) {
  const Request& req = parser_->get();
  const BridgeState& state = *bridge.state;
  if (auto origin = joinedField(req, "origin");
      origin && originAllowed(*origin, state.originPrefixes))
    corsOrigin_ = origin;
  if (req.method_string() == "OPTIONS") return reply(204, nullptr);
  auto target = readRequestTarget(req.target());
  if (!target) {
    const Json body = errorReply(400, "geçersiz istek adresi").body;
    return reply(400, &body);
  }
  if (!checkToken(bridge, target->query)) {
    const Json body = errorReply(401, "yetkisiz köprü isteği").body;
    return reply(401, &body);
  }
  const Route route = matchRoute(req.method_string(), target->pathname);
  if (routeReadsBody(route)) return readBody(route);
  onBody(route, {});
}

void HttpSession::readBody(Route route) {
  auto length = parser_->content_length();
  if (length && *length > kMaxBodyBytes) return onBody(route, http::error::body_limit);
  parser_->body_limit(kMaxBodyBytes);
  if (parser_->is_done()) return onBody(route, {});
  stream_.expires_after(std::chrono::seconds(300));
  auto read = [self = shared_from_this(), route] {
    http::async_read(self->stream_, self->buffer_, *self->parser_,
                     [self, route](beast::error_code ec, std::size_t) { self->onBody(route, ec); });
  };
  auto expect = parser_->get().find(http::field::expect);
  if (expect == parser_->get().end() || js::toLowerAscii(expect->value()) != "100-continue")
    return read();
  static const char continueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(stream_, asio::buffer(continueLine, sizeof continueLine - 1),
                    [self = shared_from_this(), read](beast::error_code ec, std::size_t) {
                      if (ec) return self->cut();
                      read();
                    });
}

void HttpSession::onBody(Route route, beast::error_code ec) {
  if (ec == http::error::body_limit) {
    const Json body = errorReply(400, "köprü istek gövdesi 512 KB sınırını aşıyor").body;
    return reply(400, &body, true);
  }
  if (ec) return cut();
  auto bridge = bridge_.lock();
  if (!bridge) return cut();
  Json body = Json::object();
  if (routeReadsBody(route)) {
    try {
      body = parseJsonBody(parser_->get().body());
    } catch (const std::exception& e) {
      const Json error = errorReply(400, e.what()).body;
      return reply(400, &error);
    }
    parser_->get().body().clear();
  }
  serveRoute(bridge->state, route, std::move(body), bridge->io,
             [self = shared_from_this()](RouteReply r) { self->reply(r.status, &r.body); });
}

void HttpSession::reply(unsigned status, const Json* body, bool forceClose) {
  const Request& req = parser_->get();
  response_ =
      std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  auto& res = *response_;
  if (body) res.set(http::field::content_type, "application/json; charset=utf-8");
  if (corsOrigin_) {
    res.set("access-control-allow-origin", *corsOrigin_);
    res.set("vary", "Origin");
    res.set("access-control-allow-headers", "Authorization, Content-Type, X-Velmoran-Bridge-Token");
    res.set("access-control-allow-methods", "GET, POST, DELETE, OPTIONS");
  }
  if (body) res.body() = json::dump(*body);
  // An unread body cannot be skipped safely, so such a connection ends with this reply.
  res.keep_alive(req.keep_alive() && parser_->is_done() && !forceClose);
  res.prepare_payload();
  stream_.expires_after(std::chrono::seconds(60));
  http::async_write(stream_, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->cut();
    if (self->response_->keep_alive()) return self->readHeader();
    self->lingeringClose();
  });
}

void HttpSession::writeRaw(const char* bytes) {
  asio::async_write(stream_, asio::buffer(bytes, std::strlen(bytes)),
                    [self = shared_from_this()](beast::error_code, std::size_t) { self->cut(); });
}

// Half-close, then read and discard what the client still sends, so our reply is not lost to a
// reset caused by unread data; bounded in bytes and time.
void HttpSession::lingeringClose() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(std::chrono::seconds(5));
  drain();
}

void HttpSession::drain() {
  stream_.async_read_some(asio::buffer(drainBuffer_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kDrainLimit) return self->cut();
                            self->drain();
                          });
}

void HttpSession::handleUpgrade(ExtensionBridge::Impl& bridge) {
  const Request& req = parser_->get();
  const auto target = readRequestTarget(req.target());
  const auto origin = joinedField(req, "origin");
  const bool originOk =
      !origin || origin->empty() || originAllowed(*origin, bridge.state->originPrefixes);
  if (!target || target->pathname != "/v1/ws" || !originOk || !checkToken(bridge, target->query))
    return writeRaw(kRawUnauthorized);
  stream_.expires_never();
  bridge.upgrade(std::move(stream_), buffer_, parser_->get());
}

void ExtensionBridge::Impl::sessionStarted(const std::shared_ptr<HttpSession>& session) {
  // Past the cap, the oldest connection still without the token makes room.
  bool room = unauthenticated < kMaxUnauthenticated;
  while (!waitingForToken.empty()) {
    auto oldest = waitingForToken.front().lock();
    if (oldest && !oldest->authenticated()) {
      if (room) break;
      oldest->cut();  // its end counts it off
      room = true;
    }
    waitingForToken.pop_front();
  }
  httpSessions.emplace(session.get(), session);
  waitingForToken.push_back(session);
  ++unauthenticated;
}

void ExtensionBridge::Impl::sessionAuthenticated() {
  if (unauthenticated > 0) --unauthenticated;
}

void ExtensionBridge::Impl::sessionEnded(HttpSession* session, bool authenticated) {
  httpSessions.erase(session);
  if (!authenticated && unauthenticated > 0) --unauthenticated;
  if (phase == Phase::Closing) advanceClose();
}

void ExtensionBridge::Impl::acceptLater() {
  acceptPause.expires_after(kAcceptPause);
  acceptPause.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || !self->acceptor.is_open()) return;
    self->accept();
  });
}

void ExtensionBridge::Impl::accept() {
  // Only the handle (or a close in progress) keeps the bridge alive, so a dropped handle frees
  // the port even while an accept is pending.
  acceptor.async_accept([weak = weak_from_this()](beast::error_code ec, tcp::socket socket) {
    auto self = weak.lock();
    if (!self) return;
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
        return self->acceptLater();
      return self->accept();  // a failed accept (a reset) ends only that connection
    }
    if (self->phase != Phase::Running) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      // Small request/answer frames: waiting to coalesce them only adds latency.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<HttpSession>(std::move(socket), self->weak_from_this());
      self->sessionStarted(session);
      session->start();
    }
    self->accept();
  });
}

void ExtensionBridge::Impl::upgrade(beast::tcp_stream&& stream,
                                    const beast::flat_buffer& alreadyRead, const Request& request) {
  vm::ws::Request upgrade;
  upgrade.method = std::string(request.method_string());
  upgrade.target = std::string(request.target());
  upgrade.version = request.version();
  for (const auto& field : request)
    upgrade.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  upgrade.isUpgrade = true;

  auto socket = std::make_shared<BridgeSocket>();
  std::weak_ptr<Impl> weak = weak_from_this();
  std::weak_ptr<BridgeSocket> weakSocket = socket;
  vm::ws::ServerHandlers handlers;
  handlers.onOpen = [weak, weakSocket](const std::shared_ptr<vm::ws::ServerSocket>& ws) {
    auto self = weak.lock();
    auto socket = weakSocket.lock();
    if (!self || !socket) return ws->cut();
    if (self->phase != Phase::Running) return ws->close(0, "");
    self->state->calls->socketOpened(socket);
  };
  handlers.onMessage = [weak, weakSocket](vm::ws::ServerSocket&, std::string_view text) {
    auto self = weak.lock();
    auto socket = weakSocket.lock();
    if (self && socket) self->state->calls->onMessage(*socket, text);
  };
  handlers.onClose = [weak, weakSocket](vm::ws::ServerSocket&) {
    auto self = weak.lock();
    auto socket = weakSocket.lock();
    if (!self || !socket) return;
    self->state->calls->socketClosed(socket.get());
    self->wsSessions.erase(socket.get());
    if (self->phase == Phase::Closing) self->advanceClose();
  };
  const auto rest = alreadyRead.data();
  wsSessions.emplace(socket.get(), socket);
  socket->ws = vm::ws::acceptUpgrade(
      stream.release_socket(), std::string_view(static_cast<const char*>(rest.data()), rest.size()),
      upgrade, vm::ws::ServerOptions{}, std::move(handlers));
}

void ExtensionBridge::Impl::beginClose(std::function<void()> done) {
  if (done) closeWaiters.push_back(std::move(done));
  if (phase == Phase::Closed) {
    for (auto& waiter : std::exchange(closeWaiters, {})) asio::post(io, std::move(waiter));
    return;
  }
  if (phase == Phase::Closing) return;
  phase = Phase::Closing;
  keepAlive = shared_from_this();
  state->calls->closeAll();
  // Replaced sockets may still be waiting for their closing handshake; let them finish.
  asio::post(io, [self = shared_from_this()] { self->advanceClose(); });
}

void ExtensionBridge::Impl::advanceClose() {
  if (phase != Phase::Closing || !wsSessions.empty()) return;
  for (auto& [raw, weak] : httpSessions)
    if (auto session = weak.lock()) session->cut();
  beast::error_code ignored;
  acceptor.close(ignored);
  acceptPause.cancel();
  if (!httpSessions.empty()) return;
  phase = Phase::Closed;
  for (auto& waiter : std::exchange(closeWaiters, {})) asio::post(io, std::move(waiter));
  asio::post(io, [keep = std::move(keepAlive)] {});
}

void ExtensionBridge::Impl::abort() {
  if (phase != Phase::Running) return;
  phase = Phase::Closed;
  state->calls->closeAll();
  for (auto& [raw, socket] : wsSessions) socket->cut();
  for (auto& [raw, weak] : httpSessions)
    if (auto session = weak.lock()) session->cut();
  beast::error_code ignored;
  acceptor.close(ignored);
}

// ---- the handle ----

namespace {

std::string errnoName(const beast::error_code& ec) {
  switch (ec.value()) {
    case EADDRINUSE:
      return "EADDRINUSE";
    case EACCES:
      return "EACCES";
    case EADDRNOTAVAIL:
      return "EADDRNOTAVAIL";
    case EPERM:
      return "EPERM";
    default:
      return "E" + std::to_string(ec.value());
  }
}

[[noreturn]] void throwListenError(const beast::error_code& ec, const std::string& host,
                                   std::int64_t port) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  throw ExecError("listen " + errnoName(ec) + ": " + text + " " + host + ":" +
                  std::to_string(port));
}

tcp::endpoint resolveLoopback(asio::io_context& io, const std::string& host, std::uint16_t port) {
  if (host != "localhost") return {asio::ip::make_address(host), port};
  tcp::resolver resolver(io);
  beast::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec || results.empty()) {
    std::string text = ec ? ec.message() : "not found";
    throw ExecError("getaddrinfo ENOTFOUND " + host + ": " + text);
  }
  return results.begin()->endpoint();
}

}  // namespace

std::shared_ptr<ExtensionBridge> ExtensionBridge::start(asio::io_context& io,
                                                        ExtensionBridgeOptions options) {
  const std::string& host = options.host;
  if (host != "127.0.0.1" && host != "localhost" && host != "::1")
    throw ExecError("eklenti köprüsü yalnız yerel loopback adresini dinleyebilir: " + host);
  if (options.port < 0 || options.port > 65535)
    throw ExecError("options.port should be >= 0 and < 65536. Received type number (" +
                    std::to_string(options.port) + ").");

  auto state = std::make_shared<BridgeState>();
  const std::string given = options.token ? js::trim(*options.token) : std::string();
  state->token = given.empty() ? crypto::randomHex(24) : given;
  state->originPrefixes =
      options.allowedOriginPrefixes ? *options.allowedOriginPrefixes : defaultOriginPrefixes();
  for (auto& slot : options.initialSlots) state->registry.registerSlot(std::move(slot));
  state->calls = std::make_shared<BrowserCalls>(
      io, options.scheduler ? options.scheduler : makeAsioScheduler(io), options.callTimeout);

  auto impl = std::make_shared<Impl>(io, state);
  const tcp::endpoint endpoint =
      resolveLoopback(io, host, static_cast<std::uint16_t>(options.port));
  beast::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throwListenError(ec, host, options.port);

  const tcp::endpoint bound = impl->acceptor.local_endpoint();
  const std::string address = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                      : bound.address().to_string();
  impl->url = "http://" + address + ":" + std::to_string(bound.port());
  impl->wsUrl = "ws://" + address + ":" + std::to_string(bound.port()) + "/v1/ws";
  impl->accept();
  return std::shared_ptr<ExtensionBridge>(new ExtensionBridge(std::move(impl)));
}

ExtensionBridge::ExtensionBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A handle dropped without close() still frees the port and fails the waiting calls.
ExtensionBridge::~ExtensionBridge() { impl_->abort(); }

const std::string& ExtensionBridge::url() const { return impl_->url; }
const std::string& ExtensionBridge::wsUrl() const { return impl_->wsUrl; }
const std::string& ExtensionBridge::token() const { return impl_->state->token; }

bool ExtensionBridge::isExtensionConnected() const { return impl_->state->calls->isConnected(); }

std::vector<ExtensionSlot> ExtensionBridge::slots() const { return impl_->state->registry.list(); }

std::vector<IsolatedCookie> ExtensionBridge::isolatedCookiesForSites(
    const std::vector<std::string>& sites) const {
  return impl_->state->jar.forSites(sites);
}

void ExtensionBridge::browserRead(CallDone done) {
  impl_->state->calls->call("browser_read", std::nullopt, std::move(done));
}

void ExtensionBridge::browserAct(const Json& params, CallDone done) {
  impl_->state->calls->call("browser_act", params, std::move(done));
}

void ExtensionBridge::close(std::function<void()> done) { impl_->beginClose(std::move(done)); }

}  // namespace vm::extension
