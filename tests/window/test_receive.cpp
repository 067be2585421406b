// What the device sends appears in the window: through the pump, the
// receive worker and its queued updates, against a fake device on loopback.
#include <atomic>
#include <thread>

#include "window_fixture.h"

using namespace ostrak;
using namespace ostrak::test;
using namespace std::chrono_literals;


class TestReceive : public QObject {
  Q_OBJECT
  WindowFixture f;
  std::unique_ptr<FakeDevice>& dev = f.dev;

  QString shown() const { return f.shown(); }

 private slots:
  void init() { f.openConnected(); }
  void cleanup() { f.close(); }

  void recordsSetTheirControls() {
    struct Case {
      const char* what;
      Bytes bytes;
      QString expected;  // starting from in00 out00 c0=0 c1=0, one case after the other
    };
    const Case cases[] = {
        {"input bits 2", inputState(2), "in01 out00 c0=0 c1=0"},
        {"I/O inputs 1 outputs 3", ioState(1, 3), "in10 out11 c0=0 c1=0"},
        {"counter 1 all bits set", counter(1, 0xFFFFFFFF), "in10 out11 c0=0 c1=4294967295"},
        {"counter 2 changes nothing, counter 0 does", cat({counter(2, 5), counter(0, 12)}),
         "in10 out11 c0=12 c1=4294967295"},
        {"all counters 7 and 0", allCounters(7, 0), "in10 out11 c0=7 c1=0"},
        {"upper bits ignored", cat({ioState(0xFFFC, 0xFFFE)}), "in00 out01 c0=7 c1=0"},
        {"unknown and request types skipped", cat({Bytes{0, 0, 0, 0, 0x08, 0x01, 8, 0}, image(makeReadOutputs()),
                                                   inputState(3)}),
         "in11 out01 c0=7 c1=0"},
    };
    for (const auto& c : cases) {
      dev->send(c.bytes);
      QTRY_COMPARE_WITH_TIMEOUT(shown(), c.expected, 1000);  // within one 250 ms tick, with room
    }
    QVERIFY(f.errors.isEmpty());
  }

  void theThreeRepliesOfOneTickAllAppear() {
    // Replies to outputs, inputs and counters requests arriving together.
    dev->send(cat({ioState(0, 2), inputState(1), allCounters(41, 42)}));
    QTRY_COMPARE_WITH_TIMEOUT(shown(), QStringLiteral("in10 out01 c0=41 c1=42"), 1000);
  }

  void aRecordSplitAcrossTicksAppearsOnceComplete() {
    const Bytes all = allCounters(7, 9);
    dev->send(std::span(all).first(40));
    QTest::qWait(600);  // two ticks pull the first part in
    QCOMPARE(shown(), QStringLiteral("in00 out00 c0=0 c1=0"));
    dev->send(std::span(all).subspan(40));
    QTRY_COMPARE_WITH_TIMEOUT(shown(), QStringLiteral("in00 out00 c0=7 c1=9"), 1000);
  }

  void aLengthThatCannotBeFramedIsDroppedAndFramingGoesOn() {
    dev->send(cat({Bytes{0, 0, 0, 0, 0x08, 0, 0, 0}, inputState(2)}));
    QTRY_COMPARE_WITH_TIMEOUT(shown(), QStringLiteral("in01 out00 c0=0 c1=0"), 1000);
  }

  void theWorkersUpdateOfAnOutputBoxSendsNothing() {
    dev->send(ioState(0, 3));
    QTRY_VERIFY_WITH_TIMEOUT(f.w->cb_output0->isChecked() && f.w->cb_output1->isChecked(), 1000);
    QTest::mouseClick(f.w->bt_inputs_read, Qt::LeftButton);  // a marker
    QVERIFY(dev->waitReceived(16 + 8));
    QTest::qWait(50);
    QCOMPARE(afterOptions(*dev), image(makeReadInputs()));
  }

  void aNewConnectionKeepsNothingOfTheLastOne() {
    dev->send(prefix(inputState(1), 5));  // the start of a record, then the connection ends
    QTest::qWait(400);
    QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
    QVERIFY(!WindowProbe::worker(*f.w).active());
    f.connectTo(*dev);
    QCOMPARE(WindowProbe::worker(*f.w).starts(), 2u);
    QVERIFY(WindowProbe::worker(*f.w).active());
    dev->send(inputState(2));  // read alone, not after the five old bytes
    QTRY_COMPARE_WITH_TIMEOUT(shown(), QStringLiteral("in01 out00 c0=0 c1=0"), 1000);
  }

  void closingTheWindowWhileRecordsStreamInExitsCleanly() {
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      const Bytes burst = cat({ioState(1, 2), allCounters(5, 6), counter(0, 7), inputState(3)});
      try {
        while (!stop) dev->send(burst);
      } catch (const std::exception&) {
        // the client has gone
      }
    });
    QTRY_VERIFY_WITH_TIMEOUT(f.w->ed_counter0->text() != QLatin1String("0"), 2000);
    f.w.reset();  // worker stopped and joined, connection closed
    stop = true;
    flood.join();
    QVERIFY(dev->connections() == 1);
  }
};

QTEST_MAIN(TestReceive)
#include "test_receive.moc"
