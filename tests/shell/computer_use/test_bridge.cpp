#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "shell/computer_use/bridge_protocol.h"
#include "shell/computer_use/bridge_server.h"
#include "shell/computer_use/fake/fake_backend.h"
#include "shell/platform/fake/fake_platform.h"

namespace vm::shell::cu {
namespace {

using namespace std::chrono_literals;

// A plain blocking client: sends everything, half-closes only when asked, reads to the end.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closedByPeer_ = n == 0;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  void halfClose() { ::shutdown(fd_, SHUT_WR); }
  // After readAll: the bridge closed the connection (rather than the client giving up waiting).
  bool closedByPeer() const { return closedByPeer_; }

 private:
  int fd_ = -1;
  bool closedByPeer_ = false;
};

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

std::string bodyOf(const std::string& reply) {
  auto p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

struct BridgeTest : ::testing::Test {
  FakePlatform platform;
  FakeDesktopBackend backend;
  std::unique_ptr<DesktopBridge> bridge;

  void SetUp() override { startWith({}); }
  void startWith(BridgeOptions options) {
    bridge.reset();
    auto started = DesktopBridge::start(Desktop{platform, backend}, options);
    ASSERT_TRUE(started) << started.error;
    bridge = std::move(*started.value);
  }
  std::string request(std::string_view bytes) {
    Client c(portOf(bridge->url()));
    c.send(bytes);
    return c.readAll();
  }
  std::string post(std::string_view path, std::string_view body) {
    std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nAuthorization: Bearer " +
                      bridge->token() + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + std::string(body);
    return request(req);
  }
  std::string authorised(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nauthorization: bearer " +
           bridge->token() + "\r\n\r\n";
  }
};

TEST_F(BridgeTest, HealthReplyBytesAreExact) {
  EXPECT_EQ(bridge->token().size(), 64u);
  EXPECT_EQ(bridge->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(portOf(bridge->url()), 0);
  EXPECT_EQ(bridge->url().rfind("http://127.0.0.1:", 0), 0u);
  std::string reply = request(authorised("GET", "/health"));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\nConnection: "
      "close\r\n\r\n";
  EXPECT_EQ(head.size(), 90u);
  EXPECT_EQ(reply, head + R"({"ok":true,"service":"velmoran-desktop"})");
}

TEST_F(BridgeTest, RefusalOrderHeadsTokenThenSize) {
  // 431 before the token is even looked at.
  std::string reply = request(std::string(17000, 'a'));
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 431 Headers Too Large");
  EXPECT_EQ(bodyOf(reply), R"({"ok":false,"error":"başlık çok büyük"})");
  EXPECT_NE(reply.find("Content-Length: 44\r\n"), std::string::npos);
  // 401 before the size, and the reply survives a body the bridge never reads.
  std::string unread =
      "POST /desktop_act HTTP/1.1\r\nContent-Length: 60000\r\n\r\n" + std::string(60000, 'x');
  reply = request(unread);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(bodyOf(reply), R"({"ok":false,"error":"yetkisiz"})");
  reply = request("GET /health HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 401 Unauthorized");
  reply = request("\r\n\r\n");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 401 Unauthorized");
  std::string big = "POST /desktop_act HTTP/1.1\r\nAuthorization: Bearer " + bridge->token() +
                    "\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, 'x');
  reply = request(big);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(bodyOf(reply), R"({"ok":false,"error":"gövde çok büyük"})");
  EXPECT_NE(reply.find("Content-Length: 42\r\n"), std::string::npos);
}

TEST_F(BridgeTest, RoutesAndBodies) {
  std::string reply = post("/desktop_act", "{}");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Error");
  EXPECT_EQ(
      bodyOf(reply),
      R"({"error":"Geçersiz /desktop_act gövdesi: missing field `type` at line 1 column 2","ok":false})");
  reply = post("/desktop_act", "");
  EXPECT_EQ(
      bodyOf(reply),
      R"({"error":"Geçersiz /desktop_act gövdesi: EOF while parsing a value at line 1 column 0","ok":false})");
  reply = post("/desktop_act", R"(["move",100,200,null,null,null,null,null])");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(reply), R"({"ok":true,"action":"move","x":100,"y":200})");
  reply = post("/desktop_act", R"({"type":"key","key":"ctrl+Foo"})");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bodyOf(reply), R"({"error":"Desteklenmeyen tuş: Foo","ok":false})");
  reply = post("/open_url", R"({"url":"https://example.com/a b"})");
  EXPECT_EQ(bodyOf(reply), R"({"ok":true,"opened":"https://example.com/a b"})");
  EXPECT_EQ(backend.snapshot().back().url, "https://example.com/a b");
  reply = post("/open_url", R"({"url":"file:///etc/passwd"})");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bodyOf(reply),
            R"({"error":"Yalnız http:// veya https:// adresleri açılabilir","ok":false})");
  reply = post("/open_url", R"({"url":5})");
  EXPECT_EQ(bodyOf(reply), R"({"error":"Geçersiz /open_url gövdesi","ok":false})");
  for (auto [method, path] : {std::pair{"POST", "/health"},
                              {"GET", "/screenshot"},
                              {"get", "/health"},
                              {"GET", "/health/"},
                              {"GET", "/health?probe=1"},
                              {"HEAD", "/"}}) {
    reply = request(authorised(method, path));
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 404 Error") << method << " " << path;
    EXPECT_EQ(bodyOf(reply), R"({"error":"Bilinmeyen köprü yolu","ok":false})");
  }
  // Bytes beyond Content-Length are ignored; without it the body is empty.
  reply = request("POST /open_url HTTP/1.1\r\nAuthorization: Bearer " + bridge->token() +
                  "\r\n\r\n{\"url\":\"https://a\"}");
  EXPECT_EQ(bodyOf(reply), R"({"error":"Geçersiz /open_url gövdesi","ok":false})");
  reply = request("POST /open_url HTTP/1.1\r\nAuthorization: Bearer " + bridge->token() +
                  "\r\nContent-Length: +19\r\n\r\n{\"url\":\"https://a\"}GARBAGE");
  EXPECT_EQ(bodyOf(reply), R"({"ok":true,"opened":"https://a"})");
}

TEST_F(BridgeTest, ScreenshotRepliesAndJobFailure) {
  std::string reply = post("/screenshot", "not json");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(bodyOf(reply).find(
                R"({"mimeType":"image/png","width":2,"height":1,"dataBase64":"iVBORw0KGgo)"),
            std::string::npos);
  backend.image = Result<RgbaImage>::failure("no display");
  reply = post("/screenshot", "");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(bodyOf(reply), R"({"error":"Ekran görüntüsü alınamadı: no display","ok":false})");
  backend.captureThrows = "boom \"x\"";
  reply = post("/screenshot", "");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 500 Internal Server Error");
  auto body = bodyOf(reply);
  EXPECT_EQ(body.rfind(R"({"error":"task )", 0), 0u) << body;
  EXPECT_NE(body.find(R"( panicked with message \"boom \\\"x\\\"\"","ok":false})"),
            std::string::npos)
      << body;
}

TEST_F(BridgeTest, HealthAnswersWhileACaptureHangs) {
  backend.hold();
  auto hung = std::async(std::launch::async, [&] { return post("/screenshot", "{}"); });
  backend.waitHeld(1);
  EXPECT_EQ(statusLine(request(authorised("GET", "/health"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(post("/desktop_act", R"({"type":"move"})")), "HTTP/1.1 200 OK");
  backend.release();
  EXPECT_EQ(statusLine(hung.get()), "HTTP/1.1 200 OK");
}

TEST_F(BridgeTest, ReadTimeoutsCloseSilentlyOrRouteWhatArrived) {
  // Short, yet longer than this test may be kept off the processor between connecting and
  // sending: what was sent must be there when the time runs out.
  BridgeOptions fast;
  fast.readTimeout = 1s;
  startWith(fast);
  {
    Client idle(portOf(bridge->url()));
    EXPECT_EQ(idle.readAll(), "");  // closed without a reply
  }
  Client cut(portOf(bridge->url()));
  cut.send("POST /desktop_act HTTP/1.1\r\nAuthorization: Bearer " + bridge->token() +
           "\r\nContent-Length: 100\r\n\r\n{\"type\":");
  std::string reply = cut.readAll();
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Error");
  EXPECT_NE(bodyOf(reply).find(
                "Geçersiz /desktop_act gövdesi: EOF while parsing a value at line 1 column 8"),
            std::string::npos);
}

TEST_F(BridgeTest, AClientsHalfCloseEndsTheReadAtOnce) {
  // A time-out far beyond the client's own 10 s wait: only the end of the stream can end these.
  BridgeOptions patient;
  patient.readTimeout = std::chrono::hours(1);
  startWith(patient);
  Client cut(portOf(bridge->url()));
  cut.send("POST /desktop_act HTTP/1.1\r\nAuthorization: Bearer " + bridge->token() +
           "\r\nContent-Length: 100\r\n\r\n{\"type\":");
  cut.halfClose();
  std::string reply = cut.readAll();
  EXPECT_TRUE(cut.closedByPeer());
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Error");
  EXPECT_NE(bodyOf(reply).find(
                "Geçersiz /desktop_act gövdesi: EOF while parsing a value at line 1 column 8"),
            std::string::npos);

  Client headless(portOf(bridge->url()));
  headless.send("GET /health HTTP/1.1\r\nAuthorization: Bearer ");
  headless.halfClose();
  EXPECT_EQ(headless.readAll(), "");  // closed without a reply
  EXPECT_TRUE(headless.closedByPeer());
}

TEST_F(BridgeTest, EverySocketIsCloseOnExec) {
  Client open(portOf(bridge->url()));
  open.send("GET /he");
  std::this_thread::yield();
  EXPECT_EQ(statusLine(request(authorised("GET", "/health"))),
            "HTTP/1.1 200 OK");  // the partial one is accepted by now
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind("socket:", 0) != 0) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_GE(sockets, 3);  // listener, accepted, client
}

TEST_F(BridgeTest, AcceptSurvivesRunningOutOfDescriptors) {
  std::promise<void> starved;
  std::atomic<bool> told{false};
  BridgeOptions quick;
  quick.acceptBackoff = 5ms;
  quick.onAcceptError = [&](int e) {
    if (e == EMFILE && !told.exchange(true)) starved.set_value();
  };
  startWith(quick);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ::close(filler.back());  // room for the client's socket only: the bridge's accept finds none
  filler.pop_back();
  auto client = std::make_unique<Client>(portOf(bridge->url()));
  client->send(authorised("GET", "/health"));
  bool sawEmfile = starved.get_future().wait_for(10s) == std::future_status::ready;
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(sawEmfile);
  EXPECT_EQ(statusLine(client->readAll()), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(request(authorised("GET", "/health"))), "HTTP/1.1 200 OK");
}

TEST(BridgeProtocol, HeadsLengthsAndTokens) {
  auto head = bridge::parseHead(
      "GET\t /p?q=1  HTTP/1.1\r\n X-A : 1 \r\nnocolon\r\nx-a: 2\r\n:empty\r\nAuth\xff:v");
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.path, "/p?q=1");
  EXPECT_EQ(head.headers.at("x-a"), "2");
  EXPECT_EQ(head.headers.at(""), "empty");
  EXPECT_EQ(head.headers.at("auth\xef\xbf\xbd"), "v");
  EXPECT_EQ(bridge::parseHead("").path, "/");
  EXPECT_EQ(bridge::parseHead("GET").path, "/");

  const std::pair<const char*, std::uint64_t> lengths[] = {
      {"+10", 10},
      {"-1", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"", 0},
      {"+", 0},
      {"18446744073709551616", 0},
      {"18446744073709551615", UINT64_MAX},
      {"0065536", 65536},
  };
  for (auto [text, n] : lengths)
    EXPECT_EQ(bridge::contentLength({{"content-length", text}}), n) << text;

  const std::string token(64, 'a');
  const std::pair<std::string, bool> auths[] = {
      {"Bearer " + token, true},
      {"bearer " + token, true},
      {"Bearer    " + token + " \xc2\xa0", true},
      {"BEARER " + token, false},
      {"Bearer\t" + token, false},
      {"Bearer " + std::string(64, 'A'), false},
      {"Bearer " + token + "a", false},
      {"Bearer " + token.substr(1), false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Basic " + token, false},
  };
  for (const auto& [value, ok] : auths)
    EXPECT_EQ(bridge::authorizeRequest({{"authorization", value}}, token), ok) << value;
  EXPECT_FALSE(bridge::authorizeRequest({}, token));
  EXPECT_EQ(bridge::trimWhiteSpace("\xe3\x80\x80 a b\t"), "a b");
  EXPECT_EQ(bridge::trimWhiteSpace("\xe2\x80\x8b"
                                   "a"),
            "\xe2\x80\x8b"
            "a");  // U+200B is no white space
}

TEST(BridgeProtocol, AcceptFailuresThatPass) {
  for (int e : {EINTR, ECONNABORTED, EPROTO, EMFILE, ENFILE, ENOBUFS, ENOMEM})
    EXPECT_TRUE(acceptErrorIsTransient(e)) << e;
  for (int e : {EMFILE, ENFILE}) EXPECT_TRUE(acceptErrorNeedsBackoff(e));
  for (int e : {EBADF, EINVAL, ENOTSOCK}) EXPECT_FALSE(acceptErrorIsTransient(e)) << e;
}

}  // namespace
}  // namespace vm::shell::cu
