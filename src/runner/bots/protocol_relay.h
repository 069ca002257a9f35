#pragma once
// The only address a bot's child program gets: a WebSocket relay on 127.0.0.1 in front of the
// browser server, for one client, that refuses the protocol calls which would leave the sandbox
// and cuts the bot off when the browser reports a navigation to a forbidden address.
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace vm::bots {

class ProtocolRelay {
 public:
  virtual ~ProtocolRelay() = default;
  virtual std::string url() const = 0;  // ws://127.0.0.1:<port>/<32 hex digits>
  // Ends the client and browser connections and stops listening. Safe twice.
  virtual void close() = 0;
};

// Throws when it cannot listen.
std::shared_ptr<ProtocolRelay> startProtocolRelay(
    boost::asio::io_context& io, std::string target,
    std::function<void(const std::string& reason)> onBlocked);

}  // namespace vm::bots
