#include "wire_encoder.h"

#include "wire.h"

namespace posting::records {

namespace {

// Writes the field deltas of one record: field() before each field present,
// end() after the last. The count starts at -1, so field 0 comes as 1.
class RecordWriter {
 public:
  explicit RecordWriter(std::vector<uint8_t> &out) : out_(out) {}
  void field(int64_t number) {
    // With fields 0 and 3 present the deltas are 1 and 3. Numbers must rise from call to call, so
    // that no delta is 0 and the 0 from end() cannot be taken for a field.
    putUnsigned(out_, (uint64_t)(number - last_));
    last_ = number;
  }
  void end() { out_.push_back(0); }

 private:
  std::vector<uint8_t> &out_;
  int64_t last_ = -1;
};

// The field of a definition that introduces a type of this kind.
int64_t definitionField(const Type &type) {
  switch (type.kind) {
    case Kind::Array:
      return 0;
    case Kind::List:
      return 1;
    case Kind::Record:
      return 2;
    case Kind::Map:
      return 3;
    default:
      // External types give 4, 5 or 6. Predefined kinds do not get here, since numberOf returns
      // before queueing them.
      return (int64_t)type.form;
  }
}

// The common part of a definition, and a field entry, which has the same
// shape: field 0 the name (left out when empty), field 1 the type number.
void writeCommon(std::vector<uint8_t> &out, const std::string &name, int64_t number) {
  RecordWriter common(out);
  if (!name.empty()) {
    common.field(0);
    putText(out, name);
  }
  common.field(1);
  putSigned(out, number);
  common.end();
}

}  // namespace

void Encoder::encode(const TypeRef &type, const Value &value, std::vector<uint8_t> &out) {
  std::vector<uint8_t> body;
  putSigned(body, numberOf(type));
  writeTopLevel(*type, value, body);
  // numberOf has already queued everything these types contain, so writeDefinition only looks
  // numbers up and unsent_ does not grow under this loop. If writing the value threw, out is
  // untouched and the queue waits for the next call.
  for (const TypeRef &t : unsent_) writeDefinition(t, out);
  unsent_.clear();
  putMessage(out, body);
}

int64_t Encoder::numberOf(const TypeRef &type) {
  if (type->kind <= Kind::Interface) return (int64_t)type->kind;
  const auto found = numbers_.find(type);
  if (found != numbers_.end()) return found->second;
  const int64_t number = next_;
  next_ += type->kind == Kind::External ? 2 : 1;
  // Entered before the recursion, so the outer type gets the lower number: with the default start,
  // a record holding a list of int is 65 and the list 66. The map compares pointers, so types
  // built alike but separately get a number each.
  numbers_.emplace(type, number);
  unsent_.push_back(type);
  if (type->key) numberOf(type->key);
  if (type->elem) numberOf(type->elem);
  for (const Field &field : type->fields) numberOf(field.type);
  return number;
}

void Encoder::writeDefinition(const TypeRef &type, std::vector<uint8_t> &out) {
  const int64_t number = numbers_.at(type);
  std::vector<uint8_t> body;
  putSigned(body, -number);
  RecordWriter definition(body);
  definition.field(definitionField(*type));
  // Both writers append to body in turn, each keeping its own count. A nameless list of int
  // numbered 65 gives, after -65: 2 for the list field, 1 for the common part (2, 65, 0), 1 and
  // the element type 2, then a closing 0 for each writer.
  RecordWriter kind(body);
  kind.field(0);
  writeCommon(body, type->name, type->kind == Kind::External ? number + 1 : number);
  switch (type->kind) {
    case Kind::Array:
      kind.field(1);
      putSigned(body, numberOf(type->elem));
      if (type->length != 0) {
        kind.field(2);
        putSigned(body, type->length);
      }
      break;
    case Kind::List:
      kind.field(1);
      putSigned(body, numberOf(type->elem));
      break;
    case Kind::Map:
      kind.field(1);
      putSigned(body, numberOf(type->key));
      kind.field(2);
      putSigned(body, numberOf(type->elem));
      break;
    case Kind::Record:
      if (type->fields.empty()) break;
      kind.field(1);
      putUnsigned(body, type->fields.size());
      for (const Field &field : type->fields) writeCommon(body, field.name, numberOf(field.type));
      break;
    default:  // externally encoded: the common part only
      break;
  }
  kind.end();
  definition.end();
  putMessage(out, body);
}

void Encoder::writeTopLevel(const Type &type, const Value &value, std::vector<uint8_t> &out) {
  // Only a record frames itself; any other value follows a 0 field delta.
  if (type.kind != Kind::Record) putUnsigned(out, 0);
  writeValue(type, value, out);
}

void Encoder::writeValue(const Type &type, const Value &value, std::vector<uint8_t> &out) {
  switch (type.kind) {
    case Kind::Bool:
      putUnsigned(out, value.number != 0 ? 1 : 0);
      break;
    case Kind::Uint:
      putUnsigned(out, value.number);
      break;
    case Kind::Int:
      putSigned(out, value.integer);
      break;
    case Kind::Float:
      putFloat(out, value.real);
      break;
    case Kind::Complex:
      putFloat(out, value.real);
      putFloat(out, value.imaginary);
      break;
    case Kind::Bytes:
    case Kind::External:
      putBytes(out, value.bytes.data(), value.bytes.size());
      break;
    case Kind::Text:
      putText(out, value.text);
      break;
    case Kind::Interface:
      writeInterface(value, out);
      break;
    case Kind::Array:
    case Kind::List:
      putUnsigned(out, value.items.size());
      for (const Value &item : value.items) writeValue(*type.elem, item, out);
      break;
    case Kind::Map:
      putUnsigned(out, value.keys.size());
      for (size_t i = 0; i < value.keys.size(); i++) {
        writeValue(*type.key, value.keys[i], out);
        writeValue(*type.elem, value.items.at(i), out);
      }
      break;
    case Kind::Record:
      writeRecord(type, value, out);
      break;
  }
}

void Encoder::writeRecord(const Type &type, const Value &value, std::vector<uint8_t> &out) {
  RecordWriter record(out);
  for (size_t i = 0; i < type.fields.size() && i < value.items.size(); i++) {
    const Field &field = type.fields[i];
    // A skipped field widens the next delta: fields 0 and 2 give 1 and 2. A nested record that has
    // items, all of them zero, is not skipped and comes as its delta and a lone 0.
    if (isZero(field.type->kind, value.items[i])) continue;
    record.field((int64_t)i);
    writeValue(*field.type, value.items[i], out);
  }
  record.end();
}

void Encoder::writeInterface(const Value &value, std::vector<uint8_t> &out) {
  if (!value.concrete) {
    putUnsigned(out, 0);  // nil: an empty name
    return;
  }
  putText(out, value.concrete->name);
  putSigned(out, numberOf(value.concrete));
  // Built apart, because its byte count has to precede it.
  std::vector<uint8_t> inner;
  writeTopLevel(*value.concrete, value.items.at(0), inner);
  putBytes(out, inner.data(), inner.size());
}

}  // namespace posting::records
