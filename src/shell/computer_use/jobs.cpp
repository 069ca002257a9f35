#include "shell/computer_use/jobs.h"

#include <atomic>

namespace vm::shell::cu {

std::uint64_t nextJobNumber() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

}  // namespace vm::shell::cu
