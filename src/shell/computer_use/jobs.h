#pragma once
// Blocking work (input injection, screen capture) runs on a thread of its own per job, so a job
// that hangs never holds up the bridge's I/O, other connections or the shell's event loop, and
// any number of jobs can run at once. Jobs are numbered for the runtime's failure texts.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/computer_use/bridge_protocol.h"

namespace vm::shell::cu {

template <class T>
struct JobOutcome {
  std::optional<T> value;
  std::string failure;  // "task N panicked …" / "task N was cancelled" when there is no value
};

std::uint64_t nextJobNumber();

// `done` is called exactly once: on the job's thread, or at once on the caller's thread when no
// thread could be started.
template <class T>
void runBlockingJob(std::function<T()> work, std::function<void(JobOutcome<T>)> done) {
  const std::uint64_t id = nextJobNumber();
  auto body = [id, work = std::move(work), done]() {
    JobOutcome<T> out;
    try {
      out.value.emplace(work());
    } catch (const std::exception& e) {
      out.failure = bridge::jobPanickedText(id, std::string(e.what()));
    } catch (...) {
      out.failure = bridge::jobPanickedText(id, std::nullopt);
    }
    done(std::move(out));
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    done(JobOutcome<T>{std::nullopt, bridge::jobCancelledText(id)});
  }
}

}  // namespace vm::shell::cu
