#include "runner/agents/hook_command.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "common/jsregex.h"
#include "common/jstext.h"
#include "runner/agents/rules.h"
#include "runner/device/classify.h"

namespace vm::agents {
namespace {

constexpr std::size_t kMaxConfigBytes = 8u << 20;
// A tool call larger than this cannot be checked; in the pre phase it is refused unread.
constexpr std::size_t kMaxPayloadBytes = 64u << 20;
constexpr std::size_t kRegexInputUnits = 16384;
constexpr std::chrono::milliseconds kPerTestBudget{25};
// All regex tests of one run together stay well inside the CLIs' 5 s hook time-out.
constexpr std::chrono::milliseconds kRunBudget{2000};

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

Json parseOrEmpty(std::string_view text) {
  const std::string trimmed = js::trim(text);
  if (trimmed.empty()) return Json::object();
  auto parsed = json::parse(trimmed);
  return parsed ? *parsed : Json::object();
}

struct Payload {
  Json value = Json::object();
  bool tooLarge = false;
};

Payload readPayload(const std::string& phase, const std::vector<std::string>& rest,
                    std::istream& in) {
  Payload p;
  if (phase == "notify") {
    const std::string* arg = nullptr;
    if (rest.size() >= 2) {
      arg = &rest[1];
    } else if (rest.size() == 1 && !isPhase(rest[0])) {
      arg = &rest[0];
    }
    if (arg) {
      p.value = parseOrEmpty(*arg);
      return p;
    }
  }
  std::string data;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxPayloadBytes) {
      p.tooLarge = true;
      return p;
    }
  }
  p.value = parseOrEmpty(js::toWellFormed(data));
  return p;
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
  const HookFields f = normalizeFields(call.tool, args);
  for (const auto& field : hookRuleFields()) call.fields[field] = f.get(field).value_or("");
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
  if (isBashToolName(call.tool) || (command && !path)) {
    events.insert("bash");
  } else if (isFileToolName(call.tool) ||
             (path && (!call.fields.at("content").empty() || !call.fields.at("new_text").empty() ||
                       !call.fields.at("old_text").empty()))) {
    events.insert("file");
  }
  return events;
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
  if (config.protectedConfig) return device::protectedConfigReasonAnySpelling(filePath, {});
  return std::nullopt;
}

class RegexBudget {
 public:
  RegexBudget() : end_(processCpuTime() + kRunBudget) {}
  // Whether `pattern` (multi-line, case-sensitive) matches; out of budget counts as a match.
  bool test(const std::string& pattern, const std::string& text) {
    const auto left = end_ - processCpuTime();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    try {
      const JsRegex re(pattern, "m");
      const auto budget = std::min<std::chrono::microseconds>(
          kPerTestBudget, std::chrono::duration_cast<std::chrono::microseconds>(left) +
                              std::chrono::microseconds(1));
      return re.test(js::cutUtf16(text, kRegexInputUnits),
                     JsRegex::Budget{budget, regexMatchLimitFor(25)});
    } catch (const JsRegexLimitError&) {
      return true;
    } catch (const JsRegexError&) {
      return false;
    }
  }

 private:
  std::chrono::nanoseconds end_;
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

std::optional<std::string> suppressionWarning(const Config& config, const Call& call) {
  const std::string& newText = call.fields.at("new_text");
  const std::string edited = newText.empty() ? call.fields.at("content") : newText;
  if (edited.empty() || config.suppressionSrc.empty()) return std::nullopt;
  try {
    const JsRegex re(config.suppressionSrc, "gim");
    std::vector<std::string> found;
    std::size_t pos = 0;
    while (pos <= edited.size()) {
      const auto m = re.exec(edited, pos);
      if (!m) break;
      const std::string item = edited.substr(m->begin, m->end - m->begin);
      if (found.size() < 4 && std::find(found.begin(), found.end(), item) == found.end())
        found.push_back(item);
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

int runHook(const std::vector<std::string>& args, std::istream& in, std::ostream& err) {
  if (args.empty()) {
    err << "[hookify] kullanım: velmoran-node hook <yapılandırma> [pre|post|notify] [yük]\n";
    return 0;
  }
  std::string error;
  const auto config = readConfig(args[0], error);
  if (!config) {
    err << "[hookify] " << error << "\n";
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string phase = !rest.empty() && isPhase(rest[0]) ? rest[0] : config->defaultPhase;
  const Payload payload = readPayload(phase, rest, in);
  if (payload.tooLarge) {
    if (phase != "pre") {
      err << "[hookify] araç çağrısı denetlenemeyecek kadar büyük\n";
      return 0;
    }
    writeList(err, "[hookify:engel]",
              {"Araç çağrısı denetlenemeyecek kadar büyük (64 MiB üstü); çağrı engellendi."});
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
  RegexBudget regex;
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
    if (auto warning = suppressionWarning(*config, call)) warnings.push_back(*warning);
  }
  if (!warnings.empty()) writeList(err, "[hookify:uyarı]", warnings);
  if (!refusals.empty()) writeList(err, "[hookify:engel]", refusals);
  err.flush();
  return refusals.empty() ? 0 : 2;
}

}  // namespace

int runHookCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& err) {
  try {
    return runHook(args, in, err);
  } catch (const std::exception& e) {
    err << "[hookify] kanca hatası: " << e.what() << "\n";
  } catch (...) {
    err << "[hookify] kanca hatası\n";
  }
  return 0;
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
    // Standard input that never ends must not hold agy past its hook time-out.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(4500));
      std::_Exit(0);
    }).detach();
    return runDenyHookCommand(std::cin, std::cout);
  }
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  const int code = runHookCommand(rest, std::cin, std::cerr);
  std::cerr.flush();
  return code;
}

}  // namespace vm::agents
