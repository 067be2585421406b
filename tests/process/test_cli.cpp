// The command-line tool `ostrak` as a process: against the simulator for
// every command and format, against the fake device for the exact bytes on
// the wire and for faults, and with bad arguments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "accept_queue.h"
#include "closing_listener.h"
#include "commands.h"
#include "child_process.h"
#include "fake_device.h"
#include "record_images.h"
#include "sim_process.h"
#include "under_wine.h"

#ifndef OSTRAK_CLI_PATH
#error "OSTRAK_CLI_PATH must name the ostrak executable"
#endif

using namespace ostrak;
using namespace std::chrono_literals;
using test::Bytes;
using test::ChildProcess;
using test::image;
using Json = nlohmann::json;

namespace {

// What one finished child process left behind: its exit code and all it wrote to standard output
// and standard error, kept apart so that a test can require one of them to be empty.
struct Result {
  int code;
  std::string out, err;
};

// Starts the program, waits for it to end and only then copies the two streams, so a test sees the
// complete output. A test that must act while the program runs uses ChildProcess directly. The
// arguments go over as a list without a shell; tests that need a pipe, a redirection or ulimit
// pass "/bin/sh" as the program.
Result run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
           const std::string& program = OSTRAK_CLI_PATH) {
  ChildProcess p(program, args, env);
  const int code = p.wait();
  return {code, p.out, p.err};
}

// Puts the port in front of what is there, so the option stands before the command words: {"read",
// "inputs"} with port 5000 becomes --port 5000 read inputs.
std::vector<std::string> withPort(std::uint16_t port, std::vector<std::string> args) {
  args.insert(args.begin(), {"--port", std::to_string(port)});
  return args;
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a", and "a\n\n" gives "a" and
// an empty line. A size check on the result therefore also requires the last line to be
// terminated.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Builds the expected counters for both layouts: {3, 1} gives "counter0=3 counter1=1" when named
// with a blank between, and "3,1" when unnamed with a comma. The separator goes before every value
// but the first, so nothing trails.
std::string counterList(const std::vector<std::uint32_t>& values, const char* sep, bool named) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += sep;
    s += (named ? "counter" + std::to_string(i) + "=" : std::string()) + std::to_string(values[i]);
  }
  return s;
}

// The twelve CSV column names, counter0 to counter11, without a newline, so that callers can put
// other columns in front.
std::string counterHeader() {
  std::string s;
  for (int i = 0; i < 12; ++i) s += (i ? ",counter" : "counter") + std::to_string(i);
  return s;
}

}  // namespace

