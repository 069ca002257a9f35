#include "runner/agents/agy_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/sys/files.h"
#include "common/text/json.h"
#include "runner/agents/cli_args.h"
#include "runner/agents/hook_files.h"

namespace vm::agents {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string>& ownEntries() {
  static const std::vector<std::string> names = {"config", "settings.json"};
  return names;
}

struct BuiltinGroup {
  const char* name;
  std::vector<std::string> relieved;
  std::vector<std::string> tools;
};

const std::vector<BuiltinGroup>& builtinGroups() {
  static const std::vector<BuiltinGroup> groups = {
      {"web", {"read_url_content", "search_web"}, {"search_web", "read_url_content"}},
      {"image", {"generate_image"}, {"generate_image"}},
      {"browser", {"open_browser_url", "browser_.*", "execute_browser_javascript"}, {}},
  };
  return groups;
}

const BuiltinGroup* groupNamed(const std::string& name) {
  for (const auto& group : builtinGroups()) {
    if (name == group.name) return &group;
  }
  return nullptr;
}

const char* const kKararProfile =
    "---\n"
    "name: karar\n"
    "description: Ofis karar turu. Araç kullanmaz; bağlam paketini okuyup istenen biçimde cevap "
    "verir.\n"
    "tools: []\n"
    "mainAgent: true\n"
    "subagent: false\n"
    "---\n"
    "Sen bir ofis ajanısın. Araç kullanma. Kullanıcı mesajındaki bağlam paketini oku ve paketin "
    "son bölümünde istenen biçimde cevap ver.\n";

std::string workProfile(const char* name, const char* description, bool uzman, const char* body) {
  std::string text = "---\nname: ";
  text += name;
  text += "\ndescription: ";
  text += description;
  text += "\ntools:\n";
  for (const char* tool :
       {"view_file", "list_dir", "find_by_name", "grep_search", "replace_file_content",
        "multi_replace_file_content", "write_to_file", "run_command"}) {
    text += std::string("  - ") + tool + "\n";
  }
  if (uzman) text += "  - invoke_subagent\n";
  text += "  - finish\ninheritMcp: true\nmainAgent: true\nsubagent: false\n---\n";
  text += body;
  text += "\n";
  return text;
}

std::optional<std::string> profileTemplate(const std::string& profile) {
  if (profile == "karar") return std::string(kKararProfile);
  if (profile == "is") {
    return workProfile(
        "is", "Ofis iş turu. Dosya, komut ve ofis MCP araçlarıyla görev paketindeki işi yapar.",
        false,
        "Sen bir ofis ajanısın. Kullanıcı mesajındaki görev paketini izle. Çalışma alanın "
        "/workspace. Ofis araçları \"office\" MCP sunucusunda; call_mcp_tool ile çağır. İş bitince "
        "paketin son bölümünde istenen biçimde cevap ver.");
  }
  if (profile == "is_uzman") {
    return workProfile(
        "is_uzman",
        "Ofis iş turu. Dosya, komut ve ofis MCP araçlarıyla işi yapar; gerekirse uzman kartı açar.",
        true,
        "Sen bir ofis şefisin. Kullanıcı mesajındaki görev paketini izle. Çalışma alanın "
        "/workspace. Ofis araçları \"office\" MCP sunucusunda; call_mcp_tool ile çağır. Paketteki "
        "\"Uzman kartların\" listesindeki uzmanları invoke_subagent ile açabilirsin (TypeName = "
        "kart kimliği). İş bitince paketin son bölümünde istenen biçimde cevap ver.");
  }
  return std::nullopt;
}

void replaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Creates the node's own folders `names`, each inside the one before, below `base` and returns
// the last. `base` is made when missing; a link to a folder is followed (the work root may live
// on another disk), and nothing at or above it is ever removed. A link or file in place of one
// of the node's own folders is replaced by a folder, so nothing is written through it.
fs::path ensureOwnFolders(const fs::path& base, const std::vector<std::string>& names,
                          mode_t mode) {
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      throw std::system_error(errno, std::generic_category(), "okunamadı: " + base.string());
    }
    fs::create_directories(base);  // makes only what is missing, through any link on the way
    ::stat(base.c_str(), &st);
  }
  if (!S_ISDIR(st.st_mode)) {
    throw std::system_error(ENOTDIR, std::generic_category(), "klasör değil: " + base.string());
  }
  fs::path path = base;
  for (const auto& name : names) {
    path /= name;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (::unlink(path.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "silinemedi: " + path.string());
      }
    } else if (errno != ENOENT) {
      throw std::system_error(errno, std::generic_category(), "okunamadı: " + path.string());
    }
    if (::mkdir(path.c_str(), mode) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              "klasör oluşturulamadı: " + path.string());
    }
    ::chmod(path.c_str(), mode);
  }
  return path;
}

}  // namespace

