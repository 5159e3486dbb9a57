// The follower's RSA key, which clients pin by its fingerprint: made once
// into its state folder and kept across restarts.
#ifndef SERVER_FOLLOWER_KEY_H
#define SERVER_FOLLOWER_KEY_H

#include "openssl_ptr.h"
#include "state_folder.h"

namespace devserver {

// The key's file in the state folder: PEM, PKCS#8, unencrypted, mode 0600.
constexpr const char *kFollowerKeyFile = "follower.key";

// The follower's key in folder, made there first when the folder has none
// (client::generateRsaKeyPair). Throws std::runtime_error when the file is
// not private (StateFolder::read) or holds no RSA private key, or the key
// cannot be made or written.
client::PkeyPtr followerKey(const StateFolder &folder);

}  // namespace devserver

#endif
