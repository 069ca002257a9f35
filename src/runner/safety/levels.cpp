#include "runner/safety/levels.h"

namespace vm::safety {

std::string_view deviceLevelName(DeviceLevel level) {
  static constexpr PerLevel<std::string_view> names{"read", "approve", "auto"};
  return names.at(level);
}

std::string_view deviceLevelLabel(DeviceLevel level) {
  static constexpr PerLevel<std::string_view> labels{"Yalnız oku", "Onay kapısı", "Tam otomatik"};
  return labels.at(level);
}

}  // namespace vm::safety
