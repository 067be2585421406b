/*
 * Writes and reads Sparkplug payloads in protobuf's wire format by hand. Encoding works from the
 * inside out, because a nested message is preceded by its length: each metric is built in a string
 * of its own and then appended. Decoding goes the other way, from decode() to decodeMetric() to
 * decodeProperties(), each with a Reader over just its own slice of the bytes. The first failure
 * puts a reason in `why` and rejects the whole payload, while unknown fields are passed over.
 */
#include "sparkplug/payload.h"

#include <cstdint>

namespace ostrak::bridge::sparkplug {

namespace {

// The low three bits of every field key. kBytes serves strings and nested messages alike.
enum Wire : std::uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Seven bits a byte, lowest first, with the top bit set on all but the last. 300 becomes 0xAC
// 0x02: its low seven bits are 0x2C, plus 0x80, and 300 >> 7 is 2.
void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field 2 as bytes gives (2 << 3) | 2 = 0x12. Fields up to 15 fit in one byte, higher ones take
// more.
void key(std::string& out, std::uint32_t field, Wire wire) { varint(out, (std::uint64_t{field} << 3) | wire); }

void bytesField(std::string& out, std::uint32_t field, std::string_view b) {
  key(out, field, kBytes);
  varint(out, b.size());
  out.append(b);
}

void encodeMetric(const Metric& m, std::string& out) {
  // A field that is not set is left out altogether, which is how the reader tells "absent" from
  // zero.
  if (m.name) bytesField(out, 1, *m.name);
  if (m.alias) key(out, 2, kVarint), varint(out, *m.alias);
  if (m.timestamp) key(out, 3, kVarint), varint(out, *m.timestamp);
  if (m.datatype) key(out, 4, kVarint), varint(out, *m.datatype);
  if (m.isNull) key(out, 7, kVarint), varint(out, 1);
  // Built in three layers, value, set, metric field, since each needs the finished size of the one
  // inside it.
  if (m.readOnly) {
    std::string value;  // PropertyValue: type Boolean, boolean_value
    key(value, 1, kVarint), varint(value, static_cast<std::uint64_t>(DataType::Boolean));
    key(value, 7, kVarint), varint(value, *m.readOnly ? 1 : 0);
    std::string set;  // PropertySet: one key, one value
    bytesField(set, 1, "readOnly");
    bytesField(set, 2, value);
    bytesField(out, 9, set);
  }
  // The value is a variant, so at most one of these writes. An empty one writes nothing, which
  // suits a null metric.
  if (const auto* i = std::get_if<IntValue>(&m.value)) key(out, 10, kVarint), varint(out, i->v);
  if (const auto* l = std::get_if<LongValue>(&m.value)) key(out, 11, kVarint), varint(out, l->v);
  if (const auto* b = std::get_if<bool>(&m.value)) key(out, 14, kVarint), varint(out, *b ? 1 : 0);
  if (const auto* s = std::get_if<std::string>(&m.value)) bytesField(out, 15, *s);
}

// Reads from a span of untrusted bytes; every read says whether it fitted.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool done() const { return at_ == b_.size(); }
  // A 64-bit number takes at most ten bytes. The tenth has room for bit 63 alone, so it may only
  // be 0 or 1.
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == b_.size()) return false;
      const auto c = static_cast<unsigned char>(b_[at_++]);
      if (shift == 63 && c > 1) return false;  // past 64 bits
      v |= std::uint64_t{c & 0x7fu} << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  // Compares with what is left instead of adding `n` to the position, which a huge length could
  // overflow. The result is a view into the input, not a copy, and is valid only as long as the
  // input is.
  bool bytes(std::string_view& out) {
    std::uint64_t n;
    if (!varint(n) || n > b_.size() - at_) return false;
    out = b_.substr(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return true;
  }
  bool skip(std::size_t n) {
    if (n > b_.size() - at_) return false;
    at_ += n;
    return true;
  }
  // The next field's number and wire type.
  bool key(std::uint32_t& field, std::uint32_t& wire) {
    // Protobuf field numbers run from 1 to 2^29 - 1; anything else is rejected before it is
    // narrowed to 32 bits.
    std::uint64_t k;
    if (!varint(k) || (k >> 3) == 0 || (k >> 3) > 0x1fffffff) return false;
    field = static_cast<std::uint32_t>(k >> 3);
    wire = static_cast<std::uint32_t>(k & 7);
    return true;
  }
  // Passes over a field not used here.
  bool skipField(std::uint32_t wire) {
    // The value is read only to move past it, with the same bounds checks as a field in use.
    std::uint64_t v;
    std::string_view s;
    switch (wire) {
      case kVarint: return varint(v);
      case kFixed64: return skip(8);
      case kBytes: return bytes(s);
      case kFixed32: return skip(4);
      default: return false;  // groups (3, 4) and the unassigned 6, 7
    }
  }

 private:
  std::string_view b_;
  std::size_t at_ = 0;
};

// Returns false so that a caller can report and leave in one statement. `why` may be null if the
// reason is not wanted.
bool fail(std::string* why, const char* what) {
  if (why) *why = what;
  return false;
}

// Counts bytes, not characters.
bool text(std::string_view s, std::string* why) { return s.size() <= kMaxText || fail(why, "a text longer than 1024 bytes"); }

// A property set (keys 1, values 2, in the same order): the Boolean
// "readOnly" among them, if any; nothing deeper is read.
bool decodeProperties(std::string_view bytes, Metric& m, std::string* why) {
  Reader r(bytes);
  // Keys and values are matched by position, and a value may come before its key, so the matching
  // waits until the end. With keys "a" and "readOnly", readOnlyAt is 1 and booleans[1] is the
  // answer; SIZE_MAX means there was no such key.
  std::size_t keys = 0, values = 0, readOnlyAt = SIZE_MAX;
  std::vector<std::optional<bool>> booleans;
  while (!r.done()) {
    std::uint32_t field, wire;
    std::string_view s;
    if (!r.key(field, wire)) return fail(why, "a metric's properties are cut short");
    if ((field == 1 || field == 2) && wire != kBytes) return fail(why, "a metric's properties have the wrong wire type");
    if (field != 1 && field != 2) {
      if (!r.skipField(wire)) return fail(why, "a metric's properties are cut short");
      continue;
    }
    if (!r.bytes(s)) return fail(why, "a metric's properties are cut short");
    // Keys and values together may reach twice the limit, one of each per property. Checked before
    // adding, so the vector stays bounded.
    if (keys + values == 2 * kMaxMetrics) return fail(why, "more than 256 properties");
    if (field == 1) {
      if (s == "readOnly") readOnlyAt = keys;
      ++keys;
      continue;
    }
    ++values;
    std::optional<bool> b;
    Reader v(s);
    while (!v.done()) {
      std::uint32_t f, w;
      std::uint64_t x = 0;
      if (!v.key(f, w)) return fail(why, "a property's value is cut short");
      // Field 7 is the Boolean value. The declared type is not looked at, and if the field is
      // repeated the last one counts.
      if (f == 7 && w == kVarint) {
        if (!v.varint(x)) return fail(why, "a property's value is cut short");
        b = x != 0;
      } else if (!v.skipField(w)) {
        return fail(why, "a property's value is cut short");
      }
    }
    // Values that are not Boolean get an empty entry too, so that the positions still match those
    // of the keys.
    booleans.push_back(b);
  }
  // Equal counts also guarantee that readOnlyAt lies within `booleans`.
  if (keys != values) return fail(why, "a metric's properties have more keys than values or fewer");
  if (readOnlyAt != SIZE_MAX) m.readOnly = booleans[readOnlyAt];
  return true;
}

bool decodeMetric(std::string_view bytes, Metric& m, std::string* why) {
  Reader r(bytes);
  // Fields may come in any order. If one is repeated the last wins, and so does the last of
  // several different value fields, as they share m.value.
  while (!r.done()) {
    std::uint32_t field, wire;
    if (!r.key(field, wire)) return fail(why, "a metric's field is cut short");
    const auto want = [&](Wire w) { return wire == w || fail(why, "a metric's field has the wrong wire type"); };
    std::uint64_t v = 0;
    std::string_view s;
    switch (field) {
      case 1:
        if (!want(kBytes) || !r.bytes(s)) return fail(why, "a metric's name is cut short");
        if (!text(s, why)) return false;
        m.name = std::string(s);
        break;
      case 2:
        if (!want(kVarint) || !r.varint(v)) return fail(why, "a metric's alias is cut short");
        m.alias = v;
        break;
      case 3:
        if (!want(kVarint) || !r.varint(v)) return fail(why, "a metric's timestamp is cut short");
        m.timestamp = v;
        break;
      case 4:
        if (!want(kVarint) || !r.varint(v)) return fail(why, "a metric's datatype is cut short");
        m.datatype = static_cast<std::uint32_t>(v);  // uint32: its low 32 bits, as protobuf reads it
        break;
      case 7:
        if (!want(kVarint) || !r.varint(v)) return fail(why, "a metric's is_null is cut short");
        m.isNull = v != 0;
        break;
      case 9:
        if (!want(kBytes) || !r.bytes(s)) return fail(why, "a metric's properties are cut short");
        if (!decodeProperties(s, m, why)) return false;
        break;
      case 10:
        if (!want(kVarint) || !r.varint(v)) return fail(why, "a metric's int_value is cut short");
        // A uint32 on the wire: more than 32 bits is refused, not cut to its
        // low bits (a counter's 2^32 would be read as 0, which clears it).
        if (v > 0xffffffffULL) return fail(why, "a metric's int_value does not fit in 32 bits");
        m.value = IntValue{static_cast<std::uint32_t>(v)};
        break;
      case 11:
        if (!want(kVarint) || !r.varint(v)) return fail(why, "a metric's long_value is cut short");
        m.value = LongValue{v};
        break;
      case 14:
        if (!want(kVarint) || !r.varint(v)) return fail(why, "a metric's boolean_value is cut short");
        m.value = v != 0;
        break;
      case 15:
        if (!want(kBytes) || !r.bytes(s)) return fail(why, "a metric's string_value is cut short");
        if (!text(s, why)) return false;
        m.value = std::string(s);
        break;
      // Value kinds not used here are kept as their field number, so that the metric is not
      // mistaken for one without a value.
      case 12: case 13: case 16: case 17: case 18: case 19:
        if (!r.skipField(wire)) return fail(why, "a metric's value is cut short");
        m.value = OtherValue{static_cast<int>(field)};
        break;
      default:
        if (!r.skipField(wire)) return fail(why, "a metric's field is cut short");
    }
  }
  return true;
}

}  // namespace

