// velmoran-node: the runner's process entry.
#include <boost/asio/io_context.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/sys/files.h"
#include "common/sys/process.h"
#include "runner/agents/hook_command.h"
#include "runner/cli.h"
#include "runner/config.h"
#include "runner/run.h"
#include "runner/wiring.h"

int main(int argc, char** argv) {
  // The CLIs run the hooks at every tool call: they start before anything else is set up and
  // read no config.
  if (argc > 1 && vm::agents::isHookSubCommand(argv[1])) {
    return vm::agents::hookEntry(std::vector<std::string>(argv + 1, argv + argc));
  }
  vm::proc::initRunnerProcess();
  // The shell's bridge token is for this process alone: take both variables out of the
  // environment before anything can start a child.
  auto bridgeUrl = vm::proc::takeEnv("VELMORAN_DESKTOP_BRIDGE_URL");
  auto bridgeToken = vm::proc::takeEnv("VELMORAN_DESKTOP_BRIDGE_TOKEN");

  vm::runner::EntryContext context;
  context.env = vm::runner::processEnv();
  context.home = vm::files::homeDir();
  context.desktopBridgeUrl = std::move(bridgeUrl);
  context.desktopBridgeToken = std::move(bridgeToken);
  context.runSeams = vm::runner::productionSeams;
  context.out = &std::cout;
  context.err = &std::cerr;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = vm::runner::runCommandLine(args, context);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
