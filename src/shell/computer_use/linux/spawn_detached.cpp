#include <system_error>

#include "common/sys/process.h"
#include "shell/computer_use/linux/x11_backend.h"

namespace vm::shell::cu {

Status spawnDetached(const std::string& program, const std::string& argument) {
  // The opener may live as long as the browser it starts: it is started detached, in a
  // session of its own, so nothing here has to wait for it.
  try {
    proc::LaunchOptions launch;
    launch.env = proc::currentEnv();
    launch.path = proc::resolveCommand(program, launch.env);
    launch.argv = {program, argument};
    launch.group = proc::LaunchOptions::Group::session;
    launch.detached = true;
    proc::launch(launch);
  } catch (const proc::SpawnError& e) {
    return Status::failure(std::system_category().message(e.errnum()));
  }
  return Status::success();
}

}  // namespace vm::shell::cu
