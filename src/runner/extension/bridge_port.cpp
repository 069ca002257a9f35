#include <cmath>
#include <limits>

#include "common/jstext.h"
#include "runner/extension/extension_bridge.h"

namespace vm::extension {

std::int64_t extensionBridgePortFromEnv(const std::optional<std::string>& value) {
  if (!value) return kDefaultExtensionBridgePort;
  const double n = vm::js::toNumber(*value);
  if (!std::isfinite(n) || n < 0 || std::floor(n) != n) return kDefaultExtensionBridgePort;
  // A whole number too large for the port field still has to fail the start, not wrap around.
  if (n >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(n);
}

}  // namespace vm::extension
