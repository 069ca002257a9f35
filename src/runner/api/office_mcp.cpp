#include "runner/api/office_mcp.h"

#include <stdexcept>
#include <utility>

#include "common/text/jstext.h"

namespace vm::api {

OfficeMcp::OfficeMcp(std::string url, std::string token, HttpTransport transport,
                     CancelSignal abort)
    : url_(std::move(url)),
      token_(std::move(token)),
      transport_(std::move(transport)),
      abort_(std::move(abort)) {
  if (!transport_) {
    transport_ = [](const http::Request& req, const CancelSignal& abort) {
      return http::request(req, &abort);
    };
  }
}

Json OfficeMcp::rpc(const std::string& method, const std::optional<Json>& params, bool notify) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (params) message["params"] = *params;
  std::int64_t id = 0;
  if (!notify) {
    id = ++seq_;
    message["id"] = id;
  }
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"authorization", "Bearer " + token_},
                 {"content-type", "application/json"},
                 {"accept", "application/json, text/event-stream"}};
  if (session_) req.headers.emplace_back("mcp-session-id", *session_);
  req.body = json::dump(message);
  req.timeoutMs = kOfficeCallTimeout.count();
  req.maxBodyBytes = kMaxOfficeReplyBytes;
  http::Response reply = transport_(req, abort_);
  if (auto session = reply.header("mcp-session-id")) session_ = *session;
  if (notify) return Json();
  if (reply.status < 200 || reply.status > 299) {
    throw std::runtime_error("ofis MCP " + std::to_string(reply.status));
  }
  const std::string body = js::toWellFormed(reply.body);
  std::vector<std::string> candidates;
  const auto contentType = reply.header("content-type");
  if (contentType && contentType->find("event-stream") != std::string::npos) {
    std::size_t start = 0;
    while (start <= body.size()) {
      std::size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      std::string_view line(body.data() + start, end - start);
      if (line.substr(0, 5) == "data:") candidates.push_back(js::trim(line.substr(5)));
      start = end + 1;
    }
  } else {
    candidates.push_back(body);
  }
  for (const std::string& candidate : candidates) {
    auto doc = json::parse(candidate);
    if (!doc || !doc->is_object()) continue;
    auto it = doc->find("id");
    if (it == doc->end() || !json::isSafeInteger(*it) || *json::asSafeInteger(*it) != id) continue;
    if (auto error = doc->find("error"); error != doc->end()) {
      auto text = json::getString(*error, "message");
      throw std::runtime_error(text ? *text : "ofis MCP hatası");
    }
    auto result = doc->find("result");
    return result == doc->end() ? Json() : *result;
  }
  throw std::runtime_error("ofis MCP yanıtı okunamadı");
}

Json OfficeMcp::tools() {
  rpc("initialize", Json{{"protocolVersion", "2025-06-18"},
                         {"capabilities", Json::object()},
                         {"clientInfo", {{"name", "velmoran-api"}, {"version", "1"}}}});
  rpc("notifications/initialized", std::nullopt, true);
  Json result = rpc("tools/list", Json::object());
  if (result.is_object()) {
    auto it = result.find("tools");
    if (it != result.end() && it->is_array()) return *it;
  }
  return Json::array();
}

std::string OfficeMcp::call(const std::string& name, const Json& arguments) {
  Json result = rpc("tools/call", Json{{"name", name}, {"arguments", arguments}});
  std::string text;
  bool first = true;
  if (result.is_object()) {
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      for (const Json& part : *content) {
        if (!first) text += "\n";
        first = false;
        auto type = json::getString(part, "type");
        if (type && *type == "text") {
          text += json::getString(part, "text").value_or("");
        } else {
          text += "[" +
                  type.value_or(part.is_object() && part.contains("type") ? json::dump(part["type"])
                                                                          : "undefined") +
                  "]";
        }
      }
    }
    auto isError = result.find("isError");
    if (isError != result.end() && isError->is_boolean() && isError->get<bool>()) {
      return "HATA: " + text;
    }
  }
  return text;
}

}  // namespace vm::api
