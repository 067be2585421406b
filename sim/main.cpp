// ostrak-device-sim: a simulated Ostrak device on TCP, for running, demoing
// and testing the client without hardware. Serves several clients at once,
// logs every record both ways on stdout, and takes console commands on stdin.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "device_model.h"

namespace {

using namespace ostrak;
using ostrak::sim::Bytes;

constexpr const char* kUsage = "usage: ostrak-device-sim [--listen HOST:PORT] [--toggle MS] [--quiet]\n";

constexpr const char* kConsole = R"(Console commands (stdin):
  set N 0|1    set input N (0 or 1); a rising edge counts on counter N
  pulse N [K]  K pulses (default 1) on input N: counter N goes up by K
  state        print inputs, outputs and counters 0 and 1
  quit         stop the simulator (so do Ctrl-C and SIGTERM)

Exit codes: 0 after quit or a signal, 1 when it cannot listen, 2 for a bad option.)";

constexpr std::size_t kMaxPendingOutput = 1 << 20;  // a client that reads nothing is dropped past this

int g_signal_pipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 's';
  (void)!::write(g_signal_pipe[1], &c, 1);
}

struct Client {
  int id;
  int fd;
  RequestFramer framer;
  Bytes out;  // replies not yet taken by the socket
};

class Simulator {
 public:
  Simulator(int listen_fd, int toggle_ms, bool quiet) : listen_fd_(listen_fd), toggle_ms_(toggle_ms), quiet_(quiet) {}

  int run() {
    int timer_fd = -1;
    if (toggle_ms_ > 0) {
      timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
      itimerspec spec{};
      spec.it_interval.tv_sec = toggle_ms_ / 1000;
      spec.it_interval.tv_nsec = (toggle_ms_ % 1000) * 1000000L;
      spec.it_value = spec.it_interval;
      ::timerfd_settime(timer_fd, 0, &spec, nullptr);
    }
    bool console = true;
    while (!quit_) {
      std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0},
                                 {console ? STDIN_FILENO : -1, POLLIN, 0}, {timer_fd, POLLIN, 0}};
      for (const Client& c : clients_)
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("poll");
        return 1;
      }
      if (fds[1].revents) break;  // SIGTERM or SIGINT
      if (fds[2].revents) console = readConsole();
      if (timer_fd >= 0 && (fds[3].revents & POLLIN)) toggle(timer_fd);
      std::size_t k = 4;
      for (auto it = clients_.begin(); it != clients_.end(); ++k) {
        const short ev = fds[k].revents;
        bool keep = true;
        if (ev & (POLLIN | POLLHUP | POLLERR)) keep = receive(*it);
        if (keep && (ev & POLLOUT)) keep = flush(*it);
        if (keep) {
          ++it;
        } else {
          ::close(it->fd);
          it = clients_.erase(it);
        }
      }
      if (fds[0].revents & POLLIN) acceptClient();  // after the loop over the polled clients
    }
    for (const Client& c : clients_) ::close(c.fd);
    std::printf("simulator stopped\n");
    return 0;
  }

 private:
  void acceptClient() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_.push_back({++next_id_, fd, {}, {}});
    std::printf("client %d connected\n", next_id_);
  }

  // Reads what the client sent and answers each request. False: drop it.
  bool receive(Client& c) {
    std::uint8_t buf[16384];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      std::printf("client %d disconnected\n", c.id);
      return false;
    }
    if (n < 0) return true;
    const std::uint64_t skipped = c.framer.stats().skipped;
    c.framer.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), [&](const RequestRecord& r) {
      std::visit([&](const auto& rec) { log(c, "<-", encode(rec)); }, r);
      if (auto reply = model_.answer(r)) {
        log(c, "->", *reply);
        c.out.insert(c.out.end(), reply->begin(), reply->end());
      }
    });
    if (c.framer.stats().skipped != skipped) std::printf("client %d: skipped a record of unknown type or short length\n", c.id);
    if (c.framer.stats().unframeable > 0) {
      std::printf("client %d: record length below 8, closing the connection\n", c.id);
      return false;
    }
    if (c.out.size() > kMaxPendingOutput) {
      std::printf("client %d reads nothing, closing the connection\n", c.id);
      return false;
    }
    return flush(c);
  }

  bool flush(Client& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    return true;
  }

  template <class Image> void log(const Client& c, const char* dir, const Image& bytes) {
    if (quiet_) return;
    std::printf("client %d %s %s\n", c.id, dir, describeRecord(std::span<const std::uint8_t>(bytes)).c_str());
  }

  // False when stdin has closed.
  bool readConsole() {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return false;
    console_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = console_.find('\n')) != std::string::npos;) {
      command(console_.substr(0, nl));
      console_.erase(0, nl + 1);
    }
    if (console_.size() > 4096) console_.clear();
    return true;
  }

  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty()) return;
    long n = -1, k = 1;
    if (verb == "quit" || verb == "exit") {
      quit_ = true;
    } else if (verb == "state") {
      std::printf("%s\n", model_.describe().c_str());
    } else if (verb == "set" && (in >> n >> k) && (n == 0 || n == 1) && (k == 0 || k == 1)) {
      model_.setInput(static_cast<int>(n), k == 1);
      std::printf("%s\n", model_.describe().c_str());
    } else if (verb == "pulse" && (in >> n) && (n == 0 || n == 1) && ((in >> std::ws).eof() || (in >> k)) && k >= 0 &&
               k <= 0xFFFFFFFFL) {
      model_.pulse(static_cast<int>(n), static_cast<std::uint32_t>(k));
      std::printf("%s\n", model_.describe().c_str());
    } else {
      std::printf("unknown command: %s (try: set N 0|1, pulse N [K], state, quit)\n", line.c_str());
    }
  }

  void toggle(int timer_fd) {
    std::uint64_t expirations = 0;
    if (::read(timer_fd, &expirations, sizeof expirations) <= 0) return;
    ++ticks_;
    model_.setInput(0, !(model_.inputs() & 1));
    if (ticks_ % 2 == 0) model_.setInput(1, !(model_.inputs() & 2));
  }

  int listen_fd_;
  int toggle_ms_;
  bool quiet_;
  bool quit_ = false;
  int next_id_ = 0;
  unsigned long ticks_ = 0;
  std::string console_;
  std::list<Client> clients_;
  sim::DeviceModel model_;
};

