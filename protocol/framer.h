// Cuts a TCP byte stream into records.
//
// Bytes arrive in chunks of any size; the framer keeps what it needs of an
// incomplete record across chunks, so a record is applied once it is whole,
// however TCP split or joined it. Rules:
//  - every complete record of a received type is delivered, in stream order,
//    once all of its record_length bytes have arrived;
//  - a record of another type is skipped by its record_length;
//  - a received type longer than its layout is delivered from its leading
//    bytes and skipped whole; a shorter one is skipped;
//  - a record_length below 8 cannot be framed: the header's 8 bytes are
//    dropped and framing starts again with the byte after them.
// Only the leading bytes of a record that a layout uses are kept (at most 58);
// skipped bytes are counted off as they pass, never buffered, so a length
// field never decides how much memory is taken.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "records.h"

namespace ostrak {

using ReceivedRecord = std::variant<TInputStateRecord, TIoStateRecord, TCounterRecord, TAllCountersRecord>;

// Layout size of a type the client receives, or 0 for any other type.
constexpr std::size_t receivedLayoutSize(std::uint16_t type) {
  switch (type) {
    case REC_INPUT_STATE: return TInputStateRecord::kSize;
    case REC_IO_STATE: return TIoStateRecord::kSize;
    case REC_COUNTER: return TCounterRecord::kSize;
    case REC_ALL_COUNTERS: return TAllCountersRecord::kSize;
    default: return 0;
  }
}

// Decodes a received record of `type` from its first layout-size bytes.
ReceivedRecord decodeReceived(std::uint16_t type, std::span<const std::uint8_t> bytes);

struct FramerStats {
  std::uint64_t delivered = 0;     // records handed to the sink
  std::uint64_t skipped = 0;       // well-framed records not delivered (unknown type, too short)
  std::uint64_t unframeable = 0;   // headers with record_length below 8
};

class StreamFramer {
 public:
  // Consumes all of `bytes`; calls sink(const ReceivedRecord&) for every
  // record completed by them.
  template <class Sink> void feed(std::span<const std::uint8_t> bytes, Sink&& sink) {
    while (!bytes.empty()) {
      if (skip_ > 0) {
        const std::size_t n = skip_ < bytes.size() ? skip_ : bytes.size();
        skip_ -= n;
        bytes = bytes.subspan(n);
        if (skip_ == 0 && pending_) deliver(sink);
        continue;
      }
      const std::size_t want = fill_ < kHeaderSize ? kHeaderSize : keep_;
      const std::size_t n = want - fill_ < bytes.size() ? want - fill_ : bytes.size();
      std::copy_n(bytes.begin(), n, buf_.begin() + static_cast<std::ptrdiff_t>(fill_));
      fill_ += n;
      bytes = bytes.subspan(n);
      if (fill_ < want) break;  // all bytes taken; the rest comes with a later chunk
      if (want == kHeaderSize) {
        onHeader();  // sets keep_ and rest_, or drops or skips the record
        continue;
      }
      // The layout's bytes are in; the record is whole once its rest has passed.
      pending_ = true;
      skip_ = rest_;
      if (skip_ == 0) deliver(sink);
    }
  }

  // Forgets any partial record (a new connection starts clean).
  void reset() {
    fill_ = 0;
    skip_ = 0;
    pending_ = false;
  }

  // Bytes of a partial record held for the next chunk.
  std::size_t buffered() const { return fill_; }
  // Bytes of the current record still to be passed over.
  std::size_t skipping() const { return skip_; }
  const FramerStats& stats() const { return stats_; }

 private:
  static constexpr std::size_t kMaxKeep = TAllCountersRecord::kSize;

  // The 8 header bytes are in buf_. A record to deliver goes on collecting
  // its layout's bytes (keep_); any other record is passed over whole.
  void onHeader();

  template <class Sink> void deliver(Sink& sink) {
    pending_ = false;
    fill_ = 0;
    ++stats_.delivered;
    sink(decodeReceived(type_, std::span<const std::uint8_t>(buf_.data(), keep_)));
  }

  std::array<std::uint8_t, kMaxKeep> buf_{};
  std::size_t fill_ = 0;  // bytes of the current record in buf_
  std::size_t keep_ = 0;  // bytes of the current record to keep in buf_
  std::size_t rest_ = 0;  // bytes of the current record beyond keep_
  std::size_t skip_ = 0;  // bytes still to pass over
  std::uint16_t type_ = 0;
  bool pending_ = false;  // the kept part waits for the rest of its record
  FramerStats stats_;
};

}  // namespace ostrak
