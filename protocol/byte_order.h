// Byte order and codec: a record's fields to and from their little-endian
// image, walking the record's own field list (io()); the offset of a field
// in that image; the compile-time check of every layout's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include "layouts.h"

namespace ostrak {

// ---- byte order -----------------------------------------------------------

namespace detail {

class Writer {
 public:
  constexpr explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  constexpr void operator()(std::uint16_t v) { put(v, 2); }
  constexpr void operator()(std::uint32_t v) { put(v, 4); }
  constexpr std::size_t written() const { return pos_; }

 private:
  constexpr void put(std::uint32_t v, std::size_t width) {
    if (pos_ + width > out_.size()) throw std::out_of_range("record image too small");
    for (std::size_t i = 0; i < width; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

class Reader {
 public:
  constexpr explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  constexpr void operator()(std::uint16_t& v) { v = static_cast<std::uint16_t>(get(2)); }
  constexpr void operator()(std::uint32_t& v) { v = get(4); }

 private:
  constexpr std::uint32_t get(std::size_t width) {
    if (pos_ + width > in_.size()) throw std::out_of_range("record bytes too short");
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t{in_[pos_++]} << (8 * i);
    return v;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Counts the bytes a record's field list occupies.
struct Sizer {
  std::size_t size = 0;
  constexpr void operator()(std::uint16_t) { size += 2; }
  constexpr void operator()(std::uint32_t) { size += 4; }
};

// Finds where a field lies in the image: its offset and width.
struct Locator {
  const void* field;
  std::size_t at = 0, offset = 0, width = 0;
  constexpr void operator()(const std::uint16_t& v) { see(&v, 2); }
  constexpr void operator()(const std::uint32_t& v) { see(&v, 4); }
  constexpr void see(const void* p, std::size_t w) {
    if (p == field) {
      offset = at;
      width = w;
    }
    at += w;
  }
};

template <class R> constexpr std::size_t fieldBytes() {
  R r{};
  Sizer s;
  r.io(s);
  return s.size;
}

}  // namespace detail

// The whole in-memory image of a record, kSize bytes, header first.
template <class R> constexpr std::array<std::uint8_t, R::kSize> encode(R r) {
  std::array<std::uint8_t, R::kSize> out{};
  detail::Writer w(out);
  r.io(w);
  return out;
}

// Reads a record from the first R::kSize bytes of `bytes`.
template <class R> constexpr R decode(std::span<const std::uint8_t> bytes) {
  R r{};
  detail::Reader rd(bytes);
  r.io(rd);
  return r;
}

constexpr TRecordHeader decodeHeader(std::span<const std::uint8_t> bytes) {
  TRecordHeader h{};
  detail::Reader rd(bytes);
  h.io(rd);
  return h;
}

// The bytes a sender hands to the connection: exactly record_length bytes of
// the record's image, the count read back from the record's own header.
// appendBytes adds them to `out` (no allocation while `out` has room).
template <class R> void appendBytes(std::vector<std::uint8_t>& out, const R& r) {
  const auto image = encode(r);
  const std::size_t n = r.header.record_length < R::kSize ? r.header.record_length : R::kSize;
  out.insert(out.end(), image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n));
}
template <class R> std::vector<std::uint8_t> toBytes(const R& r) {
  std::vector<std::uint8_t> out;
  appendBytes(out, r);
  return out;
}

// Where field `member` (element `index` of an array field) lies in the
// image of an R: a field that is not in the record's field list does not
// compile where it is asked for in a constant (every use is one; constexpr
// rather than consteval, which clang 14 refuses to call from another).
struct FieldPlace {
  std::size_t offset, width;
};
template <class R, class M> constexpr FieldPlace fieldPlace(M R::*member, std::size_t index = 0) {
  R r{};
  const void* p = nullptr;
  if constexpr (std::is_array_v<M> || requires { std::tuple_size<M>::value; })
    p = &(r.*member)[index];
  else
    p = &(r.*member);
  detail::Locator l{p};
  r.io(l);
  if (l.width == 0) throw "not a field of this record";
  return {l.offset, l.width};
}

// The sizes named above agree with the field lists.
static_assert(detail::fieldBytes<TRecordHeader>() == kHeaderSize);
static_assert(detail::fieldBytes<TReadInputsRecord>() == TReadInputsRecord::kSize);
static_assert(detail::fieldBytes<TReadOutputsRecord>() == TReadOutputsRecord::kSize);
static_assert(detail::fieldBytes<TAllCountersRequestRecord>() == TAllCountersRequestRecord::kSize);
static_assert(detail::fieldBytes<TSetOutputRecord>() == TSetOutputRecord::kSize);
static_assert(detail::fieldBytes<TCounterRequestRecord>() == TCounterRequestRecord::kSize);
static_assert(detail::fieldBytes<TOptionsRecord>() == TOptionsRecord::kSize);
static_assert(detail::fieldBytes<TInputStateRecord>() == TInputStateRecord::kSize);
static_assert(detail::fieldBytes<TIoStateRecord>() == TIoStateRecord::kSize);
static_assert(detail::fieldBytes<TCounterRecord>() == TCounterRecord::kSize);
static_assert(detail::fieldBytes<TAllCountersRecord>() == TAllCountersRecord::kSize);


}  // namespace ostrak
