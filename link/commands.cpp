// Device commands: each control builds its own request record and writes it.
// Nothing waits for a reply and no control changes here; what the device
// answers is shown by the receive worker.
#include "main_window.h"

void Tostrak_binary_client::cb_outputMouseUp(QObject* Sender, Qt::MouseButton /*Button*/,
                                             Qt::KeyboardModifiers /*Shift*/, QPoint /*Pos*/) {
  // Every release sends the box's state as it is now: a completed left click
  // has already flipped it, any other release repeats the present state.
  if (Sender == cb_output0) writeRecord(ostrak::makeSetOutput(1, cb_output0->isChecked()));
  if (Sender == cb_output1) writeRecord(ostrak::makeSetOutput(2, cb_output1->isChecked()));
}

void Tostrak_binary_client::bt_outputs_readClick(QObject* /*Sender*/) { writeRecord(ostrak::makeReadOutputs()); }

void Tostrak_binary_client::bt_inputs_readClick(QObject* /*Sender*/) { writeRecord(ostrak::makeReadInputs()); }

void Tostrak_binary_client::bt_counter_readClick(QObject* Sender) {
  if (Sender == bt_counter_read0) writeRecord(ostrak::makeCounterRequest(ostrak::REC_READ_COUNTER, 0));
  if (Sender == bt_counter_read1) writeRecord(ostrak::makeCounterRequest(ostrak::REC_READ_COUNTER, 1));
}

void Tostrak_binary_client::bt_counter_clearClick(QObject* Sender) {
  if (Sender == bt_counter_clear0) writeRecord(ostrak::makeCounterRequest(ostrak::REC_CLEAR_COUNTER, 0));
  if (Sender == bt_counter_clear1) writeRecord(ostrak::makeCounterRequest(ostrak::REC_CLEAR_COUNTER, 1));
}

void Tostrak_binary_client::bt_counter_readallClick(QObject* /*Sender*/) {
  writeRecord(ostrak::makeAllCountersRequest(ostrak::REC_READ_ALL_COUNTERS));
}

void Tostrak_binary_client::bt_counter_clearallClick(QObject* /*Sender*/) {
  writeRecord(ostrak::makeAllCountersRequest(ostrak::REC_CLEAR_ALL_COUNTERS));
}
