// The shared WebSocket layer: gathered writes under the stream, and frames end to end.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/net/ws_client.h"
#include "common/net/ws_server.h"
#include "common/net/ws_wire.h"

namespace vm::ws {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A connection whose writes the test completes by hand, counting every one.
class HeldStream {
 public:
  using executor_type = asio::io_context::executor_type;
  explicit HeldStream(asio::io_context& io) : io_(io) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    std::string bytes(asio::buffer_size(buffers), '\0');
    asio::buffer_copy(asio::buffer(bytes), buffers);
    writes.push_back(bytes);
    const std::size_t n = bytes.size();
    held.push_back([this, n, h = std::make_shared<std::decay_t<Handler>>(std::move(handler))] {
      asio::post(io_, [n, h] { (*h)(error_code(), n); });
    });
  }
  template <class Buffers, class Handler>
  void async_read_some(const Buffers&, Handler&& handler) {
    asio::post(io_, [h = std::move(handler)]() mutable { h(asio::error::eof, 0); });
  }

  void releaseOne() {
    auto next = std::move(held.front());
    held.pop_front();
    next();
  }

  std::vector<std::string> writes;  // every socket write, as written
  std::deque<std::function<void()>> held;

 private:
  asio::io_context& io_;
};

// Runs what is ready (a loop that ran out of work stays stopped until restarted).
void pump(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(WsWire, FramesWrittenDuringAWriteLeaveTogetherInOrder) {
  asio::io_context io;
  detail::Wire<HeldStream> wire(io);
  std::vector<std::size_t> taken;
  auto write = [&](const std::string& bytes) {
    wire.async_write_some(asio::buffer(bytes), [&taken](error_code ec, std::size_t n) {
      EXPECT_FALSE(ec);
      taken.push_back(n);
    });
  };
  const std::string first = "first frame";
  write(first);
  pump(io);
  ASSERT_EQ(wire.next_layer().writes, std::vector<std::string>{first});

  // While that write is in flight, 100 frames are taken at once and wait together.
  std::string expected;
  std::vector<std::string> frames;
  for (int i = 0; i < 100; ++i) frames.push_back("frame " + std::to_string(i) + ";");
  for (const auto& frame : frames) {
    write(frame);
    expected += frame;
  }
  pump(io);
  EXPECT_EQ(taken.size(), 101u);
  EXPECT_EQ(wire.unsentBytes(), first.size() + expected.size());
  EXPECT_EQ(wire.next_layer().writes.size(), 1u);

  wire.next_layer().releaseOne();
  pump(io);
  ASSERT_EQ(wire.next_layer().writes.size(), 2u);
  EXPECT_EQ(wire.next_layer().writes[1], expected);
  EXPECT_EQ(wire.socketWrites(), 2u);
  wire.next_layer().releaseOne();
  pump(io);
  EXPECT_EQ(wire.unsentBytes(), 0u);
  bool drained = false;
  wire.afterDrain([&] { drained = true; });
  EXPECT_TRUE(drained);
}

// A writer that knows more frames follow holds them: they leave with its last one, in one write;
// letting go, a teardown or a full batch sends what waits.
TEST(WsWire, HeldFramesLeaveWithTheLastOne) {
  asio::io_context io;
  detail::Wire<HeldStream> wire(io);
  auto& writes = wire.next_layer().writes;
  auto write = [&](const std::string& bytes) {
    wire.async_write_some(asio::buffer(bytes),
                          [](error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  };
  auto finishWrite = [&] {
    wire.next_layer().releaseOne();
    pump(io);
  };
  wire.hold(true);
  write("a;");
  write("b;");
  pump(io);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(wire.unsentBytes(), 4u);
  wire.hold(false);
  write("c;");
  pump(io);
  EXPECT_EQ(writes, std::vector<std::string>{"a;b;c;"});
  finishWrite();

  wire.hold(true);
  write("d;");
  pump(io);
  wire.release();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], "d;");
  finishWrite();

  wire.hold(true);
  write("e;");
  pump(io);
  bool drained = false;
  wire.afterDrain([&] { drained = true; });
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_FALSE(drained);
  finishWrite();
  EXPECT_TRUE(drained);

  wire.hold(true);
  const std::string full(detail::kGatherLimit, 'x');
  write(full);
  write("f;");
  pump(io);
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_TRUE(writes[3] == full);
  wire.release();
  finishWrite();
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[4], "f;");
  finishWrite();
  EXPECT_EQ(wire.unsentBytes(), 0u);
}

