// Device commands and the polling timer, driving the real window with mouse
// and key events against a fake device on loopback.
#include <QSignalSpy>
#include <thread>

#include "window_fixture.h"

using namespace ostrak;
using namespace ostrak::test;
using namespace std::chrono_literals;

namespace {

const Bytes kReadInputs = image(makeReadInputs());
const Bytes kReadOutputs = image(makeReadOutputs());
const Bytes kReadAll = image(makeAllCountersRequest(REC_READ_ALL_COUNTERS));

Bytes repeat(const std::vector<Bytes>& parts, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i)
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

class TestCommands : public QObject {
  Q_OBJECT
  WindowFixture f;
  std::unique_ptr<FakeDevice>& dev = f.dev;

  // Clicks "Read all" under the inputs as a marker and waits until it is the
  // last thing the device received; returns what came before it.
  Bytes sentBeforeMarker() {
    QTest::mouseClick(f.w->bt_inputs_read, Qt::LeftButton);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      Bytes b = afterOptions(*dev);
      if (b.size() >= 8 && Bytes(b.end() - 8, b.end()) == kReadInputs) return Bytes(b.begin(), b.end() - 8);
      if (std::chrono::steady_clock::now() > deadline) return Bytes(1, 0xEE);
      std::this_thread::sleep_for(2ms);
    }
  }

  // Waits until the device has received `n` bytes after the options record.
  Bytes waitAfterOptions(std::size_t n) {
    dev->waitReceived(16 + n);
    return afterOptions(*dev);
  }

 private slots:
  void init() { f.openConnected(); }
  void cleanup() { f.close(); }

  void everyButtonSendsItsRecord() {
    struct Case {
      TPushButton* Tostrak_binary_client::*button;
      Bytes bytes;
    };
    const Case cases[] = {
        {&Tostrak_binary_client::bt_outputs_read, {0, 0, 0, 0, 0x21, 0, 8, 0}},
        {&Tostrak_binary_client::bt_inputs_read, {0, 0, 0, 0, 0x01, 0, 8, 0}},
        {&Tostrak_binary_client::bt_counter_read0, {0, 0, 0, 0, 0xB0, 0, 10, 0, 0, 0}},
        {&Tostrak_binary_client::bt_counter_read1, {0, 0, 0, 0, 0xB0, 0, 10, 0, 1, 0}},
        {&Tostrak_binary_client::bt_counter_clear0, {0, 0, 0, 0, 0xC0, 0, 10, 0, 0, 0}},
        {&Tostrak_binary_client::bt_counter_clear1, {0, 0, 0, 0, 0xC0, 0, 10, 0, 1, 0}},
        {&Tostrak_binary_client::bt_counter_readall, {0, 0, 0, 0, 0xB1, 0, 8, 0}},
        {&Tostrak_binary_client::bt_counter_clearall, {0, 0, 0, 0, 0xC1, 0, 8, 0}},
    };
    Bytes expected;
    for (const auto& c : cases) {
      QTest::mouseClick(f.w.get()->*c.button, Qt::LeftButton);
      expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    }
    // The keyboard clicks a focused button too.
    f.w->bt_counter_read1->setFocus();
    QTest::keyClick(f.w->bt_counter_read1, Qt::Key_Space);
    const Bytes read1 = cases[3].bytes;
    expected.insert(expected.end(), read1.begin(), read1.end());
    QCOMPARE(waitAfterOptions(expected.size()), expected);
    QVERIFY(f.errors.isEmpty());
    // A clear changes no counter edit: only a counter record from the device does.
    QCOMPARE(f.w->ed_counter0->text(), QStringLiteral("0"));
  }

