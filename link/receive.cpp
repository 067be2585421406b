// The receive worker: takes what the pump has buffered, frames it into
// records and shows them in the input boxes, output boxes and counter edits.
#include "main_window.h"

void Tostrak_binary_client::ClientSocketThreadRun(std::stop_token stop) {
  // Sleeps until the pump buffers bytes or the worker is told to stop.
  if (!ClientSocket.inputBuffer().waitTakeAll(batch_, stop)) return;
  const ostrak::ControlUpdate update = decoder_.feed(batch_);
  if (update.empty()) return;
  // Never waits on the window thread: the update is queued, and merged into
  // one that is still waiting there.
  if (received_.put(update)) QMetaObject::invokeMethod(this, [this] { applyReceived(); }, Qt::QueuedConnection);
}

void Tostrak_binary_client::applyReceived() {
  const ostrak::ControlUpdate u = received_.take();
  const auto setBox = [](QCheckBox* box, const std::optional<bool>& on) {
    if (on) box->setChecked(*on);  // from code: no mouse event, nothing is sent
  };
  const auto setCount = [](QLineEdit* edit, const std::optional<std::uint32_t>& count) {
    if (!count) return;
    const QString text = QString::number(*count);
    if (edit->text() != text) edit->setText(text);
  };
  setBox(cb_input0, u.input0);
  setBox(cb_input1, u.input1);
  setBox(cb_output0, u.output0);
  setBox(cb_output1, u.output1);
  setCount(ed_counter0, u.counter0);
  setCount(ed_counter1, u.counter1);
}
