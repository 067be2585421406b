// The device simulator as a child process, with a pipe on its stdin (for
// console commands) and its stdout (its log), for tests. It starts the
// process with POSIX calls, so the suites that use it run on Linux and
// macOS; under Wine, tests/windows/run.sh drives the Windows programs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef OSTRAK_SIM_PATH
#error "OSTRAK_SIM_PATH must name the simulator executable"
#endif

namespace ostrak::test {

using namespace std::chrono_literals;

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args = {"--listen", "127.0.0.1:0"}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(OSTRAK_SIM_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, OSTRAK_SIM_PATH, &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    const auto listening = waitFor("listening on 127.0.0.1:", 5s);
    if (listening) port_ = static_cast<std::uint16_t>(std::stoi(output_.substr(*listening + 23)));
  }
  ~SimProcess() {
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
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto at = output_.find(text, from); at != std::string::npos) return at;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      const bool ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) > 0;
      char buf[4096];
      const ssize_t n = ready ? ::read(stdout_, buf, sizeof buf) : 0;
      if (n > 0) {
        output_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (left.count() <= 0 || ready) {  // time is up, or the output has ended
        const auto at = output_.find(text, from);
        return at != std::string::npos ? std::optional(at) : std::nullopt;
      }
    }
  }
  // Reads what the simulator has printed so far, keeping the last 256 KiB,
  // so that its log never blocks it.
  void drain() {
    waitFor(std::string(1, '\0'), 0ms);
    if (output_.size() > 512 * 1024) output_.erase(0, output_.size() - 256 * 1024);
  }
  // For use inside QTRY_*: looks without waiting.
  bool seen(const std::string& text) { return waitFor(text, 0ms).has_value(); }
  const std::string& output() const { return output_; }
  // Waits for the process to end; its exit code, or -1.
  int wait(std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::uint16_t port_ = 0;
  std::string output_;
};

}  // namespace ostrak::test
