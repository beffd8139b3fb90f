/*
 * Turns bytes into a tree of CBOR values and back, on top of libcbor's streaming decoder and
 * header encoders. DecodeFirst feeds the input to libcbor one header at a time; the callbacks pass
 * what they get to a Decoder, which keeps a stack of open containers and closes each when its last
 * member arrives. Errors are recorded in the Decoder and thrown by DecodeFirst once libcbor has
 * returned. Decode adds the rule that nothing may follow the item. Encode walks a value
 * recursively and appends to one buffer.
 */
#include "platform/cbor/cbor.h"

#include <cbor.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace kestrune::platform::cbor {

const errors::Error ErrMalformed = errors::New("cbor: malformed input");
// Wraps ErrMalformed, so a caller testing for that one catches both. ErrMalformed must be defined
// first, since these globals are initialised in order.
const errors::Error ErrLimit = errors::WithText("cbor: input exceeds the decoder's limits", ErrMalformed);

Value Value::Uint(uint64_t v) {
  Value out;
  out.kind_ = Kind::Unsigned;
  out.uint_ = v;
  return out;
}

Value Value::Int(int64_t v) {
  if (v >= 0) return Uint(static_cast<uint64_t>(v));
  // -1 - n = v, so n = -1 - v, which cannot overflow for any negative v.
  return NegativeFromArgument(static_cast<uint64_t>(-(v + 1)));
}

// uint_ holds n, not the negative number itself, so the range reaches down to -2^64, further than
// int64_t. For -300000 it holds 299999.
Value Value::NegativeFromArgument(uint64_t n) {
  Value out;
  out.kind_ = Kind::Negative;
  out.uint_ = n;
  return out;
}

Value Value::ByteString(Bytes b) {
  Value out;
  out.kind_ = Kind::Bytes;
  out.bytes_ = std::move(b);
  return out;
}

Value Value::ByteString(std::string_view b) { return ByteString(Bytes(b.begin(), b.end())); }

Value Value::TextString(std::string s) {
  Value out;
  out.kind_ = Kind::Text;
  out.text_ = std::move(s);
  return out;
}

Value Value::MakeArray(Array items) {
  Value out;
  out.kind_ = Kind::Array;
  out.array_ = std::make_shared<const Array>(std::move(items));
  return out;
}

Value Value::MakeMap(Map entries) {
  Value out;
  out.kind_ = Kind::Map;
  out.map_ = std::make_shared<const Map>(std::move(entries));
  return out;
}

Value Value::Boolean(bool b) {
  Value out;
  out.kind_ = Kind::Bool;
  out.bool_ = b;
  return out;
}

Value Value::Undefined() {
  Value out;
  out.kind_ = Kind::Undefined;
  return out;
}

Value Value::Float(double d) {
  Value out;
  out.kind_ = Kind::Float;
  out.float_ = d;
  return out;
}

std::optional<int64_t> Value::AsInt() const {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (kind_ == Kind::Unsigned && uint_ <= kMax) return static_cast<int64_t>(uint_);
  // Negating before subtracting keeps the largest case in range: n = 2^63 - 1 gives -(2^63 - 1) -
  // 1, which is INT64_MIN.
  if (kind_ == Kind::Negative && uint_ <= kMax) return -static_cast<int64_t>(uint_) - 1;
  return std::nullopt;
}

const Value* Value::Find(int64_t key) const {
  if (kind_ != Kind::Map) return nullptr;
  for (const auto& [k, v] : *map_) {
    // AsInt is empty for texts and for integers beyond int64_t, and an empty optional equals no
    // key, so such entries are passed over. The pointer leads into the map and lasts as long as
    // some value holds that map.
    if (k.AsInt() == key) return &v;
  }
  return nullptr;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  for (const auto& [k, v] : *map_) {
    if (k.kind_ == Kind::Text && k.text_ == key) return &v;
  }
  return nullptr;
}

// Kinds must match, so the integer 1 differs from the float 1.0. Maps compare entry by entry in
// stored order: the same pairs in another order are unequal. A NaN is unequal even to itself.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Unsigned:
    case Value::Kind::Negative:
      return a.uint_ == b.uint_;
    case Value::Kind::Bytes:
      return a.bytes_ == b.bytes_;
    case Value::Kind::Text:
      return a.text_ == b.text_;
    case Value::Kind::Array:
      return *a.array_ == *b.array_;
    case Value::Kind::Map:
      return *a.map_ == *b.map_;
    case Value::Kind::Bool:
      return a.bool_ == b.bool_;
    case Value::Kind::Float:
      return a.float_ == b.float_;
    case Value::Kind::Null:
    case Value::Kind::Undefined:
      return true;
  }
  return false;
}

namespace {

// One open array or map: the items gathered so far and how many are still
// to come (a map counts keys and values separately).
struct Frame {
  bool isMap = false;
  uint64_t remaining = 0;
  Value::Array items;
};

// The decoder's state, filled by libcbor's streaming callbacks. Callbacks
// cannot throw through the C library, so they only record what went wrong.
struct Decoder {
  const Limits* limits = nullptr;
  size_t left = 0;  // bytes of input from the item being decoded on
  size_t items = 0;
  std::vector<Frame> stack;
  std::optional<Value> done;
  errors::Error failure;

