// Records against literal byte images, and the stream framer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "framer.h"
#include "records.h"

using namespace ostrak;
using test::Bytes;
using test::cat;

// ---- records the client sends ---------------------------------------------

TEST(Records, SentRecordsMatchTheirByteImages) {
  struct Case {
    const char* what;
    Bytes actual;
    Bytes expected;
  };
  // The set-output rows pin down how the two arguments become two words after the header: the
  // first word is the mask, and the second repeats the mask for on or is zero for off. Output 1 on
  // is therefore 2, 0, 2, 0 and not 2, 0, 1, 0.
  const Case cases[] = {
      {"read inputs", toBytes(makeReadInputs()), {0, 0, 0, 0, 0x01, 0, 0x08, 0}},
      {"read outputs", toBytes(makeReadOutputs()), {0, 0, 0, 0, 0x21, 0, 0x08, 0}},
      {"options", toBytes(makeOptions()), {0, 0, 0, 0, 0xF0, 0x01, 0x10, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"output 0 on", toBytes(makeSetOutput(1, true)), {0, 0, 0, 0, 0x09, 0, 0x0C, 0, 1, 0, 1, 0}},
      {"output 1 off", toBytes(makeSetOutput(2, false)), {0, 0, 0, 0, 0x09, 0, 0x0C, 0, 2, 0, 0, 0}},
      {"output 1 on", toBytes(makeSetOutput(2, true)), {0, 0, 0, 0, 0x09, 0, 0x0C, 0, 2, 0, 2, 0}},
      {"read counter 1", toBytes(makeCounterRequest(REC_READ_COUNTER, 1)), {0, 0, 0, 0, 0xB0, 0, 0x0A, 0, 1, 0}},
      {"clear counter 0", toBytes(makeCounterRequest(REC_CLEAR_COUNTER, 0)), {0, 0, 0, 0, 0xC0, 0, 0x0A, 0, 0, 0}},
      {"read all counters", toBytes(makeAllCountersRequest(REC_READ_ALL_COUNTERS)), {0, 0, 0, 0, 0xB1, 0, 0x08, 0}},
      {"clear all counters", toBytes(makeAllCountersRequest(REC_CLEAR_ALL_COUNTERS)), {0, 0, 0, 0, 0xC1, 0, 0x08, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
    // The length on the wire is the header's own record_length.
    ASSERT_GE(c.actual.size(), kHeaderSize);
    // The shift binds tighter than the or, so this reads a little-endian word: the options
    // record's 0x10, 0 gives 16, the number of bytes in its image.
    EXPECT_EQ(c.actual.size(), std::size_t(c.actual[6] | c.actual[7] << 8));
  }
}

TEST(Records, BytesWrittenFollowTheHeadersRecordLength) {
  auto r = makeOptions();
  // The record itself has 16 bytes, so the result is the smaller of record_length and kSize: 12
  // gives 12, and 200 gives 16.
  r.header.record_length = 12;  // a header that says less is believed...
  EXPECT_EQ(toBytes(r).size(), 12u);
  r.header.record_length = 200;  // ...one that says more never reads past the record
  EXPECT_EQ(toBytes(r).size(), TOptionsRecord::kSize);
}

// ---- records the client receives -------------------------------------------

TEST(Records, ReceivedRecordsDecodeFieldByFieldLittleEndian) {
  // The counter number sits at bytes 8 and 9, right after the header, and the value at bytes 10 to
  // 13. All bits set tells an unsigned value from a signed one, which would come out as -1.
  const Bytes counter = {0, 0, 0, 0, 0xB4, 0, 0x0E, 0, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  const auto c = decode<TCounterRecord>(counter);
  EXPECT_EQ(c.header.record_type, REC_COUNTER);
  EXPECT_EQ(c.counter_no, 1);
  EXPECT_EQ(c.counter_value, 4294967295u);  // unsigned, never negative

  const Bytes mixed = {0, 0, 0, 0, 0xB4, 0, 0x0E, 0, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(decode<TCounterRecord>(mixed).counter_value, 0x12345678u);  // offset 10, not aligned

  // Neighbouring bytes differ in the lead words, so a swapped byte order shows: AA BB must give
  // 0xBBAA. The inputs 01 80 give 0x8001, whose top bit would turn a signed 16-bit field negative.
  const Bytes io = {0xAA, 0xBB, 0xCC, 0xDD, 0x31, 0, 0x0E, 0, 0x34, 0x12, 0x01, 0x80, 0x03, 0x00};
  const auto s = decode<TIoStateRecord>(io);
  EXPECT_EQ(s.header.lead_1, 0xBBAA);
  EXPECT_EQ(s.header.lead_2, 0xDDCC);
  EXPECT_EQ(s.aux_word, 0x1234);
  EXPECT_EQ(s.input_bits, 0x8001);
  EXPECT_EQ(s.output_bits, 3);

  // The 58 bytes are the 8-byte header, one 2-byte word and twelve 4-byte counters.
  Bytes all(TAllCountersRecord::kSize, 0);
  all[4] = 0xB5;
  all[6] = 58;
  // Counter i starts at byte 10 + 4 * i, and only its low byte is set here. Counter 11 starts at
  // byte 54 and gets 12, which with the 0x80 put in byte 57 makes 0x8000000C.
  for (std::size_t i = 0; i < 12; ++i) all[10 + 4 * i] = static_cast<std::uint8_t>(i + 1);
  all[57] = 0x80;  // counter 11's top byte
  const auto a = decode<TAllCountersRecord>(all);
  EXPECT_EQ(a.counter_values[0], 1u);
  EXPECT_EQ(a.counter_values[1], 2u);
  EXPECT_EQ(a.counter_values[11], 0x8000000Cu);
  // Encoding the decoded record again covers the bytes that the field checks above leave out, such
  // as counters 2 to 10.
  const auto image = encode(a);
  EXPECT_EQ(Bytes(image.begin(), image.end()), all);
}

TEST(Records, RecordLengthIsUnsigned) {
  // 0x8000 is the smallest length that a signed 16-bit field would turn negative, giving -32768
  // instead of 32768.
  const Bytes h = {0, 0, 0, 0, 0x08, 0, 0x00, 0x80};
  EXPECT_EQ(decodeHeader(h).record_length, 32768);
  const Bytes max = {0, 0, 0, 0, 0x08, 0, 0xFF, 0xFF};
  EXPECT_EQ(decodeHeader(max).record_length, 65535);
}

TEST(Records, DecodingTooFewBytesThrows) {
  // The header is complete and announces 14 bytes, but only 11 are there: the value is cut off
  // after its first byte. The decoder has to go by the bytes it is given, not by the announced
  // length.
  const Bytes short_counter = {0, 0, 0, 0, 0xB4, 0, 0x0E, 0, 1, 0, 0xFF};
  EXPECT_THROW(decode<TCounterRecord>(short_counter), std::out_of_range);
}

// ---- framer ------------------------------------------------------------------

namespace {

// Record images written out byte by byte, independent of the codec.
namespace hand {

using test::header;
Bytes inputState(std::uint16_t bits) {
  return cat({header(REC_INPUT_STATE, 12), {0, 0, std::uint8_t(bits), std::uint8_t(bits >> 8)}});
}
// Only the low byte of each word is written, so both arguments must stay below 256. inputState, in
// contrast, writes both bytes of its word.
Bytes ioState(std::uint16_t in, std::uint16_t out) {
  return cat({header(REC_IO_STATE, 14), {0, 0, std::uint8_t(in), 0, std::uint8_t(out), 0}});
}
Bytes counter(std::uint16_t no, std::uint32_t v) {
  return cat({header(REC_COUNTER, 14),
              {std::uint8_t(no), std::uint8_t(no >> 8), std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
               std::uint8_t(v >> 24)}});
}
// Takes the first two counters only; the other ten stay zero. The loop writes four bytes for each,
// low byte first, at offsets 10 and 14.
Bytes allCounters(std::uint32_t c0, std::uint32_t c1) {
  Bytes b = cat({header(REC_ALL_COUNTERS, 58), Bytes(50, 0)});
  for (std::size_t i = 0; i < 4; ++i) {
    b[10 + i] = std::uint8_t(c0 >> (8 * i));
    b[14 + i] = std::uint8_t(c1 >> (8 * i));
  }
  return b;
}

}  // namespace hand

// Takes its image by value, so the caller's copy keeps its length. n must not exceed that length,
// because resize would then add zero bytes instead of cutting.
Bytes prefix(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// A readable summary of one delivered record.
std::string describe(const ReceivedRecord& r) {
  // std::visit needs an overload for every alternative of ReceivedRecord, so a new record type
  // without one here fails to compile. The strings are what the framer cases list as expected
  // records, so a change of format must be made in both places.
  struct V {
    std::string operator()(const TInputStateRecord& x) const { return "in:" + std::to_string(x.input_bits); }
    std::string operator()(const TIoStateRecord& x) const {
      return "io:" + std::to_string(x.input_bits) + "/" + std::to_string(x.output_bits);
    }
    std::string operator()(const TCounterRecord& x) const {
      return "cnt" + std::to_string(x.counter_no) + ":" + std::to_string(x.counter_value);
    }
    std::string operator()(const TAllCountersRecord& x) const {
      return "all:" + std::to_string(x.counter_values[0]) + "," + std::to_string(x.counter_values[1]);
    }
  };
  return std::visit(V{}, r);
}

// One framer takes all the chunks, so a record may begin in one and end in another. Bytes of an
// unfinished record at the end go away with the framer; only delivered records are returned.
std::vector<std::string> frame(const std::vector<Bytes>& chunks) {
  StreamFramer f;
  std::vector<std::string> out;
  for (const auto& c : chunks) f.feed(c, [&](const ReceivedRecord& r) { out.push_back(describe(r)); });
  return out;
}

struct FramerCase {
  const char* what;
  Bytes stream;
  std::vector<std::string> records;
  // WholeStream compares this with the framer only as zero or not zero.
  std::size_t kept;  // bytes held at the end of the stream
};

// Two rules meet in these cases. In step, a length of at least 8 is trusted: a REC_IO_STATE of
// length 12, shorter than its 14-byte layout, is skipped by those 12 bytes. After a length below 8
// the framer hunts, and there a candidate needs both a type this side receives and a length that
// covers its layout. Taking that same 12-byte header during a hunt would also swallow the first 4
// bytes of the record behind it.
const std::vector<FramerCase>& framerCases() {
  static const std::vector<FramerCase> cases = {
      {"input state, bits 2", hand::inputState(2), {"in:2"}, 0},
      {"I/O state, inputs 1 outputs 3", hand::ioState(1, 3), {"io:1/3"}, 0},
      {"counter 1 all bits set", hand::counter(1, 0xFFFFFFFF), {"cnt1:4294967295"}, 0},
      {"counter number 2 is still framed", hand::counter(2, 5), {"cnt2:5"}, 0},
      {"all counters 7 and 0", hand::allCounters(7, 0), {"all:7,0"}, 0},
      {"40 of 58 bytes", prefix(hand::allCounters(7, 0), 40), {}, 40},
      {"7 bytes", Bytes(7, 0), {}, 7},
      {"unknown type 0x0108 skipped by its length", cat({hand::header(0x0108, 10), {9, 9}, hand::inputState(1)}), {"in:1"}, 0},
      {"request type 0x0021 skipped", cat({hand::header(REC_READ_OUTPUTS, 8), hand::inputState(3)}), {"in:3"}, 0},
      {"length 0x8000 waits for its bytes", cat({hand::header(REC_INPUT_STATE, 0x8000), {0, 0, 1, 0}}), {}, 12},
      {"several records in one chunk", cat({hand::ioState(0, 1), hand::inputState(2), hand::allCounters(3, 4), hand::counter(0, 9)}),
       {"io:0/1", "in:2", "all:3,4", "cnt0:9"}, 0},
      {"longer record waits until it is whole", cat({hand::header(REC_COUNTER, 20), {1, 0, 42, 0, 0, 0}, Bytes(5, 0xEE)}),
       {}, 14},
      {"longer record applied from its leading bytes and skipped whole",
       cat({hand::header(REC_COUNTER, 20), {1, 0, 42, 0, 0, 0}, Bytes(6, 0xEE), hand::inputState(1)}), {"cnt1:42", "in:1"}, 0},
      {"shorter record skipped", cat({hand::header(REC_IO_STATE, 12), {0, 0, 3, 0}, hand::inputState(2)}), {"in:2"}, 0},
      {"length 0 drops the header and resynchronises", cat({hand::header(REC_INPUT_STATE, 0), hand::inputState(1)}), {"in:1"}, 0},
      {"length 7 drops the header and resynchronises", cat({hand::header(REC_COUNTER, 7), hand::counter(0, 3)}), {"cnt0:3"}, 0},
      // After an unframeable header, zero bytes are no header of ours: they
      // are passed over byte by byte, not read as a length that swallows
      // the records behind them.
      {"length 3 then 10 zero bytes then a counter record",
       cat({hand::header(REC_INPUT_STATE, 3), Bytes(10, 0), hand::counter(1, 77)}), {"cnt1:77"}, 0},
      {"the hunt passes over a request type and a too-short length",
       cat({hand::header(REC_IO_STATE, 5), hand::header(REC_READ_OUTPUTS, 8), hand::header(REC_ALL_COUNTERS, 14), {1, 2, 3},
            hand::inputState(2), hand::ioState(1, 1)}),
       {"in:2", "io:1/1"}, 0},
      // Only the length tells this candidate apart: a type this side takes,
      // with a length too short for its layout, right before a whole record.
      {"the hunt passes over a receive type whose length is too short",
       cat({hand::header(REC_COUNTER, 2), hand::header(REC_IO_STATE, 12), hand::ioState(2, 1)}), {"io:2/1"}, 0},
      {"a header still being hunted for waits for its bytes", cat({hand::header(REC_COUNTER, 0), Bytes(3, 0xFF), prefix(hand::counter(0, 1), 7)}),
       {}, 7},
  };
  return cases;
}

}  // namespace

TEST(Framer, WholeStream) {
  for (const auto& c : framerCases()) {
    SCOPED_TRACE(c.what);
    StreamFramer f;
    std::vector<std::string> got;
    f.feed(c.stream, [&](const ReceivedRecord& r) { got.push_back(describe(r)); });
    EXPECT_EQ(got, c.records);
    // An unfinished record can show up as held bytes or as bytes still to be passed over, so the
    // sum is tested.
    EXPECT_EQ(f.buffered() + f.skipping() > 0, c.kept > 0);
    EXPECT_LE(f.buffered(), TAllCountersRecord::kSize);  // never more than one layout
  }
}

TEST(Framer, AnySplitGivesTheSameRecords) {
  for (const auto& c : framerCases()) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> single;
    for (auto b : c.stream) single.push_back({b});
    EXPECT_EQ(frame(single), c.records) << "one byte at a time";
    // The cut runs from 1 to size - 1, so neither piece is empty, and frame starts a fresh framer
    // for each cut. The 58-byte record is split in 57 ways, through its header, its counters and
    // the middle of a word.
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
      const Bytes a(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cut));
      const Bytes b(c.stream.begin() + static_cast<std::ptrdiff_t>(cut), c.stream.end());
      EXPECT_EQ(frame({a, b}), c.records) << "split at " << cut;
    }
  }
}

TEST(Framer, CountsWhatTheHuntDrops) {
  StreamFramer f;
  int n = 0;
  f.feed(cat({hand::header(REC_COUNTER, 2), Bytes(5, 0), hand::inputState(1)}), [&](const ReceivedRecord&) { ++n; });
  EXPECT_EQ(n, 1);
  // The bad header counts once, although the hunt then tries several positions. The dropped bytes
  // are its own 8 plus the 5 zeros; the record found afterwards is not among them.
  EXPECT_EQ(f.stats().unframeable, 1u);
  EXPECT_EQ(f.stats().dropped, 8u + 5u);
}

TEST(Framer, IncompleteRecordCompletesWithTheNextChunk) {
  const Bytes all = hand::allCounters(7, 0);
  StreamFramer f;
  std::vector<std::string> got;
  const auto sink = [&](const ReceivedRecord& r) { got.push_back(describe(r)); };
  // 40 bytes hold the full header and part of the counters, so the length is known but nothing may
  // be delivered yet. The other 18 complete the record.
  f.feed(std::span(all).first(40), sink);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(f.buffered(), 40u);
  f.feed(std::span(all).subspan(40), sink);
  EXPECT_EQ(got, std::vector<std::string>{"all:7,0"});
  EXPECT_EQ(f.buffered(), 0u);
}

TEST(Framer, HugeLengthsAreCountedOffNotBuffered) {
  StreamFramer f;
  int n = 0;
  // 65535 is the largest length the 16-bit field can hold, and the type is unknown, so the record
  // is passed over by its length alone.
  f.feed(hand::header(0x0777, 65535), [&](const ReceivedRecord&) { ++n; });
  const Bytes body(65535 - 8, 0x5A);
  f.feed(body, [&](const ReceivedRecord&) { ++n; });
  EXPECT_EQ(f.buffered(), 0u);
  EXPECT_EQ(f.skipping(), 0u);
  // This record is found only if the count ended exactly on the boundary, after 8 + 65527 bytes.
  f.feed(hand::inputState(1), [&](const ReceivedRecord&) { ++n; });
  EXPECT_EQ(n, 1);
}

TEST(Framer, ResetForgetsAPartialRecord) {
  StreamFramer f;
  int n = 0;
  const Bytes in = hand::inputState(1);
  // Five bytes end inside the type field. Without the reset they would be joined to the next
  // record, and the length would be read from that record's second and third bytes.
  f.feed(std::span(in).first(5), [&](const ReceivedRecord&) { ++n; });
  f.reset();
  f.feed(in, [&](const ReceivedRecord&) { ++n; });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(f.buffered(), 0u);
}

// The device's side frames the client's requests, header-only ones included.
TEST(Framer, RequestsHeaderOnlyAndLongerOnes) {
  RequestFramer f;
  std::vector<std::uint16_t> types;
  const auto sink = [&](const RequestRecord& r) {
    // The generic lambda works for every request type because each one has a header member.
    std::visit([&](const auto& x) { types.push_back(x.header.record_type); }, r);
  };
  // The REC_READ_OUTPUTS of length 12 is delivered from its 8-byte layout and its 4 extra bytes
  // are passed over. REC_INPUT_STATE travels the other way, so this framer skips it, and it is
  // missing from the expected types.
  const Bytes stream = cat({toBytes(makeReadInputs()), toBytes(makeOptions()), hand::header(REC_READ_OUTPUTS, 12),
                            Bytes(4, 0xEE), toBytes(makeSetOutput(2, true)), hand::header(REC_INPUT_STATE, 12),
                            Bytes(4, 0), toBytes(makeAllCountersRequest(REC_CLEAR_ALL_COUNTERS))});
  f.feed(stream, sink);
  // The outer parentheses keep the commas in the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(types, (std::vector<std::uint16_t>{REC_READ_INPUTS, REC_OPTIONS, REC_READ_OUTPUTS, REC_SET_OUTPUT,
                                               REC_CLEAR_ALL_COUNTERS}));
  // A header-only record that ends a chunk is delivered at once.
  types.clear();
  f.feed(toBytes(makeReadOutputs()), sink);
  EXPECT_EQ(types, std::vector<std::uint16_t>{REC_READ_OUTPUTS});
}

