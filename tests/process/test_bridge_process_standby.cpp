// Two bridge processes of one group against one private mosquitto broker and
// the simulator: one active at a time, never both on a device, a failover
// when the active is killed, frozen or cut off from the broker, a planned
// handover that Home Assistant does not see, commands carried out once.
// The device connections of both processes are sampled every 50 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <random>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "bridge_process.h"
#include "sparkplug_host.h"

namespace ostrak::test {
namespace {

using Clock = std::chrono::steady_clock;

// A TCP relay between one instance and the broker that the test cuts
// (every connection closed, new ones closed at once) and restores.
class Relay {
 public:
  explicit Relay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t n = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("relay: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    for (auto& [a, b] : pairs_) ::close(a), ::close(b);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Returns once every connection is closed.
  void cut() {
    const int seen = cuts_;
    cut_ = true;
    while (cuts_ == seen) std::this_thread::sleep_for(2ms);
  }
  void restore() { cut_ = false; }

 private:
  void run() {
    while (!stop_) {
      if (cut_) {
        for (auto& [a, b] : pairs_) ::close(a), ::close(b);
        pairs_.clear();
        ++cuts_;
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& [a, b] : pairs_) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
      const std::size_t polled = pairs_.size();
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c >= 0 && cut_) {
          ::close(c);
        } else if (c >= 0) {
          const int s = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in t = loopback(target_);
          if (::connect(s, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
            pairs_.push_back({c, s});
          } else {
            ::close(c), ::close(s);
          }
        }
      }
      std::vector<std::size_t> dead;
      for (std::size_t i = 0; i < polled; ++i) {
        for (int side = 0; side < 2; ++side) {
          const pollfd& p = fds[1 + 2 * i + static_cast<std::size_t>(side)];
          if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[16384];
          const ssize_t got = ::recv(p.fd, buf, sizeof buf, 0);
          const int to = side == 0 ? pairs_[i].second : pairs_[i].first;
          if (got <= 0 || ::send(to, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
            dead.push_back(i);
            break;
          }
        }
      }
      for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        ::close(pairs_[*it].first), ::close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
    }
  }
  std::uint16_t target_, port_ = 0;
  int listener_ = -1;
  std::vector<std::pair<int, int>> pairs_;
  std::atomic<bool> stop_{false}, cut_{false};
  std::atomic<int> cuts_{0};
  std::thread thread_;
};

// Every established TCP connection of this network namespace at one moment
// (one read of the kernel's table): its socket's inode and remote port, or
// its local port.
std::map<std::string, std::uint16_t> established(bool local = false) {
  std::map<std::string, std::uint16_t> out;
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, here, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> sl >> here >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    const std::string& end = local ? here : remote;
    if (state == "01") out[inode] = static_cast<std::uint16_t>(std::stoul(end.substr(end.find(':') + 1), nullptr, 16));
  }
  return out;
}

// The socket inodes a process holds now.
std::set<std::string> sockets(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      char target[128] = {};
      const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 8 && std::string_view(target, 8) == "socket:[") inodes.insert(std::string(target + 8, static_cast<std::size_t>(n) - 9));
    }
    ::closedir(d);
  }
  return inodes;
}

// The remote ports of a process's established TCP connections (or their
// local ports).
std::set<std::uint16_t> peers(pid_t pid, bool local = false) {
  const auto table = established(local);
  std::set<std::uint16_t> out;
  for (const auto& inode : sockets(pid))
    if (const auto it = table.find(inode); it != table.end()) out.insert(it->second);
  return out;
}

// A process stopped by SIGSTOP: its sockets stay in the kernel, unused.
bool stopped(pid_t pid) {
  // One line, through getline: a process that ends while it is read gives
  // a read error (ESRCH), which getline turns into an empty line where an
  // istreambuf_iterator throws it out of the sampling thread.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  const auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'T';
}

// Samples every 50 ms which devices each running instance holds a
// connection to; counts the samples in which two held one device. A
// stopped process's sockets stay open in the kernel while it cannot run
// (nothing can close them then); it is not counted while stopped, nor in
// the one sample after it runs again, the time it takes to find its lease
// run out and end (measured in the freeze test).
class NeverBoth {
 public:
  NeverBoth(std::set<std::uint16_t> devices) : devices_(std::move(devices)), thread_([this] { run(); }) {}
  ~NeverBoth() {
    stop_ = true;
    thread_.join();
  }
  void watch(int slot, pid_t pid) { pids_[slot] = pid; }
  int both() const { return both_; }
  Clock::time_point started() const { return start_; }
  int samples() const { return samples_; }
  std::string what() {
    std::lock_guard lock(m_);
    return what_ + (what_.empty() ? "" : "the last at " + std::to_string(last_) + " ms");
  }

