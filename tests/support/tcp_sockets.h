#pragma once
// The TCP connections this process holds on a given port, with their TCP_NODELAY setting, so a
// test can check how the code under test set up the sockets it opened or accepted.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vm::testing {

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