// Against the simulator: inputs 0 1, counters 3 and 1 (set 1 1 is a rising
// edge on input 1), outputs off until switched.
TEST(Cli, EveryCommandInEveryFormat) {
  test::SimProcess sim;
  ASSERT_NE(sim.port(), 0);
  sim.command("set 1 1");
  sim.command("pulse 0 3");
  // Both commands must have taken effect before the first read, or the cases below would race the
  // simulator and see older counters.
  ASSERT_TRUE(sim.waitFor("counters 3 1"));
  const std::vector<std::uint32_t> counted = {3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint32_t> cleared(12, 0);
  struct Case {
    std::vector<std::string> command;
    std::string text;
    Json json;
    std::string csv;  // header and row
  };
  // The cases share one simulator, so their order matters: the plain reads come before the switch
  // and the clears that change what they expect. Each case also runs three times, once for each
  // format, so a command here must leave the same state when repeated. Switching on and clearing
  // do; a toggle would not.
  const Case cases[] = {
      {{"read", "inputs"}, "input0=0 input1=1", {{"input0", false}, {"input1", true}}, "input0,input1\n0,1\n"},
      {{"read", "outputs"},
       "input0=0 input1=1 output0=0 output1=0",
       {{"input0", false}, {"input1", true}, {"output0", false}, {"output1", false}},
       "input0,input1,output0,output1\n0,1,0,0\n"},
      {{"read", "counter", "0"}, "counter0=3", {{"counter", 0}, {"value", 3}}, "counter0\n3\n"},
      {{"read", "counter", "01"}, "counter1=1", {{"counter", 1}, {"value", 1}}, "counter1\n1\n"},  // decimal, not octal
      {{"read", "counter", "010"}, "counter10=0", {{"counter", 10}, {"value", 0}}, "counter10\n0\n"},
      {{"read", "counters"}, counterList(counted, " ", true), {{"counters", counted}},
       counterHeader() + "\n" + counterList(counted, ",", false) + "\n"},
      {{"set", "output", "1", "on"},
       "input0=0 input1=1 output0=0 output1=1",
       {{"input0", false}, {"input1", true}, {"output0", false}, {"output1", true}},
       "input0,input1,output0,output1\n0,1,0,1\n"},
      {{"clear", "counter", "0"}, "counter0=0", {{"counter", 0}, {"value", 0}}, "counter0\n0\n"},
      {{"clear", "counters"}, counterList(cleared, " ", true), {{"counters", cleared}},
       counterHeader() + "\n" + counterList(cleared, ",", false) + "\n"},
  };
  for (const auto& c : cases) {
    const std::string what = c.command[0] + " " + c.command[1];
    SCOPED_TRACE(what);
    for (const char* format : {"text", "json", "csv"}) {
      std::vector<std::string> args = withPort(sim.port(), c.command);
      args.insert(args.begin(), {"--format", format});
      const Result r = run(args);
      // A failed run ends the test here, because its output may not be JSON and later cases build
      // on the state this one should have left.
      ASSERT_EQ(r.code, 0) << format << ": " << r.err;
      EXPECT_EQ(r.err, "");
      if (std::string(format) == "text") {
        EXPECT_EQ(r.out, c.text + "\n");
      }
      if (std::string(format) == "csv") {
        EXPECT_EQ(r.out, c.csv);
      }
      if (std::string(format) == "json") {
        // JSON output has to be a single line. The comparison after it is between parsed values,
        // so the order of the keys does not matter here.
        ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
        EXPECT_EQ(Json::parse(r.out), c.json) << r.out;
      }
    }
  }
}

// The exact bytes on the wire: the options record first, then the command,
// then the read that follows it; the device answers only then.
TEST(Cli, SendsTheOptionsRecordTheCommandAndItsRead) {
  test::FakeDevice dev;
  const Bytes options = image(makeOptions());
  struct Case {
    std::vector<std::string> command;
    Bytes sent;
    Bytes answer;
    std::string out;
  };
  // State arguments are bit masks, bit 0 for number 0: ioState(1, 2) means input 0 on and output 1
  // on. makeSetOutput takes a mask as well, so output 0 is 1 and output 1 is 2. allCounters takes
  // the first two values and fills the other ten with 1 to 10. Counter 11 at 4294967295 checks
  // that the largest 32-bit value is printed unsigned.
  const Case cases[] = {
      {{"read", "inputs"}, image(makeReadInputs()), test::inputState(2), "input0=0 input1=1\n"},
      {{"read", "outputs"}, image(makeReadOutputs()), test::ioState(1, 2), "input0=1 input1=0 output0=0 output1=1\n"},
      {{"read", "counter", "11"}, image(makeCounterRequest(REC_READ_COUNTER, 11)), test::counter(11, 4294967295u),
       "counter11=4294967295\n"},
      {{"read", "counters"}, image(makeAllCountersRequest(REC_READ_ALL_COUNTERS)), test::allCounters(7, 8),
       "counter0=7 counter1=8 counter2=1 counter3=2 counter4=3 counter5=4 counter6=5 counter7=6 counter8=7 "
       "counter9=8 counter10=9 counter11=10\n"},
      {{"set", "output", "0", "on"}, test::cat({image(makeSetOutput(1, true)), image(makeReadOutputs())}),
       test::ioState(0, 1), "input0=0 input1=0 output0=1 output1=0\n"},
      {{"set", "output", "1", "off"}, test::cat({image(makeSetOutput(2, false)), image(makeReadOutputs())}),
       test::ioState(0, 0), "input0=0 input1=0 output0=0 output1=0\n"},
      // On and off in any case, as the bridge takes them.
      {{"set", "output", "1", "ON"}, test::cat({image(makeSetOutput(2, true)), image(makeReadOutputs())}),
       test::ioState(0, 2), "input0=0 input1=0 output0=0 output1=1\n"},
      {{"set", "output", "0", "Off"}, test::cat({image(makeSetOutput(1, false)), image(makeReadOutputs())}),
       test::ioState(0, 0), "input0=0 input1=0 output0=0 output1=0\n"},
      {{"clear", "counter", "1"},
       test::cat({image(makeCounterRequest(REC_CLEAR_COUNTER, 1)), image(makeCounterRequest(REC_READ_COUNTER, 1))}),
       test::counter(1, 0), "counter1=0\n"},
      {{"clear", "counters"},
       test::cat({image(makeAllCountersRequest(REC_CLEAR_ALL_COUNTERS)),
                  image(makeAllCountersRequest(REC_READ_ALL_COUNTERS))}),
       test::allCounters(0, 0),
       "counter0=0 counter1=0 counter2=1 counter3=2 counter4=3 counter5=4 counter6=5 counter7=6 counter8=7 "
       "counter9=8 counter10=9 counter11=10\n"},
  };
  // One fake device serves all the runs and each run opens its own connection, so the index picks
  // the connection whose bytes and ending are checked.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command[1]);
    ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), c.command));
    const Bytes expected = test::cat({options, c.sent});
    ASSERT_TRUE(dev.waitConnections(index + 1));
    // Nothing is answered until every expected byte is in. For a switch that is 16 + 12 + 8 = 36
    // bytes, so the tool has to send its read without waiting for a reply to the switch; if it
    // waited, this would time out.
    ASSERT_TRUE(dev.waitReceived(expected.size(), 5s, index));
    dev.send(c.answer);
    EXPECT_EQ(p.wait(), 0) << p.err;
    EXPECT_EQ(p.out, c.out);
    EXPECT_TRUE(dev.waitEndOfStream(5s, index));  // closed after the answer, cleanly
    EXPECT_FALSE(dev.resetByClient(index));
    // Compared only after the end of the stream, so that surplus bytes sent after the answer would
    // show up too.
    EXPECT_EQ(dev.received(index), expected);
    ++index;
  }
}

// The tool has to pick its own answer out of the stream: the record must be of the right kind and
// also carry the counter number that was asked for.
TEST(Cli, OtherRecordsAndGarbageBeforeTheAnswerArePassedOver) {
  test::FakeDevice dev;
  ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), {"--format", "json", "read", "counter", "1"}));
  // The options record has 16 bytes and the request for one counter 10.
  ASSERT_TRUE(dev.waitReceived(16 + 10));
  // In turn: the right kind with the wrong number, two other kinds, an unknown type whose length
  // 20 covers its 8-byte header and 12 bytes of body, and a counter header whose length 3 is less
  // than a header. The unknown record must be skipped whole, and the broken one must not stop the
  // search. Of the two matching answers the first one, 42, counts.
  dev.send(test::cat({test::counter(0, 5), test::allCounters(9, 9), test::inputState(3), test::header(0x0777, 20),
                      Bytes(12, 0xAB), test::header(REC_COUNTER, 3), Bytes(10, 0), test::counter(1, 42),
                      test::counter(1, 43)}));
  EXPECT_EQ(p.wait(), 0) << p.err;
  EXPECT_EQ(Json::parse(p.out), (Json{{"counter", 1}, {"value", 42}}));
}

