#include "runner/bots/egress_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <boost/asio.hpp>
#include <set>

#include "common/text/jstext.h"
#include "common/text/url.h"
#include "runner/base/jsregex.h"
#include "runner/bots/bot_sites.h"
#include "runner/bots/private_address.h"

namespace vm::bots {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";

bool isIpLiteral(const std::string& text) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

// The origin of an address for the log, or the first 120 characters of what is no address.
std::string safeOrigin(const std::string& text) {
  if (auto url = vm::url::Url::parse(text); url && url->origin() != "null") return url->origin();
  return vm::js::cutUtf16(text, 120);
}

std::string lower(std::string_view text) { return vm::js::toLowerAscii(text); }

struct Head {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::optional<Head> parseHead(std::string_view text) {
  Head head;
  auto lineEnd = text.find("\r\n");
  if (lineEnd == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, lineEnd);
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  head.method = std::string(line.substr(0, first));
  head.target = std::string(line.substr(first + 1, last - first - 1));
  std::size_t at = lineEnd + 2;
  while (at < text.size()) {
    auto end = text.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    const std::string_view header = text.substr(at, end - at);
    auto colon = header.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    head.headers.emplace_back(std::string(header.substr(0, colon)),
                              vm::js::trim(header.substr(colon + 1)));
    at = end + 2;
  }
  return head;
}

class ProxyImpl;

// One accepted client connection: its request, then either one forwarded exchange or a tunnel.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ProxyImpl> proxy)
      : client_(std::move(socket)), upstream_(client_.get_executor()), proxy_(std::move(proxy)) {}

  void start() { readHead(); }
  void destroy() {
    boost::system::error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
  }

 private:
  void readHead();
  void onHead(std::size_t headEnd);
  void onConnect(const Head& head);
  void onRequest(const Head& head);
  void resolveTarget(const std::string& host,
                     std::function<void(std::optional<std::string> ip, std::string reason)> done);
  void refuse(std::string reply) {
    auto self = shared_from_this();
    auto text = std::make_shared<std::string>(std::move(reply));
    asio::async_write(client_, asio::buffer(*text), [self, text](auto, auto) {
      boost::system::error_code ignored;
      self->client_.shutdown(tcp::socket::shutdown_both, ignored);
      self->client_.close(ignored);
    });
  }
  void refuseText(std::string_view body) {
    refuse("HTTP/1.1 403 Forbidden\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + std::string(body));
  }
  void openUpstream(const std::string& ip, std::uint16_t port, std::function<void()> opened,
                    std::function<void()> failed);
  void pipe(tcp::socket& from, tcp::socket& to, std::shared_ptr<std::array<char, 16384>> buffer,
            std::optional<std::size_t> limit);
  void readResponseHead();
  void finish() { destroy(); }

  tcp::socket client_;
  tcp::socket upstream_;
  std::shared_ptr<ProxyImpl> proxy_;
  asio::streambuf in_{kMaxHead};
  std::string responseHead_;
  bool answered_ = false;
};

class ProxyImpl : public EgressProxy, public std::enable_shared_from_this<ProxyImpl> {
 public:
  ProxyImpl(asio::io_context& io, std::vector<std::string> sites, BlockedFn onBlocked,
            Resolver resolver)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        sites(std::move(sites)),
        onBlocked(std::move(onBlocked)),
        resolver(std::move(resolver)) {}

  std::string url() const override {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void close() override {
    if (closed) return;
    closed = true;
    for (auto& weak : connections) {
      if (auto connection = weak.lock()) connection->destroy();
    }
    connections.clear();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  void accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](boost::system::error_code ec, tcp::socket socket) {
      if (ec || self->closed) return;
      auto connection = std::make_shared<Connection>(std::move(socket), self);
      self->track(connection);
      connection->start();
      self->accept();
    });
  }
  void blocked(const std::string& what) {
    if (onBlocked) onBlocked(what);
  }

  tcp::acceptor acceptor_;
  std::vector<std::string> sites;
  BlockedFn onBlocked;
  Resolver resolver;
  bool closed = false;
  std::vector<std::weak_ptr<Connection>> connections;

