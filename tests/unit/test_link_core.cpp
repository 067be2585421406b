// The Qt-free core: integer conversion, TCP client against a fake device on
// loopback, the worker thread component, the input buffer and the receive
// core. This file also runs in the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "accept_queue.h"
#include "fake_device.h"
#include "input_buffer.h"
#include "int_conversion.h"
#include "receive_core.h"
#include "silent_resolver.h"
#include "under_wine.h"
#include "record_images.h"
#include "state_fold_cases.h"
#include "records.h"
#include "tcp_client.h"
#include "thread_component.h"

using namespace ostrak;
using namespace std::chrono_literals;
using test::Bytes;
using test::allCounters;
using test::counter;
using test::inputState;
using test::ioState;

// ---- integer conversion ------------------------------------------------------

TEST(StrToInt, AcceptsWhatTheEditBoxesMayHold) {
  const std::pair<const char*, std::int32_t> ok[] = {
      {"0", 0},           {"49153", 49153},        {" 300", 300},           {"   -1", -1},
      {"+7", 7},          {"-0", 0},               {"007", 7},              {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1}, {"70000", 70000},
  };
  for (const auto& [text, value] : ok) EXPECT_EQ(StrToInt(text), value) << '"' << text << '"';
}

TEST(StrToInt, RejectsAnythingElseAndNamesTheText) {
  const char* bad[] = {"", " ", "abc", "12 ", "300 ", "1 2", "+", "-", "+-1", "--1", "0x10", "1e3",
                       "2147483648", "-2147483649", "99999999999", "\t5", "5\n", "1,000", "１"};
  for (const char* text : bad) {
    try {
      StrToInt(text);
      ADD_FAILURE() << "accepted \"" << text << '"';
    } catch (const IntConversionError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + text), std::string::npos) << e.what();
    }
  }
  // A long paste is named by its start and the message stays short.
  try {
    StrToInt(std::string(10000, '7'));
    ADD_FAILURE();
  } catch (const IntConversionError& e) {
    EXPECT_LT(std::string(e.what()).size(), 100u);
  }
}

TEST(StrToInt, ALongTextIsCutOnACharacterBoundary) {
  // Letters of two, three and four bytes in UTF-8; 50 of each kind.
  for (const std::string letter : {"\u00e9", "\u20ac", "\U0001F600"}) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += letter;
    try {
      StrToInt(text);
      ADD_FAILURE();
    } catch (const IntConversionError& e) {
      const std::string m = e.what();
      const std::size_t open = m.find('\''), close = m.find("...'");
      ASSERT_NE(close, std::string::npos) << m;
      const std::string shown = m.substr(open + 1, close - open - 1);
      EXPECT_FALSE(shown.empty());
      EXPECT_EQ(shown.size() % letter.size(), 0u) << m;
      EXPECT_EQ(text.compare(0, shown.size(), shown), 0) << m;
    }
  }
}

// ---- TCP client ----------------------------------------------------------------

namespace {

struct Events {
  int connected = 0, disconnected = 0, lost = 0;
  void bind(TcpClient& c) {
    c.OnConnected = [this] { ++connected; };
    c.OnDisconnected = [this] { ++disconnected; };
    c.OnConnectionLost = [this] { ++lost; };
  }
};

// A client and a fake device on loopback, the client's events counted;
// connected unless told otherwise.
struct Link {
  test::FakeDevice dev;
  TcpClient c;
  Events ev;
  explicit Link(bool connect = true) {
    ev.bind(c);
    c.Host = "127.0.0.1";
    c.Port = dev.port();
    if (!connect) return;
    c.Connect();
    EXPECT_TRUE(dev.waitConnections(1));
  }
};

ClientError::Role roleOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ClientError& e) {
    return e.role();
  }
  ADD_FAILURE() << "no error";
  return ClientError::Role::Socket;
}

