#include "runner/office/device_client.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "common/async/worker_pool.h"
#include "common/text/url.h"
#include "runner/base/log.h"
#include "runner/office/client_impl.h"

namespace vm::office {
namespace {

constexpr std::int64_t kMaxBackoffMs = 60000;
constexpr int kRevokedClose = 4001;
constexpr int kAbnormalClose = 1006;
constexpr int kUnauthorizedStatus = 401;

std::int64_t backoffMs(int attempt) {
  // 2^6 s already passes the cap; clamping keeps the shift defined for any attempt count.
  int exponent = std::clamp(attempt, 0, 6);
  return std::min<std::int64_t>(kMaxBackoffMs, 1000LL << exponent);
}

}  // namespace

const char* statusName(ClientState::Status status) {
  switch (status) {
    case ClientState::Status::Online:
      return "online";
    case ClientState::Status::Offline:
      return "offline";
    case ClientState::Status::Unauthorized:
      return "unauthorized";
    case ClientState::Status::Connecting:
      break;
  }
  return "connecting";
}

schema::Schema TurnEngine::hooksSchema() const { return schema::object({}).passthrough(); }

DeviceClient::Impl::Impl(boost::asio::io_context& io, DeviceClientOptions options)
    : io_(io), opts_(std::move(options)) {
  scheduler_ = opts_.scheduler ? opts_.scheduler : makeAsioScheduler(io_);
  if (!opts_.pool) opts_.pool = &vm::defaultPool();
  runBody_ = wire::nodeRunBody(opts_.turns ? opts_.turns->hooksSchema()
                                           : schema::object({}).passthrough());
}

void DeviceClient::Impl::init() {
  terminalOffered_ = opts_.terminalEngine != nullptr;
  terminal_ = terminalOffered_ ? opts_.terminalEngine : makeRefusingTerminal();
  std::weak_ptr<Impl> weak = weak_from_this();
  TerminalContext ctx;
  auto allowed = opts_.terminal.allowed;
  ctx.allowed = [allowed] { return allowed ? allowed() : false; };
  ctx.level = [weak] {
    auto self = weak.lock();
    return self ? self->level_ : DeviceLevel::Read;
  };
  const std::string& root =
      opts_.terminal.workRoot.empty() ? opts_.runner.workRoot : opts_.terminal.workRoot;
  if (!root.empty()) ctx.workRoot = root;
  ctx.home = opts_.home;
  ctx.send = [weak](const Json& message) {
    if (auto self = weak.lock()) self->send(self->sock_, message);
  };
  ctx.backlog = [weak]() -> std::size_t {
    auto self = weak.lock();
    return self && self->sock_ ? self->sock_->queuedBytes() : 0;
  };
  ctx.onActivity = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->activity(text);
  };
  terminal_->attach(std::move(ctx));
}

TerminalCaps DeviceClient::Impl::terminalCaps() const {
  TerminalCaps caps;
  caps.allowed = opts_.terminal.allowed ? opts_.terminal.allowed() : false;
  caps.pty = terminalOffered_ && terminal_->hasPty();
  return caps;
}

void DeviceClient::Impl::start() {
  stopped_ = false;
  if (!sock_) connect();
}

void DeviceClient::Impl::stop() {
  stopped_ = true;
  if (timer_) std::exchange(timer_, nullptr)();
  stopSocketTimers();
  for (auto& [key, cancel] : std::exchange(keysOneShots_, {})) cancel();
  abortTurns();
  terminal_->closeAll("düğüm kapandı");
  if (auto sock = std::exchange(sock_, nullptr)) sock->close(1000, "kullanıcı kapattı");
}

void DeviceClient::Impl::shutdown(std::function<void()> done) {
  auto pending = std::make_shared<std::size_t>(0);
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  auto oneEnded = [this, pending, finish] {
    if (--*pending == 0 && *finish) {
      boost::asio::post(io_, std::exchange(*finish, nullptr));
    }
  };
  for (auto* table : {&turns_, &botRuns_}) {
    for (auto& [id, item] : *table) {
      ++*pending;
      item->onEnd.push_back(oneEnded);
    }
  }
  stop();
  if (*pending == 0 && *finish) boost::asio::post(io_, std::exchange(*finish, nullptr));
}

