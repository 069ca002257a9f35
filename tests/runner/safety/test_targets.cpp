#include <gtest/gtest.h>

#include "runner/safety/targets.h"

namespace vm::safety {
namespace {

TEST(ClassifyAction, BrowserTargets) {
  const auto floor = [](const Json& element, const char* act) {
    return classifyBrowserTarget(element, act).kind == ActionKind::Floor;
  };
  EXPECT_TRUE(floor({{"i", 1}, {"type", "password"}}, "type"));
  EXPECT_TRUE(floor({{"autocomplete", "cc-number"}}, "type"));
  EXPECT_TRUE(floor({{"autocomplete", "username one-time-code"}}, "type"));
  EXPECT_FALSE(floor({{"autocomplete", "CC-number"}}, "type"));  // case-sensitive
  EXPECT_FALSE(floor({{"type", "password"}}, "click"));
  EXPECT_EQ(classifyBrowserTarget({{"type", "password"}}, "type").reason, "şifre / kart alanı");

  EXPECT_TRUE(floor({{"name", "Siparişi tamamla"}}, "click"));
  EXPECT_TRUE(floor({{"name", "Pay now"}}, "click"));
  EXPECT_TRUE(floor({{"name", "Send"}}, "click"));
  EXPECT_TRUE(floor({{"name", "ÖDE"}}, "click"));
  EXPECT_TRUE(floor({{"name", "Delete account"}}, "click"));
  EXPECT_FALSE(floor({{"name", "Payment history"}}, "click"));
  EXPECT_FALSE(floor({{"name", "Sender info"}}, "click"));
  EXPECT_FALSE(floor({{"name", ""}}, "click"));
  EXPECT_FALSE(floor({{"name", "Send"}}, "type"));
  EXPECT_EQ(classifyBrowserTarget({{"name", "Buy"}}, "click").reason,
            "ödeme / gönderme / silme düğmesi");
}

}  // namespace
}  // namespace vm::safety