TEST(Cli, ConnectionAndDeviceFailuresExitWithOne) {
  int refusedPort;
  {
    test::FakeDevice gone;
    // The listener is destroyed at the end of this block and only its number is kept, so the next
    // connection to that port is refused.
    refusedPort = gone.port();
  }
  {
    SCOPED_TRACE("refused");
    const Result r = run(withPort(static_cast<std::uint16_t>(refusedPort), {"read", "inputs"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ostrak: 127.0.0.1:" + std::to_string(refusedPort) + ": connection refused\n");
  }
  {
    SCOPED_TRACE("never answers");
    test::FakeDevice silent;
    const auto start = std::chrono::steady_clock::now();
    const Result r = run(withPort(silent.port(), {"--timeout", "300", "read", "outputs"}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ostrak: 127.0.0.1:" + std::to_string(silent.port()) + ": no I/O-state record within 300 ms\n");
    // The lower bound shows that the tool waited out the whole time it was given, the upper one
    // that --timeout really shortens the wait.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }
  {
    SCOPED_TRACE("closes in the middle of its answer");
    test::FakeDevice dev;
    ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), {"read", "inputs"}));
    ASSERT_TRUE(dev.waitReceived(16 + 8));
    // Six bytes are less than the 8-byte header, so no record is complete when the connection
    // closes. The tool must report the close and print nothing of the fragment.
    dev.send(test::prefix(test::inputState(1), 6));
    dev.close();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "ostrak: 127.0.0.1:" + std::to_string(dev.port()) +
                         ": the device closed the connection before answering\n");
  }
  {
    SCOPED_TRACE("accepts and closes at once: one message, run after run");
    test::FakeDevice dev;
    std::set<std::string> messages;
    for (int i = 0; i < 6; ++i) {
      ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), {"read", "inputs"}));
      ASSERT_TRUE(dev.waitConnections(i + 1));
      // Even runs end with an orderly close and odd ones with a reset. The set afterwards must
      // hold exactly one text, so the user reads the same message whichever of the two the system
      // reports.
      if (i % 2 == 0) dev.close(); else dev.reset();
      EXPECT_EQ(p.wait(), 1);
      messages.insert(p.err);
    }
    EXPECT_EQ(messages, (std::set<std::string>{"ostrak: 127.0.0.1:" + std::to_string(dev.port()) +
                                               ": the device closed the connection before answering\n"}));
  }
  {
    SCOPED_TRACE("a switch sent whose read-back does not come");
    test::FakeDevice silent;
    // With 1 ms to wait, the read-back is certain to be missing. The message has to say that the
    // switch was sent, since the output may have changed although the command failed.
    const Result r = run(withPort(silent.port(), {"--timeout", "1", "set", "output", "0", "off"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ostrak: 127.0.0.1:" + std::to_string(silent.port()) +
                         ": set output 0 off was sent, but no I/O-state record came back within 1 ms\n");
  }
  {
    SCOPED_TRACE("the read-back shows the output not switched");
    test::FakeDevice dev;
    ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), {"set", "output", "1", "on"}));
    // Options 16, switch 12 and read 8 bytes: the state is sent only after the tool has asked for
    // it.
    ASSERT_TRUE(dev.waitReceived(16 + 12 + 8));
    dev.send(test::ioState(0, 1));  // output 0 on, output 1 still off
    EXPECT_EQ(p.wait(), 1);
    // The state is still printed, because it is what the device reported; the failure shows in the
    // exit code and on standard error.
    EXPECT_EQ(p.out, "input0=0 input1=0 output0=1 output1=0\n");
    EXPECT_EQ(p.err, "ostrak: 127.0.0.1:" + std::to_string(dev.port()) + ": output 1 did not switch on\n");
  }
}

