#include "runner/extension/browser_calls.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/async/scheduler.h"
#include "common/crypto/crypto.h"
#include "runner/base/exec_error.h"

namespace vm::extension {

namespace asio = boost::asio;

struct BrowserCalls::Pending {
  Done done;
  Scheduler::Cancel cancelTimeout;
  // A call table that goes away leaves no timer behind to keep the loop busy.
  ~Pending() {
    if (cancelTimeout) cancelTimeout();
  }
};

namespace {

const char* const kClosed = "eklenti köprüsü kapandı";

void deliver(asio::io_context& io, BrowserCalls::Done done, Json data, std::exception_ptr error) {
  asio::post(io, [done = std::move(done), data = std::move(data), error]() mutable {
    done(std::move(data), error);
  });
}

std::exception_ptr execError(const std::string& text) {
  return std::make_exception_ptr(ExecError(text));
}

}  // namespace

BrowserCalls::BrowserCalls(asio::io_context& io, std::shared_ptr<Scheduler> scheduler,
                           std::chrono::milliseconds timeout)
    : io_(io), scheduler_(std::move(scheduler)), timeout_(timeout) {}

BrowserCalls::~BrowserCalls() = default;

void BrowserCalls::socketOpened(const std::shared_ptr<ExtensionSocket>& socket) {
  if (active_ && active_ != socket && active_->isOpen())
    active_->close(1000, "yeni eklenti bağlantısı açıldı");
  active_ = socket;
}

void BrowserCalls::socketClosed(const ExtensionSocket* socket) {
  // Pending calls stay: the extension may come back and answer on its new socket.
  if (active_.get() == socket) active_.reset();
}

bool BrowserCalls::isConnected() const { return active_ && active_->isOpen(); }

void BrowserCalls::onMessage(ExtensionSocket& from, std::string_view text) {
  auto frame = json::parse(text);
  if (!frame || !frame->is_object()) return;
  const auto type = json::getString(*frame, "type");
  if (type == "ping") {
    if (from.isOpen()) from.sendText(R"({"type":"pong"})");
    return;
  }
  if (type != "res") return;
  const auto id = json::getString(*frame, "id");
  if (!id || !pending_.count(*id)) return;
  auto ok = frame->find("ok");
  if (ok != frame->end() && ok->is_boolean() && !ok->get<bool>()) {
    auto error = json::getString(*frame, "error");
    finish(*id, nullptr, execError(error ? *error : "tarayıcı eklentisi hatası"));
    return;
  }
  auto data = frame->find("data");
  finish(*id, data == frame->end() ? json::undefined() : std::move(*data), nullptr);
}

void BrowserCalls::finish(const std::string& id, Json data, std::exception_ptr error) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  std::unique_ptr<Pending> entry = std::move(it->second);
  pending_.erase(it);
  entry->cancelTimeout();
  deliver(io_, std::move(entry->done), std::move(data), error);
}

void BrowserCalls::call(const std::string& method, std::optional<Json> params, Done done) {
  if (!isConnected()) {
    deliver(io_, std::move(done), nullptr, execError("tarayıcı eklentisi düğüme bağlı değil"));
    return;
  }
  std::string id = crypto::randomUuid();
  auto entry = std::make_unique<Pending>();
  entry->done = std::move(done);
  entry->cancelTimeout = scheduler_->after(timeout_, [weak = weak_from_this(), id, method] {
    if (auto self = weak.lock())
      self->finish(id, nullptr, execError("tarayıcı eklentisi yanıt vermedi (" + method + ")"));
  });
  pending_.emplace(id, std::move(entry));
  Json frame{{"type", "req"}, {"id", id}, {"method", method}};
  if (params) frame["params"] = std::move(*params);
  active_->sendText(json::dump(frame));
}

void BrowserCalls::closeAll() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, entry] : pending) {
    entry->cancelTimeout();
    deliver(io_, std::move(entry->done), nullptr, execError(kClosed));
  }
  if (active_) {
    auto socket = std::move(active_);
    active_.reset();
    socket->close(0, "");
  }
}

}  // namespace vm::extension