std::string agyOverlayHome(const std::string& workRoot, const std::string& agentId) {
  return (fs::path(workRoot) / ".velmoran" / "agy-home" / agentId).string();
}

const std::vector<std::string>& agyBaseDeny() {
  static const std::vector<std::string> names = {"read_url_content",
                                                 "search_web",
                                                 "open_browser_url",
                                                 "browser_.*",
                                                 "execute_browser_javascript",
                                                 "schedule",
                                                 "manage_inbox",
                                                 "send_message",
                                                 "manage_task",
                                                 "invoke_subagent",
                                                 "define_subagent",
                                                 "manage_subagents",
                                                 "ask_permission",
                                                 "ask_custom_permission",
                                                 "ask_question",
                                                 "generate_image"};
  return names;
}

void replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  vm::files::AtomicWriteOptions options;
  options.mode = static_cast<mode_t>(mode);
  options.exactMode = true;
  options.sync = false;    // rebuilt before every turn
  options.maxRetries = 0;  // nothing else holds these files: a refused rename fails at once
  try {
    vm::files::atomicWriteFile(path, data, options);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "yazılamadı: " + path);
  }
}

void linkEntry(const std::string& target, const std::string& link, bool isFolder,
               vm::proc::Platform platform) {
  (void)isFolder;  // POSIX links carry no kind; Windows would take a junction for a folder
  (void)platform;
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 || errno != ENOENT) return;
  ::symlink(target.c_str(), link.c_str());  // a failure leaves the entry out of the overlay
}

std::string agentProfileText(const std::string& profile, const std::vector<std::string>& groups,
                             const std::string& cwd, DeviceLevel level) {
  auto text = profileTemplate(profile);
  if (!text) throw std::invalid_argument("bilinmeyen ajan profili: " + profile);
  std::vector<std::string> extra;
  if (profile != "karar") {
    for (const auto& name : groups) {
      if (const auto* group = groupNamed(name)) {
        extra.insert(extra.end(), group->tools.begin(), group->tools.end());
      }
    }
  }
  replaceFirst(*text, "/workspace", cwd);
  if (!extra.empty()) {
    std::string lines;
    for (const auto& tool : extra) lines += "  - " + tool + "\n";
    replaceFirst(*text, "  - finish\n", lines + "  - finish\n");
  }
  for (const auto& tool : agyLevelDeny(level)) replaceFirst(*text, "  - " + tool + "\n", "");
  return *text;
}

