// Device calls through the office link, measured against an echo ceiling.
//
//   velmoran-bench-calls --node <velmoran-node> [--seconds 3] [--bursts 200] [--starts 5]
//                        [--only <row text>] [--node-only]
//   velmoran-bench-calls echo <port> <token> <replies file>      (started by the driver)
//
// Plays the office on one WebSocket with N calls in flight, first to the real node, then to an
// echo peer that answers every call with the node's own answer (same size, id put in), and
// prints each figure beside the echo's and the ratio. Every answer is checked against the first
// answer to its action, byte for byte apart from the id. Figures only: nothing here fails on a
// slow result, only when a peer cannot be driven or answers wrongly.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "echo_peer.h"
#include "link.h"
#include "scan.h"

namespace vm::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStepTimeout = std::chrono::seconds(20);
constexpr auto kIdleSettle = std::chrono::milliseconds(2000);
constexpr auto kWarmup = std::chrono::milliseconds(500);

struct Options {
  std::string node;
  std::string self;
  double seconds = 3;
  int bursts = 200;
  int starts = 5;
  std::string only;  // run only the rows whose name holds this text
  bool echo = true;  // false: the node alone (for profiling it)
};

struct Scenario {
  std::string key;  // row name
  std::string action;
  std::string params;
  int inflight = 1;
};

struct Row {
  double callsPerSec = 0;
  double p50us = 0;
  double p99us = 0;
  double cpuUsPerCall = 0;
  double driverShare = 0;
};

struct PeerFigures {
  double startToHelloMs = 0;
  double idleRssMiB = 0;
  double peakRssMiB = 0;
  std::map<std::string, Row> rows;
  double burstP50us = 0;
  double burstP99us = 0;
  std::int64_t logLines = 0;
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, at)];
}

double selfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string callId(std::uint64_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "c%09llu", static_cast<unsigned long long>(n));
  return buf;
}

