// Faults of the device and the network, one table: for each, the window ends
// in the right state, every complete record before the fault is shown, at
// most one error is reported, and nothing crashes or hangs.
#include <QSignalSpy>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "accept_queue.h"
#include "proc_stats.h"
#include "window_fixture.h"

using namespace ostrak;
using namespace ostrak::test;
using namespace std::chrono_literals;

namespace {

// Resident memory as Linux reports it (this window suite runs on Linux).
long residentKiB() { return ostrak::proc::status("self", "VmRSS"); }

const QString kNothing = QStringLiteral("in00 out00 c0=0 c1=0");

struct Fault {
  const char* name;
  // Plays the fault. The window is open and, unless the fault is about
  // connecting, already connected to `dev`.
  std::function<void(FakeDevice& dev, WindowFixture& f)> play;
  bool connectFirst;
  bool idleAfter;
  QString shown;  // the controls afterwards
  int maxErrors;
};

void sendSlowly(FakeDevice& dev, const Bytes& bytes) {
  for (std::uint8_t b : bytes) {
    dev.send(Bytes{b});
    QTest::qWait(5);
  }
}

const std::vector<Fault>& faults() {
  static const std::vector<Fault> table = {
      {"refused port",
       [](FakeDevice&, WindowFixture& f) {
         int port;
         {
           FakeDevice gone;
           port = gone.port();
         }
         f.connectTo("127.0.0.1", QString::number(port));
       },
       false, true, kNothing, 1},
      {"full accept queue: gives up after 5 s",
       [](FakeDevice&, WindowFixture& f) {
         FakeDevice full(0, false);
         const ostrak::test::FilledAcceptQueue filled(full.port());
         QElapsedTimer t;
         t.start();
         f.connectTo("127.0.0.1", QString::number(full.port()));
         QVERIFY(t.elapsed() < 8000);
       },
       false, true, kNothing, 1},
      {"reset in the middle of a record",
       [](FakeDevice& dev, WindowFixture& f) {
         dev.send(cat({ioState(1, 2), prefix(counter(0, 9), 6)}));
         QTRY_COMPARE(f.shown(), QStringLiteral("in10 out01 c0=0 c1=0"));
         dev.reset();
       },
       true, true, "in10 out01 c0=0 c1=0", 1},
      {"half-close after records and a partial one",
       [](FakeDevice& dev, WindowFixture&) {
         dev.send(cat({inputState(2), allCounters(5, 6), prefix(ioState(3, 3), 9)}));
         dev.halfClose();
       },
       true, true, "in01 out00 c0=5 c1=6", 1},
      {"closes without reading our request",
       [](FakeDevice& dev, WindowFixture& f) {
         dev.setReading(false);
         dev.send(counter(1, 3));
         QTRY_COMPARE(f.shown(), QStringLiteral("in00 out00 c0=0 c1=3"));
         QTest::mouseClick(f.w->bt_inputs_read, Qt::LeftButton);
         QTest::qWait(50);
         dev.close();  // with our request unread: the system resets the connection
       },
       true, true, "in00 out00 c0=0 c1=3", 1},
      {"one byte every 5 ms",
       [](FakeDevice& dev, WindowFixture&) { sendSlowly(dev, cat({inputState(1), counter(0, 77), ioState(0, 1)})); },
       true, false, "in00 out10 c0=77 c1=0", 0},
      {"garbage bytes",
       [](FakeDevice& dev, WindowFixture&) {
         std::mt19937 rng(12345);
         for (int round = 0; round < 16; ++round) {
           Bytes junk(4096);
           for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
           dev.send(junk);
         }
         QTest::qWait(600);
       },
       true, false, QString(), 0},
      {"record_length 0 and 7 are dropped, framing goes on",
       [](FakeDevice& dev, WindowFixture&) {
         dev.send(cat({header(REC_INPUT_STATE, 0), inputState(1), header(REC_COUNTER, 7), counter(1, 8)}));
       },
       true, false, "in10 out00 c0=0 c1=8", 0},
      {"record_length 59 for all counters: applied, its extra byte skipped",
       [](FakeDevice& dev, WindowFixture&) {
         Bytes all = allCounters(11, 12);
         all[6] = 59;
         dev.send(cat({all, Bytes{0xEE}, inputState(2)}));
       },
       true, false, "in01 out00 c0=11 c1=12", 0},
      {"record_length 65535 is waited for, then applied",
       [](FakeDevice& dev, WindowFixture& f) {
         Bytes big = ioState(3, 1);
         big[6] = 0xFF;
         big[7] = 0xFF;
         dev.send(big);
         QTest::qWait(600);
         QCOMPARE(f.shown(), kNothing);  // incomplete: nothing yet
         dev.send(Bytes(65535 - big.size(), 0xAA));
         dev.send(counter(0, 4));
       },
       true, false, "in11 out10 c0=4 c1=0", 0},
      {"accepts and never answers",
       [](FakeDevice&, WindowFixture& f) {
         QTest::mouseClick(f.w->bt_counter_readall, Qt::LeftButton);
         QTest::mouseClick(f.w->bt_outputs_read, Qt::LeftButton);
         QTest::qWait(800);
       },
       true, false, kNothing, 0},
      {"a flood of valid records for three seconds",
       [](FakeDevice& dev, WindowFixture& f) {
         f.w->ed_interval->selectAll();
         f.w->ed_interval->insert("20");
         qint64 longest = 0;
         QElapsedTimer sinceTick;
         sinceTick.start();
         QObject ctx;
         QObject::connect(f.w->timer_polling, &IntervalTimer::timeout, &ctx, [&] {
           longest = std::max(longest, sinceTick.restart());
         });
         const long before = residentKiB();
         long peak = before;
         std::atomic<bool> stop{false};
         std::thread flood([&] {
           const Bytes burst = cat({ioState(1, 2), allCounters(5, 6), counter(0, 7), inputState(3), counter(1, 8)});
           Bytes chunk;
           for (int i = 0; i < 200; ++i) chunk.insert(chunk.end(), burst.begin(), burst.end());
           while (!stop) dev.send(chunk);
           dev.send(allCounters(424242, 1));  // the last record of all
         });
         QElapsedTimer t;
         t.start();
         while (t.elapsed() < 3000) {
           QTest::qWait(100);
           peak = std::max(peak, residentKiB());
         }
         stop = true;
         QTRY_VERIFY_WITH_TIMEOUT(f.w->ed_counter0->text() == QLatin1String("424242"), 20000);
         flood.join();
         qInfo("flood: longest gap between ticks %lld ms at a 20 ms interval; resident memory %ld KiB before, "
               "%ld KiB at most during",
               longest, before, peak);
         QVERIFY2(longest < 1000, qPrintable(QString::number(longest)));
         QVERIFY2(peak - before < 64 * 1024, "memory grew by more than 64 MiB");
       },
       true, false, "in11 out01 c0=424242 c1=1", 0},
  };
  return table;
}

}  // namespace

