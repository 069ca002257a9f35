#pragma once
// A loopback stand-in for the AI providers: every provider's host sits under one server as
// "/<provider>", and a test decides the reply per request.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/api/key_checks.h"
#include "support/loopback_http.h"

namespace vm::testing {

class FakeProviders {
 public:
  // nullopt: hold the request unanswered.
  using Route = std::function<std::optional<std::string>(const LoopbackRequest&)>;

  FakeProviders()
      : server_([this](const LoopbackRequest& req) -> std::optional<std::string> {
          Route route;
          {
            std::lock_guard lock(mutex_);
            route = route_;
          }
          if (!route) return LoopbackHttp::reply(404, "");
          return route(req);
        }) {}

  void route(Route route) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
  }
  // Every request answered with this status and body.
  void answer(int status, std::string body, std::string headers = "") {
    route([=](const LoopbackRequest&) { return LoopbackHttp::reply(status, body, headers); });
  }
  std::vector<LoopbackRequest> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& req : server_.requests()) out.push_back(req.method + " " + req.target);
    return out;
  }
  std::string url() const { return server_.url(); }

  api::CheckContext context(long timeoutMs = 2000) const {
    api::CheckContext ctx;
    ctx.hosts = *api::hostsUnder(server_.url());
    ctx.timeoutMs = timeoutMs;
    ctx.nowMs = [] { return std::int64_t{1796083200000} + 15 * 86400000LL + 12345; };
    return ctx;
  }

 private:
  std::mutex mutex_;
  Route route_;
  LoopbackHttp server_;
};

// Whether a raw request carries `line` among its header lines (case-sensitive value).
inline bool hasHeader(const LoopbackRequest& req, const std::string& line) {
  return ("\r\n" + req.headers + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos ||
         req.headers.rfind(line + "\r\n", 0) == 0;
}

}  // namespace vm::testing
