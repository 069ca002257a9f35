#include "runner/agents/hook_command.h"

#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <set>

#include "common/sys/files.h"
#include "common/text/json.h"
#include "common/text/jstext.h"
#include "runner/base/jsregex.h"
#include "runner/rules/rules.h"
#include "runner/safety/paths.h"
#include "runner/safety/protected_paths.h"

namespace vm::agents {
namespace {

constexpr std::size_t kMaxConfigBytes = 8u << 20;
// A tool call larger than this cannot be read and checked inside the CLIs' 5 s hook time-out on
// a busy machine (bench/hook_bench.mjs: reading 4 MiB takes well under a second there); in the pre
// phase it is refused unread. No model writes a tool call near this size.
constexpr std::size_t kMaxPayloadBytes = 4u << 20;
const char* const kTooLargeRefusal =
    "Araç çağrısı denetlenemeyecek kadar büyük (4 MiB üstü); çağrı engellendi.";
constexpr std::size_t kRegexInputUnits = 16384;
constexpr std::chrono::milliseconds kPerTestBudget{25};
// All regex tests of one run together stay well inside the CLIs' 5 s hook time-out: processor
// time, and, on a machine too busy to give it, time since the hook started.
constexpr std::chrono::milliseconds kRunBudget{2000};
constexpr std::chrono::milliseconds kRunWallBudget{3000};

const char* const kDenyDecision =
    R"({"decision":"deny","reason":"Ofis politikasi: bu yerlesik arac kapali; office-mcp araclarini kullan."})";

bool isPhase(std::string_view s) { return s == "pre" || s == "post" || s == "notify"; }

std::chrono::nanoseconds processCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Config {
  std::string defaultPhase = "pre";
  bool dryRun = false;
  Json rules = Json::array();
  std::string suppressionSrc;
  std::vector<std::string> protectedBasenames;
  std::vector<std::string> protectedSegments;
  bool protectedConfig = false;
};

std::vector<std::string> textList(const Json& config, const char* key) {
  std::vector<std::string> out;
  auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// nullopt with `error` set when the file cannot be used.
std::optional<Config> readConfig(const std::string& path, std::string& error) {
  std::string text;
  try {
    text = files::readFile(path, kMaxConfigBytes);
  } catch (const std::exception&) {
    error = "yapılandırma okunamadı: " + path;
    return std::nullopt;
  }
  const auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    error = "yapılandırma JSON değil: " + path;
    return std::nullopt;
  }
  Config c;
  if (auto phase = json::getString(*parsed, "defaultPhase"); phase && isPhase(*phase))
    c.defaultPhase = *phase;
  c.dryRun = parsed->value("dryRun", false);
  if (auto it = parsed->find("rules"); it != parsed->end() && it->is_array()) c.rules = *it;
  c.suppressionSrc = parsed->value("suppressionSrc", "");
  c.protectedBasenames = textList(*parsed, "protectedBasenames");
  c.protectedSegments = textList(*parsed, "protectedSegments");
  c.protectedConfig = parsed->value("protectedConfig", false);
  return c;
}

// The hook reads the call's own members and the texts directly inside its arguments; deeper
// values are only checked to be JSON, at whatever depth the CLI's own reader allowed.
constexpr std::size_t kPayloadLevels = 2;

struct Payload {
  Json value = Json::object();
  bool tooLarge = false;
  std::optional<std::string> unreadable;  // why a non-empty payload could not be read
};

Payload parsePayload(std::string_view text) {
  Payload p;
  const std::string trimmed = js::trim(text);
  if (trimmed.empty()) return p;
  std::string error;
  if (auto parsed = json::parseShallow(trimmed, kPayloadLevels, error)) {
    p.value = std::move(*parsed);
  } else {
    p.unreadable = error;
  }
  return p;
}

Payload readPayload(const std::string& phase, const std::vector<std::string>& rest,
                    std::istream& in) {
  if (phase == "notify") {
    const std::string* arg = nullptr;
    if (rest.size() >= 2) {
      arg = &rest[1];
    } else if (rest.size() == 1 && !isPhase(rest[0])) {
      arg = &rest[0];
    }
    if (arg) return parsePayload(*arg);
  }
  std::string data;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxPayloadBytes) {
      Payload p;
      p.tooLarge = true;
      return p;
    }
  }
  return parsePayload(data);
}