// Pumps until the connection closes or `timeout` passes.
bool pumpUntilClosed(TcpClient& c, std::chrono::milliseconds timeout = 3s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (c.Connected()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

Bytes drain(TcpClient& c) {
  Bytes out;
  c.inputBuffer().takeAll(out);
  return out;
}

}  // namespace

TEST(TcpClient, RefusesToConnectWithoutHostOrPortAndWhenConnected) {
  TcpClient c;
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.state(), TcpClient::State::NoHandler);
  c.Port = 1;
  EXPECT_EQ(roleOf([&] { c.Connect(); }), ClientError::Role::HostRequired);
  c.Host = "127.0.0.1";
  c.setPort(65536);  // keeps the low 16 bits: 0
  EXPECT_EQ(roleOf([&] { c.Connect(); }), ClientError::Role::PortRequired);

  test::FakeDevice dev;
  c.setPort(dev.port());
  c.Connect();
  EXPECT_EQ(roleOf([&] { c.Connect(); }), ClientError::Role::AlreadyConnected);
}

TEST(TcpClient, PortKeepsTheLow16Bits) {
  TcpClient c;
  const std::pair<std::int32_t, std::uint16_t> cases[] = {{70000, 4464}, {-1, 65535}, {65536, 0}, {49153, 49153}};
  for (auto [in, out] : cases) {
    c.setPort(in);
    EXPECT_EQ(c.Port, out) << in;
  }
}

TEST(TcpClient, ConnectFiresConnectedInsideWithAnEmptyBufferAndWrites) {
  test::FakeDevice dev;
  TcpClient c;
  c.Host = "localhost";  // looked up, IPv4 only
  c.Port = dev.port();
  bool inside = false;
  c.OnConnected = [&] {
    inside = c.state() == TcpClient::State::Open && c.inputBuffer().empty();
    c.Write(toBytes(makeOptions()));
  };
  c.Connect();
  EXPECT_TRUE(inside);
  ASSERT_TRUE(dev.waitReceived(16));
  const auto opts = encode(makeOptions());
  EXPECT_EQ(dev.received(), Bytes(opts.begin(), opts.end()));
}

TEST(TcpClient, PumpMovesReceivedBytesIntoTheInputBuffer) {
  Link l;
  auto& [dev, c, ev] = l;
  const Bytes sent = {1, 2, 3, 4, 5};
  dev.send(sent);
  Bytes got;
  for (int i = 0; i < 500 && got.size() < sent.size(); ++i) {
    EXPECT_TRUE(c.Connected());
    const Bytes more = drain(c);
    got.insert(got.end(), more.begin(), more.end());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(got, sent);
}

TEST(TcpClient, DisconnectSendsNothingAndFiresOnce) {
  Link l;
  auto& [dev, c, ev] = l;
  c.Disconnect();
  EXPECT_EQ(ev.disconnected, 1);
  EXPECT_EQ(ev.lost, 0);
  EXPECT_FALSE(c.Connected());
  c.Disconnect();  // already closed: nothing
  EXPECT_EQ(ev.disconnected, 1);
  EXPECT_TRUE(dev.waitEndOfStream());
  EXPECT_TRUE(dev.received().empty());
  EXPECT_EQ(roleOf([&] { c.Write(toBytes(makeReadInputs())); }), ClientError::Role::ConnectionClosed);
}

TEST(TcpClient, ReconnectStartsWithAnEmptyInputBuffer) {
  Link l;
  auto& [dev, c, ev] = l;
  dev.send(Bytes{9, 9, 9});
  for (int i = 0; i < 500 && c.inputBuffer().empty(); ++i) {
    c.Connected();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(c.inputBuffer().empty());
  c.Disconnect();
  std::size_t atConnect = 99;
  c.OnConnected = [&] { atConnect = c.inputBuffer().size(); };
  c.Connect();
  EXPECT_EQ(atConnect, 0u);
}

TEST(TcpClient, DeviceClosingOrResettingClosesOurSideOnce) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    Link l;
    auto& [dev, c, ev] = l;
    dev.send(Bytes{7, 7});
    reset ? dev.reset() : dev.close();
    ASSERT_TRUE(pumpUntilClosed(c));
    EXPECT_EQ(ev.lost, 1);
    EXPECT_EQ(ev.disconnected, 0);
    EXPECT_EQ(c.state(), TcpClient::State::ClosedByPeer);
    EXPECT_FALSE(c.Connected());  // unread bytes do not count as connected
    c.Disconnect();               // nothing more to do
    EXPECT_EQ(ev.disconnected, 0);
    EXPECT_EQ(roleOf([&] { c.Write(toBytes(makeReadInputs())); }), ClientError::Role::ConnectionClosed);
    EXPECT_EQ(ev.lost, 1);
  }
}

