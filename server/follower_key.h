// The follower's RSA key, which clients pin by its fingerprint: made once
// into its state folder and kept across restarts.
#ifndef SERVER_FOLLOWER_KEY_H
#define SERVER_FOLLOWER_KEY_H

#include "posting/common/openssl_ptr.h"
#include "state_folder.h"

namespace posting::server {

// The key's file in the state folder: PEM, PKCS#8, unencrypted, mode 0600.
constexpr const char *kFollowerKeyFile = "follower.key";

// The follower's key in folder, made there first when the folder has none
// (common::generateRsaKeyPair). Throws std::runtime_error when the file is
// not private (StateFolder::read) or holds no RSA private key, or the key
// cannot be made or written.
common::PkeyPtr followerKey(const StateFolder &folder);

}  // namespace posting::server

#endif
