#include "bridge_harness.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <thread>

#include "common/net/ws_client.h"
#include "runner/base/exec_error.h"

namespace vm::extension::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct BridgeHarness::Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

BridgeHarness::BridgeHarness(ExtensionBridgeOptions options) : loop_(std::make_unique<Loop>()) {
  bridge_ = ExtensionBridge::start(loop_->io, std::move(options));
  const std::string& url = bridge_->url();
  port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  loop_->thread = std::thread([this] { loop_->io.run(); });
}

BridgeHarness::~BridgeHarness() {
  if (!closed_) close();
  onIo([this] {
    bridge_.reset();
    return 0;
  });
  loop_->work.reset();
  loop_->io.stop();
  loop_->thread.join();
}

void BridgeHarness::post(std::function<void()> fn) { asio::post(loop_->io, std::move(fn)); }

namespace {

std::future<CallOutcome> call(BridgeHarness& h,
                              std::function<void(ExtensionBridge::CallDone)> start) {
  auto promise = std::make_shared<std::promise<CallOutcome>>();
  auto future = promise->get_future();
  h.onIo([&] {
    start([promise](Json data, std::exception_ptr error) {
      CallOutcome out;
      if (error) {
        out.error = errorText(error);
      } else {
        out.data = std::move(data);
      }
      promise->set_value(std::move(out));
    });
    return 0;
  });
  return future;
}

}  // namespace

std::future<CallOutcome> BridgeHarness::browserRead() {
  return call(*this,
              [this](ExtensionBridge::CallDone done) { bridge_->browserRead(std::move(done)); });
}

std::future<CallOutcome> BridgeHarness::browserAct(Json params) {
  return call(*this, [this, params](ExtensionBridge::CallDone done) {
    bridge_->browserAct(params, std::move(done));
  });
}

bool BridgeHarness::connected() {
  return onIo([this] { return bridge_->isExtensionConnected(); });
}

void BridgeHarness::close() {
  std::promise<void> done;
  onIo([&] {
    bridge_->close([&done] { done.set_value(); });
    return 0;
  });
  done.get_future().get();
  closed_ = true;
}

Json HttpReply::json() const {
  auto value = vm::json::parse(body);
  return value ? *value : Json("<not json: " + body + ">");
}

std::string rawRequest(const std::string& method, const std::string& target, const Headers& headers,
                       const std::optional<std::string>& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  if (body) raw += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  return raw + "\r\n" + body.value_or("");
}

HttpReply httpRequest(std::uint16_t port, const std::string& raw, const std::string& address) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address(address), port});
  asio::write(socket, asio::buffer(raw));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  HttpReply out;
  out.status = res.result_int();
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  out.body = res.body();
  return out;
}

std::string exchangeRaw(std::uint16_t port, const std::string& raw) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(raw));
  std::string out;
  beast::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

struct FakeExtension::Impl {
  asio::io_context io;
  std::shared_ptr<vm::ws::ClientSocket> socket;
  std::deque<std::string> messages;
  bool open = false;
  std::optional<int> closeCode;

  // Runs the loop until `done` holds; fails the test after a generous limit instead of hanging.
  bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

FakeExtension::FakeExtension(std::uint16_t port, const std::string& target, const Headers& headers)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  vm::ws::ClientHandlers handlers;
  handlers.onOpen = [impl] { impl->open = true; };
  handlers.onMessage = [impl](std::string text) { impl->messages.push_back(std::move(text)); };
  handlers.onClose = [impl](int code, int) { impl->closeCode = code; };
  vm::ws::ClientOptions options;
  options.target = target;
  impl_->socket = vm::ws::connect(impl_->io, "ws://127.0.0.1:" + std::to_string(port), headers,
                                  options, std::move(handlers));
  if (!impl_->runUntil([impl] { return impl->open || impl->closeCode; }) || !impl_->open)
    throw std::runtime_error("the extension socket did not open");
}

FakeExtension::~FakeExtension() {
  impl_->socket.reset();
  impl_->io.stop();
}

void FakeExtension::send(const std::string& text, bool binary) {
  if (binary) {
    impl_->socket->sendBinary(text);
  } else {
    impl_->socket->send(text);
  }
  // Written before the caller goes on, as a blocking socket would.
  impl_->runUntil([this] { return impl_->socket->queuedBytes() == 0 || impl_->closeCode; });
}

Json FakeExtension::read() {
  Impl* impl = impl_.get();
  if (!impl->runUntil([impl] { return !impl->messages.empty() || impl->closeCode; }) ||
      impl->messages.empty())
    throw std::runtime_error("the extension socket closed");
  auto value = vm::json::parse(impl->messages.front());
  impl->messages.pop_front();
  return value ? *value : Json();
}

void FakeExtension::sync() {
  send(Json{{"type", "ping"}});
  EXPECT_EQ(read(), (Json{{"type", "pong"}}));
}

CloseReason FakeExtension::readUntilClosed() {
  Impl* impl = impl_.get();
  EXPECT_TRUE(impl->runUntil([impl] { return impl->closeCode.has_value(); }));
  return CloseReason{impl->closeCode.value_or(0), impl->socket->closeReason()};
}

void FakeExtension::close() {
  Impl* impl = impl_.get();
  impl->socket->close(1000, "");
  impl->runUntil([impl] { return impl->closeCode.has_value(); });  // until the bridge's answer
}

}  // namespace vm::extension::test
