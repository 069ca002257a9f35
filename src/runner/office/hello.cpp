// `hello` and the timers that belong to one socket: CLI quotas and AI keys.
#include <algorithm>

#include "runner/office/client_impl.h"

namespace vm::office {
namespace {

constexpr std::chrono::milliseconds kQuotaTick{600000};
constexpr std::chrono::milliseconds kKeysTick{900000};
constexpr std::chrono::milliseconds kFirstKeyCheck{60000};

Json toArray(std::vector<Json> items) {
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

}  // namespace

void DeviceClient::Impl::sendHello(const SocketPtr& sock) {
  auto clis = std::make_shared<std::vector<DetectedCli>>();
  auto chromium = std::make_shared<bool>(false);
  auto detect = opts_.runner.detect;
  auto findChromium = opts_.botEngine ? opts_.bots.chromium : nullptr;
  auto unavailable = std::make_shared<std::optional<std::string>>();
  auto checkSandbox = opts_.botEngine ? opts_.bots.unavailable : nullptr;
  // Detection and the Chromium search are slow and blocking: both run on the pool, one after
  // the other; messages that arrive meanwhile are answered before the hello.
  offload(
      [clis, chromium, detect, findChromium, unavailable, checkSandbox] {
        if (detect) {
          try {
            *clis = detect();
          } catch (...) {
            clis->clear();
          }
        }
        if (findChromium) {
          try {
            *chromium = findChromium();
          } catch (...) {
            *chromium = false;
          }
        }
        if (checkSandbox) {
          try {
            *unavailable = checkSandbox();
          } catch (const std::exception& e) {
            *unavailable = e.what();
          }
        }
      },
      [this, sock, clis, chromium, unavailable](std::exception_ptr) {
        if (!opts_.turns) return finishHello(sock, std::move(*clis), *chromium, *unavailable);
        apiCli([this, sock, clis, chromium, unavailable](DetectedCli api) {
          clis->push_back(std::move(api));
          finishHello(sock, std::move(*clis), *chromium, *unavailable);
        });
      });
}

void DeviceClient::Impl::finishHello(const SocketPtr& sock, std::vector<DetectedCli> clis,
                                     bool chromium, std::optional<std::string> botsUnavailable) {
  if (!isCurrent(sock)) return;
  std::optional<wire::HelloRunner> runner;
  if (opts_.turns) runner = wire::HelloRunner{clis, opts_.runner.workRoot};
  std::optional<wire::HelloBots> bots;
  if (opts_.botEngine) {
    bots = wire::HelloBots{chromium, kBotMaxConcurrent, std::move(botsUnavailable)};
  }
  std::optional<TerminalCaps> terminal;
  if (terminalOffered_) terminal = terminalCaps();
  send(sock, wire::hello(opts_.hello, runner, opts_.verify != nullptr, bots, terminal));
  startQuota(sock, std::move(clis));
  startKeys(sock);
}

void DeviceClient::Impl::apiCli(std::function<void(DetectedCli)> done) {
  auto build = [](const std::vector<KeyEngine::KeyInfo>& keys) {
    DetectedCli api{"api", "1", false, std::vector<std::string>{}};
    for (const auto& key : keys) {
      if (key.lastStatus == "invalid" || key.lastStatus == "blocked") continue;
      api.signedIn = true;
      auto& models = *api.models;
      if (std::find(models.begin(), models.end(), key.provider) == models.end()) {
        models.push_back(key.provider);
      }
    }
    return api;
  };
  if (!opts_.keys) return done(build({}));
  auto keys = std::make_shared<std::vector<KeyEngine::KeyInfo>>();
  auto engine = opts_.keys;
  // A reader: never waits for a check of all keys.
  offload([engine, keys] { *keys = engine->list(); },
          [keys, build, done](std::exception_ptr error) {
            done(build(error ? std::vector<KeyEngine::KeyInfo>{} : *keys));
          });
}

void DeviceClient::Impl::startQuota(const SocketPtr& sock, std::vector<DetectedCli> clis) {
  if (quotaTimer_) std::exchange(quotaTimer_, nullptr)();
  if (!opts_.quota) return;
  auto engine = opts_.quota;
  auto list = std::make_shared<const std::vector<DetectedCli>>(std::move(clis));
  std::weak_ptr<Impl> weak = weak_from_this();
  auto report = [weak, sock, engine, list] {
    auto self = weak.lock();
    if (!self || !self->isCurrent(sock)) return;
    auto items = std::make_shared<std::vector<Json>>();
    self->offload([engine, list, items] { *items = engine->read(*list); },
                  [self = self.get(), sock, items](std::exception_ptr error) {
                    if (error || items->empty() || !self->isCurrent(sock)) return;
                    self->send(sock, wire::cliQuota(toArray(std::move(*items))));
                  });
  };
  report();
  quotaTimer_ = every(kQuotaTick, report);
}

void DeviceClient::Impl::startKeys(const SocketPtr& sock) {
  if (keysTimer_) std::exchange(keysTimer_, nullptr)();
  if (!opts_.keys) return;
  auto engine = opts_.keys;
  auto keys = std::make_shared<std::vector<KeyEngine::KeyInfo>>();
  offload([engine, keys] { *keys = engine->list(); },
          [this, sock, keys](std::exception_ptr error) {
            if (error || !isCurrent(sock)) return;
            std::vector<Json> views;
            for (auto& key : *keys) views.push_back(std::move(key.view));
            send(sock, wire::apiKeys(toArray(std::move(views))));
          });
  std::weak_ptr<Impl> weak = weak_from_this();
  auto check = [weak, sock] {
    if (auto self = weak.lock()) self->checkKeys(sock);
  };
  // The one-shot check is cancelled only with the client; it does nothing for a past socket.
  std::uint64_t key = nextOneShot_++;
  keysOneShots_[key] = scheduler_->after(kFirstKeyCheck, [weak, key, check] {
    if (auto self = weak.lock()) self->keysOneShots_.erase(key);
    check();
  });
  keysTimer_ = every(kKeysTick, check);
}

void DeviceClient::Impl::checkKeys(const SocketPtr& sock) {
  if (!isCurrent(sock) || !opts_.keys) return;
  // Checks of all keys run one after another; one already waiting for this socket will report
  // the same, so a second adds nothing but minutes of provider requests.
  if (keyCheckWaiting_.lock() == sock) return;
  keyCheckWaiting_ = sock;
  auto engine = opts_.keys;
  auto views = std::make_shared<std::vector<Json>>();
  keyJob([engine, views] { *views = engine->checkAll(); },
         [this, sock, views](std::exception_ptr error) {
           if (error || !isCurrent(sock)) return;
           send(sock, wire::apiKeys(toArray(std::move(*views))));
         },
         [this] { keyCheckWaiting_.reset(); });
}

}  // namespace vm::office
