// The device session, with no Qt: connect, commands, the polling tick and
// the real receive worker, against a fake device on loopback. This file
// also runs in the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "device_session.h"
#include "fake_device.h"
#include "int_conversion.h"
#include "record_images.h"

using namespace ostrak;
using namespace std::chrono_literals;
using test::Bytes;
using test::image;

namespace {

// A session connected to a fake device, with its hooks counted and what
// its worker hands over collected as the window would.
struct Connected {
  test::FakeDevice dev;
  std::atomic<int> connectedHooks{0}, disconnectedHooks{0}, updateCalls{0};
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint16_t> recordTypes;  // every record the worker saw
  DeviceSession s;  // last: its worker, which uses the members above, goes first

  explicit Connected(bool connect = true) {
    s.OnConnected = [this] { ++connectedHooks; };
    s.OnDisconnected = [this] { ++disconnectedHooks; };
    s.OnUpdate = [this] {
      ++updateCalls;
      cv.notify_all();
    };
    s.OnRecord = [this](const ReceivedRecord& r) {
      std::lock_guard lock(m);
      std::visit([&](const auto& x) { recordTypes.push_back(x.header.record_type); }, r);
    };
    if (connect) this->connect();
  }
  void connect() {
    const int before = dev.connections();
    s.connect("127.0.0.1", std::to_string(dev.port()));
    EXPECT_TRUE(dev.waitConnections(before + 1));
    EXPECT_TRUE(dev.waitReceived(TOptionsRecord::kSize, 5s, before));
  }
  // Pumps as the window's ticks do and merges what the worker hands over,
  // until `done` holds for the merged state or `timeout` passes.
  DeviceState pumpUntil(const std::function<bool(const DeviceState&)>& done, std::chrono::seconds timeout = 10s) {
    DeviceState shown;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(shown) && std::chrono::steady_clock::now() < end) {
      s.pump(5ms);
      shown.merge(s.takeUpdate());
    }
    return shown;
  }
  // What the device received after the options record.
  Bytes requests() const {
    Bytes b = dev.received();
    return b.size() <= 16 ? Bytes{} : Bytes(b.begin() + 16, b.end());
  }
};

}  // namespace

TEST(DeviceSession, ConnectStartsTheWorkerRunsTheHookThenWritesTheOptionsRecord) {
  Connected c(false);
  bool workerRanFirst = false;
  std::size_t writtenBefore = 99;
  c.s.OnConnected = [&] {
    workerRanFirst = c.s.receiveWorker().active();
    writtenBefore = c.dev.received().size();
  };
  c.connect();
  EXPECT_TRUE(workerRanFirst);
  EXPECT_EQ(writtenBefore, 0u);
  EXPECT_EQ(c.dev.received(), image(makeOptions()));
  EXPECT_TRUE(c.s.connected());
}

TEST(DeviceSession, ConnectTakesTheHostBeforeConvertingThePort) {
  DeviceSession s;
  EXPECT_THROW(s.connect("device.example", "12 "), IntConversionError);
  EXPECT_EQ(s.client().Host, "device.example");
  EXPECT_EQ(s.client().state(), TcpClient::State::NoHandler);
  try {
    s.connect("127.0.0.1", "65536");  // low 16 bits: 0
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.role(), ClientError::Role::PortRequired);
  }
}

