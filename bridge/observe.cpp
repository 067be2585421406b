/*
 * Turns snapshots of the bridge into what its HTTP server answers: Prometheus metrics, JSON for
 * devices, server-sent events, the status page and commands. answerHttp() is the way in; it picks
 * the answer by path and then method, and hands a command on to command(), which checks access
 * first and replies later, once the device has answered. Metrics and the device list are produced
 * in parts by callables that own a snapshot and remember their place, so they must be called in
 * sequence until one gives an empty string. deviceObject() is the one description of a device,
 * shared by the list, the single device, the events and the reply to a command.
 */
#include "observe.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "messages.h"
#include "status_page.h"
#include "text.h"

namespace ostrak::bridge {

using nlohmann::ordered_json;

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string label(std::string_view v) {
  std::string out;
  // One pass over the input, so the backslashes added here are not escaped again: a"b becomes
  // a\"b, and a single backslash becomes two.
  for (const char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// 17 significant digits bring any finite double back exactly when it is read, at the price of
// looks: 0.1 is written as 0.10000000000000001. The longest result, with sign and exponent, is 24
// characters and fits the buffer.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

double seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Into one string, taken at the end (not a stream copied out: a scrape of
// ten thousand devices is about 28 MB).
class Writer {
 public:
  // Reserving up front spares the string from growing and copying itself while samples are
  // appended; going past `expected` is allowed and just reallocates.
  explicit Writer(std::size_t expected) { out_.reserve(expected); }
  void family(const char* name, const char* type, const char* help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // Labels are written as they come, without the braces when there are none. Values inside them
  // must have been through label() already, or a quote in a device's name would break the line.
  void sample(const std::string& name, const std::string& labels, const std::string& value) {
    out_ += name;
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }
  // Moves the text out, so it is the last call on a writer.
  std::string take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }
  void append(const std::string& text) { out_ += text; }

 private:
  std::string out_;
};

// What Linux's /proc tells of this process.
struct Process {
  // Zero is also what is reported when a source cannot be read: processNow() fills each part on
  // its own and leaves the rest as it is here.
  double cpuSeconds = 0, startSeconds = 0;
  double residentBytes = 0;
  double openFds = 0, maxFds = 0;
};

Process processNow() {
  Process p;
  // Clock ticks per second, the unit of the times in /proc/self/stat. At 100 a second, 250 ticks
  // of user time and 50 of system time make 3 seconds.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself hold spaces and parentheses, so the
  // fields are counted from the last closing one; splitting the whole line at spaces would shift
  // them.
  const auto close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(line.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    // After the name: utime and stime are fields 12 and 13, starttime 20 (from 0).
    if (f.size() > 20) {
      // f[0] is the state letter, field 3 in proc(5)'s count from 1, so f[11] and f[12] are its
      // fields 14 and 15, utime and stime, and f[19] below is its field 22, starttime.
      p.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
      std::ifstream boot("/proc/stat");
      // The start is given in ticks since boot, and btime is the boot in Unix seconds: btime
      // 1700000000 and 5000 ticks at 100 a second give 1700000050.
      for (std::string l; std::getline(boot, l);)
        if (l.rfind("btime ", 0) == 0) p.startSeconds = std::stod(l.substr(6)) + std::stod(f[19]) / tick;
    }
  }
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  // statm counts in pages: 2560 resident pages of 4096 bytes are 10485760 bytes.
  if (statm >> size >> resident) p.residentBytes = resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::error_code ec;
  // The error_code forms keep a failure from throwing; it ends the count instead. The count takes
  // in what this function itself has open at this point: the directory being read and the streams
  // stat and statm.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++p.openFds;
  rlimit r{};
  // The soft limit, the one at which opening another descriptor fails.
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) p.maxFds = static_cast<double>(r.rlim_cur);
  return p;
}

// One family of per-device metrics: its samples for one device, whose
// label is `l` (device="ID").
struct Family {
  // The lambdas in the table repeat this name in their samples, so both must be changed together;
  // a histogram's samples add _bucket, _sum and _count to it.
  const char* name;
  const char* type;
  const char* help;
  // A plain function pointer: the lambdas in the table can capture nothing and get all they need
  // as arguments.
  void (*samples)(Writer& w, const Bridge::DeviceView& d, const std::string& l);
};

// Written in this order, one family for all devices before the next, because the text format wants
// a family's samples together. metricsParts() takes the length from the table, so a new row is all
// a new metric needs.
const Family kDeviceFamilies[] = {
    {"ostrak_device_info", "gauge", "The device's name and address (always 1).",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       // The facts are in the labels and the value stays 1, so that a query can join name and
       // address to the other metrics by `device` without every series carrying them.
       w.sample("ostrak_device_info", l + ",name=\"" + label(d.name) + "\",address=\"" + label(d.address) + "\"", "1");
     }},
    {"ostrak_device_up", "gauge", "1 while the device is online (as its availability topic says), else 0.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) { w.sample("ostrak_device_up", l, d.online ? "1" : "0"); }},
    {"ostrak_device_connected", "gauge", "1 while the connection to the device is open, else 0.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_connected", l, d.connected ? "1" : "0");
     }},
    {"ostrak_device_input", "gauge", "An input of the device (0 or 1), once known.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       // The test asks whether the input is known, the star whether it is on. An unknown input has
       // no sample at all, so it cannot be mistaken for one that is off.
       for (std::size_t i = 0; i < 2; ++i)
         if (d.known.inputs[i])
           w.sample("ostrak_device_input", l + ",input=\"" + std::to_string(i) + "\"", *d.known.inputs[i] ? "1" : "0");
     }},
    {"ostrak_device_output", "gauge", "An output of the device (0 or 1), once known.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       for (std::size_t i = 0; i < 2; ++i)
         if (d.known.outputs[i])
           w.sample("ostrak_device_output", l + ",output=\"" + std::to_string(i) + "\"", *d.known.outputs[i] ? "1" : "0");
     }},
    {"ostrak_device_events", "gauge", "What an event counter of the device shows (it can be cleared), once known.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       // A counter that is known and stands at 0 is written; one not read yet is left out.
       for (std::size_t i = 0; i < kCounterCount; ++i)
         if (d.known.counters[i])
           w.sample("ostrak_device_events", l + ",counter=\"" + std::to_string(i) + "\"", std::to_string(*d.known.counters[i]));
     }},
    {"ostrak_device_polls_total", "counter", "Ticks in which the device was asked.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_polls_total", l, std::to_string(d.stats.ticksAsked));
     }},
    {"ostrak_device_poll_misses_total", "counter", "Ticks asked on an open connection without all three answers.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_poll_misses_total", l, std::to_string(d.stats.misses));
     }},
    {"ostrak_device_connects_total", "counter", "Connections to the device that opened.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_connects_total", l, std::to_string(d.stats.connects));
     }},
    {"ostrak_device_connect_failures_total", "counter", "Connections that failed or ended, by reason.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       // Reasons that never happened are written as 0 too, so their series exist before the first
       // failure. The counts are indexed in the order of kFailureReasonNames.
       for (std::size_t r = 0; r < kFailureReasonNames.size(); ++r)
         w.sample("ostrak_device_connect_failures_total", l + ",reason=\"" + std::string(kFailureReasonNames[r]) + "\"",
                  std::to_string(d.stats.connectFailures[r]));
     }},
    {"ostrak_device_request_duration_seconds", "histogram", "From a request to its answer.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       // The statistics count each bucket by itself, while Prometheus wants each bucket to include
       // the smaller ones: counts of 3, 2 and 0 go out as 3, 5 and 5.
       std::uint64_t cumulative = 0;
       for (std::size_t b = 0; b < PollStats::kBuckets.size(); ++b) {
         cumulative += d.stats.roundTrips[b];
         w.sample("ostrak_device_request_duration_seconds_bucket", l + ",le=\"" + number(PollStats::kBuckets[b]) + "\"",
                  std::to_string(cumulative));
       }
       // The last bucket has no bound, so it takes the total count, which also covers answers
       // slower than the largest bound. It must equal the _count sample below.
       w.sample("ostrak_device_request_duration_seconds_bucket", l + ",le=\"+Inf\"", std::to_string(d.stats.roundTripCount));
       w.sample("ostrak_device_request_duration_seconds_sum", l, number(d.stats.roundTripSeconds));
       w.sample("ostrak_device_request_duration_seconds_count", l, std::to_string(d.stats.roundTripCount));
     }},
    {"ostrak_device_last_answer_timestamp_seconds", "gauge", "When the device last answered (Unix time), once it has.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       if (d.stats.lastAnswer) w.sample("ostrak_device_last_answer_timestamp_seconds", l, number(seconds(*d.stats.lastAnswer)));
     }},
    {"ostrak_device_received_bytes_total", "counter", "Bytes received from the device.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_received_bytes_total", l, std::to_string(d.stats.bytesIn));
     }},
    {"ostrak_device_skipped_bytes_total", "counter", "Received bytes the framer passed over.",
     [](Writer& w, const Bridge::DeviceView& d, const std::string& l) {
       w.sample("ostrak_device_skipped_bytes_total", l, std::to_string(d.stats.bytesPassedOver));
     }},
};

