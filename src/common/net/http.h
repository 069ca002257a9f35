#pragma once
// HTTP(S) client on libcurl. TLS verification is always on; proxies come from the environment
// as curl reads them. Bodies and Authorization headers are never logged.
#include <cstddef>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/cancel.h"

namespace boost::asio {
class io_context;
}

namespace vm {
class WorkerPool;
}

namespace vm::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order
  std::string body;
  std::optional<long> timeoutMs;            // whole request
  std::optional<long> connectTimeoutMs;     // connection set-up only
  std::optional<std::size_t> maxBodyBytes;  // a longer body fails with TooLarge
  bool followRedirects = false;             // false: a 3xx comes back as it is
  bool useEnvProxy = true;                  // false: connect directly whatever *_proxy says
};

struct Response {
  int status = 0;
  Headers headers;  // names lower-case, in arrival order (of the final response)
  std::string body;
  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view lowerName) const;
};

enum class ErrorKind { Timeout, Cancelled, TooLarge, Network };

class HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, const std::string& message, std::string transportText = {})
      : std::runtime_error(message), kind_(kind), transportText_(std::move(transportText)) {}
  ErrorKind kind() const { return kind_; }
  // The transport's own message (libcurl's) for a Timeout or Network failure it reported;
  // empty for a failure found here (cancelled, too large, a refused address).
  const std::string& transportText() const { return transportText_; }

 private:
  ErrorKind kind_;
  std::string transportText_;
};

// Blocks until the reply is complete. Throws HttpError; an HTTP error status is not an error.
// `cancel` (when given) aborts the transfer as soon as it is cancelled.
Response request(const Request& req, const CancelSignal* cancel = nullptr);

// A date as HTTP headers write it (RFC 1123 and the older forms), in seconds since the epoch.
std::optional<std::time_t> parseDate(const std::string& text);

// Runs request() on `pool` (default: defaultPool()) and calls `done` on `io`'s thread with the
// response, or with an empty optional and the HttpError.
void requestAsync(boost::asio::io_context& io, Request req,
                  std::function<void(std::optional<Response>, std::exception_ptr)> done,
                  std::optional<CancelSignal> cancel = std::nullopt, WorkerPool* pool = nullptr);

}  // namespace vm::http
