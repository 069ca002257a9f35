#pragma once
// A one-thread HTTP/1.1 server on 127.0.0.1 for the shell's service calls: answers every
// request with the configured status and body (or never, to test time-outs) and records what
// it was sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vm::shell::testing {

class LoopbackServer {
 public:
  struct Received {
    std::string requestLine;
    std::string headers;
    std::string body;
  };

  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void respond(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    hang_ = false;
  }
  void hang() {
    std::lock_guard lock(mutex_);
    hang_ = true;
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client >= 0) serve(client);
    }
  }

  void serve(int client) {
    std::string data;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    size_t want = 0;
    for (;;) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        const auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < headerEnd) want = std::stoul(data.substr(cl + 16));
      }
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + want) break;
    }
    std::lock_guard lock(mutex_);
    Received r;
    const auto lineEnd = data.find("\r\n");
    r.requestLine = data.substr(0, lineEnd);
    if (headerEnd != std::string::npos) {
      r.headers = data.substr(lineEnd + 2, headerEnd - lineEnd - 2);
      r.body = data.substr(headerEnd + 4);
    }
    received_.push_back(r);
    if (hang_) {
      held_.push_back(client);
      return;
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    (void)!::write(client, reply.data(), reply.size());
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  bool hang_ = false;
  std::vector<int> held_;
  std::vector<Received> received_;
};

}  // namespace vm::shell::testing
