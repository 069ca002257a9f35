#include "runner/safety/gate.h"

namespace vm::safety {

Classification permanentFloor(const std::string& reason) {
  return {ActionKind::Floor, "onay sistemi: " + reason, true};
}

std::optional<std::string> levelGate(const Classification& c, DeviceLevel level, bool hardFloor,
                                     bool approved) {
  if (c.kind == ActionKind::Read) return std::nullopt;
  if (level == DeviceLevel::Read) return std::string("Bu cihaz yalnız okumaya açık.");
  if (level == DeviceLevel::Approve && !approved) {
    return std::string("Onay kapısı: kullanıcı onayı olmadan yazma yapılmaz.");
  }
  if (c.permanent && !approved) {
    return "Kalıcı yasak (" + c.reason + "): kullanıcı onayı gerekli.";
  }
  if (c.kind == ActionKind::Floor && hardFloor && !approved) {
    return "Sert sınır (" + c.reason + "): kullanıcı onayı gerekli.";
  }
  return std::nullopt;
}

}  // namespace vm::safety
