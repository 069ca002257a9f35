// The desktop bridge's request reading, from the raw bytes a local client sends: head, token
// check, content length, routing with the body records. Beyond not crashing: header names are
// folded and trimmed, values trimmed; the length is the decimal the header writes; the token is
// accepted only as "Bearer <token>"; and every refusal's reply body is JSON carrying its message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "common/text/json.h"
#include "shell/computer_use/bridge_protocol.h"

namespace {

namespace bridge = vm::shell::cu::bridge;

constexpr std::string_view kToken = "tok123";

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "bridge_request_fuzz: %s: [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void checkHeaders(const bridge::RequestHead& head) {
  for (const auto& [name, value] : head.headers) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') fail("a header name not folded", name);
    }
    if (bridge::trimWhiteSpace(name) != name) fail("a header name not trimmed", name);
    if (bridge::trimWhiteSpace(value) != value) fail("a header value not trimmed", value);
  }
  if (auto it = head.headers.find("content-length"); it != head.headers.end()) {
    std::string_view v = it->second;
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    bool digits = !v.empty();
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - (c - '0')) / 10) {
        digits = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (bridge::contentLength(head.headers) != (digits ? n : 0)) fail("content length", it->second);
  }
  if (bridge::authorizeRequest(head.headers, kToken)) {
    const std::string& value = head.headers.at("authorization");
    if ((!value.starts_with("Bearer ") && !value.starts_with("bearer ")) ||
        bridge::trimWhiteSpace(value.substr(7)) != kToken) {
      fail("a wrong token accepted", value);
    }
  }
}

void checkRefusal(const bridge::Refusal& refusal) {
  if (refusal.status != 400 && refusal.status != 404) fail("odd refusal status", refusal.message);
  const std::string body = bridge::errorBody(refusal.message);
  const auto parsed = vm::json::parse(body);
  if (!parsed || !parsed->is_object() || !(*parsed)["error"].is_string() ||
      (*parsed)["ok"] != false) {
    fail("a refusal body that is no JSON reply", body);
  }
  const std::string head = bridge::responseHead(refusal.status, "Error", body.size());
  if (head.find("Content-Length: " + std::to_string(body.size()) + "\r\n") == std::string::npos)
    fail("reply head length", head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::size_t headEnd = raw.find("\r\n\r\n");
  const std::string_view headBytes = raw.substr(0, headEnd);
  if (headBytes.size() > bridge::kMaxHeadBytes) return 0;

  const bridge::RequestHead head = bridge::parseHead(headBytes);
  checkHeaders(head);

  std::string_view body =
      headEnd == std::string_view::npos ? std::string_view() : raw.substr(headEnd + 4);
  const std::uint64_t length = bridge::contentLength(head.headers);
  if (length > bridge::kMaxBody) return 0;
  if (body.size() > length) body = body.substr(0, static_cast<std::size_t>(length));

  // Routed whatever the token, so that the body readers are reached.
  const auto route = bridge::routeBridgeRequest(head.method, head.path, body);
  if (const auto* refusal = std::get_if<bridge::Refusal>(&route)) {
    checkRefusal(*refusal);
  } else if (const auto* open = std::get_if<bridge::OpenUrl>(&route)) {
    const auto parsed = vm::json::parse(bridge::openedBody(open->url));
    if (!parsed || !(*parsed)["opened"].is_string())
      fail("an opened body that is no JSON", open->url);
  }
  return 0;
}
