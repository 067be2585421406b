// The real window (offscreen) against the real simulator process.
#include "sim_process.h"
#include "window_fixture.h"

using namespace ostrak::test;

class TestEndToEnd : public QObject {
  Q_OBJECT
  WindowFixture f;

 private slots:
  void init() { f.open(); }
  void cleanup() { f.close(); }

  void operatorSeesTheDeviceFollow() {
    SimProcess sim;
    QVERIFY(sim.port() != 0);
    f.connectTo("127.0.0.1", QString::number(sim.port()));
    QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join('\n')));
    QVERIFY(f.connectedTo("127.0.0.1"));
    QVERIFY(sim.waitFor("client 1 <- REC_OPTIONS length 16 option_1=1 option_2=1"));

    // Switch output 1 with the mouse: the device answers with its I/O state.
    QTest::mouseClick(f.w->cb_output1, Qt::LeftButton, {}, QPoint(8, 8));
    QVERIFY(sim.waitFor("client 1 <- REC_SET_OUTPUT length 12 mask=2 value=2"));
    QVERIFY(sim.waitFor("client 1 -> REC_IO_STATE length 14 input_bits=0 output_bits=2"));

    // Poll all three at 100 ms.
    f.w->ed_interval->selectAll();
    f.w->ed_interval->insert("100");
    for (QCheckBox* box : {f.w->cb_output_polling, f.w->cb_input_polling, f.w->cb_counter_polling})
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, 8));
    QTRY_VERIFY(sim.seen("<- REC_READ_ALL_COUNTERS"));

    // The device's inputs and counters change; the window follows within an interval.
    sim.command("pulse 0 3");
    sim.command("set 1 1");
    QTRY_COMPARE_WITH_TIMEOUT(f.w->ed_counter0->text(), QStringLiteral("3"), 1000);
    QTRY_COMPARE_WITH_TIMEOUT(f.w->ed_counter1->text(), QStringLiteral("1"), 1000);
    QTRY_VERIFY_WITH_TIMEOUT(f.w->cb_input1->isChecked() && !f.w->cb_input0->isChecked(), 1000);
    QVERIFY(f.w->cb_output1->isChecked() && !f.w->cb_output0->isChecked());

    // The device switches nothing by itself, but a clear shows at the next poll.
    QTest::mouseClick(f.w->bt_counter_clearall, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(f.w->ed_counter0->text(), QStringLiteral("0"), 1000);
    QVERIFY(f.errors.isEmpty());

    // The simulator going away returns the window to idle.
    sim.command("quit");
    QCOMPARE(sim.wait(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(f.idle(), 2000);
  }
};

QTEST_MAIN(TestEndToEnd)
#include "test_end_to_end.moc"