TEST(WsWire, ALargeWriteWaitsForRoomAndKeepsEveryByte) {
  asio::io_context io;
  detail::Wire<HeldStream> wire(io);
  std::string big(3 * detail::kGatherLimit + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  bool done = false;
  asio::async_write(wire, asio::buffer(big), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, big.size());
    done = true;
  });
  bool drained = false;
  for (int rounds = 0; !done && rounds < 100; ++rounds) {
    pump(io);
    // Never more than the limit waiting beside the write in flight.
    EXPECT_LE(wire.unsentBytes(), 2 * detail::kGatherLimit);
    if (!wire.next_layer().held.empty()) wire.next_layer().releaseOne();
  }
  ASSERT_TRUE(done);
  wire.afterDrain([&] { drained = true; });
  pump(io);
  while (!wire.next_layer().held.empty()) {
    wire.next_layer().releaseOne();
    pump(io);
  }
  EXPECT_TRUE(drained);
  std::string written;
  for (const auto& w : wire.next_layer().writes) written += w;
  EXPECT_EQ(written.size(), big.size());
  EXPECT_TRUE(written == big);  // every byte, in order
}

TEST(WsWire, BytesReadWithTheRequestComeFirst) {
  asio::io_context io;
  detail::Wire<HeldStream> wire(io);
  wire.preload("abcdef");
  char buf[4];
  std::string got;
  error_code last;
  std::function<void()> readMore = [&] {
    wire.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t n) {
      got.append(buf, n);
      last = ec;
      if (!ec) readMore();
    });
  };
  readMore();
  io.run();
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(last, asio::error::eof);  // then the connection's own
}

// Runs the loop until `done`, for at most 20 seconds from the moment it was made.
std::function<bool(const std::function<bool()>&)> untilDone(asio::io_context& io) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  return [&io, deadline](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(std::chrono::milliseconds(20));
    return done();
  };
}

// Both directions over loopback: a burst queued at once arrives whole and in order, text and
// binary, small and larger than one gathered write.
TEST(WsLayer, BurstsArriveIntactAndInOrder) {
  // Compressed too: a large message leaves in fragments of one compressed message.
  for (bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflate" : "plain");
    asio::io_context io;
    std::vector<std::string> burst;
    for (int i = 0; i < 300; ++i) burst.push_back("{\"id\":" + std::to_string(i) + "}");
    burst.push_back(std::string(detail::kGatherLimit + 5, 'x'));
    burst.push_back("après: ünicode ✓");

    std::vector<std::string> atServer;
    std::shared_ptr<ServerSocket> server;
    auto listener = listen(io, {}, [&](std::shared_ptr<PendingUpgrade> pending) {
      EXPECT_EQ(pending->request().target, "/path?q=1");
      ServerHandlers handlers;
      handlers.onOpen = [&](const std::shared_ptr<ServerSocket>& socket) { server = socket; };
      handlers.onMessage = [&](ServerSocket& socket, std::string_view text) {
        atServer.emplace_back(text);
        if (atServer.size() == burst.size())
          for (std::size_t i = 0; i < burst.size(); ++i)
            i % 2 ? socket.sendBinary(burst[i]) : socket.sendText(burst[i]);
      };
      ServerOptions options;
      options.deflate = deflate;
      pending->accept(options, std::move(handlers));
    });

    std::vector<std::string> atClient;
    int closeCode = 0;
    bool open = false;
    ClientHandlers handlers;
    handlers.onOpen = [&] { open = true; };
    handlers.onMessage = [&](std::string text) { atClient.push_back(std::move(text)); };
    handlers.onClose = [&](int code, int) { closeCode = code; };
    auto client = connect(io, "ws://127.0.0.1:" + std::to_string(listener->port()) + "/path?q=1",
                          {}, {}, std::move(handlers));
    const auto runUntil = untilDone(io);
    ASSERT_TRUE(runUntil([&] { return open; }));
    for (std::size_t i = 0; i < burst.size(); ++i)
      i % 3 ? client->send(burst[i]) : client->sendBinary(burst[i]);
    EXPECT_GE(client->queuedBytes(), detail::kGatherLimit);
    ASSERT_TRUE(runUntil([&] { return atClient.size() == burst.size(); }));
    EXPECT_EQ(atServer, burst);
    EXPECT_EQ(atClient, burst);
    EXPECT_EQ(client->queuedBytes(), 0u);

    server->close(4001, "bitti");
    ASSERT_TRUE(runUntil([&] { return closeCode != 0; }));
    EXPECT_EQ(closeCode, 4001);
    EXPECT_EQ(client->closeReason(), "bitti");
    listener->close();
  }
}

