// ostrak-device-sim: simulated Ostrak devices on TCP, for running, demoing
// and testing the client without hardware. One process runs one device or
// many (--devices N), each on its own port, all in one event loop. Each
// serves several clients at once, logs every record both ways on stdout,
// and takes console commands on stdin.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.h"
#include "device_model.h"
#include "event_loop.h"
#include "net.h"

namespace {

using namespace ostrak;
using ostrak::sim::Bytes;

constexpr const char* kUsage = "usage: ostrak-device-sim [--listen HOST:PORT] [--devices N] [--toggle MS] [--quiet]\n";

constexpr const char* kConsole = R"(Console commands (stdin), to device 0 unless prefixed with @K (device K)
or @* (every device):
  set N 0|1    set input N (0 or 1); a rising edge counts on counter N
  pulse N [K]  K pulses (default 1) on input N: counter N goes up by K
  state        print inputs, outputs and counters 0 and 1
  offline      close the device's connections and its port (connects are refused)
  online       listen on its port again
  freeze       keep the connections but answer nothing (requests are read and dropped)
  thaw         answer again
  quit         stop the simulator (so do Ctrl-C and SIGTERM)

Exit codes: 0 after quit or a signal, 1 when it cannot listen, 2 for a bad option.)";

constexpr std::size_t kMaxPendingOutput = 1 << 20;  // a client that reads nothing is dropped past this
constexpr int kMaxDevices = 10000;

// One line of the log, at once (Windows gives stdout no line buffering).
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

std::string addressText(const sockaddr_in& a) {
  // sin_addr is held in network byte order, so its bytes in memory already stand in dotted order
  // whatever the host's own order is.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a.sin_addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]) + ":" + std::to_string(ntohs(a.sin_port));
}

// A whole decimal number in [0, hi], or nothing.
std::optional<unsigned long long> number(const std::string& text, unsigned long long hi) {
  return parseDecimal(text, 0, hi);
}

// One connection to a device. The framer and its counts belong to this one byte stream, so clients
// must not share them.
struct Client {
  int id;
  net::Socket fd;
  RequestFramer framer;
  Bytes out;  // replies not yet taken by the socket
};

class Simulator;

// One simulated device: its listener, its clients and its state.
class SimulatedDevice {
 public:
  // Takes over the listener: goOffline() or the destructor closes it. Nothing is watched until
  // start() is called.
  SimulatedDevice(Simulator& sim, int index, net::Socket listener) : sim_(sim), index_(index), listener_(listener) {}
  ~SimulatedDevice();
  void start();
  sim::DeviceModel& model() { return model_; }
  int index() const { return index_; }
  // Off the network (port closed) and back on the same port; "" or why not.
  std::string goOffline();
  std::string goOnline();
  void freeze(bool on) { frozen_ = on; }
  // Offline hides frozen. Going offline does not reset frozen_, so a frozen device that comes back
  // online still answers nothing until it is thawed.
  std::string condition() const { return listener_ == net::kNoSocket ? " (offline)" : frozen_ ? " (frozen)" : ""; }

 private:
  void acceptClients();
  void onClient(std::list<Client>::iterator it, short revents);
  bool receive(Client& c);
  bool flush(Client& c);
  void drop(std::list<Client>::iterator it);
  void watch(const Client& c);
  template <class Image> void log(const Client& c, const char* dir, const Image& bytes);
  std::string who(const Client& c) const;

  Simulator& sim_;
  int index_;
  // kNoSocket is the mark of being offline that condition(), goOffline(), goOnline() and the
  // destructor test.
  net::Socket listener_;
  sockaddr_in address_{};  // where it listens, kept while it is offline
  bool frozen_ = false;
  std::list<Client> clients_;
  sim::DeviceModel model_;
};

// Owns the event loop and the devices. Sockets, console lines and the toggle timer are all handled
// on the thread that calls run(), one after another, which is why the devices and their models
// carry no locks.
class Simulator {
 public:
  Simulator(int toggle_ms, bool quiet, bool many) : toggle_ms_(toggle_ms), quiet_(quiet), many_(many) {}

  EventLoop& loop() { return loop_; }
  bool quiet() const { return quiet_; }
  bool many() const { return many_; }
  // Numbers clients across all devices, from 1 up; a number is not given out again after a
  // disconnect.
  int nextClientId() { return ++next_id_; }

  void add(net::Socket listener) {
    // The index equals the position in devices_, which is how the @K prefix finds a device.
    devices_.push_back(std::make_unique<SimulatedDevice>(*this, static_cast<int>(devices_.size()), listener));
  }

