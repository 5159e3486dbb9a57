// The encoder of the self-describing binary encoding: values with the type
// definitions they need, as a sequence of messages.
#ifndef LIB_WIRE_ENCODER_H
#define LIB_WIRE_ENCODER_H

#include <cstdint>
#include <map>
#include <vector>

#include "wire_types.h"

namespace posting::records {

// The sending side of one stream. It numbers each of its own types the first
// time a value needs it, from firstTypeNumber upward, a type before the types
// it contains; an externally encoded type takes two numbers, its own and,
// right after it, the one that its definition's common part names for the
// underlying type. Each definition is sent once, in numbering order, before
// the first value message that needs it. Not thread-safe.
class Encoder {
 public:
  explicit Encoder(int64_t firstTypeNumber = kFirstUserType) : next_(firstTypeNumber) {}

  // Appends to out the definitions that value needs and that this encoder has
  // not sent yet, then the value message. A record value holds its fields in
  // field order (missing trailing ones count as zero); an array value holds
  // exactly `length` elements; a map value holds as many keys as elements. A
  // top-level record is written even when all its fields are zero. Throws
  // std::out_of_range on a map or interface value of the wrong shape.
  void encode(const TypeRef &type, const Value &value, std::vector<uint8_t> &out);

 private:
  int64_t numberOf(const TypeRef &type);
  void writeDefinition(const TypeRef &type, std::vector<uint8_t> &out);
  void writeTopLevel(const Type &type, const Value &value, std::vector<uint8_t> &out);
  void writeValue(const Type &type, const Value &value, std::vector<uint8_t> &out);
  void writeRecord(const Type &type, const Value &value, std::vector<uint8_t> &out);
  void writeInterface(const Value &value, std::vector<uint8_t> &out);

  std::map<TypeRef, int64_t> numbers_;
  std::vector<TypeRef> unsent_;
  int64_t next_;
};

}  // namespace posting::records

#endif
