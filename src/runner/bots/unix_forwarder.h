#pragma once
// A Unix socket in front of a loopback TCP port: the way into the relay for a child program that
// runs without a network of its own.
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

}  // namespace vm::bots
