#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/async/worker_pool.h"
#include "common/net/http.h"
#include "support/loopback_http.h"

using namespace vm::http;

namespace {

// Fixed routes; `/hang` reads the request and never answers, until the server stops.
std::optional<std::string> route(const vm::testing::LoopbackRequest& req) {
  using vm::testing::LoopbackHttp;
  if (req.target == "/hang") return std::nullopt;
  if (req.target == "/redirect") {
    return LoopbackHttp::reply(302, "moved", "Location: /hello\r\n", "Found");
  }
  if (req.target == "/big") return LoopbackHttp::reply(200, std::string(100000, 'b'), "", "OK");
  if (req.target == "/hello") {
    return LoopbackHttp::reply(200, req.body, "X-Thing: A\r\nX-Thing: B\r\n", "OK");
  }
  return LoopbackHttp::reply(404, "", "", "Not Found");
}

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An http_proxy of the machine running the tests must not capture loopback requests.
    ::setenv("no_proxy", "127.0.0.1", 1);
  }
  vm::testing::LoopbackHttp server_{route};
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

// The transport gets the address as the URL reader read it: the same host, port and path a
// browser would use, and nothing for an address a browser refuses or one carrying credentials.
TEST_F(HttpTest, AddressesAreReadByTheUrlReader) {
  const std::string port = std::to_string(server_.port());
  const struct {
    std::string url;
    std::string target;  // empty: refused before anything is sent
  } cases[] = {
      {"http://0x7f.1:" + port + "/hello", "/hello"},
      {" http:\\\\127.0.0.1:" + port + "\\a\\..\\hello?x y#f", "/hello?x%20y"},
      {"http://127.0.0.1:" + port + "/he\tllo", "/hello"},
      {"http://127.0.0.1:" + port + ":2/hello", ""},
      {"http://127.0.0.1:" + port + ".evil.example/hello", ""},
      {"http://user:pass@127.0.0.1:" + port + "/hello", ""},
      {"ftp://127.0.0.1:" + port + "/hello", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = server_.requests().size();
    Request req;
    req.url = c.url;
    if (c.target.empty()) {
      try {
        request(req);
        ADD_FAILURE() << "sent";
      } catch (const HttpError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid URL");
      }
      EXPECT_EQ(server_.requests().size(), before);
    } else {
      EXPECT_EQ(request(req).status, c.target == "/hello" ? 200 : 404);
      ASSERT_EQ(server_.requests().size(), before + 1);
      EXPECT_EQ(server_.requests().back().target, c.target);
    }
  }
}
