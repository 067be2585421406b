/*
 * Writes the metrics in Prometheus' text format, in parts the caller pulls one at a time. The
 * bridge's and the process's own figures are written out at once, when the scrape is asked for;
 * the devices' come from a shared snapshot, family by family, as the parts are taken. A table
 * gives each device family its header and a function that writes one device's samples. The place
 * in that table and in the device list is kept between calls, and the text written beforehand goes
 * last. An empty part marks the end.
 */
#include "http/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "http/device_json.h"

namespace ostrak::bridge {

namespace {

// The shortest text that reads back as the same double (0.0025, not
// 0.0025000000000000001): Prometheus keeps a label's text as it is, so a
// bucket must be le="0.0025" for a rule's le="0.0025" to find it.
std::string number(double v) {
  // Prometheus' own spellings of the special values; to_chars would write "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no closing zero, so the length comes from r.ptr.
  return std::string(buf, r.ptr);
}

// Into one string, taken at the end (not a stream copied out: a scrape of
// ten thousand devices is about 28 MB).
class Writer {
 public:
  explicit Writer(std::size_t expected) { out_.reserve(expected); }
  void family(const char* name, const char* type, const char* help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // Labels come ready-made, without braces: `device="a"` and "1" give `name{device="a"} 1`, and
  // empty labels give `name 1`.
  void sample(const std::string& name, const std::string& labels, const std::string& value) {
    out_ += name;
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }
  // Leaves the writer's text unspecified, so it is the last call on a writer.
  std::string take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }
  void append(const std::string& text) { out_ += text; }

