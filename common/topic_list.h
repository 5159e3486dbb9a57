// The topic list: the first message of the handshake, one JSON value (an
// array of strings) that the leader sends in a write of its own.
#ifndef CLIENT_TOPIC_LIST_H
#define CLIENT_TOPIC_LIST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_source.h"

namespace posting::common {

// The longest topic list the client follows: 1 MiB from the start of the
// stream to the last byte of the JSON value.
constexpr size_t kTopicListBound = size_t{1} << 20;

// Finds where one JSON value ends in bytes that arrive piece by piece, by
// following strings, escapes and the nesting of arrays and objects; it does
// not check the value's grammar (the decoder does). Not thread-safe.
class JsonValueScanner {
 public:
  enum class State {
    Incomplete,   // more bytes are needed
    Complete,     // the value's last byte has arrived
    Undelimited,  // the first byte after white space opens no string, array or
                  // object: no later byte can close it and it is no list
  };

  // Scans up to n bytes and returns how many belong to the value so far: all n
  // while Incomplete, up to and including the value's last byte once Complete,
  // and up to the offending byte once Undelimited. Bytes fed after the state
  // has left Incomplete are not scanned (0 is returned).
  size_t feed(const uint8_t *data, size_t n);
  State state() const { return state_; }

 private:
  bool scanByte(uint8_t byte);  // true when the byte ends the scan

  State state_ = State::Incomplete;
  bool started_ = false;
  bool inString_ = false;
  bool escaped_ = false;
  size_t depth_ = 0;  // open arrays and objects
};

// The strings of a JSON array of strings held in text[0, n). Anything else
// (text that is not JSON, another kind of value, an array with an element that
// is not a string) gives an empty list.
std::vector<std::string> decodeTopicList(const uint8_t *text, size_t n);

// Throws ClientError saying what keeps text from being the topic list a
// leader sends: exactly one JSON array of strings, nothing after it, within
// kTopicListBound. A leader checks its list with it before it listens.
void checkTopicList(const std::string &text);

// Reads from leaderConn until one JSON value has arrived and returns its
// decoded list. What follows the value in the same read is discarded; when
// the first bytes open no string, array or object, the list is empty and
// nothing more is read. Throws ClientError when the stream ends or fails
// before the value is complete, or when the value runs past kTopicListBound.
std::vector<std::string> receiveTopicList(ByteSource &leaderConn);

}  // namespace posting::common

#endif
