#include "shell/computer_use/fake/fake_backend.h"

#include <stdexcept>

namespace vm::shell::cu {

std::vector<FakeDesktopBackend::Call> FakeDesktopBackend::snapshot() const {
  std::lock_guard lock(mutex);
  return calls;
}

void FakeDesktopBackend::hold() {
  std::lock_guard lock(mutex);
  holding_ = true;
}

void FakeDesktopBackend::release() {
  {
    std::lock_guard lock(mutex);
    holding_ = false;
  }
  cv_.notify_all();
}

void FakeDesktopBackend::waitHeld(int n) {
  std::unique_lock lock(mutex);
  cv_.wait(lock, [&] { return held_ >= n; });
}

void FakeDesktopBackend::waitWhileHeld(std::unique_lock<std::mutex>& lock) {
  ++held_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !holding_; });
  --held_;
}

bool FakeDesktopBackend::moveCursor(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex);
  Call c{"move"};
  c.x = x;
  c.y = y;
  calls.push_back(c);
  return moveOk;
}

Status FakeDesktopBackend::sendMouse(const std::vector<MouseInput>& events) {
  std::lock_guard lock(mutex);
  Call c{"mouse"};
  c.mouse = events;
  calls.push_back(c);
  return mouseError ? Status::failure(*mouseError) : Status::success();
}

std::size_t FakeDesktopBackend::sendKeyboard(const std::vector<KeyInput>& events) {
  std::unique_lock lock(mutex);
  waitWhileHeld(lock);
  Call c{"keys"};
  c.keys = events;
  calls.push_back(c);
  return keyboardAccepts ? std::min(*keyboardAccepts, events.size()) : events.size();
}

Result<RgbaImage> FakeDesktopBackend::capturePrimaryScreen() {
  std::unique_lock lock(mutex);
  waitWhileHeld(lock);
  calls.push_back(Call{"capture"});
  if (captureThrows) throw std::runtime_error(*captureThrows);
  return image;
}

Status FakeDesktopBackend::openUrl(const std::string& url) {
  std::lock_guard lock(mutex);
  Call c{"open"};
  c.url = url;
  calls.push_back(c);
  return openError ? Status::failure(*openError) : Status::success();
}

}  // namespace vm::shell::cu
