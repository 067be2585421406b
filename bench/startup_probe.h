// Shows a window and, at its first paint, prints the monotonic time (ns) and
// the peak resident memory (KiB) so far, then quits. The runner subtracts the
// time it started the process at.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "proc_stats.h"

inline long peakResidentKiB() { return ostrak::proc::status("self", "VmHWM"); }

class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      QTimer::singleShot(0, [] {  // after the paint has been done
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::printf("%lld %ld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec, peakResidentKiB());
        std::fflush(stdout);
        QApplication::quit();
      });
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  bool seen_ = false;
};

template <class Window> int runProbe(int argc, char* argv[]) {
  QApplication app(argc, argv);
  Window w;
  FirstPaint probe;
  w.installEventFilter(&probe);
  w.show();
  return app.exec();
}
