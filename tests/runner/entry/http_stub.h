#pragma once
// A one-thread HTTP/1.1 server on 127.0.0.1 for tests: answers each request with the raw reply
// the test gives, or holds the connection open without answering.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vm::test {

struct StubRequest {
  std::string method;
  std::string target;
  std::string headers;  // raw header block
  std::string body;
};

class HttpStub {
 public:
  // The reply for a request; nullopt: hold the connection without answering until stopped.
  using Handler = std::function<std::optional<std::string>(const StubRequest&)>;

  explicit HttpStub(Handler handler);
  ~HttpStub();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> requests() const;

  // "HTTP/1.1 <status> X" with a JSON content type and the body.
  static std::string reply(int status, const std::string& body,
                           const std::string& extraHeaders = "");

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace vm::test
