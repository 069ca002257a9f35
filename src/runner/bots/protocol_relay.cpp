#include "runner/bots/protocol_relay.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "common/crypto.h"
#include "common/json.h"
#include "common/jsregex.h"
#include "common/url.h"
#include "runner/bots/protocol_checks.h"
#include "runner/extension/ws_session.h"
#include "runner/office/device_socket.h"

namespace vm::bots {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxFrame = 256u << 20;

class RelayImpl : public ProtocolRelay, public std::enable_shared_from_this<RelayImpl> {
 public:
  RelayImpl(asio::io_context& io, std::string target,
            std::function<void(const std::string&)> onBlocked)
      : io_(io),
        acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        target_(std::move(target)),
        path_("/" + vm::crypto::randomHex(16)),
        onBlocked_(std::move(onBlocked)) {}

  std::string url() const override {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path_;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (browser_) browser_->close(1000, "");
    browser_.reset();
    for (auto& weak : sessions_) {
      if (auto session = weak.lock()) session->cut();
    }
    sessions_.clear();
  }

  void accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](boost::system::error_code ec, tcp::socket socket) {
      if (ec || self->closed_) return;
      self->readUpgrade(std::move(socket));
      self->accept();
    });
  }

 private:
  struct Pending {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    explicit Pending(tcp::socket socket) : stream(std::move(socket)) {}
  };

  void readUpgrade(tcp::socket socket) {
    auto pending = std::make_shared<Pending>(std::move(socket));
    pending->stream.expires_after(std::chrono::seconds(30));
    auto self = shared_from_this();
    http::async_read(pending->stream, pending->buffer, pending->request,
                     [self, pending](boost::system::error_code ec, std::size_t) {
                       if (ec || self->closed_) return;
                       self->onUpgrade(pending);
                     });
  }

  void onUpgrade(const std::shared_ptr<Pending>& pending) {
    auto& request = pending->request;
    if (!beast::websocket::is_upgrade(request) || request.target() != path_) {
      auto response = std::make_shared<http::response<http::string_body>>(http::status::not_found,
                                                                          request.version());
      response->set(http::field::connection, "close");
      response->prepare_payload();
      http::async_write(pending->stream, *response,
                        [pending, response](boost::system::error_code, std::size_t) {
                          boost::system::error_code ignored;
                          pending->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                        });
      return;
    }
    const bool first = !taken_;
    taken_ = true;
    std::weak_ptr<RelayImpl> weak = shared_from_this();
    extension::WsHooks hooks;
    if (!first) {
      hooks.opened = [](const std::shared_ptr<extension::WsSession>& session) {
        session->close(1008, "tek bağlantı");
      };
    } else {
      hooks.opened = [weak](const std::shared_ptr<extension::WsSession>& session) {
        if (auto self = weak.lock()) self->client_ = session;
      };
      hooks.message = [weak](extension::WsSession&, std::string_view text) {
        if (auto self = weak.lock()) self->fromClient(std::string(text));
      };
      hooks.finished = [weak](extension::WsSession&) {
        auto self = weak.lock();
        if (!self) return;
        if (self->browser_) self->browser_->close(1000, "");
      };
      openBrowser(forwardHeaders(request));
    }
    auto session = std::make_shared<extension::WsSession>(
        std::move(pending->stream), pending->buffer, std::move(hooks), kMaxFrame);
    sessions_.push_back(session);
    session->accept(std::move(request));
  }

  static std::vector<std::pair<std::string, std::string>> forwardHeaders(
      const http::request<http::string_body>& request) {
    static const vm::JsRegex kForward("^(user-agent|x-playwright-.*)$", "i");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& field : request) {
      const std::string name(field.name_string());
      if (kForward.test(name)) headers.emplace_back(name, std::string(field.value()));
    }
    return headers;
  }

  void openBrowser(std::vector<std::pair<std::string, std::string>> headers) {
    office::SocketOptions options;
    options.maxMessageBytes = kMaxFrame;
    options.handshakeTimeout = std::chrono::seconds(30);
    if (auto parts = vm::url::parse(target_)) options.target = parts->target();
    std::weak_ptr<RelayImpl> weak = shared_from_this();
    office::SocketHandlers handlers;
    handlers.onOpen = [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->browserOpen_ = true;
      while (!self->queue_.empty() && self->browser_) {
        self->browser_->send(std::move(self->queue_.front()));
        self->queue_.pop_front();
      }
    };
    handlers.onMessage = [weak](std::string text) {
      if (auto self = weak.lock()) self->fromBrowser(std::move(text));
    };
    handlers.onClose = [weak](int, int) {
      auto self = weak.lock();
      if (!self) return;
      self->browserOpen_ = false;
      if (auto client = self->client_.lock()) client->close(1000, "");
    };
    try {
      browser_ =
          office::openDeviceSocket(io_, target_, std::move(headers), options, std::move(handlers));
    } catch (const std::exception&) {
      browser_.reset();
    }
  }

  void fromClient(std::string text) {
    if (auto reason = checkProtocolMessage(text)) {
      if (onBlocked_) onBlocked_(*reason);
      auto parsed = vm::json::parse(text);
      if (parsed && parsed->is_object() && parsed->contains("id")) {
        const Json& id = (*parsed)["id"];
        if (id.is_number() || id.is_string()) {
          Json reply{
              {"id", id},
              {"error",
               {{"error", {{"message", "Bot korumalı alanı: " + *reason}, {"name", "Error"}}}}}};
          if (auto client = client_.lock()) client->sendText(vm::json::dump(reply));
        }
      }
      return;
    }
    if (tripped_) return;
    if (browser_ && browserOpen_) return browser_->send(std::move(text));
    queue_.push_back(std::move(text));
  }

  void fromBrowser(std::string text) {
    if (tripped_) return;
    if (auto reason = checkServerMessage(text)) {
      tripped_ = true;
      if (onBlocked_) onBlocked_(*reason);
      if (browser_) browser_->close(1000, "");
      if (auto client = client_.lock()) client->close(1008, "bot korumalı alanı");
      return;
    }
    if (auto client = client_.lock(); client && client->isOpen()) client->sendText(std::move(text));
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::string target_;
  std::string path_;
  std::function<void(const std::string&)> onBlocked_;
  bool closed_ = false;
  bool taken_ = false;
  bool tripped_ = false;
  bool browserOpen_ = false;
  std::weak_ptr<extension::WsSession> client_;
  std::vector<std::weak_ptr<extension::WsSession>> sessions_;
  std::shared_ptr<office::DeviceSocket> browser_;
  std::deque<std::string> queue_;
};

}  // namespace

std::shared_ptr<ProtocolRelay> startProtocolRelay(
    asio::io_context& io, std::string target,
    std::function<void(const std::string& reason)> onBlocked) {
  auto relay = std::make_shared<RelayImpl>(io, std::move(target), std::move(onBlocked));
  relay->accept();
  return relay;
}

}  // namespace vm::bots
