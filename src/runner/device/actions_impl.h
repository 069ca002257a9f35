#pragma once
// Internal to the device library: the blocking file actions (run them on the worker pool) and
// the command runner.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/text/json.h"
#include "runner/device/executors.h"

namespace vm::device::detail {

// Each returns the result data or throws ExecError (the program's texts) / another exception
// whose message is the file system's.
Json readFileAction(const Json& params, const std::string& home,
                    const std::vector<std::string>& secretFiles);
// `prewrite`: the listing comes back as text for the answer frame (json::prewrittenText).
Json listDirAction(const Json& params, const std::string& home, bool prewrite = false);
Json writeFileAction(const Json& params, const std::string& home, bool approved);

// The real path of `path`, or, when it does not exist yet, the real path of its deepest
// existing ancestor joined with the rest: where a write would land.
std::optional<std::string> landingPath(const std::filesystem::path& path);

// The file rows' executors: the work runs on the worker pool and answers on `io`'s thread.
void readFileExecutor(boost::asio::io_context& io, const DeviceAction& action,
                      const ExecContext& context, ResultCallback done);
void listDirExecutor(boost::asio::io_context& io, const DeviceAction& action,
                     const ExecContext& context, ResultCallback done);
void writeFileExecutor(boost::asio::io_context& io, const DeviceAction& action,
                       const ExecContext& context, ResultCallback done);

// Completes on `io`'s thread.
void runCommandAction(boost::asio::io_context& io, const Json& params, const ExecContext& context,
                      ResultCallback done);

}  // namespace vm::device::detail
