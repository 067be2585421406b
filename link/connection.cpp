// Connecting and disconnecting: the Connect and Disconnect buttons and the
// TCP client's connected and disconnected events.
#include "int_conversion.h"
#include "main_window.h"

void Tostrak_binary_client::bt_connectClick(QObject* /*Sender*/) {
  const QString ip = ed_ip->text();
  if (ip.isEmpty()) return;
  ClientSocket.Host = ip.toStdString();
  ClientSocket.setPort(ostrak::StrToInt(ed_port->text().toStdString()));
  ClientSocket.Connect();  // runs ClientSocketConnected before it returns
}

void Tostrak_binary_client::bt_disconnectClick(QObject* /*Sender*/) {
  ClientSocket.Disconnect();  // runs ClientSocketDisconnected if it closed the connection
}

void Tostrak_binary_client::ClientSocketConnected() {
  receive_worker_->setActive(true);
  StatusBar1->showMessage(QStringLiteral("Connected to ") + ed_ip->text());
  setControlEnabled(bt_connect, false);
  setControlEnabled(bt_disconnect, true);
  setControlEnabled(gb_io, true);
  // Always the first record on a connection.
  writeRecord(ostrak::makeOptions());
}

void Tostrak_binary_client::ClientSocketDisconnected() {
  receive_worker_->setActive(false);
  StatusBar1->showMessage(QStringLiteral("No Connection"));
  setControlEnabled(bt_connect, true);
  setControlEnabled(bt_disconnect, false);
  setControlEnabled(gb_io, false);
}
