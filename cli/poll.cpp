// Polling: one line a device a tick, as soon as its tick ends; a device's
// failure told once until it answers again, a silent one once after three
// missed ticks.
#include <cstdio>
#include <unordered_set>

#include "arguments.h"
#include "poller.h"
#include "render.h"
#include "run.h"

namespace ostrak::cli {

namespace {

constexpr int kMissedTicksWarning = 3;

}  // namespace

int runPoll(const Plan& plan) {
  EventLoop loop;
  Poller poller(loop);
  poller.offlineAfter = kMissedTicksWarning;
  poller.connectLimit = std::min(plan.timeout, std::chrono::milliseconds(5000));
  bool first = true;
  std::size_t finished = 0;  // devices with all their ticks printed
  std::size_t answered = 0;  // devices that answered anything at least once
  std::unordered_set<const Poller::Member*> heard;
  // The lines of one round of the loop leave in one write, not one each:
  // at a thousand devices that was a write a device-tick.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  bool flushSoon = false;
  const auto line = [&](const std::string& text) {
    writeLine(text, false);
    if (flushSoon) return;
    flushSoon = true;
    loop.after(std::chrono::milliseconds(0), [&] {
      flushSoon = false;
      flushLines();
    });
  };
  poller.onTick = [&](Poller::Member& m, const Poller::Tick& t) {
    if (plan.count != 0 && m.ticks() > plan.count) return;
    if (t.answered > 0 && heard.insert(&m).second) ++answered;
    Reading r = tickReading(t.seen);
    r.time = std::chrono::system_clock::now();
    if (plan.named) r.device = m.device().name();
    if (plan.format == Format::Csv && first) line(csvHeader(r));
    first = false;
    line(render(r, plan.format));
    if (plan.count != 0 && m.ticks() == plan.count && ++finished == plan.targets.size()) loop.stop();
  };
  poller.onFailed = [](Poller::Member& m, const ClientError& e, bool firstTime) {
    if (firstTime) say(printable(m.device().name()) + ": " + printable(e.plain()));
  };
  poller.onSilent = [](Poller::Member& m) {
    say(printable(m.device().name()) + ": no complete answer in " + std::to_string(kMissedTicksWarning) +
        " ticks in a row");
  };
  for (const Target& t : plan.targets) {
    Poller::Member& m = poller.add(t.host, t.port, plan.interval, plan.interval);
    if (plan.trace) traceRecords(m.device(), plan.named ? printable(m.device().name()) + " " : std::string());
  }
  stopSignal::watch(&loop);
  loop.run();
  stopSignal::watch(nullptr);
  flushLines();
  // Every device closes cleanly: end of stream after the last request.
  poller.closeAll();
  // With --count, all ticks run: a device that never answered at all is a
  // failure. Ended by Ctrl-C or SIGTERM, a poll ends cleanly (0): the lines
  // and the warnings are the whole story.
  if (stopSignal::requested()) return 0;
  return plan.count != 0 && answered < plan.targets.size() ? 1 : 0;
}

}  // namespace ostrak::cli
