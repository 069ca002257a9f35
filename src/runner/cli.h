#pragma once
// The command line of velmoran-node: `velmoran-node <sub-command> [options]`. Options are read
// the way Node's util.parseArgs reads them in strict mode, so scripts written for the node behave
// the same here.
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/config.h"
#include "runner/run.h"

namespace boost::asio {
class io_context;
}

namespace vm::runner {

// The usage text, four lines, each ending in a line break.
extern const char* const kUsage;

struct OptionDef {
  std::string name;  // without the leading "--"
  bool takesValue = true;
};

struct ParsedOptions {
  std::map<std::string, std::string> values;  // value-taking options; the last repeat counts
  std::map<std::string, bool> flags;          // options without a value that were given

  std::optional<std::string> value(const std::string& name) const;
  bool flag(const std::string& name) const;
};

// Long options only; a value is the next argument or the text after "=". A value of two or more
// characters that begins with "-" is accepted only after "=". Unknown options, positional
// arguments, a missing value or a value given to a flag fail with the parser's message.
struct ParseError {
  std::string message;
};
std::variant<ParsedOptions, ParseError> parseOptions(const std::vector<std::string>& args,
                                                     const std::vector<OptionDef>& defs);

// The options each sub-command accepts.
const std::vector<OptionDef>& pairOptions();
const std::vector<OptionDef>& runOptions();
const std::vector<OptionDef>& statusOptions();

// A number written as text, read as a whole with surrounding white space ignored: decimal with
// optional sign, fraction and exponent, or a 0x/0o/0b integer; an empty text is 0. NaN for
// anything else.
double parseNumericText(std::string_view text);

// What the sub-commands read from their surroundings.
struct EntryContext {
  EnvLookup env;     // VELMORAN_NODE_CONFIG, XDG_CONFIG_HOME, VELMORAN_EXTENSION_BRIDGE_PORT
  std::string home;  // the user's home folder
  // The desktop shell's bridge, already taken out of the environment children inherit.
  std::optional<std::string> desktopBridgeUrl;
  std::optional<std::string> desktopBridgeToken;
  // The engines `run` plugs in, built on the run's loop.
  std::function<RunSeams(boost::asio::io_context&)> runSeams;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// `velmoran-node <args...>`: picks the sub-command, reads its options and runs it. Returns the
// process's exit code.
int runCommandLine(const std::vector<std::string>& args, const EntryContext& context);

}  // namespace vm::runner
