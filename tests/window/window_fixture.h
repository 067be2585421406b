// A real window, shown offscreen, with its error reports collected instead
// of shown, and helpers to drive it against a fake device.
#pragma once

#include <QApplication>
#include <QtTest>
#include <memory>

#include "error_report.h"
#include "fake_device.h"
#include "main_window.h"
#include "record_images.h"
#include "records.h"

// What the tests may look at inside the window, beyond its controls.
struct WindowProbe {
  static const ostrak::ThreadComponent& worker(const Tostrak_binary_client& w) { return w.session_.receiveWorker(); }
};

namespace ostrak::test {

inline Bytes optionsImage() { return image(makeOptions()); }

struct WindowFixture {
  std::unique_ptr<Tostrak_binary_client> w;
  QStringList errors;
  std::unique_ptr<FakeDevice> dev;  // the device of openConnected()

  void open() {
    errors.clear();
    setErrorSink([this](const QString& m) { errors << m; });
    w = std::make_unique<Tostrak_binary_client>();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
  }
  // Opens the window and connects it to a fresh fake device, `dev`.
  void openConnected() {
    open();
    dev = std::make_unique<FakeDevice>();
    connectTo(*dev);
  }
  void close() {
    w.reset();
    dev.reset();
    setErrorSink({});
  }

  // Types host and port and clicks Connect.
  void connectTo(const QString& host, const QString& port) {
    w->ed_ip->setText(host);
    w->ed_port->setText(port);
    QTest::mouseClick(w->bt_connect, Qt::LeftButton);
  }
  // Connects to `device` and waits for the options record to arrive there.
  void connectTo(FakeDevice& device) {
    const int before = device.connections();
    connectTo(QStringLiteral("127.0.0.1"), QString::number(device.port()));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QVERIFY(device.waitConnections(before + 1));
    QVERIFY(device.waitReceived(16, std::chrono::seconds(5), before));
  }

  // The six controls the device's records set, as one comparable string.
  QString shown() const {
    const auto b = [](QCheckBox* c) { return c->isChecked() ? '1' : '0'; };
    return QStringLiteral("in%1%2 out%3%4 c0=%5 c1=%6")
        .arg(b(w->cb_input0))
        .arg(b(w->cb_input1))
        .arg(b(w->cb_output0))
        .arg(b(w->cb_output1))
        .arg(w->ed_counter0->text(), w->ed_counter1->text());
  }

  bool idle() const {
    return w->StatusBar1->currentMessage() == QLatin1String("No Connection") && w->bt_connect->isEnabled() &&
           !w->bt_disconnect->isEnabled() && !w->gb_io->isEnabled();
  }
  bool connectedTo(const QString& host) const {
    return w->StatusBar1->currentMessage() == QLatin1String("Connected to ") + host && !w->bt_connect->isEnabled() &&
           w->bt_disconnect->isEnabled() && w->gb_io->isEnabled();
  }
};

// Bytes the device received after the options record.
inline Bytes afterOptions(const FakeDevice& dev) {
  Bytes b = dev.received();
  return b.size() <= 16 ? Bytes{} : Bytes(b.begin() + 16, b.end());
}

}  // namespace ostrak::test
