// The command-line tool `ostrak` as a process: against the simulator for
// every command and format, against the fake device for the exact bytes on
// the wire and for faults, and with bad arguments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <csignal>
#include <thread>

#include "child_process.h"
#include "fake_device.h"
#include "record_images.h"
#include "sim_process.h"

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

// What one finished run left behind. The two streams are kept apart so that a test can demand
// silence on one while checking the other.
struct Result {
  int code;
  std::string out, err;
};

// Starts the tool and blocks until it has ended, then copies its output, so it suits runs that
// need no help on the way. Tests that must feed a fake device or send a signal while the tool runs
// use ChildProcess directly.
Result run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  ChildProcess p(OSTRAK_CLI_PATH, args, env);
  const int code = p.wait();
  return {code, p.out, p.err};
}

// Puts the port ahead of the command, where the global options go: 5000 and {"read", "inputs"}
// become --port 5000 read inputs. The arguments are taken by value, so a table of cases can be
// reused for the next format.
std::vector<std::string> withPort(std::uint16_t port, std::vector<std::string> args) {
  args.insert(args.begin(), {"--port", std::to_string(port)});
  return args;
}

// Splits at newlines and drops whatever follows the last one, so an unterminated line is not
// counted: "a\nb" gives just "a", and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Builds the expected counter text for both layouts: {3, 1} gives "counter0=3 counter1=1" when
// named with a space between, and "3,1" when unnamed with a comma.
std::string counterList(const std::vector<std::uint32_t>& values, const char* sep, bool named) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += sep;
    s += (named ? "counter" + std::to_string(i) + "=" : std::string()) + std::to_string(values[i]);
  }
  return s;
}

// The column names counter0 to counter11 without a newline, so the poll test can append them to
// its own leading columns.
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
  // The console and the client connections are separate ways into the simulator. Waiting for this
  // line makes sure both commands have taken effect before the first run reads anything.
  ASSERT_TRUE(sim.waitFor("counters 3 1"));
  const std::vector<std::uint32_t> counted = {3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint32_t> cleared(12, 0);
  struct Case {
    std::vector<std::string> command;
    std::string text;
    Json json;
    std::string csv;  // header and row
  };
  // The order matters, because all cases share one simulator: the reads expect outputs off and
  // counters 3 and 1, so they come before the set and the clears. Each case runs once per format,
  // which works because setting or clearing a second time gives the same answer.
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
      // Inserted in front of --port, so both options still stand before the command.
      args.insert(args.begin(), {"--format", format});
      const Result r = run(args);
      // Fatal, since the later cases build on the state this one leaves and the JSON parse below
      // needs real output.
      ASSERT_EQ(r.code, 0) << format << ": " << r.err;
      EXPECT_EQ(r.err, "");
      if (std::string(format) == "text") {
        EXPECT_EQ(r.out, c.text + "\n");
      }
      if (std::string(format) == "csv") {
        EXPECT_EQ(r.out, c.csv);
      }
      if (std::string(format) == "json") {
        ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
        // Compared as parsed values, so the order of the keys and the spacing are left free; the
        // line count above is what pins the output to one line.
        EXPECT_EQ(Json::parse(r.out), c.json) << r.out;
      }
    }
  }
}

