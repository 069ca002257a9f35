#pragma once
// A one-thread HTTP/1.1 server on 127.0.0.1 for tests. Each request is recorded and answered
// with the raw reply a handler returns, or with the status/headers/body last set by respond();
// a handler returning nullopt (or hang()) holds the connection unanswered until the server
// stops, so clients can run into their time-outs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vm::testing {

struct LoopbackRequest {
  std::string raw;          // everything read, request line to body
  std::string requestLine;  // "POST /x HTTP/1.1"
  std::string method;
  std::string target;
  std::string headers;  // raw header block, without the request line
  std::string body;
};

class LoopbackHttp {
 public:
  // The raw reply for a request; nullopt: hold the connection without answering.
  using Handler = std::function<std::optional<std::string>(const LoopbackRequest&)>;

  // Answers with whatever respond()/hang() set last (200 "{}" at first).
  LoopbackHttp() : LoopbackHttp(Handler{}) {}
  explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& suffix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + suffix;
  }

  // "HTTP/1.1 <status> <reason>", the extra header lines ("Name: value\r\n" each), a
  // Content-Length and Connection: close.
  static std::string reply(int status, const std::string& body, const std::string& headers = "",
                           const std::string& reason = "X") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }
  static std::string redirect(int status, const std::string& location,
                              const std::string& body = "") {
    return reply(status, body, "Location: " + location + "\r\n");
  }

  // Used when no handler was given.
  void respond(int status, std::string body, std::string headers = "") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
    hang_ = false;
  }
  void hang() {
    std::lock_guard lock(mutex_);
    hang_ = true;
  }

  std::vector<LoopbackRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string lastRequest() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? std::string() : requests_.back().raw;
  }
  // Blocks until n connections are held unanswered.
  void waitForHangs(std::size_t n) {
    std::unique_lock lock(mutex_);
    held_cv_.wait(lock, [&] { return held_.size() >= n; });
  }
  // The same within `limit`; false when fewer were held by then.
  bool waitForHangs(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return held_cv_.wait_for(lock, limit, [&] { return held_.size() >= n; });
  }

 private:
  // Waits for fd to be readable; false once the server is stopping.
  bool readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return fds[1].revents == 0;
  }

  void serve() {
    while (readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!handle(fd)) ::close(fd);
    }
  }

  // True when the connection is held open.
  bool handle(int fd) {
    LoopbackRequest request = read(fd);
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!handler_ && !hang_) answer = reply(status_, body_, headers_);
    }
    if (handler_) answer = handler_(request);
    if (!answer) {
      std::lock_guard lock(mutex_);
      held_.push_back(fd);
      held_cv_.notify_all();
      return true;
    }
    for (std::size_t sent = 0; sent < answer->size();) {
      const ssize_t n = ::send(fd, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return false;
  }

  LoopbackRequest read(int fd) const {
    LoopbackRequest r;
    std::size_t headerEnd = std::string::npos;
    std::size_t length = 0;
    char buffer[4096];
    while (headerEnd == std::string::npos || r.raw.size() < headerEnd + 4 + length) {
      if (!readable(fd)) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      r.raw.append(buffer, static_cast<std::size_t>(n));
      if (headerEnd == std::string::npos &&
          (headerEnd = r.raw.find("\r\n\r\n")) != std::string::npos)
        length = contentLength(r.raw.substr(0, headerEnd));
    }
    const auto lineEnd = r.raw.find("\r\n");
    r.requestLine = r.raw.substr(0, lineEnd);
    const auto space = r.requestLine.find(' ');
    r.method = r.requestLine.substr(0, space);
    if (space != std::string::npos)
      r.target = r.requestLine.substr(space + 1, r.requestLine.rfind(' ') - space - 1);
    if (headerEnd != std::string::npos) {
      r.headers = r.raw.substr(lineEnd + 2, headerEnd - lineEnd - 2);
      r.body = r.raw.substr(headerEnd + 4);
    }
    return r;
  }

  static std::size_t contentLength(const std::string& head) {
    static const std::string name = "\r\ncontent-length:";
    for (std::size_t at = 0; at + name.size() <= head.size(); ++at) {
      if (::strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0)
        return std::strtoul(head.c_str() + at + name.size(), nullptr, 10);
    }
    return 0;
  }

  Handler handler_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable held_cv_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string headers_;
  bool hang_ = false;
  std::vector<int> held_;
  std::vector<LoopbackRequest> requests_;
  std::thread thread_;
};

}  // namespace vm::testing