// What a client sends right before it closes still arrives, ahead of the close.
TEST(WsLayer, FramesSentBeforeACloseArriveFirst) {
  asio::io_context io;
  std::vector<std::string> atServer;
  std::optional<int> peerCode;
  bool serverClosed = false;
  auto listener = listen(io, {}, [&](std::shared_ptr<PendingUpgrade> pending) {
    ServerHandlers handlers;
    handlers.onMessage = [&](ServerSocket&, std::string_view text) { atServer.emplace_back(text); };
    handlers.onClose = [&](ServerSocket& socket) {
      peerCode = socket.peerCloseCode();
      serverClosed = true;
    };
    pending->accept({}, std::move(handlers));
  });
  bool open = false;
  int closeCode = 0;
  ClientHandlers handlers;
  handlers.onOpen = [&] { open = true; };
  handlers.onClose = [&](int code, int) { closeCode = code; };
  auto client = connect(io, "ws://127.0.0.1:" + std::to_string(listener->port()) + "/", {}, {},
                        std::move(handlers));
  const auto runUntil = untilDone(io);
  ASSERT_TRUE(runUntil([&] { return open; }));
  const std::vector<std::string> last{"bir", "iki", std::string(detail::kGatherLimit + 3, 'y')};
  for (const auto& frame : last) client->send(frame);
  client->close(4000, "son");
  client->send("after the close");  // refused
  ASSERT_TRUE(runUntil([&] { return serverClosed && closeCode != 0; }));
  EXPECT_TRUE(atServer == last) << atServer.size() << " frames arrived";
  EXPECT_EQ(peerCode, 4000);
  listener->close();
}

// A server that completes the upgrade and then never reads: an office that stalled, or whose
// host vanished without a FIN.
struct SilentServer {
  explicit SilentServer(asio::io_context& io)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), ws(io) {
    acceptor.async_accept(ws.next_layer(), [this](error_code ec) {
      if (!ec) ws.async_accept([this](error_code ec2) { accepted = !ec2; });
    });
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  }

  asio::ip::tcp::acceptor acceptor;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws;
  bool accepted = false;
};

// A peer that answers no ping is given up after the idle time-out; one that takes nothing is
// given up once the queue passes its cap, rather than queueing without bound.
TEST(WsLayer, APeerThatTakesNothingIsGivenUp) {
  struct Case {
    const char* name;
    ClientOptions options;
    bool flood;
    const char* reason;
  };
  ClientOptions pings;
  pings.idleTimeout = std::chrono::milliseconds(1000);
  ClientOptions capped;
  capped.maxQueuedBytes = 1u << 20;
  for (const Case& c : {Case{"ping deadline", pings, false, kNoPongReason},
                        Case{"queue cap", capped, true, kQueueFullReason}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SilentServer server(io);
    bool open = false;
    int closeCode = 0;
    ClientHandlers handlers;
    handlers.onOpen = [&] { open = true; };
    handlers.onClose = [&](int code, int) { closeCode = code; };
    auto client = connect(io, server.url(), {}, c.options, std::move(handlers));
    const auto runUntil = untilDone(io);
    ASSERT_TRUE(runUntil([&] { return open && server.accepted; }));
    const std::string chunk(64u << 10, 'z');
    for (int i = 0; c.flood && closeCode == 0 && i < 4000; ++i) {
      client->send(chunk);
      io.poll();
      EXPECT_LE(client->queuedBytes(), c.options.maxQueuedBytes + 2 * chunk.size());
    }
    ASSERT_TRUE(runUntil([&] { return closeCode != 0; }));
    EXPECT_EQ(closeCode, 1006);
    EXPECT_EQ(client->closeReason(), c.reason);
  }
}

}  // namespace
}  // namespace vm::ws