TEST(DeviceSession, EachCommandWritesItsRecord) {
  Connected c;
  struct Case {
    std::function<void(DeviceSession&)> call;
    Bytes bytes;
  };
  const Case cases[] = {
      {[](DeviceSession& s) { s.setOutput(0, true); }, image(makeSetOutput(1, true))},
      {[](DeviceSession& s) { s.setOutput(1, false); }, image(makeSetOutput(2, false))},
      {[](DeviceSession& s) { s.readOutputs(); }, image(makeReadOutputs())},
      {[](DeviceSession& s) { s.readInputs(); }, image(makeReadInputs())},
      {[](DeviceSession& s) { s.readCounter(1); }, image(makeCounterRequest(REC_READ_COUNTER, 1))},
      {[](DeviceSession& s) { s.clearCounter(0); }, image(makeCounterRequest(REC_CLEAR_COUNTER, 0))},
      {[](DeviceSession& s) { s.readCounter(11); }, image(makeCounterRequest(REC_READ_COUNTER, 11))},
      {[](DeviceSession& s) { s.readAllCounters(); }, image(makeAllCountersRequest(REC_READ_ALL_COUNTERS))},
      {[](DeviceSession& s) { s.clearAllCounters(); }, image(makeAllCountersRequest(REC_CLEAR_ALL_COUNTERS))},
  };
  Bytes expected;
  std::vector<Bytes> traced;
  c.s.OnSend = [&](std::span<const std::uint8_t> b) { traced.emplace_back(b.begin(), b.end()); };
  for (const auto& k : cases) {
    k.call(c.s);
    expected.insert(expected.end(), k.bytes.begin(), k.bytes.end());
  }
  EXPECT_THROW(c.s.setOutput(2, true), std::invalid_argument);  // no output 2: nothing sent
  ASSERT_TRUE(c.dev.waitReceived(16 + expected.size()));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.requests(), expected);
  ASSERT_EQ(traced.size(), std::size(cases));
  EXPECT_EQ(traced.front(), cases[0].bytes);
}

TEST(DeviceSession, TickPumpsAndSendsTheAskedRequestsInOrder) {
  const Bytes outputs = image(makeReadOutputs()), inputs = image(makeReadInputs()),
              counters = image(makeAllCountersRequest(REC_READ_ALL_COUNTERS));
  struct Case {
    DeviceSession::Polling polling;
    Bytes perTick;
  };
  const Case cases[] = {
      {{true, true, true}, test::cat({outputs, inputs, counters})},
      {{false, false, true}, counters},
      {{false, true, true}, test::cat({inputs, counters})},
      {{true, false, false}, outputs},
      {{false, false, false}, {}},
  };
  for (const auto& k : cases) {
    Connected c;
    for (int i = 0; i < 3; ++i) c.s.tick(k.polling);
    const Bytes expected = test::cat({k.perTick, k.perTick, k.perTick});
    c.dev.waitReceived(16 + expected.size());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c.requests(), expected);
  }
  // The tick is also the pump: a record the device sent is taken in.
  Connected c;
  c.dev.send(test::counter(0, 5));
  const auto shown = c.pumpUntil([](const DeviceState& u) { return u.counters[0].has_value(); });
  EXPECT_EQ(shown.counters[0], 5u);
}