bool nonEmptyObject(const Json& v) { return v.is_object() && !v.empty(); }

std::string firstText(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return {};
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return {};
}

struct Call {
  std::string tool;
  std::map<std::string, std::string, std::less<>> fields;  // all eight, possibly empty
};

Call readCall(const Json& payload, const std::string& phase) {
  Json args = Json::object();
  if (payload.is_object()) {
    for (const char* key : {"tool_input", "arguments", "input"}) {
      auto it = payload.find(key);
      if (it != payload.end() && !it->is_null()) {
        args = *it;
        break;
      }
    }
    if (!nonEmptyObject(args)) args = nonEmptyObject(payload) ? payload : Json::object();
  }
  Call call;
  call.tool = firstText(payload, {"tool_name", "toolName", "name"});
  if (call.tool.empty() && phase == "notify") call.tool = "codex-notify";
  const rules::HookFields f = rules::normalizeFields(call.tool, args);
  for (const auto& field : rules::hookRuleFields()) call.fields[field] = f.get(field).value_or("");
  if (call.fields["summary"].empty()) {
    call.fields["summary"] =
        firstText(payload, {"summary", "last_assistant_message", "last-assistant-message"});
  }
  return call;
}

std::set<std::string> eventsOf(const Call& call, const std::string& phase) {
  std::set<std::string> events = {"tool"};
  const bool command = !call.fields.at("command").empty();
  const bool path = !call.fields.at("file_path").empty();
  if (phase == "notify") {
    events.insert("stop");
    if (command) events.insert("bash");
    if (path) events.insert("file");
    return events;
  }
  if (rules::isBashToolName(call.tool) || (command && !path)) {
    events.insert("bash");
  } else if (rules::isFileToolName(call.tool) ||
             (path && (!call.fields.at("content").empty() || !call.fields.at("new_text").empty() ||
                       !call.fields.at("old_text").empty()))) {
    events.insert("file");
  }
  return events;
}