void DeviceClient::Impl::connect() {
  setState({ClientState::Status::Connecting});
  auto url = wire::deviceSocketUrl(opts_.panelUrl);
  if (!url)
    throw std::invalid_argument("Panel adresinden cihaz soketi adresi kurulamadı: " +
                                opts_.panelUrl);
  if (!wire::isHeaderSafe(opts_.token)) {
    throw std::invalid_argument("Cihaz anahtarı HTTP başlığında taşınamaz.");
  }
  auto parts = vm::url::parse(*url);
  if (parts->scheme == "ws" && !vm::url::isLoopbackHost(parts->host) && !warnedPlain_) {
    warnedPlain_ = true;
    vm::log::line("uyarı: panel http ile bağlanıyor; cihaz anahtarı şifresiz gider",
                  Json{{"host", parts->host}});
  }
  SocketOptions options;
  options.handshakeTimeout = opts_.handshakeTimeout;
  options.maxMessageBytes = opts_.maxMessageBytes;
  options.extraCaFile = opts_.extraCaFile;
  options.idleTimeout = opts_.linkIdleTimeout;
  options.maxQueuedBytes = opts_.maxQueuedBytes;
  // The handlers name their socket without owning it: a socket that never settles (its
  // io_context torn down first) must not keep itself alive.
  auto holder = std::make_shared<std::weak_ptr<DeviceSocket>>();
  std::weak_ptr<Impl> weak = weak_from_this();
  SocketHandlers handlers;
  handlers.onOpen = [weak, holder] {
    if (auto self = weak.lock()) self->onOpen(holder->lock());
  };
  handlers.onMessage = [weak, holder](std::string payload) {
    if (auto self = weak.lock()) self->onMessage(holder->lock(), std::move(payload));
  };
  handlers.onClose = [weak, holder](int code, int upgradeStatus) {
    if (auto self = weak.lock()) self->onClose(holder->lock(), code, upgradeStatus);
  };
  std::vector<std::pair<std::string, std::string>> headers = {
      {"authorization", "Bearer " + opts_.token}};
  sock_ = opts_.openSocket
              ? opts_.openSocket(*url, std::move(headers), options, std::move(handlers))
              : openDeviceSocket(io_, *url, std::move(headers), options, std::move(handlers));
  *holder = sock_;
}

void DeviceClient::Impl::onOpen(const SocketPtr& sock) {
  if (!isCurrent(sock)) return;
  attempt_ = 0;
  sendHello(sock);
}

void DeviceClient::Impl::onClose(const SocketPtr& sock, int code, int upgradeStatus) {
  // A socket that was already let go (stop, then start again) settled its work when it was
  // forgotten; its late close must not touch the one that replaced it.
  if (!isCurrent(sock)) return;
  sock_ = nullptr;
  std::erase_if(inbound_, [&](const auto& entry) { return entry->sock == sock; });
  if (code == kAbnormalClose) {
    // This side gave the office up: say why, the office cannot.
    if (auto why = sock->closeReason(); !why.empty())
      vm::log::line("ofis bağlantısı bırakıldı", Json{{"reason", why}});
  }
  stopSocketTimers();
  abortTurns();
  terminal_->closeAll("core bağlantısı koptu");
  if (stopped_ || revoked_) return;
  if (upgradeStatus == kUnauthorizedStatus || code == kRevokedClose) {
    revoked_ = true;
    for (auto& [key, cancel] : std::exchange(keysOneShots_, {})) cancel();
    setState({ClientState::Status::Unauthorized});
    return;
  }
  scheduleRetry(sock ? sock->closeCause() : std::string());
}

void DeviceClient::Impl::scheduleRetry(std::string cause) {
  ClientState offline{ClientState::Status::Offline};
  offline.cause = cause.empty() ? "lost" : std::move(cause);
  offline.retryInMs = backoffMs(attempt_);
  attempt_ = std::min(attempt_ + 1, 1 << 20);
  setState(offline);
  std::weak_ptr<Impl> weak = weak_from_this();
  timer_ = scheduler_->after(std::chrono::milliseconds(offline.retryInMs), [weak] {
    auto self = weak.lock();
    if (!self || self->stopped_ || self->sock_) return;
    self->timer_ = nullptr;
    try {
      self->connect();
    } catch (const std::exception& e) {
      // The address was usable when the client started; a later failure (a trust file that
      // went away) counts as one more failed attempt.
      vm::log::line("bağlantı kurulamadı", Json{{"error", e.what()}});
      self->scheduleRetry();
    }
  });
}