  int run() {
    stopSignal::watch(&loop_);  // a signal before the loop was there stops it at once
    for (auto& d : devices_) d->start();
    loop_.watch(stdin_.entry().fd, POLLIN, [this](short) { readConsole(); });
    if (toggle_ms_ > 0) armToggle(std::chrono::steady_clock::now());
    loop_.run();
    // Detaches the signal handling from loop_, which goes away with this object.
    stopSignal::watch(nullptr);
    // Closes the remaining clients and listeners before the last line is logged.
    devices_.clear();
    say("simulator stopped\n");
    return 0;
  }

 private:
  void armToggle(std::chrono::steady_clock::time_point from) {
    const auto period = std::chrono::milliseconds(toggle_ms_);
    // Counts from the planned time, not from when the handler ran, so small delays do not add up:
    // with a period of 100 ms, a tick due at 1000 that runs at 1030 is followed by one at 1100.
    // Had the loop been held up until 1150, 1100 would be past and the next tick would be due at
    // 1250.
    auto next = from + period;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period;  // no catching up
    loop_.at(next, [this, next] {
      ++ticks_;
      for (auto& d : devices_) {
        auto& m = d->model();
        m.setInput(0, !(m.inputs() & 1));
        // From both inputs off, four ticks give inputs 0 and 1 the states 1 0, 0 1, 1 1 and 0 0;
        // counter 0 gains two and counter 1 gains one. Offline and frozen devices toggle too.
        if (ticks_ % 2 == 0) m.setInput(1, !(m.inputs() & 2));
      }
      armToggle(next);
    });
  }

  void readConsole() {
    std::uint8_t buf[4096];
    const std::ptrdiff_t n = stdin_.read(buf);
    if (n <= 0) {
      loop_.unwatch(stdin_.entry().fd);  // the console has ended; the devices go on
      return;
    }
    console_.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    // One read may hold several lines or end in the middle of one: complete lines are run in
    // order, and the rest stays in console_ for the next read to finish.
    for (std::size_t nl; (nl = console_.find('\n')) != std::string::npos;) {
      std::string line = console_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      command(line);
      console_.erase(0, nl + 1);
    }
    // What is left here is a line without its end; dropping it past 4096 bytes keeps the buffer
    // bounded.
    if (console_.size() > 4096) console_.clear();
  }

  // Picks the devices from an optional @ prefix, then matches the verb, the word count and the
  // ranges of the numbers in one condition. Input that fails any of these reaches the last branch
  // before a device has been touched.
  void command(const std::string& full) {
    std::string line = full;
    std::vector<SimulatedDevice*> targets;
    if (!line.empty() && line[0] == '@') {
      const auto space = line.find(' ');
      // For "@12 state" the space is at 3, so two characters from position 1 give "12", and the
      // line goes on from position 4 with "state".
      const std::string which = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
      line = space == std::string::npos ? std::string() : line.substr(space + 1);
      if (which == "*") {
        for (auto& d : devices_) targets.push_back(d.get());
      } else if (const auto k = number(which, devices_.size() - 1)) {
        // number() has already limited k to the last index.
        targets.push_back(devices_[*k].get());
      } else {
        say("no device %s (devices are @0 to @%zu, or @* for all)\n", which.c_str(), devices_.size() - 1);
        return;
      }
    } else {
      // main() adds at least one device before run(), so there is a front.
      targets.push_back(devices_.front().get());
    }
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // A blank line, or a prefix with nothing behind it, is ignored without a message.
    if (words.empty()) return;
    const std::string& verb = words[0];
    const auto show = [&] {
      for (SimulatedDevice* d : targets) {
        if (many_) say("device %d: ", d->index());
        say("%s%s\n", d->model().describe().c_str(), d->condition().c_str());
      }
    };
    if ((verb == "quit" || verb == "exit") && words.size() == 1) {
      // Ends the whole simulator, whichever devices the prefix picked.
      loop_.stop();
    } else if (verb == "state" && words.size() == 1) {
      show();
    } else if (verb == "set" && words.size() == 3 && number(words[1], 1) && number(words[2], 1)) {
      // The condition above has parsed both words with the same limits, so these dereferences have
      // a value.
      for (SimulatedDevice* d : targets) d->model().setInput(static_cast<int>(*number(words[1], 1)), *number(words[2], 1) == 1);
      show();
    } else if (verb == "pulse" && (words.size() == 2 || words.size() == 3) && number(words[1], 1) &&
               (words.size() == 2 || number(words[2], 0xFFFFFFFFULL))) {
      // The limit of 0xFFFFFFFF lets the cast to 32 bits below keep the full count.
      const auto k = words.size() == 3 ? *number(words[2], 0xFFFFFFFFULL) : 1;
      for (SimulatedDevice* d : targets) d->model().pulse(static_cast<int>(*number(words[1], 1)), static_cast<std::uint32_t>(k));
      show();
    } else if ((verb == "offline" || verb == "online") && words.size() == 1) {
      for (SimulatedDevice* d : targets) {
        // A device that fails to come back is reported by its index, and the loop goes on with the
        // others.
        const std::string error = verb == "offline" ? d->goOffline() : d->goOnline();
        if (!error.empty()) say("device %d: %s\n", d->index(), error.c_str());
      }
      show();
    } else if ((verb == "freeze" || verb == "thaw") && words.size() == 1) {
      for (SimulatedDevice* d : targets) d->freeze(verb == "freeze");
      show();
    } else {
      say("unknown command: %s (try: set N 0|1, pulse N [K] with K a decimal count, state, offline, online, freeze, "
          "thaw, quit; "
          "@K or @* in front to pick devices)\n",
          full.c_str());
    }
  }