std::uint64_t idNumber(std::string_view id) {
  if (id.size() != 10 || id[0] != 'c') return UINT64_MAX;
  std::uint64_t n = 0;
  for (char c : id.substr(1)) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

// One office connection driven from this thread: the io_context runs only inside the waits.
class Office {
 public:
  Office(boost::asio::io_context& io, std::map<std::string, Answer>& answers)
      : io_(io), answers_(answers) {}

  void attach(std::shared_ptr<Link> link) {
    link_ = std::move(link);
    link_->onMessage = [this](std::string_view msg) { onMessage(msg); };
    link_->onClose = [this] { closed_ = true; };
  }
  Link& link() { return *link_; }

  template <class Pred>
  void waitFor(Pred pred, std::chrono::nanoseconds timeout, const char* what) {
    const auto until = Clock::now() + timeout;
    while (!pred()) {
      if (closed_) throw std::runtime_error(std::string("the peer closed the link: ") + what);
      if (io_.stopped()) io_.restart();
      io_.run_one_until(until);
      if (Clock::now() > until && !pred())
        throw std::runtime_error(std::string("timed out: ") + what);
    }
  }

  void pause(std::chrono::milliseconds ms) {
    boost::asio::steady_timer timer(io_, ms);
    bool done = false;
    timer.async_wait([&](auto) { done = true; });
    waitFor([&] { return done; }, kStepTimeout, "pause");
  }

  bool helloSeen() const { return hello_; }

  // Keeps `inflight` calls of one action outstanding for `ms`; latencies in microseconds.
  std::vector<double> drive(const Scenario& sc, std::chrono::milliseconds ms, std::int64_t& calls) {
    begin(sc);
    const std::int64_t stopAt = nowNs() + std::chrono::nanoseconds(ms).count();
    onAnswer_ = [&, this](std::int64_t latencyNs) {
      latencies_.push_back(static_cast<double>(latencyNs) / 1000.0);
      if (nowNs() < stopAt) send(sc);
    };
    for (int i = 0; i < sc.inflight; ++i) send(sc);
    waitFor([&] { return pending_ == 0; }, ms + kStepTimeout, sc.key.c_str());
    calls = static_cast<std::int64_t>(latencies_.size());
    return std::move(latencies_);
  }

  // Two calls written back to back, then quiet until both are answered, `bursts` times: the
  // second answer's latency from the moment the first was written.
  std::vector<double> burst(const Scenario& sc, int bursts) {
    std::vector<double> second;
    for (int i = 0; i < bursts; ++i) {
      begin(sc);
      std::int64_t t0 = nowNs();
      std::uint64_t secondId = next_ + 1;
      onAnswer_ = [&, t0, secondId, this](std::int64_t) {
        if (lastId_ == secondId) second.push_back(static_cast<double>(nowNs() - t0) / 1000.0);
      };
      send(sc);
      send(sc);
      waitFor([&] { return pending_ == 0; }, kStepTimeout, "burst");
      pause(std::chrono::milliseconds(5));  // both sides' acknowledgements settle
    }
    return second;
  }

 private:
  void begin(const Scenario& sc) {
    latencies_.clear();
    latencies_.reserve(1 << 20);
    action_ = sc.action;
  }

  void send(const Scenario& sc) {
    std::uint64_t n = next_++;
    if (sent_.size() <= n) sent_.resize(std::max<std::size_t>(n + 1, sent_.size() * 2));
    sent_[n] = nowNs();
    ++pending_;
    link_->send(R"({"t":"call","id":")" + callId(n) + R"(","action":")" + sc.action +
                R"(","params":)" + sc.params + "}");
  }

  void onMessage(std::string_view msg) {
    if (!hello_ && fieldOf(msg, "t") == "hello") hello_ = true;
    if (fieldOf(msg, "t") != "result") return;
    std::string_view id = fieldOf(msg, "id");
    std::uint64_t n = idNumber(id);
    if (n >= next_) throw std::runtime_error("an answer to no call: " + std::string(msg));
    check(msg, id);
    --pending_;
    lastId_ = n;
    if (onAnswer_) onAnswer_(nowNs() - sent_[n]);
  }

  // The first answer to an action is the reference; every later one must be the same bytes.
  void check(std::string_view msg, std::string_view id) {
    const auto at = static_cast<std::size_t>(id.data() - msg.data());
    auto it = answers_.find(action_);
    if (it == answers_.end()) {
      if (msg.find(R"("ok":true)") == std::string_view::npos) {
        throw std::runtime_error("the first " + action_ + " failed: " + std::string(msg));
      }
      answers_[action_] = {std::string(msg.substr(0, at)), std::string(msg.substr(at + id.size()))};
      return;
    }
    const Answer& a = it->second;
    const bool same = msg.size() == a.prefix.size() + id.size() + a.suffix.size() &&
                      msg.substr(0, at) == a.prefix && msg.substr(at + id.size()) == a.suffix;
    if (!same) throw std::runtime_error("an answer differs: " + std::string(msg.substr(0, 300)));
  }

  boost::asio::io_context& io_;
  std::map<std::string, Answer>& answers_;
  std::shared_ptr<Link> link_;
  std::function<void(std::int64_t)> onAnswer_;
  std::vector<std::int64_t> sent_;
  std::vector<double> latencies_;
  std::string action_;
  std::uint64_t next_ = 0;
  std::uint64_t lastId_ = 0;
  std::int64_t pending_ = 0;
  bool hello_ = false;
  bool closed_ = false;
};

struct Setup {
  fs::path home;
  std::string token;
  std::vector<Scenario> scenarios;
  Scenario burst;
};

Setup makeSetup() {
  Setup s;
  char tmpl[] = "/tmp/vm-calls-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  s.home = tmpl;
  std::random_device rd;
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", rd() & 0xff);
  s.token = hex;
  const fs::path file = s.home / "bench.txt";
  std::ofstream(file) << std::string(1023, 'x') << '\n';
  const fs::path dir = s.home / "many";
  fs::create_directories(dir);
  for (int i = 0; i < 1000; ++i) std::ofstream(dir / ("entry-" + std::to_string(i) + ".txt")) << i;
  const std::string readParams = R"({"path":")" + file.string() + R"("})";
  s.scenarios = {
      {"read_file 1 KiB @1", "read_file", readParams, 1},
      {"read_file 1 KiB @64", "read_file", readParams, 64},
      {"list_dir 1000 @16", "list_dir", R"({"path":")" + dir.string() + R"("})", 16},
      {"run_command true @8", "run_command", R"({"command":"true"})", 8},
  };
  s.burst = s.scenarios[0];
  return s;
}

