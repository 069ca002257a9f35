// The protocol relay between a bot client and a fake browser server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/net/ws_client.h"
#include "common/net/ws_server.h"
#include "common/text/json.h"
#include "runner/bots/protocol_relay.h"

namespace vm::bots {
namespace {

namespace asio = boost::asio;

// A browser server stand-in: records what reaches it and the upgrade headers it saw.
class FakeBrowserServer : public std::enable_shared_from_this<FakeBrowserServer> {
 public:
  explicit FakeBrowserServer(asio::io_context& io) : io_(io) {}
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(listener_->port()) + "/server";
  }
  void start() {
    std::weak_ptr<FakeBrowserServer> weak = shared_from_this();
    listener_ = ws::listen(io_, {}, [weak](std::shared_ptr<ws::PendingUpgrade> pending) {
      auto self = weak.lock();
      if (!self) return;
      for (const auto& field : pending->request().fields) self->headers.push_back(field);
      ws::ServerHandlers handlers;
      // The browser keeps its session, so the session's handlers hold it only weakly.
      handlers.onOpen = [weak](const std::shared_ptr<ws::ServerSocket>& s) {
        if (auto self = weak.lock()) self->session = s;
      };
      handlers.onMessage = [weak](ws::ServerSocket&, std::string_view text) {
        if (auto self = weak.lock()) self->received.emplace_back(text);
      };
      handlers.onClose = [weak](ws::ServerSocket&) {
        if (auto self = weak.lock()) self->finished = true;
      };
      pending->accept({}, std::move(handlers));
    });
  }
  void close() {
    listener_->close();
    if (session) session->cut();
  }

