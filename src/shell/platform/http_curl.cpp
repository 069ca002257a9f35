// Platform's HTTP call over the common client; the error is the transport's own message.
#include "common/net/http.h"
#include "shell/platform/platform.h"

namespace vm::shell {

Result<HttpReply> curlHttpCall(const HttpCall& call) {
  http::Request request;
  request.method = call.method;
  request.url = call.url;
  request.headers = call.headers;
  request.body = call.body;
  if (call.timeout) request.timeoutMs = static_cast<long>(call.timeout->count());
  try {
    http::Response response = http::request(request);
    return Result<HttpReply>::success(HttpReply{response.status, std::move(response.body)});
  } catch (const http::HttpError& e) {
    return Result<HttpReply>::failure(e.transportText().empty() ? e.what() : e.transportText());
  }
}

}  // namespace vm::shell
