#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "runner/base/log.h"
#include "support/manual_scheduler.h"

namespace {

// How many lines `text` holds when each is a JSON record whose "i" counts up from 0.
int countLinesInOrder(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  int next = 0;
  while (std::getline(in, line)) {
    auto parsed = vm::json::parse(line);
    EXPECT_TRUE(parsed) << line;
    if (!parsed || (*parsed)["i"] != next) {
      ADD_FAILURE() << "out of order at " << next << ": " << line;
      return -1;
    }
    ++next;
  }
  return next;
}

}  // namespace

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

// The line is written without building a record first; its bytes are still the record's dump.
TEST(Log, LineIsTheDumpOfItsRecord) {
  std::vector<std::string> lines;
  vm::log::setSink([&](const std::string& l) { lines.push_back(l); });
  const vm::Json extra{{"at", "x"},
                       {"text", "tırnak \" ters \\ satır\n\u0001 \xed\xa0\x80 \xff"},
                       {"n", 1.5},
                       {"big", 1e21},
                       {"list", vm::Json::array({1, nullptr, "ş"})},
                       {"gone", vm::json::undefined()},
                       {"obj", vm::Json{{"k", false}}}};
  vm::log::line("ileti \"ş\"\t", extra);
  vm::log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  auto parsed = vm::json::parse(lines[0]);
  ASSERT_TRUE(parsed) << lines[0];
  vm::Json record = vm::Json::object();
  record["at"] = (*parsed)["at"];
  record["msg"] = "ileti \"ş\"\t";
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it.key() != "at") record[it.key()] = it.value();
  }
  EXPECT_EQ(lines[0], vm::json::dump(record) + "\n");
}

// While batching, the io thread's lines wait for the timer and go out as one write, whole and
// in order; a line from another thread takes the waiting ones with it; nothing is left behind
// when batching stops.
TEST(Log, BatchedLinesStayWholeInOrderAndNoneIsLost) {
  auto scheduler = std::make_shared<vm::testing::ManualScheduler>();
  std::vector<std::string> writes;
  vm::log::setSink([&](const std::string& text) { writes.push_back(text); });
  vm::log::startBatching(scheduler, std::chrono::milliseconds(2));
  for (int i = 0; i < 3; ++i) vm::log::line("io", vm::Json{{"i", i}});
  EXPECT_TRUE(writes.empty());
  ASSERT_EQ(scheduler->allPending().size(), 1u);  // one timer for the whole batch
  ASSERT_TRUE(scheduler->fire(std::chrono::milliseconds(2)));
  ASSERT_EQ(writes.size(), 1u);

  vm::log::line("io", vm::Json{{"i", 3}});
  std::thread([] { vm::log::line("other", vm::Json{{"i", 4}}); }).join();
  ASSERT_EQ(writes.size(), 2u);  // the waiting line went first, in the same write
  vm::log::line("io", vm::Json{{"i", 5}});
  vm::log::stopBatching();
  ASSERT_EQ(writes.size(), 3u);
  vm::log::line("after", vm::Json{{"i", 6}});  // no batching any more: at once
  vm::log::setSink(nullptr);
  ASSERT_EQ(writes.size(), 4u);

  std::string all;
  for (const auto& w : writes) {
    ASSERT_EQ(w.back(), '\n');
    all += w;
  }
  EXPECT_EQ(countLinesInOrder(all), 7);
  for (auto& entry : scheduler->allPending()) entry->fn();  // a late timer finds nothing
  EXPECT_EQ(writes.size(), 4u);
}

// A process that exits while lines wait still writes them.
TEST(Log, WaitingLinesAreWrittenAtExit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    auto scheduler = std::make_shared<vm::testing::ManualScheduler>();
    vm::log::startBatching(scheduler);
    for (int i = 0; i < 100; ++i) vm::log::line("son", vm::Json{{"i", i}});
    std::exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(countLinesInOrder(got), 100);
}
