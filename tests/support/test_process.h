// A program started by a test as a child process, with pipes on its stdin
// (optional), stdout and stderr (or stderr joined to stdout). The one place
// in the tests that starts processes: POSIX spawn on Linux and macOS,
// CreateProcess on Windows.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace ostrak::test {

class Process {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // set; an empty value removes
    bool stdinPipe = false;                  // else stdin is empty
    bool joinStderr = false;                 // stderr into stdout
    int handOn = -1;                         // (POSIX) a descriptor of the test's the child gets as 3
  };

  Process(const std::string& path, const std::vector<std::string>& args, const Options& o);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void writeStdin(const std::string& text);
#ifndef _WIN32
  pid_t pid() const { return pid_; }
#endif
  // Appends what the child printed to `out` and `err`, waiting up to `wait`
  // for the first bytes. False once both outputs have ended.
  bool read(std::string& out, std::string& err, std::chrono::milliseconds wait);
  // The exit code once the child has ended (128 + N after signal N).
  bool finished(int& code);
  // Waits for the child to end, collecting all it printed: its exit code,
  // or -1 at the time limit.
  int waitEnd(std::string& out, std::string& err, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int code = -1;;) {
      read(out, err, std::chrono::milliseconds(5));
      if (finished(code)) {
        // What is still on its way, until both pipes end: under Wine a
        // child's last writes can reach the pipe after its end is seen.
        while (read(out, err, std::chrono::milliseconds(5)))
          if (std::chrono::steady_clock::now() > end) return -1;
        return code;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
    }
  }
  // Sends SIGINT or SIGTERM; false where the system has no such signal for
  // another process (Windows).
  bool signal(int sig);
  void kill();

 private:
#ifdef _WIN32
  PROCESS_INFORMATION pi_{};
  HANDLE in_ = nullptr, out_ = nullptr, err_ = nullptr;
  bool ended_ = false;
  int code_ = -1;
#else
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int code_ = -1;
#endif
};

#ifdef _WIN32

inline std::string commandLineArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string q;
  q.push_back('"');
  for (char c : arg) {
    if (c == '"') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

// Room for what a chatty child prints while the test does not read: the
// simulator logs every record, and a full pipe would stop it.
constexpr DWORD kPipeSize = 1 << 20;

inline Process::Process(const std::string& path, const std::vector<std::string>& args, const Options& o) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
  if (!::CreatePipe(&out_, &childOut, &inherit, kPipeSize)) throw std::runtime_error("pipe");
  ::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
  if (o.joinStderr) {
    childErr = childOut;
  } else {
    if (!::CreatePipe(&err_, &childErr, &inherit, kPipeSize)) throw std::runtime_error("pipe");
    ::SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
  }
  if (o.stdinPipe) {
    if (!::CreatePipe(&childIn, &in_, &inherit, 0)) throw std::runtime_error("pipe");
    ::SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
  } else {
    childIn = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
  }
  // A path of this machine's file system, as Wine sees it (drive Z: is /).
  std::string exe = path;
  if (!exe.empty() && exe[0] == '/') {
    exe.insert(0, "Z:");
    std::replace(exe.begin(), exe.end(), '/', '\\');
  }
  std::string command = commandLineArg(exe);
  for (const auto& a : args) {
    command.push_back(' ');
    command.append(commandLineArg(a));
  }
  // The environment: this process's, amended.
  std::map<std::string, std::string> vars;
  if (char* block = ::GetEnvironmentStringsA()) {
    for (const char* e = block; *e; e += std::strlen(e) + 1) {
      const std::string entry = e;
      const auto eq = entry.find('=', 1);
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsA(block);
  }
  for (const auto& [name, value] : o.env) {
    if (value.empty())
      vars.erase(name);
    else
      vars[name] = value;
  }
  std::string env;
  for (const auto& [name, value] : vars) {
    env.append(name).append("=").append(value);
    env.push_back('\0');
  }
  env.push_back('\0');
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = childErr;
  const BOOL ok = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, env.data(), nullptr, &si, &pi_);
  const DWORD error = ok ? 0 : ::GetLastError();
  ::CloseHandle(childIn);
  ::CloseHandle(childOut);
  if (childErr != childOut) ::CloseHandle(childErr);
  if (!ok) throw std::runtime_error("cannot start " + path + ": Windows error " + std::to_string(error));
}

