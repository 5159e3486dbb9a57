// The client's pins of the followers' keys: fingerprints as openssl prints
// them, the pins file's forms, and every refusal before anything is sealed.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "posting/common/client_error.h"
#include "posting/common/key_pins.h"
#include "posting/common/rsa_key.h"
#include "test_support.h"

using namespace posting;

namespace {

namespace fs = std::filesystem;
using Keys = std::vector<records::RsaPublicKey>;

// A fixed key and what `openssl pkey -pubin -outform DER | sha256sum` prints
// for it.
const char *const kKnownPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAv1lp3yaW0FM5efykLrdA\n"
    "ciYrJ7s96jdfGpfiXbAlrC9Ir5QCAi3hkqsUTqybC6be8FwoUznZKlHwSBcuN9uy\n"
    "j1Iw0AJDKilO1/wRJAHwk+wIxGiOtncmgApohuPjr9t55B8w2XsvZ+KTpGBHOi9V\n"
    "omy/y9vepmUwrjuqNpXU8mWiSakSwGQkD1IqE8b65A62zOAW7E0zHkb9ka6eC3H3\n"
    "hpWi+LCiL65RtBeQCSghwIfDXk+wM8bVlVFs6AmJdh69xPKHI+z+Mwo47Ixrtex5\n"
    "Iw9+Azw1gNPRR2U5bW4ziI9hSDhuz4fKT1pjpjou83P/T/gfY/lS1eA3dfIhyvkO\n"
    "IwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
// The modulus of kKnownPem's key as 256 big-endian bytes in hex. With exponent 65537 it rebuilds
// that key without the PEM parser, so the fingerprint can be reached by two independent routes.
// The top byte bf has its high bit set, which makes this a full 2048-bit modulus.
const char *const kKnownModulus =
    "bf5969df2696d0533979fca42eb74072262b27bb3dea375f1a97e25db025ac2f"
    "48af9402022de192ab144eac9b0ba6def05c285339d92a51f048172e37dbb28f"
    "5230d002432a294ed7fc112401f093ec08c4688eb67726800a6886e3e3afdb79"
    "e41f30d97b2f67e293a460473a2f55a26cbfcbdbdea66530ae3baa3695d4f265"
    "a249a912c064240f522a13c6fae40eb6cce016ec4d331e46fd91ae9e0b71f786"
    "95a2f8b0a22fae51b41790092821c087c35e4fb033c6d595516ce80989761ebd"
    "c4f28723ecfe330a38ec8c6bb5ec79230f7e033c3580d3d14765396d6e33888f"
    "6148386ecf87ca4f5a63a63a2ef373ff4ff81f63f952d5e03775f221caf90e23";
// Lowercase, 64 digits, no separators: the exact text that keyFingerprint must return and that
// parsePinnedKeys must give for a PEM block.
const char *const kKnownFingerprint = "756760514154e5b1bbd30e726a14a42aba87950dfb72986c39ba78f943597238";

std::string pemOf(const records::RsaPublicKey &key) {
  const common::PkeyPtr pkey = common::rsaKeyFrom(key);
  BIO *out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(out, pkey.get());
  char *data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  // The data belongs to the BIO and has no terminating null, so it is copied by length, and before
  // BIO_free releases it.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  return pem;
}

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast through unsigned char. Digits pass through unchanged.
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What the check says: empty when it lets the keys through.
std::string refusal(const std::string &pinsPath, const Keys &keys) {
  try {
    common::requirePinnedFollowerKeys(pinsPath, keys);
    // An empty string stands for acceptance here. Only ClientError counts as a refusal; another
    // exception type escapes and fails the test.
    return "";
  } catch (const common::ClientError &error) {
    return error.what();
  }
}

TEST(KeyFingerprint, IsSha256OverTheSubjectPublicKeyInfoAsOpensslPrintsIt) {
  const records::RsaPublicKey key{testing_support::fromHex(kKnownModulus), 65537};
  EXPECT_EQ(common::keyFingerprint(key), kKnownFingerprint);
  EXPECT_EQ(common::parsePinnedKeys(kKnownPem, "pins"), std::vector<std::string>{kKnownFingerprint});
}

TEST(ParsePinnedKeys, TakesFingerprintsCommentsAndPemBlocksAndRefusesAnythingElse) {
  const std::string fp = kKnownFingerprint;
  const struct {
    std::string text;
    std::vector<std::string> pins;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"\n  \n# follower of the north\n" + fp + "\n", {fp}, ""},
      {upper(fp) + "  -\r\n", {fp}, ""},
      {fp + "\tserver B\n" + kKnownPem, {fp, fp}, ""},
      {"  " + std::string(kKnownPem), {fp}, ""},
      {fp.substr(1) + "\n", {}, "pins, line 1: neither a SHA-256 fingerprint"},
      {fp + "0\n", {}, "pins, line 1: neither"},
      {"# ok\n" + fp.substr(0, 63) + "g\n", {}, "pins, line 2: neither"},
      {"sha256:" + fp + "\n", {}, "pins, line 1: neither"},
      {"-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n", {}, "pins, line 1: the PEM block"},
      {"\n-----BEGIN PUBLIC KEY-----\nMIIBIjAN\n", {}, "pins, line 2: a PEM block with no end"},
      {"-----BEGIN RSA PUBLIC KEY-----\n", {}, "pins, line 1: neither"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> pins;
    std::string error;
    try {
      pins = common::parsePinnedKeys(c.text, "pins");
    } catch (const common::ClientError &e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(pins, c.pins);
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test; anything else
      // gives npos. The rest of the message stays free to change.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
}

// The tests share one directory and one set of keys, made once because generating RSA keys is
// slow. The keys must stay unmodified: a test that needs a variant copies one first.
class RequirePinnedFollowerKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the six X's, so the pattern must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/key-pins-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    // The accessors below rely on this order: a, b, then the 1024-bit key. The default size must
    // be at least 2048 bits, or a() would be refused even when pinned.
    keys_ = new Keys{common::publicKeyOf(common::generateRsaKeyPair().get()),
                     common::publicKeyOf(common::generateRsaKeyPair().get()),
                     common::publicKeyOf(common::generateRsaKeyPair(1024).get())};
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete keys_;
  }
  static const records::RsaPublicKey &a() { return keys_->at(0); }
  static const records::RsaPublicKey &b() { return keys_->at(1); }
  static const records::RsaPublicKey &short1024() { return keys_->at(2); }
  // The newline lets pins be joined with + into a file of several lines.
  static std::string pin(const records::RsaPublicKey &key) { return common::keyFingerprint(key) + "\n"; }
  static std::string pinsFile(const std::string &text) {
    const std::string path = *dir_ + "/pins";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Each call overwrites the same file, so only the latest text can be
    // checked.
    std::ofstream(path) << text;
    return path;
  }

  static std::string *dir_;
  static Keys *keys_;
};

std::string *RequirePinnedFollowerKeys::dir_ = nullptr;
Keys *RequirePinnedFollowerKeys::keys_ = nullptr;

TEST_F(RequirePinnedFollowerKeys, PassesOnlyStrongDistinctKeysThatThePinsFileNames) {
  const records::RsaPublicKey leader{};  // server 0's key is never used
  // Both variants are copies of a() with one property spoiled, so each remaining property still
  // passes its check.
  records::RsaPublicKey exponent3 = a(), even = a();
  exponent3.exponent = 3;
  // The modulus is big-endian, so its last byte holds the lowest bit. Clearing that bit makes the
  // number even and leaves its length alone.
  even.modulus.back() &= 0xfe;
  // Positions in keys are the server numbers in the messages, with the leader at 0. The short,
  // exponent 3, even and repeated keys are all pinned, so their refusals can come only from the
  // checks that a pin does not override.
  const struct {
    const char *what;
    std::string pins;
    Keys keys;
    std::string error;  // the start of the refusal; empty: passes
  } cases[] = {
      {"one follower, pinned", pin(a()), {leader, a()}, ""},
      {"two followers, both pinned", pin(b()) + "# and\n" + pin(a()), {leader, a(), b()}, ""},
      {"pinned by its PEM public key", pemOf(a()), {leader, a()}, ""},
      {"a substituted key", pin(a()), {leader, b()},
       "the key of server 1 (SHA-256 " + common::keyFingerprint(b()) + ") is not pinned in FOLLOWER_KEYS_FILE "},
      {"the second follower substituted", pin(a()), {leader, a(), b()}, "the key of server 2 (SHA-256 "},
      {"an empty pins file", "", {leader, a()}, "the key of server 1 (SHA-256 "},
      {"a short key, pinned", pin(short1024()), {leader, short1024()},
       "the key of server 1 has 1024 bits, fewer than 2048: refused whatever FOLLOWER_KEYS_FILE pins"},
      {"exponent 3", pin(exponent3), {leader, exponent3},
       "the key of server 1 has the exponent 3, not 65537: refused whatever FOLLOWER_KEYS_FILE pins"},
      {"an even modulus", pin(even), {leader, even}, "the key of server 1 has an even modulus: refused whatever"},
      {"two followers with one key, pinned", pin(a()), {leader, a(), a()},
       "servers 1 and 2 sent the same key: refused whatever FOLLOWER_KEYS_FILE pins"},
      {"an unreadable key", pin(a()), {leader, a(), {}}, "cannot seal for server 2: its key stream could not be read"},
      {"a malformed pins file", pin(a()) + "not a pin\n", {leader, a()}, "FOLLOWER_KEYS_FILE "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The file is rewritten for each row just before the check reads it, so no pins carry over
    // from the row before.
    const std::string error = refusal(pinsFile(c.pins), c.keys);
    if (c.error.empty()) EXPECT_EQ(error, "");
    else EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

TEST_F(RequirePinnedFollowerKeys, RefusesWhenThePinsFileIsUnsetOrUnreadable) {
  // The follower's key is a sound one, which leaves the pins file as the only reason to refuse.
  const Keys keys = {{}, a()};
  EXPECT_EQ(refusal("", keys).rfind("FOLLOWER_KEYS_FILE is not set", 0), 0u) << refusal("", keys);
  // The second path is the directory itself. On Linux a directory can be opened for reading and
  // only the read fails, so this covers a later failure than the missing file does.
  for (const std::string &path : {*dir_ + "/missing", *dir_}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(refusal(path, keys).rfind("cannot read FOLLOWER_KEYS_FILE " + path + ": ", 0), 0u)
        << refusal(path, keys);
  }
}

}  // namespace
