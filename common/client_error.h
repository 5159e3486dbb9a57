// The one error type of the client's start-up and handshake: its text is what
// the program prints on standard error before it ends with exit status 2.
#ifndef CLIENT_CLIENT_ERROR_H
#define CLIENT_CLIENT_ERROR_H

#include <stdexcept>

namespace posting::common {

class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace posting::common

#endif
