// The device simulator as a process: its answers as literal bytes through
// real sockets, its console, several clients, bad clients, and its exit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifndef OSTRAK_SIM_PATH
#error "OSTRAK_SIM_PATH must name the simulator executable"
#endif

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// The simulator, started with a pipe on its stdin and its stdout.
class SimProcess {
 public:
  // Port 0 lets the system pick a free port, which is then read back from the simulator's output.
  // If the listening line does not come, the object is still usable with port() at 0; the tests
  // with bad options depend on that.
  explicit SimProcess(std::vector<std::string> args = {"--listen", "127.0.0.1:0"}) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other simulators started later, which would
    // otherwise hold the pipes open. The copies made by adddup2 do not carry the flag, so the
    // child keeps its standard streams.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // Errors share the pipe with normal output, so waitFor() finds usage and failure messages too.
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(OSTRAK_SIM_PATH)};
    // The pointers lead into the strings of args, which is a parameter by value and outlives the
    // spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, OSTRAK_SIM_PATH, &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn");
    // The child's ends are closed in the parent next. If the parent kept the write end of the
    // output pipe, reading would not see end of file when the simulator exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    const auto listening = waitFor("listening on 127.0.0.1:", 5s);
    // 23 is the length of the text searched for, so the conversion starts at the first digit of
    // the port.
    if (listening) port_ = static_cast<std::uint16_t>(std::stoi(output_.substr(*listening + 23)));
  }
  ~SimProcess() {
    // wait() sets pid_ to -1 once the process is reaped. Without this test kill would get that -1,
    // which addresses all processes it may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdin_);
    ::close(stdout_);
  }

  std::uint16_t port() const { return port_; }
  void command(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(stdin_, l.data(), l.size());
  }
  // Waits until `text` appears in the output after `from`; its position.
  std::optional<std::size_t> waitFor(const std::string& text, std::chrono::milliseconds timeout = 5s,
                                     std::size_t from = 0) {
    // A fixed end time, so output that keeps trickling in does not prolong the wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Searches all the output kept so far, so text that came during an earlier wait is found at
      // once, and so is text split over two reads. Nothing is used up: the same text matches again
      // unless `from` lies beyond it.
      if (const auto at = output_.find(text, from); at != std::string::npos) return at;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      // On a timeout or an interrupted poll the loop goes round once more, and the check of the
      // remaining time decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      // End of output: no more text can come, so this returns without using up the time left.
      if (n <= 0) return output_.find(text, from) != std::string::npos ? std::optional(output_.find(text, from)) : std::nullopt;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& output() const { return output_; }
  // Waits for the process to end; its exit code, or -1.
  int wait(std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // Asks without blocking, so a simulator that hangs makes the test fail with -1 and does not
      // hang it too.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Call this before a successful wait(), while pid_ still names the simulator.
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::uint16_t port_ = 0;
  std::string output_;
};

// A bare TCP client that sends and receives literal bytes, so the expected records do not depend
// on the program's own encoding. The connection lasts as long as the object.
class Peer {
 public:
  explicit Peer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Peer() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test program.
  void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Reads exactly n bytes, or what came within the time.
  Bytes read(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[4096];
      // Takes no more than is still wanted, so the beginning of a following reply stays in the
      // socket for the next read().
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // True when the simulator has closed this connection.
  bool closedBySim(std::chrono::milliseconds timeout = 3s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    std::uint8_t b;
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed. A byte of data is taken from the stream and gives false.
    return ::recv(fd_, &b, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
};

// The 8-byte header: four zero bytes, then type and length with the low byte first. The length
// includes the header, so hdr(0xB5, 58) ends in B5 00 3A 00 and is followed by 50 bytes of body.
Bytes hdr(std::uint16_t type, std::uint16_t len) {
  return {0, 0, 0, 0, std::uint8_t(type), std::uint8_t(type >> 8), std::uint8_t(len), std::uint8_t(len >> 8)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
// 58 bytes are the header, two zero bytes and twelve 32-bit counters; the 40 zeros stand for the
// ten after the first two.
Bytes allCounters(std::uint32_t c0, std::uint32_t c1) { return cat({hdr(0xB5, 58), {0, 0}, le32(c0), le32(c1), Bytes(40, 0)}); }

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
  // The cases build on each other because the outputs persist: 2 after output 1 goes on, 3 after
  // output 0 joins it, 1 once output 1 is off again. A set request carries the mask first, then
  // the values for the bits in it.
  const Case cases[] = {
      {"read inputs", hdr(0x01, 8), cat({hdr(0x08, 12), {0, 0, 0, 0}})},
      {"read outputs", hdr(0x21, 8), cat({hdr(0x31, 14), {0, 0, 0, 0, 0, 0}})},
      {"output 1 on", cat({hdr(0x09, 12), {2, 0, 2, 0}}), cat({hdr(0x31, 14), {0, 0, 0, 0, 2, 0}})},
      {"output 0 on", cat({hdr(0x09, 12), {1, 0, 1, 0}}), cat({hdr(0x31, 14), {0, 0, 0, 0, 3, 0}})},
      {"output 1 off changes only bit 1", cat({hdr(0x09, 12), {2, 0, 0, 0}}), cat({hdr(0x31, 14), {0, 0, 0, 0, 1, 0}})},
      {"read outputs after setting", hdr(0x21, 8), cat({hdr(0x31, 14), {0, 0, 0, 0, 1, 0}})},
      {"read counter 1", cat({hdr(0xB0, 10), {1, 0}}), cat({hdr(0xB4, 14), {1, 0}, le32(0)})},
      {"clear counter 0", cat({hdr(0xC0, 10), {0, 0}}), cat({hdr(0xB4, 14), {0, 0}, le32(0)})},
      {"read all counters", hdr(0xB1, 8), allCounters(0, 0)},
      {"clear all counters", hdr(0xC1, 8), allCounters(0, 0)},
  };
  p.send(kOptions);  // accepted without a reply
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p.send(c.request);
    // Reads as many bytes as the reply should have, so a surplus reply would surface as a mismatch
    // in a later case or in the check after the loop.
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
  // Setting an input that is already on is no edge, so input 0 counts two: the first switch to on
  // and the one after it went off. The five pulses give input 1 a count of 5.
  for (const char* c : {"set 0 1", "set 0 1", "set 0 0", "set 0 1", "pulse 1 5"}) sim.command(c);
  ASSERT_TRUE(sim.waitFor("counters 2 5"));
  p.send(hdr(0x01, 8));
  EXPECT_EQ(p.read(12), cat({hdr(0x08, 12), {0, 0, 1, 0}}));  // input 0 is on
  p.send(hdr(0xB1, 8));
  EXPECT_EQ(p.read(58), allCounters(2, 5));
  p.send(cat({hdr(0xC0, 10), {1, 0}}));
  EXPECT_EQ(p.read(14), cat({hdr(0xB4, 14), {1, 0}, le32(0)}));
  p.send(hdr(0xB1, 8));
  EXPECT_EQ(p.read(58), allCounters(2, 0));
  // Counters are 32 bits wide and wrap.
  sim.command("pulse 1 4294967295");
  // Counter 1 was cleared to 0 above, so the first pulses bring it to 4294967295 and these two
  // take it through 0 to 1.
  sim.command("pulse 1 2");
  p.send(cat({hdr(0xB0, 10), {1, 0}}));
  EXPECT_EQ(p.read(14), cat({hdr(0xB4, 14), {1, 0}, le32(1)}));
  sim.command("bogus");
  EXPECT_TRUE(sim.waitFor("unknown command: bogus"));
}

TEST(Simulator, BadClientsDoNotDisturbAGoodOne) {
  SimProcess sim;
  Peer good(sim.port());
  good.send(kOptions);
  Peer garbage(sim.port()), zero(sim.port()), slow(sim.port());
  // Random-looking bytes with lengths that skip them as unknown types.
  garbage.send(cat({hdr(0x7777, 20), Bytes(12, 0xAB), hdr(0x0031, 14), Bytes(6, 0xCD)}));
  // A record of length 0 would not move a reader forward at all, so it cannot be skipped the way
  // an unknown type is.
  zero.send(hdr(0x01, 0));
  EXPECT_TRUE(zero.closedBySim());  // a length below 8 closes that client only
  // One byte at a time still makes a request.
  const Bytes read = hdr(0x21, 8);
  // The pauses make it likely that the header arrives in pieces, so the simulator has to collect a
  // partial record between reads while serving the others.
  for (std::uint8_t b : read) {
    slow.send({b});
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(slow.read(14), cat({hdr(0x31, 14), Bytes(6, 0)}));
  good.send(hdr(0x01, 8));
  EXPECT_EQ(good.read(12), cat({hdr(0x08, 12), Bytes(4, 0)}));
  garbage.send(hdr(0x01, 8));  // still served after the skipped records
  // Neither of the skipped records gets a reply, so the first 12 bytes to arrive answer this last
  // request.
  EXPECT_EQ(garbage.read(12), cat({hdr(0x08, 12), Bytes(4, 0)}));
}

TEST(Simulator, TogglesItsInputsOnAPeriod) {
  SimProcess sim({"--listen", "127.0.0.1:0", "--toggle", "20"});
  // About fifteen periods of 20 ms; the checks below ask for far fewer edges, which leaves room
  // for a slow start.
  std::this_thread::sleep_for(300ms);
  Peer p(sim.port());
  p.send(hdr(0xB1, 8));
  const Bytes all = p.read(58);
  ASSERT_EQ(all.size(), 58u);
  // Counter 0 starts at byte 10, after the header and two zero bytes, and counter 1 at byte 14.
  // The low byte is enough for counts this small.
  EXPECT_GT(all[10], 1);  // counter 0 counted several edges
  EXPECT_GT(all[14], 0);
}

TEST(Simulator, ExitsCleanly) {
  {
    SimProcess sim;
    Peer p(sim.port());
    sim.command("quit");
    // The client is still connected, so an open connection must not keep the simulator from
    // ending.
    EXPECT_EQ(sim.wait(), 0);
  }
  {
    SimProcess sim;
    Peer p(sim.port());
    sim.signal(SIGTERM);
    EXPECT_TRUE(sim.waitFor("simulator stopped"));
    // wait() gives -1 for a process killed by a signal, so 0 shows that the simulator handled
    // SIGTERM and ended by itself.
    EXPECT_EQ(sim.wait(), 0);
  }
}

TEST(Simulator, RejectsBadOptionsAndABusyPort) {
  const std::vector<std::vector<std::string>> usage = {
      {"--bogus"}, {"--listen"}, {"--listen", "nohost"}, {"--listen", "127.0.0.1:70000"}, {"--toggle", "x"}};
  for (const auto& args : usage) {
    // The constructor returns when the output ends, without a port; what it read is kept, so the
    // usage text can still be found below.
    SimProcess sim(args);
    EXPECT_TRUE(sim.waitFor("usage:")) << args[0];
    EXPECT_EQ(sim.wait(), 2) << args[0];
  }
  SimProcess first;
  SimProcess second({"--listen", "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_TRUE(second.waitFor("cannot listen"));
  // A busy port exits with 1, which sets a failure at run time apart from the 2 for bad options.
  EXPECT_EQ(second.wait(), 1);
}
