#include "bridge_harness.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/exec_error.h"

namespace vm::extension::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

BridgeHarness::BridgeHarness(ExtensionBridgeOptions options) : work_(io_.get_executor()) {
  bridge_ = ExtensionBridge::start(io_, std::move(options));
  const std::string& url = bridge_->url();
  port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  thread_ = std::thread([this] { io_.run(); });
}

BridgeHarness::~BridgeHarness() {
  if (!closed_) close();
  onIo([this] {
    bridge_.reset();
    return 0;
  });
  work_.reset();
  io_.stop();
  thread_.join();
}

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

FakeExtension::FakeExtension(std::uint16_t port, const std::string& target, const Headers& headers)
    : ws_(io_) {
  ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws_.handshake("127.0.0.1:" + std::to_string(port), target);
}

FakeExtension::~FakeExtension() {
  beast::error_code ignored;
  ws_.next_layer().close(ignored);
}

void FakeExtension::send(const std::string& text, bool binary) {
  ws_.binary(binary);
  ws_.write(asio::buffer(text));
}

Json FakeExtension::read() {
  beast::flat_buffer buffer;
  ws_.read(buffer);
  auto value = vm::json::parse(beast::buffers_to_string(buffer.data()));
  return value ? *value : Json();
}

void FakeExtension::sync() {
  send(Json{{"type", "ping"}});
  EXPECT_EQ(read(), (Json{{"type", "pong"}}));
}

websocket::close_reason FakeExtension::readUntilClosed() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!ec) {
    ws_.read(buffer, ec);
    buffer.consume(buffer.size());
  }
  EXPECT_EQ(ec, websocket::error::closed);
  return ws_.reason();
}

void FakeExtension::close() {
  ws_.close(websocket::close_code::normal);
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!ec) ws_.read(buffer, ec);  // until the bridge's close answer
}

}  // namespace vm::extension::test
