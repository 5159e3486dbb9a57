// The encoding's primitives, the encoder's bytes for every kind of type, and
// the decoder's reading, skipping and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "posting/records/wire.h"
#include "posting/records/wire_decoder.h"
#include "posting/records/wire_encoder.h"
#include "wire_bytes.h"

using namespace posting;

namespace {

using namespace records;
using namespace wire_bytes;

TEST(WireNumbers, UnsignedEncodingsAndBoundaries) {
  // Values up to 127 take a single byte. Above that, the first byte is the negated count of the
  // bytes that follow, highest byte first: 256 needs two, so it is fe (-2), 01, 00. The cases sit
  // on both sides of each change of length.
  const struct {
    uint64_t value;
    const char *hex;
  } cases[] = {
      {0, "00"},           {1, "01"},          {127, "7f"},
      {128, "ff80"},       {255, "ffff"},      {256, "fe0100"},
      {65535, "feffff"},   {65536, "fd010000"}, {std::numeric_limits<uint64_t>::max(), "f8ffffffffffffffff"},
  };
  for (const auto &c : cases) {
    Bytes out;
    putUnsigned(out, c.value);
    EXPECT_EQ(hexOf(out), c.hex) << c.value;
    Reader in(out.data(), out.size());
    uint64_t back = 0;
    ASSERT_TRUE(in.readUnsigned(back)) << c.value;
    EXPECT_EQ(back, c.value);
    // The reader must use up exactly what was written, neither stopping early nor leaving a byte.
    EXPECT_EQ(in.remaining(), 0u);
  }
}

TEST(WireNumbers, SignedEncodingsAndBoundaries) {
  // The sign goes into the lowest bit: v of zero or more is written as 2v, and a negative v as
  // 2(-v - 1) + 1. So -64 becomes 127 and fits one byte, while 64 becomes 128 and needs two. The
  // smallest int64_t becomes 2^64 - 1, with no overflow.
  const struct {
    int64_t value;
    const char *hex;
  } cases[] = {
      {0, "00"},
      {1, "02"},
      {2, "04"},
      {-1, "01"},
      {63, "7e"},
      {-64, "7f"},
      {64, "ff80"},
      {65, "ff82"},
      {-65, "ff81"},
      {65537, "fd020002"},
      {std::numeric_limits<int64_t>::max(), "f8fffffffffffffffe"},
      {std::numeric_limits<int64_t>::min(), "f8ffffffffffffffff"},
  };
  for (const auto &c : cases) {
    Bytes out;
    putSigned(out, c.value);
    EXPECT_EQ(hexOf(out), c.hex) << c.value;
    Reader in(out.data(), out.size());
    int64_t back = 0;
    ASSERT_TRUE(in.readSigned(back)) << c.value;
    EXPECT_EQ(back, c.value);
  }
}

TEST(WireNumbers, FloatsAreReversedBitPatterns) {
  // The eight bytes of the double are reversed and written as an unsigned number, which makes
  // simple values short. 1.0 is 3f f0 followed by six zero bytes; reversed it is 0xf03f, written
  // fe f0 3f.
  const struct {
    double value;
    const char *hex;
  } cases[] = {{0.0, "00"}, {1.0, "fef03f"}, {-2.0, "ffc0"}, {17.0, "fe3140"}};
  for (const auto &c : cases) {
    Bytes out;
    putFloat(out, c.value);
    EXPECT_EQ(hexOf(out), c.hex) << c.value;
    Reader in(out.data(), out.size());
    // Starts at 1 so that the 0.0 case fails if readFloat leaves the variable alone.
    double back = 1;
    ASSERT_TRUE(in.readFloat(back));
    EXPECT_EQ(back, c.value);
  }
}

TEST(WireNumbers, MalformedAndTruncatedNumbersFail) {
  // In turn: no bytes at all; a first byte that announces 128 bytes; one that announces 9, more
  // than a 64-bit number has; two announced but one present; eight announced but seven present.
  for (const char *bad : {"", "80", "f7", "fe01", "f8ffffffffffffff"}) {
    const Bytes bytes = hex(bad);
    Reader in(bytes.data(), bytes.size());
    uint64_t u;
    EXPECT_FALSE(in.readUnsigned(u)) << bad;
    EXPECT_FALSE(in.why().empty());
  }
}

TEST(WireNumbers, CountsBeyondTheBytesLeftFail) {
  // A count of 2 with two bytes behind it. The second argument of readCount is the fewest bytes
  // that one item can take: at 1 byte each the items can fit, at 2 they would need four.
  const Bytes twoLeft = hex("02 aa bb");
  Reader fits(twoLeft.data(), twoLeft.size());
  uint64_t n;
  EXPECT_TRUE(fits.readCount(n, 1));
  Reader pairs(twoLeft.data(), twoLeft.size());
  EXPECT_FALSE(pairs.readCount(n, 2));
  // A count is checked against the bytes that are left before it is used, so a length like this
  // one fails without an attempt to allocate it.
  const Bytes huge = hex("f8 40 00 00 00 00 00 00 00 aa");  // 2^62
  Reader text(huge.data(), huge.size());
  std::string s;
  EXPECT_FALSE(text.readText(s));
  EXPECT_NE(text.why().find("count"), std::string::npos);
}

TEST(WireBigInt, VersionByteThenMagnitude) {
  // Leading zero bytes are dropped, so 00 01 02 and 01 02 give the same magnitude. The first byte
  // is 02 for a positive number and 03 for a negative one, and zero is that byte alone.
  EXPECT_EQ(hexOf(encodeBigInt(hex("00 01 02"), false)), "020102");
  EXPECT_EQ(hexOf(encodeBigInt(hex("01 02"), true)), "030102");
  EXPECT_EQ(hexOf(encodeBigInt({}, false)), "02");
  std::vector<uint8_t> magnitude;
  bool negative = true;
  // Decoding drops leading zeros too: the 00 is gone from the magnitude.
  ASSERT_TRUE(decodeBigInt(hex("03 00 05"), magnitude, negative));
  EXPECT_EQ(hexOf(magnitude), "05");
  EXPECT_TRUE(negative);
  // No bytes at all read as zero. negative is still true from the call before, so this also shows
  // that it is reset.
  ASSERT_TRUE(decodeBigInt({}, magnitude, negative));
  EXPECT_TRUE(magnitude.empty());
  EXPECT_FALSE(negative);
  // Here and below the first byte is neither 02 nor 03, and the number is refused.
  EXPECT_FALSE(decodeBigInt(hex("04 01"), magnitude, negative));
  EXPECT_FALSE(decodeBigInt(hex("00 01"), magnitude, negative));
}

// The whole stream that a fresh Encoder writes for one value.
Bytes encodeOnce(const TypeRef &type, const Value &value, int64_t first = kFirstUserType) {
  Bytes out;
  Encoder(first).encode(type, value, out);
  return out;
}

TEST(WireEncoder, BytesOfEveryKind) {
  const TypeRef integer = basicType(Kind::Int);
  const TypeRef inner = recordType("Inner", {{"X", integer}});
  // A value that is not a record is sent as its type number, a 0 and then the value: the int 7 is
  // 04 (type 2), 00, 0e (7 doubled), with length 3 in front. Basic types need no definition; the
  // others are preceded by messages with negative type numbers. In the last case X is 0 and so
  // left out, yet Inner is still sent, as a record that ends at once.
  const struct {
    const char *name;
    TypeRef type;
    Value value;
    const char *hex;
  } cases[] = {
      {"int", integer, intValue(7), "03 04 00 0e"},
      {"text", basicType(Kind::Text), textValue("hi"), "05 0c 00 02 6869"},
      {"bool", basicType(Kind::Bool), boolValue(true), "03 02 00 01"},
      {"uint", basicType(Kind::Uint), uintValue(300), "05 06 00 fe012c"},
      {"float", basicType(Kind::Float), floatValue(1.0), "05 08 00 fef03f"},
      {"bytes", basicType(Kind::Bytes), bytesValue({0xaa}), "04 0a 00 01aa"},
      {"complex", basicType(Kind::Complex), complexValue(1.0, -2.0), "07 0e 00 fef03f ffc0"},
      {"list", listType(integer), itemsValue({intValue(1), intValue(-1)}),
       "0c ff81 02 01 02ff8200 0104 00 00"
       "06 ff82 00 02 02 01"},
      {"array", arrayType(basicType(Kind::Uint), 2, "Pair"), itemsValue({uintValue(5), uintValue(6)}),
       "14 ff81 01 01 01045061697201ff8200 0106 0104 00 00"
       "06 ff82 00 02 05 06"},
      {"map", mapType(basicType(Kind::Text), integer), mapValue({textValue("a")}, {intValue(1)}),
       "0e ff81 04 01 02ff8200 010c 0104 00 00"
       "07 ff82 00 01 0161 02"},
      {"external", externalType("", ExternalForm::Binary), bytesValue({0xaa, 0xbb}),
       "0a ff81 06 01 02ff8400 00 00"
       "06 ff82 00 02aabb"},
      {"interface", recordType("Holder", {{"Any", basicType(Kind::Interface)}}),
       itemsValue({interfaceValue(integer, intValue(7))}),
       "1c ff81 03 01 0106486f6c64657201ff8200 01 01 0103416e79011000 00 00"
       "0c ff82 01 03696e74 04 02000e 00"},
      {"nested record present with zero fields",
       recordType("Outer", {{"Inner", inner}, {"Y", integer}}), itemsValue({itemsValue({intValue(0)})}),
       "24 ff81 03 01 01054f7574657201ff8200 01 02 0105496e6e657201ff8400 0101590104 00 00 00"
       "19 ff83 03 01 0105496e6e657201ff8400 01 01 0101580104 00 00 00"
       "05 ff82 01 00 00"},
  };
  // The expected text goes through hex and back only to remove its spaces.
  for (const auto &c : cases) EXPECT_EQ(hexOf(encodeOnce(c.type, c.value)), hexOf(hex(c.hex))) << c.name;
}

TEST(WireEncoder, NumbersParentsFirstAndSendsEachDefinitionOnce) {
  // Leaf is reached twice, through the list and directly, and must still get one number and one
  // definition.
  const TypeRef leaf = recordType("Leaf", {{"X", basicType(Kind::Int)}});
  const TypeRef tree = recordType("Tree", {{"Leaves", listType(leaf)}, {"Top", leaf}});
  Encoder encoder(100);
  Bytes first, second;
  encoder.encode(tree, itemsValue({}), first);
  // The same encoder is used again, so it must remember which definitions it has already sent.
  encoder.encode(tree, itemsValue({}), second);
  // Tree 100, the list 101, Leaf 102: three definitions, then the value.
  BufferReader in(first);
  std::vector<uint8_t> body;
  std::string why;
  // The first two bytes of each body are its type number: ffc7, ffc9 and ffcb are -100, -101 and
  // -102, the definitions from the outermost type inwards, and ffc8 is 100, the value.
  std::vector<std::string> starts;
  while (readMessage(in, first.size(), body, why)) starts.push_back(hexOf(Bytes(body.begin(), body.begin() + 2)));
  EXPECT_EQ(starts, (std::vector<std::string>{"ffc7", "ffc9", "ffcb", "ffc8"}));
  // Only the value message: length 3, type 100 and the 0 that ends a record with no fields.
  EXPECT_EQ(hexOf(second), "03ffc800");
}

TypeRef everyKindRecord() {
  const TypeRef integer = basicType(Kind::Int);
  const TypeRef text = basicType(Kind::Text);
  const TypeRef inner = recordType("Inner", {{"X", integer}, {"Z", text}});
  // An interface field is missing on purpose from this list, because the decoder can skip one but
  // not return it, and this type is also used as the local type in a round trip.
  return recordType("Every", {{"B", basicType(Kind::Bool)},
                              {"I", integer},
                              {"U", basicType(Kind::Uint)},
                              {"F", basicType(Kind::Float)},
                              {"C", basicType(Kind::Complex)},
                              {"Y", basicType(Kind::Bytes)},
                              {"T", text},
                              {"A", arrayType(integer, 3)},
                              {"L", listType(text)},
                              {"M", mapType(integer, text)},
                              {"R", inner},
                              {"LR", listType(inner)},
                              {"X", externalType("big")},
                              {"XB", externalType("bin", ExternalForm::Binary)},
                              {"XT", externalType("txt", ExternalForm::Text)}});
}

Value everyKindValue() {
  // The items follow the field order of everyKindRecord. The zero inside the array and the empty
  // text in the list must keep their places, and the first record in the list of records has
  // nothing but zero fields, so it has to survive as an empty one.
  return itemsValue({boolValue(true), intValue(-123456789), uintValue(1ull << 63), floatValue(-0.5),
                     complexValue(2.5, -7), bytesValue({0, 1, 2, 255}), textValue("t\xc3\xa9xt"),
                     itemsValue({intValue(1), intValue(0), intValue(-1)}), itemsValue({textValue("a"), textValue("")}),
                     mapValue({intValue(1), intValue(-2)}, {textValue("one"), textValue("minus two")}),
                     itemsValue({intValue(9), textValue("z")}),
                     itemsValue({itemsValue({intValue(0), textValue("")}), itemsValue({intValue(4), textValue("w")})}),
                     bytesValue({2, 1}), bytesValue({7}), bytesValue({'4', '2'})});
}

StreamStatus readBytes(const Bytes &stream, const Type &local, Value &out, std::string &why) {
  BufferReader in(stream);
  // The size of the stream serves as the limit for one message, so a length that reaches past the
  // end is reported as beyond the limit.
  return readStream(in, local, stream.size(), out, why);
}

TEST(WireDecoder, RoundTripsEveryKind) {
  const Bytes stream = encodeOnce(everyKindRecord(), everyKindValue());
  Value back;
  std::string why;
  ASSERT_EQ(readBytes(stream, *everyKindRecord(), back, why), StreamStatus::Ok) << why;
  // Type and value are built anew for the comparison, and nothing is shared with what was encoded.
  EXPECT_TRUE(back == everyKindValue());
}

TEST(WireDecoder, MatchesFieldsByNameSkippingTheRestOfEveryKind) {
  const Bytes stream = encodeOnce(everyKindRecord(), everyKindValue());
  const TypeRef local = recordType("Mine", {{"T", basicType(Kind::Text)},
                                            {"Absent", basicType(Kind::Int)},
                                            {"I", basicType(Kind::Int)}});
  Value back;
  std::string why;
  ASSERT_EQ(readBytes(stream, *local, back, why), StreamStatus::Ok) << why;
  // The result has one item for each local field in local order, however the sender arranged them;
  // the absent field keeps the default Value.
  ASSERT_EQ(back.items.size(), 3u);
  EXPECT_EQ(back.items[0].text, "t\xc3\xa9xt");
  EXPECT_TRUE(back.items[1] == Value());
  EXPECT_EQ(back.items[2].integer, -123456789);
}

TEST(WireDecoder, SkipsInterfaceValuesWhoseTypesArriveWithTheValue) {
  const TypeRef note = recordType("Note", {{"Body", basicType(Kind::Text)}});
  const TypeRef box = recordType("Box", {{"Any", basicType(Kind::Interface)},
                                         {"Nil", basicType(Kind::Interface)},
                                         {"I", basicType(Kind::Int)}});
  const Bytes stream = encodeOnce(
      box, itemsValue({interfaceValue(note, itemsValue({textValue("hello")})), Value(), intValue(5)}));
  Value back;
  std::string why;
  ASSERT_EQ(readBytes(stream, *recordType("Box", {{"I", basicType(Kind::Int)}}), back, why), StreamStatus::Ok) << why;
  EXPECT_EQ(back.items[0].integer, 5);
}

// A list type nested levels deep around an int, and a value that fills it.
TypeRef nestedList(int levels, Value &value) {
  // Type and value are wrapped together from the inside out, so they always match: two levels give
  // a list of lists of int holding [[1]].
  TypeRef type = basicType(Kind::Int);
  value = intValue(1);
  for (int i = 0; i < levels; i++) {
    type = listType(type);
    value = itemsValue({value});
  }
  return type;
}

TEST(WireDecoder, BoundsNestingWhenDecodingAndSkipping) {
  for (int levels : {kMaxNesting, kMaxNesting + 1}) {
    Value value;
    const TypeRef deep = nestedList(levels, value);
    Value back;
    std::string why;
    // The limit itself is still allowed; one level more is refused. Only the contents are at
    // fault, so the status is Unreadable and not Broken.
    const StreamStatus expected = levels <= kMaxNesting ? StreamStatus::Ok : StreamStatus::Unreadable;
    EXPECT_EQ(readBytes(encodeOnce(deep, value), *deep, back, why), expected) << levels;
    // Inside a record the list sits one level deeper, and is skipped.
    const TypeRef holder = recordType("H", {{"Deep", deep}, {"I", basicType(Kind::Int)}});
    // The record uses up one level, hence < here and <= above: kMaxNesting lists can be decoded on
    // their own but not skipped inside a record. Skipping needs the same bound because it follows
    // the nesting too.
    const StreamStatus skipped = levels < kMaxNesting ? StreamStatus::Ok : StreamStatus::Unreadable;
    EXPECT_EQ(readBytes(encodeOnce(holder, itemsValue({value, intValue(3)})),
                        *recordType("H", {{"I", basicType(Kind::Int)}}), back, why),
              skipped)
        << levels;
    // why now holds the reason of the second read, so it is looked at only when that read should
    // have failed.
    if (skipped == StreamStatus::Unreadable) {
      EXPECT_NE(why.find("nested deeper"), std::string::npos);
    }
  }
}

TEST(WireDecoder, BoundsTheDefinitionsBeforeTheValue) {
  // A record with n list fields, each its own type: n + 1 definitions.
  auto stream = [](size_t lists) {
    std::vector<Field> fields;
    for (size_t i = 0; i < lists; i++) fields.push_back({"L" + std::to_string(i), listType(basicType(Kind::Int))});
    fields.push_back({"I", basicType(Kind::Int)});
    // The value is left empty, so that the number of definitions is the only thing that differs
    // between the two calls.
    return encodeOnce(recordType("R", std::move(fields)), itemsValue({}));
  };
  const TypeRef local = recordType("R", {{"I", basicType(Kind::Int)}});
  Value back;
  std::string why;
  // With kMaxDefinitionMessages - 1 lists, the record's own definition brings the total to exactly
  // the limit; the next line goes one over it.
  EXPECT_EQ(readBytes(stream(kMaxDefinitionMessages - 1), *local, back, why), StreamStatus::Ok) << why;
  // Broken, because the reader gives up before it has reached the value and so cannot tell where
  // the stream goes on.
  EXPECT_EQ(readBytes(stream(kMaxDefinitionMessages), *local, back, why), StreamStatus::Broken);
  EXPECT_NE(why.find("definitions"), std::string::npos);
}

// The definition of record P {A int} as type 65, and of P {A text}.
const char *kRecordA = "ff81 03 01 01015001ff8200 01 01 0101410104 00 00 00";
// Differs from the definition above only in the field's type: 0c is type 6, the text, where 04 is
// type 2, the int.
const char *kRecordAText = "ff81 03 01 01015001ff8200 01 01 010141010c 00 00 00";

TEST(WireDecoder, RefusesWhatItDoesNotUnderstand) {
  const TypeRef integer = basicType(Kind::Int);
  const TypeRef p = recordType("P", {{"A", integer}});
  // Most cases pair this definition with a value that is wrong in a single respect. The baseline
  // value, field 1 holding 0e = 7, shows that the definition itself is accepted.
  const Bytes def = message(kRecordA);
  const struct {
    const char *name;
    Bytes stream;
    TypeRef local;
    // Broken is expected only where the messages cannot be told apart: the stream ends, or a
    // length is malformed or too large. An empty message has a valid length, so it is merely
    // Unreadable.
    StreamStatus status;
    // A part of the reason that must appear, so that a case cannot pass by being refused for
    // something else. The numbers in it come from the bytes: ff90 is 144, half of which is type
    // 72.
    const char *why;
  } cases[] = {
      {"baseline", concat({def, message("ff82 01 0e 00")}), p, StreamStatus::Ok, ""},
      {"unknown value type", concat({def, message("ff90 01 0e 00")}), p, StreamStatus::Unreadable, "unknown type 72"},
      {"no definitions", message("ff82 01 0e 00"), p, StreamStatus::Unreadable, "unknown type 65"},
      {"reserved number", concat({message("13 03 01 0102ff8200 00 00"), message("ff82 01 0e 00")}), p,
       StreamStatus::Unreadable, "reserved"},
      {"defined twice", concat({def, def, message("ff82 01 0e 00")}), p, StreamStatus::Unreadable, "defined twice"},
      {"two kinds", concat({message("ff81 02 01 02ff8200 0104 00 02 01 02ff8200 010c 0104 00 00"), message("ff82 00 00")}),
       listType(integer), StreamStatus::Unreadable, "more than one type"},
      {"empty definition", concat({message("ff81 00"), message("ff82 00")}), p, StreamStatus::Unreadable,
       "empty definition"},
      {"list without element", concat({message("ff81 02 01 02ff8200 00 00"), message("ff82 00 00")}), listType(integer),
       StreamStatus::Unreadable, "without its element"},
      {"negative array length", concat({message("ff81 01 01 02ff8200 0104 0103 00 00"), message("ff82 00 00")}),
       arrayType(integer, 2), StreamStatus::Unreadable, "negative array length"},
      {"array count mismatch", concat({message("ff81 01 01 02ff8200 0104 0104 00 00"), message("ff82 00 03 02 04 06")}),
       arrayType(integer, 2), StreamStatus::Unreadable, "an array of 3"},
      {"bytes after a definition", concat({message(std::string(kRecordA) + "00"), message("ff82 01 0e 00")}), p,
       StreamStatus::Unreadable, "after the definition"},
      {"field beyond the record", concat({def, message("ff82 02 0e 00")}), p, StreamStatus::Unreadable, "beyond"},
      {"bytes after the value", concat({def, message("ff82 01 0e 00 00")}), p, StreamStatus::Unreadable,
       "after the value"},
      {"truncated value", concat({def, message("ff82 01")}), p, StreamStatus::Unreadable, "truncated"},
      {"malformed number", concat({def, message("ff82 01 f0 00")}), p, StreamStatus::Unreadable, "malformed number"},
      {"field of another kind", concat({message(kRecordAText), message("ff82 01 0178 00")}), p,
       StreamStatus::Unreadable, "does not fit"},
      {"no field in common", concat({message("ff81 03 01 01015001ff8200 01 01 0101420104 00 00 00"),
                                     message("ff82 01 0e 00")}),
       p, StreamStatus::Unreadable, "no field in common"},
      {"top-level value without its 0", message("04 05 0e"), integer, StreamStatus::Unreadable, "malformed value"},
      {"interface as the local type", message("10 00 00"), basicType(Kind::Interface), StreamStatus::Unreadable,
       "only be skipped"},
      {"a field of an undefined type that the value leaves out",
       concat({message("ff81 03 01 01015001ff8200 01 02 0101410104 00 01014201ff90 00 00 00"), message("ff82 01 0e 00")}),
       p, StreamStatus::Unreadable, "unknown type 72"},
      {"hostile field entry count", concat({message("ff81 03 01 01015001ff8200 01 f84000000000000000"), message("ff82 00")}),
       p, StreamStatus::Unreadable, "count"},
      {"hostile text length", concat({message(kRecordAText), message("ff82 01 f84000000000000000 00")}),
       recordType("P", {{"A", basicType(Kind::Text)}}), StreamStatus::Unreadable, "count"},
      {"empty message", message(""), p, StreamStatus::Unreadable, "truncated"},
      {"empty stream", {}, p, StreamStatus::Broken, "ended"},
      {"malformed message length", hex("80"), p, StreamStatus::Broken, "malformed message length"},
      {"message longer than the stream", hex("05 ff82 00"), p, StreamStatus::Broken, "beyond the limit"},
  };
  for (const auto &c : cases) {
    Value back;
    std::string why;
    // The reason is printed with each failure, since a wrong status alone would not tell which
    // rule was applied.
    EXPECT_EQ(readBytes(c.stream, *c.local, back, why), c.status) << c.name << ": " << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
}

}  // namespace
