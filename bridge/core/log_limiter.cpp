/*
 * Writes the first line of a kind at once and opens its window. Repeats then only raise a count
 * and replace the held text. close(), run by the timer or by flush(), erases the entry and writes
 * any held text.
 */
#include "core/log_limiter.h"

#include "text.h"

namespace ostrak::bridge {

LogLimiter::LogLimiter(EventLoop& loop, std::function<void(const std::string&)> sink, std::chrono::milliseconds window)
    : loop_(loop), sink_(std::move(sink)), window_(window) {}

LogLimiter::~LogLimiter() {
  for (auto& [kind, k] : open_) loop_.cancel(k.timer);
}

void LogLimiter::say(const std::string& line) {
  if (sink_) sink_(escapeBytes(line, 4096));
}

void LogLimiter::limited(const std::string& kind, const std::string& line) {
  const auto it = open_.find(kind);
  if (it != open_.end()) {
    ++it->second.more;
    it->second.last = line;
    return;
  }
  say(line);
  Kind& k = open_[kind];
  k.timer = loop_.after(window_, [this, kind] {
    open_[kind].timer = 0;
    close(kind);
  });
}

void LogLimiter::close(const std::string& kind) {
  const auto it = open_.find(kind);
  if (it == open_.end()) return;
  Kind k = std::move(it->second);
  // When flush() calls, `kind` is the erased entry's own key: do not read it below here.
  open_.erase(it);
  loop_.cancel(k.timer);
  if (k.more == 0) return;
  const std::string span = window_.count() % 1000 == 0 ? std::to_string(window_.count() / 1000) + " s"
                                                       : std::to_string(window_.count()) + " ms";
  // The text shown is itself one of those held back, so more = 3 gives "... and 2 more".
  say(k.more == 1 ? k.last
                  : k.last + " ... and " + groupedThousands(k.more - 1) + " more like it in the last " +
                        span);
}

void LogLimiter::flush() {
  while (!open_.empty()) close(open_.begin()->first);
}

}  // namespace ostrak::bridge
