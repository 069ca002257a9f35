#include "shell/app/command_registry.h"

#include "shell/json/from_value.h"
#include "shell/json/reader.h"

namespace vm::shell {

void CommandRegistry::add(std::string name, CommandMode mode, CommandBody body) {
  entries_[std::move(name)] = CommandEntry{mode, std::move(body)};
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string invalidArgs(std::string_view name, std::string_view command, std::string_view text) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) +
         "`: " + std::string(text);
}

json::Result<json::Value> parseArgs(const PageInvoke& invoke) {
  auto parsed = json::parseValue(invoke.args);
  if (!parsed) return parsed;
  if (!parsed->isObject()) {
    return json::Error{json::invalidType(json::unexpected(*parsed), "a map").message};
  }
  return parsed;
}

json::Result<json::Value> argMember(const json::Value& args, std::string_view name) {
  const json::Value* member = args.find(name);
  if (member == nullptr) return json::missingField(name);
  return *member;
}

json::Result<std::string> stringArg(const json::Value& args, std::string_view name) {
  auto member = argMember(args, name);
  if (!member) return member.error();
  return json::capture<std::string>([&] { return json::stringFrom(*member); });
}

json::Result<bool> boolArg(const json::Value& args, std::string_view name) {
  auto member = argMember(args, name);
  if (!member) return member.error();
  return json::capture<bool>([&] { return json::boolFrom(*member); });
}

}  // namespace vm::shell
