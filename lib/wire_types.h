// Types and values of the self-describing binary encoding, as this side
// describes them: the encoder sends values of these types, the decoder reads
// values into them. Types are immutable once built and can be shared freely.
#ifndef LIB_WIRE_TYPES_H
#define LIB_WIRE_TYPES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace posting::records {

// The kinds of type. The predefined ones carry their fixed type numbers.
enum class Kind {
  Bool = 1,       // sent as the unsigned number 0 or 1
  Int = 2,        // signed number
  Uint = 3,       // unsigned number
  Float = 4,      // 64-bit IEEE pattern with its bytes reversed, as unsigned
  Bytes = 5,      // byte count, then the bytes
  Text = 6,       // byte count, then the bytes
  Complex = 7,    // two floats: real, imaginary
  Interface = 8,  // name of the concrete type (empty: nil), its type number,
                  // the byte count and the value's bytes
  Array,          // fixed length: count, then the elements
  List,           // count, then the elements
  Record,         // field deltas and values, ended by 0
  Map,            // count, then key/element pairs
  External,       // byte count, then what the type's own encoder produced
};

// The three kinds of externally encoded type; each number is the field of a
// type definition that introduces it.
enum class ExternalForm { Encoder = 4, Binary = 5, Text = 6 };

// Numbers that a sender gives its own types start here.
constexpr int64_t kFirstUserType = 65;

struct Type;
using TypeRef = std::shared_ptr<const Type>;

struct Field {
  std::string name;
  TypeRef type;
};

struct Type {
  Kind kind = Kind::Int;
  std::string name;           // the name sent in a definition; for an
                              // interface's concrete type, the name sent
  TypeRef key;                // Map
  TypeRef elem;               // Array, List, Map
  int64_t length = 0;         // Array
  std::vector<Field> fields;  // Record, in field order
  ExternalForm form = ExternalForm::Encoder;  // External
};

// The predefined type of kind (Bool to Interface); throws
// std::invalid_argument for the other kinds.
const TypeRef &basicType(Kind kind);
// Types of the kinds that a sender defines; name goes into the definition.
TypeRef arrayType(TypeRef elem, int64_t length, std::string name = {});
TypeRef listType(TypeRef elem, std::string name = {});
TypeRef mapType(TypeRef key, TypeRef elem, std::string name = {});
TypeRef recordType(std::string name, std::vector<Field> fields);
TypeRef externalType(std::string name, ExternalForm form = ExternalForm::Encoder);

// One value of some Type; which members count depends on the type's kind.
// Every kind's zero value (the number 0, an empty text, list, map or byte
// string, a nil interface, an absent record) is what Value() holds; a field
// holding its zero value is left out of a record.
struct Value {
  uint64_t number = 0;          // Bool (0 or 1), Uint
  int64_t integer = 0;          // Int
  double real = 0;              // Float, Complex
  double imaginary = 0;         // Complex
  std::string text;             // Text
  std::vector<uint8_t> bytes;   // Bytes, External
  std::vector<Value> items;     // Array and List elements; Record fields in
                                // field order (none: an absent record); Map
                                // elements; Interface: the concrete value
  std::vector<Value> keys;      // Map keys, keys[i] belonging to items[i]
  TypeRef concrete;             // Interface: the concrete type, null for nil
};

// Values of each kind, for building what an Encoder sends.
Value boolValue(bool b);
Value intValue(int64_t n);
Value uintValue(uint64_t u);
Value floatValue(double x);
Value complexValue(double real, double imaginary);
Value textValue(std::string text);
Value bytesValue(std::vector<uint8_t> bytes);
// An Array, List or Record value.
Value itemsValue(std::vector<Value> items);
Value mapValue(std::vector<Value> keys, std::vector<Value> elems);
// concrete must have a non-empty name (an empty one means nil on the wire).
Value interfaceValue(TypeRef concrete, Value inner);

// Whether value is the zero value of a type of kind kind.
bool isZero(Kind kind, const Value &value);

// Member-wise equality (interface concrete types compared by identity).
bool operator==(const Value &a, const Value &b);
inline bool operator!=(const Value &a, const Value &b) { return !(a == b); }

}  // namespace posting::records

#endif
