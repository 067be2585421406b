// Cuts a TCP byte stream into records, for either side of the connection.
//
// Bytes arrive in chunks of any size; the framer keeps what it needs of an
// incomplete record across chunks, so a record is applied once it is whole,
// however TCP split or joined it. Rules:
//  - every complete record of a received type is delivered, in stream order,
//    once all of its record_length bytes have arrived;
//  - a record of another type is skipped by its record_length;
//  - a received type longer than its layout is delivered from its leading
//    bytes and skipped whole; a shorter one is skipped;
//  - a record_length below 8 cannot be framed: from the byte after that
//    header the framer looks, byte by byte, for the next plausible header
//    (a type this side receives, with a record_length of at least its
//    layout's size), drops and counts the bytes before it, and frames on
//    from there.
// Only the leading bytes of a record that a layout uses are kept (at most the largest layout);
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

// What each side of a connection receives, from the table of record types
// (records.h): its record variant, the layout size of each type it takes (0
// for any other type), and how to decode a type from its layout's bytes.
template <Direction D> struct Side {
  using Record = RecordVariant<D>;
  static constexpr std::size_t layoutSize(std::uint16_t type) { return ostrak::layoutSize(D, type); }
  static Record decode(std::uint16_t type, std::span<const std::uint8_t> bytes) { return decodeRecord<D>(type, bytes); }
};
using ClientSide = Side<Direction::FromDevice>;
using DeviceSide = Side<Direction::ToDevice>;

using ReceivedRecord = ClientSide::Record;
using RequestRecord = DeviceSide::Record;

struct FramerStats {
  std::uint64_t delivered = 0;     // records handed to the sink
  std::uint64_t skipped = 0;       // well-framed records not delivered (unknown type, too short)
  std::uint64_t unframeable = 0;   // headers with record_length below 8
  std::uint64_t dropped = 0;       // bytes passed over while looking for the next header
  std::uint64_t skippedBytes = 0;  // the bytes of the skipped records, headers included
};

template <class Side> class BasicFramer {
 public:
  // Consumes all of `bytes`; calls sink(const Side::Record&) for every
  // record completed by them.
  template <class Sink> void feed(std::span<const std::uint8_t> bytes, Sink&& sink) {
    const auto take = [&](std::size_t upto) {
      const std::size_t n = upto - fill_ < bytes.size() ? upto - fill_ : bytes.size();
      std::copy_n(bytes.begin(), n, buf_.begin() + static_cast<std::ptrdiff_t>(fill_));
      fill_ += n;
      bytes = bytes.subspan(n);
    };
    while (!bytes.empty()) {
      if (skip_ > 0) {
        const std::size_t n = skip_ < bytes.size() ? skip_ : bytes.size();
        skip_ -= n;
        bytes = bytes.subspan(n);
        if (skip_ == 0 && pending_) deliver(sink);
        continue;
      }
      if (fill_ < kHeaderSize) {
        take(kHeaderSize);
        if (fill_ < kHeaderSize) break;  // the rest of the header comes with a later chunk
        if (hunting_ && !plausible()) {
          // Not a header: drop its first byte and look again one byte on.
          ++stats_.dropped;
          std::copy(buf_.begin() + 1, buf_.begin() + kHeaderSize, buf_.begin());
          fill_ = kHeaderSize - 1;
          continue;
        }
        hunting_ = false;
        if (!onHeader()) continue;  // skipped, or unframeable: hunting from here
      }
      take(keep_);
      if (fill_ < keep_) break;  // the rest of the layout comes with a later chunk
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
    hunting_ = false;
  }

  // Bytes of a partial record held for the next chunk.
  std::size_t buffered() const { return fill_; }
  // Bytes of the current record still to be passed over.
  std::size_t skipping() const { return skip_; }
  const FramerStats& stats() const { return stats_; }

 private:
  static constexpr std::size_t kMaxKeep = maxLayoutSize();

  TRecordHeader header() const { return decodeHeader(std::span<const std::uint8_t>(buf_.data(), kHeaderSize)); }

  // While hunting: the 8 bytes in buf_ could start a record of this side.
  bool plausible() const {
    const TRecordHeader h = header();
    const std::size_t layout = Side::layoutSize(h.record_type);
    return layout != 0 && h.record_length >= layout;
  }

  // The 8 header bytes are in buf_. A record to deliver goes on collecting
  // its layout's bytes (keep_): true. Any other record is passed over whole,
  // and a header that cannot be framed starts the hunt: false.
  bool onHeader() {
    const TRecordHeader h = header();
    const std::size_t length = h.record_length;
    if (length < kHeaderSize) {
      // No length to frame by: drop the header and look for the next one.
      ++stats_.unframeable;
      stats_.dropped += kHeaderSize;
      fill_ = 0;
      hunting_ = true;
      return false;
    }
    const std::size_t layout = Side::layoutSize(h.record_type);
    if (layout == 0 || length < layout) {
      ++stats_.skipped;
      stats_.skippedBytes += length;
      fill_ = 0;
      skip_ = length - kHeaderSize;
      return false;
    }
    type_ = h.record_type;
    keep_ = layout;
    rest_ = length - layout;
    return true;
  }

  template <class Sink> void deliver(Sink& sink) {
    pending_ = false;
    fill_ = 0;
    ++stats_.delivered;
    sink(Side::decode(type_, std::span<const std::uint8_t>(buf_.data(), keep_)));
  }

  std::array<std::uint8_t, kMaxKeep> buf_{};
  std::size_t fill_ = 0;  // bytes of the current record in buf_
  std::size_t keep_ = 0;  // bytes of the current record to keep in buf_
  std::size_t rest_ = 0;  // bytes of the current record beyond keep_
  std::size_t skip_ = 0;  // bytes still to pass over
  std::uint16_t type_ = 0;
  bool pending_ = false;  // the kept part waits for the rest of its record
  bool hunting_ = false;  // after an unframeable header: buf_ holds a candidate header
  FramerStats stats_;
};

// The client's framer, and the device's (used by the simulator).
using StreamFramer = BasicFramer<ClientSide>;
using RequestFramer = BasicFramer<DeviceSide>;

}  // namespace ostrak
