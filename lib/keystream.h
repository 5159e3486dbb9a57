// Key streams: one RSA public key record `PublicKey` (fields N, a big
// integer, and E, a signed integer) in the self-describing binary encoding,
// carrying its own type definitions.
#ifndef LIB_KEYSTREAM_H
#define LIB_KEYSTREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_reader.h"

namespace posting::records {

struct RsaPublicKey {
  std::vector<uint8_t> modulus;  // big-endian magnitude, no leading zero byte
  int64_t exponent = 0;
};

// The three messages of a key stream (record definition, definition of the
// externally encoded big integer, value): 320 bytes for a 2048-bit modulus.
std::vector<uint8_t> encodeKeyStream(const RsaPublicKey &key);

enum class StreamStatus {
  Ok,          // key filled (fields the value leaves out stay zero)
  Unreadable,  // the stream was followed to the end of its value, but the key
               // could not be understood; key is left empty
  Broken,      // the stream cannot be followed (end of stream, read error, a
               // message length beyond the decoder's bounds); stop reading
};

// Reads one key stream with a fresh decoding state: type definitions until
// the value, then the value, and not one byte beyond the value's last byte.
// On anything but Ok, why says what went wrong.
StreamStatus readKeyStream(ByteReader &in, RsaPublicKey &key, std::string &why);

// The longest message a key stream may hold; a longer one makes it Broken.
constexpr size_t kMaxKeyStreamMessage = 64 * 1024;

// How a key stream is laid out, for tests and peers that send keys in other
// shapes than the client does.
struct KeyStreamLayout {
  int64_t firstTypeId = 65;             // number of the record type; the big
                                        // integer type takes the next two
  std::string recordName = "PublicKey";
  bool extraFields = false;             // adds a text field "Comment" before N
                                        // and a list of texts "Tags" before E
};

// A key stream laid out as layout says; the defaults give encodeKeyStream's
// bytes. The modulus's leading zero bytes are dropped.
std::vector<uint8_t> encodeKeyStream(const RsaPublicKey &key, const KeyStreamLayout &layout);

}  // namespace posting::records

#endif
