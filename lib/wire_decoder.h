// The decoder of the self-describing binary encoding: the definitions received
// on one stream, and values read into this side's types.
//
// Bounds. A peer's declared lengths and counts are checked against the bytes
// left in the message body before anything is allocated or looped over (every
// encoded value takes at least one byte), so decoding one body costs time and
// memory in proportion to its length. The limits below bound the rest.
#ifndef LIB_WIRE_DECODER_H
#define LIB_WIRE_DECODER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "keystream.h"
#include "wire.h"
#include "wire_types.h"

namespace posting::records {

// Definition messages a stream may send before its value; one more makes the
// stream Broken.
constexpr size_t kMaxDefinitionMessages = 64;
// How deeply values may nest (a list in a record counts two levels below the
// top-level value); deeper values are not understood.
constexpr int kMaxNesting = 16;

// The receiving side of one stream: the definitions received so far. A fresh
// Decoder knows only the predefined types. Not thread-safe.
class Decoder {
 public:
  // Whether a message body introduces a type definition (its type number is
  // negative) rather than a value.
  static bool introducesDefinition(const std::vector<uint8_t> &body);

  // Checks and stores the definition in body. Returns false (why says so) on a
  // malformed definition, a type number below kFirstUserType, or one defined
  // before on this stream; nothing is stored then.
  bool define(const std::vector<uint8_t> &body, std::string &why);

  // Decodes the value message in body into out as a value of local. The value's
  // type, and every type it refers to, must have been defined on this stream
  // and fit local: the kinds match, a record field fits the local field of the
  // same name (other fields are skipped, missing ones stay zero, at least one
  // must match), externally encoded types match in form; interface values can
  // only be skipped. The body must end with the value. Returns false (why says
  // so) otherwise; out is then undefined. Checking the types recurses as deep
  // as the chain of definitions is long, which readStream bounds.
  bool decodeValue(const std::vector<uint8_t> &body, const Type &local, Value &out, std::string &why) const;

 private:
  struct WireField {
    std::string name;
    int64_t type = 0;
  };
  // A type as the peer defined it.
  struct WireType {
    Kind kind = Kind::Int;
    int64_t key = 0;
    int64_t elem = 0;
    int64_t length = 0;
    std::vector<WireField> fields;
    ExternalForm form = ExternalForm::Encoder;
  };

  const WireType *find(int64_t number, Reader &in) const;
  bool fits(const Type &local, int64_t number, Reader &in, std::set<int64_t> &seen) const;
  bool allDefined(int64_t number, Reader &in, std::set<int64_t> &seen) const;
  bool decode(const Type &local, int64_t number, Reader &in, Value &out, int depth) const;
  bool decodeRecord(const Type &local, const WireType &wire, Reader &in, Value &out, int depth) const;
  bool skip(int64_t number, Reader &in, int depth) const;
  static bool readDefinition(Reader &in, WireType &type);
  static bool readItemCount(Reader &in, const WireType &wire, uint64_t &count);

  std::map<int64_t, WireType> defined_;
};

// Reads one stream from in with a fresh Decoder: definition messages until the
// first value message, then that value into out as local, and not one byte
// more. No message may be longer than maxMessageLength. Returns Broken when
// the stream cannot be followed (in ends or fails, a message length is
// malformed or beyond the limit, more than kMaxDefinitionMessages definitions),
// Unreadable when every message was read but a definition or the value is not
// understood, Ok otherwise; why says what went wrong.
StreamStatus readStream(ByteReader &in, const Type &local, size_t maxMessageLength, Value &out, std::string &why);

}  // namespace posting::records

#endif
