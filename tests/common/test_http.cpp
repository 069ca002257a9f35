#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/http.h"
#include "common/worker_pool.h"

using namespace vm::http;

namespace {

// A one-thread HTTP/1.1 server on 127.0.0.1 with a few fixed routes. `/hang` reads the request
// and never answers, until the server stops.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : hanging_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
    for (int fd : hanging_) ::close(fd);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void waitForHangs(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return hanging_.size() >= n; });
  }
  std::string lastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string req = readRequest(fd);
      {
        std::lock_guard lock(mu_);
        last_ = req;
      }
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      if (path == "/hang") {
        std::lock_guard lock(mu_);
        hanging_.push_back(fd);
        cv_.notify_all();
        continue;
      }
      std::string reply = route(path, req);
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  static std::string readRequest(int fd) {
    std::string data;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
        need = end + 4 + length;
      }
    }
    return data;
  }

  static std::string route(const std::string& path, const std::string& req) {
    auto reply = [](const std::string& status, const std::string& headers, const std::string& body) {
      return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    if (path == "/redirect") return reply("302 Found", "Location: /hello\r\n", "moved");
    if (path == "/big") return reply("200 OK", "", std::string(100000, 'b'));
    if (path == "/hello") {
      return reply("200 OK", "X-Thing: A\r\nX-Thing: B\r\n", req.substr(req.find("\r\n\r\n") + 4));
    }
    return reply("404 Not Found", "", "");
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> hanging_;
  std::string last_;
};

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An http_proxy of the machine running the tests must not capture loopback requests.
    ::setenv("no_proxy", "127.0.0.1", 1);
  }
  LoopbackServer server_;
};

ErrorKind kindOf(const Request& req, const vm::CancelSignal* cancel = nullptr) {
  try {
    request(req, cancel);
  } catch (const HttpError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return ErrorKind::Network;
}

}  // namespace

TEST_F(HttpTest, SendsMethodHeadersAndBodyAndReadsTheReply) {
  Request req;
  req.method = "POST";
  req.url = server_.url("/hello");
  req.headers = {{"Content-Type", "application/json"}, {"X-First", "1"}, {"X-Second", "2"}};
  req.body = "{\"a\":1}";
  Response res = request(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"a\":1}");
  EXPECT_EQ(res.header("x-thing"), "A");
  EXPECT_EQ(res.header("content-length"), "7");
  std::string sent = server_.lastRequest();
  EXPECT_EQ(sent.rfind("POST /hello HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(sent.find("X-First: 1\r\nX-Second: 2\r\n"), std::string::npos);
  EXPECT_EQ(sent.find("Expect:"), std::string::npos);
}

TEST_F(HttpTest, RedirectsComeBackUnlessFollowingIsAsked) {
  Request req;
  req.url = server_.url("/redirect");
  Response res = request(req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("location"), "/hello");
  EXPECT_EQ(res.body, "moved");
  req.followRedirects = true;
  res = request(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("location"), std::nullopt);  // headers of the final reply only
}

TEST_F(HttpTest, BodyCap) {
  Request req;
  req.url = server_.url("/big");
  req.maxBodyBytes = 100000;
  EXPECT_EQ(request(req).body.size(), 100000u);
  req.maxBodyBytes = 99999;
  EXPECT_EQ(kindOf(req), ErrorKind::TooLarge);
}

TEST_F(HttpTest, TimeoutCancelAndNetworkErrors) {
  Request req;
  req.url = server_.url("/hang");
  req.timeoutMs = 100;
  EXPECT_EQ(kindOf(req), ErrorKind::Timeout);

  req.timeoutMs.reset();
  vm::CancelSignal cancel;
  std::thread canceller([&] {
    server_.waitForHangs(2);  // the timed-out request was the first
    cancel.cancel();
  });
  EXPECT_EQ(kindOf(req, &cancel), ErrorKind::Cancelled);
  canceller.join();
  EXPECT_EQ(kindOf(req, &cancel), ErrorKind::Cancelled);  // already cancelled: not sent

  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  EXPECT_EQ(kindOf(req), ErrorKind::Network);
  req.url = "file:///etc/passwd";
  EXPECT_EQ(kindOf(req), ErrorKind::Network);
}

TEST_F(HttpTest, AsyncFormAnswersOnTheIoThread) {
  boost::asio::io_context io;
  vm::WorkerPool pool(1);
  std::vector<std::string> seen;
  std::thread::id ioThread = std::this_thread::get_id();
  Request ok;
  ok.url = server_.url("/hello");
  requestAsync(
      io, ok,
      [&](std::optional<Response> res, std::exception_ptr err) {
        EXPECT_EQ(std::this_thread::get_id(), ioThread);
        EXPECT_FALSE(err);
        seen.push_back(res ? std::to_string(res->status) : "none");
      },
      std::nullopt, &pool);
  Request big = ok;
  big.url = server_.url("/big");
  big.maxBodyBytes = 10;
  requestAsync(
      io, big,
      [&](std::optional<Response> res, std::exception_ptr err) {
        EXPECT_FALSE(res);
        try {
          std::rethrow_exception(err);
        } catch (const HttpError& e) {
          seen.push_back(e.kind() == ErrorKind::TooLarge ? "too large" : "other");
        }
      },
      std::nullopt, &pool);
  io.run();  // kept alive by the pending requests
  EXPECT_EQ(seen, (std::vector<std::string>{"200", "too large"}));
}
