#pragma once
// Plain blocking TCP for tests that talk to a server byte by byte, and the TCP connections this
// process holds on a given port with their TCP_NODELAY setting, so a test can check how the code
// under test set up the sockets it opened or accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys/unique_fd.h"

namespace vm::testing {

// A loopback (or any literal IPv4) address and port as a socket address.
inline sockaddr_in ipv4Address(const std::string& address, unsigned short port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  return at;
}

// A connected blocking socket; invalid when nobody accepts.
inline UniqueFd connectTcp(unsigned short port, const std::string& address = "127.0.0.1") {
  const sockaddr_in at = ipv4Address(address, port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
    fd.reset();
  return fd;
}

// Writes every byte; false when the connection failed first.
inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether a fresh socket can bind this port (nobody holds it any more).
inline bool canBind(unsigned short port, const std::string& address = "127.0.0.1") {
  const sockaddr_in at = ipv4Address(address, port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.valid() && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

struct TcpConnection {
  int fd = -1;
  bool noDelay = false;
};

enum class PortSide { Local, Peer };

inline unsigned short portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

// Connected TCP sockets (listeners left out) whose local or peer port is `port`.
inline std::vector<TcpConnection> tcpConnections(unsigned short port, PortSide side) {
  std::vector<TcpConnection> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage peer{}, local{};
    socklen_t peerSize = sizeof peer, localSize = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
    if (portOf(side == PortSide::Local ? local : peer) != port) continue;
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0) continue;
    out.push_back({fd, value != 0});
  }
  return out;
}

}  // namespace vm::testing