 private:
  std::string out_;
};

// What Linux's /proc tells of this process.
struct Process {
  double cpuSeconds = 0, startSeconds = 0;
  double residentBytes = 0;
  double openFds = 0, maxFds = 0;
};

// Each figure stays 0 when its source cannot be read, so a scrape still goes out with the rest.
Process processNow() {
  Process p;
  // Clock ticks per second, the unit of the times in /proc/self/stat.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // The program's name stands in parentheses and may itself hold spaces or a ")", so the fields
  // are split only after the last one.
  const auto close = line.rfind(')');
  if (close != std::string::npos) {
    // Skips the ")" and the space after it, so that f[0] is the process state, the third field of
    // the line.
    std::istringstream in(line.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    // After the name: utime and stime are fields 12 and 13, starttime 20 (from 0).
    if (f.size() > 20) {
      // With the state as f[0], utime, stime and starttime are f[11], f[12] and f[19]. At 100
      // ticks a second, 200 and 50 ticks make 2.5 s of CPU time.
      p.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
      // starttime counts from boot, so the boot's Unix time, the "btime" line here, is added to
      // it.
      std::ifstream boot("/proc/stat");
      for (std::string l; std::getline(boot, l);)
        if (l.rfind("btime ", 0) == 0) p.startSeconds = std::stod(l.substr(6)) + std::stod(f[19]) / tick;
    }
  }
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  // statm counts in pages: 1000 resident pages of 4096 bytes are 4096000 bytes.
  if (statm >> size >> resident) p.residentBytes = resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::error_code ec;
  // The error_code forms end the count quietly where the others would throw. The descriptor that
  // reads the directory is open meanwhile and is counted too.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++p.openFds;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) p.maxFds = static_cast<double>(r.rlim_cur);
  return p;
}

// One family of per-device metrics: its samples for one device, whose
// label is `l` (device="ID").
struct Family {
  const char* name;
  const char* type;
  const char* help;
  // A plain function pointer, so the lambdas in the table can capture nothing and must get all
  // they need as arguments.
  void (*samples)(Writer& w, const DeviceView& d, const std::string& l);
};

// The order here is the order of the output, and metricsParts() goes through it by index. A
// samples function must write under its own family's name only, with `l` first and any further
// label after a comma.
const Family kDeviceFamilies[] = {
    {"ostrak_device_info", "gauge", "The device's name and address (always 1).",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       // The text is in the labels and the value stays 1, so that a query can join name and
       // address to the device's other series.
       w.sample("ostrak_device_info", l + ",name=\"" + labelValue(d.name) + "\",address=\"" + labelValue(d.address) + "\"", "1");
     }},
    {"ostrak_device_up", "gauge", "1 while the device is online (as its availability topic says), else 0.",
     [](Writer& w, const DeviceView& d, const std::string& l) { w.sample("ostrak_device_up", l, d.online ? "1" : "0"); }},
    {"ostrak_device_connected", "gauge", "1 while the connection to the device is open, else 0.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_connected", l, d.connected ? "1" : "0");
     }},
    {"ostrak_device_input", "gauge", "An input of the device (0 or 1), while it is online and known.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       // An unknown input gives no sample, and neither does an offline device: a gap in the graph,
       // not a 0 that looks like a reading.
       for (std::size_t i = 0; i < 2; ++i)
         if (d.online && d.known.inputs[i])
           w.sample("ostrak_device_input", l + ",input=\"" + std::to_string(i) + "\"", *d.known.inputs[i] ? "1" : "0");
     }},
    {"ostrak_device_output", "gauge", "An output of the device (0 or 1), while it is online and known.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       for (std::size_t i = 0; i < 2; ++i)
         if (d.online && d.known.outputs[i])
           w.sample("ostrak_device_output", l + ",output=\"" + std::to_string(i) + "\"", *d.known.outputs[i] ? "1" : "0");
     }},
    {"ostrak_device_events", "gauge", "What an event counter of the device shows (it can be cleared), while it is online and known.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       for (std::size_t i = 0; i < kCounterCount; ++i)
         if (d.online && d.known.counters[i])
           w.sample("ostrak_device_events", l + ",counter=\"" + std::to_string(i) + "\"", std::to_string(*d.known.counters[i]));
     }},
    {"ostrak_device_polls_total", "counter", "Ticks in which the device was asked.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_polls_total", l, std::to_string(d.stats.ticksAsked));
     }},
    {"ostrak_device_poll_misses_total", "counter", "Ticks asked on an open connection without all three answers.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_poll_misses_total", l, std::to_string(d.stats.misses));
     }},
    {"ostrak_device_connects_total", "counter", "Connections to the device that opened.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_connects_total", l, std::to_string(d.stats.connects));
     }},
    {"ostrak_device_connect_failures_total", "counter", "Connections that failed or ended, by reason.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       // Every reason is written, those at 0 too, so that each series exists before its first
       // failure and the rise to 1 can be seen.
       for (std::size_t r = 0; r < kFailureReasonNames.size(); ++r)
         w.sample("ostrak_device_connect_failures_total", l + "," + labels({{"reason", kFailureReasonNames[r]}}),
                  std::to_string(d.stats.connectFailures[r]));
     }},
    {"ostrak_device_request_duration_seconds", "histogram", "From a request to its answer.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       // roundTrips counts each bucket by itself, while the format wants each bucket to include
       // the smaller ones: 3, 2 and 0 are written as 3, 5 and 5.
       std::uint64_t cumulative = 0;
       for (std::size_t b = 0; b < PollStats::kBuckets.size(); ++b) {
         cumulative += d.stats.roundTrips[b];
         w.sample("ostrak_device_request_duration_seconds_bucket", l + ",le=\"" + number(PollStats::kBuckets[b]) + "\"",
                  std::to_string(cumulative));
       }
       // The format wants the +Inf bucket equal to _count, so both are written from roundTripCount
       // and not from the running sum.
       w.sample("ostrak_device_request_duration_seconds_bucket", l + ",le=\"+Inf\"", std::to_string(d.stats.roundTripCount));
       w.sample("ostrak_device_request_duration_seconds_sum", l, number(d.stats.roundTripSeconds));
       w.sample("ostrak_device_request_duration_seconds_count", l, std::to_string(d.stats.roundTripCount));
     }},
    {"ostrak_device_last_answer_timestamp_seconds", "gauge", "When the device last answered (Unix time), once it has.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       // Left out until there is an answer: a 0 would read as one in 1970.
       if (d.stats.lastAnswer) w.sample("ostrak_device_last_answer_timestamp_seconds", l, number(unixSeconds(*d.stats.lastAnswer)));
     }},
    {"ostrak_device_received_bytes_total", "counter", "Bytes received from the device.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_received_bytes_total", l, std::to_string(d.stats.bytesIn));
     }},
    {"ostrak_device_skipped_bytes_total", "counter", "Received bytes the framer passed over.",
     [](Writer& w, const DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_skipped_bytes_total", l, std::to_string(d.stats.bytesPassedOver));
     }},
};

