#pragma once
// The page command table: name -> body, plus how a body runs. The window label and page
// address of the caller have been checked against the permission table before a body runs.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/json/error.h"
#include "shell/json/value.h"
#include "shell/platform/platform.h"

namespace vm::shell {

enum class CommandMode {
  Sync,   // on the main thread, answered when the body returns
  Async,  // on the worker pool; the page's call stays pending meanwhile
};

// The answer of a body whose platform is already gone (the shell is being torn down).
inline constexpr std::string_view kClosingText = "Uygulama kapanıyor";

// The body answers exactly once through the responder (from any thread).
using CommandBody = std::function<void(const PageInvoke&, InvokeResponder)>;

struct CommandEntry {
  CommandMode mode = CommandMode::Sync;
  CommandBody body;
};

class CommandRegistry {
 public:
  void add(std::string name, CommandMode mode, CommandBody body);
  const CommandEntry* find(std::string_view name) const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// Page argument helpers. Each fails with the window shell's argument text:
// "invalid args `<name>` for command `<command>`: <reader text>".
std::string invalidArgs(std::string_view name, std::string_view command, std::string_view text);

// The call's argument object parsed; an unparsable text is an argument failure of `command`.
json::Result<json::Value> parseArgs(const PageInvoke& invoke);
// The member `name`; its absence yields the reader's missing-field text.
json::Result<json::Value> argMember(const json::Value& args, std::string_view name);
json::Result<std::string> stringArg(const json::Value& args, std::string_view name);
json::Result<bool> boolArg(const json::Value& args, std::string_view name);

}  // namespace vm::shell