void DeviceClient::Impl::stopSocketTimers() {
  if (quotaTimer_) std::exchange(quotaTimer_, nullptr)();
  if (keysTimer_) std::exchange(keysTimer_, nullptr)();
}

void DeviceClient::Impl::abortTurns() {
  // Entries leave their tables when their engines report the end.
  for (auto& [id, item] : turns_) item->cancel.cancel();
  for (auto& [id, item] : botRuns_) item->cancel.cancel();
  // A copy: an engine may end a verification, and so leave the table, inside its cancel.
  std::vector<CancelSignal> verifies;
  for (auto& [serial, signal] : verifies_) verifies.push_back(signal);
  for (auto& signal : verifies) signal.cancel();
  for (auto& [serial, signal] : calls_) signal.cancel();
}

void DeviceClient::Impl::setState(ClientState state) {
  if (stopped_) return;
  if (opts_.onState) opts_.onState(state);
}

void DeviceClient::Impl::activity(const std::string& text) {
  if (opts_.onActivity) opts_.onActivity(text);
}

void DeviceClient::Impl::send(const SocketPtr& sock, const Json& message) {
  if (sock) sock->send(vm::json::dump(message));
}

void DeviceClient::Impl::sendText(const SocketPtr& sock, std::string text) {
  if (sock) sock->send(std::move(text));
}

void DeviceClient::Impl::offload(std::function<void()> work,
                                 std::function<void(std::exception_ptr)> done) {
  std::weak_ptr<Impl> weak = weak_from_this();
  vm::runAsync(*opts_.pool, io_, std::move(work),
               std::function<void(std::exception_ptr)>(
                   [weak, done = std::move(done)](std::exception_ptr error) {
                     if (weak.lock()) done(error);
                   }));
}

void DeviceClient::Impl::keyJob(std::function<void()> work,
                                std::function<void(std::exception_ptr)> done,
                                std::function<void()> started) {
  keyJobs_.push_back({std::move(work), std::move(done), std::move(started)});
  if (!keyJobRunning_) nextKeyJob();
}

void DeviceClient::Impl::nextKeyJob() {
  if (keyJobs_.empty()) {
    keyJobRunning_ = false;
    return;
  }
  keyJobRunning_ = true;
  KeyJob job = std::move(keyJobs_.front());
  keyJobs_.erase(keyJobs_.begin());
  if (job.started) job.started();
  offload(std::move(job.work), [this, done = std::move(job.done)](std::exception_ptr error) {
    done(error);
    nextKeyJob();
  });
}

Scheduler::Cancel DeviceClient::Impl::every(std::chrono::milliseconds period,
                                            std::function<void()> fn) {
  struct Periodic {
    Scheduler::Cancel current;
    bool cancelled = false;
  };
  auto state = std::make_shared<Periodic>();
  auto scheduler = scheduler_;
  auto arm = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakArm = arm;
  *arm = [state, scheduler, period, fn, weakArm] {
    state->current = scheduler->after(period, [state, fn, weakArm] {
      if (state->cancelled) return;
      fn();
      if (auto again = weakArm.lock(); again && !state->cancelled) (*again)();
    });
  };
  (*arm)();
  return [state, arm] {
    state->cancelled = true;
    if (state->current) state->current();
  };
}

DeviceClient::DeviceClient(boost::asio::io_context& io, DeviceClientOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {
  impl_->init();
}

DeviceClient::~DeviceClient() { impl_->stop(); }

void DeviceClient::start() { impl_->start(); }
void DeviceClient::stop() { impl_->stop(); }
void DeviceClient::shutdown(std::function<void()> done) { impl_->shutdown(std::move(done)); }
std::size_t DeviceClient::runningTurns() const { return impl_->runningTurns(); }
TerminalCaps DeviceClient::terminalCaps() const { return impl_->terminalCaps(); }

}  // namespace vm::office
