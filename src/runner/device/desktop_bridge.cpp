#include "runner/device/desktop_bridge.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "common/exec_error.h"
#include "common/http.h"
#include "common/jstext.h"
#include "common/process.h"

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
          std::string message = "bilinmeyen hata";
          try {
            if (error) std::rethrow_exception(error);
          } catch (const std::exception& e) {
            message = e.what();
          } catch (...) {
          }
          return done(Json(), std::make_exception_ptr(ExecError(
                                  "masaüstü köprüsüne ulaşılamadı (" + route + "): " + message,
                                  error)));
        }
        Json body = parseBody(response->body);
        if (response->status < 200 || response->status > 299) {
          return done(Json(), std::make_exception_ptr(ExecError(
                                  "masaüstü köprü hatası (" + route + "): " +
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

// The parts of an absolute "scheme://host[:port][/...]" address that decide where a request
// goes. Written out by hand: the host must be read exactly as a browser would, and a lenient
// parser that stops at "127.0.0.1" in "127.0.0.1.example.com" would send the token away.
struct BaseParts {
  std::string scheme;
  std::string host;
  unsigned long port = 80;
  bool credentials = false;
};

std::optional<BaseParts> splitBase(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  BaseParts parts;
  parts.scheme = js::toLowerAscii(url.substr(0, sep));
  for (char c : parts.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  if (!std::isalpha(static_cast<unsigned char>(parts.scheme[0]))) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.credentials = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::strchr("<>^`{|}%\"", c)) return std::nullopt;
  }
  parts.host = js::toLowerAscii(host);
  if (!port.empty()) {
    parts.port = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      parts.port = parts.port * 10 + static_cast<unsigned long>(c - '0');
      if (parts.port > 65535) return std::nullopt;
    }
  }
  return parts;
}

bool isBridgeHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

}  // namespace

std::string normalizeLoopbackBase(std::string_view text) {
  const std::string input(text);
  const auto parts = splitBase(input);
  if (!parts) throw ExecError("geçersiz masaüstü köprü adresi: " + input);
  // https, credentials and every other host are refused, so the token only ever goes to this
  // computer.
  if (parts->scheme != "http" || parts->credentials || !isBridgeHost(parts->host)) {
    throw ExecError("masaüstü köprüsü yalnız yerel loopback http:// adresine bağlanabilir: " +
                    input);
  }
  return "http://" + parts->host + (parts->port == 80 ? "" : ":" + std::to_string(parts->port));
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