 private:
  void run() {
    while (!stop_) {
      // One moment: the kernel's table read once, then whose sockets they
      // are (a socket a process still holds after that moment, it held at
      // that moment).
      const auto table = established();
      std::map<std::uint16_t, int> holders;
      for (int slot = 0; slot < 2; ++slot) {
        const pid_t pid = pids_[slot];
        const bool wasStopped = wasStopped_[slot];
        wasStopped_[slot] = pid > 0 && stopped(pid);
        if (pid <= 0 || wasStopped_[slot] || wasStopped) continue;
        std::set<std::uint16_t> ports;
        for (const auto& inode : sockets(pid))
          if (const auto it = table.find(inode); it != table.end() && devices_.count(it->second)) ports.insert(it->second);
        for (const auto port : ports) ++holders[port];
      }
      ++samples_;
      bool any = false;
      for (const auto& [port, n] : holders)
        if (n > 1) {
          ++both_;
          std::lock_guard lock(m_);
          const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
          // Each time it begins again (the first 10), and the last sample.
          if (!overlapping_ && episodes_ < 10) {
            ++episodes_;
            what_ += "both instances on the device at port " + std::to_string(port) + " at " + std::to_string(at) +
                     " ms after the pair started; ";
          }
          any = overlapping_ = true;
          last_ = at;
        }
      if (!any) overlapping_ = false;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::set<std::uint16_t> devices_;
  std::atomic<pid_t> pids_[2] = {0, 0};
  bool wasStopped_[2] = {false, false};
  std::atomic<int> both_{0}, samples_{0};
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string what_;
  bool overlapping_ = false;
  int episodes_ = 0;
  long long last_ = 0;
  const Clock::time_point start_ = Clock::now();
  std::thread thread_;
};

// Two instances' files: the same but for instance, priority and preempt
// (and the broker's port, through a relay for one).
std::string instanceConfig(std::uint16_t broker, const std::vector<std::pair<std::string, std::uint16_t>>& devices,
                           const std::string& instance, int priority, bool preempt, const std::string& password,
                           const std::string& extra = "", const std::string& mqttExtra = "") {
  std::string t = "[mqtt]\nserver = \"mqtt://127.0.0.1:" + std::to_string(broker) +
                  "\"\nclient_id = \"bridge\"\nbase_topic = \"ostrak\"\nkeepalive_s = 5\n" + mqttExtra +
                  "[polling]\ninterval_ms = 200\ntimeout_ms = 150\noffline_after = 3\n"
                  "[http]\nlisten = \"127.0.0.1:0\"\ncommands = true\nusername = \"op\"\npassword_file = \"" +
                  password + "\"\n[standby]\ngroup = \"hall1\"\ninstance = \"" + instance +
                  "\"\npriority = " + std::to_string(priority) + "\npreempt = " + (preempt ? "true" : "false") + "\n" + extra;
  for (const auto& [id, port] : devices)
    t += "[[device]]\nid = \"" + id + "\"\naddress = \"127.0.0.1:" + std::to_string(port) + "\"\n";
  return t;
}

// The broker of a plant that keeps its logins apart (the shipped ACL file):
// the bridge pair's, Home Assistant's and a viewer's, each with password
// "x"; or, without `acl`, anonymous access for all.
struct Logins {
  bool acl;
  std::string dir = tempDir();
  explicit Logins(bool withAcl) : acl(withAcl) {
    if (!acl) return;
    write(dir + "/passwd", "");
    for (const char* user : {"ostrak-bridge", "homeassistant", "viewer"})
      EXPECT_EQ(sh("/usr/bin/mosquitto_passwd -b " + dir + "/passwd " + user + " x"), 0) << user;
    ::chmod((dir + "/passwd").c_str(), 0644);
  }
  std::string brokerConfig() const {
    return acl ? "allow_anonymous false\npassword_file " + dir + "/passwd\nacl_file " OSTRAK_ACL_FILE "\n" : "";
  }
  // Home Assistant's login: reads the bridge, writes commands.
  std::string user() const { return acl ? "homeassistant" : ""; }
  std::string password() const { return acl ? "x" : ""; }
};

struct Pair {
  Logins logins;
  Broker broker;
  SimProcess sim;
  std::vector<std::uint16_t> ports;
  Watcher watch;
  std::string dir = tempDir();
  std::unique_ptr<NeverBoth> never;
  std::unique_ptr<BridgeProcess> a, b;

  // A warm pair holds two connections to every device by design: who
  // writes is checked at the devices instead (writers()). With `acl`, the
  // broker runs the shipped ACL file, the pair logs in as ostrak-bridge and
  // the watcher as Home Assistant.
  explicit Pair(int devices, bool quiet = false, bool warm = false, bool acl = false)
      : logins(acl),
        broker(logins.brokerConfig()),
        sim(quiet ? std::vector<std::string>{"--listen", "127.0.0.1:0", "--devices", std::to_string(devices), "--quiet"}
                  : std::vector<std::string>{"--listen", "127.0.0.1:0", "--devices", std::to_string(devices)}),
        ports(sim.ports(static_cast<std::size_t>(devices))),
        watch(broker.port(), "#", logins.user(), logins.password()) {
    if (!warm) never = std::make_unique<NeverBoth>(std::set<std::uint16_t>(ports.begin(), ports.end()));
    write(dir + "/pw", "x\n");
  }
  ~Pair() {
    if (never) {
      EXPECT_EQ(never->both(), 0) << never->what() << " in " << never->both() << " of " << never->samples() << " samples";
    }
  }
  std::vector<std::pair<std::string, std::uint16_t>> devices() const {
    std::vector<std::pair<std::string, std::uint16_t>> d;
    for (std::size_t i = 0; i < ports.size(); ++i) d.push_back({"dev" + std::to_string(i), ports[i]});
    return d;
  }
  std::unique_ptr<BridgeProcess> start(int slot, const std::string& instance, int priority, bool preempt = false,
                                       std::uint16_t brokerPort = 0, const std::string& extra = "",
                                       std::map<std::string, std::string> env = {}) {
    const std::string login =
        logins.acl ? "username = \"ostrak-bridge\"\npassword_file = \"" + dir + "/pw\"\n" : std::string();
    auto p = std::make_unique<BridgeProcess>(
        instanceConfig(brokerPort ? brokerPort : broker.port(), devices(), instance, priority, preempt, dir + "/pw", extra,
                       login),
        std::move(env));
    if (never) never->watch(slot, p->pid());
    return p;
  }
  // Takes what the instances and the simulator wrote: a pipe left full
  // would hold them up.
  void drain() {
    for (auto* x : {a.get(), b.get()})
      if (x) x->log();
    sim.waitFor("\x01", 0ms);
  }
  // Waits, draining.
  void pause(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      drain();
      std::this_thread::sleep_for(20ms);
    }
  }
  // Until `who` says it is active; false after `limit`.
  bool activeWithin(BridgeProcess& who, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (who.log().find(": active in group hall1 at epoch") != std::string::npos) return true;
      drain();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Until every device's availability has come again (from the new active)
  // after message `from`; the time it took from `since`.
  std::optional<double> allOnlineAfter(std::size_t from, Clock::time_point since, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const auto all = watch.all();
      std::set<std::string> seen;
      for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].topic.size() > 13 && all[i].topic.substr(all[i].topic.size() - 13) == "/availability" && all[i].payload == "online")
          seen.insert(all[i].topic);
      if (seen.size() == ports.size()) return std::chrono::duration<double>(Clock::now() - since).count();
      drain();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Until `who`, no longer active, has started again in its process and
  // stands by: its HTTP port (the same) answers 503 standby, also to a
  // command. False after `limit`.
  bool standingByAgain(BridgeProcess& who, std::uint16_t port, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const std::string& log = who.log();
      const auto lost = log.find("starting again at once, as the standby");
      if (lost != std::string::npos && log.find("running: ", lost) != std::string::npos) {
        const HttpAnswer ready = http(port, "GET", "/readyz");
        const HttpAnswer cmd = http(port, "POST", "/api/v1/devices/dev0/outputs/1", "{\"on\": true}",
                                    "Authorization: Basic b3A6eA==\r\nContent-Type: application/json\r\n");  // op:x
        return ready.status == 503 && ready.body.rfind("standby\n", 0) == 0 && cmd.status == 503;
      }
      drain();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The devices' set-output records so far, each as the port its writer
  // connected from (from the simulator's "connected from" lines), in the
  // order the simulator took them.
  std::vector<std::uint16_t> writers() {
    sim.waitFor("\x01", 50ms);
    std::map<std::string, std::uint16_t> from;  // "device D client C" -> its peer's port
    std::vector<std::uint16_t> out;
    std::istringstream lines(sim.output());
    for (std::string line; std::getline(lines, line);) {
      if (const auto at = line.find(" connected from 127.0.0.1:"); at != std::string::npos)
        from[line.substr(0, at)] = static_cast<std::uint16_t>(std::stoul(line.substr(at + 26)));
      else if (const auto w = line.find(" <- REC_SET_OUTPUT"); w != std::string::npos)
        out.push_back(from.count(line.substr(0, w)) ? from[line.substr(0, w)] : 0);
    }
    return out;
  }
  // Set-output records written to one device by two of its clients while
  // both were connected, in the simulator's own order of events: two
  // instances acting on one device at once (exact, not sampled).
  std::vector<std::string> doubleWriters() {
    sim.waitFor("\x01", 50ms);
    struct Client {
      std::size_t connectedAt = 0;
      std::optional<std::size_t> lastWrite;
    };
    std::map<std::string, std::map<std::string, Client>> open;  // device -> client -> ...
    std::vector<std::string> out;
    std::istringstream lines(sim.output());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      const auto client = line.find(" client ");
      if (line.rfind("device ", 0) != 0 || client == std::string::npos) continue;
      const std::string device = line.substr(0, client);
      const std::string who = line.substr(0, line.find(' ', client + 8));
      if (line.find(" connected from ") != std::string::npos) {
        open[device][who] = {n, std::nullopt};
      } else if (line.find(" disconnected") != std::string::npos) {
        open[device].erase(who);
      } else if (line.find(" <- REC_SET_OUTPUT") != std::string::npos && open[device].count(who)) {
        Client& me = open[device][who];
        for (const auto& [other, c] : open[device])
          if (other != who && c.lastWrite && *c.lastWrite > me.connectedAt)
            out.push_back(who + " wrote at line " + std::to_string(n) + ", " + other + " at line " + std::to_string(*c.lastWrite));
        me.lastWrite = n;
      }
    }
    return out;
  }
  // Set-output records the devices received so far.
  std::size_t switches() {
    sim.waitFor("\x01", 50ms);  // takes what the simulator wrote
    std::size_t n = 0;
    const std::string& out = sim.output();
    for (std::size_t at = 0; (at = out.find("<- REC_SET_OUTPUT", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

// Commands published one by one, each awaited at dev0 (its output read back).
void switchAndWait(Pair& p, int count, bool& on) {
  for (int i = 0; i < count; ++i) {
    on = !on;
    const std::size_t seen = p.watch.count("ostrak/dev0/output/0", on ? "ON" : "OFF");
    p.watch.publish("ostrak/dev0/output/0/set", on ? "ON" : "OFF");
    const auto end = Clock::now() + 5s;
    while (p.watch.count("ostrak/dev0/output/0", on ? "ON" : "OFF") == seen && Clock::now() < end) p.pause(10ms);
    ASSERT_GT(p.watch.count("ostrak/dev0/output/0", on ? "ON" : "OFF"), seen) << i;
  }
}

TEST(Standby, TwoStartedTogetherAgreeOnThePreferredAndTheStandbyTouchesNoDevice) {
  Pair p(3);
  p.a = p.start(0, "a", 100);
  p.b = p.start(1, "b", 200);  // within a few ms of each other
  ASSERT_TRUE(p.activeWithin(*p.b, 5s)) << p.b->log();
  ASSERT_TRUE(p.allOnlineAfter(0, Clock::now(), 5s)) << p.b->log();
  EXPECT_EQ(p.a->log().find(": active in group hall1"), std::string::npos) << p.a->log();
  // The standby: no device, 503 for /readyz and for a command, its metrics.
  const std::uint16_t port = httpPort(*p.a);
  const HttpAnswer ready = http(port, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "standby\nactive: b\n");
  const HttpAnswer cmd = http(port, "POST", "/api/v1/devices/dev0/outputs/0", "{\"on\": true}",
                              "Authorization: Basic b3A6eA==\r\nContent-Type: application/json\r\n");  // op:x
  EXPECT_EQ(cmd.status, 503) << cmd.body;
  const std::string scrape = http(port, "GET", "/metrics").body;
  EXPECT_EQ(metric(scrape, "ostrak_standby_active"), 0);
  EXPECT_EQ(metric(scrape, "ostrak_standby_takeovers_total"), 0);
  for (const auto peer : peers(p.a->pid())) EXPECT_EQ(std::count(p.ports.begin(), p.ports.end(), peer), 0) << peer;
  const std::string active = http(httpPort(*p.b), "GET", "/metrics").body;
  EXPECT_EQ(metric(active, "ostrak_standby_active"), 1);
  EXPECT_EQ(metric(active, "ostrak_standby_epoch"), 1);
  EXPECT_EQ(http(httpPort(*p.b), "GET", "/readyz").status, 200);
}

// Each way the active instance can fail: the standby takes over within
// 1.5 keep-alives plus 5 s (12.5 s); commands before and after are carried
// out once each, none published in between is carried out later.
TEST(Standby, TheStandbyTakesOverWhenTheActiveIsKilledFrozenOrCutOff) {
  for (const std::string how : {"kill", "freeze", "cut"}) {
    SCOPED_TRACE(how);
    Pair p(3);
      Relay relay(p.broker.port());
    p.a = p.start(0, "a", 200, false, relay.port());  // the preferred one, behind the relay
    ASSERT_TRUE(p.activeWithin(*p.a, 6s)) << p.a->log();
    const std::uint16_t aHttp = httpPort(*p.a);
    p.b = p.start(1, "b", 100);
    ASSERT_TRUE(p.allOnlineAfter(0, Clock::now(), 5s)) << p.a->log() << p.b->log();
    p.pause(2500ms);  // b stands by
    bool on = false;
    switchAndWait(p, 3, on);
    const std::size_t before = p.switches();
    EXPECT_EQ(before, 3u);
    const std::size_t from = p.watch.all().size();
    const auto t0 = Clock::now();
    if (how == "kill") p.a->kill();
    if (how == "freeze") p.a->signal(SIGSTOP);
    if (how == "cut") relay.cut();
    // Published while no instance may be active: never carried out later.
    p.watch.publish("ostrak/dev1/output/1/set", "ON");
    const auto took = p.allOnlineAfter(from, t0, 14s);
    ASSERT_TRUE(took) << p.b->log();
    EXPECT_LT(*took, 12.5);
    std::printf("[ figure ] %s: the standby active, every device online from it, after %.2f s\n", how.c_str(), *took);
    // Home Assistant saw no device unavailable: the bridge's state went
    // offline (the will, when the broker lost the active one), no device's
    // availability did, and the entities follow the device's alone.
    const auto seen = p.watch.all();
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (seen[i].topic.find("/availability") != std::string::npos) {
        EXPECT_EQ(seen[i].payload, "online") << seen[i].topic;
      }
    }
    std::size_t configs = 0;
    for (const auto& m : seen) {
      if (m.topic.rfind("homeassistant/", 0) == 0 && !m.payload.empty()) {
        ++configs;
        EXPECT_EQ(m.payload.find("\"ostrak/bridge/state\""), std::string::npos) << m.topic;
      }
    }
    EXPECT_GT(configs, 0u);
    const auto resumed = Clock::now();
    if (how == "freeze") p.a->signal(SIGCONT);
    if (how != "kill") {
      // It finds its lease run out before it acts, starts again in its
      // process, and stands by (HTTP on the same port: 503, commands too).
      const auto end = Clock::now() + 10s;
      while (p.a->log().find("no longer the active instance") == std::string::npos && Clock::now() < end) p.pause(1ms);
      if (how == "freeze")
        std::printf("[ figure ] freeze: the old instance found it was no longer active %.1f ms after it ran again\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - resumed).count());
      EXPECT_TRUE(p.standingByAgain(*p.a, aHttp, 10s)) << p.a->log();
      int code = 0;
      EXPECT_FALSE(p.a->finished(code)) << code;
    }
    switchAndWait(p, 3, on);
    p.pause(1s);
    EXPECT_EQ(p.switches(), before + 3) << "a command carried out twice, or one from the gap";
    EXPECT_EQ(p.watch.last("ostrak/dev1/output/1"), "OFF");
    EXPECT_EQ(p.watch.last("ostrak/bridge/state"), "online");
    relay.restore();
  }
}

// A warm standby: a connection of its own to every device, read and shown
// on its page and API, nothing written and nothing published; it takes
// over without connecting first. The devices' own records name the writer
// of every command: the active's connections before the failure, the
// standby's after it, none in between and none twice.
TEST(Standby, AWarmStandbyReadsEveryDeviceWritesNothingAndTakesOverConnected) {
  Pair p(3, false, true);
  p.a = p.start(0, "a", 200, false, 0, "warm = true\n");
  ASSERT_TRUE(p.activeWithin(*p.a, 6s)) << p.a->log();
  p.b = p.start(1, "b", 100, false, 0, "warm = true\n");
  ASSERT_TRUE(p.allOnlineAfter(0, Clock::now(), 5s)) << p.a->log();
  const std::uint16_t bHttp = httpPort(*p.b);
  // b reads every device on connections of its own, and shows them.
  const std::set<std::uint16_t> devices(p.ports.begin(), p.ports.end());
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end && !(http(bHttp, "GET", "/api/v1/devices/dev2").body.find("\"online\":true") != std::string::npos))
    p.pause(50ms);
  EXPECT_NE(http(bHttp, "GET", "/api/v1/devices/dev2").body.find("\"online\":true"), std::string::npos);
  EXPECT_EQ(peers(p.b->pid()).size(), devices.size() + 1) << "a connection to each device, and the role's to the broker";
  for (const auto port : devices) EXPECT_EQ(peers(p.b->pid()).count(port), 1u) << port;
  const std::string scrape = http(bHttp, "GET", "/metrics").body;
  EXPECT_EQ(metric(scrape, "ostrak_standby_active"), 0);
  EXPECT_EQ(metric(scrape, "ostrak_mqtt_connected"), 0) << "the standby publishes nothing";
  const HttpAnswer refused = http(bHttp, "POST", "/api/v1/devices/dev0/outputs/1", "{\"on\": true}",
                                  "Authorization: Basic b3A6eA==\r\nContent-Type: application/json\r\n");  // op:x
  EXPECT_EQ(refused.status, 503) << refused.body;
  bool on = false;
  switchAndWait(p, 3, on);
  const std::set<std::uint16_t> fromA = peers(p.a->pid(), true), fromB = peers(p.b->pid(), true);
  const std::size_t from = p.watch.all().size();
  const auto t0 = Clock::now();
  p.a->kill();
  p.watch.publish("ostrak/dev1/output/1/set", "ON");  // while no instance may be active
  const auto took = p.allOnlineAfter(from, t0, 14s);
  ASSERT_TRUE(took) << p.b->log();
  EXPECT_LT(*took, 12.5);
  std::printf("[ figure ] warm, kill: the standby active, every device online from it, after %.2f s\n", *took);
  switchAndWait(p, 3, on);
  p.pause(1s);
  const std::vector<std::uint16_t> writers = p.writers();
  ASSERT_EQ(writers.size(), 6u) << "a command carried out twice, or one from the gap, or one from the standby";
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(fromA.count(writers[i]), 1u) << i << ": " << writers[i];
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(fromB.count(writers[i]), 1u) << i << ": " << writers[i];
  EXPECT_EQ(p.watch.last("ostrak/dev1/output/1"), "OFF");
}

TEST(Standby, APlannedStopHandsOverWithinTwoSecondsAndHomeAssistantSeesNothingOffline) {
  Pair p(3);
  p.a = p.start(0, "a", 200);
  ASSERT_TRUE(p.activeWithin(*p.a, 6s)) << p.a->log();
  p.b = p.start(1, "b", 100);
  ASSERT_TRUE(p.allOnlineAfter(0, Clock::now(), 5s));
  p.pause(2500ms);
  bool on = false;
  switchAndWait(p, 2, on);
  const std::size_t from = p.watch.all().size();
  const auto t0 = Clock::now();
  ASSERT_TRUE(p.a->signal(SIGTERM));
  ASSERT_TRUE(p.activeWithin(*p.b, 2s)) << p.b->log();
  std::printf("[ figure ] handover: the standby active after %.3f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  EXPECT_EQ(p.a->wait(5s), 0) << p.a->log();
  ASSERT_TRUE(p.allOnlineAfter(from, t0, 5s));
  const auto seen = p.watch.all();
  for (std::size_t i = from; i < seen.size(); ++i) EXPECT_NE(seen[i].payload, "offline") << seen[i].topic;
  switchAndWait(p, 2, on);
  p.pause(500ms);
  EXPECT_EQ(p.switches(), 4u);
}

TEST(Standby, APreferredInstanceThatReturnsTakesTheRoleBackOnlyWithPreempt) {
  for (const bool preempt : {false, true}) {
    SCOPED_TRACE(preempt ? "preempt" : "no preempt");
    Pair p(2);
      p.b = p.start(1, "b", 100);
    ASSERT_TRUE(p.activeWithin(*p.b, 6s)) << p.b->log();
    const std::uint16_t bHttp = httpPort(*p.b);
    p.a = p.start(0, "a", 200, preempt);
    if (!preempt) {
      p.pause(5s);
      EXPECT_EQ(p.a->log().find(": active in group hall1"), std::string::npos) << p.a->log();
      int code = 0;
      EXPECT_FALSE(p.b->finished(code));
      continue;
    }
    ASSERT_TRUE(p.activeWithin(*p.a, 8s)) << p.a->log() << p.b->log();
    EXPECT_TRUE(p.standingByAgain(*p.b, bHttp, 10s)) << p.b->log();  // b handed back, and stands by
  }
}

// The edge node follows the role: the old one's death (its own at a
// handover, its will when killed), the new one's birth with the next bdSeq
// although each instance keeps its own state directory.
TEST(Standby, SparkplugFollowsTheActiveRoleWithTheNextBdSeq) {
  Pair p(2, true);
  const std::string spb = "[sparkplug]\ngroup_id = \"plant1\"\nedge_node_id = \"hall1\"\n";
  const std::string stateA = tempDir(), stateB = tempDir();
  p.a = p.start(0, "a", 200, false, 0, spb, {{"STATE_DIRECTORY", stateA}});
  ASSERT_TRUE(p.activeWithin(*p.a, 6s)) << p.a->log();
  p.b = p.start(1, "b", 100, false, 0, spb, {{"STATE_DIRECTORY", stateB}});
  const auto births = [&] { return p.watch.count("spBv1.0/plant1/NBIRTH/hall1"); };
  const auto waitBirths = [&](std::size_t n) {
    const auto end = Clock::now() + 15s;
    while (births() < n && Clock::now() < end) p.pause(20ms);
    return births() >= n;
  };
  ASSERT_TRUE(waitBirths(1));
  p.pause(2500ms);
  ASSERT_TRUE(p.a->signal(SIGTERM));  // a planned handover: a's own death, b's birth
  ASSERT_TRUE(waitBirths(2)) << p.b->log();
  EXPECT_EQ(p.a->wait(5s), 0);
  p.a = p.start(0, "a", 200, false, 0, spb, {{"STATE_DIRECTORY", stateA}});
  p.pause(3s);  // a stands by: no preempt
  p.b->kill();                      // b's will is its death; a is born again
  ASSERT_TRUE(waitBirths(3)) << p.a->log();
  p.pause(500ms);
  const HostView v = hostView(p.watch);
  EXPECT_TRUE(v.violations.empty()) << ::testing::PrintToString(v.violations);
  std::vector<Json> bdSeqs;
  for (const auto& m : v.of("NBIRTH")) bdSeqs.push_back(value(m, "bdSeq"));
  EXPECT_EQ(bdSeqs, (std::vector<Json>{0, 1, 2}));
  std::vector<Json> deaths;
  for (const auto& m : v.of("NDEATH")) deaths.push_back(value(m, "bdSeq"));
  EXPECT_EQ(deaths, (std::vector<Json>{0, 1}));
}

// ---- A forger with a login on the broker -----------------------------------

const std::string kRole = "ostrak/bridge/standby/hall1";

// The session of an instance's presence, as the broker keeps it (0: none).
std::uint64_t sessionOf(Pair& p, const std::string& instance) {
  const auto j = Json::parse(p.watch.last(kRole + "/member/" + instance).value_or(""), nullptr, false);
  return j.is_object() && j.contains("session") && j["session"].is_number_unsigned() ? j["session"].get<std::uint64_t>() : 0;
}

// The active record as the broker keeps it.
Json activeRecord(Pair& p) { return Json::parse(p.watch.last(kRole + "/active").value_or(""), nullptr, false); }

std::string recordOf(const std::string& instance, std::uint64_t session, std::uint64_t epoch, bool handover) {
  return Json{{"instance", instance}, {"session", session}, {"epoch", epoch}, {"priority", 1}, {"handover", handover}}.dump();
}

// One attack: what the forger publishes at each tick (every 250 ms).
struct Attack {
  const char* name;
  bool mayFailOver;  // whether it may cost a failover (else the active stays)
  std::function<void(Pair&, Watcher&, int tick)> tick;
};

void PrintTo(const Attack& a, std::ostream* out) { *out << a.name; }

const Attack kAttacks[] = {
    // The standby named as the successor of a handover at the active's epoch.
    {"split", true,
     [](Pair& p, Watcher& f, int t) {
       if (t % 8 != 0) return;
       const Json r = activeRecord(p);
       if (!r.is_object() || !r["instance"].is_string() || !r["epoch"].is_number_unsigned()) return;
       const std::string other = r["instance"] == "a" ? "b" : "a";
       if (const auto session = sessionOf(p, other))
         f.publish(kRole + "/active", recordOf(other, session, r["epoch"].get<std::uint64_t>(), true), true);
     }},
    // A record of an instance that does not exist, at a higher epoch, that beats.
    {"ghost", true,
     [](Pair& p, Watcher& f, int t) {
       if (t % 16 == 0) {
         const Json r = activeRecord(p);
         const std::uint64_t e = r.is_object() && r["epoch"].is_number_unsigned() ? r["epoch"].get<std::uint64_t>() : 0;
         f.publish(kRole + "/active", recordOf("ghost", 777, e + 1, false), true);
       }
       f.publish(kRole + "/beat/ghost", "777 1", false, 0);
     }},
    // A preferred member with preempt that beats: the active hands over to it.
    {"preempting ghost", true,
     [](Pair&, Watcher& f, int t) {
       if (t == 0)
         f.publish(kRole + "/member/ghost",
                   "{\"priority\":1000000,\"preempt\":true,\"role\":\"standby\",\"session\":777,\"epoch\":0}", true);
       f.publish(kRole + "/beat/ghost", "777 1", false, 0);
     }},
    // The record deleted every second: no invitation to claim.
    {"deletion", false, [](Pair&, Watcher& f, int t) {
       if (t % 4 == 0) f.publish(kRole + "/active", "", true);
     }},
    // 10 MB on the record (and 100 KiB on a member), every 5 s.
    {"10 MB", false, [](Pair&, Watcher& f, int t) {
       if (t % 20 != 0) return;
       f.publish(kRole + "/active", std::string(10 << 20, '9'), true);
       f.publish(kRole + "/member/x", "{\"epoch\":" + std::string(100 << 10, '9') + "}", true);
     }},
    // An epoch at the end of the numbers.
    {"wrapped epoch", false, [](Pair&, Watcher& f, int t) {
       if (t % 8 == 0) f.publish(kRole + "/active", recordOf("ghost", 1, 18446744073709551615ULL, false), true);
     }},
};

// Which instance answers /readyz with 200 ("" none, "ab" both).
std::string readyOnes(std::uint16_t aHttp, std::uint16_t bHttp) {
  std::string out;
  if (http(aHttp, "GET", "/readyz").status == 200) out += "a";
  if (http(bHttp, "GET", "/readyz").status == 200) out += "b";
  return out;
}

class StandbyAttack : public ::testing::TestWithParam<Attack> {};

// Each attack for 20 s against a pair that has no ACL, with a command every
// 250 ms: never both on a device (sampled every 50 ms, and exact at the
// devices), no command carried out more often than published, and one
// active instance again soon after the attack stops. An attack that only
// a forged successor can do costs at most a failover; the others none.
TEST_P(StandbyAttack, AtMostOneInstanceActsAndOneActsAgainAfterwards) {
  const Attack& attack = GetParam();
  Pair p(2, false);
  p.a = p.start(0, "a", 200);
  ASSERT_TRUE(p.activeWithin(*p.a, 8s)) << p.a->log();
  p.b = p.start(1, "b", 100);
  ASSERT_TRUE(p.allOnlineAfter(0, Clock::now(), 5s)) << p.a->log();
  const std::uint16_t aHttp = httpPort(*p.a), bHttp = httpPort(*p.b);
  p.pause(2500ms);  // b stands by
  ASSERT_EQ(readyOnes(aHttp, bHttp), "a");
  Watcher forger(p.broker.port(), "nothing/here");
  int published = 0;
  const auto end = Clock::now() + 20s;
  for (int t = 0; Clock::now() < end; ++t) {
    attack.tick(p, forger, t);
    p.watch.publish("ostrak/dev0/output/" + std::to_string(t % 2) + "/set", (t / 2) % 2 ? "OFF" : "ON");
    ++published;
    p.pause(250ms);
  }
  const auto stopped = Clock::now();
  // One active again: the takeover time from the ghost's last beat, the
  // settle, the devices read once and the broker connected.
  std::string ready;
  while ((ready = readyOnes(aHttp, bHttp)).size() != 1 && Clock::now() < stopped + 12s) p.pause(50ms);
  EXPECT_EQ(ready.size(), 1u) << p.a->log() << p.b->log();
  std::printf("[ figure ] %s: one instance ready %.2f s after the attack stopped (%s)\n", attack.name,
              std::chrono::duration<double>(Clock::now() - stopped).count(), ready.c_str());
  p.pause(1s);
  const auto doubles = p.doubleWriters();
  EXPECT_TRUE(doubles.empty()) << doubles.front();
  EXPECT_LE(p.switches(), static_cast<std::size_t>(published));
  if (!attack.mayFailOver) {
    for (auto* x : {p.a.get(), p.b.get()})
      EXPECT_EQ(x->log().find("no longer the active instance"), std::string::npos) << x->log();
    EXPECT_EQ(ready, "a");
    EXPECT_EQ(p.b->log().find("claiming epoch"), std::string::npos) << p.b->log();
    EXPECT_GE(p.switches(), static_cast<std::size_t>(published) / 2) << "the active instance stopped taking commands";
  }
  // The record names the one that acts.
  const Json r = activeRecord(p);
  ASSERT_TRUE(r.is_object()) << p.watch.last(kRole + "/active").value_or("").substr(0, 100);
  EXPECT_EQ(r["instance"], ready);
}

INSTANTIATE_TEST_SUITE_P(Forged, StandbyAttack, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& i) {
                           std::string n;
                           for (const char c : std::string(i.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) n += c;
                           return n;
                         });

// The same attacks through a broker that runs the shipped ACL file, from
// Home Assistant's login: the broker takes none of them. The same instance
// stays active at the same epoch, nobody claims, and Home Assistant's
// commands still work.
TEST(Standby, ThroughTheShippedAclAnotherLoginChangesNothing) {
  Pair p(2, false, false, true);
  p.a = p.start(0, "a", 200);
  ASSERT_TRUE(p.activeWithin(*p.a, 8s)) << p.a->log();
  p.b = p.start(1, "b", 100);
  ASSERT_TRUE(p.allOnlineAfter(0, Clock::now(), 5s)) << p.a->log();
  const std::uint16_t aHttp = httpPort(*p.a), bHttp = httpPort(*p.b);
  p.pause(2500ms);
  ASSERT_EQ(readyOnes(aHttp, bHttp), "a");
  const Json before = activeRecord(p);
  ASSERT_TRUE(before.is_object());
  Watcher forger(p.broker.port(), "nothing/here", "homeassistant", "x");
  const std::size_t since[2] = {p.a->log().size(), p.b->log().size()};
  for (const Attack& attack : kAttacks)
    for (int t = 0; t < 12; ++t) {
      attack.tick(p, forger, t);
      p.pause(250ms);
    }
  p.pause(4s);  // longer than the takeover time after the last of them
  EXPECT_EQ(readyOnes(aHttp, bHttp), "a");
  EXPECT_EQ(activeRecord(p), before);
  for (int i = 0; i < 2; ++i) {
    const std::string log = (i ? p.b : p.a)->log().substr(since[i]);
    EXPECT_EQ(log.find("no longer the active instance"), std::string::npos) << log;
    EXPECT_EQ(log.find("claiming epoch"), std::string::npos) << log;
    EXPECT_EQ(log.find("standby: "), std::string::npos) << log;
  }
  EXPECT_EQ(metric(http(aHttp, "GET", "/metrics").body, "ostrak_standby_refused_messages_total"), 0);
  // Home Assistant's login may still command, and reads the pair's role.
  bool on = false;
  switchAndWait(p, 2, on);
  EXPECT_TRUE(p.watch.last(kRole + "/active").has_value());
}

// A member of a pair with no standby ready, stopped: a clean stop, as
// without [standby]: the bridge and every device offline, the group's
// record cleared. Its standby's page names the active one and links to it.
TEST(Standby, TheLastInstanceThatStopsSaysTheBridgeIsOffline) {
  Pair p(2);
  p.a = p.start(0, "a", 200, false, 0, "page_url = \"http://bridge-a.plant.example:8080/\"\n");
  ASSERT_TRUE(p.activeWithin(*p.a, 8s)) << p.a->log();
  ASSERT_TRUE(p.allOnlineAfter(0, Clock::now(), 5s));
  p.b = p.start(1, "b", 100);
  const std::uint16_t bHttp = httpPort(*p.b);
  p.pause(2500ms);
  const HttpAnswer ready = http(bHttp, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "standby\nactive: a\npage: http://bridge-a.plant.example:8080/\n");
  EXPECT_EQ(metric(http(bHttp, "GET", "/metrics").body, "ostrak_standby_epoch"), 1);
  // b leaves first (a standby's stop says nothing), then a, with no standby.
  ASSERT_TRUE(p.b->signal(SIGTERM));
  EXPECT_EQ(p.b->wait(5s), 0);
  p.pause(1500ms);  // a no longer counts b as ready
  ASSERT_TRUE(p.a->signal(SIGTERM));
  EXPECT_EQ(p.a->wait(5s), 0) << p.a->log();
  EXPECT_TRUE(p.watch.waitFor("ostrak/bridge/state", "offline", 3s)) << p.a->log();
  p.pause(500ms);
  EXPECT_EQ(p.watch.last("ostrak/bridge/state"), "offline");
  EXPECT_EQ(p.watch.last("ostrak/dev0/availability"), "offline");
  EXPECT_EQ(p.watch.last(kRole + "/active"), "") << "the record not cleared\n" << p.a->log();
}

// The figures: failover (kill, freeze, cut) and handover times, median and
// worst of OSTRAK_STANDBY_ROUNDS (default 10) at OSTRAK_STANDBY_DEVICES
// (default 200), for the kinds of OSTRAK_STANDBY_KINDS (default all, as
// "kill,freeze,cut,handover"), a warm pair with OSTRAK_STANDBY_WARM=1.
// Not a test: bench/standby_figures.sh.
TEST(Standby, DISABLED_FailoverTimes) {
  const bool warm = std::getenv("OSTRAK_STANDBY_WARM") && std::string(std::getenv("OSTRAK_STANDBY_WARM")) == "1";
  const std::string extra = warm ? "warm = true\n" : "";
  const int devices = std::getenv("OSTRAK_STANDBY_DEVICES") ? std::atoi(std::getenv("OSTRAK_STANDBY_DEVICES")) : 200;
  const int rounds = std::getenv("OSTRAK_STANDBY_ROUNDS") ? std::atoi(std::getenv("OSTRAK_STANDBY_ROUNDS")) : 10;
  const std::string kinds = std::getenv("OSTRAK_STANDBY_KINDS") ? std::getenv("OSTRAK_STANDBY_KINDS") : "kill,freeze,cut,handover";
  for (const std::string how : {"kill", "freeze", "cut", "handover"}) {
    if (("," + kinds + ",").find("," + how + ",") == std::string::npos) continue;
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      const auto started = Clock::now();
      Pair p(devices, true, warm);
      Relay relay(p.broker.port());
      p.a = p.start(0, "a", 200, false, relay.port(), extra);
      ASSERT_TRUE(p.activeWithin(*p.a, 10s)) << p.a->log();
      ASSERT_TRUE(p.allOnlineAfter(0, Clock::now(), 180s));
      p.b = p.start(1, "b", 100, false, 0, extra);
      p.pause(3s);
      const std::size_t from = p.watch.all().size();
      const auto t0 = Clock::now();
      if (how == "kill") p.a->kill();
      if (how == "freeze") p.a->signal(SIGSTOP);
      if (how == "cut") relay.cut();
      if (how == "handover") p.a->signal(SIGTERM);
      std::printf("round %d: the failure at %lld ms after the pair started\n", r,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t0 - started).count()));
      const auto took = p.allOnlineAfter(from, t0, 180s);
      ASSERT_TRUE(took) << how << "\n" << p.b->log();
      times.push_back(*took);
      if (how == "freeze") p.a->signal(SIGCONT);
      if (how == "handover") p.a->wait(10s);
    }
    std::sort(times.begin(), times.end());
    std::printf("[ figure ] %d devices, %s%s: every device online from the new active after %.2f s (median), %.2f s (worst) of %d\n",
                devices, warm ? "warm, " : "", how.c_str(), times[times.size() / 2], times.back(), rounds);
    std::fflush(stdout);
  }
}

// The chaos run (bench/standby_figures.sh chaos): for OSTRAK_CHAOS_SECONDS (default
// 600) either instance is killed, frozen, stopped or cut off at random and
// started again as a supervisor would, the broker restarted now and then;
// a command every 250 ms. Never both on a device (sampled), no command
// carried out more often than published, and the time without an active
// instance measured. With OSTRAK_CHAOS_FORGER=1, a forger publishes one of
// the attacks above (in turn, for 3 s) every 20 s as well. Not a test: run
// with --gtest_also_run_disabled_tests.
TEST(Standby, DISABLED_Chaos) {
  const int seconds = std::getenv("OSTRAK_CHAOS_SECONDS") ? std::atoi(std::getenv("OSTRAK_CHAOS_SECONDS")) : 600;
  const bool forging = std::getenv("OSTRAK_CHAOS_FORGER") && std::string(std::getenv("OSTRAK_CHAOS_FORGER")) == "1";
  Pair p(20);
  std::mt19937 random(std::random_device{}());
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  Relay relays[2] = {Relay(p.broker.port()), Relay(p.broker.port())};
  const char* names[2] = {"a", "b"};
  std::unique_ptr<BridgeProcess> inst[2];
  std::optional<Clock::time_point> restartAt[2];
  bool frozen[2] = {false, false};
  int demoted = 0;  // the times an instance found itself no longer active and started again
  const auto demotions = [&](int i) {
    int n = 0;
    if (!inst[i]) return 0;
    const std::string& log = inst[i]->log();
    for (std::size_t at = 0; (at = log.find("starting again at once, as the standby", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const auto since = [start = p.never->started()] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  std::ofstream logs[2] = {std::ofstream(p.dir + "/a.log"), std::ofstream(p.dir + "/b.log")};
  std::printf("chaos: the instances' logs in %s\n", p.dir.c_str());
  const auto launch = [&](int i) {
    demoted += demotions(i);
    if (inst[i]) logs[i] << inst[i]->log() << "--- started again by the run at " << since() << " ms\n";
    std::printf("%lld ms: %s started\n", since(), names[i]);
    inst[i] = p.start(i, names[i], i == 0 ? 200 : 100, false, relays[i].port());
    restartAt[i].reset();
  };
  launch(0);
  launch(1);
  // Waits, taking what the instances log (a full pipe would hold them up).
  const auto pause = [&](std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      for (auto& x : inst)
        if (x) x->log();
      p.sim.waitFor("\x01", 0ms);
      std::this_thread::sleep_for(100ms);
    }
  };
  // Who says it is active, every 100 ms, from its /metrics.
  std::atomic<bool> stop{false};
  std::atomic<long long> withoutMs{0};
  std::atomic<int> bothActive{0};
  std::atomic<std::uint16_t> httpPorts[2] = {0, 0};
  std::thread probe([&] {
    auto last = Clock::now();
    while (!stop) {
      int active = 0;
      for (int i = 0; i < 2; ++i) {
        const std::uint16_t port = httpPorts[i];
        if (port == 0) continue;
        const HttpAnswer a = http(port, "GET", "/readyz");  // bounded by the client's own timeout
        active += a.status == 200;
      }
      const auto now = Clock::now();
      if (active == 0) withoutMs += std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (active > 1) ++bothActive;
      last = now;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Commands, and how many went out.
  std::atomic<int> published{0};
  std::thread commands([&] {
    bool on = false;
    while (!stop) {
      on = !on;
      p.watch.publish("ostrak/dev0/output/0/set", on ? "ON" : "OFF");
      ++published;
      std::this_thread::sleep_for(250ms);
    }
  });
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto brokerAt = Clock::now() + std::chrono::seconds(pick(40, 90));
  int actions = 0, brokerRestarts = 0, forgeries = 0;
  auto forgeAt = Clock::now() + 20s;
  std::unique_ptr<Watcher> forger;
  while (Clock::now() < end) {
    if (forging && Clock::now() >= forgeAt) {
      if (!forger) forger = std::make_unique<Watcher>(p.broker.port(), "nothing/here");
      const Attack& attack = kAttacks[static_cast<std::size_t>(forgeries++) % std::size(kAttacks)];
      std::printf("%lld ms: the forger's %s\n", since(), attack.name);
      for (int t = 0; t < 12; ++t) {
        attack.tick(p, *forger, t);
        pause(250ms);
      }
      forgeAt = Clock::now() + 20s;
    }
    for (int i = 0; i < 2; ++i) {
      int code = 0;
      if (inst[i] && !frozen[i] && !restartAt[i] && inst[i]->finished(code)) {
        restartAt[i] = Clock::now() + 1s;  // its supervisor starts it again
        httpPorts[i] = 0;
      }
      if (restartAt[i] && Clock::now() >= *restartAt[i]) launch(i);
      if (inst[i] && httpPorts[i] == 0 && !restartAt[i]) httpPorts[i] = httpPort(*inst[i]);
    }
    if (Clock::now() >= brokerAt) {
      std::printf("%lld ms: the broker killed\n", since());
      p.broker.kill();
      pause(std::chrono::milliseconds(pick(500, 3000)));
      p.broker.start();
      ++brokerRestarts;
      brokerAt = Clock::now() + std::chrono::seconds(pick(40, 90));
    }
    const int i = pick(0, 1);
    if (inst[i] && !restartAt[i]) {
      ++actions;
      switch (pick(0, 3)) {
        case 0:
          std::printf("%lld ms: %s killed\n", since(), names[i]);
          inst[i]->kill();
          break;
        case 1:
          std::printf("%lld ms: %s frozen\n", since(), names[i]);
          frozen[i] = true;
          inst[i]->signal(SIGSTOP);
          pause(std::chrono::milliseconds(pick(1000, 6000)));
          std::printf("%lld ms: %s runs again\n", since(), names[i]);
          inst[i]->signal(SIGCONT);
          frozen[i] = false;
          break;
        case 2:
          std::printf("%lld ms: %s stopped (SIGTERM)\n", since(), names[i]);
          inst[i]->signal(SIGTERM);
          break;
        case 3:
          std::printf("%lld ms: %s cut off\n", since(), names[i]);
          relays[i].cut();
          pause(std::chrono::milliseconds(pick(1000, 6000)));
          std::printf("%lld ms: %s back\n", since(), names[i]);
          relays[i].restore();
          break;
      }
    }
    pause(std::chrono::milliseconds(pick(2000, 8000)));
  }
  stop = true;
  commands.join();
  probe.join();
  std::this_thread::sleep_for(1s);
  const std::size_t carried = p.switches();
  for (int i = 0; i < 2; ++i) demoted += demotions(i);
  const auto doubles = p.doubleWriters();
  std::printf("[ figure ] chaos: %d s, %d actions, %d broker restarts, %d forgeries, %d started again as the standby; no active "
              "instance for %.1f s in all (%.1f%%); %d samples with both reporting active; %zu of %d commands carried out; "
              "%d device samples with both on one device; %zu set-output records by two clients of one device at once\n",
              seconds, actions, brokerRestarts, forgeries, demoted, static_cast<double>(withoutMs.load()) / 1000.0,
              static_cast<double>(withoutMs.load()) / 10.0 / seconds, bothActive.load(),
              carried, published.load(), p.never->both(), doubles.size());
  for (std::size_t i = 0; i < doubles.size() && i < 5; ++i) std::printf("  %s\n", doubles[i].c_str());
  EXPECT_LE(carried, static_cast<std::size_t>(published));
  for (int i = 0; i < 2; ++i)
    if (inst[i]) {
      inst[i]->signal(SIGCONT);
      logs[i] << inst[i]->log();
    }
}

}  // namespace
}  // namespace ostrak::test
