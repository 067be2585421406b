// The client's running costs, each printed with its reference as a table row:
//  - CPU while connected with all three polling boxes at 250 ms, per thread,
//    against the same window idle and unconnected;
//  - click to the device reading the record, against a bare socket write;
//  - device sending a record to the window showing it, against the interval;
//  - the gap between the first and third request of one polling tick;
//  - records shown per second from a flooding device, the longest gap
//    between ticks meanwhile, and peak memory.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "error_report.h"
#include "main_window.h"
#include "record_images.h"
#include "sim_process.h"

using namespace ostrak;
using namespace ostrak::test;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Works on a copy, so the caller's samples keep their order. The index is p times the count,
// rounded down and held to the last element: 300 samples give index 150 for p = 0.5 and 297 for p
// = 0.99. At least one sample is required, which is why latencies() tests gaps for emptiness
// before asking.
template <class T> T percentile(std::vector<T> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void row(const char* what, const std::string& value, const std::string& reference, const std::string& ratio,
         const char* goal) {
  std::printf("| %s | %s | %s | %s | %s |\n", what, value.c_str(), reference.c_str(), ratio.c_str(), goal);
  // When stdout is a pipe or a file it is fully buffered; flushing lets each row appear as soon as
  // its measurement ends and keeps it if a later one aborts.
  std::fflush(stdout);
}

// The format f must contain exactly one conversion, for a double; other text around it is fine.
// The result is cut to 63 characters by the buffer.
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// CPU time (clock ticks) per thread of this process, by thread name.
std::map<std::string, long> threadTicks() {
  std::map<std::string, long> out;
  for (const QString& tid : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream stat(("/proc/self/task/" + tid + "/stat").toStdString());
    std::string s;  // getline: a thread that ends meanwhile reads as nothing, not as an exception
    std::getline(stat, s);
    // The thread name stands in parentheses and may itself contain spaces or parentheses, so it is
    // bounded by the first '(' and the last ')' rather than split at blanks.
    const auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // The thread id is part of the key, because several threads can share one name and would
    // otherwise overwrite each other's ticks.
    const std::string name = s.substr(open + 1, close - open - 1) + " " + tid.toStdString();
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Skipping ") " leaves the text at field 3 of the stat line, so counting starts there; user
    // time is field 14 and system time field 15.
    for (int i = 3; rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    out[name] = utime + stime;
  }
  return out;
}

// Percent of one core each thread used over `seconds` of the event loop.
std::pair<double, std::string> cpuOver(int seconds) {
  const auto before = threadTicks();
  // Waits by running the event loop, so the window's timers and sockets go on working during the
  // measured time; a plain sleep would measure a frozen window.
  QTest::qWait(seconds * 1000);
  const auto after = threadTicks();
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::string perThread;
  for (const auto& [name, ticks] : after) {
    // A thread started during the window has no earlier figure and counts from zero. One that
    // ended during it is absent from the second snapshot, so its time is left out.
    const long used = ticks - (before.count(name) ? before.at(name) : 0);
    // With 100 clock ticks a second, 5 ticks used over 10 s are 100 * 5 / 100 / 10 = 0.5 %.
    const double pct = 100.0 * static_cast<double>(used) / hz / seconds;
    total += pct;
    if (!perThread.empty()) perThread += ", ";
    perThread += name.substr(0, name.find(' ')) + " " + fmt("%.2f %%", pct);
  }
  return {total, perThread};
}

// VmHWM is the high-water mark of resident memory since the process started, so main() asks for it
// last, after both floods. std::stol skips the blanks before the number and stops at the unit.
// Gives -1 if the line is not found.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A device on loopback that stamps the arrival of every record it reads.
class StampingDevice {
 public:
  // The port stays zero in the address, so the kernel picks a free one and getsockname reads it
  // back. The thread starts last because run() needs the listening socket at once.
  StampingDevice() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: shutdown wakes the thread from a blocking accept or recv, join waits until
  // it has left run(), and only then are the descriptors closed, so the thread cannot touch a
  // number that has been reused.
  ~StampingDevice() {
    ::shutdown(listen_, SHUT_RDWR);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Records received so far: type and arrival time.
  std::vector<std::pair<std::uint16_t, Clock::time_point>> records() {
    // Hands out a copy made under the lock, so callers can index it freely while the thread goes
    // on appending.
    std::lock_guard lock(m_);
    return records_;
  }
  void send(const Bytes& b) {
    // A send may take only part of the data, so the rest is offered again. The socket blocks,
    // which holds a flooding caller back while the buffers are full. On an error, or before a
    // client has been accepted, the rest is dropped without a report.
    for (std::size_t off = 0; off < b.size();) {
      const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  bool connected() const { return fd_ >= 0; }

 private:
  void run() {
    // Serves a single connection for the object's whole life; each measurement that needs a fresh
    // connection makes its own device.
    fd_ = ::accept(listen_, nullptr, nullptr);
    if (fd_ < 0) return;
    std::vector<std::uint8_t> pending;
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // The time is taken before waiting for the lock, so a caller copying the records does not
      // add to the latency. Records completed by the same receive share one stamp.
      const auto now = Clock::now();
      if (n <= 0) return;
      pending.insert(pending.end(), buf, buf + n);
      std::lock_guard lock(m_);
      // Bytes 4-5 hold the type and bytes 6-7 the length including the 8-byte header, both low
      // byte first: 0 0 0 0 1 0 8 0 is type 1, length 8. An incomplete record stays in pending for
      // the next receive. A length below 8 must end the loop, since zero would erase nothing and
      // repeat forever.
      while (pending.size() >= 8) {
        const std::size_t len = pending[6] | pending[7] << 8;
        if (len < 8 || pending.size() < len) break;
        records_.push_back({static_cast<std::uint16_t>(pending[4] | pending[5] << 8), now});
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len));
      }
    }
  }
  int listen_ = -1;
  // Written by the device's thread on accept and read by the others without the lock, hence
  // atomic.
  std::atomic<int> fd_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::pair<std::uint16_t, Clock::time_point>> records_;
};

// Tests the condition first and runs the event loop between tests, so it must be called on the GUI
// thread. Returns false once the timeout has passed.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

void connectWindow(Tostrak_binary_client& w, std::uint16_t port) {
  w.ed_ip->setText("127.0.0.1");
  w.ed_port->setText(QString::number(port));
  QTest::mouseClick(w.bt_connect, Qt::LeftButton);
}

void setInterval(Tostrak_binary_client& w, const QString& ms) {
  w.ed_interval->selectAll();
  w.ed_interval->insert(ms);
}

void idleCost(int seconds) {
  Tostrak_binary_client w;
  w.show();
  // The reference uses the same visible window before it connects, so the difference between the
  // two figures is the cost of the connection and the polling. Only threads of this process are
  // counted, not the simulator's.
  const auto [reference, refThreads] = cpuOver(seconds);
  SimProcess sim({"--listen", "127.0.0.1:0", "--quiet"});
  connectWindow(w, sim.port());
  for (QCheckBox* b : {w.cb_output_polling, w.cb_input_polling, w.cb_counter_polling}) b->setChecked(true);
  const auto [connected, threads] = cpuOver(seconds);
  row(("CPU connected, 3 polling boxes at 250 ms, over " + std::to_string(seconds) + " s").c_str(), fmt("%.2f %% of one core", connected),
      fmt("unconnected window %.2f %%", reference), "-", "under 1 %");
  std::printf("|   per thread | %s | | | |\n", threads.c_str());
  QTest::mouseClick(w.bt_disconnect, Qt::LeftButton);
}

void latencies() {
  StampingDevice dev;
  Tostrak_binary_client w;
  w.show();
  connectWindow(w, dev.port());
  setInterval(w, "100");
  // The options record has to be in before the clicks start; arriving later, it would be taken for
  // the first click's record.
  waitUntil([&] { return dev.records().size() >= 1; }, 2000);  // the options record

  // Click to the device reading the record.
  std::vector<double> click;
  for (int i = 0; i < 300; ++i) {
    // The count is taken before the click, so any growth marks the click's record. The loop below
    // yields without running the event loop, so it relies on the record leaving without another
    // GUI event. The latency uses the device's own stamp, not the moment this thread notices.
    const std::size_t before = dev.records().size();
    const auto t0 = Clock::now();
    QTest::mouseClick(w.bt_inputs_read, Qt::LeftButton);
    while (dev.records().size() == before) std::this_thread::yield();
    click.push_back(ms(dev.records().back().second - t0));
    QTest::qWait(2);
  }
  // The reference: the same 8 bytes written on a bare socket.
  std::vector<double> bare;
  {
    // A second device of the same kind receives the bare writes, so both figures include the same
    // receive and stamping cost.
    StampingDevice raw;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(raw.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const Bytes rec = image(makeReadInputs());
    for (int i = 0; i < 300; ++i) {
      const std::size_t before = raw.records().size();
      const auto t0 = Clock::now();
      ::send(fd, rec.data(), rec.size(), MSG_NOSIGNAL);
      while (raw.records().size() == before) std::this_thread::yield();
      bare.push_back(ms(raw.records().back().second - t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  }
  row("click to device reading the record (median / p99)",
      fmt("%.3f ms", percentile(click, 0.5)) + fmt(" / %.3f ms", percentile(click, 0.99)),
      fmt("bare socket write %.3f ms", percentile(bare, 0.5)),
      fmt("%.1f", percentile(click, 0.5) / percentile(bare, 0.5)), "median under 1 ms");

  // Device sending a record to the window showing it.
  std::vector<double> shown;
  Clock::time_point sent, seen;
  QObject ctx;
  // Stamps the change inside the signal, not when waitUntil next looks at the text.
  QObject::connect(w.ed_counter0, &QLineEdit::textChanged, &ctx, [&] { seen = Clock::now(); });
  std::mt19937 rng(7);
  // Each round sends a new number, so the text really changes and an earlier record cannot satisfy
  // the wait.
  for (std::uint32_t i = 1; i <= 100; ++i) {
    QTest::qWait(static_cast<int>(rng() % 100));  // a random phase of the tick
    sent = Clock::now();
    dev.send(counter(0, i));
    waitUntil([&] { return w.ed_counter0->text() == QString::number(i); }, 2000);
    shown.push_back(ms(seen - sent));
  }
  row("device record to window showing it (median / p99), interval 100 ms",
      fmt("%.1f ms", percentile(shown, 0.5)) + fmt(" / %.1f ms", percentile(shown, 0.99)), "interval 100 ms",
      fmt("p99 %.2f of interval", percentile(shown, 0.99) / 100.0), "p99 within interval + 5 ms");

  // The gap between the first and third request of one polling tick.
  for (QCheckBox* b : {w.cb_output_polling, w.cb_input_polling, w.cb_counter_polling}) b->setChecked(true);
  // Skips the records of the clicks above.
  const std::size_t from = dev.records().size();
  QTest::qWait(5000);
  for (QCheckBox* b : {w.cb_output_polling, w.cb_input_polling, w.cb_counter_polling}) b->setChecked(false);
  const auto recs = dev.records();
  std::vector<double> gaps;
  // Only three neighbouring records in the order outputs, inputs, counters make a sample. Times
  // 1000 turns milliseconds into microseconds; requests read by one receive give a gap of 0.
  for (std::size_t i = from; i + 2 < recs.size(); ++i)
    if (recs[i].first == REC_READ_OUTPUTS && recs[i + 1].first == REC_READ_INPUTS &&
        recs[i + 2].first == REC_READ_ALL_COUNTERS)
      gaps.push_back(ms(recs[i + 2].second - recs[i].second) * 1000.0);
  if (!gaps.empty())
    row("first to third request of one tick at the device (median / p99)",
        fmt("%.0f us", percentile(gaps, 0.5)) + fmt(" / %.0f us", percentile(gaps, 0.99)),
        fmt("click to device %.0f us", percentile(click, 0.5) * 1000.0), "-", "-");
  QTest::mouseClick(w.bt_disconnect, Qt::LeftButton);
}

void flood(const QString& interval) {
  StampingDevice dev;
  Tostrak_binary_client w;
  w.show();
  connectWindow(w, dev.port());
  setInterval(w, interval);
  // Until the device has accepted, its send() has no valid socket and would drop the flood.
  waitUntil([&] { return dev.connected(); }, 2000);
  constexpr int kRecords = 400000;
  const Bytes burst = cat({ioState(1, 2), allCounters(5, 6), counter(0, 7), inputState(3), counter(1, 8)});
  // Must equal the number of records in burst, as both the loop count and the limit rest on it.
  constexpr int kPerBurst = 5;
  qint64 longest = 0;
  QElapsedTimer sinceTick;
  sinceTick.start();
  QObject ctx;
  // restart() returns the milliseconds since the previous tick and begins the next gap, so a tick
  // held up by busy event handling shows as a longer one.
  QObject::connect(w.timer_polling, &IntervalTimer::timeout, &ctx, [&] { longest = std::max(longest, sinceTick.restart()); });
  const auto start = Clock::now();
  // Sending needs its own thread: it blocks when the buffers fill, and they empty only while this
  // thread runs the event loop. Each round sends 1000 bursts, or 5000 records, so 80 rounds make
  // 400000. The closing record carries 999999, a value the bursts lack; as TCP keeps order, seeing
  // it means the flood before it has been taken in.
  std::thread sender([&] {
    Bytes chunk;
    for (int i = 0; i < 1000; ++i) chunk.insert(chunk.end(), burst.begin(), burst.end());
    for (int sent = 0; sent < kRecords; sent += 1000 * kPerBurst) dev.send(chunk);
    dev.send(allCounters(999999, 1));
  });
  waitUntil([&] { return w.ed_counter0->text() == QLatin1String("999999"); }, 600000);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Joined only after the wait, since joining earlier would stop the event loop that drains the
  // sender's data.
  sender.join();
  const double perSecond = kRecords / seconds;
  // What the pump can take in: three receives of 64 KiB per tick.
  const double bound = 3.0 * 65536 * (1000.0 / interval.toDouble()) / (static_cast<double>(burst.size()) / kPerBurst);
  // At 250 ms the limit is 3 * 65536 * 4 = 786432 bytes a second, at 20 ms 9830400, each divided
  // by the burst's mean record size.
  row(qPrintable("records shown per second from a flooding device, interval " + interval + " ms"),
      fmt("%.0f", perSecond), fmt("pump limit %.0f", bound), fmt("%.2f", perSecond / bound), "-");
  row(qPrintable("longest gap between ticks during the flood, interval " + interval + " ms"),
      fmt("%.0f ms", static_cast<double>(longest)), qPrintable("interval " + interval + " ms"), "-", "-");
  QTest::mouseClick(w.bt_disconnect, Qt::LeftButton);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // Error reports go to stderr, so they do not mix with the table rows on stdout.
  setErrorSink([](const QString& m) { std::fprintf(stderr, "error report: %s\n", qPrintable(m)); });
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  idleCost(seconds);
  latencies();
  flood("250");
  flood("20");
  row("peak resident memory of the whole run", fmt("%.0f KiB", static_cast<double>(peakResidentKiB())), "-", "-", "-");
  return 0;
}
