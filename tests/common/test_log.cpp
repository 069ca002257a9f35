#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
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
      std::regex(
          R"re(\{"at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)","msg":"çevrimiçi","deviceId":"d1","level":"auto"\}\n)re")))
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

// Lines longer than a pipe holds, from several threads, with a reader draining as the shell does:
// every line arrives whole, after text already waiting in stdio's buffer.
TEST(Log, StdoutLinesStayWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  std::printf("early:");
  const std::string pad(200 * 1024, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < 5; ++i) vm::log::line("x", vm::Json{{"t", t}, {"pad", pad}});
    });
  }
  for (auto& th : threads) th.join();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  ASSERT_EQ(got.rfind("early:", 0), 0u);
  std::istringstream in(got.substr(6));
  std::string text;
  int count = 0;
  while (std::getline(in, text)) {
    auto parsed = vm::json::parse(text);
    ASSERT_TRUE(parsed) << text.substr(0, 80);
    EXPECT_TRUE((*parsed)["pad"] == pad);
    ++count;
  }
  EXPECT_EQ(count, 20);
}