  void fail(const errors::Error& err) {
    if (!failure) failure = err;
  }

  // Hands a finished item to the innermost open container and closes that container if this was
  // the last member awaited; the closed container is then itself an item for the next one out. For
  // 82 01 81 02, the 2 closes the inner array, [2] closes the outer one, and [1, [2]] lands in
  // done.
  void emit(Value v) {
    if (failure) return;
    // Counted once per item: a non-empty container was counted in open(), and going round the loop
    // does not count it again. With MaxItems 1024 the 1025th item fails.
    if (++items > limits->MaxItems) return fail(ErrLimit);
    while (true) {
      if (stack.empty()) {
        done = std::move(v);
        return;
      }
      Frame& top = stack.back();
      top.items.push_back(std::move(v));
      if (--top.remaining > 0) return;
      // Moved out before pop_back, which destroys the frame that top refers to.
      Frame closed = std::move(top);
      stack.pop_back();
      if (!closed.isMap) {
        v = Value::MakeArray(std::move(closed.items));
        continue;
      }
      Value::Map entries;
      entries.reserve(closed.items.size() / 2);
      for (size_t i = 0; i + 1 < closed.items.size(); i += 2) {
        entries.emplace_back(std::move(closed.items[i]), std::move(closed.items[i + 1]));
      }
      if (hasDuplicateKey(entries)) return fail(ErrMalformed);
      v = Value::MakeMap(std::move(entries));
    }
  }

  void open(bool isMap, size_t count) {
    if (failure) return;
    // With MaxDepth 8, eight containers may be open and a ninth is refused, even an empty one.
    if (stack.size() + 1 > limits->MaxDepth) return fail(ErrLimit);
    // Every member takes at least one byte, so a count beyond the bytes left
    // is a lie; checked before anything is reserved.
    uint64_t members = isMap ? static_cast<uint64_t>(count) * 2 : count;
    if (isMap && count > std::numeric_limits<uint64_t>::max() / 2) return fail(ErrMalformed);
    if (members > left) return fail(ErrMalformed);
    // An empty container gets no frame, since no member would ever arrive to close it; emit counts
    // it.
    if (members == 0) {
      emit(isMap ? Value::MakeMap({}) : Value::MakeArray({}));
      return;
    }
    if (++items > limits->MaxItems) return fail(ErrLimit);
    Frame f;
    f.isMap = isMap;
    f.remaining = members;
    f.items.reserve(static_cast<size_t>(members));
    stack.push_back(std::move(f));
  }

