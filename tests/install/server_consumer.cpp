// A server author's program against the installed server library: a share
// of the table refuses a malformed key, takes and audits a genuine one
// (made with the library); with both keys of the pair applied, one share
// holds the written row and nothing else.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <dpf/dpf.h>

#include "posting/server/server_share.h"

using namespace posting;

int main() {
  constexpr int kRows = 64;
  constexpr int kDataLen = 160;
  server::ServerShare share(kRows, kDataLen, 2);
  const std::vector<uint8_t> junk(DPF_KEY_BYTES(DPF_MAX_LEVELS, kDataLen), 2);
  if (share.takeKey(1, junk.data(), junk.size())) return std::puts("a malformed key was taken"), 1;
  EVP_CIPHER_CTX *prg = dpfNewPrgContext();
  const std::vector<uint8_t> row(kDataLen, 0x5a);
  uint8_t *keyA = nullptr, *keyB = nullptr;
  genDPF(prg, DPF_MAX_LEVELS, 9, kDataLen, row.data(), &keyA, &keyB);
  const size_t keyLen = DPF_KEY_BYTES(DPF_MAX_LEVELS, kDataLen);
  std::vector<uint8_t> proof(DPF_PROOF_SHARE_BYTES + DPF_ROW_TAG_CORRECTION_BYTES, 0);
  const uint8_t seed[DPF_BLOCK_BYTES] = {1}, foldSeed[DPF_BLOCK_BYTES] = {2};
  server::ServerShare::Audit audit;
  const bool taken = share.takeKey(1, keyA, keyLen) && share.takeKey(2, keyB, keyLen);
  const bool audited = share.audit(1, seed, foldSeed, proof.data(), proof.size(), audit);
  share.settle({{1, true}, {2, true}});
  std::free(keyA);
  std::free(keyB);
  dpfFreePrgContext(prg);
  const std::vector<uint8_t> &table = share.table();
  std::vector<uint8_t> expected(table.size(), 0);
  std::copy(row.begin(), row.end(), expected.begin() + 9 * kDataLen);
  if (!taken || !audited || table != expected) return std::puts("the write went wrong"), 1;
  return 0;
}