  EventLoop loop_;
  int toggle_ms_;
  bool quiet_;
  bool many_;
  int next_id_ = 0;
  unsigned long ticks_ = 0;
  console::Input stdin_;  // the console, pollable beside the sockets
  std::string console_;
  // Declared after loop_ and so destroyed before it: the device destructors still unwatch their
  // sockets on that loop.
  std::vector<std::unique_ptr<SimulatedDevice>> devices_;
};

// Unlike goOffline(), closes the clients without logging them. Each socket is unwatched before it
// is closed, because the system may give a closed socket's number to a new one while the old
// handler is still registered.
SimulatedDevice::~SimulatedDevice() {
  for (const Client& c : clients_) {
    sim_.loop().unwatch(c.fd);
    net::close(c.fd);
  }
  if (listener_ != net::kNoSocket) {
    sim_.loop().unwatch(listener_);
    net::close(listener_);
  }
}

void SimulatedDevice::start() {
  // Asks the socket itself, since with port 0 the system chose the port. goOnline() needs the real
  // number to return to the same address.
  address_ = net::localAddress(listener_);
  sim_.loop().watch(listener_, POLLIN, [this](short) { acceptClients(); });
}

std::string SimulatedDevice::goOffline() {
  if (listener_ == net::kNoSocket) return "";
  // drop() erases the front client, which moves the loop on; the line is logged first because
  // who() reads that client.
  while (!clients_.empty()) {
    say("%s disconnected (device offline)\n", who(clients_.front()).c_str());
    drop(clients_.begin());
  }
  sim_.loop().unwatch(listener_);
  net::close(listener_);
  listener_ = net::kNoSocket;
  return "";
}

std::string SimulatedDevice::goOnline() {
  if (listener_ != net::kNoSocket) return "";
  // If this fails, listener_ stays kNoSocket: the device remains offline and "online" can be tried
  // again.
  const net::Socket fd = net::openListener(address_, 128);
  if (fd == net::kNoSocket)
    return "cannot listen on " + addressText(address_) + " again: " + net::errorText(net::lastError());
  listener_ = fd;
  sim_.loop().watch(listener_, POLLIN, [this](short) { acceptClients(); });
  return "";
}

std::string SimulatedDevice::who(const Client& c) const {
  return sim_.many() ? "device " + std::to_string(index_) + " client " + std::to_string(c.id)
                     : "client " + std::to_string(c.id);
}

void SimulatedDevice::acceptClients() {
  // Takes at most 64 connections a call, so that a burst of them cannot hold up the other sockets.
  // The remaining ones keep the listener readable for a later round.
  for (int i = 0; i < 64; ++i) {
    const net::Socket fd = net::accept(listener_);
    if (fd == net::kNoSocket) return;
    // A device answers each request at once: no answer waits for the
    // client to acknowledge the one before (Nagle's delay against the
    // client's delayed ACK would add up to 40 ms to a command).
    net::setNoDelay(fd);
    clients_.push_back({sim_.nextClientId(), fd, {}, {}});
    // A list iterator stays valid while other clients are added or erased, so the handler below
    // can hold it until drop() removes this client.
    const auto it = std::prev(clients_.end());
    const sockaddr_in peer = net::peerAddress(fd);
    const auto* ip = reinterpret_cast<const unsigned char*>(&peer.sin_addr);
    say("%s connected from %u.%u.%u.%u:%u\n", who(*it).c_str(), ip[0], ip[1], ip[2], ip[3],
        static_cast<unsigned>(ntohs(peer.sin_port)));
    sim_.loop().watch(fd, POLLIN, [this, it](short revents) { onClient(it, revents); });
  }
}

