#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/log.h"

TEST(Log, OneOrderedJsonLinePerCall) {
  std::vector<std::string> lines;
  vm::log::setSink([&](const std::string& l) { lines.push_back(l); });
  vm::log::line("çevrimiçi", vm::Json{{"deviceId", "d1"}, {"level", "auto"}, {"msg", "ignored"}});
  vm::log::line("plain");
  vm::log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[0], m,
      std::regex(R"re(\{"at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)","msg":"çevrimiçi","deviceId":"d1","level":"auto"\}\n)re")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\{"at":"[^"]+","msg":"plain"\}\n)")));
}

TEST(Log, ConcurrentLinesStayWhole) {
  std::vector<std::string> lines;
  vm::log::setSink([&](const std::string& l) { lines.push_back(l); });  // guarded by the logger
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) vm::log::line("x", vm::Json{{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  vm::log::setSink(nullptr);
  EXPECT_EQ(lines.size(), 400u);
}
