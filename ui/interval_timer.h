// A timer whose interval is an unsigned 32-bit number of milliseconds.
//
// Setting the interval it already has changes nothing. Any other value
// restarts the period from that moment; 0 stops the ticks. Intervals the
// event loop cannot time (2^31 ms and more, about 24.9 days) keep their value
// but give no tick. Ticks that fall due while the thread is busy are not
// queued up: one late tick comes, and the rhythm goes on from there.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>

class IntervalTimer : public QObject {
  Q_OBJECT
 public:
  explicit IntervalTimer(QObject* parent = nullptr);
  std::uint32_t interval() const { return interval_; }
  void setInterval(std::uint32_t ms);
  bool isTicking() const { return timer_.isActive(); }

 signals:
  void timeout();

 private:
  QTimer timer_;
  std::uint32_t interval_ = 0;
};