// Each run points one source at a working simulator and, where an option should win, the
// environment at something unusable, so a wrong precedence shows as a failed connection.
TEST(Cli, TheEnvironmentSetsTheDeviceAndTheOptionsWin) {
  test::SimProcess sim;
  const std::string port = std::to_string(sim.port());
  Result r = run({"read", "inputs"}, {{"OSTRAK_HOST", "127.0.0.1"}, {"OSTRAK_PORT", port}});
  EXPECT_EQ(r.code, 0) << r.err;
  r = run({"--port", port, "read", "inputs"}, {{"OSTRAK_PORT", "1"}});
  EXPECT_EQ(r.code, 0) << r.err;
  // Names under .invalid are reserved and never resolve, so this works only if --host wins. The
  // port still comes from the environment, which shows that the two settings are overridden
  // separately.
  r = run({"--host", "127.0.0.1", "read", "inputs"}, {{"OSTRAK_HOST", "device.invalid"}, {"OSTRAK_PORT", port}});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Cli, TraceShowsEveryRecordBothWays) {
  test::SimProcess sim;
  const Result r = run(withPort(sim.port(), {"--trace", "set", "output", "0", "on"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "input0=0 input1=0 output0=1 output1=0\n");
  const auto l = lines(r.err);
  // Guards the four indexed lines below. Trace lines go to standard error, so standard output
  // stays the same as without --trace.
  ASSERT_GE(l.size(), 4u) << r.err;
  EXPECT_EQ(l[0], "-> REC_OPTIONS length 16 option_1=1 option_2=1");
  EXPECT_EQ(l[1], "-> REC_SET_OUTPUT length 12 mask=1 value=1");
  EXPECT_EQ(l[2], "-> REC_READ_OUTPUTS length 8");
  EXPECT_EQ(l[3], "<- REC_IO_STATE length 14 input_bits=0 output_bits=1");
}

TEST(Cli, HelpListsEveryCommand) {
  const Result r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* text : {"--device", "--host", "--port", "--timeout", "--format", "--trace",
                           "poll [--interval MS] [--count K]", "OSTRAK_HOST", "OSTRAK_PORT", "Exit codes"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  // Every command of the table, with what follows it and its text.
  for (const CommandRow& row : kCommandTable) {
    const std::string usage = std::string(row.words) + (row.args.empty() ? "" : " ") + std::string(row.args);
    // The blank after the usage text keeps a longer word from matching, as "counters" would for
    // "counter".
    EXPECT_NE(r.out.find("  " + usage + " "), std::string::npos) << usage;
    EXPECT_NE(r.out.find(std::string(row.help)), std::string::npos) << row.help;
  }
}

TEST(Cli, PollPrintsOneLinePerTick) {
  test::SimProcess sim;
  sim.command("pulse 1 2");
  ASSERT_TRUE(sim.waitFor("counters 0 2"));
  for (const char* format : {"csv", "json", "text"}) {
    SCOPED_TRACE(format);
    const auto start = std::chrono::steady_clock::now();
    // Three ticks 100 ms apart are over well within the 3 s allowed below, even with the time the
    // process takes to start.
    const Result r = run(withPort(sim.port(), {"--format", format, "poll", "--count", "3", "--interval", "100"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto l = lines(r.out);
    if (std::string(format) == "csv") {
      ASSERT_EQ(l.size(), 4u) << r.out;
      EXPECT_EQ(l[0], "time,input0,input1,output0,output1," + counterHeader());
      // Without the CSV header, all three formats have one line a tick, and the same count of
      // three applies to each.
      l.erase(l.begin());
      // The time stamp takes the first 24 characters and differs from run to run, so only what
      // follows it is compared: two inputs, two outputs, then the counters, with counter 1 at 2.
      for (const auto& row : l) EXPECT_EQ(row.substr(24), ",0,0,0,0,0,2,0,0,0,0,0,0,0,0,0,0") << row;
    }
    ASSERT_EQ(l.size(), 3u) << r.out;
    if (std::string(format) == "json")
      for (const auto& row : l) {
        const Json j = Json::parse(row);
        EXPECT_EQ(j["time"].get<std::string>().size(), 24u);  // 2026-12-15T05:46:35.123Z
        EXPECT_EQ(j["input0"], false);
        EXPECT_EQ(j["output1"], false);
        EXPECT_EQ(j["counters"][1], 2);
      }
    if (std::string(format) == "text") {
      for (const auto& row : l) {
        EXPECT_NE(row.find(" input0=0 input1=0 output0=0 output1=0 counter0=0 counter1=2 "), std::string::npos) << row;
      }
    }
  }
}

// Against the fake device, which answers one request kind per tick: a line
// shows what answered in its own tick, the rest empty (null).
TEST(Cli, PollLinesShowWhatAnsweredInTheirTick) {
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    test::FakeDevice dev;
    ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), {"--format", format, "poll", "--count", "3", "--interval", "200"}));
    // One answer for each tick, in this order. An I/O-state record carries the inputs as well as
    // the outputs, so the second line shows inputs although no input record came.
    const Bytes answers[] = {test::inputState(1), test::ioState(1, 2), test::allCounters(5, 6)};
    for (std::size_t tick = 0; tick < 3; ++tick) {
      // Each tick sends three requests of 8 bytes, 24 in all, after the 16 bytes of options: the
      // waits are for 40, 64 and 88 bytes. Sending only after the tick's own requests have arrived
      // puts the answer into that tick.
      ASSERT_TRUE(dev.waitReceived(16 + 24 * (tick + 1)));
      dev.send(answers[tick]);
    }
    EXPECT_EQ(p.wait(), 0) << p.err;
    auto l = lines(p.out);
    if (std::string(format) == "csv") {
      ASSERT_EQ(l.size(), 4u) << p.out;
      EXPECT_EQ(l[1].substr(24), ",1,0,,,,,,,,,,,,,,");
      EXPECT_EQ(l[2].substr(24), ",1,0,0,1,,,,,,,,,,,,");
      // The inputs and outputs are empty again although earlier ticks had them: a line must not
      // carry old values forward as if they were current.
      EXPECT_EQ(l[3].substr(24), ",,,,,5,6,1,2,3,4,5,6,7,8,9,10");
    } else {
      ASSERT_EQ(l.size(), 3u) << p.out;
      const Json first = Json::parse(l[0]), last = Json::parse(l[2]);
      EXPECT_EQ(first["input0"], true);
      EXPECT_TRUE(first["output0"].is_null());
      EXPECT_TRUE(first["counters"][0].is_null());
      EXPECT_TRUE(last["output1"].is_null());
      EXPECT_EQ(last["counters"][11], 10);
    }
    const Bytes tick = test::cat({image(makeReadOutputs()), image(makeReadInputs()),
                                  image(makeAllCountersRequest(REC_READ_ALL_COUNTERS))});
    // The options record goes out once for the connection, and each tick repeats the three
    // requests in the same order.
    EXPECT_EQ(dev.received(), test::cat({image(makeOptions()), tick, tick, tick}));
  }
}

// Being stopped is a normal end for a poll without --count: the exit code is 0 although this
// device never answered, and the connection is closed in order, not reset.
TEST(Cli, AStopSignalEndsThePollCleanly) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    test::FakeDevice dev;
    ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), {"poll", "--interval", "50"}));
    // Two lines show that the poll is running. Waiting for more would not do: a third silent tick
    // in a row writes a warning, and standard error has to be empty here.
    ASSERT_TRUE(p.waitLines(2));
    if (!p.signal(sig)) GTEST_SKIP() << "no signal can be sent to another process here";
    EXPECT_EQ(p.wait(), 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(dev.waitEndOfStream());
    EXPECT_FALSE(dev.resetByClient());
  }
}

