#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "runner/base/exec_error.h"
#include "runner/device/desktop_bridge.h"
#include "runner/device/exec_helpers.h"
#include "support/loopback_http.h"

namespace vm::device {
namespace {
using namespace std::chrono_literals;

// The bridge's own replies carry a JSON content type.
class TinyBridge : public vm::testing::LoopbackHttp {
 public:
  TinyBridge() { answer(200, "{}"); }
  void answer(int status, std::string body) {
    respond(status, std::move(body), "Content-Type: application/json\r\n");
  }
};

testing::Outcome through(NativeExecutors native, const std::string& action, Json params) {
  ExecContext context;
  context.home = "/";
  context.native = std::move(native);
  return testing::run(DeviceAction{action, std::move(params)}, context);
}

NativeExecutors client(boost::asio::io_context& io, const std::string& url,
                       DesktopBridgeOptions options = {}) {
  auto native = desktopBridgeFromEnv(io, url, " tok3n ", options);
  EXPECT_TRUE(native);
  return native.value_or(NativeExecutors{});
}

// The executors are tied to the io_context that execute runs on, so each call builds its own.
testing::Outcome call(const std::string& url, const std::string& action, Json params,
                      DesktopBridgeOptions options = {}) {
  boost::asio::io_context io;
  testing::Outcome out;
  NativeExecutors native = client(io, url, options);
  ExecContext context;
  context.home = "/";
  context.native = native;
  bool answered = false;
  execute(io, DeviceAction{action, std::move(params)}, context,
          [&](Json data, std::exception_ptr error) {
            answered = true;
            out.data = std::move(data);
            if (error) out.error = errorText(error, "(unknown)");
            io.stop();
          });
  io.run();
  if (!answered) out.error = "(no answer)";
  return out;
}

TEST(DesktopBridge, PostsWithTokenAndPassesTheAnswer) {
  TinyBridge bridge;
  bridge.answer(200, R"({"ok":true,"action":"click","x":5,"y":6})");
  auto r =
      call(bridge.url("/some/path?q=1"), "desktop_act", {{"type", "click"}, {"x", 5}, {"y", 6}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data, Json({{"ok", true}, {"action", "click"}, {"x", 5}, {"y", 6}}));
  const std::string req = bridge.lastRequest();
  EXPECT_EQ(req.rfind("POST /desktop_act HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Bearer tok3n\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\n\r\n{\"type\":\"click\",\"x\":5,\"y\":6}"), std::string::npos);

  bridge.answer(200, R"({"ok":true,"opened":"x"})");
  r = call(bridge.url(), "open_url", {{"url", "https://example.com/"}});
  EXPECT_EQ(r.data, Json({{"opened", "https://example.com/"}}));
  EXPECT_NE(bridge.lastRequest().find("\r\n\r\n{\"url\":\"https://example.com/\"}"),
            std::string::npos);
}

TEST(DesktopBridge, ErrorTexts) {
  TinyBridge bridge;
  bridge.answer(401, R"({"ok":false,"error":"yetkisiz"})");
  EXPECT_EQ(call(bridge.url(), "desktop_act", {{"type", "click"}}).error.value_or(""),
            "masaüstü köprü hatası (/desktop_act): yetkisiz");
  bridge.answer(500, "");
  EXPECT_EQ(call(bridge.url(), "screenshot", Json::object()).error.value_or(""),
            "masaüstü köprü hatası (/screenshot): HTTP 500");
  bridge.answer(404, "not json");
  EXPECT_EQ(call(bridge.url(), "screenshot", Json::object()).error.value_or(""),
            "masaüstü köprü hatası (/screenshot): HTTP 404");
  bridge.answer(200, R"({"ok":false,"error":"Desteklenmeyen tuş: F13"})");
  EXPECT_EQ(call(bridge.url(), "desktop_act", {{"type", "key"}}).error.value_or(""),
            "Desteklenmeyen tuş: F13");
  bridge.answer(200, R"({"ok":false})");
  EXPECT_EQ(call(bridge.url(), "desktop_act", {{"type", "key"}}).error.value_or(""),
            "bilinmeyen masaüstü hatası");
  bridge.answer(200, "plain text");
  EXPECT_EQ(call(bridge.url(), "screenshot", Json::object()).data, Json("plain text"));
  // A blank body is no value at all (the office's result then has no `data`); null is a value.
  bridge.answer(200, " \n");
  EXPECT_TRUE(json::isUndefined(call(bridge.url(), "desktop_act", {{"type", "click"}}).data));
  bridge.answer(200, "null");
  EXPECT_TRUE(call(bridge.url(), "desktop_act", {{"type", "click"}}).data.is_null());
}

TEST(DesktopBridge, TimeOutAndRefusedConnection) {
  TinyBridge bridge;
  bridge.hang();
  DesktopBridgeOptions options;
  options.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = call(bridge.url(), "screenshot", Json::object(), options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.error.value_or("").rfind("masaüstü köprüsüne ulaşılamadı (/screenshot): ", 0), 0u)
      << r.error.value_or("");

  std::string closedUrl;
  {
    TinyBridge gone;
    closedUrl = gone.url();
  }
  r = call(closedUrl, "screenshot", Json::object());
  EXPECT_EQ(r.error.value_or("").rfind("masaüstü köprüsüne ulaşılamadı (/screenshot): ", 0), 0u)
      << r.error.value_or("");
}

TEST(DesktopBridge, LargeScreenshotFits) {
  TinyBridge bridge;
  const std::string data(8 * 1024 * 1024, 'A');
  bridge.answer(
      200, R"({"mimeType":"image/png","width":7680,"height":4320,"dataBase64":")" + data + "\"}");
  auto r = call(bridge.url(), "screenshot", Json::object());
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.data["dataBase64"].get<std::string>().size(), data.size());
  EXPECT_EQ(r.data["width"], 7680);
}

TEST(DesktopBridge, LoopbackOnlyBase) {
  EXPECT_EQ(normalizeLoopbackBase("http://127.0.0.1:5000/some/path"), "http://127.0.0.1:5000");
  EXPECT_EQ(normalizeLoopbackBase("http://LOCALHOST:7"), "http://localhost:7");
  EXPECT_EQ(normalizeLoopbackBase("http://[::1]:9/x"), "http://[::1]:9");
  EXPECT_EQ(normalizeLoopbackBase("http://0x7f.1:5"), "http://127.0.0.1:5");
  EXPECT_EQ(normalizeLoopbackBase(" http:\\\\127.0.0.1:5\\x"), "http://127.0.0.1:5");
  const std::string loopback =
      "masaüstü köprüsü yalnız yerel loopback http:// adresine bağlanabilir: ";
  for (const char* url :
       {"https://127.0.0.1:5000", "http://192.168.1.5:5000", "http://example.com:80",
        "http://127.0.0.1.evil.com:1", "ftp://127.0.0.1:21", "http://127.0.0.1@evil.com:5",
        "http://u:p@127.0.0.1:5", "http://127.0.0.1.nip.io:5/p", "http://localhost.:5"}) {
    SCOPED_TRACE(url);
    try {
      normalizeLoopbackBase(url);
      ADD_FAILURE() << "accepted";
    } catch (const ExecError& e) {
      EXPECT_EQ(std::string(e.what()), loopback + url);
    }
  }
  for (const char* url : {"not a url", "http://127.0.0.1:1:2", "http://127.0.0.1:5 x",
                          "http://127.0.0.1:5.evil.com", "http://1.2.3.4.5:5"}) {
    SCOPED_TRACE(url);
    try {
      normalizeLoopbackBase(url);
      ADD_FAILURE() << "accepted";
    } catch (const ExecError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("geçersiz masaüstü köprü adresi: ") + url);
    }
  }
}