  void outputBoxesSendTheirStateOnEveryMouseRelease() {
    struct Case {
      const char* what;
      bool output1;
      bool checkedBefore;
      std::function<void(QWidget*)> act;
      bool checkedAfter;
    };
    const QPoint inside(8, 8);
    const Case cases[] = {
        {"left click on unchecked Output 0", false, false,
         [&](QWidget* b) { QTest::mouseClick(b, Qt::LeftButton, {}, inside); }, true},
        {"left click on checked Output 1", true, true,
         [&](QWidget* b) { QTest::mouseClick(b, Qt::LeftButton, {}, inside); }, false},
        {"right click repeats unchecked", false, false,
         [&](QWidget* b) { QTest::mouseClick(b, Qt::RightButton, {}, inside); }, false},
        {"right click repeats checked", true, true,
         [&](QWidget* b) { QTest::mouseClick(b, Qt::RightButton, {}, inside); }, true},
        {"middle click repeats checked", false, true,
         [&](QWidget* b) { QTest::mouseClick(b, Qt::MiddleButton, {}, inside); }, true},
        {"left press released outside", true, false,
         [&](QWidget* b) {
           QTest::mousePress(b, Qt::LeftButton, {}, inside);
           QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(-30, 40));
         },
         false},
    };
    for (const auto& c : cases) {
      QCheckBox* box = c.output1 ? f.w->cb_output1 : f.w->cb_output0;
      box->setChecked(c.checkedBefore);  // from code: sends nothing
      const std::size_t before = afterOptions(*dev).size();
      c.act(box);
      QVERIFY2(box->isChecked() == c.checkedAfter, c.what);
      const Bytes sent = waitAfterOptions(before + 12);
      const std::uint16_t mask = c.output1 ? 2 : 1;
      QVERIFY2(Bytes(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()) == image(makeSetOutput(mask, c.checkedAfter)), c.what);
    }
    QVERIFY(f.errors.isEmpty());
  }

  // A completed left click anywhere inside a check box's rectangle flips
  // it, its right-hand edge included; an output box sends its new state.
  void checkBoxesFlipOnAClickAnywhereInside() {
    const QList<QCheckBox*> boxes = {f.w->cb_output0,        f.w->cb_output1,       f.w->cb_input0,
                                     f.w->cb_input1,         f.w->cb_output_polling, f.w->cb_input_polling,
                                     f.w->cb_counter_polling};
    for (QCheckBox* box : boxes) {
      const int w = box->width(), y = box->height() / 2;
      for (const int x : {1, w / 2, w - 11, w - 5, w - 1}) {
        const QString where = box->objectName() + " at x=" + QString::number(x);
        const bool before = box->isChecked();
        const std::size_t sentBefore = afterOptions(*dev).size();
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(x, y));
        QVERIFY2(box->isChecked() != before, qPrintable(where));
        if (box == f.w->cb_output0 || box == f.w->cb_output1) {
          const Bytes sent = waitAfterOptions(sentBefore + 12);
          const Bytes expected = image(makeSetOutput(box == f.w->cb_output0 ? 1 : 2, !before));
          QVERIFY2(Bytes(sent.begin() + static_cast<std::ptrdiff_t>(sentBefore), sent.end()) == expected,
                   qPrintable(where));
        }
      }
    }
    // Polling boxes were left checked an odd number of times; uncheck them.
    for (QCheckBox* box : {f.w->cb_output_polling, f.w->cb_input_polling, f.w->cb_counter_polling})
      box->setChecked(false);
    QVERIFY(f.errors.isEmpty());
  }

  // Return and Enter click the focused button, as Space does.
  void returnAndEnterClickTheFocusedButton() {
    struct Case {
      TPushButton* Tostrak_binary_client::*button;
      Bytes bytes;
    };
    const Case cases[] = {
        {&Tostrak_binary_client::bt_outputs_read, kReadOutputs},
        {&Tostrak_binary_client::bt_inputs_read, kReadInputs},
        {&Tostrak_binary_client::bt_counter_read0, image(makeCounterRequest(REC_READ_COUNTER, 0))},
        {&Tostrak_binary_client::bt_counter_read1, image(makeCounterRequest(REC_READ_COUNTER, 1))},
        {&Tostrak_binary_client::bt_counter_clear0, image(makeCounterRequest(REC_CLEAR_COUNTER, 0))},
        {&Tostrak_binary_client::bt_counter_clear1, image(makeCounterRequest(REC_CLEAR_COUNTER, 1))},
        {&Tostrak_binary_client::bt_counter_readall, kReadAll},
        {&Tostrak_binary_client::bt_counter_clearall, image(makeAllCountersRequest(REC_CLEAR_ALL_COUNTERS))},
    };
    Bytes expected;
    for (const auto& c : cases) {
      QPushButton* button = f.w.get()->*c.button;
      button->setFocus();
      // Return, Enter, and Enter on the numeric keypad (which Qt reports
      // with the keypad modifier).
      const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
          {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}};
      for (const auto& [key, modifiers] : keys) {
        QTest::keyClick(button, key, modifiers);
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
      }
      QTest::keyClick(button, Qt::Key_Return, Qt::ControlModifier);  // not a click
    }
    QCOMPARE(waitAfterOptions(expected.size()), expected);
    QVERIFY(f.errors.isEmpty());
  }

  void spaceBarAndCodeChangeTheBoxWithoutSending() {
    f.w->cb_output0->setFocus();
    QTest::keyClick(f.w->cb_output0, Qt::Key_Space);
    QVERIFY(f.w->cb_output0->isChecked());
    f.w->cb_output1->setChecked(true);
    QCOMPARE(sentBeforeMarker(), Bytes{});
  }

  void pollingSendsTheCheckedRequestsInOrder() {
    struct Case {
      const char* what;
      bool outputs, inputs, counters;
      std::vector<Bytes> perTick;
    };
    const Case cases[] = {
        {"all three", true, true, true, {kReadOutputs, kReadInputs, kReadAll}},
        {"counters only", false, false, true, {kReadAll}},
        {"inputs and counters", false, true, true, {kReadInputs, kReadAll}},
    };
    for (const auto& c : cases) {
      QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
      f.connectTo(*dev);
      f.w->cb_output_polling->setChecked(c.outputs);
      f.w->cb_input_polling->setChecked(c.inputs);
      f.w->cb_counter_polling->setChecked(c.counters);
      const std::size_t tick = repeat(c.perTick, 1).size();
      QTRY_VERIFY_WITH_TIMEOUT(afterOptions(*dev).size() >= 3 * tick, 5000);
      Bytes sent = afterOptions(*dev);
      sent.resize(sent.size() - sent.size() % tick);  // a tick's writes may be in flight
      QVERIFY2(sent == repeat(c.perTick, sent.size() / tick), c.what);
    }
    QVERIFY(f.errors.isEmpty());
  }

  void noPollingBoxStillPumpsReplies() {
    QSignalSpy ticks(f.w->timer_polling, &IntervalTimer::timeout);
    QTest::qWait(600);
    QCOMPARE(afterOptions(*dev), Bytes{});  // nothing sent
    QVERIFY(ticks.count() >= 1);
    // A reply to a click sent just before reaches the window within a tick.
    auto r = withHeader<TInputStateRecord>(REC_INPUT_STATE);
    r.input_bits = 1;
    dev->send(image(r));
    QTRY_VERIFY_WITH_TIMEOUT(f.w->cb_input0->isChecked(), 1000);
  }

  void intervalBoxFollowsTheOperatorsTyping() {
    QLineEdit* box = f.w->ed_interval;
    // Replaces the whole text in one edit, as a paste does.
    const auto retype = [&](const QString& text) {
      box->selectAll();
      box->insert(text);
    };
    struct Case {
      QString text;
      std::uint32_t interval;
      bool ticking;
      bool error;
    };
    const Case cases[] = {
        {"500", 500, true, false},          {" 300", 300, true, false},
        {"300 ", 300, true, true},          {"0", 0, false, false},
        {"250", 250, true, false},          {"-1", 4294967295u, false, false},
        {"2147483647", 2147483647u, true, false}, {"-2147483648", 2147483648u, false, false},
        {"x", 2147483648u, false, true},    {"", 2147483648u, false, true},
        {"99999999999", 2147483648u, false, true}, {"1000", 1000, true, false},
    };
    for (const auto& c : cases) {
      f.errors.clear();
      retype(c.text);
      QCOMPARE(box->text(), c.text);  // the box keeps what was typed
      QVERIFY2(!f.errors.isEmpty() == c.error, qPrintable(c.text + ": " + f.errors.join('|')));
      if (c.error) QVERIFY(f.errors.last().contains("is not a valid integer"));
      QCOMPARE(f.w->timer_polling->interval(), c.interval);
      QCOMPARE(f.w->timer_polling->isTicking(), c.ticking);
    }
  }

  void typingGoesThroughEveryIntermediateInterval() {
    std::vector<std::uint32_t> seen;
    QLineEdit* box = f.w->ed_interval;
    connect(box, &QLineEdit::textEdited, this, [&] { seen.push_back(f.w->timer_polling->interval()); });
    box->selectAll();
    QTest::keyClicks(box, "500");
    QCOMPARE(seen, (std::vector<std::uint32_t>{5, 50, 500}));
    seen.clear();
    for (int i = 0; i < 3; ++i) QTest::keyClick(box, Qt::Key_Backspace);
    QCOMPARE(seen, (std::vector<std::uint32_t>{50, 5, 5}));
    QCOMPARE(f.errors.size(), 1);  // the emptied box
    QVERIFY(f.errors.first().contains("''"));
  }

  void anEqualIntervalDoesNotRestartThePeriod() {
    for (const bool same : {true, false}) {
      IntervalTimer t;
      QSignalSpy spy(&t, &IntervalTimer::timeout);
      QElapsedTimer clock;
      t.setInterval(400);
      clock.start();
      QTest::qWait(200);
      t.setInterval(same ? 400 : 401);
      QVERIFY(spy.wait(2000));
      const qint64 ms = clock.elapsed();
      if (same)
        QVERIFY2(ms < 550, qPrintable(QString::number(ms)));  // the first period went on
      else
        QVERIFY2(ms >= 590, qPrintable(QString::number(ms)));  // a new period from the change
    }
  }

  void ticksDoNotPileUpWhileTheWindowIsBusy() {
    QSignalSpy ticks(f.w->timer_polling, &IntervalTimer::timeout);
    QTest::qWait(300);
    ticks.clear();
    QTimer::singleShot(0, [] { std::this_thread::sleep_for(1200ms); });  // four periods pass
    QTest::qWait(1200 + 100);
    QVERIFY2(ticks.count() <= 2, qPrintable(QString::number(ticks.count())));
  }

  void aFailedWriteEndsTheTick() {
    // A device that stops reading, with a small receive buffer: once our
    // send buffer is full too, sends time out and the connection stays open.
    FakeDevice slow(16, true, 4096);
    slow.setReading(false);
    QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
    f.connectTo("127.0.0.1", QString::number(slow.port()));
    QVERIFY(f.errors.isEmpty());
    f.w->timer_polling->setInterval(0);  // the tick is run by hand below
    f.w->ClientSocket.WriteTimeout = 20ms;
    f.w->cb_output_polling->setChecked(true);
    f.w->cb_input_polling->setChecked(true);
    f.w->cb_counter_polling->setChecked(true);
    // Fill until a write fails, one byte at a time: such a write leaves whole
    // or not at all, so the connection stays open. The system may find room
    // for a few more bytes later, so fill again until a tick's first write
    // fails.
    const auto fill = [&] {
      const Bytes one(1, 0);
      for (int i = 0; i < 64 * 1024 * 1024; ++i) {
        try {
          f.w->ClientSocket.Write(one);
        } catch (const ClientError&) {
          break;
        }
      }
    };
    bool failed = false;
    std::ptrdiff_t whole = 0;  // ticks that sent all three requests
    for (int attempt = 0; attempt < 20 && !failed; ++attempt) {
      fill();
      f.errors.clear();
      ostrak::runGuarded([&] { f.w->timer_pollingTimer(f.w->timer_polling); });
      failed = !f.errors.isEmpty();
      if (!failed) ++whole;
    }
    QVERIFY(failed);
    QCOMPARE(f.errors.size(), 1);
    QVERIFY(f.errors.first().contains("Socket error 110"));
    QVERIFY(f.connectedTo("127.0.0.1"));  // a time-out leaves the connection open
    // Let the device read everything. Besides the zeros of the fill there are
    // the requests of the ticks that went through, and of the failed tick at
    // most the part that left before its write failed: never its counters
    // request (B1), which comes after two writes, one of which failed.
    slow.setReading(true);
    std::size_t last = 0;
    for (int i = 0; i < 100; ++i) {
      QTest::qWait(50);
      const std::size_t now = slow.received().size();
      if (now == last && now > 16) break;
      last = now;
    }
    const Bytes sent = afterOptions(slow);
    QVERIFY(sent.size() > 64 * 1024);
    QCOMPARE(std::count(sent.begin(), sent.end(), 0xB1), whole);
    QVERIFY(std::count(sent.begin(), sent.end(), 0x01) <= whole + 1);
  }

  void theDeviceClosingStopsPollingAndReturnsToIdle() {
    f.w->cb_output_polling->setChecked(true);
    f.w->cb_input_polling->setChecked(true);
    f.w->cb_counter_polling->setChecked(true);
    QTRY_VERIFY(afterOptions(*dev).size() >= 24);
    dev->close();
    QTRY_VERIFY(f.idle());
    QTest::qWait(600);
    QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join('\n')));
    // The boxes and the interval are kept for the next connection.
    QVERIFY(f.w->cb_counter_polling->isChecked());
    FakeDevice next;
    f.connectTo(next);
    QTRY_VERIFY(afterOptions(next).size() >= 24);
  }
};

QTEST_MAIN(TestCommands)
#include "test_commands.moc"