// The table of record types against the protocol's own list, written out.
TEST(RecordTypes, EveryCodeHasItsNameSizeAndDirection) {
  // The codes are written as numbers, not as the REC_ constants, so a constant changed by mistake
  // cannot change both sides of the comparison.
  const struct {
    std::uint16_t code;
    const char* name;
    std::size_t size;
    bool toDevice;
  } rows[] = {
      {0x0001, "REC_READ_INPUTS", 8, true},        {0x0008, "REC_INPUT_STATE", 12, false},
      {0x0009, "REC_SET_OUTPUT", 12, true},        {0x0021, "REC_READ_OUTPUTS", 8, true},
      {0x0031, "REC_IO_STATE", 14, false},         {0x00B0, "REC_READ_COUNTER", 10, true},
      {0x00B1, "REC_READ_ALL_COUNTERS", 8, true},  {0x00B4, "REC_COUNTER", 14, false},
      {0x00B5, "REC_ALL_COUNTERS", 58, false},     {0x00C0, "REC_CLEAR_COUNTER", 10, true},
      {0x00C1, "REC_CLEAR_ALL_COUNTERS", 8, true}, {0x01F0, "REC_OPTIONS", 16, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NE(recordTypeName(r.code), nullptr);
    EXPECT_STREQ(recordTypeName(r.code), r.name);
    // A size of 0 means that the type does not travel in that direction: 0x00B4 must give 14 from
    // the device and 0 to it.
    EXPECT_EQ(layoutSize(Direction::ToDevice, r.code), r.toDevice ? r.size : 0u);
    EXPECT_EQ(layoutSize(Direction::FromDevice, r.code), r.toDevice ? 0u : r.size);
  }
  // 0x0002 lies in a gap between known codes, and 0x0108 shares its low byte with 0x0008, so a
  // lookup that used only one byte of the code would fail here.
  for (const int code : {0x0000, 0x0002, 0x0108, 0xFFFF}) {
    const auto unknown = static_cast<std::uint16_t>(code);
    EXPECT_EQ(recordTypeName(unknown), nullptr);
    EXPECT_EQ(layoutSize(Direction::ToDevice, unknown), 0u);
    EXPECT_EQ(layoutSize(Direction::FromDevice, unknown), 0u);
  }
  EXPECT_EQ(std::variant_size_v<ReceivedRecord>, 4u);
  // Eight codes go to the device but there are only six request types, since makeCounterRequest
  // and makeAllCountersRequest each serve a read code and a clear code.
  EXPECT_EQ(std::variant_size_v<RequestRecord>, 6u);
}