TEST(DesktopBridge, NoClientWithoutBothVariables) {
  boost::asio::io_context io;
  EXPECT_FALSE(desktopBridgeFromEnv(io, "http://127.0.0.1:5000", "  "));
  EXPECT_FALSE(desktopBridgeFromEnv(io, "", "tok"));
  EXPECT_THROW(desktopBridgeFromEnv(io, "https://127.0.0.1:5000", "tok"), ExecError);
  // The process's variables are taken out, so no child inherits the token.
  ::setenv("VELMORAN_DESKTOP_BRIDGE_URL", " http://127.0.0.1:5000 ", 1);
  ::setenv("VELMORAN_DESKTOP_BRIDGE_TOKEN", "tok", 1);
  EXPECT_TRUE(desktopBridgeFromProcessEnv(io));
  EXPECT_EQ(std::getenv("VELMORAN_DESKTOP_BRIDGE_TOKEN"), nullptr);
  EXPECT_EQ(std::getenv("VELMORAN_DESKTOP_BRIDGE_URL"), nullptr);
  EXPECT_FALSE(desktopBridgeFromProcessEnv(io));
  // Without a client the action is answered as unavailable.
  EXPECT_EQ(through(NativeExecutors{}, "screenshot", Json::object()).error.value_or(""),
            "ekran görüntüsü bu düğümde yok");
}

}  // namespace
}  // namespace vm::device
