#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/base/exec_error.h"
#include "runner/device/classify.h"
#include "runner/device/local_gate.h"

namespace vm::device {
namespace {

using safety::DeviceLevel;

DeviceAction parsed(const std::string& name, const Json& params) {
  DeviceActionParse p = parseDeviceAction(name, params);
  EXPECT_TRUE(p.action) << p.problem;
  return p.action.value_or(DeviceAction{});
}

const std::string kReadOnly = "Bu cihaz yalnız okumaya açık.";
const std::string kApprove = "Onay kapısı: kullanıcı onayı olmadan yazma yapılmaz.";

struct GateCase {
  std::string name;
  DeviceAction action;
  DeviceLevel level;
  bool hardFloor;
  std::optional<std::string> approval;
  std::string refusal;  // empty: passes
};

TEST(LocalGate, DecisionsByLevelKindApprovalAndFloor) {
  const DeviceAction read = parsed("read_file", {{"path", "a.txt"}});
  const DeviceAction list = parsed("list_dir", {{"path", "."}});
  const DeviceAction shot = parsed("screenshot", Json());
  const DeviceAction page = parsed("browser_read", Json());
  const DeviceAction write = parsed("write_file", {{"path", "a.txt"}, {"content", "x"}});
  const DeviceAction npm = parsed("run_command", {{"command", "npm test"}});
  const DeviceAction rm = parsed("run_command", {{"command", "rm -rf build"}});
  const DeviceAction push = parsed("run_command", {{"command", "git push --force origin main"}});
  const DeviceAction claude =
      parsed("run_command", {{"command", "echo x > .claude/settings.json"}});
  const DeviceAction env = parsed("write_file", {{"path", ".env"}, {"content", "K=1"}});
  const DeviceAction altF4 = parsed("desktop_act", {{"type", "key"}, {"key", "alt + f4"}});
  const DeviceAction url = parsed("open_url", {{"url", "https://example.com"}});
  const std::string claudeRefusal =
      "Kalıcı yasak (onay sistemi: Claude Code ayarı / kancası / skill’i): kullanıcı onayı "
      "gerekli.";
  using L = DeviceLevel;
  const std::vector<GateCase> cases = {
      {"read level reads", read, L::Read, true, std::nullopt, ""},
      {"read level lists", list, L::Read, true, std::nullopt, ""},
      {"read level screenshot", shot, L::Read, true, std::nullopt, ""},
      {"read level page", page, L::Read, true, std::nullopt, ""},
      {"read level write", write, L::Read, true, "ap-1", kReadOnly},
      {"read level url", url, L::Read, false, "ap-1", kReadOnly},
      {"read level permanent", claude, L::Read, true, "ap-1", kReadOnly},
      {"approve without id", npm, L::Approve, true, std::nullopt, kApprove},
      {"approve empty id", write, L::Approve, true, "", kApprove},
      {"approve with id floor", rm, L::Approve, true, "ap-1", ""},
      {"approve with id permanent", claude, L::Approve, true, "ap-1", ""},
      {"auto write", npm, L::Auto, true, std::nullopt, ""},
      {"auto floor", push, L::Auto, true, std::nullopt,
       "Sert sınır (geri alınamaz git işlemi): kullanıcı onayı gerekli."},
      {"auto floor empty id", rm, L::Auto, true, "",
       "Sert sınır (silme): kullanıcı onayı gerekli."},
      {"auto floor approved", push, L::Auto, true, "ap-1", ""},
      {"auto floor off", push, L::Auto, false, std::nullopt, ""},
      {"auto permanent", claude, L::Auto, true, std::nullopt, claudeRefusal},
      {"auto permanent floor off", claude, L::Auto, false, std::nullopt, claudeRefusal},
      {"auto env", env, L::Auto, false, std::nullopt,
       "Kalıcı yasak (onay sistemi: anahtar dosyası): kullanıcı onayı gerekli."},
      {"auto shortcut", altF4, L::Auto, true, std::nullopt,
       "Sert sınır (sistem kısayolu): kullanıcı onayı gerekli."},
      {"auto shortcut floor off", altF4, L::Auto, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localGate(c.action, c.approval, c.level, c.hardFloor, "/home/u").value_or(""),
              c.refusal);
  }
}

TEST(LocalGate, WritePathSpellingsAndHomeAreChecked) {
  const auto gate = [](const char* path, const char* home) {
    return localGate(parsed("write_file", {{"path", path}, {"content", ""}}), std::nullopt,
                     DeviceLevel::Auto, false, home)
        .value_or("");
  };
  EXPECT_NE(gate(".claude//settings.json", "/home/u"), "");
  EXPECT_NE(gate("~/.claude/./settings.json", "/home/u"), "");
  EXPECT_NE(gate("x", "/home/u/.git/hooks"), "");  // resolved: /home/u/.git/hooks/x
  EXPECT_EQ(gate("notes/a.md", "/home/u"), "");
}

TEST(DeviceActionSchema, ValidatesAndDropsUnknownFields) {
  DeviceActionParse ok = parseDeviceAction("read_file", {{"path", "a"}, {"extra", 1}});
  ASSERT_TRUE(ok.action);
  EXPECT_EQ(ok.action->params, Json({{"path", "a"}}));
  EXPECT_EQ(parseDeviceAction("screenshot", Json()).action->params, Json::object());

  const std::vector<std::pair<std::string, Json>> bad = {
      {"read_file", Json::object()},
      {"read_file", {{"path", ""}}},
      {"read_file", {{"path", std::string(1025, 'a')}}},
      {"read_file", {{"path", "a"}, {"maxBytes", 0}}},
      {"read_file", {{"path", "a"}, {"maxBytes", 1048577}}},
      {"write_file", {{"path", "a"}}},
      {"write_file", {{"path", "a"}, {"content", std::string(1048577, 'x')}}},
      {"run_command", {{"command", "ls"}, {"timeoutSec", 500}}},
      {"run_command", {{"command", ""}}},
      {"open_url", {{"url", "file:///etc/passwd"}}},
      {"open_url", {{"url", "not a url"}}},
      {"desktop_act", {{"type", "launch"}}},
      {"desktop_act", {{"type", "move"}, {"x", 16385}}},
      {"desktop_act", {{"type", "scroll"}, {"deltaY", -2001}}},
      {"desktop_act", {{"type", "key"}, {"key", std::string(41, 'a')}}},
      {"browser_act", {{"type", "click"}, {"index", -1}}},
      {"browser_act", {{"type", "wait"}, {"ms", 10001}}},
      {"browser_act", {{"type", "scroll"}, {"direction", "left"}}},
      {"format_disk", Json::object()},
  };
  for (const auto& [name, params] : bad) {
    SCOPED_TRACE(name + " " + params.dump().substr(0, 80));
    DeviceActionParse p = parseDeviceAction(name, params);
    EXPECT_FALSE(p.action);
    EXPECT_FALSE(p.problem.empty());
  }
  EXPECT_EQ(parseDeviceAction("read_file", Json::object()).problem.rfind("params.path", 0), 0u)
      << parseDeviceAction("read_file", Json::object()).problem;
  EXPECT_EQ(parseDeviceAction(42, Json()).problem.rfind("action", 0), 0u);
  EXPECT_TRUE(parseDeviceAction("open_url", {{"url", "HTTPS://example.com/a"}}).action);
  EXPECT_TRUE(parseDeviceAction("run_command", {{"command", "ls"}, {"timeoutSec", 120}}).action);
}

TEST(DeviceActionSchema, LoneSurrogatesReachTheSystemAsReplacement) {
  // As JavaScript writes such a text out as UTF-8: one U+FFFD for the lone surrogate.
  const auto params = json::parse(R"({"path":"~/a\ud800.txt","content":"x\udfff","n\udc00":1})");
  ASSERT_TRUE(params);
  const DeviceAction act = parsed("write_file", *params);
  EXPECT_EQ(act.params["path"], "~/a\xEF\xBF\xBD.txt");
  EXPECT_EQ(act.params["content"], "x\xEF\xBF\xBD");
}

TEST(SanitizeAgentRefusal, CleansBypassTokens) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"git commit --no-verify failed", "git commit [kısıtlı-bayrak] failed"},
      {"run with --dangerously-skip-permissions", "run with [kısıtlı-bayrak]"},
      {"VELMORAN_GATE=off npm test", "[kısıtlı-bayrak] npm test"},
      {"set velmoran_x=1 and OFIS_Y= and ECC_Z=abc",
       "set [kısıtlı-bayrak] and [kısıtlı-bayrak] and [kısıtlı-bayrak]"},
      {"GATEGUARD_OFF=1", "[kısıtlı-bayrak]"},
      {"  a \t\t b   c  ", "a b c"},
      {"MY_VELMORAN_X=1", "MY_VELMORAN_X=1"},
      {"--no-verifyx", "--no-verifyx"},
      {"satır\n\nsonu", "satır\n\nsonu"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitizeAgentRefusal(in), out);
  }
}

