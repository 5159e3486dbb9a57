#include "wire_decoder.h"

#include <limits>

namespace posting::records {

namespace {

// Calls onField(number) for each field present in a record of fieldCount
// fields, in order, up to the closing 0. Each delta consumes at least a byte
// and field numbers only grow, so the loop ends within the body.
template <typename OnField>
bool readRecord(Reader &in, size_t fieldCount, OnField onField) {
  size_t next = 0;  // the lowest field number the next delta can reach
  for (;;) {
    uint64_t delta;
    if (!in.readUnsigned(delta)) return false;
    if (delta == 0) return true;
    // next never passes fieldCount, so the subtraction cannot wrap, and once the last field is
    // read only the closing 0 is accepted. With three fields, deltas 1, 2, 0 give field 0, then
    // field 2, then the end.
    if (delta - 1 >= fieldCount - next)
      return in.fail("a field beyond the record's " + std::to_string(fieldCount) + " fields");
    const size_t field = next + (size_t)(delta - 1);
    next = field + 1;
    if (!onField(field)) return false;
  }
}

std::string typeName(int64_t number) { return "type " + std::to_string(number); }

bool readTypeNumber(Reader &in, int64_t &number) {
  if (!in.readSigned(number)) return false;
  // Refusing 0 leaves it free to mean that no type was given, which readDefinition tests for.
  return number > 0 || in.fail("a reference to " + typeName(number));
}

// The name and number in a definition's common part are informational: a
// definition is known by the number that introduces it.
bool skipCommon(Reader &in) {
  return readRecord(in, 2, [&](size_t field) {
    int64_t number;
    return field == 0 ? in.skipByteRun() : in.readSigned(number);
  });
}

// An interface value is a type name, a number and a byte run holding the value. The run's length
// lets it be passed over without looking the concrete type up.
bool skipInterface(Reader &in) {
  const uint8_t *name;
  size_t nameLength;
  if (!in.readByteRun(name, nameLength)) return false;
  if (nameLength == 0) return true;  // nil
  int64_t concrete;
  return in.readSigned(concrete) && in.skipByteRun();
}

// A type that refers to itself lets the body decide how deep decode and skip recurse; this limit
// bounds the stack they use.
bool withinNesting(int depth, Reader &in) {
  return depth <= kMaxNesting || in.fail("values nested deeper than " + std::to_string(kMaxNesting) + " levels");
}

// The index of local's field called name, or -1.
int localField(const Type &local, const std::string &name) {
  for (size_t i = 0; i < local.fields.size(); i++)
    if (local.fields[i].name == name) return (int)i;
  return -1;
}

}  // namespace

// An empty or malformed body counts as no definition, so readStream takes it for the value and
// decodeValue reports what is wrong.
bool Decoder::introducesDefinition(const std::vector<uint8_t> &body) {
  Reader in(body.data(), body.size());
  int64_t number;
  return in.readSigned(number) && number < 0;
}

bool Decoder::define(const std::vector<uint8_t> &body, std::string &why) {
  Reader in(body.data(), body.size());
  int64_t negated = 0;
  WireType type;
  auto parse = [&] {
    if (!in.readSigned(negated)) return false;
    // Also refuses numbers that are not negative. The smallest int64_t must be caught here, before
    // -negated, which would overflow for it.
    if (negated > -kFirstUserType || negated == std::numeric_limits<int64_t>::min())
      return in.fail("a definition of a reserved type number");
    if (defined_.count(-negated)) return in.fail(typeName(-negated) + " defined twice");
    return readDefinition(in, type) && (in.remaining() == 0 || in.fail("bytes after the definition"));
  };
  if (!parse()) {
    why = "definition: " + in.why();
    return false;
  }
  // Stored only after the whole body has parsed, so a failed definition leaves no half-filled type
  // behind.
  defined_.emplace(-negated, std::move(type));
  return true;
}

bool Decoder::readDefinition(Reader &in, WireType &type) {
  auto readFields = [&] {
    uint64_t count;
    // Even a field with nothing set takes one byte, its closing 0, so the count is bounded by the
    // body.
    if (!in.readCount(count, 1)) return false;
    for (uint64_t i = 0; i < count; i++) {
      WireField field;
      if (!readRecord(in, 2, [&](size_t f) { return f == 0 ? in.readText(field.name) : readTypeNumber(in, field.type); }))
        return false;
      if (field.type == 0) return in.fail("a record field without a type");
      type.fields.push_back(std::move(field));
    }
    return true;
  };
  auto readLength = [&] {
    return in.readSigned(type.length) && (type.length >= 0 || in.fail("a negative array length"));
  };
  bool present = false;
  // The field number in the outer record selects the kind. A second one would overwrite what the
  // first stored, so only one is accepted.
  auto readKind = [&](size_t kindField) {
    if (present) return in.fail("a definition of more than one type");
    present = true;
    switch (kindField) {
      case 0:
        type.kind = Kind::Array;
        return readRecord(in, 3, [&](size_t f) {
          return f == 0 ? skipCommon(in) : f == 1 ? readTypeNumber(in, type.elem) : readLength();
        });
      case 1:
        type.kind = Kind::List;
        return readRecord(in, 2, [&](size_t f) { return f == 0 ? skipCommon(in) : readTypeNumber(in, type.elem); });
      case 2:
        type.kind = Kind::Record;
        return readRecord(in, 2, [&](size_t f) { return f == 0 ? skipCommon(in) : readFields(); });
      case 3:
        type.kind = Kind::Map;
        return readRecord(in, 3, [&](size_t f) {
          return f == 0 ? skipCommon(in) : readTypeNumber(in, f == 1 ? type.key : type.elem);
        });
      default:
        type.kind = Kind::External;
        // Fields 4 to 6 become the form directly, so ExternalForm's values must match these
        // numbers.
        type.form = (ExternalForm)kindField;
        return readRecord(in, 1, [&](size_t) { return skipCommon(in); });
    }
  };
  if (!readRecord(in, 7, readKind)) return false;
  if (!present) return in.fail("an empty definition");
  // A record may leave fields out, so a missing element or key type shows only now, as a 0.
  const bool needsElem = type.kind == Kind::Array || type.kind == Kind::List || type.kind == Kind::Map;
  if ((needsElem && type.elem == 0) || (type.kind == Kind::Map && type.key == 0))
    return in.fail("a definition without its element or key type");
  return true;
}

const Decoder::WireType *Decoder::find(int64_t number, Reader &in) const {
  static const auto predefined = [] {
    std::vector<WireType> types;
    for (int kind = (int)Kind::Bool; kind <= (int)Kind::Interface; kind++) {
      WireType t;
      t.kind = (Kind)kind;
      types.push_back(t);
    }
    return types;
  }();
  // Subtracting 1 gives the right index only while Kind::Bool is 1 and the kinds run on without
  // gaps to Interface.
  if (number >= (int64_t)Kind::Bool && number <= (int64_t)Kind::Interface) return &predefined[number - 1];
  const auto found = defined_.find(number);
  if (found != defined_.end()) return &found->second;
  in.fail("unknown " + typeName(number));
  return nullptr;
}

// Compares types alone, before the value's data is read. Where the kinds match it goes one level
// down in both types, so a sender's type that refers to itself cannot keep it going while local is
// finite.
bool Decoder::fits(const Type &local, int64_t number, Reader &in, std::set<int64_t> &seen) const {
  const WireType *wire = find(number, in);
  if (!wire) return false;
  if (wire->kind != local.kind || (local.kind == Kind::External && wire->form != local.form))
    return in.fail(typeName(number) + " does not fit the local type " + local.name);
  switch (local.kind) {
    case Kind::Interface:
      return in.fail("interface values can only be skipped");
    case Kind::Array:
      if (wire->length != local.length) return in.fail(typeName(number) + ": array length mismatch");
      return fits(*local.elem, wire->elem, in, seen);
    case Kind::List:
      return fits(*local.elem, wire->elem, in, seen);
    case Kind::Map:
      return fits(*local.key, wire->key, in, seen) && fits(*local.elem, wire->elem, in, seen);
    case Kind::Record: {
      bool matched = false;
      for (const WireField &field : wire->fields) {
        const int mine = localField(local, field.name);
        matched = matched || mine >= 0;
        // Fields are paired by name. For a sent record Comment, N, Tags, E and a local N, E, the
        // second and fourth go to fits; the others only need defined types, so that skip can pass
        // over them.
        if (!(mine >= 0 ? fits(*local.fields[mine].type, field.type, in, seen) : allDefined(field.type, in, seen)))
          return false;
      }
      return matched || local.fields.empty() || in.fail("no field in common with the local record " + local.name);
    }
    default:
      return true;
  }
}

bool Decoder::allDefined(int64_t number, Reader &in, std::set<int64_t> &seen) const {
  // The number is marked before its parts are visited, which ends the recursion for types that
  // contain themselves. A repeat can return true because an earlier failure would already have
  // ended the whole check.
  if (!seen.insert(number).second) return true;
  const WireType *wire = find(number, in);
  if (!wire) return false;
  if (wire->key != 0 && !allDefined(wire->key, in, seen)) return false;
  if (wire->elem != 0 && !allDefined(wire->elem, in, seen)) return false;
  for (const WireField &field : wire->fields)
    if (!allDefined(field.type, in, seen)) return false;
  return true;
}

bool Decoder::readItemCount(Reader &in, const WireType &wire, uint64_t &count) {
  if (!in.readCount(count, 1)) return false;
  return wire.kind != Kind::Array || count == (uint64_t)wire.length ||
         in.fail("an array of " + std::to_string(count) + " elements, defined with " + std::to_string(wire.length));
}

// Chooses by the local kind but takes element types from wire, which works only because fits has
// shown that the two agree. On failure out may be partly filled.
bool Decoder::decode(const Type &local, int64_t number, Reader &in, Value &out, int depth) const {
  out = Value();
  if (!withinNesting(depth, in)) return false;
  const WireType *wire = find(number, in);
  if (!wire) return false;
  uint64_t count;
  switch (local.kind) {
    case Kind::Bool:
      if (!in.readUnsigned(out.number)) return false;
      out.number = out.number != 0;
      return true;
    case Kind::Uint:
      return in.readUnsigned(out.number);
    case Kind::Int:
      return in.readSigned(out.integer);
    case Kind::Float:
      return in.readFloat(out.real);
    case Kind::Complex:
      return in.readFloat(out.real) && in.readFloat(out.imaginary);
    case Kind::Text:
      return in.readText(out.text);
    case Kind::Bytes:
    case Kind::External: {
      const uint8_t *data;
      size_t len;
      if (!in.readByteRun(data, len)) return false;
      out.bytes.assign(data, data + len);
      return true;
    }
    case Kind::Array:
    case Kind::List:
      if (!readItemCount(in, *wire, count)) return false;
      for (uint64_t i = 0; i < count; i++) {
        out.items.emplace_back();
        if (!decode(*local.elem, wire->elem, in, out.items.back(), depth + 1)) return false;
      }
      return true;
    case Kind::Map:
      // A key and its value take at least one byte each.
      if (!in.readCount(count, 2)) return false;
      for (uint64_t i = 0; i < count; i++) {
        out.keys.emplace_back();
        out.items.emplace_back();
        if (!decode(*local.key, wire->key, in, out.keys.back(), depth + 1) ||
            !decode(*local.elem, wire->elem, in, out.items.back(), depth + 1))
          return false;
      }
      return true;
    case Kind::Record:
      return decodeRecord(local, *wire, in, out, depth);
    case Kind::Interface:
      break;
  }
  return in.fail("interface values can only be skipped");
}

bool Decoder::decodeRecord(const Type &local, const WireType &wire, Reader &in, Value &out, int depth) const {
  // One empty Value per local field, so that items is indexed by local position and fields the
  // sender left out keep their defaults.
  out.items.assign(local.fields.size(), Value());
  return readRecord(in, wire.fields.size(), [&](size_t field) {
    const WireField &sent = wire.fields[field];
    const int mine = localField(local, sent.name);
    // Sent fields carry no overall length, so an unwanted one must be walked through to find where
    // the next begins.
    return mine < 0 ? skip(sent.type, in, depth + 1)
                    : decode(*local.fields[mine].type, sent.type, in, out.items[mine], depth + 1);
  });
}

bool Decoder::skip(int64_t number, Reader &in, int depth) const {
  if (!withinNesting(depth, in)) return false;
  const WireType *wire = find(number, in);
  if (!wire) return false;
  uint64_t count;
  switch (wire->kind) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float:
      // These four share the unsigned-number format, so one read passes over them; count is only
      // scratch here.
      return in.readUnsigned(count);
    case Kind::Complex:
      return in.readUnsigned(count) && in.readUnsigned(count);
    case Kind::Bytes:
    case Kind::Text:
    case Kind::External:
      return in.skipByteRun();
    case Kind::Interface:
      return skipInterface(in);
    case Kind::Array:
    case Kind::List:
      if (!readItemCount(in, *wire, count)) return false;
      for (uint64_t i = 0; i < count; i++)
        if (!skip(wire->elem, in, depth + 1)) return false;
      return true;
    case Kind::Map:
      if (!in.readCount(count, 2)) return false;
      for (uint64_t i = 0; i < count; i++)
        if (!skip(wire->key, in, depth + 1) || !skip(wire->elem, in, depth + 1)) return false;
      return true;
    case Kind::Record:
      return readRecord(in, wire->fields.size(),
                        [&](size_t field) { return skip(wire->fields[field].type, in, depth + 1); });
  }
  return false;
}