std::string hooksFor(const std::vector<std::string>& groups, bool isUzman, DeviceLevel level,
                     const std::string& denyCommand,
                     const std::optional<std::pair<std::string, std::string>>& dazavar) {
  std::vector<std::string> relieved;
  for (const auto& name : groups) {
    if (const auto* group = groupNamed(name)) {
      relieved.insert(relieved.end(), group->relieved.begin(), group->relieved.end());
    }
  }
  if (isUzman) relieved.push_back("invoke_subagent");
  std::string matcher;
  auto add = [&](const std::string& tool) {
    if (!matcher.empty()) matcher += "|";
    matcher += tool;
  };
  for (const auto& tool : agyBaseDeny()) {
    if (std::find(relieved.begin(), relieved.end(), tool) == relieved.end()) add(tool);
  }
  for (const auto& tool : agyLevelDeny(level)) add(tool);
  Json gate = {{"type", "command"}, {"command", denyCommand}, {"timeout", kHookTimeoutSec}};
  Json hooks = Json::object();
  hooks["office-tool-gate"] = {
      {"PreToolUse", Json::array({Json{{"matcher", matcher}, {"hooks", Json::array({gate})}}})}};
  if (dazavar) hooks["office-dazavar"] = buildAgyDazavarEntries(dazavar->first, dazavar->second);
  return vm::json::dump(hooks);
}

AgyHome prepareAgyHome(const AgyHomeInput& input) {
  AgyHome out;
  out.home = agyOverlayHome(input.workRoot, input.agentId);
  const fs::path gemini = fs::path(out.home) / ".gemini";
  out.gemini = gemini.string();
  // Each level is checked, so a link planted in place of one never leads the writes elsewhere.
  const fs::path config = ensureOwnFolders(
      input.workRoot, {".velmoran", "agy-home", input.agentId, ".gemini", "config"}, 0700);

  const fs::path userGemini = fs::path(input.userHome) / ".gemini";
  std::error_code ec;
  for (fs::directory_iterator it(userGemini, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::find(ownEntries().begin(), ownEntries().end(), name) != ownEntries().end()) continue;
    std::error_code kindError;
    const bool folder = it->symlink_status(kindError).type() == fs::file_type::directory;
    linkEntry(it->path().string(), (gemini / name).string(), folder, input.platform);
  }

  replaceFile((gemini / "settings.json").string(), kAgySettings, 0644);

  std::optional<std::pair<std::string, std::string>> dazavar;
  if (input.hooks) {
    if (input.execPath.empty()) {
      throw std::runtime_error("kurallar için düğüm programının yolu bulunamadı");
    }
    const std::string pre = (config / kAgyPreHookFile).string();
    const std::string post = (config / kAgyPostHookFile).string();
    // agy keeps its file tools from level approve on: its pre hook also guards the node's own
    // configuration (this overlay's hooks and profiles, the rule files).
    replaceFile(pre, buildCliHookScript(*input.hooks, "pre", true), 0644);
    replaceFile(post, buildCliHookScript(*input.hooks, "post", true), 0644);
    dazavar.emplace(hookCommand(input.execPath, pre, input.platform),
                    hookCommand(input.execPath, post, input.platform));
  }
  if (input.execPath.empty()) {
    throw std::runtime_error("agy'nin kapalı araç kancası için düğüm programının yolu bulunamadı");
  }
  replaceFile((config / "hooks.json").string(),
              hooksFor(input.builtins, input.agentProfile == "is_uzman", input.level,
                       denyHookCommand(input.execPath, input.platform), dazavar),
              0644);

  if (!input.agentProfile.empty()) {
    const fs::path agents = ensureOwnFolders(config, {"agents"}, 0755);
    replaceFile((agents / (input.agentProfile + ".md")).string(),
                agentProfileText(input.agentProfile, input.builtins, input.cwd, input.level), 0644);
  }

  const fs::path mcp = config / "mcp_config.json";
  if (input.office) {
    Json server = Json::object();
    server["serverUrl"] = input.office->url;
    server["headers"] = {{"Authorization", "Bearer " + input.office->token}};
    replaceFile(mcp.string(), vm::json::dump(Json{{"mcpServers", {{"office", server}}}}, 2) + "\n",
                0600);
    out.mcpConfig = mcp.string();
  } else {
    std::error_code ignored;
    fs::remove(mcp, ignored);
  }
  return out;
}

}  // namespace vm::agents
