#include "runner/cli.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "common/text/jstext.h"
#include "runner/pairing.h"
#include "runner/status.h"
#include "runner/version.h"

namespace vm::runner {

const char* const kUsage =
    "Kullanım:\n"
    "  velmoran-node pair --url <panel adresi> --code <eşleşme kodu> [--name <ad>]\n"
    "  velmoran-node run [--work-root <klasör>] [--max-turns <n>] [--cards-dir <klasör>] "
    "[--allow-terminal]\n"
    "  velmoran-node status\n";

namespace {

// `velmoran-node <sub-command> --help`: the sub-command's line of the usage and its options.
const char* subCommandUsage(const std::string& command) {
  if (command == "pair")
    return "Kullanım: velmoran-node pair --url <panel adresi> --code <eşleşme kodu> [--name <ad>]\n"
           "  Bu bilgisayarı ofise eşler ve ayar dosyasını yazar.\n"
           "  --url   ofisin panel adresi (https; http yalnız localhost, 127.0.0.1 ve [::1] için)\n"
           "  --code  panelde gösterilen eşleşme kodu\n"
           "  --name  bilgisayarın panelde görünecek adı (verilmezse bilgisayarın adı)\n";
  if (command == "run")
    return "Kullanım: velmoran-node run [--work-root <klasör>] [--max-turns <n>] "
           "[--cards-dir <klasör>] [--allow-terminal]\n"
           "  Ofise bağlanır ve ofisin çağrılarını Ctrl-C'ye kadar yanıtlar.\n"
           "  --work-root       ajanların çalışma klasörlerinin kökü (verilmezse ayar dosyasındaki,\n"
           "                    o da yoksa ~/velmoran/work); yoksa, üst klasörü varsa oluşturulur\n"
           "  --max-turns       aynı anda en çok kaç ajan turu (1..16; verilmezse 2)\n"
           "  --cards-dir       uzman kartlarının klasörü\n"
           "  --allow-terminal  ofisin bu bilgisayarda kabuk açmasına izin verir\n";
  if (command == "status")
    return "Kullanım: velmoran-node status\n"
           "  Ayar dosyasını, eşleşmeyi, çalışma kökünü, CLI'leri ve botların tarayıcısını "
           "gösterir.\n";
  return nullptr;
}

bool asksForHelp(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    if (args[i] == "--help" || args[i] == "-h") return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ParsedOptions::value(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool ParsedOptions::flag(const std::string& name) const { return flags.count(name) > 0; }

namespace {

const OptionDef* findDef(const std::vector<OptionDef>& defs, std::string_view name) {
  auto it = std::find_if(defs.begin(), defs.end(),
                         [&](const OptionDef& def) { return def.name == name; });
  return it == defs.end() ? nullptr : &*it;
}

std::string unknownOption(std::string_view shown) {
  return "Unknown option '" + std::string(shown) +
         "'. To specify a positional argument starting with a '-', place it at the end of the "
         "command after '--', as in '-- \"" +
         std::string(shown) + "\"";
}

std::string unexpectedArgument(std::string_view arg) {
  return "Unexpected argument '" + std::string(arg) +
         "'. This command does not take positional arguments";
}

// A separate value that looks like an option is most likely a forgotten value.
bool looksLikeOption(std::string_view value) { return value.size() > 1 && value[0] == '-'; }

}  // namespace

std::variant<ParsedOptions, ParseError> parseOptions(const std::vector<std::string>& args,
                                                     const std::vector<OptionDef>& defs) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return ParseError{unexpectedArgument(args[i + 1])};
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return ParseError{unexpectedArgument(arg)};
    if (arg[1] != '-') return ParseError{unknownOption(arg.substr(0, 2))};

    const auto eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionDef* def = findDef(defs, name);
    if (!def) return ParseError{unknownOption("--" + name)};

    if (!def->takesValue) {
      if (eq != std::string::npos)
        return ParseError{"Option '--" + name + "' does not take an argument"};
      parsed.flags[name] = true;
      continue;
    }
    if (eq != std::string::npos) {
      parsed.values[name] = arg.substr(eq + 1);
      continue;
    }
    if (i + 1 >= args.size()) return ParseError{"Option '--" + name + " <value>' argument missing"};
    const std::string& value = args[++i];
    if (looksLikeOption(value))
      return ParseError{"Option '--" + name +
                        "' argument is ambiguous.\nDid you forget to "
                        "specify the option argument for '--" +
                        name + "'?\nTo specify an option argument starting with a dash use '--" +
                        name + "=-XYZ'."};
    parsed.values[name] = value;
  }
  return parsed;
}

const std::vector<OptionDef>& pairOptions() {
  static const std::vector<OptionDef> defs = {{"url"}, {"code"}, {"name"}};
  return defs;
}

const std::vector<OptionDef>& runOptions() {
  static const std::vector<OptionDef> defs = {
      {"work-root"}, {"max-turns"}, {"cards-dir"}, {"allow-terminal", false}};
  return defs;
}

const std::vector<OptionDef>& statusOptions() {
  static const std::vector<OptionDef> defs;
  return defs;
}

double parseNumericText(std::string_view text) { return vm::js::toNumber(text); }

namespace {

int usage(std::ostream& err, int code) {
  err << kUsage << std::flush;
  return code;
}

// Parses the sub-command's options; on failure prints the parser's message and yields nullopt.
std::optional<ParsedOptions> readOptions(const std::vector<std::string>& args,
                                         const std::vector<OptionDef>& defs, std::ostream& err) {
  auto parsed = parseOptions(std::vector<std::string>(args.begin() + 1, args.end()), defs);
  if (auto* error = std::get_if<ParseError>(&parsed)) {
    err << error->message << "\n"
        << "Yardım: velmoran-node " << args[0] << " --help\n"
        << std::flush;
    return std::nullopt;
  }
  return std::get<ParsedOptions>(std::move(parsed));
}

int pairCommand(const ParsedOptions& options, const EntryContext& context) {
  const std::string url = options.value("url").value_or("");
  const std::string code = options.value("code").value_or("");
  if (url.empty() || code.empty()) return usage(*context.err, 2);
  PairRequest request{url, code, options.value("name").value_or(hostName()), platformName(),
                      archName()};
  return runPair(request, configFile(context.env, context.home), *context.err);
}

int runCommand(const ParsedOptions& options, const EntryContext& context) {
  RunInputs inputs;
  inputs.options = RunOptions{options.value("work-root"), options.value("max-turns"),
                              options.value("cards-dir"), options.flag("allow-terminal")};
  inputs.configPath = configFile(context.env, context.home);
  inputs.home = context.home;
  inputs.desktopBridgeUrl = context.desktopBridgeUrl;
  inputs.desktopBridgeToken = context.desktopBridgeToken;
  inputs.extensionBridgePort = context.env("VELMORAN_EXTENSION_BRIDGE_PORT");
  boost::asio::io_context io;
  RunSeams seams = context.runSeams(io);
  return runNode(io, std::move(inputs), std::move(seams), *context.err);
}

}  // namespace

int runCommandLine(const std::vector<std::string>& args, const EntryContext& context) {
  std::ostream& err = *context.err;
  if (args.empty() || args[0] == "help" || args[0] == "--help") return usage(err, 0);
  const std::string& command = args[0];
  if (const char* text = subCommandUsage(command); text && asksForHelp(args)) {
    err << text << std::flush;
    return 0;
  }
  if (command == "pair") {
    auto options = readOptions(args, pairOptions(), err);
    return options ? pairCommand(*options, context) : 1;
  }
  if (command == "run") {
    auto options = readOptions(args, runOptions(), err);
    return options ? runCommand(*options, context) : 1;
  }
  if (command == "status") {
    auto options = readOptions(args, statusOptions(), err);
    return options ? runStatus(configFile(context.env, context.home), context.home, *context.out)
                   : 1;
  }
  return usage(err, 2);
}

}  // namespace vm::runner