std::map<std::string, std::string> nodeEnv(const Setup& s) {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "LANG", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  env["HOME"] = s.home.string();
  env["XDG_CONFIG_HOME"] = (s.home / "config").string();
  env["VELMORAN_EXTENSION_BRIDGE_PORT"] = "0";
  return env;
}

void writeConfig(const Setup& s, int port) {
  fs::create_directories(s.home / "config/velmoran");
  std::ofstream(s.home / "config/velmoran/node.json")
      << R"({"panelUrl":"http://127.0.0.1:)" << port << R"(","deviceId":"dev_bench","token":")"
      << s.token << "\"}\n";
  fs::permissions(s.home / "config/velmoran/node.json",
                  fs::perms::owner_read | fs::perms::owner_write);
}

void writeReplies(const fs::path& file, const std::map<std::string, Answer>& answers) {
  std::ofstream out(file);
  for (const auto& [action, a] : answers)
    out << action << '\t' << a.prefix << '\t' << a.suffix << '\n';
}

using Starter = std::function<std::unique_ptr<Child>()>;

// Starts the peer, accepts its link, answers its hello with a welcome; the time from the start
// to the hello in milliseconds.
double startPeer(Listener& listener, Office& office, const Setup& s, const Starter& start,
                 std::unique_ptr<Child>& child) {
  std::shared_ptr<Link> link;
  bool accepted = false;
  listener.acceptOne(s.token, [&](std::shared_ptr<Link> l) {
    link = std::move(l);
    accepted = true;
  });
  const std::int64_t t0 = nowNs();
  child = start();
  office.waitFor([&] { return accepted; }, kStepTimeout, "the peer's connection");
  if (!link) throw std::runtime_error("the upgrade failed");
  office.attach(link);
  link->send(R"({"t":"welcome","deviceId":"dev_bench","level":"auto","hardFloor":true})");
  office.waitFor([&] { return office.helloSeen(); }, kStepTimeout, "hello");
  return static_cast<double>(nowNs() - t0) / 1e6;
}

PeerFigures measure(const char* who, const Options& opt, const Setup& s, const Starter& start,
                    std::map<std::string, Answer>& answers) {
  PeerFigures f;
  boost::asio::io_context io;
  Listener listener(io);
  writeConfig(s, listener.port());
  // Extra starts first: each one a fresh process to its hello, the median is reported.
  std::vector<double> starts;
  for (int i = 1; i < opt.starts; ++i) {
    Office once(io, answers);
    std::unique_ptr<Child> child;
    starts.push_back(startPeer(listener, once, s, start, child));
    once.link().close();
    child->stop(3000);
  }
  Office office(io, answers);
  std::unique_ptr<Child> child;
  starts.push_back(startPeer(listener, office, s, start, child));
  f.startToHelloMs = percentile(starts, 50);
  office.pause(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleSettle));
  f.idleRssMiB = static_cast<double>(child->rssKiB()) / 1024.0;

  for (const auto& sc : s.scenarios) {
    if (!opt.only.empty() && sc.key.find(opt.only) == std::string::npos) continue;
    std::int64_t calls = 0;
    office.drive(sc, kWarmup, calls);
    const std::int64_t cpu0 = child->cpuMicros();
    const double self0 = selfCpuSeconds();
    const std::int64_t t0 = nowNs();
    auto lat =
        office.drive(sc, std::chrono::milliseconds(static_cast<int>(opt.seconds * 1000)), calls);
    const double secs = static_cast<double>(nowNs() - t0) / 1e9;
    Row r;
    r.callsPerSec = static_cast<double>(calls) / secs;
    r.p50us = percentile(lat, 50);
    r.p99us = percentile(lat, 99);
    r.cpuUsPerCall =
        static_cast<double>(child->cpuMicros() - cpu0) / std::max<std::int64_t>(1, calls);
    r.driverShare = (selfCpuSeconds() - self0) / secs;
    f.rows[sc.key] = r;
    std::fprintf(stderr,
                 "%-6s %-22s %9.0f calls/s  p50 %7.0f µs  p99 %7.0f µs  %6.1f µs CPU/call\n", who,
                 sc.key.c_str(), r.callsPerSec, r.p50us, r.p99us, r.cpuUsPerCall);
  }
  if (opt.bursts > 0) {
    auto second = office.burst(s.burst, opt.bursts);
    f.burstP50us = percentile(second, 50);
    f.burstP99us = percentile(second, 99);
  }
  f.peakRssMiB = static_cast<double>(child->peakKiB()) / 1024.0;
  office.link().close();
  child->stop(5000);
  f.logLines = child->lines();
  return f;
}