TEST(TcpClient, WriteAfterAResetFailsWithTheSocketErrorAndClosesOnce) {
  Link l;
  auto& [dev, c, ev] = l;
  dev.reset();
  // Not pumped: a write learns of the reset (once the system has taken it
  // in, which under load can take a while).
  std::optional<ClientError::Role> role;
  for (const auto end = std::chrono::steady_clock::now() + 5s; !role && std::chrono::steady_clock::now() < end;) {
    try {
      c.Write(Bytes(8, 0));
      std::this_thread::sleep_for(5ms);
    } catch (const ClientError& e) {
      role = e.role();
    }
  }
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, ClientError::Role::Socket);
  EXPECT_EQ(c.state(), TcpClient::State::ClosedByPeer);
  EXPECT_EQ(ev.lost, 1);
}

TEST(TcpClient, RefusedConnectionReportsTheSocketErrorAndCanBeRetried) {
  int port;
  {
    test::FakeDevice gone;
    port = gone.port();
  }
  TcpClient c;
  Events ev;
  ev.bind(c);
  c.Host = "127.0.0.1";
  c.setPort(port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      c.Connect();
      FAIL() << "connected to a closed port";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.role(), ClientError::Role::Socket);
      EXPECT_EQ(e.code(), net::kRefused);
    }
    EXPECT_EQ(c.state(), TcpClient::State::NoHandler);
    EXPECT_EQ(ev.connected + ev.disconnected + ev.lost, 0);
  }
}

// A connect gives up at its limit whether the device never answers (a
// listener whose queue is full: the system drops further connection
// requests, so a connect would wait for minutes) or its name is never
// looked up (a silent name server): the lookup counts against the limit.
TEST(TcpClient, ConnectGivesUpAtItsLimitWhetherTheDeviceOrItsNameServerIsSilent) {
  test::SilentResolver resolver;
  test::FakeDevice full(0, false);
  const test::FilledAcceptQueue filled(full.port());
  Link l(false);
  auto& [dev, c, ev] = l;
  const struct {
    const char* what;
    std::string host;
    std::uint16_t port;
    const char* named;  // in the error
  } cases[] = {
      {"full accept queue", "127.0.0.1", full.port(), "127.0.0.1"},
      {"silent name server", "device.invalid", dev.port(), "device.invalid"},
  };
  c.Lookup = resolver.lookup();
  c.ConnectTimeout = 300ms;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    c.Host = k.host;
    c.Port = k.port;
    const auto start = std::chrono::steady_clock::now();
    try {
      c.Connect();
      ADD_FAILURE() << "connected";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.role(), ClientError::Role::Socket);
      EXPECT_EQ(e.code(), net::kTimedOut);
      EXPECT_NE(std::string(e.what()).find(k.named), std::string::npos) << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(c.state(), TcpClient::State::NoHandler);
    EXPECT_EQ(ev.connected + ev.lost, 0);
  }
  c.Port = dev.port();

  // A later connection is not disturbed by the lookup that comes in late.
  c.Host = "127.0.0.1";  // dotted: no lookup
  c.Connect();
  ASSERT_TRUE(dev.waitConnections(1));
  resolver.release();
  ASSERT_TRUE(resolver.waitAnswered(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.state(), TcpClient::State::Open);
  EXPECT_EQ(ev.connected, 1);
  EXPECT_EQ(dev.connections(), 1);
  EXPECT_EQ(resolver.calls(), 1);

  // A lookup that answers in time is used.
  c.Disconnect();
  c.Host = "device.example";
  c.Connect();
  EXPECT_TRUE(dev.waitConnections(2));
  EXPECT_EQ(resolver.calls(), 2);
}

