#pragma once
// The client of the office's tool endpoint for one API turn: JSON-RPC 2.0 over the streamable
// HTTP transport (JSON or event-stream replies), with the endpoint's session id carried along.
// Blocking; the turn calls it from its own thread, and its abort ends a request at once. The
// token goes only into the authorization header.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/async/cancel.h"
#include "common/net/http.h"
#include "common/text/json.h"

namespace vm::api {

// Sends one request and returns the reply (any status), aborted when `abort` fires; throws
// http::HttpError.
using HttpTransport =
    std::function<http::Response(const http::Request&, const CancelSignal& abort)>;

inline constexpr std::chrono::milliseconds kOfficeCallTimeout{180000};
// The largest endpoint reply read.
inline constexpr std::size_t kMaxOfficeReplyBytes = 8u << 20;

class OfficeMcp {
 public:
  OfficeMcp(std::string url, std::string token, HttpTransport transport = {},
            CancelSignal abort = {});

  // One message; for a request, the `result` of its reply. Throws std::runtime_error with the
  // failure text.
  Json rpc(const std::string& method, const std::optional<Json>& params, bool notify = false);
  // Opens the session and lists the tools (first page only).
  Json tools();
  // Calls one tool; its content as one text ("HATA: " in front when the tool reports an error).
  std::string call(const std::string& name, const Json& arguments);

  const std::optional<std::string>& session() const { return session_; }

 private:
  std::string url_;
  std::string token_;
  std::optional<std::string> session_;
  std::int64_t seq_ = 0;
  HttpTransport transport_;
  CancelSignal abort_;
};

}  // namespace vm::api