std::optional<std::string> listedReason(const std::string& path, const Config& config) {
  const std::string base =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  for (const auto& name : config.protectedBasenames) {
    if (base == name) return base;
  }
  if (base.rfind(".env.", 0) == 0) return base;
  for (const auto& segment : config.protectedSegments) {
    if (path.find(segment) != std::string::npos) return segment;
    if (!segment.empty() && segment.back() == '/') {
      const std::string folder = segment.substr(0, segment.size() - 1);
      if (path.size() >= folder.size() &&
          path.compare(path.size() - folder.size(), folder.size(), folder) == 0) {
        return segment;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> protectedReason(const std::string& filePath, const Config& config) {
  std::string path = filePath;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  path = js::toLowerAscii(path);
  // The one non-ASCII letter that lower-cases into an ASCII one the lists use (KELVIN SIGN).
  for (std::size_t at; (at = path.find("\xE2\x84\xAA")) != std::string::npos;) {
    path.replace(at, 3, "k");
  }
  // A CLI may send the path as the agent spelled it ("a/.git//config", "a/.git/./hooks/x"):
  // the lists see it as written and as the file system reads it.
  if (auto reason = listedReason(path, config)) return reason;
  const std::string lexical = safety::lexicalPath(path, vm::proc::currentPlatform());
  if (lexical != path) {
    if (auto reason = listedReason(lexical, config)) return reason;
  }
  if (config.protectedConfig) return safety::protectedConfigReasonAnySpelling(filePath, {});
  return std::nullopt;
}

class RegexBudget {
 public:
  // `whole`: each test reads the whole text and may use what is left of the run's budget, so a
  // long text is matched to its end; otherwise the head of the text under the per-test budget.
  RegexBudget(bool whole, std::chrono::steady_clock::time_point started)
      : whole_(whole), end_(processCpuTime() + kRunBudget), wallEnd_(started + kRunWallBudget) {}
  // Whether `pattern` (multi-line, case-sensitive) matches; out of budget counts as a match.
  bool test(const std::string& pattern, const std::string& text) {
    const auto left = this->left();
    if (left <= std::chrono::microseconds::zero()) return true;
    try {
      const JsRegex re(pattern, "m");
      // A whole text gets time in proportion to its length (a long one is not cut short by a
      // budget meant for 16 KiB); each test stays within what is left of the run's.
      const auto wanted = whole_ ? kPerTestBudget + rules::wholeTextAllowance(text.size())
                                 : std::chrono::microseconds(kPerTestBudget);
      return re.test(whole_ ? text : js::cutUtf16(text, kRegexInputUnits),
                     JsRegex::Budget{std::min(wanted, left) + std::chrono::microseconds(1),
                                     whole_ ? 0u : rules::regexMatchLimitFor(25)});
    } catch (const JsRegexLimitError&) {
      return true;
    } catch (const JsRegexError&) {
      return false;
    }
  }

  std::chrono::microseconds left() const {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    return std::min(duration_cast<microseconds>(end_ - processCpuTime()),
                    duration_cast<microseconds>(wallEnd_ - std::chrono::steady_clock::now()));
  }

 private:
  bool whole_;
  std::chrono::nanoseconds end_;
  std::chrono::steady_clock::time_point wallEnd_;
};

bool conditionHolds(const Json& c, const Call& call, RegexBudget& regex) {
  if (!c.is_object()) return false;
  const std::string field = c.value("field", "");
  const std::string op = c.value("operator", "");
  const std::string pattern = c.value("pattern", "");
  auto it = call.fields.find(field);
  const std::string text = field == "tool" ? call.tool : it == call.fields.end() ? "" : it->second;
  if (text.empty()) return op == "not_contains";
  if (op == "contains") return text.find(pattern) != std::string::npos;
  if (op == "not_contains") return text.find(pattern) == std::string::npos;
  if (op == "starts_with") return text.rfind(pattern, 0) == 0;
  if (op == "ends_with")
    return text.size() >= pattern.size() &&
           text.compare(text.size() - pattern.size(), pattern.size(), pattern) == 0;
  if (op == "regex_match") return regex.test(pattern, text);
  return false;
}

// Matches are collected while the run's budget lasts: only a warning depends on them, and a text
// of many directives would otherwise take one pass over its rest per match.
std::optional<std::string> suppressionWarning(const Config& config, const Call& call,
                                              const RegexBudget& budget) {
  const std::string& newText = call.fields.at("new_text");
  const std::string edited = newText.empty() ? call.fields.at("content") : newText;
  if (edited.empty() || config.suppressionSrc.empty()) return std::nullopt;
  try {
    const JsRegex re(config.suppressionSrc, "gim");
    std::vector<std::string> found;
    std::size_t pos = 0;
    while (pos <= edited.size() && found.size() < 4 &&
           budget.left() > std::chrono::microseconds::zero()) {
      const auto m = re.exec(edited, pos);
      if (!m) break;
      const std::string item = edited.substr(m->begin, m->end - m->begin);
      if (std::find(found.begin(), found.end(), item) == found.end()) found.push_back(item);
      pos = m->end > m->begin ? m->end : m->end + 1;
    }
    if (found.empty()) return std::nullopt;
    std::string joined;
    for (const auto& item : found) joined += (joined.empty() ? "" : ", ") + item;
    return "Tip/lint susturma yönergesi algılandı (" + joined +
           "); bastırmak yerine kök nedeni düzelt.";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void writeList(std::ostream& err, const char* title, const std::vector<std::string>& items) {
  err << title << "\n";
  for (const auto& item : items) err << "- " << item << "\n";
}

// The phase when the configuration cannot say: the file names of the hook entries tell it, and
// anything else counts as the pre phase, whose call is then refused.
std::string phaseOfConfigName(const std::string& path) {
  auto endsWith = [&](std::string_view tail) {
    return path.size() >= tail.size() &&
           path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (endsWith("-post.json")) return "post";
  if (endsWith("-notify.json")) return "notify";
  return "pre";
}

int runHook(const std::vector<std::string>& args, std::istream& in, std::ostream& err,
            std::string& phase) {
  const auto started = std::chrono::steady_clock::now();
  if (args.empty()) {
    err << "[hookify] kullanım: velmoran-node hook <yapılandırma> [pre|post|notify] [yük]\n";
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const bool phaseGiven = !rest.empty() && isPhase(rest[0]);
  if (phaseGiven) phase = rest[0];
  std::string error;
  const auto config = readConfig(args[0], error);
  if (!config) {
    // An agent that removed or spoiled its rules must not be let through by their absence.
    if (!phaseGiven) phase = phaseOfConfigName(args[0]);
    err << "[hookify] " << error << "\n";
    return phase == "pre" ? 2 : 0;
  }
  if (!phaseGiven) phase = config->defaultPhase;
  const Payload payload = readPayload(phase, rest, in);
  if (payload.tooLarge) {
    if (phase != "pre") {
      err << "[hookify] araç çağrısı denetlenemeyecek kadar büyük\n";
      return 0;
    }
    writeList(err, "[hookify:engel]", {kTooLargeRefusal});
    return 2;
  }
  if (payload.unreadable && phase == "pre") {
    err << "[hookify] araç çağrısı okunamadı (" << *payload.unreadable
        << "); denetlenemeyen çağrı engellendi\n";
    return 2;
  }
  const Call call = readCall(payload.value, phase);
  const std::set<std::string> events = eventsOf(call, phase);

  std::vector<std::string> refusals, warnings;
  const std::string& filePath = call.fields.at("file_path");
  if (phase == "pre" && events.count("file") && !filePath.empty()) {
    if (auto reason = protectedReason(filePath, *config)) {
      refusals.push_back("Korunan dosya/yapılandırma düzenlenemez (" + *reason + "): " + filePath);
    }
  }
  // Only a refusal needs the whole text: elsewhere a match is a warning, and its head will do.
  RegexBudget regex(phase == "pre", started);
  for (const auto& rule : config->rules) {
    if (!rule.is_object() || !events.count(rule.value("event", ""))) continue;
    const auto conditions = rule.find("conditions");
    if (conditions == rule.end() || !conditions->is_array()) continue;
    bool all = true;
    for (const auto& c : *conditions) {
      if (!conditionHolds(c, call, regex)) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    const bool block = rule.value("action", "") == "block";
    if (block && !config->dryRun && phase == "pre") {
      refusals.push_back("[" + rule.value("id", "") + "] " + rule.value("message", ""));
    } else {
      warnings.push_back(std::string(block && config->dryRun ? "[dry-run] " : "") +
                         rule.value("name", "") + ": " + rule.value("message", ""));
    }
  }
  if (phase == "post" && events.count("file")) {
    if (auto warning = suppressionWarning(*config, call, regex)) warnings.push_back(*warning);
  }
  if (!warnings.empty()) writeList(err, "[hookify:uyarı]", warnings);
  if (!refusals.empty()) writeList(err, "[hookify:engel]", refusals);
  err.flush();
  return refusals.empty() ? 0 : 2;
}

}  // namespace

int runHookCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& err) {
  // Until the phase is known, a failure counts as one in the pre phase: the call is refused.
  std::string phase = "pre";
  try {
    return runHook(args, in, err, phase);
  } catch (const std::exception& e) {
    err << "[hookify] kanca hatası: " << e.what() << "\n";
  } catch (...) {
    err << "[hookify] kanca hatası\n";
  }
  return phase == "pre" ? 2 : 0;
}

int runDenyHookCommand(std::istream& in, std::ostream& out) {
  // The decision does not depend on the call: answer first, so no outcome of reading the input
  // can leave agy without one.
  out << kDenyDecision << std::flush;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
  }
  return 0;
}

int hookEntry(const std::vector<std::string>& args) {
  // A CLI that stops reading our output must not end us with a signal: that would read as "no
  // refusal".
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  if (!args.empty() && args[0] == "deny-hook") {
    // Standard input that never ends must not hold agy past its hook time-out: a timer signal
    // ends the process, its answer already written (no thread is left running free for it).
    struct sigaction quit {};
    quit.sa_handler = [](int) { std::_Exit(0); };
    ::sigaction(SIGALRM, &quit, nullptr);
    itimerval limit{};
    limit.it_value.tv_sec = 4;
    limit.it_value.tv_usec = 500000;
    ::setitimer(ITIMER_REAL, &limit, nullptr);
    return runDenyHookCommand(std::cin, std::cout);
  }
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  const int code = runHookCommand(rest, std::cin, std::cerr);
  std::cerr.flush();
  return code;
}

}  // namespace vm::agents
