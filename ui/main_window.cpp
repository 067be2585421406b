#include "main_window.h"

#include <QApplication>
#include <QFont>
#include <QLabel>

#include "error_report.h"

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

  ClientSocket.OnConnected = [this] { ClientSocketConnected(); };
  ClientSocket.OnDisconnected = [this] { ClientSocketDisconnected(); };
  // The device closed or reset the connection, or the options record could
  // not be sent: back to idle exactly as after Disconnect.
  ClientSocket.OnConnectionLost = [this] { ClientSocketDisconnected(); };

  ostrak::runGuarded([this] { FormCreate(this); });
}

Tostrak_binary_client::~Tostrak_binary_client() {
  // The worker reads the connection's buffer and this window's members:
  // stop it and wait for it before any of them goes. The connection is
  // closed when ClientSocket is destroyed, without any event.
  if (receive_worker_) receive_worker_->stopAndWait();
  ClientSocket.OnConnectionLost = nullptr;
  ClientSocket.OnDisconnected = nullptr;
}

void Tostrak_binary_client::setControlEnabled(QWidget* control, bool enabled) {
  if (!enabled) {
    QWidget* focused = QApplication::focusWidget();
    if (focused && (focused == control || control->isAncestorOf(focused))) focused->clearFocus();
  }
  control->setEnabled(enabled);
}

void Tostrak_binary_client::FormCreate(QObject* /*Sender*/) {
  receive_worker_ = std::make_unique<ostrak::ThreadComponent>();
  receive_worker_->Name = "ostrak-receive";
  receive_worker_->OnRun = [this](std::stop_token stop) { ClientSocketThreadRun(stop); };
  receive_worker_->OnBeforeRun = [this] { decoder_.reset(); };
  StatusBar1->showMessage(QStringLiteral("No Connection"));
  bt_disconnect->setEnabled(false);
  gb_io->setEnabled(false);
  ed_ip->setFocus();
}
