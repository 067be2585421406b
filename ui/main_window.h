// The client's one window: the device's outputs, inputs and counters, the
// polling controls, the connection controls and a status line.
//
// Event handlers are members named after their control and event; their
// bodies live with the behaviour they implement (link/connection.cpp,
// link/commands.cpp, link/polling.cpp, link/receive.cpp). Every handler is
// bound through one guard (bind*), so an error that leaves it reaches the
// default error report and never unwinds through Qt.
#pragma once

#include <QMainWindow>
#include <memory>
#include <stop_token>
#include <vector>

#include "interval_timer.h"
#include "controls.h"
#include "receive_core.h"
#include "records.h"
#include "tcp_client.h"
#include "thread_component.h"
#include "ui_main_window.h"

class Tostrak_binary_client : public QMainWindow, public Ui::Tostrak_binary_client {
  Q_OBJECT

 public:
  explicit Tostrak_binary_client(QWidget* parent = nullptr);
  ~Tostrak_binary_client() override;

  // The controls come from the stored layout (Ui::Tostrak_binary_client);
  // these are the window's non-visual members.
  IntervalTimer* timer_polling = nullptr;
  ostrak::TcpClient ClientSocket;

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
  // One receive cycle, on the worker thread.
  void ClientSocketThreadRun(std::stop_token stop);

  // The receive worker's thread component (for tests: starts, running state).
  const ostrak::ThreadComponent& receiveWorker() const { return *receive_worker_; }

 private:
  using Handler = void (Tostrak_binary_client::*)(QObject*);
  template <class Sender, class Signal> void bind(Sender* sender, Signal signal, Handler handler);
  void bindMouseUp(TMouseUpCheckBox* box);
  // Hands the record's bytes to the connection in one write.
  template <class R> void writeRecord(const R& record) { ClientSocket.Write(ostrak::toBytes(record)); }
  // Applies, on the window thread, what the worker's cycles decoded.
  void applyReceived();
  // Enables or disables a control. Disabling the control that holds the
  // focus, or a group that holds it, leaves no control focused (Qt would
  // move the focus on to the next one); the next Tab starts from the top.
  void setControlEnabled(QWidget* control, bool enabled);

  std::unique_ptr<ostrak::ThreadComponent> receive_worker_;
  // Worker-thread state: the batch of one cycle and the framer across cycles.
  std::vector<std::uint8_t> batch_;
  ostrak::ReceiveDecoder decoder_;
  ostrak::UpdateMailbox received_;
};
