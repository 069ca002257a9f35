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

class ForwarderImpl : public UnixForwarder, public std::enable_shared_from_this<ForwarderImpl> {
 public:
  ForwarderImpl(asio::io_context& io, std::uint16_t port) : io_(io), port_(port), acceptor_(io) {
    // An owner-only folder of its own: nobody else can reach or replace the socket in it.
    std::string folder = (std::filesystem::temp_directory_path() / "vmbot-XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw std::runtime_error("yerel soket klasörü açılamadı");
    folder_ = folder;
    vm::runner::sweep::claimFolder(folder_);
    path_ = folder_ + "/relay.sock";
    boost::system::error_code ec;
    acceptor_.open(local(), ec);
    if (!ec) acceptor_.bind(local::endpoint(path_), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::error_code removed;
      std::filesystem::remove_all(folder_, removed);
      throw std::runtime_error("yerel soket açılamadı: " + ec.message());
    }
  }

  const std::string& path() const override { return path_; }

  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : pairs_) {
      if (auto pair = weak.lock()) pair->destroy();
    }
    std::error_code removed;
    std::filesystem::remove_all(folder_, removed);
  }

  void accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](boost::system::error_code ec, local::socket socket) {
      if (ec || self->closed_) return;
      auto pair = std::make_shared<Pair<local::socket, tcp::socket>>(std::move(socket), self->io_);
      self->pairs_.push_back(pair);
      pair->upstream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), self->port_),
                                   [pair](boost::system::error_code ec) {
                                     if (ec) return pair->destroy();
                                     pair->pipe(pair->client, pair->upstream, pair->up);
                                     pair->pipe(pair->upstream, pair->client, pair->down);
                                   });
      self->accept();
    });
  }

 private:
  asio::io_context& io_;
  std::uint16_t port_;
  std::string folder_;
  std::string path_;
  local::acceptor acceptor_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Pair<local::socket, tcp::socket>>> pairs_;
};

class TcpForwarderImpl : public TcpForwarder,
                         public std::enable_shared_from_this<TcpForwarderImpl> {
 public:
  TcpForwarderImpl(asio::io_context& io, std::string path)
      : io_(io), path_(std::move(path)), acceptor_(io) {
    boost::system::error_code ec;
    const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol(), ec);
    if (!ec) acceptor_.bind(loopback, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("yerel kapı açılamadı: " + ec.message());
    port_ = acceptor_.local_endpoint().port();
  }

  std::uint16_t port() const override { return port_; }

  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : pairs_) {
      if (auto pair = weak.lock()) pair->destroy();
    }
  }

  void accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](boost::system::error_code ec, tcp::socket socket) {
      if (ec || self->closed_) return;
      auto pair = std::make_shared<Pair<tcp::socket, local::socket>>(std::move(socket), self->io_);
      self->pairs_.push_back(pair);
      pair->upstream.async_connect(local::endpoint(self->path_),
                                   [pair](boost::system::error_code ec) {
                                     if (ec) return pair->destroy();
                                     pair->pipe(pair->client, pair->upstream, pair->up);
                                     pair->pipe(pair->upstream, pair->client, pair->down);
                                   });
      self->accept();
    });
  }

 private:
  asio::io_context& io_;
  std::string path_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  std::vector<std::weak_ptr<Pair<tcp::socket, local::socket>>> pairs_;
};

}  // namespace

std::shared_ptr<UnixForwarder> startUnixForwarder(asio::io_context& io, std::uint16_t tcpPort) {
  auto forwarder = std::make_shared<ForwarderImpl>(io, tcpPort);
  forwarder->accept();
  return forwarder;
}

std::shared_ptr<TcpForwarder> startTcpForwarder(asio::io_context& io, const std::string& path) {
  auto forwarder = std::make_shared<TcpForwarderImpl>(io, path);
  forwarder->accept();
  return forwarder;
}

}  // namespace vm::bots
