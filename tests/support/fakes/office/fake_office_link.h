#pragma once
// A small office for the link's tests: a WebSocket server on 127.0.0.1 on the test's own
// io_context (plain ws, or TLS with a given certificate), plus a hand-driven scheduler.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text/json.h"
#include "support/manual_scheduler.h"

namespace boost::asio {
class io_context;
}

namespace vm::office::testing {

class FakeOfficeLink {
 public:
  struct Connection {
    std::string authorization;
    std::string path;
    bool deflateOffered = false;
    std::vector<std::string> frames;  // every text frame received, in order
    std::optional<int> closeCode;     // the code the node closed with, once closed
    bool closed = false;
    bool open = false;                       // the upgrade has been accepted
    std::vector<vm::Json> messages() const;  // frames parsed
  };

  // tlsCertPem/tlsKeyPem empty: plain ws.
  FakeOfficeLink(boost::asio::io_context& io, std::string tlsCertPem = {},
                 std::string tlsKeyPem = {});
  ~FakeOfficeLink();

  unsigned short port() const;
  std::string panelUrl() const;  // http://127.0.0.1:<port> (https for TLS)

  // Every following upgrade is answered with this HTTP status instead (0: accept).
  void refuseUpgradesWith(int status);
  // Upgrades are taken but never answered (for the opening time-out).
  void stallUpgrades(bool stall);

  std::size_t connectionCount() const;
  Connection& connection(std::size_t index);
  Connection& last();

  void sendText(std::size_t index, const std::string& text);
  void sendJson(std::size_t index, const vm::Json& message);
  void sendBinary(std::size_t index, const std::string& bytes);
  void close(std::size_t index, int code, const std::string& reason = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A scheduler that runs nothing until the test says so.
using vm::testing::ManualScheduler;

// Runs `io` until `done()` holds; fails the test after a generous limit instead of hanging.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace vm::office::testing