class TestFaults : public QObject {
  Q_OBJECT

 private slots:
  void fault_data() {
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < faults().size(); ++i) QTest::newRow(faults()[i].name) << static_cast<int>(i);
  }

  void fault() {
    QFETCH(int, index);
    const Fault& fault = faults()[static_cast<std::size_t>(index)];
    WindowFixture f;
    f.open();
    FakeDevice dev;
    if (fault.connectFirst) {
      f.connectTo(dev);
      QVERIFY(f.connectedTo("127.0.0.1"));
    }
    fault.play(dev, f);
    if (QTest::currentTestFailed()) return;
    if (fault.idleAfter)
      QTRY_VERIFY_WITH_TIMEOUT(f.idle(), 3000);
    else
      QVERIFY(f.connectedTo("127.0.0.1"));
    if (!fault.shown.isEmpty()) QTRY_COMPARE_WITH_TIMEOUT(f.shown(), fault.shown, 3000);
    QTest::qWait(300);  // later ticks add no further reports
    QVERIFY2(f.errors.size() <= fault.maxErrors, qPrintable(f.errors.join('\n')));
    QVERIFY(!WindowProbe::worker(*f.w).active() || !fault.idleAfter);
    // The window is still usable: it disconnects, connects again, and shows
    // what the next device sends.
    if (!fault.idleAfter) QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
    QVERIFY(f.idle());
    FakeDevice next;
    f.errors.clear();
    f.connectTo(next);
    QVERIFY(f.connectedTo("127.0.0.1"));
    next.send(counter(1, 31337));
    QTRY_COMPARE(f.w->ed_counter1->text(), QStringLiteral("31337"));
    f.close();
  }

  // Every edit box with the texts an operator may type or paste: the right
  // error report or nothing, and the window stays usable. No text here makes
  // the client look a name up: an address is tried only with a valid port.
  void badOperatorInput() {
    const QString longPaste(10000, QLatin1Char('7'));
    const QString texts[] = {"", "   ", "+", "-", "+-1", "abc", "12a", "99999999999", "-99999999999", longPaste};
    WindowFixture f;
    f.open();
    FakeDevice dev;
    f.connectTo(dev);  // so that the interval and counter boxes take input
    const auto paste = [](QLineEdit* box, const QString& text) {
      box->selectAll();
      box->insert(text);  // one edit, as a paste
    };
    for (const QString& text : texts) {
      const QString shownText = text.left(20);
      // The interval box: every one of these fails to convert.
      f.errors.clear();
      const std::uint32_t interval = f.w->timer_polling->interval();
      paste(f.w->ed_interval, text);
      QVERIFY2(f.errors.size() == 1 && f.errors.first().contains("is not a valid integer value"), qPrintable(shownText));
      QVERIFY(f.errors.first().size() < 100);  // a long paste is named by its start
      QCOMPARE(f.w->timer_polling->interval(), interval);
      QCOMPARE(f.w->ed_interval->text(), text);
      // Counter boxes and the password take any text and nothing happens.
      f.errors.clear();
      paste(f.w->ed_counter0, text);
      paste(f.w->ed_counter1, text);
      paste(f.w->ed_password, text);
      QVERIFY(f.errors.isEmpty());
      QCOMPARE(f.w->ed_counter0->text(), text);
    }
    QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
    for (const QString& text : texts) {
      const QString shownText = text.left(20);
      // The port box: the integer-conversion error, no connect attempt.
      f.errors.clear();
      paste(f.w->ed_ip, "127.0.0.1");
      paste(f.w->ed_port, text);
      QTest::mouseClick(f.w->bt_connect, Qt::LeftButton);
      QVERIFY2(f.errors.size() == 1 && f.errors.first().contains("is not a valid integer value"), qPrintable(shownText));
      QVERIFY(f.idle());
      // The address box: taken as typed (blanks included), then the bad
      // port stops the click before any lookup; an empty one does nothing.
      f.errors.clear();
      paste(f.w->ed_ip, text);
      QTest::mouseClick(f.w->bt_connect, Qt::LeftButton);
      QCOMPARE(f.errors.size(), text.isEmpty() ? 0 : 1);
      if (!text.isEmpty()) QCOMPARE(QString::fromStdString(f.w->ClientSocket.Host), text);
      QVERIFY(f.idle());
    }
    QCOMPARE(dev.connections(), 1);
    // Numbers with a sign are ports too: +5 and -5 (65531) are refused.
    for (const char* port : {"+5", "-5"}) {
      f.errors.clear();
      f.connectTo("127.0.0.1", port);
      QCOMPARE(f.errors.size(), 1);
      QVERIFY(f.errors.first().contains("Socket error"));
    }
    f.errors.clear();
    f.connectTo(dev);
    QVERIFY(f.connectedTo("127.0.0.1"));
    f.close();
  }
};

QTEST_MAIN(TestFaults)
#include "test_faults.moc"