 private:
  void track(const std::shared_ptr<Connection>& connection) {
    std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
    connections.push_back(connection);
  }
};

void Connection::readHead() {
  auto self = shared_from_this();
  asio::async_read_until(client_, in_, "\r\n\r\n",
                         [self](boost::system::error_code ec, std::size_t headEnd) {
                           if (ec) return self->finish();
                           self->onHead(headEnd);
                         });
}

void Connection::onHead(std::size_t headEnd) {
  std::string text(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + headEnd);
  in_.consume(headEnd);
  auto head = parseHead(text);
  if (!head) return refuse("HTTP/1.1 400 Bad Request\r\nconnection: close\r\n\r\n");
  if (lower(head->method) == "connect") return onConnect(*head);
  onRequest(*head);
}

void Connection::resolveTarget(
    const std::string& host,
    std::function<void(std::optional<std::string> ip, std::string reason)> done) {
  const std::string name = lower(host);
  if (isLoopbackHost(name)) {
    return done(name == "localhost" ? "127.0.0.1" : name == "[::1]" ? "::1" : name, "");
  }
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  auto check = [done](std::optional<std::string> ip) {
    if (!ip) return done(std::nullopt, "çözülemedi");
    if (isPrivateAddress(*ip)) return done(std::nullopt, "özel ağ adresi (" + *ip + ")");
    done(ip, "");
  };
  if (isIpLiteral(bare)) return check(bare);
  proxy_->resolver(bare, check);
}

void Connection::onConnect(const Head& head) {
  static const vm::JsRegex kTarget(R"(^(\[[^\]]+\]|[^:]+):(\d{1,5})$)");
  auto match = kTarget.exec(head.target);
  const std::string host = match ? match->groups[1].value_or("") : "";
  const std::string port = match ? match->groups[2].value_or("") : "";
  if (!match || !isAllowedBotHostPort(host, port, proxy_->sites)) {
    if (!match || !isBrowserNoiseHost(host)) {
      proxy_->blocked(head.target.empty() ? "?" : head.target);
    }
    return refuse(std::string(kForbidden));
  }
  auto self = shared_from_this();
  resolveTarget(host, [self, host, port](std::optional<std::string> ip, std::string reason) {
    if (self->proxy_->closed) return self->finish();
    if (!ip) {
      self->proxy_->blocked(host + ":" + port + " · " + reason);
      return self->refuse(std::string(kForbidden));
    }
    const auto number = std::stoul(port);
    if (number > 65535) return self->refuse(std::string(kForbidden));
    self->openUpstream(
        *ip, static_cast<std::uint16_t>(number),
        [self] {
          auto reply = std::make_shared<std::string>("HTTP/1.1 200 Connection Established\r\n\r\n");
          asio::async_write(
              self->client_, asio::buffer(*reply),
              [self, reply](boost::system::error_code ec, std::size_t) {
                if (ec) return self->finish();
                self->answered_ = true;
                auto early = std::make_shared<std::string>(asio::buffers_begin(self->in_.data()),
                                                           asio::buffers_end(self->in_.data()));
                self->in_.consume(self->in_.size());
                asio::async_write(
                    self->upstream_, asio::buffer(*early),
                    [self, early](boost::system::error_code ec, std::size_t) {
                      if (ec) return self->finish();
                      self->pipe(self->client_, self->upstream_,
                                 std::make_shared<std::array<char, 16384>>(), std::nullopt);
                      self->pipe(self->upstream_, self->client_,
                                 std::make_shared<std::array<char, 16384>>(), std::nullopt);
                    });
              });
        },
        [self] { self->refuse("HTTP/1.1 502 Bad Gateway\r\n\r\n"); });
  });
}

void Connection::onRequest(const Head& head) {
  const std::string scheme = lower(head.target.substr(0, 8));
  const bool http = scheme.rfind("http://", 0) == 0;
  // https arrives as CONNECT tunnels; an absolute https target in a plain request is not
  // forwarded (it would have to be sent in the clear).
  if (!http || !isAllowedBotUrl(head.target, proxy_->sites)) {
    // The browser's own background requests are refused without a word, as their tunnels are.
    auto parsed = vm::url::Url::parse(head.target);
    if (!parsed || !isBrowserNoiseHost(parsed->hostname())) {
      proxy_->blocked(safeOrigin(head.target));
    }
    return refuseText("bot: izinsiz site");
  }
  auto url = vm::url::Url::parse(head.target);
  if (!url) return refuseText("bot: izinsiz site");
  std::optional<std::size_t> length = 0;
  for (const auto& [name, value] : head.headers) {
    const std::string key = lower(name);
    if (key == "transfer-encoding") length.reset();
    if (key == "content-length" && length) {
      if (value.empty() || value.size() > 15 ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return refuse("HTTP/1.1 400 Bad Request\r\nconnection: close\r\n\r\n");
      }
      length = std::stoull(value);
    }
  }
  // A streamed upload has no length to stop at; without one the next request on this
  // connection could reach this host unchecked.
  if (!length) return refuse("HTTP/1.1 411 Length Required\r\nconnection: close\r\n\r\n");
  std::string out = head.method + " " + url->pathname() + url->search() + " HTTP/1.1\r\n";
  for (const auto& [name, value] : head.headers) {
    const std::string key = lower(name);
    if (key == "proxy-connection" || key == "proxy-authorization" || key == "connection" ||
        key == "keep-alive") {
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  // One exchange per connection: the proxy checks each request, so none may follow unchecked.
  out += "Connection: close\r\n\r\n";
  const std::string hostPort = url->host();
  const auto port = url->effectivePort().value_or(80);
  auto self = shared_from_this();
  auto request = std::make_shared<std::string>(std::move(out));
  const std::size_t bodyLength = *length;
  resolveTarget(url->hostname(), [self, hostPort, port, request, bodyLength](
                                     std::optional<std::string> ip, std::string reason) {
    if (self->proxy_->closed) return self->finish();
    if (!ip) {
      self->proxy_->blocked(hostPort + " · " + reason);
      return self->refuseText("bot: izinsiz adres");
    }
    self->openUpstream(
        *ip, port,
        [self, request, bodyLength] {
          // The body bytes already read go first, then the rest straight from the client.
          const std::size_t early = std::min(bodyLength, self->in_.size());
          request->append(asio::buffers_begin(self->in_.data()),
                          asio::buffers_begin(self->in_.data()) + early);
          self->in_.consume(self->in_.size());
          asio::async_write(
              self->upstream_, asio::buffer(*request),
              [self, request, bodyLength, early](boost::system::error_code ec, std::size_t) {
                if (ec) return self->refuse("HTTP/1.1 502 Bad Gateway\r\n\r\n");
                if (bodyLength > early) {
                  self->pipe(self->client_, self->upstream_,
                             std::make_shared<std::array<char, 16384>>(), bodyLength - early);
                }
                self->readResponseHead();
              });
        },
        [self] { self->refuse("HTTP/1.1 502 Bad Gateway\r\n\r\n"); });
  });
}

void Connection::openUpstream(const std::string& ip, std::uint16_t port,
                              std::function<void()> opened, std::function<void()> failed) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return failed();
  auto self = shared_from_this();
  upstream_.async_connect(tcp::endpoint(address, port),
                          [self, opened, failed](boost::system::error_code ec) {
                            if (self->proxy_->closed) return self->finish();
                            if (ec) return failed();
                            opened();
                          });
}

void Connection::pipe(tcp::socket& from, tcp::socket& to,
                      std::shared_ptr<std::array<char, 16384>> buffer,
                      std::optional<std::size_t> limit) {
  auto self = shared_from_this();
  const std::size_t want = limit ? std::min(*limit, buffer->size()) : buffer->size();
  from.async_read_some(
      asio::buffer(buffer->data(), want),
      [self, &from, &to, buffer, limit](boost::system::error_code ec, std::size_t n) {
        // Either side ending ends the exchange; what was read has been written before.
        if (ec) return self->finish();
        asio::async_write(
            to, asio::buffer(buffer->data(), n),
            [self, &from, &to, buffer, limit, n](boost::system::error_code ec, std::size_t) {
              if (ec) return self->finish();
              if (limit && *limit == n) return;  // the whole body went up
              self->pipe(from, to, buffer,
                         limit ? std::optional<std::size_t>(*limit - n) : std::nullopt);
            });
      });
}

void Connection::readResponseHead() {
  auto self = shared_from_this();
  auto buffer = std::make_shared<asio::streambuf>(kMaxHead);
  asio::async_read_until(
      upstream_, *buffer, "\r\n\r\n",
      [self, buffer](boost::system::error_code ec, std::size_t headEnd) {
        if (ec) return self->refuse("HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n");
        std::string head(asio::buffers_begin(buffer->data()),
                         asio::buffers_begin(buffer->data()) + headEnd);
        buffer->consume(headEnd);
        auto lineEnd = head.find("\r\n");
        if (head.rfind("HTTP/", 0) != 0) {
          return self->refuse("HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n");
        }
        std::string out = head.substr(0, lineEnd + 2);
        std::size_t at = lineEnd + 2;
        while (at < head.size()) {
          auto end = head.find("\r\n", at);
          if (end == std::string::npos || end == at) break;
          const std::string line = head.substr(at, end - at);
          const std::string key = lower(line.substr(0, line.find(':')));
          if (key != "connection" && key != "keep-alive" && key != "proxy-connection") {
            out += line + "\r\n";
          }
          at = end + 2;
        }
        out += "Connection: close\r\n\r\n";
        out.append(asio::buffers_begin(buffer->data()), asio::buffers_end(buffer->data()));
        auto text = std::make_shared<std::string>(std::move(out));
        self->answered_ = true;
        asio::async_write(self->client_, asio::buffer(*text),
                          [self, text](boost::system::error_code ec, std::size_t) {
                            if (ec) return self->finish();
                            self->pipe(self->upstream_, self->client_,
                                       std::make_shared<std::array<char, 16384>>(), std::nullopt);
                          });
      });
}

}  // namespace

bool isBrowserNoiseHost(const std::string& host) {
  static const vm::JsRegex kNoise(
      R"(^(?:[^.]+\.)*(?:googleapis\.com|gvt1\.com)$|^(?:accounts|android\.clients|clients\d*)\.google\.com$)",
      "i");
  return kNoise.test(host);
}

Resolver systemResolver(asio::io_context& io) {
  auto resolver = std::make_shared<tcp::resolver>(io);
  return [resolver](const std::string& host, std::function<void(std::optional<std::string>)> done) {
    resolver->async_resolve(
        host, "",
        [resolver, done](boost::system::error_code ec, tcp::resolver::results_type results) {
          if (ec || results.empty()) return done(std::nullopt);
          done(results.begin()->endpoint().address().to_string());
        });
  };
}

std::shared_ptr<EgressProxy> startEgressProxy(asio::io_context& io, std::vector<std::string> sites,
                                              BlockedFn onBlocked, Resolver resolver) {
  auto proxy =
      std::make_shared<ProxyImpl>(io, std::move(sites), std::move(onBlocked), std::move(resolver));
  proxy->accept();
  return proxy;
}

}  // namespace vm::bots