void SimulatedDevice::watch(const Client& c) {
  // Asks for POLLOUT only while replies are waiting. An idle socket is nearly always writable, and
  // asking all the time would make the loop spin.
  sim_.loop().setEvents(c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)));
}

// The one place that drops a client after socket events: receive() and flush() just return false,
// because erasing the client inside them would leave their reference dangling.
void SimulatedDevice::onClient(std::list<Client>::iterator it, short revents) {
  bool keep = true;
  // A hang-up or an error is read as well, so that the receive reports how the connection ended
  // and the client is dropped.
  if (revents & (POLLIN | POLLHUP | POLLERR)) keep = receive(*it);
  if (keep && (revents & POLLOUT)) keep = flush(*it);
  if (!keep) {
    drop(it);
    return;
  }
  // Runs after each event because out may have filled or emptied. After a drop it must not run, as
  // the iterator is then invalid.
  watch(*it);
}

void SimulatedDevice::drop(std::list<Client>::iterator it) {
  sim_.loop().unwatch(it->fd);
  net::close(it->fd);
  clients_.erase(it);
}

// Reads what the client sent and answers each request. False: drop it.
bool SimulatedDevice::receive(Client& c) {
  std::uint8_t buf[16384];
  const std::ptrdiff_t n = net::recv(c.fd, buf);
  // Nothing to read after all, or a signal came in between: the connection is still good.
  if (n < 0 && (net::lastError() == net::kWouldBlock || net::lastError() == net::kInterrupted)) return true;
  // Zero is the end of the stream, and a negative count here is a real error; both end the
  // connection.
  if (n <= 0) {
    say("%s disconnected\n", who(c).c_str());
    return false;
  }
  // Replies queued before the freeze still go out, since onClient() flushes them without coming
  // through here.
  if (frozen_) return true;  // read and dropped: a device that hangs
  // The count runs over the whole connection, so the value from before this batch shows whether
  // the batch added to it. The message appears once, however many records were skipped.
  const std::uint64_t skipped = c.framer.stats().skipped;
  c.framer.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), [&](const RequestRecord& r) {
    std::visit([&](const auto& rec) { log(c, "<-", encode(rec)); }, r);
    // The options record gets no reply, so it is logged and nothing is queued.
    if (auto reply = model_.answer(r)) {
      log(c, "->", *reply);
      // Queued behind older replies and sent by the flush at the end, which keeps the answers in
      // the order of the requests.
      c.out.insert(c.out.end(), reply->begin(), reply->end());
    }
  });
  if (c.framer.stats().skipped != skipped) say("%s: skipped a record of unknown type or short length\n", who(c).c_str());
  // With such a length the start of the next record cannot be found, so the stream is given up.
  // Replies to good records earlier in the batch are dropped with it.
  if (c.framer.stats().unframeable > 0) {
    say("%s: record length below 8, closing the connection\n", who(c).c_str());
    return false;
  }
  // Measures what earlier sends left over plus the replies to this batch. Exactly 1048576 bytes (1
  // << 20) still pass; one more ends the connection.
  if (c.out.size() > kMaxPendingOutput) {
    say("%s reads nothing, closing the connection\n", who(c).c_str());
    return false;
  }
  return flush(c);
}

// Sends until out is empty or the socket is full. A full socket still returns true: the rest stays
// in out, and watch() asks for POLLOUT to continue later. Another error returns false, and the
// client is dropped.
bool SimulatedDevice::flush(Client& c) {
  while (!c.out.empty()) {
    const std::ptrdiff_t n = net::send(c.fd, c.out);
    if (n < 0) return net::lastError() == net::kWouldBlock || net::lastError() == net::kInterrupted;
    // A send may take less than it was offered: if 60 of 100 bytes went, the other 40 move to the
    // front for the next turn.
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
  return true;
}

// Image is what encode() returns for a request and Bytes for a reply; both convert to the same
// span.
template <class Image> void SimulatedDevice::log(const Client& c, const char* dir, const Image& bytes) {
  if (sim_.quiet()) return;
  say("%s %s %s\n", who(c).c_str(), dir, describeRecord(std::span<const std::uint8_t>(bytes)).c_str());
}

// HOST:PORT with a dotted IPv4 address (port 0: free ones); the error, or "".
std::string parseListen(const std::string& arg, sockaddr_in& addr) {
  if (arg.find(':') == std::string::npos) return "must be HOST:PORT";
  const HostPort hp = parseHostPort(arg, 0, true);
  if (!hp.error.empty()) return hp.error;
  // addr is ready for use only when "" is returned; a bad host leaves it partly filled.
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(hp.port);
  if (!net::parseIPv4(hp.host, addr.sin_addr)) return "must be a dotted IPv4 address and a port";
  return "";
}

}  // namespace