// A synchronous fake of the extension bridge.
struct FakeBrowserExecutors {
  Json page;
  std::exception_ptr readError;
  int reads = 0;
  std::vector<Json> acts;

  NativeExecutors executors() {
    NativeExecutors native;
    native.browserRead = [this](ResultCallback done) {
      ++reads;
      done(readError ? Json() : page, readError);
    };
    native.browserAct = [this](const Json& params, ResultCallback done) {
      acts.push_back(params);
      done(Json{{"ok", true}}, nullptr);
    };
    return native;
  }
};

std::string actThrough(FakeBrowserExecutors& browser, const Json& params, bool hardFloor) {
  const DeviceAction act = parsed("browser_act", params);
  NativeExecutors wrapped = wrapNative(act, browser.executors(), [hardFloor] { return hardFloor; });
  std::string error = "(no answer)";
  wrapped.browserAct(act.params, [&](Json, std::exception_ptr e) { error = vm::errorText(e, ""); });
  return error;
}

TEST(WrapNative, BrowserTargetFloor) {
  FakeBrowserExecutors browser;
  browser.page = {{"elements",
                   {{{"i", 3}, {"type", "password"}},
                    {{"i", 5}, {"type", "text"}, {"autocomplete", "cc-number"}},
                    {{"i", 7}, {"name", "Siparişi tamamla"}},
                    {{"i", 8}, {"name", "Devam"}}}}};
  const std::string refusal =
      "Sert sınır: şifre/kart alanı ya da ödeme/gönderme düğmesi. Bu adımı kullanıcı kendisi "
      "yapmalı.";
  EXPECT_EQ(actThrough(browser, {{"type", "click"}, {"index", 7}}, true), refusal);
  EXPECT_EQ(actThrough(browser, {{"type", "type"}, {"index", 3}, {"text", "x"}}, true), refusal);
  EXPECT_EQ(actThrough(browser, {{"type", "type"}, {"index", 5}, {"text", "4111"}}, true), refusal);
  EXPECT_TRUE(browser.acts.empty());

  EXPECT_EQ(actThrough(browser, {{"type", "click"}, {"index", 7}}, false), "");
  EXPECT_EQ(actThrough(browser, {{"type", "click"}, {"index", 8}}, true), "");
  EXPECT_EQ(actThrough(browser, {{"type", "click"}, {"index", 99}}, true), "");  // not listed
  EXPECT_EQ(actThrough(browser, {{"type", "type"}, {"index", 7}, {"text", "x"}}, true), "");
  EXPECT_EQ(actThrough(browser, {{"type", "scroll"}}, true), "");
  EXPECT_EQ(browser.acts.size(), 5u);

  const int readsBefore = browser.reads;
  EXPECT_EQ(actThrough(browser, {{"type", "navigate"}, {"url", "https://x"}}, true), "");
  EXPECT_EQ(browser.reads, readsBefore);  // only typing and clicking look first

  browser.readError = std::make_exception_ptr(ExecError("tarayıcı eklentisi düğüme bağlı değil"));
  EXPECT_EQ(actThrough(browser, {{"type", "click"}, {"index", 8}}, true),
            "tarayıcı eklentisi düğüme bağlı değil");
  EXPECT_EQ(browser.acts.size(), 6u);
}

