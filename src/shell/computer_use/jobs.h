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
#include "shell/platform/platform.h"

namespace vm::shell::cu {

// The job's value, or the text "task N panicked …" / "task N was cancelled".
template <class T>
using JobOutcome = Result<T>;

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
      out = JobOutcome<T>::failure(bridge::jobPanickedText(id, std::string(e.what())));
    } catch (...) {
      out = JobOutcome<T>::failure(bridge::jobPanickedText(id, std::nullopt));
    }
    done(std::move(out));
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    done(JobOutcome<T>::failure(bridge::jobCancelledText(id)));
  }
}

}  // namespace vm::shell::cu
