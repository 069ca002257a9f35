#include "runner/device/desktop_bridge.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "common/net/http.h"
#include "common/sys/process.h"
#include "common/text/jstext.h"
#include "common/text/url.h"
#include "runner/base/exec_error.h"

namespace vm::device {
namespace {

struct Bridge {
  boost::asio::io_context& io;
  std::string base;
  std::string token;
  DesktopBridgeOptions options;
};

Json parseBody(const std::string& body) {
  if (js::trim(body).empty()) return json::undefined();
  if (auto parsed = json::parse(body)) return std::move(*parsed);
  return Json(body);
}

std::string statusDetail(const Json& body, int status) {
  if (body.is_object()) {
    if (auto error = json::getString(body, "error")) return *error;
  }
  return "HTTP " + std::to_string(status);
}

// One request; nothing is retried and no connection stays open.
void postBridge(const std::shared_ptr<Bridge>& bridge, const std::string& route,
                const Json& payload, ResultCallback done) {
  http::Request request;
  request.method = "POST";
  request.url = bridge->base + route;
  request.headers = {{"authorization", "Bearer " + bridge->token},
                     {"content-type", "application/json"}};
  request.body = json::dump(payload);
  request.timeoutMs = static_cast<long>(bridge->options.timeout.count());
  // No body cap: a screenshot of a large screen is several MiB of Base64.
  http::requestAsync(
      bridge->io, std::move(request),
      [route, done = std::move(done)](std::optional<http::Response> response,
                                      std::exception_ptr error) {
        if (error || !response) {
          std::string message = errorText(error);
          return done(Json(),
                      std::make_exception_ptr(ExecError(
                          "masaüstü köprüsüne ulaşılamadı (" + route + "): " + message, error)));
        }
        Json body = parseBody(response->body);
        if (response->status < 200 || response->status > 299) {
          return done(Json(),
                      std::make_exception_ptr(ExecError("masaüstü köprü hatası (" + route + "): " +
                                                        statusDetail(body, response->status))));
        }
        if (body.is_object() && body.contains("ok") && body.at("ok") == Json(false)) {
          const auto text = json::getString(body, "error");
          return done(Json(), std::make_exception_ptr(
                                  ExecError(text ? *text : "bilinmeyen masaüstü hatası")));
        }
        done(std::move(body), nullptr);
      },
      std::nullopt, bridge->options.pool);
}

NativeExecutors executorsOver(std::shared_ptr<Bridge> bridge) {
  NativeExecutors native;
  native.openUrl = [bridge](const std::string& url, ResultCallback done) {
    Json payload = Json::object();
    payload["url"] = url;
    postBridge(bridge, "/open_url", payload,
               [done = std::move(done)](Json, std::exception_ptr error) { done(Json(), error); });
  };
  native.screenshot = [bridge](ResultCallback done) {
    postBridge(bridge, "/screenshot", Json::object(), std::move(done));
  };
  native.desktopAct = [bridge](const Json& params, ResultCallback done) {
    postBridge(bridge, "/desktop_act", params, std::move(done));
  };
  return native;
}

bool isBridgeHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

}  // namespace

std::string normalizeLoopbackBase(std::string_view text) {
  const std::string input(text);
  const auto parts = vm::url::Url::parse(input);
  if (!parts) throw ExecError("geçersiz masaüstü köprü adresi: " + input);
  // https, credentials and every other host are refused, so the token only ever goes to this
  // computer.
  if (parts->scheme() != "http" || parts->hasCredentials() || !isBridgeHost(parts->hostname())) {
    throw ExecError("masaüstü köprüsü yalnız yerel loopback http:// adresine bağlanabilir: " +
                    input);
  }
  return parts->origin();
}

std::optional<NativeExecutors> desktopBridgeFromEnv(boost::asio::io_context& io,
                                                    std::string_view url, std::string_view token,
                                                    DesktopBridgeOptions options) {
  const std::string base = js::trim(url);
  const std::string secret = js::trim(token);
  if (base.empty() || secret.empty()) return std::nullopt;
  auto bridge = std::make_shared<Bridge>(Bridge{io, normalizeLoopbackBase(base), secret, options});
  return executorsOver(std::move(bridge));
}

std::optional<NativeExecutors> desktopBridgeFromProcessEnv(boost::asio::io_context& io,
                                                           DesktopBridgeOptions options) {
  // Taken out of the environment so no child (agent CLI, device command) can drive the desktop
  // past the gate with the token.
  const auto url = proc::takeEnv("VELMORAN_DESKTOP_BRIDGE_URL");
  const auto token = proc::takeEnv("VELMORAN_DESKTOP_BRIDGE_TOKEN");
  return desktopBridgeFromEnv(io, url.value_or(""), token.value_or(""), options);
}

}  // namespace vm::device
