#pragma once
// Runs one device action to completion on a private io_context.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "runner/base/exec_error.h"
#include "runner/device/executors.h"

namespace vm::device::testing {

struct Outcome {
  Json data;
  std::optional<std::string> error;  // the error's message
  std::chrono::milliseconds took{0};
};

inline Outcome run(const DeviceAction& action, const ExecContext& context) {
  boost::asio::io_context io;
  Outcome out;
  bool answered = false;
  const auto start = std::chrono::steady_clock::now();
  execute(io, action, context, [&](Json data, std::exception_ptr error) {
    answered = true;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    out.data = std::move(data);
    if (error) out.error = errorText(error, "(unknown)");
    io.stop();
  });
  io.run();
  if (!answered) out.error = "(no answer)";
  return out;
}

}  // namespace vm::device::testing