// Appends to `out` without clearing it. One buffer serves all the metrics in turn, which saves an
// allocation for each.
void encode(const Payload& p, std::string& out) {
  if (p.timestamp) key(out, 1, kVarint), varint(out, *p.timestamp);
  std::string metric;
  for (const Metric& m : p.metrics) {
    metric.clear();
    encodeMetric(m, metric);
    bytesField(out, 2, metric);
  }
  if (p.seq) key(out, 3, kVarint), varint(out, *p.seq);
}

std::string encode(const Payload& p) {
  std::string out;
  encode(p, out);
  return out;
}

// Empty input is valid and gives a payload without metrics, timestamp or seq.
std::optional<Payload> decode(std::string_view bytes, std::string* why) {
  Payload p;
  Reader r(bytes);
  while (!r.done()) {
    std::uint32_t field, wire;
    if (!r.key(field, wire)) return fail(why, "a field is cut short"), std::nullopt;
    std::uint64_t v = 0;
    std::string_view s;
    if ((field == 1 || field == 3) && wire != kVarint) return fail(why, "a field has the wrong wire type"), std::nullopt;
    if (field == 2 && wire != kBytes) return fail(why, "a field has the wrong wire type"), std::nullopt;
    switch (field) {
      case 1:
        if (!r.varint(v)) return fail(why, "the timestamp is cut short"), std::nullopt;
        p.timestamp = v;
        break;
      case 2: {
        if (!r.bytes(s)) return fail(why, "a metric is cut short"), std::nullopt;
        // Checked before the metric is decoded, so no work goes into one over the limit.
        if (p.metrics.size() == kMaxMetrics) return fail(why, "more than 256 metrics"), std::nullopt;
        Metric m;
        // decodeMetric() has already set the reason.
        if (!decodeMetric(s, m, why)) return std::nullopt;
        p.metrics.push_back(std::move(m));
        break;
      }
      case 3:
        if (!r.varint(v)) return fail(why, "the seq is cut short"), std::nullopt;
        p.seq = v;
        break;
      default:
        if (!r.skipField(wire)) return fail(why, "a field is cut short"), std::nullopt;
    }
  }
  return p;
}

}  // namespace ostrak::bridge::sparkplug