// The exact bytes on the wire: the options record first, then the command,
// then the read that follows it; the device answers only then.
TEST(Cli, SendsTheOptionsRecordTheCommandAndItsRead) {
  // One device serves all the cases; each run of the tool is a new connection to it, told apart by
  // its index.
  test::FakeDevice dev;
  const Bytes options = image(makeOptions());
  struct Case {
    std::vector<std::string> command;
    Bytes sent;
    Bytes answer;
    std::string out;
  };
  // Inputs and outputs travel as bit masks: ioState(1, 2) means input 0 and output 1 are on, and
  // switching output 1 uses mask 2. Counter 300 and the value 4294967295 show that a number past
  // the twelve listed counters and the largest 32-bit value come through unchanged.
  const Case cases[] = {
      {{"read", "inputs"}, image(makeReadInputs()), test::inputState(2), "input0=0 input1=1\n"},
      {{"read", "outputs"}, image(makeReadOutputs()), test::ioState(1, 2), "input0=1 input1=0 output0=0 output1=1\n"},
      {{"read", "counter", "300"}, image(makeCounterRequest(REC_READ_COUNTER, 300)), test::counter(300, 4294967295u),
       "counter300=4294967295\n"},
      {{"read", "counters"}, image(makeAllCountersRequest(REC_READ_ALL_COUNTERS)), test::allCounters(7, 8),
       "counter0=7 counter1=8 counter2=1 counter3=2 counter4=3 counter5=4 counter6=5 counter7=6 counter8=7 "
       "counter9=8 counter10=9 counter11=10\n"},
      {{"set", "output", "0", "on"}, test::cat({image(makeSetOutput(1, true)), image(makeReadOutputs())}),
       test::ioState(0, 1), "input0=0 input1=0 output0=1 output1=0\n"},
      {{"set", "output", "1", "off"}, test::cat({image(makeSetOutput(2, false)), image(makeReadOutputs())}),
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
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command[1]);
    ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), c.command));
    const Bytes expected = test::cat({options, c.sent});
    // Connection number index exists once index + 1 connections have been made; the calls below
    // that take an index rely on that.
    ASSERT_TRUE(dev.waitConnections(index + 1));
    // The answer is held back until the whole request is in. For a set or a clear this means that
    // the command and its read must both arrive with no reply in between.
    ASSERT_TRUE(dev.waitReceived(expected.size(), 5s, index));
    dev.send(c.answer);
    EXPECT_EQ(p.wait(), 0) << p.err;
    EXPECT_EQ(p.out, c.out);
    // The device may notice the end of the stream a little after the process has gone, so this
    // allows 500 steps of 2 ms, at least a second in all.
    for (int i = 0; i < 500 && !dev.endOfStream(index); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(dev.endOfStream(index));  // closed after the answer, cleanly
    EXPECT_FALSE(dev.resetByClient(index));
    // Compared after the stream has ended, so bytes sent beyond the expected ones would show up as
    // well.
    EXPECT_EQ(dev.received(index), expected);
    ++index;
  }
}

TEST(Cli, OtherRecordsAndGarbageBeforeTheAnswerArePassedOver) {
  test::FakeDevice dev;
  ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), {"--format", "json", "read", "counter", "1"}));
  // The options record of 16 bytes and the counter request of 10.
  ASSERT_TRUE(dev.waitReceived(16 + 10));
  // Each record before the answer tests another way to be wrong: a different counter, a list that
  // also holds a counter 1, an input state, an unknown type whose 20 bytes are an 8-byte header
  // and 12 of body, and a counter header whose length of 3 is less than the header itself. Of the
  // two matching records the first counts, hence 42 and not 43.
  dev.send(test::cat({test::counter(0, 5), test::allCounters(9, 9), test::inputState(3), test::header(0x0777, 20),
                      Bytes(12, 0xAB), test::header(REC_COUNTER, 3), Bytes(10, 0), test::counter(1, 42),
                      test::counter(1, 43)}));
  EXPECT_EQ(p.wait(), 0) << p.err;
  EXPECT_EQ(Json::parse(p.out), (Json{{"counter", 1}, {"value", 42}}));
}

