#include <gtest/gtest.h>

#include "runner/safety/levels.h"

namespace vm::safety {
namespace {

TEST(DeviceLevels, NamesAndLabels) {
  EXPECT_EQ(deviceLevelLabel(DeviceLevel::Read), "Yalnız oku");
  EXPECT_EQ(deviceLevelLabel(DeviceLevel::Approve), "Onay kapısı");
  EXPECT_EQ(deviceLevelLabel(DeviceLevel::Auto), "Tam otomatik");
  EXPECT_EQ(deviceLevelName(DeviceLevel::Approve), "approve");
}

}  // namespace
}  // namespace vm::safety
