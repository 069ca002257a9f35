// velmoran-node: the runner's process entry.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/exec_error.h"
#include "common/files.h"
#include "common/process.h"
#include "runner/cli.h"
#include "runner/config.h"
#include "runner/run.h"

namespace {

// The engines `run` plugs in. The office link and the extension bridge are not part of this
// build yet: the bridge refuses to start, so `run` ends with exit code 1 instead of pretending to
// serve. Swap these for the real ones to bring the node up.
vm::runner::RunSeams runSeams(boost::asio::io_context&) {
  vm::runner::RunSeams seams;
  seams.desktopBridge = [](const vm::runner::DesktopBridgeConfig&) {
    return std::shared_ptr<vm::runner::DesktopExecutors>();
  };
  seams.startBridge = [](std::int64_t) -> std::shared_ptr<vm::runner::ExtensionBridgeHandle> {
    throw vm::ExecError("eklenti köprüsü henüz yok");
  };
  seams.makeLink = [](const vm::runner::RunSettings&,
                      vm::runner::LinkParts) -> std::unique_ptr<vm::runner::OfficeLink> {
    throw vm::ExecError("ofis bağlantısı henüz yok");
  };
  return seams;
}

}  // namespace

int main(int argc, char** argv) {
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
  context.runSeams = runSeams;
  context.out = &std::cout;
  context.err = &std::cerr;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = vm::runner::runCommandLine(args, context);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
