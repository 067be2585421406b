// The device simulator as a process: its answers as literal bytes through
// real sockets, its console, several clients, bad clients, and its exit.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "loopback.h"
#include "bytes.h"
#include "free_port.h"
#include "net.h"
#include "sim_process.h"

using ostrak::test::Bytes;
using ostrak::test::cat;
using namespace std::chrono_literals;
using ostrak::test::SimProcess;

namespace {

// Runs the simulator as a real process and checks it from both sides: the bytes on its sockets and
// the lines on its console. Peer is the client end of one connection; requests and expected
// replies are built with the helpers in hand, and reads return what arrived so that a mismatch
// shows as a byte difference. Each test starts its own SimProcess, so counters and outputs begin
// at zero. Console commands and socket requests travel separately, so a test that changes state on
// the console waits for the resulting console line before it asks over a socket.
class Peer {
 public:
  explicit Peer(std::uint16_t port) {
    fd_ = ostrak::net::openStream();
    if (ostrak::net::connect(fd_, ostrak::test::loopback(port)) != 0 && ostrak::net::waitConnected(fd_, 5000) <= 0)
      throw std::runtime_error("connect");
    // A finished wait does not yet mean a connection: a socket also becomes ready when its connect
    // fails, and the reason is then held as the pending error.
    if (ostrak::net::pendingError(fd_) != 0) throw std::runtime_error("connect");
  }
  ~Peer() { ostrak::net::close(fd_); }
  // Loops because one call may take only part of the bytes; rest shrinks by what was taken. A
  // failed ASSERT here returns from send only, so the calling test runs on and fails at its next
  // read as well.
  void send(const Bytes& b) {
    std::span<const std::uint8_t> rest(b);
    while (!rest.empty()) {
      const std::ptrdiff_t n = ostrak::net::send(fd_, rest);
      if (n > 0) {
        rest = rest.subspan(static_cast<std::size_t>(n));
        continue;
      }
      ASSERT_EQ(ostrak::net::lastError(), ostrak::net::kWouldBlock);
      // The result is not looked at: ready or timed out, the loop simply tries to send again.
      ostrak::net::pollOne(fd_, POLLOUT, 1000);
    }
  }
  // Reads exactly n bytes, or what came within the time.
  Bytes read(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    Bytes out;
    // One deadline covers the whole read, so a reply that trickles in cannot extend the time with
    // each piece.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ostrak::net::pollOne(fd_, POLLIN, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[4096];
      // Never asks for more than is still missing, so bytes of a following record stay in the
      // socket for the next read.
      const std::ptrdiff_t got = ostrak::net::recv(fd_, std::span(buf, std::min(sizeof buf, n - out.size())));
      // A close or an error ends the read early; the caller sees the short result in its
      // comparison.
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // True when the simulator has closed this connection.
  bool closedBySim(std::chrono::milliseconds timeout = 3s) {
    // Silence for the whole time counts as still open. A close makes the socket readable, which is
    // what ends the wait.
    if (ostrak::net::pollOne(fd_, POLLIN, static_cast<int>(timeout.count())) <= 0) return false;
    std::uint8_t b;
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed. If reply bytes are waiting, this takes one of them and returns false, so read
    // expected replies first.
    return ostrak::net::recv(fd_, std::span(&b, 1)) <= 0;
  }

 private:
  ostrak::net::Socket fd_ = ostrak::net::kNoSocket;
};

// Record images written out byte by byte, independent of the codec.
namespace hand {
using ostrak::test::header;
using ostrak::test::le32;
// The length is 8 header bytes + 2 + 4 + 4 + 40 = 58. Counter 0 therefore starts at byte 10 and
// counter 1 at byte 14.
Bytes allCounters(std::uint32_t c0, std::uint32_t c1) { return cat({header(0xB5, 58), {0, 0}, le32(c0), le32(c1), Bytes(40, 0)}); }

}  // namespace hand

// Laid out as header() does it: type 0x01F0 at bytes 4 and 5, length 16 at bytes 6 and 7, then two
// 32-bit values of 1, low byte first.
const Bytes kOptions = {0, 0, 0, 0, 0xF0, 0x01, 0x10, 0, 1, 0, 0, 0, 1, 0, 0, 0};

}  // namespace

TEST(Simulator, AnswersEveryRequestKind) {
  SimProcess sim;
  ASSERT_NE(sim.port(), 0);
  Peer p(sim.port());
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  };
  // The order matters, as all cases share one simulator and outputs carry over. A set request
  // holds a mask, then a value: mask 2 value 2 gives outputs 2, mask 1 value 1 gives 3, and mask 2
  // value 0 clears bit 1 and leaves 1.
  const Case cases[] = {
      {"read inputs", hand::header(0x01, 8), cat({hand::header(0x08, 12), {0, 0, 0, 0}})},
      {"read outputs", hand::header(0x21, 8), cat({hand::header(0x31, 14), {0, 0, 0, 0, 0, 0}})},
      {"output 1 on", cat({hand::header(0x09, 12), {2, 0, 2, 0}}), cat({hand::header(0x31, 14), {0, 0, 0, 0, 2, 0}})},
      {"output 0 on", cat({hand::header(0x09, 12), {1, 0, 1, 0}}), cat({hand::header(0x31, 14), {0, 0, 0, 0, 3, 0}})},
      {"output 1 off changes only bit 1", cat({hand::header(0x09, 12), {2, 0, 0, 0}}), cat({hand::header(0x31, 14), {0, 0, 0, 0, 1, 0}})},
      {"read outputs after setting", hand::header(0x21, 8), cat({hand::header(0x31, 14), {0, 0, 0, 0, 1, 0}})},
      {"read counter 1", cat({hand::header(0xB0, 10), {1, 0}}), cat({hand::header(0xB4, 14), {1, 0}, hand::le32(0)})},
      {"clear counter 0", cat({hand::header(0xC0, 10), {0, 0}}), cat({hand::header(0xB4, 14), {0, 0}, hand::le32(0)})},
      {"read all counters", hand::header(0xB1, 8), hand::allCounters(0, 0)},
      {"clear all counters", hand::header(0xC1, 8), hand::allCounters(0, 0)},
  };
  p.send(kOptions);  // accepted without a reply
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p.send(c.request);
    // Reads exactly the expected length, so a reply that is too long would shift into the next
    // case and fail there, or at the final empty read.
    EXPECT_EQ(p.read(c.reply.size()), c.reply);
  }
  EXPECT_TRUE(p.read(1, 200ms).empty());  // nothing more: the options record got no reply
  // One decoded line per record, both ways.
  EXPECT_TRUE(sim.waitFor("client 1 <- REC_OPTIONS length 16 option_1=1 option_2=1"));
  EXPECT_TRUE(sim.waitFor("client 1 <- REC_SET_OUTPUT length 12 mask=2 value=2"));
  EXPECT_TRUE(sim.waitFor("client 1 -> REC_IO_STATE length 14 input_bits=0 output_bits=3"));
}

