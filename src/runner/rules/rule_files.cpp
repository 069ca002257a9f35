// Markdown rule files in an agent's work folder and their cache.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/sys/files.h"
#include "common/text/jstext.h"
#include "runner/base/jsregex.h"
#include "runner/rules/rules.h"

namespace vm::rules {
namespace {

// Rule files are a few hundred bytes; anything this large is not one and is not read.
constexpr std::int64_t kMaxRuleFileBytes = 1 << 20;

struct Patterns {
  JsRegex skip{R"(^\s*(?:#.*)?$)"};
  JsRegex listOpen{R"(^conditions:\s*$)"};
  JsRegex item{R"(^\s+-(.*)$)"};
  JsRegex itemKey{R"(^\s*([A-Za-z_]+)\s*:\s*(.*)$)"};
  JsRegex listKey{R"(^\s{2,}([A-Za-z_]+)\s*:\s*(.*)$)"};
  JsRegex scalar{R"(^([a-zA-Z_][a-zA-Z0-9_-]*)\s*:\s*(.*)$)"};
  JsRegex claudeName{R"(^dazavar\..+\.local\.md$)", "i"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string unquote(std::string_view raw) {
  std::string v = js::trim(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

bool isOneOf(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

using Keys = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> keyValue(const Keys& keys, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [k, v] : keys) {
    if (k == key) found = v;
  }
  return found;
}

void setKey(Keys& keys, std::string key, std::string value) {
  for (auto& [k, v] : keys) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  keys.emplace_back(std::move(key), std::move(value));
}

void closeCondition(std::optional<Keys>& pending, std::vector<HookCondition>& kept) {
  if (!pending) return;
  const auto field = keyValue(*pending, "field");
  const auto op = keyValue(*pending, "operator");
  const auto pattern = keyValue(*pending, "pattern");
  if (field && op && pattern && !field->empty() && !op->empty() && !pattern->empty() &&
      isOneOf(hookRuleFields(), *field) && isOneOf(hookRuleOperators(), *op)) {
    kept.push_back({*field, *op, *pattern});
  }
  pending.reset();
}

std::string defaultFieldForEvent(std::string_view event) {
  if (event == "file") return "content";
  if (event == "prompt") return "prompt";
  if (event == "stop") return "summary";
  if (event == "tool") return "tool";
  return "command";
}

// Lower-cased as JavaScript would, then every run of other characters becomes one "-". Only two
// non-ASCII letters lower-case into ASCII: the Kelvin sign and the dotted capital I.
std::string normaliseId(std::string_view raw) {
  std::string lowered;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      lowered += 'k';
      i += 2;
    } else if (raw.substr(i, 2) == "\xC4\xB0") {  // U+0130 -> i + U+0307
      lowered += "i\xCC\x87";
      i += 1;
    } else {
      const char c = raw[i];
      lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  std::string out;
  bool inRun = false;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    const char c = lowered[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  return out.substr(0, 64);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::optional<HookRule> parseHookRuleMarkdown(std::string_view raw, std::string_view fallbackId) {
  const std::string text = replaceAll(std::string(raw), "\r\n", "\n");
  if (text.rfind("---\n", 0) != 0) return std::nullopt;
  const std::size_t close = text.find("\n---\n", 4);
  if (close == std::string::npos) return std::nullopt;
  const std::string header = text.substr(4, close - 4);
  const std::string message = js::trim(std::string_view(text).substr(close + 5));
  if (message.empty()) return std::nullopt;

  // Header lines are short and these patterns linear; a limit hit only means "no match".
  const Patterns& p = patterns();
  Keys scalars;
  std::vector<HookCondition> kept;
  std::optional<Keys> pending;
  bool listOpen = false;
  for (const std::string& line : splitLines(header)) {
    if (p.skip.execOrNone(line)) continue;
    if (p.listOpen.execOrNone(line)) {
      closeCondition(pending, kept);
      listOpen = true;
      continue;
    }
    if (listOpen) {
      if (auto m = p.item.execOrNone(line)) {
        closeCondition(pending, kept);
        pending.emplace();
        if (auto kv = p.itemKey.execOrNone(m->groups[1].value_or(""))) {
          setKey(*pending, *kv->groups[1], unquote(*kv->groups[2]));
        }
        continue;
      }
      if (auto m = p.listKey.execOrNone(line)) {
        if (!pending) pending.emplace();
        setKey(*pending, *m->groups[1], unquote(*m->groups[2]));
        continue;
      }
    }
    closeCondition(pending, kept);
    listOpen = false;
    if (auto m = p.scalar.execOrNone(line)) setKey(scalars, *m->groups[1], unquote(*m->groups[2]));
  }
  closeCondition(pending, kept);

  const auto eventScalar = keyValue(scalars, "event");
  const std::string event =
      eventScalar && isOneOf(hookRuleEvents(), *eventScalar) ? *eventScalar : "bash";
  if (kept.empty()) {
    if (auto pattern = keyValue(scalars, "pattern")) {
      const std::string field = keyValue(scalars, "field").value_or(defaultFieldForEvent(event));
      const std::string op = keyValue(scalars, "operator").value_or("regex_match");
      if (isOneOf(hookRuleFields(), field) && isOneOf(hookRuleOperators(), op)) {
        kept.push_back({field, op, *pattern});
      }
    }
  }

  Json candidate = Json::object();
  // An empty `id:` or `name:` line counts as none.
  auto orFallback = [&](const char* key) {
    const auto v = keyValue(scalars, key);
    return v && !v->empty() ? *v : std::string(fallbackId);
  };
  candidate["id"] = normaliseId(orFallback("id"));
  candidate["name"] = orFallback("name");
  if (auto d = keyValue(scalars, "description"); d && !d->empty()) candidate["description"] = *d;
  candidate["enabled"] = keyValue(scalars, "enabled") != std::optional<std::string>("false");
  candidate["event"] = event;
  candidate["action"] =
      keyValue(scalars, "action") == std::optional<std::string>("block") ? "block" : "warn";
  auto profile = keyValue(scalars, "profile");
  if (!profile) profile = keyValue(scalars, "minProfile");
  candidate["minProfile"] =
      profile && isOneOf(hookRuleProfiles(), *profile) ? *profile : std::string("standard");
  Json conditions = Json::array();
  for (const auto& c : kept) {
    conditions.push_back({{"field", c.field}, {"operator", c.op}, {"pattern", c.pattern}});
  }
  candidate["conditions"] = std::move(conditions);
  candidate["message"] = message;

  const schema::Result checked = hookRuleSchema().parse(candidate);
  if (!checked.ok) return std::nullopt;
  HookRule rule = hookRuleFromJson(checked.value);
  rule.source = "file";
  return rule;
}

namespace {

struct Status {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t size = 0;
  bool regular = false;
  bool link = false;
};

std::optional<Status> statusOf(const std::string& path, bool followLink) {
  struct stat st {};
  if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return std::nullopt;
  Status s;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.size = static_cast<std::int64_t>(st.st_size);
  s.regular = S_ISREG(st.st_mode);
  s.link = S_ISLNK(st.st_mode);
  return s;
}

bool sameVersion(const Status& a, const Status& b) {
  return a.dev == b.dev && a.ino == b.ino && a.mtimeNs == b.mtimeNs && a.size == b.size;
}

std::u16string utf16Key(std::string_view name) {
  const std::string text = js::toWellFormed(name);
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t cp = b;
    std::size_t n = 1;
    if (b >= 0xF0) {
      cp = b & 0x07u, n = 4;
    } else if (b >= 0xE0) {
      cp = b & 0x0Fu, n = 3;
    } else if (b >= 0xC0) {
      cp = b & 0x1Fu, n = 2;
    }
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Entry names of a folder that `keep` accepts, in UTF-16 order; none when it cannot be listed.
template <typename Keep>
std::vector<std::string> listNames(const std::string& folder, Keep keep) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && keep(name)) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return utf16Key(a) < utf16Key(b); });
  return names;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         js::toLowerAscii(text.substr(text.size() - suffix.size())) == suffix;
}

std::string fallbackIdOf(std::string name) {
  if (endsWithNoCase(name, ".local.md")) {
    name.resize(name.size() - 9);
  }
  if (endsWithNoCase(name, ".md")) name.resize(name.size() - 3);
  if (js::toLowerAscii(name.substr(0, 8)) == "dazavar.") name.erase(0, 8);
  return name;
}

}  // namespace

std::vector<HookRule> NodeFileRuleLoader::load(const std::string& cwd) {
  const auto root = files::realPath(cwd);
  if (!root) return {};
  std::vector<std::string> candidates;
  const std::string ruleDir = *root + "/.velmoran/dazavar";
  for (const auto& name : listNames(ruleDir, [](const std::string& n) {
         return n.size() >= 3 && n.compare(n.size() - 3, 3, ".md") == 0;
       })) {
    candidates.push_back(ruleDir + "/" + name);
  }
  const std::string claudeDir = *root + "/.claude";
  for (const auto& name : listNames(claudeDir, [](const std::string& n) {
         return patterns().claudeName.execOrNone(n).has_value();
       })) {
    candidates.push_back(claudeDir + "/" + name);
  }
  std::vector<HookRule> rules;
  for (const auto& file : candidates) {
    if (auto rule = readSafe(file, *root)) rules.push_back(std::move(*rule));
  }
  return rules;
}

std::optional<HookRule> NodeFileRuleLoader::readSafe(const std::string& file,
                                                     const std::string& root) {
  auto drop = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.erase(file);
  };
  auto status = statusOf(file, false);
  if (!status) {
    drop();
    return std::nullopt;
  }
  std::string readPath = file;
  if (status->link) {
    const auto target = files::realPath(file);
    if (!target) return std::nullopt;
    const std::string relative =
        std::filesystem::path(*target).lexically_relative(root).generic_string();
    if (relative.empty() || relative == "." || relative.rfind("..", 0) == 0 ||
        std::filesystem::path(relative).is_absolute()) {
      return std::nullopt;
    }
    status = statusOf(*target, true);
    if (!status) {
      drop();
      return std::nullopt;
    }
    readPath = *target;
  }
  if (!status->regular) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_.find(file);
    if (it != cache_.end() && it->second.dev == status->dev && it->second.ino == status->ino &&
        it->second.mtimeNs == status->mtimeNs && it->second.size == status->size) {
      return it->second.rule;
    }
  }
  std::optional<HookRule> rule;
  if (status->size <= kMaxRuleFileBytes) {
    std::string raw;
    try {
      raw = files::readFile(readPath, static_cast<std::size_t>(kMaxRuleFileBytes));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    const auto again = statusOf(readPath, true);
    if (!again || !sameVersion(*again, *status)) {
      drop();
      return std::nullopt;
    }
    const std::string name = std::filesystem::path(file).filename().string();
    rule = parseHookRuleMarkdown(js::toWellFormed(raw), fallbackIdOf(name));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  cache_[file] = Entry{status->dev, status->ino, status->mtimeNs, status->size, rule};
  return rule;
}

void NodeFileRuleLoader::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.clear();
}

NodeFileRuleLoader& sharedLoader() {
  static NodeFileRuleLoader loader;
  return loader;
}

}  // namespace vm::rules
