#include <gtest/gtest.h>

#include <string>

#include "runner/device/classify.h"

namespace vm::device {
namespace {

using safety::ActionKind;
using safety::Classification;

DeviceAction action(const std::string& name, Json params) { return {name, std::move(params)}; }

TEST(ClassifyAction, Kinds) {
  EXPECT_EQ(classifyDeviceAction(action("read_file", {{"path", ".env"}})).kind, ActionKind::Read);
  EXPECT_EQ(classifyDeviceAction(action("screenshot", Json::object())).kind, ActionKind::Read);
  EXPECT_EQ(classifyDeviceAction(action("open_url", {{"url", "https://x"}})).kind,
            ActionKind::Write);

  const Classification env = classifyDeviceAction(action("write_file", {{"path", ".env"}}));
  EXPECT_EQ(env.kind, ActionKind::Floor);
  EXPECT_TRUE(env.permanent);
  EXPECT_EQ(env.reason, "onay sistemi: anahtar dosyası");
  EXPECT_EQ(classifyDeviceAction(action("write_file", {{"path", ".env.example"}})).kind,
            ActionKind::Write);

  const Classification cmd =
      classifyDeviceAction(action("run_command", {{"command", "echo x > .claude/settings.json"}}));
  EXPECT_TRUE(cmd.permanent);
  EXPECT_EQ(cmd.reason, "onay sistemi: Claude Code ayarı / kancası / skill’i");
  const Classification rm = classifyDeviceAction(action("run_command", {{"command", "rm -rf x"}}));
  EXPECT_EQ(rm.kind, ActionKind::Floor);
  EXPECT_FALSE(rm.permanent);
}

TEST(ClassifyAction, SystemShortcutsInAnySpelling) {
  for (const char* key :
       {" ALT+F4 ", "alt+f4", "alt + f4", "option+f4", "Alt+F04", "shift+alt+f4", "ctrl+alt+del",
        "ctrl+alt+delete", "alt+ctrl+Delete", "win+r", "meta+r", "super+R", "cmd+q", "meta+q"}) {
    SCOPED_TRACE(key);
    const Classification c =
        classifyDeviceAction(action("desktop_act", {{"type", "key"}, {"key", key}}));
    EXPECT_EQ(c.kind, ActionKind::Floor);
    EXPECT_EQ(c.reason, "sistem kısayolu");
  }
  for (const char* key : {"alt+tab", "f4", "ctrl+f4x", "r", "ctrl+r", "alt+f5", ""}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(classifyDeviceAction(action("desktop_act", {{"type", "key"}, {"key", key}})).kind,
              ActionKind::Write);
  }
  // Only a key press can be a shortcut.
  EXPECT_EQ(classifyDeviceAction(action("desktop_act", {{"type", "type"}, {"key", "alt+f4"}})).kind,
            ActionKind::Write);
}

}  // namespace
}  // namespace vm::device
