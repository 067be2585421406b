// The client's one window: the device's outputs, inputs and counters, the
// polling controls, the connection controls and a status line.
//
// Event handlers are members named after their control and event; each
// hands over to the device session (link/device_session.h), which holds the
// connection, sends the records and runs the receive worker. Every handler
// is bound through one guard (bind*), so an error that leaves it reaches the
// default error report and never unwinds through Qt.
#pragma once

#include <QMainWindow>

#include "controls.h"
#include "device_session.h"
#include "interval_timer.h"
#include "ui_main_window.h"

class Tostrak_binary_client : public QMainWindow, public Ui::Tostrak_binary_client {
  Q_OBJECT

 public:
  explicit Tostrak_binary_client(QWidget* parent = nullptr);
  ~Tostrak_binary_client() override;

 private:
  ostrak::DeviceSession session_;

 public:
  // The controls come from the stored layout (Ui::Tostrak_binary_client);
  // these are the window's non-visual members: the timer, and the device
  // session's TCP client.
  IntervalTimer* timer_polling = nullptr;
  ostrak::TcpClient& ClientSocket = session_.client();

  // Connection control.
  void bt_connectClick(QObject* Sender);
  void bt_disconnectClick(QObject* Sender);
  void ClientSocketConnected();
  void ClientSocketDisconnected();
  // Device commands.
  void cb_outputMouseUp(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, QPoint Pos);
  void bt_outputs_readClick(QObject* Sender);
  void bt_inputs_readClick(QObject* Sender);
  void bt_counter_readClick(QObject* Sender);
  void bt_counter_clearClick(QObject* Sender);
  void bt_counter_readallClick(QObject* Sender);
  void bt_counter_clearallClick(QObject* Sender);
  // Polling timer.
  void timer_pollingTimer(QObject* Sender);
  void ed_intervalChange(QObject* Sender);
  // Creation.
  void FormCreate(QObject* Sender);
  // On the worker thread, when its receive cycles have an update for the
  // window: queues applyReceived() to the window thread, never waiting.
  void ClientSocketThreadRun();

 private:
  // Tests look at the receive worker through this (tests/window_fixture.h).
  friend struct WindowProbe;
  using Handler = void (Tostrak_binary_client::*)(QObject*);
  template <class Sender, class Signal> void bind(Sender* sender, Signal signal, Handler handler);
  void bindMouseUp(TMouseUpCheckBox* box);
  // Applies, on the window thread, what the worker's cycles decoded.
  void applyReceived();
  // Enables or disables a control. Disabling the control that holds the
  // focus, or a group that holds it, leaves no control focused (Qt would
  // move the focus on to the next one); the next Tab starts from the top.
  void setControlEnabled(QWidget* control, bool enabled);
};
