// The egress proxy with a fake resolver: which requests and tunnels leave, and to which address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "runner/bots/egress_proxy.h"
#include "support/loopback_http.h"

namespace vm::bots {
namespace {

// Sends `request` to 127.0.0.1:port and reads until the other side closes.
std::string roundTrip(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "<no connect>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
  ::close(fd);
  return out;
}

class EgressProxyTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> sites) {
    Resolver resolver = [this](const std::string& host,
                               std::function<void(std::optional<std::string>)> done) {
      std::optional<std::string> ip;
      {
        std::lock_guard lock(mutex_);
        resolved_.push_back(host);
        if (auto it = names_.find(host); it != names_.end()) ip = it->second;
      }
      done(ip);
    };
    proxy_ = startEgressProxy(
        io_, std::move(sites),
        [this](const std::string& what) {
          std::lock_guard lock(mutex_);
          blocked_.push_back(what);
        },
        resolver);
    port_ = std::stoi(proxy_->url().substr(proxy_->url().rfind(':') + 1));
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (proxy_) {
      std::promise<void> closed;
      boost::asio::post(io_, [&] {
        proxy_->close();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> blocked() {
    std::lock_guard lock(mutex_);
    return blocked_;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::shared_ptr<EgressProxy> proxy_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> names_;
  std::vector<std::string> resolved_;
  std::vector<std::string> blocked_;
};

TEST_F(EgressProxyTest, NoSitesRefusesEverythingAndNoiseQuietly) {
  start({});
  const std::string reply =
      roundTrip(port_, "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403");
  EXPECT_NE(reply.find("content-type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 17), "bot: izinsiz site");
  EXPECT_EQ(roundTrip(port_, "CONNECT example.com:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\n\r\n");
  EXPECT_EQ(roundTrip(port_, "CONNECT update.googleapis.com:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\n\r\n");
  EXPECT_EQ(roundTrip(port_, "CONNECT clients2.google.com:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\n\r\n");
  // Plain HTTP to the browser's background hosts is as quiet as their tunnels.
  EXPECT_EQ(
      roundTrip(port_, "GET http://update.googleapis.com/service HTTP/1.1\r\n\r\n").substr(0, 12),
      "HTTP/1.1 403");
  EXPECT_EQ(blocked(), (std::vector<std::string>{"http://example.com", "example.com:443"}));
}

TEST_F(EgressProxyTest, PrivateAddressesAreRefusedAfterOneResolution) {
  names_ = {{"intra.example.com", "10.0.0.5"},
            {"mapped.example.com", "::ffff:192.168.1.1"},
            {"site.example.com", "fec0::1"}};
  start({"https://intra.example.com", "https://mapped.example.com", "https://*.example.com",
         "https://[::ffff:7f00:1]", "http://localhost:8080"});
  EXPECT_EQ(roundTrip(port_, "CONNECT intra.example.com:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\n\r\n");
  EXPECT_EQ(roundTrip(port_, "CONNECT mapped.example.com:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\n\r\n");
  EXPECT_EQ(roundTrip(port_, "CONNECT site.example.com:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\n\r\n");
  EXPECT_EQ(roundTrip(port_, "CONNECT [::ffff:7f00:1]:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\n\r\n");
  // Targets the pattern refuses: six digits, no port.
  EXPECT_EQ(roundTrip(port_, "CONNECT intra.example.com:100000 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\n\r\n");
  EXPECT_EQ(roundTrip(port_, "CONNECT intra.example.com HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\n\r\n");
  EXPECT_EQ(blocked(), (std::vector<std::string>{
                           "intra.example.com:443 · özel ağ adresi (10.0.0.5)",
                           "mapped.example.com:443 · özel ağ adresi (::ffff:192.168.1.1)",
                           "site.example.com:443 · özel ağ adresi (fec0::1)",
                           "[::ffff:7f00:1]:443 · özel ağ adresi (::ffff:7f00:1)",
                           "intra.example.com:100000", "intra.example.com"}));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(resolved_, (std::vector<std::string>{"intra.example.com", "mapped.example.com",
                                                 "site.example.com"}));
}

TEST_F(EgressProxyTest, PlainRequestToAllowedLoopbackSiteIsForwarded) {
  vm::testing::LoopbackHttp upstream;
  upstream.respond(200, "hello", "X-Up: 1\r\n");
  const std::string port = std::to_string(upstream.port());
  names_ = {{"private.test", "192.168.0.9"}};
  start({"http://localhost:" + port, "http://127.0.0.1:" + port});
  const std::string reply = roundTrip(
      port_, "POST http://localhost:" + port + "/a?b=1 HTTP/1.1\r\nHost: localhost:" + port +
                 "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: x\r\n"
                 "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(reply.find("X-Up: 1\r\n"), std::string::npos);
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 5), "hello");
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "POST /a?b=1 HTTP/1.1");
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_NE(requests[0].headers.find("Host: localhost:" + port), std::string::npos);
  EXPECT_EQ(requests[0].headers.find("Proxy-"), std::string::npos);

  // A site allowed by name does not make another name for the same address allowed.
  const std::string other = roundTrip(port_, "GET http://[::1]:" + port + "/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other.substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST_F(EgressProxyTest, TunnelToAllowedLoopbackSitePipesBytes) {
  vm::testing::LoopbackHttp upstream;
  upstream.respond(200, "tunnelled");
  const std::string port = std::to_string(upstream.port());
  start({"http://localhost:" + port});
  const std::string reply =
      roundTrip(port_, "CONNECT localhost:" + port + " HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 9), "tunnelled");
  EXPECT_EQ(upstream.lastRequest().rfind("GET /x HTTP/1.1", 0), 0u);
}

TEST_F(EgressProxyTest, HttpsInPlainRequestAndChunkedUploadAreNotForwarded) {
  vm::testing::LoopbackHttp upstream;
  const std::string port = std::to_string(upstream.port());
  start({"http://localhost:" + port, "https://example.com"});
  EXPECT_EQ(roundTrip(port_, "GET https://example.com/ HTTP/1.1\r\n\r\n").substr(0, 12),
            "HTTP/1.1 403");
  EXPECT_EQ(roundTrip(port_, "POST http://localhost:" + port +
                                 "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                .substr(0, 12),
            "HTTP/1.1 411");
  EXPECT_TRUE(upstream.requests().empty());
}

}  // namespace
}  // namespace vm::bots