TEST(Simulator, CountsRisingEdgesAndClears) {
  SimProcess sim;
  Peer p(sim.port());
  // Only a change from off to on counts: input 0 rises at the first and the last set, which makes
  // 2. Input 1 gets 4 pulses and then one more from the command without a number, which makes 5.
  for (const char* c : {"set 0 1", "set 0 1", "set 0 0", "set 0 1", "pulse 1 4", "pulse 1 "}) sim.command(c);
  ASSERT_TRUE(sim.waitFor("counters 2 5"));
  p.send(hand::header(0x01, 8));
  EXPECT_EQ(p.read(12), cat({hand::header(0x08, 12), {0, 0, 1, 0}}));  // input 0 is on
  p.send(hand::header(0xB1, 8));
  EXPECT_EQ(p.read(58), hand::allCounters(2, 5));
  p.send(cat({hand::header(0xC0, 10), {1, 0}}));
  EXPECT_EQ(p.read(14), cat({hand::header(0xB4, 14), {1, 0}, hand::le32(0)}));
  p.send(hand::header(0xB1, 8));
  // Clearing counter 1 must leave counter 0 at 2.
  EXPECT_EQ(p.read(58), hand::allCounters(2, 0));
  // Counters are 32 bits wide and wrap.
  sim.command("pulse 1 4294967295");
  // Counter 1 was cleared above, so it stands at 4294967295, the largest 32-bit value; two more
  // pulses take it to 0 and then 1.
  sim.command("pulse 1 2");
  ASSERT_TRUE(sim.waitFor("counters 2 1"));  // the console is read apart from the sockets
  p.send(cat({hand::header(0xB0, 10), {1, 0}}));
  EXPECT_EQ(p.read(14), cat({hand::header(0xB4, 14), {1, 0}, hand::le32(1)}));
  sim.command("bogus");
  EXPECT_TRUE(sim.waitFor("unknown command: bogus"));
}

