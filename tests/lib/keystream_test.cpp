// Key streams: the exact bytes sent, reading keys in other layouts, and
// keeping the stream in step whatever a peer sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "posting/records/keystream.h"
#include "posting/records/wire_decoder.h"
#include "posting/records/wire_encoder.h"
#include "wire_bytes.h"

using namespace posting;

namespace {

using namespace records;
using namespace wire_bytes;

// A 2048-bit modulus whose top byte is at least 0x80.
RsaPublicKey fixedKey() {
  RsaPublicKey key;
  // The cast keeps the low 8 bits, so the bytes are the same on every run: 0xc5 for i = 0, then
  // 0xc5 ^ 0x25 = 0xe0 for i = 1. The number is not a product of two primes, which is enough here
  // because it is only encoded and read back, not used to encrypt.
  for (int i = 0; i < 256; i++) key.modulus.push_back((uint8_t)(0xc5 ^ (i * 37)));
  key.exponent = 65537;
  return key;
}

// The first byte is the body's length, 0x24 = 36, so the message takes 37 bytes. ff 81 is the
// signed number -65: a negative number announces the definition of type 65. Inside it, ff 82 is 65
// itself, field N (4e) has type 66 (ff 84) and field E (45) has type 2 (04), the signed integer.
const char *kRecordDefinition =
    "24 ff 81 03 01 01 09 50 75 62 6c 69 63 4b 65 79 01 ff 82 00 01 02 01 01 4e 01 ff 84 00 01 01 45 01 04 00 00 00";
// Defines type 66 (ff 83 is -66), the external type of N. With its length byte the message takes
// 11 bytes.
const char *kBigIntDefinition = "0a ff 83 05 01 02 ff 86 00 00 00";

// For callers that do not look at the reason. The reader is taken by reference, so repeated calls
// go through one stream key by key.
StreamStatus readOne(BufferReader &in, RsaPublicKey &key) {
  std::string why;
  return readKeyStream(in, key, why);
}

// The moduli are compared as hex so that a failure prints readable digits.
void expectSameKey(const RsaPublicKey &a, const RsaPublicKey &b) {
  EXPECT_EQ(hexOf(a.modulus), hexOf(b.modulus));
  EXPECT_EQ(a.exponent, b.exponent);
}

TEST(KeyStreamEncode, ExactBytesForA2048BitModulus) {
  const RsaPublicKey key = fixedKey();
  // The value message has a body of 0x010d = 269 bytes. ff 82 names type 65; 01 steps to field N,
  // whose 0x0101 = 257 bytes are the sign byte 02 and the 256 bytes of the modulus. The next 01
  // steps on to E, where fd 02 00 02 is 131074, twice 65537 as signed numbers are written, and 00
  // ends the record.
  const Bytes expected = concat({hex(kRecordDefinition), hex(kBigIntDefinition), hex("fe 01 0d ff 82 01 fe 01 01 02"),
                                 key.modulus, hex("01 fd 02 00 02 00")});
  // 37 and 11 bytes of definitions, then 3 bytes of length and 269 of value.
  ASSERT_EQ(expected.size(), 320u);
  EXPECT_EQ(hexOf(encodeKeyStream(key)), hexOf(expected));
  EXPECT_EQ(hexOf(encodeKeyStream(key, KeyStreamLayout())), hexOf(expected));
}

TEST(KeyStreamRead, ReadsEveryLayoutBackExactly) {
  const RsaPublicKey key = fixedKey();
  // The smallest shapes: a modulus of one byte, and an exponent below zero to exercise the sign of
  // the encoded number.
  RsaPublicKey small;
  small.modulus = {0x01};
  small.exponent = -3;
  // A layout gives the first type number, the record's name and whether extra fields surround N
  // and E. The reader must find the same key whichever of these the sender uses.
  const struct {
    const char *name;
    KeyStreamLayout layout;
    RsaPublicKey key;
  } cases[] = {
      {"default", {}, key},
      {"renumbered from 70", {70, "PublicKey", false}, key},
      {"other record name", {65, "LeaderKey", false}, key},
      {"extra fields", {65, "PublicKey", true}, key},
      {"all of it", {1000, "K", true}, key},
      {"small negative exponent", {}, small},
  };
  for (const auto &c : cases) {
    const Bytes stream = encodeKeyStream(c.key, c.layout);
    BufferReader in(stream);
    RsaPublicKey back;
    std::string why;
    ASSERT_EQ(readKeyStream(in, back, why), StreamStatus::Ok) << c.name << ": " << why;
    expectSameKey(back, c.key);
    // Reading has to stop exactly at the end of the value, or the next thing in the stream would
    // be misread.
    EXPECT_EQ(in.consumed(), stream.size()) << c.name;
  }
}

TEST(KeyStreamEncode, RenumberedLayoutUsesTheNumbersFromTheFirstOn) {
  // Record 70 (-70 is ff 8b), N of type 71 (ff 8e) whose common part names
  // 72 (ff 90), and a value of type 70 (ff 8c).
  const Bytes stream = encodeKeyStream(fixedKey(), {70, "PublicKey", false});
  // Two hex digits stand for one byte, so the offsets below are twice the byte offsets.
  const std::string all = hexOf(stream);
  EXPECT_EQ(all.substr(0, 8), "24ff8b03");
  EXPECT_NE(all.find("014e01ff8e00"), std::string::npos);
  // The second definition starts after the 37 bytes of the first (74 digits) and is 11 bytes long
  // (22 digits).
  EXPECT_EQ(all.substr(74, 22), hexOf(hex("0a ff 8d 05 01 02 ff 90 00 00 00")));
  // The value message starts after 48 bytes (96 digits); the further 6 digits step over its three
  // length bytes to the type number.
  EXPECT_EQ(all.substr(96 + 6, 4), "ff8c");
}

TEST(KeyStreamRead, KeepsOnlyNAndEFromARecordWithExtraFieldsOfEveryKind) {
  const TypeRef text = basicType(Kind::Text);
  const TypeRef integer = basicType(Kind::Int);
  const TypeRef owner = recordType("Owner", {{"Name", text}, {"Since", integer}});
  const TypeRef note = recordType("Note", {{"Body", text}});
  // N and E stand among fields of other kinds, with one more after E. A field skipped by the wrong
  // number of bytes would shift what follows, so the right N and E show that each skip ended where
  // it should.
  const TypeRef record = recordType("ServerKey", {{"Comment", text},
                                                  {"Aliases", listType(text)},
                                                  {"Owner", owner},
                                                  {"Labels", mapType(text, integer)},
                                                  {"Any", basicType(Kind::Interface)},
                                                  {"N", externalType("")},
                                                  {"Weight", basicType(Kind::Float)},
                                                  {"Active", basicType(Kind::Bool)},
                                                  {"Blob", basicType(Kind::Bytes)},
                                                  {"Phase", basicType(Kind::Complex)},
                                                  {"Serial", basicType(Kind::Uint)},
                                                  {"Pair", arrayType(integer, 2)},
                                                  {"History", listType(owner)},
                                                  {"Binary", externalType("", ExternalForm::Binary)},
                                                  {"E", integer},
                                                  {"Later", text}});
  const RsaPublicKey key = fixedKey();
  const Value owned = itemsValue({textValue("leader"), intValue(2020)});
  // The items match the record's fields by position, so the two lists must be kept in the same
  // order. N is given as the bytes that encodeBigInt makes, since an external type carries its
  // value as plain bytes.
  const Value value = itemsValue({textValue("a comment"),
                                  itemsValue({textValue("a"), textValue("b")}),
                                  owned,
                                  mapValue({textValue("x")}, {intValue(-4)}),
                                  interfaceValue(note, itemsValue({textValue("inside")})),
                                  bytesValue(encodeBigInt(key.modulus, false)),
                                  floatValue(0.25),
                                  boolValue(true),
                                  bytesValue({1, 2, 3}),
                                  complexValue(1, 1),
                                  uintValue(1ull << 40),
                                  itemsValue({intValue(5), intValue(6)}),
                                  itemsValue({owned, owned}),
                                  bytesValue({9}),
                                  intValue(key.exponent),
                                  textValue("after E")});
  Bytes stream;
  // Numbering from 77 shows that the reader goes by the definitions in the stream, not by the
  // usual number 65.
  Encoder(77).encode(record, value, stream);
  BufferReader in(stream);
  RsaPublicKey back;
  ASSERT_EQ(readOne(in, back), StreamStatus::Ok);
  expectSameKey(back, key);
  EXPECT_EQ(in.consumed(), stream.size());
}

// A key record of N and E with the given types (65: the record, 66: N's
// external type), so that values can be written by hand.
Bytes keyDefinitions(const TypeRef &nType, const TypeRef &eType) {
  Bytes out;
  // An empty list of items still gives a value message, with no fields in it. Its length is 4
  // bytes because type 65 takes two bytes (ff 82), so the cut below holds only with the encoder's
  // default numbering.
  Encoder().encode(recordType("PublicKey", {{"N", nType}, {"E", eType}}), itemsValue({}), out);
  out.resize(out.size() - 4);  // drop the value message "03 ff 82 00"
  return out;
}

TEST(KeyStreamRead, FieldsTheValueLeavesOutStayZero) {
  const Bytes defs = keyDefinitions(externalType(""), basicType(Kind::Int));
  // Each field is preceded by its distance from the one before, counted from just before the
  // first. In "only E" the 02 therefore steps over N; in "only N" the 03 is the length of 02 ab
  // cd, a sign byte and two bytes of modulus.
  const struct {
    const char *name;
    const char *value;
    size_t modulusBytes;
    int64_t exponent;
  } cases[] = {
      {"neither", "ff82 00", 0, 0},
      {"only E", "ff82 02 fd020002 00", 0, 65537},
      {"only N", "ff82 01 03 02 abcd 00", 2, 0},
      {"N with no bytes", "ff82 01 00 00", 0, 0},
  };
  for (const auto &c : cases) {
    const Bytes stream = concat({defs, message(c.value)});
    BufferReader in(stream);
    RsaPublicKey back;
    ASSERT_EQ(readOne(in, back), StreamStatus::Ok) << c.name;
    EXPECT_EQ(back.modulus.size(), c.modulusBytes) << c.name;
    EXPECT_EQ(back.exponent, c.exponent) << c.name;
  }
}

TEST(KeyStreamRead, UnreadableKeysAreLeftEmptyAndTheStreamStaysInStep) {
  const TypeRef text = basicType(Kind::Text);
  // Type 65 with N and E as a sender normally defines them. The cases append a value that is wrong
  // in one respect, or replace the definitions.
  const Bytes standard = keyDefinitions(externalType(""), basicType(Kind::Int));
  // Comment comes before N here, so that a huge text length is met while a field is being skipped.
  const Bytes textComment = [&] {
    Bytes out;
    Encoder().encode(recordType("PublicKey", {{"Comment", text}, {"N", externalType("")}}), itemsValue({}), out);
    out.resize(out.size() - 4);
    return out;
  }();
  // In these cases the message lengths are right and only the contents are refused. That is what
  // separates Unreadable from Broken: the reader still knows where the next key begins.
  const struct {
    const char *name;
    Bytes stream;
    const char *why;
  } cases[] = {
      {"N negative", concat({standard, message("ff82 01 02 0301 00")}), "negative"},
      {"N of an unknown big integer format", concat({standard, message("ff82 01 02 0401 00")}), "big integer"},
      {"N as text", concat({keyDefinitions(text, basicType(Kind::Int)), message("ff82 01 0178 00")}), "does not fit"},
      {"N of another external form", concat({keyDefinitions(externalType("", ExternalForm::Binary), basicType(Kind::Int)),
                                             message("ff82 01 0102 00")}),
       "does not fit"},
      {"E unsigned", concat({keyDefinitions(externalType(""), basicType(Kind::Uint)), message("ff82 02 05 00")}),
       "does not fit"},
      {"unknown value type", concat({standard, message("ff90 00")}), "unknown type 72"},
      {"a text length of 2^62", concat({textComment, message("ff82 01 f84000000000000000 00")}), "count"},
      {"a value of another record", concat({message("ff81 03 01 01015101ff8200 01 01 0101580104 00 00 00"),
                                            message("ff82 01 02 00")}),
       "no field in common"},
  };
  for (const auto &c : cases) {
    // A good key follows directly, to show that the stream can be read on after a refusal.
    const Bytes next = encodeKeyStream(fixedKey());
    const Bytes stream = concat({c.stream, next});
    BufferReader in(stream);
    // Starts out holding a key, so the check for emptiness below shows that the failed read
    // cleared it.
    RsaPublicKey back = fixedKey();
    std::string why;
    EXPECT_EQ(readKeyStream(in, back, why), StreamStatus::Unreadable) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    EXPECT_TRUE(back.modulus.empty() && back.exponent == 0) << c.name;
    // The refused key is consumed to its last byte and the following one is not touched.
    EXPECT_EQ(in.consumed(), c.stream.size()) << c.name;
    ASSERT_EQ(readOne(in, back), StreamStatus::Ok) << c.name;
    expectSameKey(back, fixedKey());
  }
}

TEST(KeyStreamRead, DefinitionsDoNotCarryOverFromAnEarlierKeyStream) {
  const Bytes first = encodeKeyStream(fixedKey());
  // 3 length bytes and 269 of body make 272. The message names type 65 without defining it.
  const Bytes valueOnly(first.end() - 272, first.end());  // the third message alone
  const Bytes stream = concat({first, valueOnly, first});
  BufferReader in(stream);
  RsaPublicKey key;
  std::string why;
  EXPECT_EQ(readKeyStream(in, key, why), StreamStatus::Ok);
  // The first key stream defined type 65, but each read starts with no definitions, so the number
  // is unknown again.
  EXPECT_EQ(readKeyStream(in, key, why), StreamStatus::Unreadable);
  EXPECT_NE(why.find("unknown type 65"), std::string::npos) << why;
  // key held the first key before this read, so an empty modulus means the failure wiped it.
  EXPECT_TRUE(key.modulus.empty());
  EXPECT_EQ(readKeyStream(in, key, why), StreamStatus::Ok);
  expectSameKey(key, fixedKey());
  EXPECT_EQ(in.consumed(), stream.size());
}

TEST(KeyStreamRead, TakesNothingBeyondTheValue) {
  const Bytes a = encodeKeyStream(fixedKey());
  const Bytes b = encodeKeyStream(fixedKey(), {70, "PublicKey", true});
  // The second key has other numbers and extra fields, so its end is found by skipping what comes
  // after E too.
  const Bytes stream = concat({a, b, hex("de ad be ef")});
  BufferReader in(stream);
  RsaPublicKey key;
  ASSERT_EQ(readOne(in, key), StreamStatus::Ok);
  EXPECT_EQ(in.consumed(), a.size());
  ASSERT_EQ(readOne(in, key), StreamStatus::Ok);
  EXPECT_EQ(in.consumed(), a.size() + b.size());
  uint8_t rest[4];
  // The four bytes after the keys are still there to be read, so the reader took nothing ahead.
  ASSERT_TRUE(in.readExact(rest, 4));
  EXPECT_EQ(hexOf(Bytes(rest, rest + 4)), "deadbeef");
}

TEST(KeyStreamRead, EveryTruncationIsBroken) {
  for (const Bytes &stream : {encodeKeyStream(fixedKey()), encodeKeyStream(fixedKey(), {70, "K", true})}) {
    // Covers the empty stream, cuts within a message and cuts between messages. Definitions with
    // no value after them also count as a broken stream.
    for (size_t len = 0; len < stream.size(); len++) {
      BufferReader in(stream.data(), len);
      RsaPublicKey key;
      std::string why;
      ASSERT_EQ(readKeyStream(in, key, why), StreamStatus::Broken) << len;
      EXPECT_TRUE(key.modulus.empty());
    }
  }
}

TEST(KeyStreamRead, MessageLengthsAreBounded) {
  // Lengths far beyond the limit are refused before anything is allocated.
  for (const char *length : {"fb 01 00 00 00 00", "f8 ff ff ff ff ff ff ff ff", "fd 01 00 01"}) {
    // The three lengths are 2^32, 2^64 - 1 and 65537, while only three bytes follow. The reason
    // must name the limit, so the refusal comes from the length itself and not from running out of
    // bytes.
    const Bytes stream = concat({hex(length), hex("ff 82 00")});
    BufferReader in(stream);
    RsaPublicKey key;
    std::string why;
    EXPECT_EQ(readKeyStream(in, key, why), StreamStatus::Broken) << length;
    EXPECT_NE(why.find("beyond the limit"), std::string::npos) << why;
  }
  // A message of exactly the limit is followed to its end.
  Bytes body = hex("ff 82 00");
  // The value ends at the third byte and the zeros after it are left over, so the key is refused.
  // Since the length is allowed, the result is Unreadable and not Broken, and the message is
  // consumed whole.
  body.resize(kMaxKeyStreamMessage, 0);
  const Bytes stream = concat({keyDefinitions(externalType(""), basicType(Kind::Int)), message(body)});
  BufferReader in(stream);
  RsaPublicKey key;
  EXPECT_EQ(readOne(in, key), StreamStatus::Unreadable);
  EXPECT_EQ(in.consumed(), stream.size());
}

}  // namespace
