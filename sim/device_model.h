// The simulated device: two outputs, two inputs and twelve 32-bit counters,
// and the answer it gives to each request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framer.h"
#include "records.h"

namespace ostrak::sim {

using Bytes = std::vector<std::uint8_t>;

class DeviceModel {
 public:
  // The reply to a request, if it gets one (the options record gets none).
  std::optional<Bytes> answer(const RequestRecord& request);

  // Sets input n (0 or 1); a rising edge counts on counter n, wrapping at 2^32.
  void setInput(int n, bool on);
  // n rising edges (and as many falling ones) on input n; the input ends as it was.
  void pulse(int n, std::uint32_t times);

  std::uint16_t inputs() const { return inputs_; }
  std::uint16_t outputs() const { return outputs_; }
  std::uint32_t counter(std::size_t n) const { return counters_.at(n); }
  std::string describe() const;

 private:
  Bytes inputState() const;
  Bytes ioState() const;
  Bytes counterRecord(std::uint16_t n) const;
  Bytes allCounters() const;

  std::uint16_t inputs_ = 0;
  std::uint16_t outputs_ = 0;
  std::array<std::uint32_t, kCounterCount> counters_{};
};

}  // namespace ostrak::sim