TEST(TcpClient, AWriteThatOnlyPartlyLeavesClosesTheConnection) {
  // The device completes the handshake and reads nothing: a large write
  // fills the buffers on both sides, and its rest can never leave.
  test::FakeDevice stuck(4, false);
  TcpClient c;
  Events ev;
  ev.bind(c);
  c.Host = "127.0.0.1";
  c.Port = stuck.port();
  c.WriteTimeout = 200ms;
  c.Connect();
  try {
    c.Write(Bytes(32 * 1024 * 1024, 0x5A));
    FAIL() << "32 MiB left for a device that reads nothing";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.role(), ClientError::Role::Socket);
    EXPECT_EQ(e.code(), net::kTimedOut);
  }
  EXPECT_EQ(c.state(), TcpClient::State::ClosedByPeer);
  EXPECT_EQ(ev.lost, 1);
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(roleOf([&] { c.Write(toBytes(makeReadInputs())); }), ClientError::Role::ConnectionClosed);
}

TEST(TcpClient, EveryCloseEndsTheStreamCleanlyAfterTheLastRequest) {
  // Unread bytes from the device wait in our socket when we close it, and
  // our last request still waits in our send queue (the device is busy and
  // reads nothing for a while): the device still gets every byte we wrote,
  // then end of stream, never a reset.
  enum class How { Disconnect, Destroy, DeviceHalfClose };
  for (const How how : {How::Disconnect, How::Destroy, How::DeviceHalfClose}) {
    SCOPED_TRACE(static_cast<int>(how));
    test::FakeDevice dev(16, true, 4096);
    auto c = std::make_unique<TcpClient>();
    c->Host = "127.0.0.1";
    c->Port = dev.port();
    c->Connect();
    ASSERT_TRUE(dev.waitConnections(1));
    // More than one pump takes in (Disconnect pumps once before closing),
    // all of it arrived: nothing more is on its way when we close.
    dev.send(Bytes(80 * 1024, 0x11));
    if (how == How::DeviceHalfClose) dev.halfClose();
    ASSERT_TRUE(dev.waitSent());
    dev.setReading(false);
    Bytes written;
    for (int i = 0; i < 24; ++i) {  // more than the device's receive buffer holds
      const Bytes piece(1024, static_cast<std::uint8_t>(i));
      c->Write(piece);
      written.insert(written.end(), piece.begin(), piece.end());
    }
    const Bytes request = toBytes(makeReadInputs());
    c->Write(request);
    written.insert(written.end(), request.begin(), request.end());
    switch (how) {
      case How::Disconnect: c->Disconnect(); break;
      case How::Destroy: c.reset(); break;
      case How::DeviceHalfClose: ASSERT_TRUE(pumpUntilClosed(*c, 10s)); break;
    }
    std::this_thread::sleep_for(50ms);
    dev.setReading(true);
    EXPECT_TRUE(dev.waitEndOfStream());
    EXPECT_FALSE(dev.resetByClient());
    EXPECT_EQ(dev.received().size(), written.size());
    EXPECT_TRUE(dev.received() == written);
  }
}

TEST(TcpClient, AFailingConnectedHandlerClosesAndPassesTheErrorOn) {
  Link l(false);
  auto& [dev, c, ev] = l;
  c.OnConnected = [] { throw std::runtime_error("handler failed"); };
  EXPECT_THROW(c.Connect(), std::runtime_error);
  EXPECT_EQ(ev.lost, 1);
  EXPECT_EQ(ev.disconnected, 0);
  EXPECT_EQ(c.state(), TcpClient::State::NoHandler);
  EXPECT_FALSE(c.Connected());
  ASSERT_TRUE(dev.waitConnections(1));
  EXPECT_TRUE(dev.waitEndOfStream());
}