// The steps depend on their order: decode needs the agreement that fits establishes, and the check
// for leftover bytes makes sense only after decode has stopped.
bool Decoder::decodeValue(const std::vector<uint8_t> &body, const Type &local, Value &out, std::string &why) const {
  Reader in(body.data(), body.size());
  int64_t number;
  std::set<int64_t> seen;
  uint64_t delta;
  // Only a record frames itself; any other top-level value follows a 0.
  const bool ok = in.readSigned(number) && fits(local, number, in, seen) &&
                  (local.kind == Kind::Record || (in.readUnsigned(delta) && (delta == 0 || in.fail("a malformed value")))) &&
                  decode(local, number, in, out, 0) &&
                  (in.remaining() == 0 || in.fail(std::to_string(in.remaining()) + " bytes after the value"));
  if (!ok) why = "value: " + in.why();
  return ok;
}

StreamStatus readStream(ByteReader &in, const Type &local, size_t maxMessageLength, Value &out, std::string &why) {
  Decoder decoder;
  std::vector<uint8_t> body;
  std::string firstError;
  for (size_t definitions = 0;; definitions++) {
    if (!readMessage(in, maxMessageLength, body, why)) return StreamStatus::Broken;
    if (!Decoder::introducesDefinition(body)) break;
    // The limit itself is allowed; one definition more makes the stream Broken, which bounds the
    // work done before a value.
    if (definitions == kMaxDefinitionMessages) {
      why = "more than " + std::to_string(kMaxDefinitionMessages) + " definitions before the value";
      return StreamStatus::Broken;
    }
    std::string error;
    // A bad definition does not stop the reading, because the messages can still be followed by
    // their lengths up to the value. Only the first error is kept, since later ones may follow
    // from it.
    if (!decoder.define(body, error) && firstError.empty()) firstError = error;
  }
  if (!firstError.empty()) {
    why = firstError;
    return StreamStatus::Unreadable;
  }
  return decoder.decodeValue(body, local, out, why) ? StreamStatus::Ok : StreamStatus::Unreadable;
}

}  // namespace posting::records