TEST(Cli, ConnectionAndDeviceFailuresExitWithOne) {
  int refusedPort;
  {
    // The device lives just for this block. Its port was open a moment ago and has no listener
    // afterwards, which is what the refused case needs.
    test::FakeDevice gone;
    refusedPort = gone.port();
  }
  {
    SCOPED_TRACE("refused");
    const Result r = run(withPort(static_cast<std::uint16_t>(refusedPort), {"read", "inputs"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(r.err.rfind("ostrak: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
  }
  {
    SCOPED_TRACE("never answers");
    test::FakeDevice silent;
    const auto start = std::chrono::steady_clock::now();
    const Result r = run(withPort(silent.port(), {"--timeout", "300", "read", "outputs"}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 1);
    // The port in the message changes from run to run, so the prefix stops at the colon before it.
    EXPECT_EQ(r.err.rfind("ostrak: no I/O-state record from 127.0.0.1:", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("within 300 ms"), std::string::npos) << r.err;
    // The lower bound shows that the tool really waited its 300 ms; the upper one is wide enough
    // for a slow process start, yet catches a timeout that was ignored.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }
  {
    SCOPED_TRACE("closes in the middle of its answer");
    test::FakeDevice dev;
    ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), {"read", "inputs"}));
    ASSERT_TRUE(dev.waitReceived(16 + 8));
    // Six bytes stop inside the 8-byte header, before the length field, so the tool has no
    // complete record to print and must report the closed connection instead.
    dev.send(test::prefix(test::inputState(1), 6));
    dev.close();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "ostrak: the device closed the connection before answering\n");
  }
}

TEST(Cli, BadArgumentsExitWithTwoAndAUsageLine) {
  // No device is started here: exit code 2 must come from the arguments alone, where a failed
  // connection would give 1. The numbers sit at the edges: 65536 is one more than 16 bits hold,
  // the twenty nines exceed 64 bits, and " 1" and "0x10" are forms that a lenient number parser
  // would let through.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"read"},
      {"read", "bogus"},
      {"read", "counter"},
      {"read", "counter", "x"},
      {"read", "counter", "65536"},
      {"read", "counter", "-1"},
      {"read", "counter", "1.5"},
      {"read", "counter", "0x10"},
      {"read", "counter", " 1"},
      {"read", "inputs", "extra"},
      {"set", "output", "2", "on"},
      {"set", "output", "0", "maybe"},
      {"set", "output", "0"},
      {"clear", "counter"},
      {"--port", "0", "read", "inputs"},
      {"--port", "70000", "read", "inputs"},
      {"--port", "abc", "read", "inputs"},
      {"--port"},
      {"--format", "xml", "read", "inputs"},
      {"--timeout", "-5", "read", "inputs"},
      {"--bogus", "read", "inputs"},
      {"poll", "--interval", "0"},
      {"poll", "--count", "-1"},
      {"poll", "--interval", "99999999999999999999"},
  };
  for (const auto& args : cases) {
    std::string what;
    for (const auto& a : args) what += a + " ";
    SCOPED_TRACE(what);
    const Result r = run(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("ostrak: ", 0), 0u) << r.err;
    // The newline in front requires the usage to begin on a line of its own, after the message
    // that says what was wrong.
    EXPECT_NE(r.err.find("\nusage: ostrak "), std::string::npos) << r.err;
  }
  // A bad port in the environment is a usage error too.
  const Result r = run({"read", "inputs"}, {{"OSTRAK_PORT", "abc"}});
  EXPECT_EQ(r.code, 2) << r.err;
}

TEST(Cli, TheEnvironmentSetsTheDeviceAndTheOptionsWin) {
  test::SimProcess sim;
  const std::string port = std::to_string(sim.port());
  // Host and port both come from the environment here. The simulator's port is chosen at run time,
  // so success means that the variable was read.
  Result r = run({"read", "inputs"}, {{"OSTRAK_HOST", "127.0.0.1"}, {"OSTRAK_PORT", port}});
  EXPECT_EQ(r.code, 0) << r.err;
  // The variable names a port other than the simulator's, so the run succeeds only if the option
  // takes precedence.
  r = run({"--port", port, "read", "inputs"}, {{"OSTRAK_PORT", "1"}});
  EXPECT_EQ(r.code, 0) << r.err;
  // Names under .invalid are reserved and do not resolve, so success proves that the host option
  // replaced the variable.
  r = run({"--host", "127.0.0.1", "read", "inputs"}, {{"OSTRAK_HOST", "device.invalid"}, {"OSTRAK_PORT", port}});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Cli, TraceShowsEveryRecordBothWays) {
  test::SimProcess sim;
  // The trace goes to stderr, which leaves the result on stdout the same as without it.
  const Result r = run(withPort(sim.port(), {"--trace", "set", "output", "0", "on"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "input0=0 input1=0 output0=1 output1=0\n");
  const auto l = lines(r.err);
  // Fatal, because the four lines are indexed below; further trace lines after them are allowed.
  ASSERT_GE(l.size(), 4u) << r.err;
  EXPECT_EQ(l[0], "-> REC_OPTIONS length 16 option_1=1 option_2=1");
  // Output 0 is bit 0, so both mask and value are 1. The length of 12 is the 8-byte header and two
  // 16-bit fields.
  EXPECT_EQ(l[1], "-> REC_SET_OUTPUT length 12 mask=1 value=1");
  EXPECT_EQ(l[2], "-> REC_READ_OUTPUTS length 8");
  EXPECT_EQ(l[3], "<- REC_IO_STATE length 14 input_bits=0 output_bits=1");
}

TEST(Cli, HelpListsEveryCommand) {
  const Result r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  // Looks for fragments and not the whole text, so the wording and layout of the help can change
  // as long as these remain.
  for (const char* text : {"--host", "--port", "--timeout", "--format", "--trace", "read inputs", "read outputs",
                           "read counter N", "read counters", "set output N on|off", "clear counter N",
                           "clear counters", "poll [--interval MS] [--count K]", "OSTRAK_HOST", "OSTRAK_PORT",
                           "Exit codes"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST(Cli, PollPrintsOneLinePerTick) {
  test::SimProcess sim;
  sim.command("pulse 1 2");
  // The pulses must be counted before the first poll starts, since all its rows are expected to
  // show counter 1 at 2.
  ASSERT_TRUE(sim.waitFor("counters 0 2"));
  for (const char* format : {"csv", "json", "text"}) {
    SCOPED_TRACE(format);
    const auto start = std::chrono::steady_clock::now();
    const Result r = run(withPort(sim.port(), {"--format", format, "poll", "--count", "3", "--interval", "100"}));
    EXPECT_EQ(r.code, 0) << r.err;
    // Three ticks 100 ms apart need well under a second; the bound catches a poll that overlooks
    // its count.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto l = lines(r.out);
    if (std::string(format) == "csv") {
      ASSERT_EQ(l.size(), 4u) << r.out;
      EXPECT_EQ(l[0], "time,input0,input1,output0,output1," + counterHeader());
      // With the header gone, all three formats share the check for three rows below.
      l.erase(l.begin());
      // The time fills the first 24 characters and differs in each row, so the comparison starts
      // after it: four input and output fields, then twelve counters.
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
        // The space at the end matters: without it counter1=2 would also match a value such as 20.
        EXPECT_NE(row.find(" input0=0 input1=0 output0=0 output1=0 counter0=0 counter1=2 "), std::string::npos) << row;
      }
    }
  }
}

// Against the fake device, which answers one request kind per tick: the
// rows fill in as the answers arrive, with empty fields (null) before.
TEST(Cli, PollRowsFillInAsTheAnswersArrive) {
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    test::FakeDevice dev;
    ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), {"--format", format, "poll", "--count", "3", "--interval", "200"}));
    const Bytes answers[] = {test::inputState(1), test::ioState(1, 2), test::allCounters(5, 6)};
    for (std::size_t tick = 0; tick < 3; ++tick) {
      // A tick sends three requests of 8 bytes, 24 in all, after the 16 bytes of options, so the
      // device waits for 40, 64 and then 88 bytes. Answering as soon as a tick's requests are in
      // lets that tick's row already show the answer.
      ASSERT_TRUE(dev.waitReceived(16 + 24 * (tick + 1)));
      dev.send(answers[tick]);
    }
    EXPECT_EQ(p.wait(), 0) << p.err;
    auto l = lines(p.out);
    if (std::string(format) == "csv") {
      ASSERT_EQ(l.size(), 4u) << p.out;
      // The first answer held the inputs alone. Unknown fields stay empty but keep their commas,
      // so the columns still line up with the header.
      EXPECT_EQ(l[1].substr(24), ",1,0,,,,,,,,,,,,,,");
      EXPECT_EQ(l[2].substr(24), ",1,0,0,1,,,,,,,,,,,,");
      EXPECT_EQ(l[3].substr(24), ",1,0,0,1,5,6,1,2,3,4,5,6,7,8,9,10");
    } else {
      ASSERT_EQ(l.size(), 3u) << p.out;
      const Json first = Json::parse(l[0]), last = Json::parse(l[2]);
      EXPECT_EQ(first["input0"], true);
      EXPECT_TRUE(first["output0"].is_null());
      EXPECT_TRUE(first["counters"][0].is_null());
      EXPECT_EQ(last["output1"], true);
      EXPECT_EQ(last["counters"][11], 10);
    }
    // Each tick asks for all three kinds again, answered or not, in this order, while the options
    // record is sent once at the start of the connection.
    const Bytes tick = test::cat({image(makeReadOutputs()), image(makeReadInputs()),
                                  image(makeAllCountersRequest(REC_READ_ALL_COUNTERS))});
    EXPECT_EQ(dev.received(), test::cat({image(makeOptions()), tick, tick, tick}));
  }
}

TEST(Cli, AStopSignalEndsThePollCleanly) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    test::FakeDevice dev;
    ChildProcess p(OSTRAK_CLI_PATH, withPort(dev.port(), {"poll", "--interval", "50"}));
    // Printed lines show that the poll is under way. A signal sent before the tool handles it
    // would end the process by default action, and the exit code would not be 0.
    ASSERT_TRUE(p.waitLines(2));
    if (!p.signal(sig)) GTEST_SKIP() << "no signal can be sent to another process here";
    EXPECT_EQ(p.wait(), 0) << p.err;
    EXPECT_EQ(p.err, "");
    for (int i = 0; i < 500 && !dev.endOfStream(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(dev.endOfStream());
    EXPECT_FALSE(dev.resetByClient());
  }
}
