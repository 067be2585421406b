// The window: start-up state, layout, tab order, and connecting to and
// disconnecting from a fake device on loopback.
#include <QStyle>
#include <QStyleOptionButton>

#include "silent_resolver.h"
#include "accept_queue.h"
#include "command_line.h"
#include "window_fixture.h"

using namespace ostrak::test;
using namespace std::chrono_literals;

class TestWindow : public QObject {
  Q_OBJECT
  WindowFixture f;

  // Presses Tab `n` times from the current focus; the names focused in turn.
  QStringList tabWalk(int n) {
    QStringList names;
    for (int i = 0; i < n; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      names << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QStringLiteral("<none>"));
    }
    return names;
  }

 private slots:
  void init() { f.open(); }
  void cleanup() { f.close(); }

  void startsIdle() {
    QVERIFY(f.idle());
    QCOMPARE(f.w->windowTitle(), QStringLiteral("Ostrak Binary Client"));
    QCOMPARE(f.w->ed_port->text(), QStringLiteral("49153"));
    QCOMPARE(f.w->ed_interval->text(), QStringLiteral("1000"));
    QCOMPARE(f.w->ed_counter0->text(), QStringLiteral("0"));
    QCOMPARE(f.w->ed_counter1->text(), QStringLiteral("0"));
    QVERIFY(f.w->ed_ip->text().isEmpty());
    QCOMPARE(f.w->ed_password->echoMode(), QLineEdit::Password);
    // The timer runs at 250 ms although the box shows 1000.
    QCOMPARE(f.w->timer_polling->interval(), 250u);
    QVERIFY(f.w->timer_polling->isTicking());
    QCOMPARE(QApplication::focusWidget(), f.w->ed_ip);
    QVERIFY(!WindowProbe::worker(*f.w).active());
    for (QAbstractButton* box : f.w->gb_io->findChildren<QCheckBox*>()) QVERIFY(!box->isChecked());
  }

  // --host and --port fill the boxes and connect nothing; a bad value is
  // told and left out, and the rest still applies.
  void theCommandLineFillsTheAddressAndConnectsNothing() {
    const struct {
      QStringList args;
      QString ip, port;
      int told;
    } cases[] = {
        {{"--host", "10.0.0.7", "--port", "502"}, "10.0.0.7", "502", 0},
        {{"--host=press-7.plant"}, "press-7.plant", "49153", 0},
        {{"--host", "a b", "--port", "502"}, "", "502", 1},
        {{"--host", "::1"}, "", "49153", 1},
        {{"--host", "10.0.0.7", "--port", "0"}, "10.0.0.7", "49153", 1},
        {{"--port", "70000"}, "", "49153", 1},
        {{"--port", "5x"}, "", "49153", 1},
        {{"--bogus", "--port", "502"}, "", "502", 1},
    };
    for (const auto& c : cases) {
      f.close();
      f.open();
      const QStringList told = applyCommandLine(QStringList{"ostrak-binary-client"} + c.args, *f.w);
      QCOMPARE(f.w->ed_ip->text(), c.ip);
      QCOMPARE(f.w->ed_port->text(), c.port);
      QCOMPARE(told.size(), c.told);
      QVERIFY(f.idle());
      QVERIFY(!f.w->ClientSocket.Connected());
    }
  }

  void controlsSitInTheirGroupsWithTheirCaptions() {
    const std::tuple<const char*, const char*, const char*> controls[] = {
        {"cb_input0", "gb_io", "Input 0"},       {"cb_input1", "gb_io", "Input 1"},
        {"cb_output0", "gb_io", "Output 0"},     {"cb_output1", "gb_io", "Output 1"},
        {"lb_counter0", "gb_io", "Counter 0"},   {"lb_counter1", "gb_io", "Counter 1"},
        {"lb_counterall", "gb_io", "Counter all"}, {"Label1", "gb_io", "Interval"},
        {"bt_counter_read0", "gb_io", "Read"},   {"bt_counter_read1", "gb_io", "Read"},
        {"bt_counter_clear0", "gb_io", "Clear"}, {"bt_counter_clear1", "gb_io", "Clear"},
        {"bt_counter_readall", "gb_io", "Read"}, {"bt_counter_clearall", "gb_io", "Clear"},
        {"bt_inputs_read", "gb_io", "Read all"}, {"bt_outputs_read", "gb_io", "Read all"},
        {"cb_output_polling", "gb_io", "Polling"}, {"cb_input_polling", "gb_io", "Polling"},
        {"cb_counter_polling", "gb_io", "Polling"}, {"Label2", "gb_connection", "IPAddress"},
        {"lb_port", "gb_connection", "Port"},    {"lb_password", "gb_connection", "Password"},
        {"bt_connect", "gb_connection", "Connect"}, {"bt_disconnect", "gb_connection", "Disconnect"},
    };
    for (const auto& [name, parent, caption] : controls) {
      QWidget* c = f.w->findChild<QWidget*>(QLatin1String(name));
      QVERIFY2(c, name);
      QCOMPARE(c->parentWidget()->objectName(), QLatin1String(parent));
      const QString text = c->property("text").toString();
      QCOMPARE(text, QLatin1String(caption));
    }
    QCOMPARE(f.w->gb_io->title(), QStringLiteral("Input/Output Control"));
    QCOMPARE(f.w->gb_connection->title(), QStringLiteral("Connection Control"));
    // Edit boxes are announced by their label's caption.
    const std::pair<QLabel*, QLineEdit*> buddies[] = {
        {f.w->Label2, f.w->ed_ip},           {f.w->lb_port, f.w->ed_port},         {f.w->lb_password, f.w->ed_password},
        {f.w->Label1, f.w->ed_interval},     {f.w->lb_counter0, f.w->ed_counter0}, {f.w->lb_counter1, f.w->ed_counter1}};
    for (auto [label, edit] : buddies) QCOMPARE(label->buddy(), edit);
  }

  // Every caption is whole: the style's room for the text in each button,
  // check box and label is at least what the text needs, and no label runs
  // into a control beside it.
  void captionsAreNotClipped() {
    for (QWidget* c : f.w->centralWidget()->findChildren<QWidget*>()) {
      const QString text = c->property("text").toString();
      const int needed = c->fontMetrics().horizontalAdvance(text);
      QRect room;
      if (auto* box = qobject_cast<QCheckBox*>(c)) {
        QStyleOptionButton opt;
        opt.initFrom(box);
        opt.text = text;
        room = c->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, box);
      } else if (auto* button = qobject_cast<QPushButton*>(c)) {
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = text;
        room = c->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
      } else if (auto* label = qobject_cast<QLabel*>(c)) {
        room = label->contentsRect();
        for (QWidget* other : label->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
          if (other != label)
            QVERIFY2(!label->geometry().intersects(other->geometry()),
                     qPrintable(label->objectName() + " overlaps " + other->objectName()));
      } else {
        continue;
      }
      QVERIFY2(needed <= room.width(), qPrintable(QStringLiteral("%1: %2 > %3").arg(c->objectName()).arg(needed).arg(room.width())));
      QVERIFY2(c->fontMetrics().height() <= c->height(), qPrintable(c->objectName()));
    }
    for (QGroupBox* group : f.w->findChildren<QGroupBox*>())
      QVERIFY(group->fontMetrics().horizontalAdvance(group->title()) < group->width());
    const QRect bar = f.w->StatusBar1->geometry();
    QVERIFY(bar.bottom() == f.w->height() - 1 && bar.width() == f.w->width());
    QCOMPARE(bar.height(), 21);
    QVERIFY(f.w->centralWidget()->mapTo(f.w.get(), f.w->gb_connection->geometry().bottomLeft()).y() <= bar.top());
  }

  // Pictures of both states for a person to look at (and the README).
  void rendersBothStates() {
    QVERIFY(f.w->grab().save("window-idle.png"));
    FakeDevice dev;
    f.connectTo(dev);
    QVERIFY(f.w->grab().save("window-connected.png"));
  }

  void tabOrderIdleAndConnected() {
    QCOMPARE(tabWalk(5), QStringList({"ed_port", "bt_connect", "ed_password", "ed_ip", "ed_port"}));
    FakeDevice dev;
    f.connectTo(dev);
    f.w->cb_input0->setFocus();
    const QStringList connected = {"cb_input1",        "cb_output0",         "cb_output1",        "ed_counter0",
                                   "ed_counter1",      "bt_counter_read0",   "bt_counter_read1",  "bt_counter_clear0",
                                   "bt_counter_clear1", "bt_counter_readall", "bt_counter_clearall", "bt_inputs_read",
                                   "bt_outputs_read",  "cb_output_polling",  "cb_input_polling",  "cb_counter_polling",
                                   "ed_interval",      "ed_ip",              "ed_port",           "bt_disconnect",
                                   "ed_password",      "cb_input0"};
    QCOMPARE(tabWalk(static_cast<int>(connected.size())), connected);
  }

  void clicksIntoTheIdleGroupDoNothing() {
    FakeDevice dev;  // never connected to: nothing could be sent
    for (QAbstractButton* b : f.w->gb_io->findChildren<QAbstractButton*>()) QTest::mouseClick(b, Qt::LeftButton);
    for (QCheckBox* box : f.w->gb_io->findChildren<QCheckBox*>()) QVERIFY(!box->isChecked());
    QTest::keyClicks(f.w->ed_interval, "5");
    QCOMPARE(f.w->ed_interval->text(), QStringLiteral("1000"));
    QVERIFY(f.errors.isEmpty());
    QCOMPARE(dev.connections(), 0);
  }

  void connectSendsTheOptionsRecordFirstAndShowsTheAddressAsTyped() {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      FakeDevice dev;
      f.connectTo(host, QString::number(dev.port()));
      QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join('\n')));
      QVERIFY(f.connectedTo(host));
      QVERIFY(WindowProbe::worker(*f.w).active());
      QVERIFY(dev.waitReceived(16));
      QCOMPARE(dev.received(), optionsImage());
      QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
      QVERIFY(f.idle());
    }
  }

  void badPortsAreReportedWithoutAConnectAttempt() {
    struct Case {
      const char* port;
      const char* error;  // a piece of the message
    };
    const Case cases[] = {
        {"abc", "'abc' is not a valid integer value"}, {"12 ", "'12 ' is not a valid integer value"},
        {"", "'' is not a valid integer value"},       {"99999999999", "not a valid integer"},
        {"0", "A port is required."},                  {"65536", "A port is required."},
    };
    FakeDevice dev;
    for (const auto& c : cases) {
      f.errors.clear();
      f.connectTo("127.0.0.1", c.port);
      QCOMPARE(f.errors.size(), 1);
      QVERIFY2(f.errors.first().contains(QLatin1String(c.error)), qPrintable(f.errors.first()));
      QVERIFY(f.idle());
    }
    QTest::qWait(50);
    QCOMPARE(dev.connections(), 0);
  }

  void portKeepsItsLow16Bits() {
    const std::pair<const char*, std::uint16_t> cases[] = {{"70000", 4464}, {"-1", 65535}, {" +49153", 49153}};
    for (auto [text, port] : cases) {
      f.connectTo("127.0.0.1", text);
      QCOMPARE(f.w->ClientSocket.Port, port);
      if (f.w->ClientSocket.state() == ostrak::TcpClient::State::Open)
        QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
    }
  }

  void emptyAddressDoesNothing() {
    FakeDevice dev;
    f.connectTo("127.0.0.1", QString::number(dev.port()));
    QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
    f.errors.clear();
    f.connectTo("", "1");
    QVERIFY(f.errors.isEmpty());
    QVERIFY(f.idle());
    QCOMPARE(f.w->ClientSocket.Host, std::string("127.0.0.1"));  // the previous host stays
    QCOMPARE(f.w->ClientSocket.Port, dev.port());
  }

  void refusedConnectionIsReportedAndCanBeRetried() {
    int port;
    {
      FakeDevice gone;
      port = gone.port();
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
      f.connectTo("127.0.0.1", QString::number(port));
      QCOMPARE(f.errors.size(), attempt);
      QVERIFY2(f.errors.last().contains("Connection refused"), qPrintable(f.errors.last()));
      QVERIFY(f.idle());
    }
  }

  void disconnectEndsTheStreamWithNothingSentBeforeIt() {
    FakeDevice dev;
    f.connectTo(dev);
    QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
    QVERIFY(f.idle());
    QVERIFY(!WindowProbe::worker(*f.w).active());
    QVERIFY(!f.w->ClientSocket.Connected());
    QTRY_VERIFY(dev.endOfStream());
    QCOMPARE(dev.received(), optionsImage());
  }

  void reconnectSendsTheOptionsRecordAgainWithAnEmptyBuffer() {
    FakeDevice dev;
    f.connectTo(dev);
    dev.send(Bytes{1, 2, 3});  // left unread in the socket
    QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
    f.connectTo(dev);
    QVERIFY(dev.waitConnections(2));
    QVERIFY(dev.waitReceived(16));
    QCOMPARE(dev.received(1), optionsImage());
    QVERIFY(f.connectedTo("127.0.0.1"));
    QCOMPARE(WindowProbe::worker(*f.w).starts(), 2u);
    QVERIFY(f.w->ClientSocket.inputBuffer().empty());
  }

  void deviceClosingReturnsTheWindowToIdle() {
    for (const bool reset : {false, true}) {
      FakeDevice dev;
      f.errors.clear();
      f.connectTo(dev);
      reset ? dev.reset() : dev.close();
      QTRY_VERIFY(f.idle());  // the next tick's pump sees it
      QVERIFY(!WindowProbe::worker(*f.w).active());
      QVERIFY(f.errors.isEmpty());
      // And the operator can connect again.
      FakeDevice next;
      f.connectTo(next);
      QVERIFY(f.connectedTo("127.0.0.1"));
      QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
    }
  }

  void connectToAFullAcceptQueueGivesUpAfterFiveSeconds() {
    FakeDevice full(0, false);
    const ostrak::test::FilledAcceptQueue filled(full.port());
    QElapsedTimer t;
    t.start();
    f.connectTo("127.0.0.1", QString::number(full.port()));
    const qint64 ms = t.elapsed();
    QVERIFY2(ms >= 4500 && ms < 8000, qPrintable(QString::number(ms)));
    QCOMPARE(f.errors.size(), 1);
    QVERIFY2(f.errors.first().contains("timed out"), qPrintable(f.errors.first()));
    QVERIFY(f.idle());
    f.errors.clear();
    FakeDevice dev;  // still usable
    f.connectTo(dev);
    QVERIFY(f.connectedTo("127.0.0.1"));
  }

  // The window shows the menu entry's icon, drawn from its SVG at any size.
  void windowHasTheMenuIcon() {
    for (const int size : {16, 32, 256}) {
      const QPixmap pixmap = f.w->windowIcon().pixmap(size, size);
      QVERIFY2(!pixmap.isNull() && pixmap.width() == size, qPrintable(QString::number(size)));
    }
  }

  // Screen readers tell the repeated captions apart by these names.
  void controlsWithRepeatedCaptionsHaveTheirOwnAccessibleNames() {
    const std::pair<QWidget*, const char*> names[] = {
        {f.w->bt_counter_read0, "Read counter 0"},    {f.w->bt_counter_clear0, "Clear counter 0"},
        {f.w->bt_counter_read1, "Read counter 1"},    {f.w->bt_counter_clear1, "Clear counter 1"},
        {f.w->bt_counter_readall, "Read all counters"}, {f.w->bt_counter_clearall, "Clear all counters"},
        {f.w->bt_outputs_read, "Read all outputs"},   {f.w->bt_inputs_read, "Read all inputs"},
        {f.w->cb_output_polling, "Poll outputs"},     {f.w->cb_input_polling, "Poll inputs"},
        {f.w->cb_counter_polling, "Poll counters"},
    };
    QSet<QString> seen;
    for (const auto& [control, name] : names) {
      QCOMPARE(control->accessibleName(), QLatin1String(name));
      seen.insert(control->accessibleName());
    }
    QCOMPARE(seen.size(), static_cast<qsizetype>(std::size(names)));
  }

  // Disabling the focused control leaves no control focused, and the next
  // Tab starts from the first control that can take the focus.
  void connectAndDisconnectLeaveNoControlFocused() {
    FakeDevice dev;
    f.connectTo(dev);  // a mouse click: the focus went to Connect, now disabled
    QVERIFY(f.connectedTo("127.0.0.1"));
    QCOMPARE(QApplication::focusWidget(), nullptr);
    QTest::keyClick(f.w.get(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), f.w->cb_input0);

    f.w->ed_interval->setFocus();  // a control inside the group, which is disabled next
    QTest::mouseClick(f.w->bt_disconnect, Qt::LeftButton);
    QVERIFY(f.idle());
    QCOMPARE(QApplication::focusWidget(), nullptr);
    QTest::keyClick(f.w.get(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), f.w->ed_ip);

    // The same when the device ends the connection while the focus is in the group.
    f.connectTo(dev);
    f.w->bt_counter_read0->setFocus();
    dev.close();
    QTRY_VERIFY(f.idle());
    QCOMPARE(QApplication::focusWidget(), nullptr);
  }

  void returnAndEnterClickTheFocusedConnectAndDisconnect() {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
      FakeDevice dev;
      f.w->ed_ip->setText("127.0.0.1");
      f.w->ed_port->setText(QString::number(dev.port()));
      f.w->bt_connect->setFocus();
      QTest::keyClick(f.w->bt_connect, key);
      QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join('\n')));
      QVERIFY(f.connectedTo("127.0.0.1"));
      QVERIFY(dev.waitReceived(16));
      f.w->bt_disconnect->setFocus();
      QTest::keyClick(f.w->bt_disconnect, key);
      QVERIFY(f.idle());
    }
  }

  // The whole Connect, name lookup included, gives up after 5 seconds; the
  // lookup that answers later touches neither the window nor the next
  // connection.
  void aSilentNameServerCannotHoldTheWindowLongerThanTheConnectLimit() {
    SilentResolver resolver;
    f.w->ClientSocket.Lookup = resolver.lookup();
    QElapsedTimer t;
    t.start();
    f.connectTo("device.invalid", "49153");
    const qint64 ms = t.elapsed();
    QVERIFY2(ms >= 4500 && ms < 8000, qPrintable(QString::number(ms)));
    QCOMPARE(f.errors.size(), 1);
    QVERIFY2(f.errors.first().contains("timed out") && f.errors.first().contains("device.invalid"),
             qPrintable(f.errors.first()));
    QVERIFY(f.idle());
    f.errors.clear();
    FakeDevice dev;
    f.connectTo(dev);
    QVERIFY(f.connectedTo("127.0.0.1"));
    resolver.release();
    QVERIFY(resolver.waitAnswered(1));
    QTest::qWait(300);
    QVERIFY(f.connectedTo("127.0.0.1"));
    QVERIFY(f.errors.isEmpty());
    QCOMPARE(dev.connections(), 1);
    QCOMPARE(resolver.calls(), 1);
  }

  // A port box full of non-ASCII letters: the message names its start, cut
  // between two letters, never inside one.
  void aLongNonAsciiPortIsNamedWithWholeLetters() {
    const QString text(50, QChar(0x00E9));
    f.connectTo("127.0.0.1", text);
    QCOMPARE(f.errors.size(), 1);
    QVERIFY2(!f.errors.first().contains(QChar::ReplacementCharacter), qPrintable(f.errors.first()));
    QVERIFY2(f.errors.first().contains(QLatin1Char('\'') + text.left(20)), qPrintable(f.errors.first()));
    QVERIFY(f.errors.first().contains("is not a valid integer value"));
    QVERIFY(f.idle());
  }

  // A write that fails after part of its bytes has left closes the
  // connection: one report, and the window is idle and can connect again.
  void aWriteThatOnlyPartlyLeavesReturnsTheWindowToIdle() {
    FakeDevice stuck(4, false);  // completes the handshake, never reads
    f.connectTo("127.0.0.1", QString::number(stuck.port()));
    QVERIFY(f.connectedTo("127.0.0.1"));
    f.w->ClientSocket.WriteTimeout = 200ms;
    ostrak::runGuarded([&] { f.w->ClientSocket.Write(Bytes(32 * 1024 * 1024, 0)); });
    QCOMPARE(f.errors.size(), 1);
    QVERIFY2(f.errors.first().contains("Socket error 110"), qPrintable(f.errors.first()));
    QVERIFY(f.idle());
    QVERIFY(!WindowProbe::worker(*f.w).active());
    QTest::qWait(300);
    QCOMPARE(f.errors.size(), 1);
    f.errors.clear();
    FakeDevice next;
    f.connectTo(next);
    QVERIFY(f.connectedTo("127.0.0.1"));
  }

  // What the operator types or clicks into the device's boxes is replaced by
  // the next record that carries that value; nothing is sent for it.
  void theNextRecordPutsTheDevicesValueBack() {
    FakeDevice dev;
    f.connectTo(dev);
    dev.send(cat({ioState(1, 0), counter(0, 5)}));
    QTRY_COMPARE(f.shown(), QStringLiteral("in10 out00 c0=5 c1=0"));
    f.w->ed_counter0->selectAll();
    QTest::keyClicks(f.w->ed_counter0, "999");
    QTest::mouseClick(f.w->cb_input1, Qt::LeftButton, {}, QPoint(8, 8));
    QCOMPARE(f.shown(), QStringLiteral("in11 out00 c0=999 c1=0"));
    dev.send(inputState(1));
    QTRY_COMPARE(f.shown(), QStringLiteral("in10 out00 c0=999 c1=0"));
    dev.send(counter(0, 5));
    QTRY_COMPARE(f.shown(), QStringLiteral("in10 out00 c0=5 c1=0"));
    QTest::qWait(50);
    QCOMPARE(dev.received(), optionsImage());  // nothing was sent for the operator's changes
  }

  // Closing the window with the device's bytes unread and our last request
  // still queued: the device gets the request, then end of stream, no reset.
  void closingTheWindowEndsTheStreamCleanly() {
    FakeDevice dev(16, true, 4096);
    f.connectTo(dev);
    f.w->timer_polling->setInterval(0);
    dev.send(Bytes(80 * 1024, 0x11));
    QVERIFY(dev.waitSent());  // all of it waits unread in our socket
    dev.setReading(false);
    for (int i = 0; i < 24; ++i) f.w->ClientSocket.Write(Bytes(1024, 0x22));  // more than the device takes now
    QTest::mouseClick(f.w->bt_inputs_read, Qt::LeftButton);
    QVERIFY(f.errors.isEmpty());
    f.close();
    QTest::qWait(50);
    dev.setReading(true);
    QTRY_VERIFY(dev.endOfStream());
    QVERIFY(!dev.resetByClient());
    const Bytes got = dev.received();
    QCOMPARE(got.size(), std::size_t{16 + 24 * 1024 + 8});
    QCOMPARE(Bytes(got.end() - 8, got.end()), image(ostrak::makeReadInputs()));
  }

  void closingTheWindowWhileConnectedClosesTheConnection() {
    FakeDevice dev;
    f.connectTo(dev);
    const Bytes rec = image(ostrak::makeReadInputs());
    for (int i = 0; i < 100; ++i) dev.send(rec);
    f.close();
    QTRY_VERIFY(dev.endOfStream());
  }
};

QTEST_MAIN(TestWindow)
#include "test_window.moc"
