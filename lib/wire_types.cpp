#include "wire_types.h"

#include <stdexcept>

namespace posting::records {

namespace {

TypeRef makeType(Type type) { return std::make_shared<const Type>(std::move(type)); }

TypeRef makeBasic(Kind kind, const char *name) {
  Type t;
  t.kind = kind;
  t.name = name;
  return makeType(std::move(t));
}

}  // namespace

const TypeRef &basicType(Kind kind) {
  // Built once, on first use, so a predefined kind keeps one identity. The order must follow the
  // numbers in Kind, as the lookup below goes by position: Text is 6 and sits at index 5.
  static const TypeRef basics[] = {
      makeBasic(Kind::Bool, "bool"),   makeBasic(Kind::Int, "int"),         makeBasic(Kind::Uint, "uint"),
      makeBasic(Kind::Float, "float"), makeBasic(Kind::Bytes, "bytes"),     makeBasic(Kind::Text, "text"),
      makeBasic(Kind::Complex, "complex"), makeBasic(Kind::Interface, "interface"),
  };
  const int number = (int)kind;
  if (number < (int)Kind::Bool || number > (int)Kind::Interface)
    throw std::invalid_argument("basicType: not a predefined kind");
  return basics[number - 1];
}

TypeRef arrayType(TypeRef elem, int64_t length, std::string name) {
  Type t;
  t.kind = Kind::Array;
  t.name = std::move(name);
  t.elem = std::move(elem);
  t.length = length;
  return makeType(std::move(t));
}

TypeRef listType(TypeRef elem, std::string name) {
  Type t;
  t.kind = Kind::List;
  t.name = std::move(name);
  t.elem = std::move(elem);
  return makeType(std::move(t));
}

TypeRef mapType(TypeRef key, TypeRef elem, std::string name) {
  Type t;
  t.kind = Kind::Map;
  t.name = std::move(name);
  t.key = std::move(key);
  t.elem = std::move(elem);
  return makeType(std::move(t));
}

TypeRef recordType(std::string name, std::vector<Field> fields) {
  Type t;
  t.kind = Kind::Record;
  t.name = std::move(name);
  // A field's position here is its number on the wire, and a record value's items must follow the
  // same order.
  t.fields = std::move(fields);
  return makeType(std::move(t));
}

TypeRef externalType(std::string name, ExternalForm form) {
  Type t;
  t.kind = Kind::External;
  t.name = std::move(name);
  t.form = form;
  return makeType(std::move(t));
}

Value boolValue(bool b) { return uintValue(b ? 1 : 0); }

Value intValue(int64_t n) {
  Value v;
  v.integer = n;
  return v;
}

Value uintValue(uint64_t u) {
  Value v;
  v.number = u;
  return v;
}

Value floatValue(double x) { return complexValue(x, 0); }

Value complexValue(double real, double imaginary) {
  Value v;
  v.real = real;
  v.imaginary = imaginary;
  return v;
}

Value textValue(std::string text) {
  Value v;
  v.text = std::move(text);
  return v;
}

Value bytesValue(std::vector<uint8_t> bytes) {
  Value v;
  v.bytes = std::move(bytes);
  return v;
}

Value itemsValue(std::vector<Value> items) {
  Value v;
  v.items = std::move(items);
  return v;
}

Value mapValue(std::vector<Value> keys, std::vector<Value> elems) {
  Value v;
  v.keys = std::move(keys);
  v.items = std::move(elems);
  return v;
}

Value interfaceValue(TypeRef concrete, Value inner) {
  Value v;
  v.concrete = std::move(concrete);
  // The encoder reads the inner value from items[0]. With a null concrete it writes nil and
  // ignores the item, though the value still differs from Value() under operator==.
  v.items.push_back(std::move(inner));
  return v;
}

bool isZero(Kind kind, const Value &value) {
  switch (kind) {
    case Kind::Bool:
    case Kind::Uint:
      return value.number == 0;
    case Kind::Int:
      return value.integer == 0;
    case Kind::Float:
      return value.real == 0;
    case Kind::Complex:
      return value.real == 0 && value.imaginary == 0;
    case Kind::Bytes:
    case Kind::External:
      return value.bytes.empty();
    case Kind::Text:
      return value.text.empty();
    case Kind::Interface:
      return !value.concrete;
    case Kind::Array:
    case Kind::List:
    case Kind::Record:
    case Kind::Map:
      // Emptiness alone decides: a list of three zeros is not zero and gets sent.
      return value.items.empty();
  }
  return true;
}

bool operator==(const Value &a, const Value &b) {
  // Items and keys compare recursively. A NaN in real or imaginary makes a value unequal even to
  // itself.
  return a.number == b.number && a.integer == b.integer && a.real == b.real && a.imaginary == b.imaginary &&
         a.text == b.text && a.bytes == b.bytes && a.items == b.items && a.keys == b.keys && a.concrete == b.concrete;
}

}  // namespace posting::records
