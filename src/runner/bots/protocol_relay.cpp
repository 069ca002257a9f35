#include "runner/bots/protocol_relay.h"

#include <boost/asio/io_context.hpp>
#include <deque>

#include "common/crypto.h"
#include "common/json.h"
#include "common/jsregex.h"
#include "common/url.h"
#include "common/ws_client.h"
#include "common/ws_server.h"
#include "runner/bots/protocol_checks.h"

namespace vm::bots {
namespace {

constexpr std::size_t kMaxFrame = 256u << 20;

class RelayImpl : public ProtocolRelay, public std::enable_shared_from_this<RelayImpl> {
 public:
  RelayImpl(boost::asio::io_context& io, std::string target,
            std::function<void(const std::string&)> onBlocked)
      : io_(io),
        target_(std::move(target)),
        path_(std::string("/").append(vm::crypto::randomHex(16))),
        onBlocked_(std::move(onBlocked)) {}

  std::string url() const override {
    return "ws://127.0.0.1:" + std::to_string(listener_->port()) + path_;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    if (listener_) listener_->close();
    if (browser_) browser_->close(1000, "");
    browser_.reset();
    for (auto& weak : sessions_) {
      if (auto session = weak.lock()) session->cut();
    }
    sessions_.clear();
  }

  void listen() {
    std::weak_ptr<RelayImpl> weak = shared_from_this();
    listener_ = vm::ws::listen(io_, {}, [weak](std::shared_ptr<vm::ws::PendingUpgrade> pending) {
      auto self = weak.lock();
      if (self && !self->closed_) self->onUpgrade(*pending);
    });
  }

 private:
  void onUpgrade(vm::ws::PendingUpgrade& pending) {
    const vm::ws::Request& request = pending.request();
    if (!request.isUpgrade || request.target != path_) return pending.refuse(404);
    const bool first = !taken_;
    taken_ = true;
    std::weak_ptr<RelayImpl> weak = shared_from_this();
    vm::ws::ServerHandlers handlers;
    if (!first) {
      handlers.onOpen = [](const std::shared_ptr<vm::ws::ServerSocket>& session) {
        session->close(1008, "tek bağlantı");
      };
    } else {
      handlers.onOpen = [weak](const std::shared_ptr<vm::ws::ServerSocket>& session) {
        if (auto self = weak.lock()) self->client_ = session;
      };
      handlers.onMessage = [weak](vm::ws::ServerSocket&, std::string_view text) {
        if (auto self = weak.lock()) self->fromClient(std::string(text));
      };
      handlers.onClose = [weak](vm::ws::ServerSocket&) {
        auto self = weak.lock();
        if (!self) return;
        if (self->browser_) self->browser_->close(1000, "");
      };
      openBrowser(forwardHeaders(request));
    }
    vm::ws::ServerOptions options;
    options.maxMessageBytes = kMaxFrame;
    sessions_.push_back(pending.accept(options, std::move(handlers)));
  }

  static vm::ws::Headers forwardHeaders(const vm::ws::Request& request) {
    static const vm::JsRegex kForward("^(user-agent|x-playwright-.*)$", "i");
    vm::ws::Headers headers;
    for (const auto& [name, value] : request.fields) {
      if (kForward.test(name)) headers.emplace_back(name, value);
    }
    return headers;
  }

  void openBrowser(vm::ws::Headers headers) {
    vm::ws::ClientOptions options;
    options.maxMessageBytes = kMaxFrame;
    options.handshakeTimeout = std::chrono::seconds(30);
    if (auto parts = vm::url::parse(target_)) options.target = parts->target();
    std::weak_ptr<RelayImpl> weak = shared_from_this();
    vm::ws::ClientHandlers handlers;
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
      browser_ = vm::ws::connect(io_, target_, std::move(headers), options, std::move(handlers));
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

  boost::asio::io_context& io_;
  std::shared_ptr<vm::ws::Listener> listener_;
  std::string target_;
  std::string path_;
  std::function<void(const std::string&)> onBlocked_;
  bool closed_ = false;
  bool taken_ = false;
  bool tripped_ = false;
  bool browserOpen_ = false;
  std::weak_ptr<vm::ws::ServerSocket> client_;
  std::vector<std::weak_ptr<vm::ws::ServerSocket>> sessions_;
  std::shared_ptr<vm::ws::ClientSocket> browser_;
  std::deque<std::string> queue_;
};

}  // namespace

std::shared_ptr<ProtocolRelay> startProtocolRelay(
    boost::asio::io_context& io, std::string target,
    std::function<void(const std::string& reason)> onBlocked) {
  auto relay = std::make_shared<RelayImpl>(io, std::move(target), std::move(onBlocked));
  relay->listen();
  return relay;
}

}  // namespace vm::bots
