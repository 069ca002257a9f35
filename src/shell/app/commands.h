#pragma once
// The shell's page commands: the table, the permission check in front of it, and the bodies
// of the navigation and status commands.
#include <memory>
#include <string>
#include <string_view>

#include "common/async/worker_pool.h"
#include "shell/app/command_registry.h"
#include "shell/app/supervision.h"
#include "shell/context/permissions.h"

namespace vm::shell {

// The panel address without trailing slashes, followed by "/app".
std::string panelAppUrl(std::string_view panelUrl);

Json info(const Runtime& rt);
Json startLogin(const Runtime& rt);
Json openLogin(const Runtime& rt, std::string_view link);
void showPanel(const Runtime& rt);
void showLocalPage(const Runtime& rt, std::string_view file);  // show_login, show_bots

// Adds the eleven commands of the shell itself.
void registerShellCommands(CommandRegistry& registry, const Runtime& rt);

// The command channel's entry: checks the caller's window and origin, reads nothing itself,
// runs synchronous bodies inline and asynchronous ones on the pool.
class CommandDispatcher {
 public:
  CommandDispatcher(std::shared_ptr<const CommandRegistry> registry,
                    std::shared_ptr<const context::PermissionTable> permissions,
                    std::shared_ptr<WorkerPool> pool);
  void operator()(const PageInvoke& invoke, InvokeResponder respond) const;

 private:
  std::shared_ptr<const CommandRegistry> registry_;
  std::shared_ptr<const context::PermissionTable> permissions_;
  std::shared_ptr<WorkerPool> pool_;
};

}  // namespace vm::shell
