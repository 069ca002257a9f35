#pragma once
// One WebSocket client connection (plain for ws://, TLS for wss://) with a single write queue.
// Beast stays inside ws_client.cpp.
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

namespace vm::ws {

using Headers = std::vector<std::pair<std::string, std::string>>;

// closeReason() of a connection this side gave up: the peer answered no ping within the idle
// time-out, or took nothing while the queue passed its cap.
inline constexpr const char* kNoPongReason = "karşı taraf ping'e yanıt vermedi";
inline constexpr const char* kQueueFullReason = "karşı taraf gönderilenleri almıyor (kuyruk doldu)";

struct ClientOptions {
  std::chrono::milliseconds handshakeTimeout{15000};  // connect + TLS + upgrade
  std::size_t maxMessageBytes = 100u << 20;           // a larger message closes with 1009
  std::string extraCaFile;                            // trusted besides the system's roots
  std::string target;  // the request target of the upgrade; empty: the URL's own
  // Once open: after half of this without a byte from the peer a ping goes out, after all of it
  // the connection counts as lost (1006). Zero: no pings, a silent peer is waited for.
  std::chrono::milliseconds idleTimeout{0};
  // A message queued while more than this waits unwritten ends the connection as lost (1006)
  // instead of growing the queue for a peer that takes nothing. Zero: no cap.
  std::size_t maxQueuedBytes = 0;
};

struct ClientHandlers {
  std::function<void()> onOpen;
  // A whole message; binary messages arrive the same way (the reader decodes them as UTF-8).
  std::function<void(std::string payload)> onMessage;
  // Exactly once per socket, whether it opened or not. `code` is the close code (1005 for a close
  // frame without one, 1006 when the connection broke without one, 1009 for an oversized
  // message); `upgradeStatus` is the HTTP status of a refused upgrade, 0 when the upgrade was not
  // refused by an answer.
  std::function<void(int code, int upgradeStatus)> onClose;
};

class ClientSocket {
 public:
  virtual ~ClientSocket() = default;
  // Queued as one text (binary) frame; dropped unless the socket is open. Frames queued while a
  // write is in flight leave together in the next one.
  virtual void send(std::string text) = 0;
  virtual void sendBinary(std::string bytes) = 0;
  // Bytes of queued messages not yet written: lets a bulk sender hold back while the peer reads
  // slower than it produces.
  virtual std::size_t queuedBytes() const = 0;
  // Starts the closing handshake once what was sent before has left (or abandons a connection
  // still opening).
  virtual void close(int code, std::string reason) = 0;
  // The reason text of the peer's close frame, once one arrived; when this side gave the peer
  // up (no answer to its pings, a queue past its cap), why.
  virtual std::string closeReason() const = 0;
  // Why the connection ended, once it has, for a log line: "unresolved", "refused",
  // "unreachable", "timeout" (no open connection within the handshake time), "tls", "upgrade"
  // (the server answered the upgrade with an error), "closed" (a close frame), "too-big" or
  // "lost" (the connection broke). Empty before the end and after a close of our own.
  virtual std::string closeCause() const { return {}; }
};

// Starts connecting at once. Throws std::invalid_argument for a URL that is not ws:// or wss://.
std::shared_ptr<ClientSocket> connect(boost::asio::io_context& io, const std::string& url,
                                      Headers headers, const ClientOptions& options,
                                      ClientHandlers handlers);

}  // namespace vm::ws
