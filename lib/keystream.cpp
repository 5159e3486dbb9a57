/*
 * Builds and reads a stream holding one RSA public key. Writing turns a layout into a record type
 * and a matching list of values, then hands both to the encoder. Reading decodes the stream
 * against the default layout's type, then unpacks the big integer into a magnitude and a sign.
 */
#include "keystream.h"

#include "wire.h"
#include "wire_decoder.h"
#include "wire_encoder.h"

namespace posting::records {

namespace {

// The big integer's type: externally encoded by its own encoder, unnamed.
const TypeRef &bigIntType() {
  static const TypeRef type = externalType("");
  return type;
}

// Must append its fields in the same order and under the same condition as keyValue, since values
// carry no names of their own.
TypeRef keyType(const KeyStreamLayout &layout) {
  const TypeRef &text = basicType(Kind::Text);
  std::vector<Field> fields;
  if (layout.extraFields) fields.push_back({"Comment", text});
  fields.push_back({"N", bigIntType()});
  if (layout.extraFields) fields.push_back({"Tags", listType(text)});
  fields.push_back({"E", basicType(Kind::Int)});
  return recordType(layout.recordName, std::move(fields));
}

Value keyValue(const RsaPublicKey &key, const KeyStreamLayout &layout) {
  std::vector<Value> fields;
  if (layout.extraFields) fields.push_back(textValue("not part of the key"));
  fields.push_back(bytesValue(encodeBigInt(key.modulus, false)));
  if (layout.extraFields) fields.push_back(itemsValue({textValue("first"), textValue("second")}));
  fields.push_back(intValue(key.exponent));
  return itemsValue(std::move(fields));
}

// What a reader takes from a key record, matched by name.
const Type &localKeyType() {
  static const TypeRef type = keyType(KeyStreamLayout());
  return *type;
}

}  // namespace

std::vector<uint8_t> encodeKeyStream(const RsaPublicKey &key, const KeyStreamLayout &layout) {
  std::vector<uint8_t> out;
  Encoder(layout.firstTypeId).encode(keyType(layout), keyValue(key, layout), out);
  return out;
}

std::vector<uint8_t> encodeKeyStream(const RsaPublicKey &key) { return encodeKeyStream(key, KeyStreamLayout()); }

// Resets key first and fills it only after the last check, so a refused modulus leaves it empty.
// Items 0 and 1 are N and E because localKeyType uses the default layout, without the extra
// fields.
StreamStatus readKeyStream(ByteReader &in, RsaPublicKey &key, std::string &why) {
  key = RsaPublicKey();
  Value value;
  const StreamStatus status = readStream(in, localKeyType(), kMaxKeyStreamMessage, value, why);
  if (status != StreamStatus::Ok) return status;
  std::vector<uint8_t> modulus;
  bool negative;
  if (!decodeBigInt(value.items[0].bytes, modulus, negative)) {
    why = "N is not a big integer of a known format";
    return StreamStatus::Unreadable;
  }
  if (negative) {
    why = "N is negative";
    return StreamStatus::Unreadable;
  }
  key.modulus = std::move(modulus);
  key.exponent = value.items[1].integer;
  return StreamStatus::Ok;
}

}  // namespace posting::records