  asio::io_context& io_;
  std::shared_ptr<ws::Listener> listener_;
  std::shared_ptr<ws::ServerSocket> session;
  std::vector<std::string> received;
  std::vector<std::pair<std::string, std::string>> headers;
  bool finished = false;
};

struct Client {
  std::shared_ptr<ws::ClientSocket> socket;
  std::vector<std::string> received;
  bool open = false;
  int closeCode = 0;
  int upgradeStatus = 0;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = std::make_shared<FakeBrowserServer>(io_);
    browser_->start();
    relay_ = startProtocolRelay(io_, browser_->url(),
                                [this](const std::string& reason) { blocked_.push_back(reason); });
  }
  void TearDown() override {
    relay_->close();
    browser_->close();
    io_.run_for(std::chrono::milliseconds(200));
  }
  std::shared_ptr<Client> connect(const std::string& url) {
    auto client = std::make_shared<Client>();
    ws::ClientHandlers handlers;
    handlers.onOpen = [client] { client->open = true; };
    handlers.onMessage = [client](std::string text) {
      client->received.push_back(std::move(text));
    };
    handlers.onClose = [client](int code, int status) {
      client->open = false;
      client->closeCode = code;
      client->upgradeStatus = status;
    };
    client->socket = ws::connect(
        io_, url,
        {{"User-Agent", "bot-test"}, {"x-playwright-browser", "chromium"}, {"Cookie", "a=b"}}, {},
        handlers);
    return client;
  }
  // Runs the loop until `done` holds (or ten seconds pass, which fails the caller's check).
  template <typename Fn>
  bool runUntil(Fn done, std::chrono::seconds within = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  asio::io_context io_;
  std::shared_ptr<FakeBrowserServer> browser_;
  std::shared_ptr<ProtocolRelay> relay_;
  std::vector<std::string> blocked_;
};

TEST_F(RelayTest, PassesAdmittedCallsAndRefusesDeniedOnes) {
  ASSERT_EQ(relay_->url().rfind("ws://127.0.0.1:", 0), 0u);
  auto client = connect(relay_->url());
  ASSERT_TRUE(runUntil([&] { return client->open; }));
  client->socket->send(R"({"id":1,"method":"goto","params":{"url":"https://example.com"}})");
  client->socket->send(R"({"id":7,"method":"newCDPSession","params":{}})");
  client->socket->send(R"({"method":"newCDPSession","params":{}})");
  client->socket->send(R"({"id":2,"method":"click"})");
  ASSERT_TRUE(
      runUntil([&] { return browser_->received.size() == 2 && client->received.size() == 1; }));
  EXPECT_EQ(browser_->received[0],
            R"({"id":1,"method":"goto","params":{"url":"https://example.com"}})");
  EXPECT_EQ(browser_->received[1], R"({"id":2,"method":"click"})");
  EXPECT_EQ(
      client->received[0],
      R"({"id":7,"error":{"error":{"message":"Bot korumalı alanı: newCDPSession: CDP oturumu kapalı","name":"Error"}}})");
  EXPECT_EQ(blocked_, (std::vector<std::string>{"newCDPSession: CDP oturumu kapalı",
                                                "newCDPSession: CDP oturumu kapalı"}));
  // Only the playwright and user-agent headers reach the browser server.
  bool cookie = false, agent = false, playwright = false;
  for (const auto& [name, value] : browser_->headers) {
    cookie |= name == "Cookie";
    agent |= name == "User-Agent" && value == "bot-test";
    playwright |= name == "x-playwright-browser" && value == "chromium";
  }
  EXPECT_FALSE(cookie);
  EXPECT_TRUE(agent);
  EXPECT_TRUE(playwright);

  browser_->session->sendText(R"({"id":1,"result":{}})");
  ASSERT_TRUE(runUntil([&] { return client->received.size() == 2; }));
  EXPECT_EQ(client->received[1], R"({"id":1,"result":{}})");
}

TEST_F(RelayTest, OneClientOnlyAndOnlyAtItsPath) {
  auto first = connect(relay_->url());
  ASSERT_TRUE(runUntil([&] { return first->open; }));
  auto second = connect(relay_->url());
  ASSERT_TRUE(runUntil([&] { return second->closeCode != 0; }));
  EXPECT_EQ(second->closeCode, 1008);
  EXPECT_TRUE(first->open);

  const std::string url = relay_->url();
  auto wrong = connect(url.substr(0, url.rfind('/')) + "/0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(runUntil([&] { return wrong->closeCode != 0; }));
  EXPECT_EQ(wrong->upgradeStatus, 404);
}

TEST_F(RelayTest, ForbiddenNavigationTripsTheRelay) {
  auto client = connect(relay_->url());
  ASSERT_TRUE(runUntil([&] { return client->open && browser_->session; }));
  browser_->session->sendText(R"({"method":"navigated","params":{"url":"view-source:https://a"}})");
  browser_->session->sendText(R"({"id":3,"result":{}})");
  ASSERT_TRUE(runUntil([&] { return client->closeCode != 0; }));
  EXPECT_EQ(client->closeCode, 1008);
  EXPECT_TRUE(client->received.empty());
  EXPECT_EQ(blocked_, std::vector<std::string>{"yasak adrese gezinme (view-source:)"});
}

// Large frames are checked away from the loop yet leave in the order they came; a frame over the
// cap is never built and ends the bot's connection with the relay's text.
TEST_F(RelayTest, LargeFramesKeepTheirOrderAndOversizedOnesAreRefused) {
  auto client = connect(relay_->url());
  ASSERT_TRUE(runUntil([&] { return client->open; }));
  const std::string pad(200000, 'a');
  const std::string large = R"({"id":1,"method":"evaluate","params":{"arg":")" + pad + R"("}})";
  client->socket->send(large);
  client->socket->send(R"({"id":9,"method":"newCDPSession","params":{"x":")" + pad + R"("}})");
  client->socket->send(R"({"id":2,"method":"click"})");
  ASSERT_TRUE(
      runUntil([&] { return browser_->received.size() == 2 && client->received.size() == 1; }));
  EXPECT_EQ(browser_->received[0], large);
  EXPECT_EQ(browser_->received[1], R"({"id":2,"method":"click"})");
  EXPECT_NE(client->received[0].find(R"({"id":9,"error")"), std::string::npos);

  client->socket->send(R"({"id":3,"method":"evaluate","params":{"arg":")" +
                       std::string(73u << 20, 'b') + R"("}})");
  // 73 MB to mask and read: slow in an unoptimised sanitized build.
  ASSERT_TRUE(runUntil([&] { return client->closeCode != 0; }, std::chrono::seconds(120)));
  EXPECT_EQ(blocked_.back(), "ileti çok büyük (en çok 72 MB); tarayıcı bağlantısı kesildi");
  EXPECT_EQ(browser_->received.size(), 2u);
}

}  // namespace
}  // namespace vm::bots
