#include "runner/bots/protocol_relay.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "common/async/worker_pool.h"
#include "common/crypto/crypto.h"
#include "common/net/ws_client.h"
#include "common/net/ws_server.h"
#include "common/text/json.h"
#include "common/text/url.h"
#include "runner/base/jsregex.h"
#include "runner/bots/protocol_checks.h"

namespace vm::bots {
namespace {

// What the bot's client may send in one frame. The largest message Playwright's protocol needs
// is setInputFiles with its files inline, which the client caps at 50 MiB of buffers: 66.7 MiB as
// base64, plus the message around it. Anything larger is refused before it is built.
constexpr std::size_t kMaxClientFrame = 72u << 20;
// The browser's frames (screenshots, page content) keep the protocol's own ceiling.
constexpr std::size_t kMaxBrowserFrame = 256u << 20;
// Frames up to this size are checked on the io thread; larger ones on the worker pool, in order.
constexpr std::size_t kInlineCheckBytes = 64u << 10;
// Frames waiting for their check, together: beyond this the client is cut (a flood).
constexpr std::size_t kMaxWaitingBytes = 2 * kMaxClientFrame;
constexpr int kMaxPages = 20;

// One frame and, once checked, what to do with it.
struct Checked {
  std::string text;
  std::optional<std::string> reason;
  std::string reply;  // the error answer of a refused message with an id; empty: none
  bool page = false;  // the browser's frame announces a page
  bool done = false;
};

void judgeClient(Checked& item) {
  item.reason = checkProtocolMessage(item.text);
  if (!item.reason) return;
  auto parsed = vm::json::parse(item.text);
  if (parsed && parsed->is_object() && parsed->contains("id")) {
    const Json& id = (*parsed)["id"];
    if (id.is_number() || id.is_string()) {
      item.reply = vm::json::dump(Json{
          {"id", id},
          {"error",
           {{"error", {{"message", "Bot korumalı alanı: " + *item.reason}, {"name", "Error"}}}}}});
    }
  }
}

// A page announced to the client (Playwright's object creation).
bool announcesPage(std::string_view frame) {
  return frame.find("\"method\":\"__create__\"") != std::string_view::npos &&
         frame.find("\"type\":\"Page\"") != std::string_view::npos;
}

// Both scans of a large frame run where its check runs, off the io thread.
void judgeBrowser(Checked& item) {
  item.reason = checkServerMessage(item.text);
  item.page = announcesPage(item.text);
}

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
      handlers.onClose = [weak](vm::ws::ServerSocket& session) {
        auto self = weak.lock();
        if (!self) return;
        if (session.messageTooBig() && self->onBlocked_) {
          self->onBlocked_("ileti çok büyük (en çok " + std::to_string(kMaxClientFrame >> 20) +
                           " MB); tarayıcı bağlantısı kesildi");
        }
        if (self->browser_) self->browser_->close(1000, "");
      };
      openBrowser(forwardHeaders(request));
    }
    vm::ws::ServerOptions options;
    options.maxMessageBytes = kMaxClientFrame;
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
    options.maxMessageBytes = kMaxBrowserFrame;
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

  void fromClient(std::string text) { enqueue(fromClient_, std::move(text), true); }
  void fromBrowser(std::string text) {
    if (tripped_) return;
    enqueue(fromBrowser_, std::move(text), false);
  }

  // Frames of one direction leave in the order they came; a large one is checked on the pool
  // so that no parse of it holds the io thread.
  struct Lane {
    std::deque<std::shared_ptr<Checked>> items;
    std::size_t waitingBytes = 0;
  };

  void enqueue(Lane& lane, std::string text, bool client) {
    auto item = std::make_shared<Checked>();
    item->text = std::move(text);
    if (item->text.size() <= kInlineCheckBytes) {
      client ? judgeClient(*item) : judgeBrowser(*item);
      item->done = true;
      lane.items.push_back(std::move(item));
      return drain(lane, client);
    }
    lane.waitingBytes += item->text.size();
    if (lane.waitingBytes > kMaxWaitingBytes) {
      if (onBlocked_) onBlocked_("çok fazla bekleyen ileti; tarayıcı bağlantısı kesildi");
      return trip();
    }
    lane.items.push_back(item);
    std::weak_ptr<RelayImpl> weak = shared_from_this();
    vm::runAsync<bool>(
        vm::defaultPool(), io_,
        [item, client] {
          client ? judgeClient(*item) : judgeBrowser(*item);
          return true;
        },
        [weak, item, client](bool, std::exception_ptr) {
          auto self = weak.lock();
          if (!self) return;
          item->done = true;
          Lane& lane = client ? self->fromClient_ : self->fromBrowser_;
          lane.waitingBytes -= std::min(lane.waitingBytes, item->text.size());
          self->drain(lane, client);
        });
  }

  void drain(Lane& lane, bool client) {
    while (!lane.items.empty() && lane.items.front()->done) {
      auto item = std::move(lane.items.front());
      lane.items.pop_front();
      client ? sendOnToBrowser(*item) : sendOnToClient(*item);
    }
  }

  void sendOnToBrowser(Checked& item) {
    if (item.reason) {
      if (onBlocked_) onBlocked_(*item.reason);
      if (auto client = client_.lock(); client && !item.reply.empty()) {
        client->sendText(std::move(item.reply));
      }
      return;
    }
    if (tripped_) return;
    if (browser_ && browserOpen_) return browser_->send(std::move(item.text));
    queue_.push_back(std::move(item.text));
  }

  void sendOnToClient(Checked& item) {
    if (tripped_) return;
    if (item.reason) {
      if (onBlocked_) onBlocked_(*item.reason);
      return trip();
    }
    if (item.page && ++pages_ > kMaxPages) {
      if (onBlocked_) {
        onBlocked_("sayfa sınırı aşıldı (çalışma başına en çok " + std::to_string(kMaxPages) +
                   " sayfa)");
      }
      return trip();
    }
    if (auto client = client_.lock(); client && client->isOpen()) {
      client->sendText(std::move(item.text));
    }
  }

  // The bot is cut off from the browser for good.
  void trip() {
    if (tripped_) return;
    tripped_ = true;
    fromClient_.items.clear();
    fromBrowser_.items.clear();
    queue_.clear();
    if (browser_) browser_->close(1000, "");
    if (auto client = client_.lock()) client->close(1008, "bot korumalı alanı");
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
  Lane fromClient_, fromBrowser_;
  int pages_ = 0;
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
