/*
 * Relays one QTimer's ticks as its own signal.
 */
#include "interval_timer.h"

#include <limits>

IntervalTimer::IntervalTimer(QObject* parent) : QObject(parent) {
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &IntervalTimer::timeout);
}

void IntervalTimer::setInterval(std::uint32_t ms) {
  if (ms == interval_) return;
  interval_ = ms;
  timer_.stop();
  // Cast to int, 4294967295 would become -1, so the timer stays stopped instead.
  if (ms != 0 && ms <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    timer_.start(static_cast<int>(ms));
}