TEST(Simulator, BadClientsDoNotDisturbAGoodOne) {
  SimProcess sim;
  Peer good(sim.port());
  good.send(kOptions);
  Peer garbage(sim.port()), zero(sim.port()), slow(sim.port());
  // Random-looking bytes with lengths that skip them as unknown types.
  garbage.send(cat({hand::header(0x7777, 20), Bytes(12, 0xAB), hand::header(0x0031, 14), Bytes(6, 0xCD)}));
  zero.send(hand::header(0x01, 0));
  EXPECT_TRUE(zero.closedBySim());  // a length below 8 closes that client only
  // One byte at a time still makes a request.
  const Bytes read = hand::header(0x21, 8);
  // The pauses let the simulator see the 8-byte header in pieces, so it has to keep a partial
  // record between reads.
  for (std::uint8_t b : read) {
    slow.send({b});
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(slow.read(14), cat({hand::header(0x31, 14), Bytes(6, 0)}));
  good.send(hand::header(0x01, 8));
  EXPECT_EQ(good.read(12), cat({hand::header(0x08, 12), Bytes(4, 0)}));
  // The skipped records were 20 = 8 + 12 and 14 = 8 + 6 bytes long, so their lengths lead exactly
  // to the start of this request.
  garbage.send(hand::header(0x01, 8));  // still served after the skipped records
  EXPECT_EQ(garbage.read(12), cat({hand::header(0x08, 12), Bytes(4, 0)}));
}

TEST(Simulator, TogglesItsInputsOnAPeriod) {
  SimProcess sim({"--listen", "127.0.0.1:0", "--toggle", "20"});
  // Room for about fifteen periods of 20 ms; the checks below ask for far fewer edges, so a slow
  // machine still passes.
  std::this_thread::sleep_for(300ms);
  Peer p(sim.port());
  p.send(hand::header(0xB1, 8));
  const Bytes all = p.read(58);
  // Must stop the test when the reply is short, since the lines below index into it. They look at
  // the low byte of each counter only.
  ASSERT_EQ(all.size(), 58u);
  EXPECT_GT(all[10], 1);  // counter 0 counted several edges
  EXPECT_GT(all[14], 0);
}

TEST(Simulator, ExitsCleanly) {
  {
    SimProcess sim;
    // A client stays connected here and below, so the exit is tested with an open connection.
    Peer p(sim.port());
    sim.command("quit");
    EXPECT_EQ(sim.wait(), 0);
  }
  // SIGTERM (Windows has no signal to send to another process).
  SimProcess sim;
  Peer p(sim.port());
  if (sim.signal(SIGTERM)) {
    EXPECT_TRUE(sim.waitFor("simulator stopped"));
    EXPECT_EQ(sim.wait(), 0);
  }
}

// Two kinds of failure have their own exit codes: 2 with the usage text for a bad command line, 1
// for a port that cannot be opened. Port 70000 is a bad command line because it exceeds 65535.
TEST(Simulator, RejectsBadOptionsAndABusyPort) {
  const std::vector<std::vector<std::string>> usage = {
      {"--bogus"}, {"--listen"}, {"--listen", "nohost"}, {"--listen", "127.0.0.1:70000"}, {"--toggle", "x"}};
  for (const auto& args : usage) {
    SimProcess sim(args);
    EXPECT_TRUE(sim.waitFor("usage:")) << args[0];
    EXPECT_EQ(sim.wait(), 2) << args[0];
  }
  SimProcess first;
  // first has to stay alive until second has ended, as it is what keeps the port busy.
  SimProcess second({"--listen", "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_TRUE(second.waitFor("cannot listen"));
  EXPECT_EQ(second.wait(), 1);
}

TEST(Simulator, ManyDevicesInOneProcessAreIndependent) {
  SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "3"});
  const auto ports = sim.ports(3);
  ASSERT_EQ(ports.size(), 3u);
  // One line a device, in order, before anything else.
  EXPECT_EQ(sim.output().rfind("listening on 127.0.0.1:", 0), 0u);
  EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 3u);
  Peer d0(ports[0]), d1(ports[1]), d2(ports[2]);
  d1.send(cat({hand::header(0x09, 12), {1, 0, 1, 0}}));  // output 0 on, device 1 only
  EXPECT_EQ(d1.read(14), cat({hand::header(0x31, 14), {0, 0, 0, 0, 1, 0}}));
  sim.command("@2 pulse 0 5");
  sim.command("@* set 1 1");
  sim.command("set 0 1");  // device 0
  // Device 0 has both inputs on after the last of the three commands.
  ASSERT_TRUE(sim.waitFor("inputs 1 1"));
  // The command for all devices gives each one edge on input 1. Input 0 differs: one edge on
  // device 0 from the command without a prefix, none on device 1, five on device 2.
  const std::pair<Peer*, Bytes> expected[] = {
      {&d0, hand::allCounters(1, 1)}, {&d1, hand::allCounters(0, 1)}, {&d2, hand::allCounters(5, 1)}};
  for (const auto& [peer, counters] : expected) {
    peer->send(hand::header(0xB1, 8));
    EXPECT_EQ(peer->read(58), counters);
  }
  d0.send(hand::header(0x21, 8));
  // Input bits come first, then output bits: 3 is both inputs on, and the outputs stay 0 although
  // device 1 switched one on.
  EXPECT_EQ(d0.read(14), cat({hand::header(0x31, 14), {0, 0, 3, 0, 0, 0}}));
  sim.command("@3 state");
  EXPECT_TRUE(sim.waitFor("no device 3 (devices are @0 to @2, or @* for all)"));
}

