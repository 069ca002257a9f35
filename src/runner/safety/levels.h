#pragma once
// The device levels the office sets for this computer: what agents and device actions may do
// without asking.
#include <string_view>

namespace vm::safety {

// "read" until the office says otherwise; the office link maps any other value to Read.
enum class DeviceLevel { Read, Approve, Auto };

// One value for each level (`full` for Auto); a value outside the enum gets Read's.
template <typename T>
struct PerLevel {
  T read;
  T approve;
  T full;

  constexpr const T& at(DeviceLevel level) const {
    switch (level) {
      case DeviceLevel::Approve:
        return approve;
      case DeviceLevel::Auto:
        return full;
      case DeviceLevel::Read:
        break;
    }
    return read;
  }
};

std::string_view deviceLevelName(DeviceLevel level);  // "read", "approve", "auto"
// Shown in the runner's log lines: "Yalnız oku", "Onay kapısı", "Tam otomatik".
std::string_view deviceLevelLabel(DeviceLevel level);

}  // namespace vm::safety
