#include "runner/extension/bridge_routes.h"

#include <exception>

#include "common/async/worker_pool.h"
#include "common/text/jstext.h"
#include "runner/base/exec_error.h"

namespace vm::extension {
namespace {

Json slotsJson(const ExtensionSlotRegistry& registry) {
  Json out = Json::array();
  for (const auto& slot : registry.list()) out.push_back(toJson(slot));
  return out;
}

RouteReply health(const BridgeState& state) {
  return {200, Json{{"ok", true},
                    {"bridgeVersion", 1},
                    {"connected", state.calls->isConnected()},
                    {"slots", slotsJson(state.registry)},
                    {"cookieCount", state.jar.count()},
                    {"cookieDomains", state.jar.domains()}}};
}

RouteReply slots(const BridgeState& state) {
  return {200, Json{{"ok", true},
                    {"slots", slotsJson(state.registry)},
                    {"chromiumArgs", state.registry.chromiumArgs()}}};
}

RouteReply cookieSummary(const BridgeState& state) {
  Json cookies = Json::array();
  for (const auto& c : state.jar.summary()) cookies.push_back(toJson(c));
  return {200, Json{{"ok", true}, {"cookies", std::move(cookies)}}};
}

std::string trimmedText(const Json& body, const char* key) {
  auto value = json::getString(body, key);
  return value ? js::trim(*value) : std::string();
}

RouteReply importCookies(BridgeState& state, const Json& body) {
  const std::string raw = json::getString(body, "raw").value_or("");
  std::vector<std::string> domains;
  if (auto it = body.find("allowedDomains"); it != body.end() && it->is_array()) {
    for (const auto& d : *it)
      if (d.is_string() && !js::trim(d.get<std::string>()).empty())
        domains.push_back(d.get<std::string>());
  }
  if (js::trim(raw).empty() || domains.empty())
    return errorReply(400, "raw ve allowedDomains zorunludur");
  CookieImportResult result;
  try {
    result = importCookiesIsolated(raw, domains);
  } catch (const std::exception& e) {
    return errorReply(400, e.what());
  }
  state.jar.store(result.imported);
  Json rejected = Json::array();
  for (const auto& r : result.rejected) rejected.push_back(toJson(r));
  Json preview = Json::array();
  for (const auto& c : result.redactedPreview) preview.push_back(toJson(c));
  return {200, Json{{"ok", true},
                    {"importedCount", result.imported.size()},
                    {"rejectedCount", result.rejected.size()},
                    {"rejected", std::move(rejected)},
                    {"redactedPreview", std::move(preview)}}};
}

void registerSlot(const std::shared_ptr<BridgeState>& state, const Json& body,
                  boost::asio::io_context& io, std::function<void(RouteReply)> reply) {
  std::string id = trimmedText(body, "id");
  std::string dir = trimmedText(body, "dir");
  if (id.empty() || dir.empty()) return reply(errorReply(400, "id ve dir zorunludur"));
  std::function<ExtensionSlot()> work = [id, dir] { return validateExtensionSlot(id, dir); };
  runAsync<ExtensionSlot>(
      defaultPool(), io, std::move(work),
      [weak = std::weak_ptr<BridgeState>(state), reply = std::move(reply)](
          ExtensionSlot slot, std::exception_ptr error) {
        auto state = weak.lock();
        if (!state) return;
        if (error) return reply(errorReply(400, errorText(error, "eklenti klasörü okunamadı")));
        state->registry.registerSlot(slot);
        reply({200, Json{{"ok", true},
                         {"slot", toJson(slot)},
                         {"chromiumArgs", state->registry.chromiumArgs()}}});
      });
}

}  // namespace

Route matchRoute(std::string_view method, std::string_view path) {
  if (method == "GET" && path == "/v1/health") return Route::Health;
  if (method == "GET" && path == "/v1/slots") return Route::Slots;
  if (method == "POST" && path == "/v1/slots/register") return Route::RegisterSlot;
  if (method == "POST" && path == "/v1/cookies/import") return Route::ImportCookies;
  if (method == "GET" && path == "/v1/cookies/summary") return Route::CookieSummary;
  if (method == "DELETE" && path == "/v1/cookies") return Route::DeleteCookies;
  return Route::Unknown;
}

bool routeReadsBody(Route route) {
  return route == Route::RegisterSlot || route == Route::ImportCookies;
}

RouteReply errorReply(unsigned status, const std::string& message) {
  return {status, Json{{"ok", false}, {"error", message}}};
}

void serveRoute(const std::shared_ptr<BridgeState>& state, Route route, Json body,
                boost::asio::io_context& io, std::function<void(RouteReply)> reply) {
  switch (route) {
    case Route::Health:
      return reply(health(*state));
    case Route::Slots:
      return reply(slots(*state));
    case Route::RegisterSlot:
      return registerSlot(state, body, io, std::move(reply));
    case Route::ImportCookies:
      return reply(importCookies(*state, body));
    case Route::CookieSummary:
      return reply(cookieSummary(*state));
    case Route::DeleteCookies:
      state->jar.clear();
      return reply({200, Json{{"ok", true}}});
    case Route::Unknown:
      break;
  }
  reply(errorReply(404, "bilinmeyen uç"));
}

}  // namespace vm::extension
