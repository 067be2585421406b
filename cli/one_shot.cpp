// One command for every device at once; the answers printed in the order
// the devices were given, once all are in.
#include <algorithm>
#include <memory>

#include "arguments.h"
#include "render.h"
#include "run.h"

namespace ostrak::cli {

namespace {

struct Asked {
  Asked(EventLoop& loop, const Target& t) : device(loop, t.host, t.port) {}
  Device device;
  std::optional<Answer> answer;
};

// The device's line and its error, if any; the exit code it makes.
int report(const Plan& plan, Asked& a, bool& first) {
  const Answer& answer = *a.answer;
  const std::string who = printable(a.device.name()) + ": ";
  if (!answer.ok) {
    say(who + failureText(plan.command, answer, plan.timeout));
    return 1;
  }
  Reading r = answerReading(plan.command, answer);
  if (plan.named) r.device = a.device.name();
  if (plan.format == Format::Csv && first) writeLine(csvHeader(r));
  writeLine(render(r, plan.format));
  first = false;
  const Command& c = plan.command;
  if (c.kind == CommandKind::SetOutput && answer.state.outputs[c.number] != c.on) {
    say(who + "output " + std::to_string(c.number) + " did not switch " + (c.on ? "on" : "off"));
    return 1;
  }
  return 0;
}

}  // namespace

int runOneShot(const Plan& plan) {
  EventLoop loop;
  std::vector<std::unique_ptr<Asked>> asked;
  bool closing = false;
  std::size_t done = 0;
  for (const Target& t : plan.targets) {
    auto& a = *asked.emplace_back(std::make_unique<Asked>(loop, t));
    a.device.limits().connect = std::min(plan.timeout, std::chrono::milliseconds(5000));
    if (plan.trace) traceRecords(a.device, plan.named ? printable(a.device.name()) + " " : std::string());
    a.device.connect();
    a.device.request(plan.command, plan.timeout, [&, p = &a](const Answer& answer) {
      if (closing) return;  // answered by the closes below
      p->answer = answer;
      if (++done == asked.size()) loop.stop();
    });
  }
  stopSignal::watch(&loop);
  loop.run();
  stopSignal::watch(nullptr);
  int rc = 0;
  if (stopSignal::requested()) {
    say("interrupted");
    rc = 130;
  } else {
    bool first = true;
    for (auto& a : asked) rc = std::max(rc, report(plan, *a, first));
  }
  // Every device closes cleanly: end of stream after the last request.
  closing = true;
  for (auto& a : asked) a->device.close();
  return rc;
}

}  // namespace ostrak::cli