TEST(Simulator, ManyDevicesTakeConsecutivePortsFromAGivenOne) {
  const std::uint16_t first = ostrak::test::freePort();
  // Leaves room for first + 1 within 16 bits.
  if (first > 65000) GTEST_SKIP() << "no room above the free port";
  SimProcess sim({"--listen", "127.0.0.1:" + std::to_string(first), "--devices", "2"});
  const auto ports = sim.ports(2, 3s);
  // Only the first port was found free, so a neighbour in use is a matter of the machine and skips
  // the test. No further wait is needed, since ports() has already waited.
  if (ports.empty() && sim.waitFor("cannot listen", 0ms)) GTEST_SKIP() << "the next port is taken";
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{first, static_cast<std::uint16_t>(first + 1)}));
}

TEST(Simulator, TheConsoleRejectsNumbersItCannotReadWhole) {
  SimProcess sim;
  // Several of these begin with a valid number: read only as far as it goes, 1e3 would pulse once
  // and move a counter. The state asked for afterwards shows that nothing changed.
  for (const char* bad : {"pulse 0 0x10", "pulse 1 1e3", "set 0 1 1", "set 2 1", "pulse 0 -1", "set 0 +1", "@x state"})
    sim.command(bad);
  sim.command("state");
  ASSERT_TRUE(sim.waitFor("inputs 0 0, outputs 0 0, counters 0 0"));
  // The answer to state came after those to the bad commands, so their lines are already there and
  // need no waiting. The bad device prefix is left out because it gets a message of its own.
  for (const char* bad : {"pulse 0 0x10", "pulse 1 1e3", "set 0 1 1", "set 2 1", "pulse 0 -1", "set 0 +1"})
    EXPECT_TRUE(sim.waitFor(std::string("unknown command: ") + bad, 0ms)) << bad;
  EXPECT_TRUE(sim.waitFor("no device x", 0ms));
}

// A device can be taken off the network and hung from the console, one of
// many, without disturbing the others; and brought back on the same port.
TEST(Simulator, OneDeviceGoesOfflineOrFreezesAndComesBack) {
  SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "2"});
  const auto ports = sim.ports(2);
  ASSERT_EQ(ports.size(), 2u);
  // True when no connection comes about, whether it is refused with an error or gets no answer
  // within 3 seconds.
  const auto refused = [](std::uint16_t port) {
    const ostrak::net::Socket fd = ostrak::net::openStream();
    bool no = ostrak::net::connect(fd, ostrak::test::loopback(port)) != 0 &&
              (ostrak::net::waitConnected(fd, 3000) <= 0 || ostrak::net::pendingError(fd) != 0);
    ostrak::net::close(fd);
    return no;
  };
  {
    Peer d0(ports[0]), d1(ports[1]);
    sim.command("@1 offline");
    ASSERT_TRUE(sim.waitFor("device 1: inputs 0 0, outputs 0 0, counters 0 0 (offline)"));
    EXPECT_TRUE(d1.closedBySim());
    EXPECT_TRUE(refused(ports[1]));
    d0.send(hand::header(0x01, 8));  // the other one answers
    EXPECT_EQ(d0.read(12), cat({hand::header(0x08, 12), {0, 0, 0, 0}}));
    sim.command("@0 freeze");
    ASSERT_TRUE(sim.waitFor("(frozen)"));
    d0.send(hand::header(0x01, 8));
    EXPECT_TRUE(d0.read(1, 300ms).empty()) << "a frozen device answers nothing";
    // Frozen differs from offline: the connection stays open and merely silent.
    EXPECT_FALSE(d0.closedBySim(0ms));
    sim.command("@0 thaw");
    // Changes the state after the thaw so that the expected reply, input bits 2, differs from an
    // answer to the earlier request given before this command, which would carry 0.
    sim.command("@0 set 1 1");
    ASSERT_TRUE(sim.waitFor("device 0: inputs 0 1"));
    d0.send(hand::header(0x01, 8));  // what came while frozen was dropped, not answered late
    EXPECT_EQ(d0.read(12), cat({hand::header(0x08, 12), {0, 0, 2, 0}}));
  }
  sim.command("@1 online");
  // The line break is essential: without it the text would also match the earlier line that goes
  // on with (offline).
  ASSERT_TRUE(sim.waitFor("device 1: inputs 0 0, outputs 0 0, counters 0 0\n"));
  Peer again(ports[1]);
  again.send(hand::header(0x21, 8));
  EXPECT_EQ(again.read(14), cat({hand::header(0x31, 14), {0, 0, 0, 0, 0, 0}}));
}
