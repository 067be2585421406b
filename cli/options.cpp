/*
 * Turns the command line into a Plan, or throws UsageError with a message that names the wrong
 * option or word. CLI11 only separates options from words and keeps nearly every value as text;
 * the ranges and combinations are checked here, so the messages are the program's own. parse()
 * drives it: help and version end early, then parseCommand() matches the words, then readOptions()
 * fills in devices, times and format. That order matters, because readOptions() looks at
 * plan.poll, which parseCommand() sets.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "arguments.h"

namespace ostrak::cli {

namespace {

using std::chrono::milliseconds;

// poll sets plan.poll instead of a command kind, so parseCommand() and helpText() each add it
// beside kCommandTable.
constexpr std::string_view kPollWords = "poll";
constexpr std::string_view kPollArgs = "[--interval MS] [--count K]";

std::string quote(std::string_view text) { return "'" + printable(text) + "'"; }

// Without a space, find gives npos and the whole text is the word.
std::string firstWord(std::string_view words) { return std::string(words.substr(0, words.find(' '))); }

// "a, b or c"
std::string list(const std::vector<std::string>& v) {
  // The first element is tested before the last, so a list of one gets no "or": {a} gives "a", {a,
  // b} gives "a or b".
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i == 0 ? "" : i + 1 == v.size() ? " or " : ", ") + v[i];
  return s;
}

// `what` names the source of the text, an option or an environment variable. The range check comes
// before the cast, so no larger number can wrap into a valid port.
std::uint16_t portFrom(const std::string& text, const std::string& what) {
  const auto v = parseDecimal(text, 1, 65535);
  if (!v) throw UsageError(what + " must be a port from 1 to 65535, not " + quote(text));
  return static_cast<std::uint16_t>(*v);
}

// The upper end is 24 hours; 0 is refused, so neither a timeout nor a poll interval can be zero.
milliseconds millisecondsFrom(const std::string& text, const char* what) {
  const auto v = parseDecimal(text, 1, 86400000);
  if (!v) throw UsageError(std::string(what) + " must be 1 to 86400000 milliseconds, not " + quote(text));
  return milliseconds(*v);
}

// The command's arguments after its words, as its row says.
void readArguments(const CommandRow& row, const std::vector<std::string>& rest, Command& c) {
  // How many words the command takes. Each case checks that enough are there before it reads them;
  // the check after the switch refuses the surplus.
  std::size_t wanted = 0;
  switch (row.arg) {
    case CommandRow::Arg::None: break;
    case CommandRow::Arg::Counter: {
      wanted = 1;
      if (rest.empty()) throw UsageError("'" + std::string(row.words) + "' needs the counter's number N");
      // Twelve counters a device, as its all-counters record carries them.
      const auto n = parseDecimal(rest[0], 0, kCounterCount - 1);
      if (!n) throw UsageError("a counter number is 0 to " + std::to_string(kCounterCount - 1) + ", not " + quote(rest[0]));
      c.number = static_cast<std::uint16_t>(*n);
      break;
    }
    case CommandRow::Arg::OutputState: {
      wanted = 2;
      if (rest.size() < 2) throw UsageError("'" + std::string(row.words) + "' needs the output (0 or 1) and on or off");
      const auto n = parseDecimal(rest[0], 0, 1);
      if (!n) throw UsageError("an output is 0 or 1, not " + quote(rest[0]));
      std::string state = rest[1];
      // Case does not matter, so "ON" works too. The cast to unsigned char is needed because
      // tolower is undefined for negative char values.
      for (char& ch : state) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (state != "on" && state != "off") throw UsageError("an output is switched on or off, not " + quote(rest[1]));
      c.number = static_cast<std::uint16_t>(*n);
      c.on = state == "on";
      break;
    }
  }
  // rest[wanted] is the first word too many: after an output's "0 on now", wanted is 2 and the
  // message names 'now'.
  if (rest.size() > wanted) throw UsageError("unexpected " + quote(rest[wanted]) + " after '" + std::string(row.words) + "'");
}

// Matches the words after the options against the command table.
void parseCommand(const std::vector<std::string>& words, Plan& plan) {
  // The distinct first words in table order, for the error messages: rows that share a first word
  // list it once.
  std::vector<std::string> firsts;
  for (const CommandRow& r : kCommandTable)
    if (std::find(firsts.begin(), firsts.end(), firstWord(r.words)) == firsts.end()) firsts.push_back(firstWord(r.words));
  firsts.emplace_back(kPollWords);
  if (words.empty()) throw UsageError("a command is required: " + list(firsts));
  if (words[0] == kPollWords) {
    plan.poll = true;
    if (words.size() > 1) throw UsageError("unexpected " + quote(words[1]) + " after 'poll'");
    return;
  }
  if (std::find(firsts.begin(), firsts.end(), words[0]) == firsts.end())
    throw UsageError("unknown command " + quote(words[0]) + " (expected " + list(firsts) + ")");
  std::vector<std::string> seconds;
  // Goes through every row with this first word, collecting the second words on the way, so that a
  // miss can list what would have fitted.
  for (const CommandRow& r : kCommandTable) {
    if (firstWord(r.words) != words[0]) continue;
    // A row's words are taken to be exactly two. Without a space, npos + 1 wraps to 0 and the
    // first word would be expected twice.
    const std::string second(r.words.substr(r.words.find(' ') + 1));
    seconds.push_back(second);
    if (words.size() > 1 && words[1] == second) {
      plan.command.kind = r.kind;
      readArguments(r, std::vector<std::string>(words.begin() + 2, words.end()), plan.command);
      return;
    }
  }
  // No row matched: either the second word is absent or it is none of those collected.
  if (words.size() < 2) throw UsageError("'" + words[0] + "' needs one of: " + list(seconds));
  throw UsageError("unknown word " + quote(words[1]) + " after '" + words[0] + "' (expected " + list(seconds) + ")");
}

// A device as given: its text, and where ("--device", or "FILE:LINE:").
struct DeviceEntry {
  std::string text, where;
};

// A device file's entries: one HOST[:PORT] a line, '#' to the line's end a
// comment, blank lines passed over; "-" reads standard input.
std::vector<DeviceEntry> readDeviceFile(const std::string& path) {
  constexpr std::size_t kMaxSize = 16 * 1024 * 1024;
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  const std::string name = path == "-" ? "standard input" : printable(path);
  if (!f) throw UsageError("--device-file " + quote(path) + ": cannot be read: " + std::strerror(errno));
  std::string text;
  char buf[65536];
  // The size is tested after each read, so the text may pass the limit by one buffer at most. That
  // excess is what the check below recognises as too large, while memory stays bounded even for an
  // endless input.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kMaxSize;) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int error = errno;
  if (f != stdin) std::fclose(f);
  if (failed) throw UsageError("--device-file " + quote(path) + ": cannot be read: " + std::strerror(error));
  if (text.size() > kMaxSize) throw UsageError("--device-file " + quote(path) + " is larger than 16 MiB");
  std::vector<DeviceEntry> out;
  std::size_t line = 0;
  // A last line without a newline ends at the text's size, since min() replaces npos; `at` then
  // lies past the end and the loop stops.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view l(text.data() + at, end - at);
    at = end + 1;
    ++line;
    // The comment goes first, so that the blanks before a '#' are trimmed as trailing ones: "host
    // # lab" leaves "host". Trimming '\r' as well lets files with CRLF line ends work.
    l = l.substr(0, l.find('#'));
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    if (!l.empty()) out.push_back({std::string(l), name + ":" + std::to_string(line) + ":"});
  }
  return out;
}

// Adds the devices to the plan in the order given. Duplicates are found by host and port after the
// default port is filled in, so a bare host and the same host with the default port written out
// are one device given twice.
void readDevices(const std::vector<DeviceEntry>& devices, Plan& plan) {
  std::set<std::pair<std::string, std::uint16_t>> seen;
  for (const auto& d : devices) {
    const HostPort hp = parseHostPort(d.text, kDefaultPort);
    if (!hp.error.empty()) throw UsageError(d.where + " " + hp.error + ", not " + quote(d.text));
    if (!seen.insert({hp.host, hp.port}).second)
      throw UsageError((d.where == "--device" ? "" : d.where + " ") + "the device " + printable(hp.host) + ":" +
                       std::to_string(hp.port) + " is given twice");
    plan.targets.push_back({hp.host, hp.port});
  }
  // Set even for a single device: giving it by --device or --device-file is what puts names on the
  // output lines, not the number of devices.
  plan.named = true;
}

// The options' values, checked, into the plan.
struct Options {
  // An unset optional means the option was not given, which differs from an empty value. The order
  // of the members matters: readOptions() unpacks them and parse() fills them by position, and as
  // the six share one type, a swap would still compile.
  std::optional<std::string> host, port, timeout, format, interval, count;
  std::vector<std::string> devices, deviceFiles;
};

void readOptions(const Options& o, Plan& plan) {
  const auto& [host, port, timeout, format, interval, count, devices, deviceFiles] = o;
  if (!devices.empty() || !deviceFiles.empty()) {
    if (host || port)
      throw UsageError(std::string(devices.empty() ? "--device-file" : "--device") + " cannot be combined with --host or --port");
    // The --device entries come first and the files after them, wherever they stood on the command
    // line; runOneShot() prints its answers in this order.
    std::vector<DeviceEntry> all;
    for (const auto& d : devices) all.push_back({d, "--device"});
    // Standard input can be read to its end only once, so a second "-" would find nothing.
    if (std::count(deviceFiles.begin(), deviceFiles.end(), "-") > 1)
      throw UsageError("--device-file - (standard input) is given twice");
    for (const auto& f : deviceFiles) {
      auto read = readDeviceFile(f);
      // An empty file is an error only when nothing else names a device. With a single file the
      // message can name it; several files that are all empty are caught after the loop.
      if (read.empty() && devices.empty() && deviceFiles.size() == 1)
        throw UsageError("--device-file " + (f == "-" ? std::string("- (standard input)") : quote(f)) + " names no device");
      for (auto& d : read) all.push_back(std::move(d));
    }
    if (all.empty()) throw UsageError("the " + std::to_string(deviceFiles.size()) + " device files name no device");
    readDevices(all, plan);
  } else {
    Target t{"127.0.0.1", kDefaultPort};
    // An option wins over its variable, and the variable over the default. OSTRAK_PORT is not even
    // parsed when --port is given, so a bad value in it does no harm then.
    if (const char* env = std::getenv("OSTRAK_HOST"); env && !host) t.host = env;
    if (const char* env = std::getenv("OSTRAK_PORT"); env && !port) t.port = portFrom(env, "OSTRAK_PORT");
    if (host) t.host = *host;
    if (port) t.port = portFrom(*port, "--port");
    // Only --host or the variable can have changed the host from its default, so one of these two
    // is to blame for a bad one.
    const std::string what = host ? "--host" : "OSTRAK_HOST";
    if (t.host.empty()) throw UsageError(what + " must not be empty");
    // parseHostPort() serves as a check here: when the host it finds differs from the text, the
    // text held more than a host, as "box:80" does, and the message points to --port.
    if (const HostPort hp = parseHostPort(t.host, t.port); !hp.error.empty() || hp.host != t.host)
      throw UsageError(what + " " + (hp.error.empty() ? "takes the host alone; the port goes in --port" : hp.error) +
                       ", not " + quote(t.host));
    plan.targets.push_back(t);
  }
  // Options that were not given leave the plan's own defaults in place.
  if (timeout) plan.timeout = millisecondsFrom(*timeout, "--timeout");
  if (format) {
    if (*format == "text") plan.format = Format::Text;
    else if (*format == "json") plan.format = Format::Json;
    else if (*format == "csv") plan.format = Format::Csv;
    else throw UsageError("--format must be text, json or csv, not " + quote(*format));
  }
  // Tested for presence, not value, so even a default written out is refused without poll. When
  // both are given, --interval is the one named.
  if ((interval || count) && !plan.poll) throw UsageError(std::string(interval ? "--interval" : "--count") + " belongs to poll");
  if (interval) plan.interval = millisecondsFrom(*interval, "--interval");
  if (count) {
    // 0 is allowed here, unlike for the times: it means polling until interrupted.
    const auto v = parseDecimal(*count, 0, 2147483647);
    if (!v) throw UsageError("--count must be 0 to 2147483647 ticks, not " + quote(*count));
    plan.count = static_cast<long long>(*v);
  }
}

}  // namespace

std::string helpText() {
  std::string h =
      "ostrak reads, switches, clears and polls Ostrak devices.\n"
      "\n"
      "usage: ostrak [OPTIONS] COMMAND\n"
      "\n"
      "Options:\n"
      "  --device HOST[:PORT]  a device (port 49153 unless given); repeat it to\n"
      "                        ask several devices at once\n"
      "  --device-file FILE    devices from FILE, one HOST[:PORT] a line (# starts\n"
      "                        a comment; - reads standard input); with --device too\n"
      "  --host HOST           the one device's address or name (default 127.0.0.1)\n"
      "  --port PORT           its port (default 49153)\n"
      "  --timeout MS          how long to wait for a connection and for each\n"
      "                        answer (default 2000)\n"
      "  --format FORMAT       text, json or csv (default text)\n"
      "  --trace               print every record sent and received on stderr\n"
      "  --version             print the version\n"
      "  --help                print this help\n"
      "\n"
      "Commands:\n";
  // Help texts start in column 24: two blanks, then the command padded to 22. One longer than 20
  // gets a line of its own, which keeps at least two blanks before the help; poll with its
  // arguments has 32 characters and is such a case.
  const auto entry = [&h](std::string_view words, std::string_view args, std::string_view help) {
    std::string left = std::string(words) + (args.empty() ? "" : " ") + std::string(args);
    if (left.size() > 20) {
      h += "  " + left + "\n" + std::string(24, ' ') + std::string(help) + "\n";
    } else {
      left.resize(22, ' ');
      h += "  " + left + std::string(help) + "\n";
    }
  };
  for (const CommandRow& r : kCommandTable) entry(r.words, r.args, r.help);
  // Must stay the last entry: the text appended next continues its help sentence at the same
  // column.
  entry(kPollWords, kPollArgs, "read outputs, inputs and all counters every MS");
  h +=
      "                        milliseconds (default 1000), K times (default 0:\n"
      "                        until Ctrl-C or SIGTERM); one line a device a tick\n"
      "\n"
      "Every connection starts with the options record. With --device, every\n"
      "line names its device. OSTRAK_HOST and OSTRAK_PORT set the one device\n"
      "(--host and --port win).\n"
      "Exit codes: 0 done; 1 a connection or device failure (refused, lookup\n"
      "failed, no answer in time, closed by the device; with poll --count, a\n"
      "device that never answered), or stdout cannot be written (a\n"
      "reader that went away, as head does, ends it quietly); 2 a usage error;\n"
      "130 interrupted.\n";
  return h;
}

std::optional<int> parse(int argc, char* argv[], Plan& plan) {
  CLI::App app{"", "ostrak"};
  // Without arguments this removes CLI11's built-in help flag, so that --help and -h can be
  // declared below and print helpText().
  app.set_help_flag();
  // Words CLI11 does not know, the command among them, are collected in remaining() instead of
  // being an error.
  app.allow_extras();
  app.positionals_at_end(false);
  bool help = false, version = false;
  std::optional<std::string> host, port, timeout, format, interval, count;
  std::vector<std::string> devices, deviceFiles;
  app.add_flag("--help,-h", help);
  app.add_flag("--version", version);
  app.add_option("--host", host);
  app.add_option("--port", port);
  // A vector option would otherwise go on taking values, and the command's words after a device
  // would become devices.
  app.add_option("--device", devices)->allow_extra_args(false);  // one value per --device
  app.add_option("--device-file", deviceFiles)->allow_extra_args(false);
  app.add_option("--timeout", timeout);
  app.add_option("--format", format);
  app.add_flag("--trace", plan.trace);
  app.add_option("--interval", interval);
  app.add_option("--count", count);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's own texts ("--count: 1 required K:INT ... missing") are not
    // ours: name the option and what is wrong with it.
    const std::string what = e.what();
    // The text up to the first colon, which is the option's name when CLI11 puts it in front:
    // "--count: 1 required ..." gives "--count".
    const std::string option = what.substr(0, what.find(':'));
    // These match CLI11's wording for a single-value option given repeatedly, so they must be
    // tested again when the library is updated. Other messages that start with an option are taken
    // as a missing value.
    if (what.find("At Most") != std::string::npos || what.find("max") != std::string::npos)
      throw UsageError(option + " is given more than once");
    if (option.rfind("--", 0) == 0) throw UsageError(option + " needs a value");
    throw UsageError(what);
  }
  // Answered before the words are looked at, so --help works without a command or with a wrong
  // one.
  if (help) {
    const std::string text = helpText();
    // The text ends in a newline, which is cut off because writeLine() writes it as a line.
    writeLine(text.substr(0, text.size() - 1));
    return 0;
  }
  if (version) {
    writeLine("ostrak " OSTRAK_VERSION);
    return 0;
  }
  std::vector<std::string> words;
  for (const std::string& w : app.remaining()) {
    // Unknown options end up among the extras and are refused here. A dash before a digit passes
    // as a word, so "-1" as a counter number gets the message with the valid range; a lone "-"
    // passes too.
    if (w.size() > 1 && w[0] == '-' && !std::isdigit(static_cast<unsigned char>(w[1]))) throw UsageError("unknown option " + quote(w));
    words.push_back(w);
  }
  // Also before the options so that a wrong command is reported without reading device files or
  // waiting on standard input.
  parseCommand(words, plan);

  readOptions(Options{host, port, timeout, format, interval, count, devices, deviceFiles}, plan);
  return std::nullopt;
}

}  // namespace ostrak::cli
