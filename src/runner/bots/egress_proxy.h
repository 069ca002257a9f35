#pragma once
// The bot browser's only way out: an HTTP/1.1 proxy on 127.0.0.1 that admits plain requests and
// CONNECT tunnels to the bot's sites alone, resolves each destination once, refuses private
// addresses, and connects to exactly the address it checked.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vm::bots {

// Host name -> one IP address text (nullopt when it does not resolve). Calls back on the io
// thread.
using Resolver = std::function<void(const std::string& host,
                                    std::function<void(std::optional<std::string> ip)> done)>;
Resolver systemResolver(boost::asio::io_context& io);

using BlockedFn = std::function<void(const std::string& what)>;

// Hosts the browser contacts on its own (updates, sync, accounts); refused silently.
bool isBrowserNoiseHost(const std::string& host);

class EgressProxy {
 public:
  virtual ~EgressProxy() = default;
  virtual std::string url() const = 0;  // http://127.0.0.1:<port>
  // Destroys every connection and tunnel, then stops listening. Safe twice.
  virtual void close() = 0;
};

// Throws when it cannot listen.
std::shared_ptr<EgressProxy> startEgressProxy(boost::asio::io_context& io,
                                              std::vector<std::string> sites, BlockedFn onBlocked,
                                              Resolver resolver);

}  // namespace vm::bots