  // Keys are compared as integers or texts, the kinds WebAuthn uses; a map
  // with other keys is accepted as it stands.
  static bool hasDuplicateKey(const Value::Map& entries) {
    // Sorting puts equal keys side by side, so one pass over neighbours finds a repeat. The kind
    // is part of the tuple because 1 and -2 both have the argument 1.
    std::vector<std::tuple<Value::Kind, uint64_t, std::string>> keys;
    keys.reserve(entries.size());
    for (const auto& [k, v] : entries) {
      if (k.Is(Value::Kind::Unsigned) || k.Is(Value::Kind::Negative)) {
        keys.emplace_back(k.kind(), k.Argument(), std::string());
      } else if (k.Is(Value::Kind::Text)) {
        keys.emplace_back(k.kind(), 0, k.AsText());
      }
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }
};

Decoder& of(void* ctx) { return *static_cast<Decoder*>(ctx); }

// The callbacks for the different widths all widen to uint64_t, so 01 and 18 01 give the same
// value and count as the same key in a map.
void onUint8(void* c, uint8_t v) { of(c).emit(Value::Uint(v)); }
void onUint16(void* c, uint16_t v) { of(c).emit(Value::Uint(v)); }
void onUint32(void* c, uint32_t v) { of(c).emit(Value::Uint(v)); }
void onUint64(void* c, uint64_t v) { of(c).emit(Value::Uint(v)); }
void onNeg8(void* c, uint8_t v) { of(c).emit(Value::NegativeFromArgument(v)); }
void onNeg16(void* c, uint16_t v) { of(c).emit(Value::NegativeFromArgument(v)); }
void onNeg32(void* c, uint32_t v) { of(c).emit(Value::NegativeFromArgument(v)); }
void onNeg64(void* c, uint64_t v) { of(c).emit(Value::NegativeFromArgument(v)); }
void onBytes(void* c, cbor_data d, size_t n) { of(c).emit(Value::ByteString(Bytes(d, d + n))); }
void onText(void* c, cbor_data d, size_t n) {
  of(c).emit(Value::TextString(std::string(reinterpret_cast<const char*>(d), n)));
}
void onArray(void* c, size_t n) { of(c).open(false, n); }
void onMap(void* c, size_t n) { of(c).open(true, n); }
void onFloat(void* c, float f) { of(c).emit(Value::Float(f)); }
void onDouble(void* c, double d) { of(c).emit(Value::Float(d)); }
void onNull(void* c) { of(c).emit(Value::Null()); }
void onUndefined(void* c) { of(c).emit(Value::Undefined()); }
void onBool(void* c, bool b) { of(c).emit(Value::Boolean(b)); }
// Indefinite lengths and tags have no place in WebAuthn's data.
void onRefused(void* c) { of(c).fail(ErrMalformed); }
void onTag(void* c, uint64_t) { of(c).fail(ErrMalformed); }

const cbor_callbacks& callbacks() {
  static const cbor_callbacks cb = [] {
    // Every kind of item needs a callback that emits, opens or fails: one that did nothing would
    // lose the item, and the enclosing frame's remaining would no longer match the input.
    cbor_callbacks x = cbor_empty_callbacks;
    x.uint8 = onUint8;
    x.uint16 = onUint16;
    x.uint32 = onUint32;
    x.uint64 = onUint64;
    x.negint8 = onNeg8;
    x.negint16 = onNeg16;
    x.negint32 = onNeg32;
    x.negint64 = onNeg64;
    x.byte_string = onBytes;
    x.byte_string_start = onRefused;
    x.string = onText;
    x.string_start = onRefused;
    x.array_start = onArray;
    x.indef_array_start = onRefused;
    x.map_start = onMap;
    x.indef_map_start = onRefused;
    x.tag = onTag;
    x.float2 = onFloat;
    x.float4 = onFloat;
    x.float8 = onDouble;
    x.undefined = onUndefined;
    x.null = onNull;
    x.boolean = onBool;
    x.indef_break = onRefused;
    return x;
  }();
  return cb;
}

void appendHeader(Bytes& out, size_t (*encode)(size_t, unsigned char*, size_t), size_t n) {
  // One initial byte and at most eight of length. A byte string of 70 bytes gets the two-byte
  // header 58 46.
  unsigned char buf[9];
  size_t used = encode(n, buf, sizeof buf);
  out.insert(out.end(), buf, buf + used);
}

// Numbers and simple values are built in buf and appended at the end; strings and containers write
// their header and contents straight to out and return early. Integers take the shortest form, so
// -300000 becomes 3a 00 04 93 df.
void encodeInto(Bytes& out, const Value& v) {
  unsigned char buf[9];
  size_t used = 0;
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      used = cbor_encode_uint(v.Argument(), buf, sizeof buf);
      break;
    case Value::Kind::Negative:
      used = cbor_encode_negint(v.Argument(), buf, sizeof buf);
      break;
    case Value::Kind::Bytes:
      appendHeader(out, cbor_encode_bytestring_start, v.AsBytes().size());
      out.insert(out.end(), v.AsBytes().begin(), v.AsBytes().end());
      return;
    case Value::Kind::Text:
      appendHeader(out, cbor_encode_string_start, v.AsText().size());
      out.insert(out.end(), v.AsText().begin(), v.AsText().end());
      return;
    case Value::Kind::Array:
      appendHeader(out, cbor_encode_array_start, v.AsArray().size());
      for (const auto& item : v.AsArray()) encodeInto(out, item);
      return;
    case Value::Kind::Map:
      appendHeader(out, cbor_encode_map_start, v.AsMap().size());
      for (const auto& [k, item] : v.AsMap()) {
        encodeInto(out, k);
        encodeInto(out, item);
      }
      return;
    case Value::Kind::Bool:
      used = cbor_encode_bool(v.AsBool(), buf, sizeof buf);
      break;
    case Value::Kind::Null:
      used = cbor_encode_null(buf, sizeof buf);
      break;
    case Value::Kind::Undefined:
      used = cbor_encode_undef(buf, sizeof buf);
      break;
    case Value::Kind::Float:
      // Floats are written in eight bytes whatever width they were read in, so decoding and
      // encoding again can lengthen the data.
      used = cbor_encode_double(v.AsFloat(), buf, sizeof buf);
      break;
  }
  out.insert(out.end(), buf, buf + used);
}

}  // namespace

std::pair<Value, size_t> DecodeFirst(std::span<const uint8_t> data, const Limits& limits) {
  Decoder d;
  d.limits = &limits;
  size_t pos = 0;
  // One pass reads a scalar, a whole string or just a container's header, so a non-empty container
  // takes several passes before done is set.
  while (!d.done) {
    if (pos >= data.size()) throw ErrMalformed;
    // What open() checks declared counts against: the bytes from this item's
    // header on (a little generous by the header's own size).
    d.left = data.size() - pos;
    cbor_decoder_result r = cbor_stream_decode(data.data() + pos, data.size() - pos, &callbacks(), &d);
    if (r.status != CBOR_DECODER_FINISHED || r.read == 0) throw ErrMalformed;
    pos += r.read;
    if (d.failure) throw d.failure;
  }
  return {std::move(*d.done), pos};
}

Value Decode(std::span<const uint8_t> data, const Limits& limits) {
  auto [v, used] = DecodeFirst(data, limits);
  if (used != data.size()) throw ErrMalformed;
  // v is a structured binding, which a plain return would copy.
  return std::move(v);
}

Bytes Encode(const Value& v) {
  Bytes out;
  encodeInto(out, v);
  return out;
}

}  // namespace kestrune::platform::cbor
