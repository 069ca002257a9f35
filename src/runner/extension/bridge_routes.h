#pragma once
// The bridge's HTTP routes, apart from the transport: which route a request names, and the
// reply each route gives from the bridge state.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"
#include "runner/extension/browser_calls.h"
#include "runner/extension/extension_slots.h"
#include "runner/extension/isolated_cookies.h"

namespace boost::asio {
class io_context;
}

namespace vm::extension {

// What the routes read and change; lives as long as the bridge.
struct BridgeState {
  std::string token;
  std::vector<std::string> originPrefixes;
  ExtensionSlotRegistry registry;
  CookieJar jar;
  std::shared_ptr<BrowserCalls> calls;
};

enum class Route {
  Health,
  Slots,
  RegisterSlot,
  ImportCookies,
  CookieSummary,
  DeleteCookies,
  Unknown
};

// Exact, case-sensitive method and path (the query is not part of `path`).
Route matchRoute(std::string_view method, std::string_view path);
bool routeReadsBody(Route route);

struct RouteReply {
  unsigned status = 200;
  Json body;
};

RouteReply errorReply(unsigned status, const std::string& message);

// Serves `route` with the request's body (an object, {} for routes without one). `reply` is
// called exactly once on the io thread, possibly later (slot checks read the disk on the
// worker pool); the state changes only in that last step.
void serveRoute(const std::shared_ptr<BridgeState>& state, Route route, Json body,
                boost::asio::io_context& io, std::function<void(RouteReply)> reply);

}  // namespace vm::extension
