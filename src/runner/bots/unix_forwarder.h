#pragma once
// Unix sockets and loopback ports joined both ways: a sandboxed bot child or browser has no network
// of its own, so the relay, the egress proxy and the browser server meet it through Unix sockets
// bound into its sandbox.
#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace vm::bots {

class UnixForwarder {
 public:
  virtual ~UnixForwarder() = default;
  virtual const std::string& path() const = 0;
  // Ends every connection, stops listening and removes the socket file. Safe twice.
  virtual void close() = 0;
};

// Listens at a fresh owner-only socket under the system's temporary folder; throws when it
// cannot.
std::shared_ptr<UnixForwarder> startUnixForwarder(boost::asio::io_context& io,
                                                  std::uint16_t tcpPort);

// A loopback TCP port in front of a Unix socket (the browser server inside its sandbox).
class TcpForwarder {
 public:
  virtual ~TcpForwarder() = default;
  virtual std::uint16_t port() const = 0;
  // Ends every connection and stops listening. Safe twice.
  virtual void close() = 0;
};

// Listens on 127.0.0.1 at a port the system chooses; throws when it cannot.
std::shared_ptr<TcpForwarder> startTcpForwarder(boost::asio::io_context& io,
                                                const std::string& unixPath);

}  // namespace vm::bots