inline Process::~Process() {
  if (!ended_) kill();
  for (HANDLE h : {in_, out_, err_, pi_.hProcess, pi_.hThread})
    if (h) ::CloseHandle(h);
}

inline void Process::writeStdin(const std::string& text) {
  DWORD written = 0;
  if (in_) ::WriteFile(in_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

inline bool Process::read(std::string& out, std::string& err, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    bool any = false, open = false;
    for (auto [pipe, into] : {std::pair{out_, &out}, std::pair{err_, &err}}) {
      if (!pipe) continue;
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) continue;  // ended
      open = true;
      if (available == 0) continue;
      char buf[4096];
      DWORD n = 0;
      if (::ReadFile(pipe, buf, available < sizeof buf ? available : sizeof buf, &n, nullptr) && n > 0) {
        for (DWORD i = 0; i < n; ++i)
          if (buf[i] != '\r') into->push_back(buf[i]);  // Windows' line ends, as on POSIX
        any = true;
      }
    }
    if (any) return true;
    if (!open) return false;
    if (std::chrono::steady_clock::now() >= end) return true;
    ::Sleep(2);
  }
}

inline bool Process::finished(int& code) {
  if (!ended_) {
    if (::WaitForSingleObject(pi_.hProcess, 0) != WAIT_OBJECT_0) return false;
    DWORD exit = 0;
    ::GetExitCodeProcess(pi_.hProcess, &exit);
    code_ = static_cast<int>(exit);
    ended_ = true;
  }
  code = code_;
  return true;
}

inline bool Process::signal(int) { return false; }

inline void Process::kill() {
  ::TerminateProcess(pi_.hProcess, 137);
  ::WaitForSingleObject(pi_.hProcess, 5000);
  ended_ = true;
}

#else

inline Process::Process(const std::string& path, const std::vector<std::string>& args, const Options& o) {
  int outPipe[2], errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || (!o.joinStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
      (o.stdinPipe && ::pipe2(inPipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.stdinPipe)
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, o.joinStderr ? outPipe[1] : errPipe[1], STDERR_FILENO);
  // Nothing else of the test's: a socket of the test's (a relay's, a
  // client's) held by a child would stay open after the test closed it.
  // Only a descriptor handed on on purpose, as 3.
  if (o.handOn >= 0) posix_spawn_file_actions_adddup2(&fa, o.handOn, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, o.handOn >= 0 ? 4 : 3);
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!o.env.count(entry.substr(0, entry.find('=')))) envStore.push_back(entry);
  }
  for (const auto& [name, value] : o.env)
    if (!value.empty()) envStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  if (!o.joinStderr) ::close(errPipe[1]);
  if (o.stdinPipe) ::close(inPipe[0]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  in_ = inPipe[1];
  if (rc != 0) throw std::runtime_error("cannot start " + path);
}

inline Process::~Process() {
  if (pid_ > 0) kill();
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

inline void Process::writeStdin(const std::string& text) {
  if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

inline bool Process::read(std::string& out, std::string& err, std::chrono::milliseconds wait) {
  pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  const int n = err_ >= 0 ? 2 : 1;
  if (::poll(p, static_cast<nfds_t>(n), static_cast<int>(wait.count())) <= 0) return true;
  bool open = false;
  for (int i = 0; i < n; ++i) {
    if (!(p[i].revents & (POLLIN | POLLHUP))) {
      open = true;
      continue;
    }
    char buf[4096];
    const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
    if (got > 0) {
      (i == 0 ? out : err).append(buf, static_cast<std::size_t>(got));
      open = true;
    }
  }
  return open;
}

inline bool Process::finished(int& code) {
  if (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  code = code_;
  return true;
}

inline bool Process::signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

inline void Process::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

#endif

}  // namespace ostrak::test
