/*
 * Formats a message as one prefixed, escaped line and writes it to stderr. logLine() finds out
 * once whether stderr is the journal's and hands the answer to logText(), which puts a priority or
 * a UTC time in front. The priority follows from the message's opening words, so rewording a
 * message can change it.
 */
#include "log_line.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "text.h"

namespace ostrak::bridge {

namespace {

// Whether stderr is the journal's stream (systemd's JOURNAL_STREAM names
// its device and inode; a stream handed on elsewhere is not).
bool toJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  struct stat st {};
  return v && std::sscanf(v, "%llu:%llu", &dev, &ino) == 2 && ::fstat(2, &st) == 0 &&
         static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace

std::string logText(const std::string& line, bool journal) {
  std::string text;
  if (journal) {
    text = line.rfind("warning", 0) == 0     ? "<4>"
           : line.rfind("cannot", 0) == 0    ? "<3>"
           : line.rfind("standby: ", 0) == 0 ? "<5>"  // a change of role: a notice
                                             : "<6>";
  } else {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[96];
    // The part below a second, from the same `now` as the date: 12,345 ms gives 345.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    text = stamp;
  }
  return text + "ostrak-bridge: " + escapeBytes(line, 4096) + "\n";
}

void logLine(const std::string& line) {
  // Decided at the first call and kept: redirecting stderr later does not change the form.
  static const bool journal = toJournal();
  const std::string text = logText(line, journal);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ostrak::bridge
