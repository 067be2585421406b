// ostrak-device-sim: a simulated Ostrak device on TCP, for running, demoing
// and testing the client without hardware. Serves several clients at once,
// logs every record both ways on stdout, and takes console commands on stdin.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "device_model.h"
#include "net.h"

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

using Clock = std::chrono::steady_clock;

// Ctrl-C and SIGTERM write to this socket, which wakes the poll loop.
net::Socket g_stop_wake[2] = {net::kNoSocket, net::kNoSocket};

void stopFromSignal() {
  const std::uint8_t c = 's';
  (void)net::send(g_stop_wake[0], std::span(&c, 1));
}

// One line of the log, at once (Windows gives stdout no line buffering).
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

std::string addressText(const sockaddr_in& a) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a.sin_addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]) + ":" + std::to_string(ntohs(a.sin_port));
}

struct Client {
  int id;
  net::Socket fd;
  RequestFramer framer;
  Bytes out;  // replies not yet taken by the socket
};

class Simulator {
 public:
  Simulator(net::Socket listen_fd, int toggle_ms, bool quiet)
      : listen_fd_(listen_fd), toggle_ms_(toggle_ms), quiet_(quiet) {}

  int run() {
    const auto period = std::chrono::milliseconds(toggle_ms_);
    auto next_toggle = Clock::now() + period;
    bool console = true;
    while (!quit_) {
      std::vector<net::PollEntry> fds = {{listen_fd_, POLLIN, 0}, {g_stop_wake[1], POLLIN, 0}};
      if (console) fds.push_back(stdin_.entry());
      const std::size_t first_client = fds.size();
      for (const Client& c : clients_)
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      int timeout = -1;
      if (toggle_ms_ > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_toggle - Clock::now()).count();
        timeout = left > 0 ? static_cast<int>(left) : 0;
      }
      if (net::poll(fds, timeout) < 0) {
        if (net::lastError() == net::kInterrupted) continue;
        say("poll: %s\n", net::errorText(net::lastError()).c_str());
        return 1;
      }
      if (fds[1].revents) break;  // Ctrl-C or SIGTERM
      if (console && fds[2].revents) console = readConsole();
      if (toggle_ms_ > 0 && Clock::now() >= next_toggle) {
        toggle();
        next_toggle += period;
        if (next_toggle < Clock::now()) next_toggle = Clock::now() + period;  // no catching up after a stall
      }
      std::size_t k = first_client;
      for (auto it = clients_.begin(); it != clients_.end(); ++k) {
        const short ev = fds[k].revents;
        bool keep = true;
        if (ev & (POLLIN | POLLHUP | POLLERR)) keep = receive(*it);
        if (keep && (ev & POLLOUT)) keep = flush(*it);
        if (keep) {
          ++it;
        } else {
          net::close(it->fd);
          it = clients_.erase(it);
        }
      }
      if (fds[0].revents & POLLIN) acceptClient();  // after the loop over the polled clients
    }
    for (const Client& c : clients_) net::close(c.fd);
    say("simulator stopped\n");
    return 0;
  }

 private:
  void acceptClient() {
    const net::Socket fd = net::accept(listen_fd_);
    if (fd == net::kNoSocket) return;
    clients_.push_back({++next_id_, fd, {}, {}});
    say("client %d connected\n", next_id_);
  }

  // Reads what the client sent and answers each request. False: drop it.
  bool receive(Client& c) {
    std::uint8_t buf[16384];
    const std::ptrdiff_t n = net::recv(c.fd, buf);
    if (n < 0 && (net::lastError() == net::kWouldBlock || net::lastError() == net::kInterrupted)) return true;
    if (n <= 0) {
      say("client %d disconnected\n", c.id);
      return false;
    }
    const std::uint64_t skipped = c.framer.stats().skipped;
    c.framer.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), [&](const RequestRecord& r) {
      std::visit([&](const auto& rec) { log(c, "<-", encode(rec)); }, r);
      if (auto reply = model_.answer(r)) {
        log(c, "->", *reply);
        c.out.insert(c.out.end(), reply->begin(), reply->end());
      }
    });
    if (c.framer.stats().skipped != skipped) say("client %d: skipped a record of unknown type or short length\n", c.id);
    if (c.framer.stats().unframeable > 0) {
      say("client %d: record length below 8, closing the connection\n", c.id);
      return false;
    }
    if (c.out.size() > kMaxPendingOutput) {
      say("client %d reads nothing, closing the connection\n", c.id);
      return false;
    }
    return flush(c);
  }

  bool flush(Client& c) {
    while (!c.out.empty()) {
      const std::ptrdiff_t n = net::send(c.fd, c.out);
      if (n < 0) return net::lastError() == net::kWouldBlock || net::lastError() == net::kInterrupted;
      c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    return true;
  }

  template <class Image> void log(const Client& c, const char* dir, const Image& bytes) {
    if (quiet_) return;
    say("client %d %s %s\n", c.id, dir, describeRecord(std::span<const std::uint8_t>(bytes)).c_str());
  }

  // False when stdin has closed.
  bool readConsole() {
    std::uint8_t buf[4096];
    const std::ptrdiff_t n = stdin_.read(buf);
    if (n <= 0) return false;
    console_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = console_.find('\n')) != std::string::npos;) {
      std::string line = console_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      command(line);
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
    long long n = -1, k = 1;
    if (verb == "quit" || verb == "exit") {
      quit_ = true;
    } else if (verb == "state") {
      say("%s\n", model_.describe().c_str());
    } else if (verb == "set" && (in >> n >> k) && (n == 0 || n == 1) && (k == 0 || k == 1)) {
      model_.setInput(static_cast<int>(n), k == 1);
      say("%s\n", model_.describe().c_str());
    } else if (verb == "pulse" && (in >> n) && (n == 0 || n == 1) && ((in >> std::ws).eof() || (in >> k)) && k >= 0 &&
               k <= 0xFFFFFFFFLL) {
      model_.pulse(static_cast<int>(n), static_cast<std::uint32_t>(k));
      say("%s\n", model_.describe().c_str());
    } else {
      say("unknown command: %s (try: set N 0|1, pulse N [K], state, quit)\n", line.c_str());
    }
  }

  void toggle() {
    ++ticks_;
    model_.setInput(0, !(model_.inputs() & 1));
    if (ticks_ % 2 == 0) model_.setInput(1, !(model_.inputs() & 2));
  }

  net::Socket listen_fd_;
  int toggle_ms_;
  bool quiet_;
  bool quit_ = false;
  int next_id_ = 0;
  unsigned long ticks_ = 0;
  console::Input stdin_;  // the console, pollable beside the sockets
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
  return net::parseIPv4(host, addr.sin_addr);
}

}  // namespace

int main(int argc, char* argv[]) {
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

  if (!net::wakePair(g_stop_wake)) return 1;
  console::onStopRequest(stopFromSignal);

  const net::Socket fd = net::openListener(addr, 16);
  if (fd == net::kNoSocket) {
    std::fprintf(stderr, "ostrak-device-sim: cannot listen on %s: %s\n", addressText(addr).c_str(),
                 net::errorText(net::lastError()).c_str());
    return 1;
  }
  say("listening on %s\n", addressText(net::localAddress(fd)).c_str());

  const int rc = Simulator(fd, toggle_ms, quiet).run();
  net::close(fd);
  return rc;
}
