// The polling timer: every tick pumps received bytes into the input buffer
// (three times) and repeats the read requests whose polling box is checked.
#include "int_conversion.h"
#include "main_window.h"

void Tostrak_binary_client::timer_pollingTimer(QObject* /*Sender*/) {
  // Each step asks the connection first, then looks at its box.
  if (ClientSocket.Connected() && cb_output_polling->isChecked()) bt_outputs_readClick(this);
  if (ClientSocket.Connected() && cb_input_polling->isChecked()) bt_inputs_readClick(this);
  if (ClientSocket.Connected() && cb_counter_polling->isChecked()) bt_counter_readallClick(this);
}

void Tostrak_binary_client::ed_intervalChange(QObject* /*Sender*/) {
  // A negative number keeps its bits: -1 is 4294967295 ms.
  timer_polling->setInterval(static_cast<std::uint32_t>(ostrak::StrToInt(ed_interval->text().toStdString())));
}
