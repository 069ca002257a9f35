// The protocol relay between a bot client and a fake browser server.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/json.h"
#include "runner/bots/protocol_relay.h"
#include "runner/extension/ws_session.h"
#include "runner/office/device_socket.h"

namespace vm::bots {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A browser server stand-in: records what reaches it and the upgrade headers it saw.
class FakeBrowser : public std::enable_shared_from_this<FakeBrowser> {
 public:
  explicit FakeBrowser(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/server";
  }
  void start() {
    acceptor_.async_accept([self = shared_from_this()](boost::system::error_code ec,
                                                       tcp::socket socket) {
      if (ec) return;
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      auto buffer = std::make_shared<beast::flat_buffer>();
      auto request = std::make_shared<http::request<http::string_body>>();
      http::async_read(*stream, *buffer, *request,
                       [self, stream, buffer, request](boost::system::error_code ec, std::size_t) {
                         if (ec) return;
                         for (const auto& field : *request) {
                           self->headers.emplace_back(std::string(field.name_string()),
                                                      std::string(field.value()));
                         }
                         extension::WsHooks hooks;
                         hooks.opened = [self](const std::shared_ptr<extension::WsSession>& s) {
                           self->session = s;
                         };
                         hooks.message = [self](extension::WsSession&, std::string_view text) {
                           self->received.emplace_back(text);
                         };
                         hooks.finished = [self](extension::WsSession&) { self->finished = true; };
                         auto session = std::make_shared<extension::WsSession>(
                             std::move(*stream), *buffer, std::move(hooks));
                         session->accept(std::move(*request));
                       });
      self->start();
    });
  }
  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (session) session->cut();
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<extension::WsSession> session;
  std::vector<std::string> received;
  std::vector<std::pair<std::string, std::string>> headers;
  bool finished = false;
};

struct Client {
  std::shared_ptr<office::DeviceSocket> socket;
  std::vector<std::string> received;
  bool open = false;
  int closeCode = 0;
  int upgradeStatus = 0;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = std::make_shared<FakeBrowser>(io_);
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
    office::SocketHandlers handlers;
    handlers.onOpen = [client] { client->open = true; };
    handlers.onMessage = [client](std::string text) {
      client->received.push_back(std::move(text));
    };
    handlers.onClose = [client](int code, int status) {
      client->open = false;
      client->closeCode = code;
      client->upgradeStatus = status;
    };
    office::SocketOptions options;
    options.target = url.substr(url.find('/', 5));
    client->socket = office::openDeviceSocket(
        io_, url,
        {{"User-Agent", "bot-test"}, {"x-playwright-browser", "chromium"}, {"Cookie", "a=b"}},
        options, handlers);
    return client;
  }
  // Runs the loop until `done` holds (or ten seconds pass, which fails the caller's check).
  template <typename Fn>
  bool runUntil(Fn done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  asio::io_context io_;
  std::shared_ptr<FakeBrowser> browser_;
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

}  // namespace
}  // namespace vm::bots
