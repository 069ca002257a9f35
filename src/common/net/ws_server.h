#pragma once
// WebSocket server connections: a loopback listener that reads each upgrade request and lets its
// owner accept or refuse it, and the hand-over of a connection whose request an HTTP server
// already read. Plain ws only (a wss listener exists for tests alone, in tests/support). Beast
// stays inside ws_server.cpp and its private session header.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::ws {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An upgrade request as read from the connection.
struct Request {
  std::string method;
  std::string target;
  unsigned version = 11;   // 11 for HTTP/1.1
  Headers fields;          // as sent, in order
  bool isUpgrade = false;  // asks for a WebSocket (the listener fills it in)
  // The first field of that name, compared without case.
  std::optional<std::string> field(std::string_view name) const;
};

struct ServerOptions {
  std::size_t maxMessageBytes = 16u << 20;  // 0: no limit
  bool deflate = false;                     // accept permessage-deflate when offered
};

class ServerSocket;

// Every hook runs on the io thread.
struct ServerHandlers {
  std::function<void(const std::shared_ptr<ServerSocket>&)> onOpen;  // handshake done
  std::function<void(ServerSocket&, std::string_view)> onMessage;    // text or binary, as text
  std::function<void(ServerSocket&)> onClose;                        // closed, failed or cut; once
};

class ServerSocket {
 public:
  virtual ~ServerSocket() = default;
  virtual bool isOpen() const = 0;  // open, not opening, closing or closed
  // Queued as one frame; dropped unless open. Frames queued while a write is in flight leave
  // together in the next one.
  virtual void sendText(std::string text) = 0;
  virtual void sendBinary(std::string bytes) = 0;
  // Starts the closing handshake; code 0 sends a close frame without status and reason.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual void cut() = 0;  // drops the connection without a closing handshake
  // The code of the peer's close frame once one arrived (0: it had none).
  virtual std::optional<int> peerCloseCode() const = 0;
  // The peer sent a message over maxMessageBytes (the session closed with 1009 without reading it).
  virtual bool messageTooBig() const { return false; }
};

// A connection whose upgrade request was read and not yet answered; dropped unanswered, its
// connection is closed.
class PendingUpgrade {
 public:
  virtual ~PendingUpgrade() = default;
  virtual const Request& request() const = 0;
  // Completes the opening handshake (once; a later accept or refuse does nothing).
  virtual std::shared_ptr<ServerSocket> accept(const ServerOptions& options,
                                               ServerHandlers handlers) = 0;
  // Answers with this HTTP status and body and closes the connection.
  virtual void refuse(int status, std::string body = {}) = 0;
};

struct ListenOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::uint16_t port() const = 0;
  // Stops accepting and drops requests still being read; open sockets stay. Safe twice.
  virtual void close() = 0;
};

// Starts accepting at once; `onUpgrade` gets every request read in full. Throws
// boost::system::system_error when it cannot listen.
std::shared_ptr<Listener> listen(boost::asio::io_context& io, const ListenOptions& options,
                                 std::function<void(std::shared_ptr<PendingUpgrade>)> onUpgrade);

// Completes the opening handshake on `socket` for a request an HTTP server already read;
// `alreadyRead` is what its reader took from the connection past the request.
std::shared_ptr<ServerSocket> acceptUpgrade(boost::asio::ip::tcp::socket socket,
                                            std::string_view alreadyRead, const Request& request,
                                            const ServerOptions& options, ServerHandlers handlers);

}  // namespace vm::ws
