#pragma once
// The office's browser reads and actions on their way to the one active extension socket:
// request ids, time-outs, answers paired back by id (on whichever socket they arrive), and the
// replacement of an older extension by a newer one.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/text/json.h"

namespace boost::asio {
class io_context;
}

namespace vm {
class Scheduler;
}

namespace vm::extension {

// One accepted extension WebSocket, as the call table sees it.
class ExtensionSocket {
 public:
  virtual ~ExtensionSocket() = default;
  virtual bool isOpen() const = 0;  // open, not connecting, closing or closed
  virtual void sendText(std::string text) = 0;
  // Starts the closing handshake; code 0 sends a close frame without status and reason.
  virtual void close(std::uint16_t code, std::string reason) = 0;
};

class BrowserCalls : public std::enable_shared_from_this<BrowserCalls> {
 public:
  using Done = std::function<void(Json data, std::exception_ptr error)>;

  // `scheduler` times each call's `timeout`.
  BrowserCalls(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler,
               std::chrono::milliseconds timeout);
  ~BrowserCalls();

  // A new socket becomes the active one; an older one still open is closed with 1000.
  void socketOpened(const std::shared_ptr<ExtensionSocket>& socket);
  void socketClosed(const ExtensionSocket* socket);
  // Every message of every socket of the bridge, read as UTF-8 text.
  void onMessage(ExtensionSocket& from, std::string_view text);

  bool isConnected() const;
  // `done` is always called later, on the io thread, exactly once (unless the process ends).
  void call(const std::string& method, std::optional<Json> params, Done done);
  // Fails every pending call with "eklenti köprüsü kapandı" and starts closing the active
  // socket without status code.
  void closeAll();

  std::size_t pendingCount() const { return pending_.size(); }

 private:
  struct Pending;
  void finish(const std::string& id, Json data, std::exception_ptr error);

  boost::asio::io_context& io_;
  std::shared_ptr<Scheduler> scheduler_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<ExtensionSocket> active_;
  std::unordered_map<std::string, std::unique_ptr<Pending>> pending_;
};

}  // namespace vm::extension