TEST(DeviceSession, TheWorkerHandsOverTheLatestStateOfAFloodInRaggedChunks) {
  Connected c;
  Bytes stream;
  constexpr std::uint32_t kRecords = 20000;
  for (std::uint32_t i = 1; i <= kRecords; ++i) {
    const Bytes b = i % 2 ? test::allCounters(i, ~i) : test::ioState(i & 3, (i >> 2) & 3);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  std::jthread sender([&] {
    std::size_t pos = 0, step = 1;
    while (pos < stream.size()) {
      const std::size_t n = std::min(step, stream.size() - pos);
      c.dev.send(std::span(stream).subspan(pos, n));
      pos += n;
      step = step * 7 % 6133 + 1;
    }
  });
  const DeviceState shown =
      c.pumpUntil([](const DeviceState& u) { return u.counters[0] == kRecords - 1; }, 30s);
  sender.join();
  EXPECT_EQ(shown.counters[0], kRecords - 1);
  EXPECT_EQ(shown.counters[1], ~(kRecords - 1));
  EXPECT_EQ(shown.inputs[0], (kRecords & 1) != 0);
  EXPECT_EQ(shown.outputs[0], ((kRecords >> 2) & 1) != 0);
  EXPECT_GT(c.updateCalls.load(), 0);
  std::lock_guard lock(c.m);
  EXPECT_EQ(c.recordTypes.size(), kRecords);  // every record seen, none torn
}

TEST(DeviceSession, DisconnectAndReconnectStartAfreshOnANewWorker) {
  Connected c;
  c.dev.send(test::prefix(test::inputState(1), 5));  // the start of a record, then the connection ends
  c.pumpUntil([](const DeviceState&) { return false; }, 1s);
  c.s.disconnect();
  EXPECT_EQ(c.disconnectedHooks.load(), 1);
  EXPECT_FALSE(c.s.receiveWorker().active());
  EXPECT_FALSE(c.s.connected());
  c.s.disconnect();  // already closed: nothing
  EXPECT_EQ(c.disconnectedHooks.load(), 1);

  c.connect();
  EXPECT_EQ(c.connectedHooks.load(), 2);
  EXPECT_EQ(c.s.receiveWorker().starts(), 2u);
  EXPECT_EQ(c.dev.received(1), image(makeOptions()));
  c.dev.send(test::inputState(2));  // read alone, not after the five old bytes
  const auto shown = c.pumpUntil([](const DeviceState& u) { return u.inputs[1].has_value(); });
  EXPECT_EQ(shown.inputs[0], false);
  EXPECT_EQ(shown.inputs[1], true);
}

TEST(DeviceSession, TheDeviceClosingRunsTheDisconnectedHookOnce) {
  for (const bool reset : {false, true}) {
    Connected c;
    reset ? c.dev.reset() : c.dev.close();
    c.pumpUntil([&](const DeviceState&) { return !c.s.client().Connected() && c.disconnectedHooks > 0; }, 5s);
    EXPECT_EQ(c.disconnectedHooks.load(), 1);
    EXPECT_FALSE(c.s.receiveWorker().active());
    try {
      c.s.readInputs();
      ADD_FAILURE() << "wrote to a closed connection";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.role(), ClientError::Role::ConnectionClosed);
    }
  }
}

TEST(DeviceSession, AFailingConnectedHookLeavesTheSessionClosed) {
  Connected c(false);
  c.s.OnConnected = [] { throw std::runtime_error("hook failed"); };
  EXPECT_THROW(c.connect(), std::runtime_error);
  EXPECT_EQ(c.disconnectedHooks.load(), 1);
  EXPECT_FALSE(c.s.receiveWorker().active());
  EXPECT_FALSE(c.s.connected());
  ASSERT_TRUE(c.dev.waitConnections(1));
  EXPECT_TRUE(c.dev.waitEndOfStream());
  EXPECT_TRUE(c.dev.received().empty());  // no options record after a failed hook
}

TEST(DeviceSession, ShutdownWhileRecordsStreamInEndsPromptly) {
  test::FakeDevice dev;
  std::atomic<bool> stop{false};
  std::jthread flood;  // outlives the session: a send blocked on a full buffer fails once it has gone
  {
    DeviceSession s;
    std::atomic<int> updates{0};
    s.OnUpdate = [&] { ++updates; };
    s.connect("127.0.0.1", std::to_string(dev.port()));
    ASSERT_TRUE(dev.waitConnections(1));
    flood = std::jthread([&] {
      const Bytes burst = test::cat({test::ioState(1, 2), test::allCounters(5, 6), test::counter(0, 7)});
      try {
        while (!stop) dev.send(burst);
      } catch (const std::exception&) {
        // the client has gone
      }
    });
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end && updates == 0) s.pump(5ms);
    for (int i = 0; i < 20; ++i) s.pump(1ms);
    EXPECT_GT(updates.load(), 0);
    stop = true;
  }  // the worker is stopped and joined, the connection closed
  flood.join();
  EXPECT_TRUE(dev.waitEndOfStream());
}