// Checks the options, opens the listeners and only then hands over to Simulator::run(). The
// numeric options are taken as text, so that number() judges them and a bad one ends with the
// usage line and exit code 2.
int main(int argc, char* argv[]) {
  CLI::App app{"Simulated Ostrak devices: two outputs, two inputs, twelve counters each.", "ostrak-device-sim"};
  app.footer(kConsole);
  std::string listen = "127.0.0.1:49153";
  std::string toggle = "0", devices = "1";
  bool quiet = false, version = false;
  sockaddr_in addr{};
  app.add_option("--listen", listen, "address to listen on (default 127.0.0.1:49153; port 0 picks free ones)")
      ->type_name("HOST:PORT");
  app.add_option("--devices", devices, "N devices on N ports in a row from the --listen port (default 1)")
      ->type_name("N");
  app.add_option("--toggle", toggle, "every MS milliseconds flip input 0, and input 1 every second time")
      ->type_name("MS");
  app.add_flag("--quiet", quiet, "log connections only, not every record");
  app.add_flag("--version", version, "print the version");
  const auto usage = [](const std::string& what) {
    std::fprintf(stderr, "ostrak-device-sim: %s\n%s", what.c_str(), kUsage);
    return 2;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so it has to be caught first; otherwise asking for help
    // would end as a usage error.
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  }
  if (version) {
    std::printf("ostrak-device-sim %s\n", OSTRAK_VERSION);
    return 0;
  }
  if (const std::string bad = parseListen(listen, addr); !bad.empty())
    return usage("--listen " + bad + ", not '" + listen + "'");
  // The limit fits the int that Simulator takes. Zero, the default, leaves the toggle timer off.
  const auto toggleMs = number(toggle, 99999999);
  if (!toggleMs) return usage("--toggle must be a number of milliseconds, not '" + toggle + "'");
  const auto count = number(devices, kMaxDevices);
  // number() lets 0 through, so it is refused here; the code after this relies on at least one
  // device.
  if (!count || *count == 0) return usage("--devices must be 1 to " + std::to_string(kMaxDevices) + ", not '" + devices + "'");
  const std::uint16_t firstPort = ntohs(addr.sin_port);
  // Checks the last port of the row: from 65530, six devices end at 65535 and pass, while a
  // seventh would need 65536. With port 0 there is no row, since the system picks each port.
  if (firstPort != 0 && firstPort + *count - 1 > 65535) return usage("--devices runs past port 65535");

  // A listener and at least one client a device, and a few of our own.
  if (const std::string room = limits::ensureOpenFiles(static_cast<std::size_t>(*count) * 2 + 32); !room.empty()) {
    std::fprintf(stderr, "ostrak-device-sim: %llu devices: %s\n", *count, room.c_str());
    return 1;
  }
  stopSignal::install();

  Simulator sim(static_cast<int>(*toggleMs), quiet, *count > 1);
  std::vector<std::string> lines;
  for (unsigned long long k = 0; k < *count; ++k) {
    sockaddr_in at = addr;
    if (firstPort != 0) at.sin_port = htons(static_cast<std::uint16_t>(firstPort + k));
    const net::Socket fd = net::openListener(at, 128);
    if (fd == net::kNoSocket) {
      std::fprintf(stderr, "ostrak-device-sim: cannot listen on %s: %s\n", addressText(at).c_str(),
                   net::errorText(net::lastError()).c_str());
      // Leaving main() destroys sim, whose devices close the listeners opened so far.
      return 1;
    }
    sim.add(fd);
    // Read back from the socket, because at still holds port 0 when the system picked the port.
    lines.push_back("listening on " + addressText(net::localAddress(fd)) + "\n");
  }
  // Every address before anything else, in order.
  for (const auto& l : lines) say("%s", l.c_str());
  return sim.run();
}
