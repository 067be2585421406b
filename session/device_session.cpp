#include "device_session.h"

#include <stdexcept>

#include "int_conversion.h"

namespace ostrak {

DeviceSession::DeviceSession() {
  worker_.Name = "ostrak-receive";
  worker_.OnBeforeRun = [this] { decoder_.reset(); };
  worker_.OnRun = [this](std::stop_token stop) { receiveCycle(stop); };
  worker_.OnStopRequested = [this] { client_.inputBuffer().wake(); };
  client_.OnConnected = [this] { onConnected(); };
  client_.OnDisconnected = [this] { onClosed(); };
  // The device closed or reset the connection, a write tore a record, or
  // the options record could not be sent: the same way back as Disconnect.
  client_.OnConnectionLost = [this] { onClosed(); };
}

DeviceSession::~DeviceSession() {
  worker_.stopAndWait();
  client_.OnConnected = nullptr;
  client_.OnDisconnected = nullptr;
  client_.OnConnectionLost = nullptr;
}

void DeviceSession::connect(const std::string& host, std::string_view port) {
  client_.Host = host;
  client_.setPort(StrToInt(port));
  client_.Connect();  // runs onConnected before it returns
}

void DeviceSession::disconnect() { client_.Disconnect(); }

bool DeviceSession::connected() { return client_.Connected(); }

bool DeviceSession::pump(std::chrono::milliseconds wait) {
  client_.waitForData(wait);
  return client_.Connected();
}

void DeviceSession::onConnected() {
  worker_.setActive(true);
  if (OnConnected) OnConnected();
  // Always the first record on a connection.
  write(makeOptions());
}

void DeviceSession::onClosed() {
  worker_.setActive(false);
  if (OnDisconnected) OnDisconnected();
}

template <class R> void DeviceSession::write(const R& record) { writeBytes(toBytes(record)); }

void DeviceSession::writeBytes(const std::vector<std::uint8_t>& bytes) {
  // Exactly record_length bytes, in one write.
  if (OnSend) OnSend(bytes);
  client_.Write(bytes);
}

// The window writes a command's request record alone; the device's answer
// comes back through the worker like every other record.
void DeviceSession::send(const Command& command) { writeBytes(command.request()); }

void DeviceSession::setOutput(int output, bool on) {
  if (output != 0 && output != 1) throw std::invalid_argument("output must be 0 or 1");
  send({CommandKind::SetOutput, static_cast<std::uint16_t>(output), on});
}
void DeviceSession::readOutputs() { send({CommandKind::ReadOutputs}); }
void DeviceSession::readInputs() { send({CommandKind::ReadInputs}); }
void DeviceSession::readCounter(std::uint16_t counter_no) { send({CommandKind::ReadCounter, counter_no}); }
void DeviceSession::clearCounter(std::uint16_t counter_no) { send({CommandKind::ClearCounter, counter_no}); }
void DeviceSession::readAllCounters() { send({CommandKind::ReadCounters}); }
void DeviceSession::clearAllCounters() { send({CommandKind::ClearCounters}); }

void DeviceSession::tick(const Polling& polling) {
  // Each step asks the connection first, then looks at its request.
  if (client_.Connected() && polling.outputs) readOutputs();
  if (client_.Connected() && polling.inputs) readInputs();
  if (client_.Connected() && polling.counters) readAllCounters();
}

void DeviceSession::receiveCycle(std::stop_token stop) {
  // Sleeps until the pump buffers bytes or the worker is told to stop.
  if (!client_.inputBuffer().waitTakeAll(batch_, stop)) return;
  const DeviceState update = decoder_.feed(batch_, OnRecord);
  if (update.empty()) return;
  // Never waits on the front end: the update waits in the mailbox, and
  // merges into one that is still waiting there.
  if (mailbox_.put(update) && OnUpdate) OnUpdate();
}

}  // namespace ostrak
