#include "shell/platform/fake/fake_platform.h"

namespace vm::shell {

std::optional<ExitStatus> FakeChild::tryWait() {
  std::lock_guard lock(mutex_);
  if (status_) ++reaps_;
  return status_;
}

bool FakeChild::terminateGroup() {
  std::lock_guard lock(mutex_);
  terminated_ = true;
  if (!status_ && exitOnTerminate) status_ = ExitStatus{ExitKind::Code, *exitOnTerminate};
  return true;
}

bool FakeChild::killGroup() {
  std::lock_guard lock(mutex_);
  killed_ = true;
  if (!status_) status_ = ExitStatus{ExitKind::Signal, 9};
  return true;
}

void FakeChild::exit(int code) {
  std::lock_guard lock(mutex_);
  if (!status_) status_ = ExitStatus{ExitKind::Code, code};
}

bool FakeChild::terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

bool FakeChild::killed() const {
  std::lock_guard lock(mutex_);
  return killed_;
}

int FakeChild::reaps() const {
  std::lock_guard lock(mutex_);
  return reaps_;
}

}  // namespace vm::shell
