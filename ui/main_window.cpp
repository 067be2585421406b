#include "main_window.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <array>
#include <optional>
#include <utility>

#include "error_report.h"
#include "int_conversion.h"

template <class Sender, class Signal>
void Tostrak_binary_client::bind(Sender* sender, Signal signal, Handler handler) {
  connect(sender, signal, this, [this, sender, handler] { ostrak::runGuarded([&] { (this->*handler)(sender); }); });
}

void Tostrak_binary_client::bindMouseUp(TMouseUpCheckBox* box) {
  connect(box, &TMouseUpCheckBox::mouseUp, this,
          [this, box](Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint position) {
            ostrak::runGuarded([&] { cb_outputMouseUp(box, button, modifiers, position); });
          });
}

Tostrak_binary_client::Tostrak_binary_client(QWidget* parent) : QMainWindow(parent) {
  // The nearest equivalent here of an 11-pixel MS Sans Serif, which Linux
  // does not have (asking for it first only costs a fallback search).
  QFont font;
  font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                    QStringLiteral("DejaVu Sans")});
  font.setPixelSize(11);
  setFont(font);

  setupUi(this);
  setWindowIcon(QIcon(QStringLiteral(":/ostrak-binary-client.svg")));
  for (QLabel* label : findChildren<QLabel*>()) label->adjustSize();
  StatusBar1->setFixedHeight(21);

  bindMouseUp(cb_output0);
  bindMouseUp(cb_output1);
  bind(bt_counter_read0, &QPushButton::clicked, &Tostrak_binary_client::bt_counter_readClick);
  bind(bt_counter_read1, &QPushButton::clicked, &Tostrak_binary_client::bt_counter_readClick);
  bind(bt_counter_clear0, &QPushButton::clicked, &Tostrak_binary_client::bt_counter_clearClick);
  bind(bt_counter_clear1, &QPushButton::clicked, &Tostrak_binary_client::bt_counter_clearClick);
  bind(bt_counter_readall, &QPushButton::clicked, &Tostrak_binary_client::bt_counter_readallClick);
  bind(bt_counter_clearall, &QPushButton::clicked, &Tostrak_binary_client::bt_counter_clearallClick);
  bind(bt_inputs_read, &QPushButton::clicked, &Tostrak_binary_client::bt_inputs_readClick);
  bind(bt_outputs_read, &QPushButton::clicked, &Tostrak_binary_client::bt_outputs_readClick);
  // The operator's edits only: setting the text from code runs nothing.
  bind(ed_interval, &QLineEdit::textEdited, &Tostrak_binary_client::ed_intervalChange);
  bind(bt_connect, &QPushButton::clicked, &Tostrak_binary_client::bt_connectClick);
  bind(bt_disconnect, &QPushButton::clicked, &Tostrak_binary_client::bt_disconnectClick);

  // The timer runs from here on.
  timer_polling = new IntervalTimer(this);
  timer_polling->setObjectName(QStringLiteral("timer_polling"));
  timer_polling->setInterval(250);
  bind(timer_polling, &IntervalTimer::timeout, &Tostrak_binary_client::timer_pollingTimer);

  session_.OnConnected = [this] { ClientSocketConnected(); };
  // Also when the device closed or reset the connection, a write tore a
  // record, or the options record could not be sent: back to idle exactly
  // as after Disconnect.
  session_.OnDisconnected = [this] { ClientSocketDisconnected(); };
  session_.OnUpdate = [this] { ClientSocketThreadRun(); };

  ostrak::runGuarded([this] { FormCreate(this); });
}

Tostrak_binary_client::~Tostrak_binary_client() {
  // The worker calls into this window: stop it and wait for it before any
  // member goes. The session then closes the connection, without any event.
  session_.stopWorker();
  session_.OnConnected = nullptr;
  session_.OnDisconnected = nullptr;
}

void Tostrak_binary_client::setControlEnabled(QWidget* control, bool enabled) {
  if (!enabled) {
    QWidget* focused = QApplication::focusWidget();
    if (focused && (focused == control || control->isAncestorOf(focused))) focused->clearFocus();
  }
  control->setEnabled(enabled);
}

void Tostrak_binary_client::FormCreate(QObject* /*Sender*/) {
  // The receive worker's thread component belongs to the session.
  StatusBar1->showMessage(QStringLiteral("No Connection"));
  bt_disconnect->setEnabled(false);
  gb_io->setEnabled(false);
  ed_ip->setFocus();
}

// ---- connection control ------------------------------------------------------