void printTable(const PeerFigures& node, const PeerFigures& echo) {
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\n%-34s %12s %12s %8s\n", "figure", "node", "echo", "ratio");
  auto line = [&](const std::string& name, double n, double e, const char* fmt = "%12.0f") {
    std::printf("%-34s ", name.c_str());
    std::printf(fmt, n);
    std::printf(" ");
    std::printf(fmt, e);
    std::printf(" %8.2f\n", ratio(n, e));
  };
  for (const auto& [key, r] : node.rows) {
    if (!echo.rows.count(key)) continue;
    const Row& e = echo.rows.at(key);
    line(key + " calls/s", r.callsPerSec, e.callsPerSec);
    line(key + " p50 µs", r.p50us, e.p50us);
    line(key + " p99 µs", r.p99us, e.p99us);
    line(key + " CPU ms/10k calls", r.cpuUsPerCall * 10, e.cpuUsPerCall * 10, "%12.1f");
    std::printf("%-34s %12.2f %12.2f\n", (key + " driver CPU share").c_str(), r.driverShare,
                e.driverShare);
  }
  line("burst second answer p50 µs", node.burstP50us, echo.burstP50us);
  line("burst second answer p99 µs", node.burstP99us, echo.burstP99us);
  line("idle RSS MiB", node.idleRssMiB, echo.idleRssMiB, "%12.1f");
  line("peak RSS MiB", node.peakRssMiB, echo.peakRssMiB, "%12.1f");
  line("start to hello ms (median)", node.startToHelloMs, echo.startToHelloMs, "%12.1f");
  std::printf("%-34s %12lld\n", "node log lines", static_cast<long long>(node.logLines));
}

Options parseOptions(int argc, char** argv) {
  Options o;
  o.self = fs::canonical("/proc/self/exe").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--node")
      o.node = fs::absolute(value()).string();
    else if (a == "--seconds")
      o.seconds = std::stod(value());
    else if (a == "--bursts")
      o.bursts = std::stoi(value());
    else if (a == "--starts")
      o.starts = std::max(1, std::stoi(value()));
    else if (a == "--only")
      o.only = value();
    else if (a == "--node-only")
      o.echo = false;
    else
      throw std::invalid_argument("unknown option " + a);
  }
  if (o.node.empty()) throw std::invalid_argument("--node <velmoran-node> is required");
  if (!(o.seconds > 0 && o.seconds <= 60)) throw std::invalid_argument("--seconds in (0, 60]");
  return o;
}

int runDriver(int argc, char** argv) {
  const Options opt = parseOptions(argc, argv);
  Setup s = makeSetup();
  std::map<std::string, Answer> answers;
  int code = 0;
  try {
    const auto env = nodeEnv(s);
    PeerFigures node = measure(
        "node", opt, s,
        [&] {
          return std::make_unique<Child>(std::vector<std::string>{opt.node, "run"}, env);
        },
        answers);
    if (!opt.echo) {
      std::error_code ec;
      fs::remove_all(s.home, ec);
      return 0;
    }
    const fs::path replies = s.home / "replies.tsv";
    writeReplies(replies, answers);
    int port = 0;
    // The echo learns its port from the config the driver wrote for the node.
    PeerFigures echo = measure(
        "echo", opt, s,
        [&] {
          std::ifstream in(s.home / "config/velmoran/node.json");
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          auto at = text.find("127.0.0.1:");
          port = std::atoi(text.c_str() + at + 10);
          return std::make_unique<Child>(
              std::vector<std::string>{opt.self, "echo", std::to_string(port), s.token,
                                       replies.string()},
              env);
        },
        answers);
    printTable(node, echo);
  } catch (const std::exception& e) {
    std::cerr << "velmoran-bench-calls: " << e.what() << "\n";
    code = 1;
  }
  std::error_code ec;
  fs::remove_all(s.home, ec);
  return code;
}

}  // namespace
}  // namespace vm::bench

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string(argv[1]) == "echo") {
      return vm::bench::runEcho(std::atoi(argv[2]), argv[3], argv[4]);
    }
    return vm::bench::runDriver(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "velmoran-bench-calls: " << e.what() << "\n";
    return 2;
  }
}
