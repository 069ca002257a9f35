#pragma once
// The device socket: one WebSocket client connection (plain for ws://, TLS for wss://) with a
// single write queue. Beast stays inside device_socket.cpp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vm::office {

struct SocketOptions {
  std::chrono::milliseconds handshakeTimeout{15000};  // connect + TLS + upgrade
  std::size_t maxMessageBytes = 100u << 20;
  std::string extraCaFile;
  std::string target = "/api/devices/ws";  // the request target of the upgrade
};

struct SocketHandlers {
  std::function<void()> onOpen;
  // A whole message; binary messages arrive the same way (the reader decodes them as UTF-8).
  std::function<void(std::string payload)> onMessage;
  // Exactly once per socket, whether it opened or not. `code` is the close code (1006 when the
  // connection broke without one, 1009 for an oversized message); `upgradeStatus` is the HTTP
  // status of a refused upgrade, 0 when the upgrade was not refused by an answer.
  std::function<void(int code, int upgradeStatus)> onClose;
};

class DeviceSocket {
 public:
  virtual ~DeviceSocket() = default;
  // Queued as one text frame; dropped unless the socket is open.
  virtual void send(std::string text) = 0;
  // Bytes of queued messages not yet written: lets a bulk sender hold back while the office
  // reads slower than it produces.
  virtual std::size_t queuedBytes() const { return 0; }
  // Starts the closing handshake (or abandons a connection still opening).
  virtual void close(int code, std::string reason) = 0;
};

// Starts connecting at once. Throws std::invalid_argument for a URL that is not ws:// or wss://.
std::shared_ptr<DeviceSocket> openDeviceSocket(
    boost::asio::io_context& io, const std::string& url,
    std::vector<std::pair<std::string, std::string>> headers, const SocketOptions& options,
    SocketHandlers handlers);

}  // namespace vm::office