TEST(WrapNative, PageReadWithoutDataSendsNothing) {
  FakeBrowserExecutors browser;
  for (const Json& page : {Json(), json::undefined()}) {
    browser.page = page;
    const std::string error =
        actThrough(browser, {{"type", "type"}, {"index", 3}, {"text", "secret"}}, true);
    EXPECT_EQ(error, "Sert sınır denetlenemedi: tarayıcı eklentisi sayfa verisi döndürmedi.");
  }
  EXPECT_EQ(browser.reads, 2);
  EXPECT_TRUE(browser.acts.empty());
  browser.page = Json::object();  // a page without an element list is data: the act goes on
  EXPECT_EQ(actThrough(browser, {{"type", "click"}, {"index", 3}}, true), "");
  EXPECT_EQ(browser.acts.size(), 1u);
}

TEST(WrapNative, OtherActionsAreUnchanged) {
  FakeBrowserExecutors browser;
  NativeExecutors native = browser.executors();
  NativeExecutors same = wrapNative(parsed("browser_read", Json()), native, [] { return true; });
  same.browserAct(Json{{"type", "click"}, {"index", 1}}, [](Json, std::exception_ptr) {});
  EXPECT_EQ(browser.reads, 0);
  EXPECT_EQ(browser.acts.size(), 1u);
}

}  // namespace
}  // namespace vm::device
