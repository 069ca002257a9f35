#include "shell/context/permissions.h"

#include <algorithm>

#include "common/text/url.h"
#include "shell/platform/platform.h"

namespace vm::shell::context {

const std::vector<std::string>& appCommands() {
  static const std::vector<std::string> commands = {"info",
                                                    "pair",
                                                    "start_login",
                                                    "open_login",
                                                    "show_panel",
                                                    "show_bots",
                                                    "show_login",
                                                    "toggle_pause",
                                                    "toggle_terminal",
                                                    "check_update",
                                                    "sidecar_status",
                                                    "desktop_cursor_overlay",
                                                    "desktop_computer_use_act",
                                                    "desktop_screenshot"};
  return commands;
}

std::string permissionId(std::string_view command) {
  std::string id = "allow-";
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::vector<Capability> capabilities(std::string_view serviceAddress) {
  const std::vector<std::string> events = {kEventListen, kEventUnlisten};
  Capability localApp{"local-app", {"main"}, true, {}, events};
  for (const auto& c : appCommands()) localApp.commands.push_back(c);
  // The panel is someone else's page: it gets what it needs to pair this computer and nothing
  // of the window framework beyond event subscription.
  Capability panel{"remote-panel", {"main"}, true, {std::string(serviceAddress) + "/*"}, events};
  panel.commands.push_back("info");
  panel.commands.push_back("pair");
  Capability overlay{"overlay-events", {"cursor-overlay"}, true, {}, events};
  return {localApp, panel, overlay};
}

PermissionTable::PermissionTable(std::string ownOrigin, std::string_view serviceAddress)
    : ownOrigin_(std::move(ownOrigin)) {
  for (const auto& cap : capabilities(serviceAddress)) {
    for (const auto& command : cap.commands) {
      auto it = std::find_if(table_.begin(), table_.end(),
                             [&](const auto& e) { return e.first == command; });
      if (it == table_.end()) it = table_.insert(table_.end(), {command, {}});
      for (const auto& window : cap.windows) {
        if (cap.local) it->second.push_back(Grant{window, true, {}});
        for (const auto& pattern : cap.remotePatterns)
          it->second.push_back(Grant{window, false, pattern});
      }
    }
  }
}

const std::vector<Grant>& PermissionTable::grantsFor(std::string_view command) const {
  static const std::vector<Grant> none;
  for (const auto& [name, grants] : table_) {
    if (name == command) return grants;
  }
  return none;
}

bool PermissionTable::isLocal(std::string_view pageUrl) const {
  if (pageUrl.size() < ownOrigin_.size() || pageUrl.substr(0, ownOrigin_.size()) != ownOrigin_) {
    return false;
  }
  const std::string_view rest = pageUrl.substr(ownOrigin_.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool PermissionTable::matches(const Grant& grant, std::string_view window,
                              std::string_view pageUrl) const {
  if (grant.window != window) return false;
  if (grant.local) return isLocal(pageUrl);
  return matchesRemotePattern(grant.remotePattern, pageUrl);
}

bool PermissionTable::allows(std::string_view window, std::string_view pageUrl,
                             std::string_view command) const {
  const auto& grants = grantsFor(command);
  return std::any_of(grants.begin(), grants.end(),
                     [&](const Grant& g) { return matches(g, window, pageUrl); });
}

bool matchesRemotePattern(std::string_view pattern, std::string_view url) {
  if (pattern.size() < 2 || pattern.substr(pattern.size() - 2) != "/*") return false;
  const auto base = vm::url::parse(pattern.substr(0, pattern.size() - 2));
  const auto page = vm::url::parse(url);
  if (!base || !page) return false;
  return base->scheme == page->scheme && base->host == page->host && base->port == page->port;
}

}  // namespace vm::shell::context
