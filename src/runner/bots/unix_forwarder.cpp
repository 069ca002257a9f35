#include "runner/bots/unix_forwarder.h"

#include <stdlib.h>

#include <array>
#include <boost/asio.hpp>
#include <filesystem>
#include <vector>

#include "runner/sweep/sweep.h"

namespace vm::bots {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

template <class Client, class Upstream>
struct Pair : std::enable_shared_from_this<Pair<Client, Upstream>> {
  Pair(Client client, asio::io_context& io) : client(std::move(client)), upstream(io) {}
  Client client;
  Upstream upstream;
  std::array<char, 65536> up{};
  std::array<char, 65536> down{};

  void destroy() {
    boost::system::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
  }
  template <class From, class To>
  void pipe(From& from, To& to, std::array<char, 65536>& buffer) {
    auto self = this->shared_from_this();
    from.async_read_some(asio::buffer(buffer), [self, &from, &to, &buffer](
                                                   boost::system::error_code ec, std::size_t n) {
      if (ec) return self->destroy();
      asio::async_write(to, asio::buffer(buffer.data(), n),
                        [self, &from, &to, &buffer](boost::system::error_code ec, std::size_t) {
                          if (ec) return self->destroy();
                          self->pipe(from, to, buffer);
                        });
    });
  }
};

// Accepts connections of protocol From and joins each to a new connection to `target` of
// protocol To, both ways, until stopped.
template <class From, class To>
class Joiner : public std::enable_shared_from_this<Joiner<From, To>> {
 public:
  Joiner(asio::io_context& io, typename To::endpoint target)
      : io_(io), acceptor_(io), target_(std::move(target)) {}

  // Listens at `at`; the error when it cannot.
  boost::system::error_code listen(const typename From::endpoint& at) {
    boost::system::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }

  typename From::endpoint local() const { return acceptor_.local_endpoint(); }

  void accept() {
    auto self = this->shared_from_this();
    acceptor_.async_accept([self](boost::system::error_code ec, typename From::socket socket) {
      if (ec || self->stopped_) return;
      auto pair = std::make_shared<Link>(std::move(socket), self->io_);
      self->pairs_.push_back(pair);
      pair->upstream.async_connect(self->target_, [pair](boost::system::error_code ec) {
        if (ec) return pair->destroy();
        pair->pipe(pair->client, pair->upstream, pair->up);
        pair->pipe(pair->upstream, pair->client, pair->down);
      });
      self->accept();
    });
  }

  // Ends every connection and stops listening. Safe twice.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : pairs_) {
      if (auto pair = weak.lock()) pair->destroy();
    }
  }

 private:
  using Link = Pair<typename From::socket, typename To::socket>;
  asio::io_context& io_;
  typename From::acceptor acceptor_;
  typename To::endpoint target_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Link>> pairs_;
};

class ForwarderImpl : public UnixForwarder {
 public:
  ForwarderImpl(asio::io_context& io, std::uint16_t port)
      : joiner_(std::make_shared<Joiner<local, tcp>>(
            io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port))) {
    // An owner-only folder of its own: nobody else can reach or replace the socket in it.
    std::string folder = (std::filesystem::temp_directory_path() / "vmbot-XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw std::runtime_error("yerel soket klasörü açılamadı");
    folder_ = folder;
    vm::runner::sweep::claimFolder(folder_);
    path_ = folder_ + "/relay.sock";
    if (auto ec = joiner_->listen(local::endpoint(path_))) {
      std::error_code removed;
      std::filesystem::remove_all(folder_, removed);
      throw std::runtime_error("yerel soket açılamadı: " + ec.message());
    }
    joiner_->accept();
  }

  const std::string& path() const override { return path_; }

  void close() override {
    if (closed_) return;
    closed_ = true;
    joiner_->stop();
    std::error_code removed;
    std::filesystem::remove_all(folder_, removed);
  }

 private:
  std::shared_ptr<Joiner<local, tcp>> joiner_;
  std::string folder_;
  std::string path_;
  bool closed_ = false;
};

class TcpForwarderImpl : public TcpForwarder {
 public:
  TcpForwarderImpl(asio::io_context& io, const std::string& path)
      : joiner_(std::make_shared<Joiner<tcp, local>>(io, local::endpoint(path))) {
    if (auto ec = joiner_->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
      throw std::runtime_error("yerel kapı açılamadı: " + ec.message());
    }
    port_ = joiner_->local().port();
    joiner_->accept();
  }

  std::uint16_t port() const override { return port_; }

  void close() override { joiner_->stop(); }

 private:
  std::shared_ptr<Joiner<tcp, local>> joiner_;
  std::uint16_t port_ = 0;
};

}  // namespace

std::shared_ptr<UnixForwarder> startUnixForwarder(asio::io_context& io, std::uint16_t tcpPort) {
  return std::make_shared<ForwarderImpl>(io, tcpPort);
}

std::shared_ptr<TcpForwarder> startTcpForwarder(asio::io_context& io, const std::string& path) {
  return std::make_shared<TcpForwarderImpl>(io, path);
}

}  // namespace vm::bots