// The bridge's own metrics and the process's, after the devices'.
std::string bridgeMetrics(const std::vector<const FaceStatus*>& faces, const std::map<std::pair<std::string, int>, std::uint64_t>& httpAnswered) {
  Writer w(4096);
  std::vector<MetricFamily> families;
  // Faces append to one list, so their families come out in the order of the faces.
  for (const FaceStatus* f : faces) f->metrics(families);
  for (const MetricFamily& f : families) {
    w.family(f.name.c_str(), f.type.c_str(), f.help.c_str());
    // Here labels is the sample's ready text and hides the function labels() that is called
    // further down.
    for (const auto& [labels, value] : f.samples) w.sample(f.name, labels, value);
  }
  w.family("ostrak_http_requests_total", "counter",
           "HTTP requests answered, by the route that answered (none: the server's own refusals, no such page) and "
           "status code.");
  // The map is sorted by route and then by code, so the samples keep the same order from scrape to
  // scrape.
  for (const auto& [key, n] : httpAnswered)
    w.sample("ostrak_http_requests_total", labels({{"route", key.first}, {"code", std::to_string(key.second)}}),
             std::to_string(n));
  w.family("ostrak_bridge_build_info", "gauge", "The bridge's version (always 1).");
  w.sample("ostrak_bridge_build_info", "version=\"" OSTRAK_VERSION "\"", "1");
  // Read once, so that the samples below belong to one moment.
  const Process p = processNow();
  w.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  w.sample("process_cpu_seconds_total", "", number(p.cpuSeconds));
  w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.sample("process_resident_memory_bytes", "", number(p.residentBytes));
  w.family("process_open_fds", "gauge", "Number of open file descriptors.");
  w.sample("process_open_fds", "", number(p.openFds));
  w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  w.sample("process_max_fds", "", number(p.maxFds));
  w.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  w.sample("process_start_time_seconds", "", number(p.startSeconds));
  return w.take();
}

}  // namespace

// Returns the source of the parts. It may be called after this function's reference arguments are
// gone, so it holds on to nothing but its State.
std::function<std::string()> metricsParts(std::shared_ptr<const std::vector<DeviceView>> view, const std::vector<const FaceStatus*>& faces,
                                          const std::map<std::pair<std::string, int>, std::uint64_t>& httpAnswered) {
  // A snapshot, written out family by family in parts of about 64 KiB as
  // the client takes them: never the whole text at once.
  constexpr std::size_t kPart = 64 * 1024;
  // device is the next one to write within family; both move on only in the returned function.
  struct State {
    std::shared_ptr<const std::vector<DeviceView>> devices;  // shared with the scrapes that came with it
    std::string tail;
    std::size_t family = 0, device = 0;
    bool ended = false;
  };
  // Copies of the returned function share this, so they go on from one place and do not start
  // over.
  auto st = std::make_shared<State>();
  // Written now, while faces and httpAnswered can be used; these figures are therefore those of
  // the request's arrival, however slowly the client reads.
  st->tail = bridgeMetrics(faces, httpAnswered);
  st->devices = std::move(view);
  return [st]() -> std::string {
    // Gzip::compress() takes the first empty part as the end. None comes earlier, because a part
    // is returned only once it has reached kPart or holds the tail.
    if (st->ended) return {};
    // The size is checked between devices, so a part can run past kPart by one device's samples;
    // the extra room is meant to spare a reallocation.
    Writer w(kPart + 8192);
    const auto& devices = *st->devices;
    while (w.size() < kPart && !st->ended) {
      // All device families are out, so what is left is the tail.
      if (st->family == std::size(kDeviceFamilies)) {
        w.append(st->tail);
        st->ended = true;
        // After this the reference devices refers to nothing held here, so the loop must be left
        // at once.
        st->devices.reset();  // let the snapshot go before the last part is out
        break;
      }
      const Family& f = kDeviceFamilies[st->family];
      if (st->device == 0) w.family(f.name, f.type, f.help);
      // Stops when the part is full. If that happens after the device at index 399, device is
      // already 400 and the next call starts there.
      for (; st->device < devices.size() && w.size() < kPart; ++st->device) {
        const auto& d = devices[st->device];
        f.samples(w, d, "device=\"" + labelValue(d.id) + "\"");
      }
      // A full part can end the loop above early, so the next family starts only when the list is
      // through. With no devices that is at once, and the family has a header but no samples.
      if (st->device == devices.size()) {
        ++st->family;
        st->device = 0;
      }
    }
    return w.take();
  };
}

}  // namespace ostrak::bridge