void Tostrak_binary_client::bt_connectClick(QObject* /*Sender*/) {
  const QString ip = ed_ip->text();
  if (ip.isEmpty()) return;
  // The address is taken as typed, then the port converted; the session
  // runs ClientSocketConnected before it returns.
  session_.connect(ip.toStdString(), ed_port->text().toStdString());
}

void Tostrak_binary_client::bt_disconnectClick(QObject* /*Sender*/) {
  session_.disconnect();  // runs ClientSocketDisconnected if it closed the connection
}

// Runs inside the connect, once the receive worker has started; the session
// writes the options record right after it.
void Tostrak_binary_client::ClientSocketConnected() {
  StatusBar1->showMessage(QStringLiteral("Connected to ") + ed_ip->text());
  setControlEnabled(bt_connect, false);
  setControlEnabled(bt_disconnect, true);
  setControlEnabled(gb_io, true);
}

// Runs once the receive worker has been told to stop.
void Tostrak_binary_client::ClientSocketDisconnected() {
  StatusBar1->showMessage(QStringLiteral("No Connection"));
  setControlEnabled(bt_connect, true);
  setControlEnabled(bt_disconnect, false);
  setControlEnabled(gb_io, false);
}

// ---- device commands ------------------------------------------------------------
// Each writes one request record. Nothing waits for a reply and no control
// changes here; what the device answers is shown by the receive worker.

void Tostrak_binary_client::cb_outputMouseUp(QObject* Sender, Qt::MouseButton /*Button*/,
                                             Qt::KeyboardModifiers /*Shift*/, QPoint /*Pos*/) {
  // Every release sends the box's state as it is now: a completed left click
  // has already flipped it, any other release repeats the present state.
  if (Sender == cb_output0) session_.setOutput(0, cb_output0->isChecked());
  if (Sender == cb_output1) session_.setOutput(1, cb_output1->isChecked());
}

void Tostrak_binary_client::bt_outputs_readClick(QObject* /*Sender*/) { session_.readOutputs(); }

void Tostrak_binary_client::bt_inputs_readClick(QObject* /*Sender*/) { session_.readInputs(); }

void Tostrak_binary_client::bt_counter_readClick(QObject* Sender) {
  if (Sender == bt_counter_read0) session_.readCounter(0);
  if (Sender == bt_counter_read1) session_.readCounter(1);
}

void Tostrak_binary_client::bt_counter_clearClick(QObject* Sender) {
  if (Sender == bt_counter_clear0) session_.clearCounter(0);
  if (Sender == bt_counter_clear1) session_.clearCounter(1);
}

void Tostrak_binary_client::bt_counter_readallClick(QObject* /*Sender*/) { session_.readAllCounters(); }

void Tostrak_binary_client::bt_counter_clearallClick(QObject* /*Sender*/) { session_.clearAllCounters(); }

// ---- polling timer -----------------------------------------------------------------

void Tostrak_binary_client::timer_pollingTimer(QObject* /*Sender*/) {
  // Three pumps, each followed by the read request of its checked box.
  session_.tick({cb_output_polling->isChecked(), cb_input_polling->isChecked(), cb_counter_polling->isChecked()});
}

void Tostrak_binary_client::ed_intervalChange(QObject* /*Sender*/) {
  // A negative number keeps its bits: -1 is 4294967295 ms.
  timer_polling->setInterval(static_cast<std::uint32_t>(ostrak::StrToInt(ed_interval->text().toStdString())));
}

// ---- receive worker -----------------------------------------------------------------

void Tostrak_binary_client::ClientSocketThreadRun() {
  QMetaObject::invokeMethod(this, [this] { applyReceived(); }, Qt::QueuedConnection);
}

void Tostrak_binary_client::applyReceived() {
  // What the device's records told since the last call; the window shows
  // six of those values, in the order of the update table: the input boxes,
  // the output boxes, then counters 0 and 1.
  const ostrak::DeviceState u = session_.takeUpdate();
  const std::array<std::pair<QCheckBox*, std::optional<bool>>, 4> boxes{
      {{cb_input0, u.inputs[0]}, {cb_input1, u.inputs[1]}, {cb_output0, u.outputs[0]}, {cb_output1, u.outputs[1]}}};
  for (const auto& [box, value] : boxes)
    if (value) box->setChecked(*value);  // from code: no mouse event, nothing is sent
  const std::array<QLineEdit*, 2> counters{ed_counter0, ed_counter1};
  for (std::size_t i = 0; i < counters.size(); ++i) {
    if (!u.counters[i]) continue;
    const QString text = QString::number(*u.counters[i]);
    if (counters[i]->text() != text) counters[i]->setText(text);
  }
}