bool parseListen(const std::string& arg, sockaddr_in& addr) {
  const auto colon = arg.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = arg.substr(0, colon), port = arg.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long p = std::stol(port);
  if (p > 65535) return false;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(p));
  return ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CLI::App app{"A simulated Ostrak device: two outputs, two inputs, twelve counters.", "ostrak-device-sim"};
  app.footer(kConsole);
  std::string listen = "127.0.0.1:49153";
  int toggle_ms = 0;
  bool quiet = false;
  sockaddr_in addr{};
  const CLI::Validator hostPort(
      [&addr](std::string& text) { return parseListen(text, addr) ? std::string() : "not a HOST:PORT address: " + text; },
      "HOST:PORT");
  const CLI::Validator decimal(
      [](std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos ? std::string()
                                                                                           : "not a number: " + text;
      },
      "MS");
  app.add_option("--listen", listen, "address to listen on (default 127.0.0.1:49153; port 0 picks a free one)")
      ->check(hostPort);
  app.add_option("--toggle", toggle_ms, "every MS milliseconds flip input 0, and input 1 every second time")
      ->check(decimal)
      ->check(CLI::Range(0, 99999999));
  app.add_flag("--quiet", quiet, "log connections only, not every record");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "ostrak-device-sim: %s\n%s", e.what(), kUsage);
    return 2;
  }
  parseListen(listen, addr);

  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    char host[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    std::fprintf(stderr, "ostrak-device-sim: cannot listen on %s:%u: %s\n", host, ntohs(addr.sin_port),
                 std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  char host[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  std::printf("listening on %s:%u\n", host, ntohs(addr.sin_port));

  const int rc = Simulator(fd, toggle_ms, quiet).run();
  ::close(fd);
  return rc;
}