// ---- several devices at once ------------------------------------------------------

namespace {

// Gives each target its own --device in front of the other arguments and keeps their order, which
// the tests then expect in the output.
std::vector<std::string> devices(const std::vector<std::string>& targets, std::vector<std::string> args) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.insert(out.end(), {"--device", t});
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The tool names a device in its output and messages in this same form, so the result serves both
// as an argument and as expected text.
std::string at(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST(Cli, AOneShotCommandAnswersForEveryDeviceInTheOrderGiven) {
  test::SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "2"});
  const auto ports = sim.ports(2);
  ASSERT_EQ(ports.size(), 2u);
  // The simulated devices count from 0, so @1 is the one on ports[1]. Giving only this one an
  // input that is on makes the two answers distinguishable.
  sim.command("@1 set 1 1");
  ASSERT_TRUE(sim.waitFor("inputs 0 1"));
  std::uint16_t refused;
  {
    test::FakeDevice gone;
    refused = gone.port();
  }
  // Neither in port order nor with the failing device last: output sorted by port would be wrong,
  // and the refused device must not keep the one after it from being read.
  const std::vector<std::string> targets = {at(ports[1]), at(refused), at(ports[0])};
  struct Case {
    const char* format;
    std::string out;
  };
  const std::string a = at(ports[0]), b = at(ports[1]);
  // With several devices each line names its own: a prefix in text, a first column in CSV, a first
  // key in JSON. The JSON is compared as text, so here the order of its keys counts.
  const Case cases[] = {
      {"text", b + " input0=0 input1=1\n" + a + " input0=0 input1=0\n"},
      {"csv", "device,input0,input1\n" + b + ",0,1\n" + a + ",0,0\n"},
      {"json", "{\"device\":\"" + b + "\",\"input0\":false,\"input1\":true}\n{\"device\":\"" + a +
                   "\",\"input0\":false,\"input1\":false}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const Result r = run(devices(targets, {"--format", c.format, "read", "inputs"}));
    // One device that fails is enough for exit code 1, although the answers of the others are
    // printed.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "ostrak: " + at(refused) + ": connection refused\n");
  }
  // All answering: exit 0; a port of its own is optional.
  const Result r = run({"--device", "127.0.0.1:" + std::to_string(ports[0]), "--device", at(ports[1]), "set", "output", "0", "on"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines(r.out).size(), 2u);
}

TEST(Cli, ADeviceFileGivesDevicesInItsOrderAndItsErrorsNameTheLine) {
  test::SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "3"});
  const auto ports = sim.ports(3);
  ASSERT_EQ(ports.size(), 3u);
  // The simulator holds this port for the length of the test, so another run at the same time on
  // this machine gets a different directory.
  const auto dir = std::filesystem::temp_directory_path() / ("ostrak-device-file-" + std::to_string(ports[0]));
  std::filesystem::create_directories(dir);
  // Binary mode keeps the line ends exactly as written, which the \r\n case needs on Windows too.
  // The stream is a temporary, so the file is closed before its path is returned.
  const auto file = [&](const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  // Comments, blank lines, spaces and Windows line ends; --device first.
  const std::string good = file("good.txt", "# hall 1\n\n  " + at(ports[2]) + "   # the press\n\t" + at(ports[0]) + "\r\n");
  Result r = run({"--device", at(ports[1]), "--device-file", good, "read", "inputs"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, at(ports[1]) + " input0=0 input1=0\n" + at(ports[2]) + " input0=0 input1=0\n" + at(ports[0]) +
                       " input0=0 input1=0\n");
  const struct {
    std::string name, text, message;
  } bad[] = {
      {"spaces.txt", "127.0.0.1:5\n10.0.0.7 10.0.0.8\n",
       ":2: not HOST[:PORT]: contains a space, not '10.0.0.7 10.0.0.8'"},
      {"twice.txt", "127.0.0.1:5\n# again\n127.0.0.1:5 # the same\n", ":3: the device 127.0.0.1:5 is given twice"},
      {"ipv6.txt", "[::1]:5\n", ":1: cannot be an IPv6 address: devices are reached over IPv4, not '[::1]:5'"},
      {"port.txt", "127.0.0.1:70000\n", ":1: must be HOST or HOST:PORT with a port from 1 to 65535, not '127.0.0.1:70000'"},
      {"escape.txt", "dev\x1b[2J\n", ":1: "},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name, c.text);
    r = run({"--device-file", path, "read", "inputs"});
    EXPECT_EQ(r.code, 2);
    // Searching backwards from position 0 matches only at the start, so this checks a prefix. For
    // escape.txt that is just the place of the error, and the next check requires that no raw
    // escape byte reaches the terminal.
    EXPECT_EQ(r.err.rfind("ostrak: " + path + c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
  const std::string empty = file("empty.txt", "# nothing yet\n\n");
  r = run({"--device-file", empty, "read", "inputs"});
  const std::string help = " (ostrak --help lists the options and commands)\n";
  EXPECT_EQ(r.err, "ostrak: --device-file '" + empty + "' names no device" + help);
  // With two files the message gives their number, where a single empty file is named.
  r = run({"--device-file", empty, "--device-file", file("empty2.txt", ""), "read", "inputs"});
  EXPECT_EQ(r.err, "ostrak: the 2 device files name no device" + help);
  const std::string missing = (dir / "missing.txt").string();
  r = run({"--device-file", missing, "read", "inputs"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "ostrak: --device-file '" + missing + "': cannot be read: No such file or directory" + help);
  r = run({"--device-file", good, "--port", "1", "read", "inputs"});
  EXPECT_EQ(r.err, "ostrak: --device-file cannot be combined with --host or --port" + help);
#ifndef _WIN32
  // Standard input.
  r = run({"-c", "printf '" + at(ports[0]) + "\\n" + at(ports[1]) + "\\n' | " + std::string(OSTRAK_CLI_PATH) +
                     " --device-file - --format csv read inputs"},
          {}, "/bin/sh");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "device,input0,input1\n" + at(ports[0]) + ",0,0\n" + at(ports[1]) + ",0,0\n");
#endif
  std::filesystem::remove_all(dir);
}

TEST(Cli, PollGoesOnWhileADeviceIsAwayAndTakesItBackWhenItReturns) {
  if (test::underWine())
    GTEST_SKIP() << "a Windows listener takes no port whose last connections still wait out TIME_WAIT, "
                    "so the killed simulator cannot come back on its port at once";
  test::SimProcess stays;
  // Held by pointer because it is destroyed in the middle of the test and a second simulator then
  // takes its port.
  auto away = std::make_unique<test::SimProcess>();
  const std::uint16_t awayPort = away->port();
  ChildProcess p(OSTRAK_CLI_PATH, devices({at(stays.port()), at(awayPort), "127.0.0.1:1"},
                                          {"--format", "csv", "poll", "--interval", "100", "--count", "60"}));
  // One CSV header and three ticks of three devices: the device that goes away has been polled for
  // a while first.
  ASSERT_TRUE(p.waitLines(1 + 3 * 3));
  away->kill();
  away.reset();
  // 31 lines, the header and ten ticks, so several ticks pass with the device down before it is
  // started again.
  ASSERT_TRUE(p.waitLines(1 + 3 * 10));
  const std::size_t restartedAfter = lines(p.out).size();
  away = std::make_unique<test::SimProcess>(std::vector<std::string>{"--listen", at(awayPort)});
  ASSERT_EQ(away->port(), awayPort);
  EXPECT_EQ(p.wait(), 1) << "127.0.0.1:1 never answered: " << p.err;
  const auto l = lines(p.out);
  ASSERT_EQ(l.size(), 1u + 3 * 60) << p.out;
  // Every device has one line a tick, each as soon as its own tick ends:
  // the one that stays has values, the one that never answers empty fields.
  std::map<std::string, std::vector<std::string>> byDevice;  // the fields after the device column
  for (std::size_t i = 1; i < l.size(); ++i) {
    // The time stamp and its comma take 25 characters, so the device name starts at 25 and runs to
    // the next comma. The rest keeps its leading comma and holds the 16 value fields.
    const auto comma = l[i].find(',', 25);
    byDevice[l[i].substr(25, comma - 25)].push_back(l[i].substr(comma));
  }
  const std::string empty = ",,,,,,,,,,,,,,,,";
  const auto& kept = byDevice[at(stays.port())];
  const auto& back = byDevice[at(awayPort)];
  const auto& never = byDevice["127.0.0.1:1"];
  ASSERT_EQ(kept.size(), 60u);
  ASSERT_EQ(back.size(), 60u);
  ASSERT_EQ(never.size(), 60u);
  for (const auto& f : kept) EXPECT_EQ(f.rfind(",0,0,0,0,", 0), 0u) << f;
  for (const auto& f : never) EXPECT_EQ(f, empty);
  // Away for a while, back within its back-off once it listens again.
  EXPECT_EQ(back[9], empty);
  EXPECT_EQ(back.back().rfind(",0,0,0,0,", 0), 0u) << p.out << p.err;
  // At least ten of the 60 ticks must have been left at the restart. Otherwise a slow machine
  // could end the poll before the device had a fair chance to come back.
  EXPECT_LT(restartedAfter, l.size() - 3 * 10);
  // Each failure told once: the refused one, and the one that went away.
  const auto e = lines(p.err);
  const auto told = [&](const std::string& who) {
    return std::count_if(e.begin(), e.end(), [&](const std::string& x) { return x.rfind("ostrak: " + who + ": ", 0) == 0; });
  };
  EXPECT_EQ(told("127.0.0.1:1"), 1) << p.err;
  EXPECT_EQ(told(at(awayPort)), 1) << p.err;
  // Just those two lines, so nothing else is reported: not each failed retry, not the return of
  // the device.
  EXPECT_EQ(e.size(), 2u) << p.err;
}

TEST(Cli, ASilentDeviceIsWarnedAboutOnceAfterExactlyThreeMissedTicks) {
  // Two silent ticks say nothing; the third warns, once, however long it lasts.
  for (const int ticks : {2, 3, 7}) {
    SCOPED_TRACE(ticks);
    test::FakeDevice silent;
    const Result r = run(withPort(silent.port(), {"poll", "--interval", "50", "--count", std::to_string(ticks)}));
    EXPECT_EQ(r.code, 1) << "it never answered: " << r.err;
    const auto l = lines(r.out);
    ASSERT_EQ(l.size(), static_cast<std::size_t>(ticks)) << r.out;
    // In text a missing value is a dash. Lines appear from the first tick on, whether or not the
    // device ever answers.
    for (const auto& row : l) EXPECT_NE(row.find(" input0=- input1=- output0=- output1=- counter0=- "), std::string::npos) << row;
    EXPECT_EQ(r.err, ticks < 3 ? "" : "ostrak: 127.0.0.1:" + std::to_string(silent.port()) + ": no complete answer in 3 ticks in a row\n");
  }
}

TEST(Cli, ADeviceThatTakesTheConnectionAndClosesItIsTriedLessAndLessOften) {
  // The back-off starts again only after a complete answer, not when a
  // connection opens: 0.5, 1 and 2 s between the first four attempts.
  test::ClosingListener device;
  // 42 ticks of 100 ms are about 4.2 s, and the three gaps add up to 0.5 + 1 + 2 = 3.5 s, so the
  // fourth attempt falls inside the run.
  const Result r = run(withPort(device.port(), {"poll", "--interval", "100", "--count", "42"}));
  EXPECT_EQ(r.code, 1) << "it never answered: " << r.err;
  {
    SCOPED_TRACE(r.err);
    device.expectGaps({500, 1000, 2000});
  }
  EXPECT_EQ(lines(r.err).size(), 1u) << "said once: " << r.err;
}

TEST(Cli, PollEndsRightAfterItsLastLine) {
  test::SimProcess sim;
  const auto start = std::chrono::steady_clock::now();
  // The interval of 10 s is twice the limit checked below, so a wait after the only line could not
  // go unnoticed.
  const Result r = run(withPort(sim.port(), {"poll", "--interval", "10000", "--count", "1"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines(r.out).size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited for an interval after the last line";
}

TEST(Cli, AStopSignalEndsAnyCommandAtOnce) {
  // A device whose connect never completes: the command would wait for its
  // connect limit.
  test::FakeDevice full(0, false);
  // Has to stay alive for the whole loop: while the queue is full, each of the three commands
  // hangs in its connect.
  test::FilledAcceptQueue filled(full.port());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // 130 is the shell convention for an end by SIGINT, 128 + 2: a one-shot command was cut off
  // before it had its answer. For a poll the signal is the usual way to end, so it exits with 0
  // and says nothing, even before its first connection.
  const Case cases[] = {
      {{"--timeout", "60000", "read", "inputs"}, 130, "ostrak: interrupted\n"},
      {{"--timeout", "60000", "set", "output", "0", "on"}, 130, "ostrak: interrupted\n"},
      {{"--timeout", "60000", "poll"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    ChildProcess p(OSTRAK_CLI_PATH, withPort(full.port(), c.args));
    // The command prints nothing while it connects, so there is no output to wait for. The pause
    // gives it time to start and reach the connect before the signal comes.
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    if (!p.signal(SIGINT)) GTEST_SKIP() << "no signal can be sent to another process here";
    EXPECT_EQ(p.wait(), c.code);
    // Far below the 60 s of --timeout, so only the signal can have ended the command.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(p.out, "");
  }
}

// Every usage error: exit 2, nothing on stdout, one line on stderr that
// says what is wrong (in the words given where the case names them).
TEST(Cli, UsageErrorsSayWhatIsWrongInPlainWords) {
  // An empty message leaves the wording open; the exit code, the hint and the single line are
  // checked all the same. Control characters must come back escaped, as in the port with \x1b. The
  // last case counts as a duplicate because a device given without a port gets 49153, so both name
  // the same one.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "a command is required: read, set, clear or poll"},
      {{"raed", "inputs"}, "unknown command 'raed' (expected read, set, clear or poll)"},
      {{"read", "inptus"}, "unknown word 'inptus' after 'read' (expected inputs, outputs, counter or counters)"},
      {{"read"}, "'read' needs one of: inputs, outputs, counter or counters"},
      {{"read", "counter"}, "'read counter' needs the counter's number N"},
      {{"read", "counter", "x"}, ""},
      {{"read", "counter", "65536"}, ""},
      {{"read", "counter", "-1"}, "a counter number is 0 to 11, not '-1'"},
      {{"read", "counter", "12"}, "a counter number is 0 to 11, not '12'"},
      {{"clear", "counter", "99"}, "a counter number is 0 to 11, not '99'"},
      {{"read", "counter", "1.5"}, ""},
      {{"read", "counter", "0x10"}, ""},
      {{"read", "counter", " 1"}, ""},
      {{"read", "inputs", "extra"}, "unexpected 'extra' after 'read inputs'"},
      {{"set", "output", "2", "on"}, "an output is 0 or 1, not '2'"},
      {{"set", "output", "0", "maybe"}, ""},
      {{"set", "output", "0"}, "'set output' needs the output (0 or 1) and on or off"},
      {{"set", "output", "0", "on", "now"}, "unexpected 'now' after 'set output'"},
      {{"set", "output", "0", "onn"}, "an output is switched on or off, not 'onn'"},
      {{"clear", "counter"}, ""},
      {{"--port", "0", "read", "inputs"}, "--port must be a port from 1 to 65535, not '0'"},
      {{"--port", "70000", "read", "inputs"}, ""},
      {{"--port", "abc", "read", "inputs"}, ""},
      {{"--port"}, "--port needs a value"},
      {{"--port", "1", "--port", "2", "read", "inputs"}, "--port is given more than once"},
      {{"--port", "7\x1b[2J", "read", "inputs"}, "--port must be a port from 1 to 65535, not '7\\x1b[2J'"},
      {{"--host", "", "read", "inputs"}, "--host must not be empty"},
      {{"--host", "::1", "read", "inputs"}, "--host cannot be an IPv6 address: devices are reached over IPv4, not '::1'"},
      {{"--host", "10.0.0.7:502", "read", "inputs"}, "--host takes the host alone; the port goes in --port, not '10.0.0.7:502'"},
      {{"--format", "xml", "read", "inputs"}, "--format must be text, json or csv, not 'xml'"},
      {{"--timeout", "-5", "read", "inputs"}, ""},
      {{"--bogus", "read", "inputs"}, "unknown option '--bogus'"},
      {{"--interval", "5", "read", "inputs"}, "--interval belongs to poll"},
      {{"poll", "--interval", "0"}, "--interval must be 1 to 86400000 milliseconds, not '0'"},
      {{"poll", "--count", "-1"}, ""},
      {{"poll", "--count"}, "--count needs a value"},
      {{"poll", "--interval", "99999999999999999999"}, ""},
      {{"--host", "a", "--device", "b", "read", "inputs"}, "--device cannot be combined with --host or --port"},
      {{"--device", "b:0", "read", "inputs"}, "--device must be HOST or HOST:PORT with a port from 1 to 65535, not 'b:0'"},
      {{"--device", "::1", "read", "inputs"}, "--device cannot be an IPv6 address: devices are reached over IPv4, not '::1'"},
      {{"--device", "a b", "read", "inputs"}, "--device not HOST[:PORT]: contains a space, not 'a b'"},
      {{"--device", "10.0.0.7", "--device", "10.0.0.7:49153", "read", "inputs"}, "the device 10.0.0.7:49153 is given twice"},
  };
  const std::string hint = " (ostrak --help lists the options and commands)\n";
  const auto check = [&](const Result& r, const std::string& message) {
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // Stops before the subtraction below, which would wrap around if the error text were shorter
    // than the hint. It leaves only this lambda, so the remaining cases still run.
    ASSERT_GT(r.err.size(), hint.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    if (!message.empty()) {
      EXPECT_EQ(r.err, "ostrak: " + message + hint);
    }
  };
  for (const auto& [args, message] : cases) {
    std::string what;
    for (const auto& a : args) what += a + " ";
    SCOPED_TRACE(what);
    check(run(args), message);
  }
  // A bad port in the environment is a usage error too.
  check(run({"read", "inputs"}, {{"OSTRAK_PORT", "abc"}}), "OSTRAK_PORT must be a port from 1 to 65535, not 'abc'");
  // The help fits 80 columns and shows no type noise.
  const Result help = run({"--help"});
  for (const auto& line : lines(help.out)) {
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(line.find(":INT"), std::string::npos) << line;
  }
}

TEST(Cli, EveryProgramTellsItsVersion) {
  for (const char* path : {OSTRAK_CLI_PATH, OSTRAK_SIM_PATH}) {
    // The expected name comes from the path: what follows the last slash or backslash, with .exe
    // cut off below, so C:\bin\ostrak.exe gives ostrak. Without that ending find returns npos and
    // the name stays whole.
    const std::string name = std::string(path).substr(std::string(path).find_last_of("/\\") + 1);
    ChildProcess p(path, {"--version"});
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out, name.substr(0, name.find(".exe")) + " " OSTRAK_VERSION "\n");
  }
}

TEST(Cli, TraceTellsWhatTheFramerPassedOverAndWhy) {
  test::FakeDevice dev;
  ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), {"--trace", "read", "inputs"}));
  ASSERT_TRUE(dev.waitReceived(16 + 8));
  // The header claims a length of 3, less than its own 8 bytes, so it cannot frame a record. With
  // the five zeros after it that makes the 13 bytes the trace must report before it shows the good
  // record.
  dev.send(test::cat({test::header(REC_INPUT_STATE, 3), Bytes(5, 0), test::inputState(1)}));
  EXPECT_EQ(p.wait(), 0) << p.err;
  EXPECT_NE(p.err.find("<- passed over 13 unframed byte(s): 1 header(s) with a record length below 8"),
            std::string::npos)
      << p.err;
  EXPECT_NE(p.err.find("<- REC_INPUT_STATE length 12"), std::string::npos) << p.err;
}

#ifndef _WIN32
TEST(Cli, AFullDiskIsAnErrorAndAReaderThatWentAwayEndsItQuietly) {
  test::SimProcess sim;
  const std::string cli = OSTRAK_CLI_PATH;
  // Writes to /dev/full fail with "no space left", which stands in for a full disk. The read
  // itself succeeds, so the exit code 1 comes from the output alone.
  const Result r = run({"-c", cli + " --port " + std::to_string(sim.port()) + " read inputs > /dev/full"}, {}, "/bin/sh");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ostrak: write error: No space left on device\n");
  // `| head -2`: two lines, then the poll ends (1: not everything it was
  // asked for was written) without a word.
  const Result h = run({"-c", "{ " + cli + " --port " + std::to_string(sim.port()) +
                                  " poll --interval 20; echo \"exit $?\" >&2; } | head -2"},
                       {}, "/bin/sh");
  EXPECT_EQ(lines(h.out).size(), 2u) << h.out;
  EXPECT_EQ(h.err, "exit 1\n");
}

TEST(Cli, AThousandDevicesPastASoftOpenFileLimitOf1024) {
  test::SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "1000", "--quiet"});
  const auto ports = sim.ports(1000);
  ASSERT_EQ(ports.size(), 1000u);
  std::string args;
  for (const auto port : ports) args += " --device " + at(port);
  const std::string cli = OSTRAK_CLI_PATH;
  // The soft limit as many systems set it; the hard one allows more.
  Result r = run({"-c", "ulimit -S -n 1024 && exec " + cli + args + " --format csv read outputs"}, {}, "/bin/sh");
  EXPECT_EQ(r.code, 0) << r.err;
  // The CSV header and one line for each of the 1000 devices.
  EXPECT_EQ(lines(r.out).size(), 1001u);
  // A hard limit too low for them: said plainly, before any connection.
  r = run({"-c", "ulimit -n 256 && exec " + cli + args + " read outputs"}, {}, "/bin/sh");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ostrak: 1000 devices: this needs about 1032 open files, but the limit is 256"), std::string::npos)
      << r.err;
}
#endif