TEST(TcpClient, WriteToADeviceThatReadsNothingTimesOutAndStaysOpen) {
  // It fills the loopback buffers one byte per send, millions of sends;
  // under Wine each send is a round trip to the wine server, and this would
  // take minutes.
  if (test::underWine()) GTEST_SKIP() << "too slow under Wine";
  test::FakeDevice stuck(4, false, 4096);  // completes the handshake, never reads
  TcpClient c;
  c.Host = "127.0.0.1";
  c.Port = stuck.port();
  c.WriteTimeout = 20ms;
  c.Connect();
  // One byte at a time: a write either leaves whole or not at all, so the
  // write that fails has sent nothing and the connection stays open.
  const Bytes one{0};
  int errors = 0;
  std::size_t sent = 0;
  for (; sent < 64 * 1024 * 1024 && errors == 0; ++sent) {
    try {
      c.Write(one);
    } catch (const ClientError& e) {
      EXPECT_EQ(e.role(), ClientError::Role::Socket);
      EXPECT_EQ(e.code(), net::kTimedOut);
      ++errors;
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(c.state(), TcpClient::State::Open);
  EXPECT_TRUE(c.Connected());
  std::printf("the send buffers took %zu bytes\n", sent - 1);
}

// ---- thread component --------------------------------------------------------

TEST(ThreadComponent, StartingTwiceRunsOneThread) {
  ThreadComponent t;
  std::mutex m;
  std::set<std::thread::id> ids;
  t.OnRun = [&](std::stop_token) {
    std::lock_guard lock(m);
    ids.insert(std::this_thread::get_id());
  };
  t.setActive(true);
  t.setActive(true);
  EXPECT_TRUE(t.active());
  std::this_thread::sleep_for(20ms);
  t.stopAndWait();
  EXPECT_EQ(t.starts(), 1u);
  EXPECT_EQ(ids.size(), 1u);
}

// A one-shot signal between threads. (A mutex and a condition variable
// rather than std::latch, whose wait hung now and then in the MinGW build.)
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ThreadComponent, StopLetsTheCycleInProgressFinishAndStartsNoOther) {
  ThreadComponent t;
  std::atomic<int> begun{0}, ended{0};
  Gate inCycle, release;
  t.OnRun = [&](std::stop_token) {
    if (begun++ == 0) inCycle.open();
    release.wait();
    ++ended;
  };
  t.setActive(true);
  inCycle.wait();
  t.setActive(false);  // returns at once, while the cycle is blocked
  EXPECT_FALSE(t.active());
  release.open();
  t.stopAndWait();
  EXPECT_EQ(begun.load(), 1);
  EXPECT_EQ(ended.load(), 1);
}

TEST(ThreadComponent, RestartRunsOnANewThread) {
  // Thread ids may be reused once a thread has ended, so each thread marks
  // itself through a thread-local set by OnBeforeRun.
  static thread_local int run = 0;
  ThreadComponent t;
  std::atomic<int> runs{0};
  std::mutex m;
  std::vector<int> cyclesOf;  // runs seen by cycles, in order, without repeats
  std::mutex idle;
  std::condition_variable woken;  // a cycle sleeps until it is told to stop
  t.OnBeforeRun = [&] { run = ++runs; };
  t.OnRun = [&](std::stop_token stop) {
    {
      std::lock_guard lock(m);
      if (cyclesOf.empty() || cyclesOf.back() != run) cyclesOf.push_back(run);
    }
    std::unique_lock lock(idle);
    woken.wait(lock, [&] { return stop.stop_requested(); });
  };
  t.OnStopRequested = [&] {
    std::lock_guard lock(idle);
    woken.notify_all();
  };
  const auto seen = [&](std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(m);
        if (cyclesOf.size() >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  t.setActive(true);
  ASSERT_TRUE(seen(1));
  t.setActive(false);
  t.setActive(true);  // waits for the first thread, then starts another
  ASSERT_TRUE(seen(2));
  t.stopAndWait();
  EXPECT_EQ(t.starts(), 2u);
  EXPECT_EQ(cyclesOf, (std::vector<int>{1, 2}));
}

TEST(ThreadComponent, AnErrorInACycleEndsTheThreadSilently) {
  ThreadComponent t;
  std::atomic<int> cycles{0};
  t.OnRun = [&](std::stop_token) {
    ++cycles;
    throw std::runtime_error("broken");
  };
  t.setActive(true);
  for (int i = 0; i < 500 && t.active(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(t.active());
  EXPECT_EQ(cycles.load(), 1);
  t.setActive(true);  // can be started again
  t.stopAndWait();
  EXPECT_EQ(t.starts(), 2u);
}

// ---- input buffer --------------------------------------------------------------

TEST(InputBuffer, WaitWakesOnBytesAndOnStop) {
  InputBuffer b;
  Bytes out;
  std::jthread producer([&] {
    std::this_thread::sleep_for(20ms);
    b.append(Bytes{1, 2});
  });
  std::stop_source never;
  EXPECT_TRUE(b.waitTakeAll(out, never.get_token()));
  EXPECT_EQ(out, (Bytes{1, 2}));
  EXPECT_TRUE(b.empty());

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    b.wake();
  });
  EXPECT_FALSE(b.waitTakeAll(out, stop.get_token()));
  EXPECT_TRUE(out.empty());
}

// ---- receive core ----------------------------------------------------------------

namespace {
// An update: the inputs, the outputs and counters 0 and 1; {} for unknown.
DeviceState update(std::optional<bool> in0, std::optional<bool> in1, std::optional<bool> out0,
                   std::optional<bool> out1, std::optional<std::uint32_t> c0, std::optional<std::uint32_t> c1) {
  DeviceState s;
  s.inputs = {in0, in1};
  s.outputs = {out0, out1};
  s.counters[0] = c0;
  s.counters[1] = c1;
  return s;
}
// The same, with counters 2 to 11 as test::allCounters sends them (1 to 10).
DeviceState withAllCounters(DeviceState s) {
  for (std::size_t n = 2; n < kCounterCount; ++n) s.counters[n] = static_cast<std::uint32_t>(n - 1);
  return s;
}
}  // namespace

TEST(ReceiveCore, RecordsSetTheirControls) {
  for (const auto& c : test::foldCases()) {
    SCOPED_TRACE(c.what);
    ReceiveDecoder d;
    EXPECT_EQ(d.feed(c.bytes), c.expected);
    EXPECT_EQ(d.feed({}).empty(), true);
  }
}

TEST(ReceiveCore, LaterRecordsWinAndEveryRecordOfABatchCounts) {
  ReceiveDecoder d;
  const Bytes batch = test::cat({ioState(3, 1), allCounters(5, 6), inputState(0), counter(1, 8)});
  std::vector<std::uint16_t> seen;
  const auto each = [&](const ReceivedRecord& r) {
    std::visit([&](const auto& x) { seen.push_back(x.header.record_type); }, r);
  };
  EXPECT_EQ(d.feed(batch, each), withAllCounters(update(false, false, true, false, 5u, 8u)));
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{REC_IO_STATE, REC_ALL_COUNTERS, REC_INPUT_STATE, REC_COUNTER}));
}

TEST(ReceiveCore, MailboxAsksForOneDeliveryUntilTaken) {
  UpdateMailbox box;
  EXPECT_TRUE(box.put(update(true, {}, {}, {}, {}, {})));
  EXPECT_FALSE(box.put(update({}, true, {}, {}, 1u, {})));
  EXPECT_FALSE(box.put(update(false, {}, {}, {}, 2u, {})));
  EXPECT_EQ(box.take(), update(false, true, {}, {}, 2u, {}));
  EXPECT_TRUE(box.take().empty());
  EXPECT_TRUE(box.put(update({}, {}, {}, {}, {}, 3u)));
}