// The bridge's own metrics and the process's, after the devices'.
std::string bridgeMetrics(const Bridge::View& v, const std::map<int, std::uint64_t>& httpAnswered) {
  Writer w(4096);
  w.family("ostrak_mqtt_connected", "gauge", "1 while connected to the broker, else 0.");
  w.sample("ostrak_mqtt_connected", "", v.mqttConnected ? "1" : "0");
  // Without a known link state the whole family is left out, rather than reporting a link as down.
  if (v.linkUp) {
    w.family("ostrak_mqtt_link_up", "gauge", "1 while the broker's link to the central broker is up (its link topic), else 0.");
    w.sample("ostrak_mqtt_link_up", "", *v.linkUp ? "1" : "0");
  }
  w.family("ostrak_mqtt_connects_total", "counter", "Connections to the broker that it accepted.");
  w.sample("ostrak_mqtt_connects_total", "", std::to_string(v.mqttConnects));
  w.family("ostrak_mqtt_published_messages_total", "counter", "Messages handed to the broker.");
  w.sample("ostrak_mqtt_published_messages_total", "", std::to_string(v.mqttPublished));
  w.family("ostrak_mqtt_commands_total", "counter", "Commands from the broker, by result.");
  // In the order of CommandResult in mqtt/face.h. The loop runs to the size of v.commands, so a
  // further result needs its name here as well.
  const char* results[] = {"ok", "error", "ignored_retained"};
  for (std::size_t i = 0; i < v.commands.size(); ++i)
    w.sample("ostrak_mqtt_commands_total", std::string("result=\"") + results[i] + "\"", std::to_string(v.commands[i]));
  w.family("ostrak_http_requests_total", "counter", "HTTP requests answered, by status code.");
  for (const auto& [code, n] : httpAnswered) w.sample("ostrak_http_requests_total", "code=\"" + std::to_string(code) + "\"", std::to_string(n));
  w.family("ostrak_bridge_build_info", "gauge", "The bridge's version (always 1).");
  // The version is joined to its neighbours by the compiler, so OSTRAK_VERSION has to be a string
  // literal.
  w.sample("ostrak_bridge_build_info", "version=\"" OSTRAK_VERSION "\"", "1");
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

std::function<std::string()> metricsParts(Bridge::View v, const std::map<int, std::uint64_t>& httpAnswered) {
  // A snapshot, written out family by family in parts of about 64 KiB as
  // the client takes them: never the whole text at once.
  constexpr std::size_t kPart = 64 * 1024;
  // Shared through a pointer, so that copies of the returned function go on from the same place
  // and do not copy the snapshot.
  struct State {
    Bridge::View view;
    std::string tail;
    std::size_t family = 0, device = 0;
    bool ended = false;
  };
  auto st = std::make_shared<State>();
  // Must come before the view is moved away on the next line. It also fixes the bridge's and the
  // process's figures at the time of the request, however long the client takes to read.
  st->tail = bridgeMetrics(v, httpAnswered);
  st->view = std::move(v);
  return [st]() -> std::string {
    // The size is checked between devices, so a part can pass kPart by the samples of one device;
    // the extra 8 KiB leaves room for that.
    Writer w(kPart + 8192);
    const auto& devices = st->view.devices;
    while (w.size() < kPart && !st->ended) {
      // Past the last family comes the tail. After it `ended` keeps the loop from running, and
      // further calls return an empty string.
      if (st->family == std::size(kDeviceFamilies)) {
        w.append(st->tail);
        st->ended = true;
        break;
      }
      const Family& f = kDeviceFamilies[st->family];
      if (st->device == 0) w.family(f.name, f.type, f.help);
      // Stops between two devices when the part is full; st->device keeps the place for the next
      // call.
      for (; st->device < devices.size() && w.size() < kPart; ++st->device) {
        const auto& d = devices[st->device];
        f.samples(w, d, "device=\"" + label(d.id) + "\"");
      }
      if (st->device == devices.size()) {
        ++st->family;
        st->device = 0;
      }
    }
    return w.take();
  };
}

ordered_json deviceObject(const Bridge::DeviceView& d) {
  // A time that has not come yet is null in the JSON, not 0, which would read as 1970.
  const auto time = [](const std::optional<std::chrono::system_clock::time_point>& t) {
    return t ? ordered_json(seconds(*t)) : ordered_json(nullptr);
  };
  ordered_json stats;
  stats["connects"] = d.stats.connects;
  // The reference must be done with before the next key is added to `stats`: ordered_json keeps
  // its members in a vector, and a new key may move them and leave `failures` dangling.
  auto& failures = stats["connect_failures"] = ordered_json::object();
  for (std::size_t r = 0; r < kFailureReasonNames.size(); ++r) failures[std::string(kFailureReasonNames[r])] = d.stats.connectFailures[r];
  stats["ticks_asked"] = d.stats.ticksAsked;
  stats["ticks_answered"] = d.stats.ticksAnswered;
  stats["misses"] = d.stats.misses;
  stats["requests_timed_out"] = d.stats.requestsTimedOut;
  stats["round_trips"] = d.stats.roundTripCount;
  stats["round_trip_seconds"] = d.stats.roundTripSeconds;
  stats["bytes_in"] = d.stats.bytesIn;
  stats["bytes_out"] = d.stats.bytesOut;
  stats["bytes_passed_over"] = d.stats.bytesPassedOver;
  stats["last_answer"] = time(d.stats.lastAnswer);
  stats["online_since"] = time(d.stats.onlineSince);
  ordered_json o;
  o["id"] = d.id;
  o["name"] = d.name;
  o["address"] = d.address;
  o["online"] = d.online;
  o["connected"] = d.connected;
  // The state is JSON text already; it is parsed so that it goes in as an object and not as a
  // quoted string. Text that is not valid JSON would throw here.
  o["state"] = d.state ? ordered_json::parse(*d.state) : ordered_json(nullptr);
  o["stats"] = std::move(stats);
  return o;
}

namespace {

HttpReply json(int status, const ordered_json& body) {
  HttpReply r;
  r.status = status;
  r.contentType = "application/json";
  // With `replace`, bytes that are not UTF-8 become the replacement character; by default dump()
  // would throw on them.
  r.body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  return r;
}

}  // namespace

std::string deviceEvent(const Bridge::DeviceView& d) {
  // The blank line ends the event. The dump has no indentation and escapes line feeds inside
  // strings, so the document stays on one line and a single data: field holds it.
  return "event: device\ndata: " + deviceObject(d).dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n";
}

// A short form for all devices at once: by id, the time of the last answer and the misses, such as
// {"a1":[1700000000.5,3]}, with null for a device that has not answered.
std::string seenEvent(const Bridge::View& v) {
  ordered_json all = ordered_json::object();
  for (const auto& d : v.devices)
    all[d.id] = ordered_json::array(
        {d.stats.lastAnswer ? ordered_json(seconds(*d.stats.lastAnswer)) : ordered_json(nullptr), d.stats.misses});
  return "event: seen\ndata: " + all.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n\n";
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Every byte of the longer one is looked at, whatever matches.
  const std::size_t n = std::max(a.size(), b.size());
  // The lengths count on their own because the shorter text is filled up with zeros below: "ab"
  // and "ab" followed by a zero byte would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered and judged after the loop; returning at the first one would let the
    // time taken tell how much matched.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

namespace {

HttpReply methodNotAllowed(const char* allow) {
  // HTTP requires a 405 to name the methods that are allowed, hence the header below.
  HttpReply r = textReply(405, std::string("only ") + allow + " here");
  r.headers["Allow"] = allow;
  return r;
}

HttpReply loginWanted() {
  HttpReply r = textReply(401, "log in to command devices");
  // This header is what makes a browser ask for the name and password and try again.
  r.headers["WWW-Authenticate"] = "Basic realm=\"ostrak-bridge\", charset=\"UTF-8\"";
  return r;
}

bool loggedIn(const HttpAccess& access, const HttpRequest& req) {
  const auto login = req.login();
  if (!login) return false;
  // Both compared whole, whatever the first says.
  const bool user = sameSecret(login->first, access.username);
  const bool password = sameSecret(login->second, access.password);
  return user && password;
}

// A page from another site may post here; only the server's own may.
bool originAllowed(const HttpServer& server, const HttpRequest& req) {
  const char* origin = req.header("Origin");
  // Browsers send Origin with a POST; command-line clients usually send none and are let through
  // to the other checks.
  if (!origin) return true;
  const char* host = req.header("Host");
  // Scheme, host and port must match as one text: with Host box:8080 and no TLS, only http and
  // box:8080 will do. An Origin without a Host is refused, and so is the origin "null".
  return host && std::string_view(origin) == std::string(server.tls() ? "https://" : "http://") + host;
}

// A plain HTML form cannot send this type, and a script on another site has to ask the server
// first with a preflight request.
bool jsonBody(const HttpRequest& req) {
  const char* type = req.header("Content-Type");
  if (!type) return false;
  std::string_view t = type;
  // Parameters do not matter: "application/json ; charset=utf-8" is cut at the semicolon, then
  // loses its trailing space. Without a semicolon find() gives npos and the whole value stays.
  t = t.substr(0, t.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return equalsNoCase(t, "application/json");
}

HttpReply command(Bridge& bridge, const HttpServer& server, const HttpAccess& access, const HttpRequest& req,
                  std::string_view id, const HttpRouted& routed) {
  // The order decides which answer is seen: with commands off nobody is asked to log in, and what
  // is wrong with the body is told only after login, origin and type have passed.
  if (!access.commands) return textReply(403, "commands over HTTP are off ([http] commands)");
  if (!loggedIn(access, req)) return loginWanted();
  if (!originAllowed(server, req)) return textReply(403, "a page from another origin cannot command devices");
  if (!jsonBody(req)) return textReply(415, "a command's body is JSON (Content-Type: application/json)");
  if (!routed.error.empty()) return json(400, {{"error", routed.error}});
  HttpReply r;
  // A copy, because `id` is a view into the request, while the callbacks below may run long after
  // this function has returned.
  const std::string who(id);
  r.later = [&bridge, who, c = routed.command](std::function<void(HttpReply)> done) {
    // `done` is copied into the callback, as the answer may come after this function object is
    // gone. A device that stayed silent gives 504, another failure 502.
    const auto accepted = bridge.command(who, c, [&bridge, who, c, done](const Answer& a) {
      if (!a.ok)
        return done(json(a.timedOut ? 504 : 502,
                         {{"error", a.timedOut ? c.text() + " was sent, but the device did not answer" : escapeBytes(a.error)}}));
      if (const auto d = bridge.device(who))
        done(json(200, deviceObject(*d)));  // read back: what the device says
      else  // removed by a reload meanwhile
        done(json(404, {{"error", "no device with the id '" + escapeBytes(who, kMaxQuoted) + "'"}}));
    });
    // Unknown and Offline are answered at once; otherwise the reply is left to the callback above.
    if (accepted == Bridge::Accepted::Unknown)
      done(json(404, {{"error", "no device with the id '" + escapeBytes(who, kMaxQuoted) + "'"}}));
    else if (accepted == Bridge::Accepted::Offline)
      done(json(409, {{"error", "the device is offline"}}));
  };
  return r;
}

}  // namespace

HttpReply answerHttp(Bridge& bridge, const HttpServer& server, const HttpAccess& access, const HttpRequest& req) {
  constexpr std::string_view kDevices = "/api/v1/devices";
  const std::string_view path = req.path;
  const bool get = req.method == "GET" || req.method == "HEAD";
  // The slash belongs to the comparison, so the list itself and a path like /api/v1/devicesX do
  // not come in here. substr() cuts short paths without throwing.
  if (path.substr(0, kDevices.size() + 1) == std::string(kDevices) + "/") {
    const std::string_view rest = path.substr(kDevices.size() + 1);
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) {  // a command's path, or nothing
      // For /api/v1/devices/a1/x/y the id is a1 and x/y goes to routeHttp(). An unknown command
      // path is a 404 whatever the method; errors in the body wait in routed.error until command()
      // has checked access.
      const HttpRouted routed = routeHttp(rest.substr(slash + 1), req.body);
      if (!routed.found) return textReply(404, "no such page");
      if (req.method != "POST") return methodNotAllowed("POST");
      return command(bridge, server, access, req, rest.substr(0, slash), routed);
    }
    if (!get) return methodNotAllowed("GET, HEAD");
    if (const auto d = bridge.device(rest)) return json(200, deviceObject(*d));
    return json(404, {{"error", "no device with the id '" + escapeBytes(rest, kMaxQuoted) + "'"}});
  }
  // Each path listed here needs its own branch below, except "/": whatever falls through to the
  // end gets the status page.
  const bool known = path == "/" || path == "/metrics" || path == "/healthz" || path == "/readyz" ||
                     path == kDevices || path == "/api/v1/events";
  if (!known) return textReply(404, "no such page");
  if (!get) return methodNotAllowed("GET, HEAD");
  if (path == "/healthz") return textReply(200, "ok");  // answered by the loop itself: it turns
  if (path == "/readyz") {
    // An empty text means ready; anything else is the reason and goes out with the 503.
    const std::string why = bridge.notReady();
    return why.empty() ? textReply(200, "ready") : textReply(503, why);
  }
  if (path == "/metrics") {
    HttpReply r;
    r.contentType = "text/plain; version=0.0.4; charset=utf-8";
    r.parts = metricsParts(bridge.view(), server.answered());
    return r;
  }
  if (path == kDevices) {
    // From a snapshot, in parts as they are sent: ten thousand devices are
    // 5 MB of JSON, and their objects as one tree tens of megabytes.
    HttpReply r;
    r.status = 200;
    r.contentType = "application/json";
    // Behind a pointer so that copying the function does not copy the devices. The position is in
    // the function itself.
    auto devices = std::make_shared<std::vector<Bridge::DeviceView>>(bridge.view().devices);
    r.parts = [devices, at = std::size_t{0}, ended = false]() mutable -> std::string {
      if (ended) return "";
      // The bracket and the commas hang on `at`, not on the part, so the parts join into one
      // array: two devices give [A,B] and none gives []. The closing bracket comes with the last
      // device's part.
      std::string part = at == 0 ? "[" : "";
      for (; at < devices->size() && part.size() < 64 * 1024; ++at)
        part += (at == 0 ? "" : ",") + deviceObject((*devices)[at]).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
      if (at == devices->size()) {
        part += "]\n";
        ended = true;
      }
      return part;
    };
    return r;
  }
  if (path == "/api/v1/events") {
    HttpReply r;
    if (req.method == "HEAD") {  // what it would be, without a stream that never ends
      r.contentType = "text/event-stream";
      return r;
    }
    r.contentType = "text/event-stream";
    r.eventStream = true;
    r.body = "retry: 2000\n\n";  // a browser comes back after 2 s
    // A new client gets the full state of each device first, so it need not fetch the list
    // separately.
    for (const auto& d : bridge.view().devices) r.body += deviceEvent(d);
    return r;
  }
  // The status page. With commands on it has switches, and asks for the
  // login at once, so that the browser has it for them.
  if (access.commands && !loggedIn(access, req)) return loginWanted();
  HttpReply r;
  r.contentType = "text/html; charset=utf-8";
  r.body = kStatusPage;
  const auto mark = r.body.find("@COMMANDS@");
  // 10 is the length of the mark, and only its first occurrence is replaced.
  if (mark != std::string::npos) r.body.replace(mark, 10, access.commands ? "on" : "off");
  // Script and style may only be inline, and the page may connect to nothing but its own server. A
  // file from elsewhere, or even a separate script from this server, would be blocked until the
  // policy is widened. frame-ancestors keeps other sites from showing the switches inside a frame.
  r.headers["Content-Security-Policy"] =
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return r;
}

}  // namespace ostrak::bridge
