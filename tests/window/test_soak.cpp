// Many connect, poll, disconnect cycles against the simulator: threads, open
// file descriptors and resident memory do not grow.
#include <QDir>
#include <fstream>

#include "sim_process.h"
#include "proc_stats.h"
#include "window_fixture.h"

using namespace ostrak::test;

namespace {

struct Usage {
  int threads = 0;
  int fds = 0;
  long residentKiB = 0;
};

// Threads, open files and resident memory as Linux's /proc shows them (this
// window suite runs on Linux).
Usage usage() {
  Usage u;
  u.threads = ostrak::proc::threads("self");
  u.fds = ostrak::proc::openFiles("self");
  u.residentKiB = ostrak::proc::status("self", "VmRSS");
  return u;
}

}  // namespace

class TestSoak : public QObject {
  Q_OBJECT

 private slots:
  void fiveHundredCycles() {
    SimProcess sim({"--listen", "127.0.0.1:0", "--toggle", "3", "--quiet"});
    QVERIFY(sim.port() != 0);
    WindowFixture f;
    f.open();
    f.connectTo("127.0.0.1", QString::number(sim.port()));
    for (QCheckBox* box : {f.w->cb_output_polling, f.w->cb_input_polling, f.w->cb_counter_polling})
      box->setChecked(true);
    f.w->ed_interval->selectAll();
    f.w->ed_interval->insert("2");
    QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);

    constexpr int kCycles = 500, kWarmUp = 50;
    Usage warm;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
      const QString before = f.shown();
      QTest::mouseClick(f.w->bt_connect, Qt::LeftButton);
      QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join('\n')));
      // Poll until the window shows something new (the inputs toggle every 3 ms).
      QTRY_VERIFY_WITH_TIMEOUT((sim.drain(), f.shown() != before), 2000);
      QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
      QVERIFY(f.idle());
      if (cycle == kWarmUp) {
        QTest::qWait(200);  // the stopped worker has ended
        warm = usage();
      }
    }
    QTest::qWait(200);
    const Usage end = usage();
    qInfo("after %d cycles: threads %d -> %d, open files %d -> %d, resident %ld -> %ld KiB", kCycles - kWarmUp,
          warm.threads, end.threads, warm.fds, end.fds, warm.residentKiB, end.residentKiB);
    QVERIFY(sim.waitFor("client 500 connected"));
    // Qt may start or retire one pooled thread of its own meanwhile; a leak
    // of one thread per cycle would show as hundreds.
    QVERIFY2(std::abs(end.threads - warm.threads) <= 1, "threads grew");
    QCOMPARE(end.fds, warm.fds);
    QVERIFY2(end.residentKiB - warm.residentKiB < 16 * 1024, "resident memory grew by 16 MiB or more");
  }
};

QTEST_MAIN(TestSoak)
#include "test_soak.moc"
