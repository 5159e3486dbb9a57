/*
 * dpf.h: public interface of the DPF and write-audit library.
 *
 * Plain C (C11) and C++. Every value is a uint128_t passed by value; every
 * record travels as a byte buffer holding 16-byte little-endian blocks (low
 * 64-bit word first). Sizes, rows and counts are int. Checking functions
 * return 1 when the check passes and 0 when it fails. Failures of the
 * cipher, digest or random layer print one fixed line on standard output.
 *
 * The functions that make keys, proofs or other values for another party
 * (genDPF, prepQuery, clientGenProof, prepAudit, clientRowTagCorrection,
 * prepRowTag, clientVerify, riposteClientVerify, serverRowTagDigest) fail
 * closed: when a random block could not be drawn or a cipher step failed on
 * their way, they make nothing from what the failure left, whose values
 * another party could recompute (the other key, the row), and hand out NULL
 * or zero outputs as each says. The others go on after the line, and their
 * results are then meaningless.
 *
 * Threads: the field and bit functions are pure, and getRandomBlock may be
 * called from any thread. A cipher context is used by one thread at a time:
 * give each thread its own (dpfNewPrgContext). The bridge's `ctx` and
 * `position` are process-wide and unguarded.
 *
 * Buffers that a function allocates for its caller (DPF keys, digests) are
 * released with free(); all other buffers belong to the caller.
 */
#ifndef DPF_DPF_H
#define DPF_DPF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* __extension__ keeps -pedantic quiet about the compiler's 128-bit type. */
__extension__ typedef unsigned __int128 uint128_t;

/* OpenSSL's cipher context, opaque here. */
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

#if defined(__GNUC__) || defined(__clang__)
#define DPF_WARN_UNUSED_RESULT __attribute__((warn_unused_result))
#else
#define DPF_WARN_UNUSED_RESULT
#endif

/* Marks what the shared library exports: exactly what this header declares. */
#ifndef DPF_EXPORT
#if defined(__GNUC__) || defined(__clang__)
#define DPF_EXPORT __attribute__((visibility("default")))
#else
#define DPF_EXPORT
#endif
#endif

/* ---- Version -------------------------------------------------------- */

/* The version of this header; dpf_version() gives the library's. */
#define DPF_VERSION_MAJOR 0
#define DPF_VERSION_MINOR 1
#define DPF_VERSION_PATCH 0
#define DPF_VERSION_STRING "0.1.0"

/* The library's version as "MAJOR.MINOR.PATCH". */
DPF_EXPORT const char *dpf_version(void);

/* ---- Sizes ---------------------------------------------------------- */

#define DPF_BLOCK_BYTES 16
/* Largest level count a key may carry; the domain then has 2^128 points. */
#define DPF_MAX_LEVELS 128
/* Length of a key for n levels and d data bytes. */
#define DPF_KEY_BYTES(n, d) (18 * ((n) + 1) + (d))
/* The bridge always makes 128-level keys: 2322 + data bytes. */
#define DPF_QUERY_OVERHEAD_BYTES DPF_KEY_BYTES(DPF_MAX_LEVELS, 0)
/* Sketch proof records. */
#define DPF_PROOF_SHARE_BYTES 160
#define DPF_ANSWER_BYTES 96
/* SHA-256 digest of the masked-digest audit. */
#define DPF_DIGEST_BYTES 32
/* Largest dbSize whose byte length dbSize * 16 fits a signed 32-bit int. */
#define DPF_MAX_MASKED_ROWS 134217727
/* A seed (prepAudit, the sketch and layered audits), and each of the
 * sketch's m and c: one block. */
#define DPF_SEED_BYTES 16
#define DPF_SKETCH_M_BYTES 16
#define DPF_SKETCH_C_BYTES 16
/* evalDPF's data share: dataSize rounded up to a multiple of 16 (0 for 0). */
#define DPF_DATA_SHARE_BYTES(d) ((d) > 0 ? (((d) - 1) | 15) + 1 : 0)
/* evalDPFRange's data shares for rows rows. */
#define DPF_RANGE_SHARES_BYTES(rows, d) ((size_t)(rows) * DPF_DATA_SHARE_BYTES(d))
/* A vector of rows blocks (the audits' vectors, evalDPFRange's seeds). */
#define DPF_ROWS_BYTES(rows) ((size_t)(rows) * DPF_BLOCK_BYTES)
/* Layered audit for L layers: clientVerify's bits and combined values,
 * serverVerify's per-layer pairs. */
#define DPF_LAYER_BITS_BYTES(L) (L)
#define DPF_LAYER_VALUES_BYTES(L) (16 * (L))
#define DPF_LAYER_PAIRS_BYTES(L) (32 * (L))

/* ---- Blocks and arithmetic modulo P = 2^128 - 159 ------------------- */

/* input with bit 0 flipped. */
DPF_EXPORT uint128_t dpf_reverse_lsb(uint128_t input);
/* Bit 0 of input: 0 or 1. */
DPF_EXPORT uint128_t dpf_lsb(uint128_t input);
/* input with bit 0 cleared. */
DPF_EXPORT uint128_t dpf_set_lsb_zero(uint128_t input);
/* Bit number n - b of x; callers keep 0 <= n - b <= 127. */
DPF_EXPORT int getbit(uint128_t x, int n, int b);

/* Sum modulo P; exact for operands below P (see the tests for larger ones). */
DPF_EXPORT uint128_t addModP(uint128_t in1, uint128_t in2);
/* in1 - in2 modulo P; exact for operands below P. */
DPF_EXPORT uint128_t subModP(uint128_t in1, uint128_t in2);
/* Product modulo P; exact for all operands. */
DPF_EXPORT uint128_t multModP(uint128_t in1, uint128_t in2);

/* Prints the 128 bits of input, bit 0 first, then a newline. */
DPF_EXPORT void print_block(uint128_t input);
/* Prints the 64 low bits of input (below 2^64), bit 0 first, no newline. */
DPF_EXPORT void _output_bit_to_bit(uint128_t input);

/* ---- Cipher context, randomness, PRG, PRF, digest ------------------- */

/*
 * The PRG key is a system-wide setting that every party must share. It is
 * read once per process from the environment variable DPF_PRG_KEY (32 hex
 * digits, the 16 key bytes); unset, it is the system's default key. Any
 * other value makes no key: no PRG context can then be made from it.
 */

#define DPF_PRG_KEY_BYTES 16

/* A new PRG context: AES-128-ECB under the PRG key, no padding, for one
 * thread at a time. NULL when it cannot be made: a malformed DPF_PRG_KEY
 * prints "invalid DPF_PRG_KEY setting (want 32 hex digits); no PRG context
 * made". Released with dpfFreePrgContext. */
DPF_EXPORT EVP_CIPHER_CTX *dpfNewPrgContext(void);
/* The same under the DPF_PRG_KEY_BYTES bytes of key, whatever DPF_PRG_KEY
 * holds. NULL when it cannot be made. */
DPF_EXPORT EVP_CIPHER_CTX *dpfNewPrgContextWithKey(const uint8_t key[DPF_PRG_KEY_BYTES]);
/* Releases a context of dpfNewPrgContext(WithKey); NULL is ignored. */
DPF_EXPORT void dpfFreePrgContext(EVP_CIPHER_CTX *c);

/* Sets the bridge's process-wide PRG context `ctx` to dpfNewPrgContext()
 * (so NULL when that fails). Run once, before any call that uses `ctx`. */
DPF_EXPORT void initializeCipher(void);

/* The next block of the process's random-block source, from any thread:
 * AES-128 with fast key erasure under a first key from RAND_bytes, so blocks
 * once handed out cannot be recomputed from the process's memory. A child of
 * fork draws under a key of its own and never repeats its parent's blocks.
 * When no block can be made (RAND_bytes or the cipher fails) it prints a
 * line and returns 0, never a block under a predictable key; the next call
 * tries again. The value is not reduced modulo P. */
DPF_EXPORT uint128_t getRandomBlock(void);

/* The DPF's length-doubling generator: the left and right child seeds of
 * input (bit 0 cleared) and their control bits. Bit 0 of input is ignored. */
DPF_EXPORT void dpfPRG(EVP_CIPHER_CTX *ctx, uint128_t input, uint128_t *output1,
                       uint128_t *output2, int *bit1, int *bit2);

/* Seed-derived pseudo-random function. Writes a field element below P, or,
 * for count = -1, the first raw block. */
DPF_EXPORT void PRF(EVP_CIPHER_CTX *ctx, uint128_t seed, int layer, int count,
                    uint128_t *output);

/* SHA-256 of message into a new 32-byte buffer (*digest, released with
 * free); *digest_len receives 32. */
DPF_EXPORT void digest_message(const unsigned char *message, size_t message_len,
                               unsigned char **digest, unsigned int *digest_len);

/* ---- Distributed point function ------------------------------------- */

/*
 * Key layout for n levels and D data bytes (DPF_KEY_BYTES(n, D) bytes):
 * byte 0 n; bytes 1-16 root seed; byte 17 root control bit (0 in k0, 1 in
 * k1); for level j = 0 .. n-1 at 18 + 18j: 16-byte seed correction, left and
 * right bit corrections; at 18(n + 1): the D-byte data correction word.
 */

/* Generates a key pair for the point function that is `data` (dataSize
 * bytes) at `index` over 2^domainSize points. *k0 and *k1 receive new keys
 * of DPF_KEY_BYTES(domainSize, dataSize) bytes, which belong to the caller
 * (released with free). Both are NULL, and no key exists, when none could
 * be made: a domainSize outside 0..128 or a negative dataSize, a root seed
 * the random source could not draw, or a failed cipher step (ctx NULL
 * among them), each after its line. */
DPF_EXPORT void genDPF(EVP_CIPHER_CTX *ctx, int domainSize, uint128_t index, int dataSize,
                       const uint8_t *data, uint8_t **k0, uint8_t **k1);

/* Evaluates key k at x: returns the seed reached and writes the data share,
 * dataSize rounded up to a multiple of 16 bytes, to dataShare. The key must
 * hold DPF_KEY_BYTES(k[0], dataSize) bytes. A key whose level count exceeds
 * 128 prints "invalid dpf key", reads nothing more, writes nothing and
 * returns 0. Keys from an untrusted party go through checkDPFKey first. */
DPF_EXPORT uint128_t evalDPF(EVP_CIPHER_CTX *ctx, const uint8_t *k, uint128_t x,
                             int dataSize, uint8_t *dataShare);

/* Checks a received key before evaluation: 1 when keyLen bytes at k form a
 * well-formed key with levels levels (0..128) and dataSize data bytes (every
 * control bit byte 0 or 1), 0 otherwise. Pass levels = -1 to accept any
 * level count. k may be NULL only when keyLen is 0. */
DPF_EXPORT int checkDPFKey(const uint8_t *k, int keyLen, int levels,
                           int dataSize) DPF_WARN_UNUSED_RESULT;

/* ---- Range evaluation (servers) ------------------------------------- */

/* Evaluates key k at every row x with lo <= x < hi (the point x, high bits
 * 0): seedsOut[x - lo] receives what evalDPF returns there, and, when
 * dataSharesOut is not NULL, the R bytes at dataSharesOut + (x - lo) * R
 * receive its data share (R = dataSize rounded up to a multiple of 16). Any
 * split of a range into sub-ranges gives the same values. Writes nothing
 * unless 0 <= lo < hi; a key whose level count exceeds 128 prints "invalid
 * dpf key" and writes nothing. Same key and ctx requirements as evalDPF
 * (ctx used by one caller at a time); allocates per call a working buffer
 * of at most 16 KiB and a copy of the data correction word. Row numbers are
 * not secret here: the running time depends on lo and hi. */
DPF_EXPORT void evalDPFRange(EVP_CIPHER_CTX *ctx, const uint8_t *k, int lo, int hi,
                             int dataSize, uint128_t *seedsOut, uint8_t *dataSharesOut);

/* evalDPFRange with the range split over up to numThreads threads (the
 * calling thread is one of them; numThreads < 1 counts as 1; at most one
 * thread per 1024 rows). Each other thread works with its own copy of ctx,
 * made before any thread starts; if a copy cannot be made, or a thread
 * cannot be started, the work runs on the threads there are. The output is
 * the same for every thread count. Returns when all are done. */
DPF_EXPORT void evalDPFRangeThreads(EVP_CIPHER_CTX *ctx, const uint8_t *k, int lo, int hi,
                                    int dataSize, uint128_t *seedsOut,
                                    uint8_t *dataSharesOut, int numThreads);

/* Applies key k's write to a table: for every row x with lo <= x < hi, the
 * first dataSize bytes of k's data share at x (as evalDPFRange gives it) are
 * XORed into the dataSize bytes at table + (x - lo) * dataSize. The table
 * holds rows lo..hi-1 back to back and belongs to the caller. The shares are
 * never stored beyond a working buffer of at most 16 KiB; the XOR goes a
 * word at a time. Writes nothing unless 0 <= lo < hi and dataSize > 0; a key
 * whose level count exceeds 128 prints "invalid dpf key", is read no
 * further and changes nothing. Same key and ctx requirements as evalDPF
 * (ctx used by one caller at a time); allocates per call about 50 KiB of
 * working memory. */
DPF_EXPORT void evalDPFRangeXor(EVP_CIPHER_CTX *ctx, const uint8_t *k, int lo, int hi,
                                int dataSize, uint8_t *table);

/* evalDPFRangeXor for numKeys keys (keys[i] each a key as above, none NULL)
 * in one pass over the table: the rows are taken a block at a time and every
 * key's share is applied to a block while it is in cache, up to 16 keys per
 * pass (more keys take more passes). A key whose level count exceeds 128
 * prints "invalid dpf key" and is skipped; the others still apply. The rows
 * are split over up to numThreads threads as the threaded server loops
 * below split theirs (one context copy per part; same pool, same rules);
 * each part allocates about 30 KiB per key of a pass. Rows are public: the
 * running time depends on lo, hi and the keys' level counts.
 * The table is the same for every thread count and every order of the
 * keys. Returns when all are done. */
DPF_EXPORT void evalDPFRangeXorKeys(EVP_CIPHER_CTX *ctx, const uint8_t *const *keys,
                                    int numKeys, int lo, int hi, int dataSize,
                                    uint8_t *table, int numThreads);

/* ---- Sketch proof --------------------------------------------------- */

/* Value at r of the line through (0, p0) and (1, p1). */
DPF_EXPORT uint128_t evalLinearR(uint128_t r, uint128_t p0, uint128_t p1);
/* Value at r of the quadratic through (0, h0), (1, h1), (2, h2), exact for
 * every r below P (h0 at r = 0, h1 at r = 1). */
DPF_EXPORT uint128_t evalQuadraticR(uint128_t r, uint128_t h0, uint128_t h1,
                                    uint128_t h2);
/* Client: fills the two 160-byte proof shares for a write of row index whose
 * two shares are aShare (server A) and bShare (server B). When a random
 * block or a cipher step fails, both are left all zero bytes (see
 * prepAudit). */
DPF_EXPORT void clientGenProof(EVP_CIPHER_CTX *ctx, uint128_t seed, int index,
                               uint128_t aShare, uint128_t bShare, uint8_t *outputsAIn,
                               uint8_t *outputsBIn);
/* Server: sketch (m, c) of its dbSize-row vector under the 16-byte seed;
 * m = c = 0 for dbSize <= 0. */
DPF_EXPORT void serverSetupProof(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, int dbSize,
                                 const uint8_t *vectorsIn, uint8_t *mIn, uint8_t *cIn);
/* Server: 96-byte answer from its sketch and its proof share. */
DPF_EXPORT void serverComputeQuery(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn,
                                   const uint8_t *mIn, const uint8_t *cIn,
                                   const uint8_t *proofIn, uint8_t *ansIn);
/* Verifier: 1 when answers A (ans1In) and B (ans2In) pass. */
DPF_EXPORT int serverVerifyProof(const uint8_t *ans1In,
                                 const uint8_t *ans2In) DPF_WARN_UNUSED_RESULT;

/* ---- Layered audit -------------------------------------------------- */

/* Client: per-layer expected position (bits, dbLayers bytes) and combined
 * value (nonZeroVectorsIn, dbLayers * 16 bytes); both all zero bytes when a
 * cipher step fails. */
DPF_EXPORT void clientVerify(EVP_CIPHER_CTX *ctx, uint128_t seed, int index,
                             uint128_t aShare, uint128_t bShare, int dbLayers,
                             uint8_t *bits, uint8_t *nonZeroVectorsIn);
/* Server: folds vectorsIn (dbSize * 16 bytes) in place and writes the
 * per-layer pairs to outVectorsIn (dbLayers * 32 bytes). Made for
 * 2^(dbLayers-1) <= dbSize <= 2^dbLayers; a shorter vector is read as if
 * padded with zero rows, never past its end. */
DPF_EXPORT void serverVerify(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, int dbLayers,
                             int dbSize, uint8_t *vectorsIn, uint8_t *outVectorsIn);
/* Auditor: 1 when every layer passes; prints a report per failing layer.
 * A bits byte other than 0 counts as 1. */
DPF_EXPORT int auditorVerify(int dbLayers, const uint8_t *bits,
                             const uint8_t *nonZeroVectorsIn,
                             const uint8_t *outVectorsAIn,
                             const uint8_t *outVectorsBIn) DPF_WARN_UNUSED_RESULT;

/* ---- Masked-digest audit -------------------------------------------- */

/* Client: SHA-256 of each expected masked vector into new 32-byte buffers
 * (released with free). dbSize above DPF_MAX_MASKED_ROWS, or a failed
 * cipher step, prints a line and sets both to NULL. */
DPF_EXPORT void riposteClientVerify(EVP_CIPHER_CTX *ctx, uint128_t seed, int dbSize,
                                    const uint128_t *va, const uint128_t *vb,
                                    uint8_t **digestA, uint8_t **digestB);
/* Server: masked vector into mVector (dbSize blocks) and the check value.
 * Forms no byte length, so any dbSize works (<= 0: only the check value). */
DPF_EXPORT void riposteServerVerify(EVP_CIPHER_CTX *ctx, uint128_t seed, int dbSize,
                                    const uint128_t *vector, uint128_t *mVector,
                                    uint128_t *cValue);
/* Auditor: 1 when the check values match, exactly one row differs and both
 * digests match; prints one line per failed check and never stops early.
 * A NULL digest never matches. dbSize above DPF_MAX_MASKED_ROWS prints a
 * line and returns 0. */
DPF_EXPORT int riposteAuditorVerify(const uint8_t *digestA, const uint8_t *digestB,
                                    const uint128_t *ma, const uint128_t *mb,
                                    uint128_t ca, uint128_t cb,
                                    int dbSize) DPF_WARN_UNUSED_RESULT;

/* ---- Threaded server loops ----------------------------------------- */

/*
 * The audits' per-row server loops split over up to numThreads threads, the
 * calling thread among them (numThreads < 1 counts as 1, more than
 * DPF_MAX_THREADS as DPF_MAX_THREADS, and no thread gets fewer than a few
 * thousand rows). Each part works with its own copy of ctx, made before any
 * part runs (if a copy cannot be made, all runs on the caller's thread), and
 * the results, the folded vector included, equal the single-threaded
 * function's for every thread count. The extra threads come from a pool
 * that the library starts on first use and keeps until the process ends;
 * between jobs they spin for 50 microseconds before they sleep. Calls
 * from several threads at once are safe (each with its own ctx); a call
 * that finds the pool busy runs on its caller's thread alone. They return
 * when all parts are done.
 */
#define DPF_MAX_THREADS 64

/* serverSetupProof over numThreads threads. */
DPF_EXPORT void serverSetupProofThreads(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn,
                                        int dbSize, const uint8_t *vectorsIn,
                                        uint8_t *mIn, uint8_t *cIn, int numThreads);
/* The sketch of rows lo <= x < hi of a vector, for servers that hold a
 * table in parts: vectorsIn holds those hi - lo rows, and row x takes the
 * weight of global row x. m and c are the residues modulo P of the plain
 * and the weighted sum, so the parts of any split of 0..dbSize-1 add up
 * (addModP) to the sketch of the whole, which is serverSetupProof's whenever
 * every row is below P (a DPF output is not with probability 159/2^128).
 * m = c = 0 unless 0 <= lo < hi. Threads as above. */
DPF_EXPORT void serverSetupProofRange(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn,
                                      int lo, int hi, const uint8_t *vectorsIn,
                                      uint8_t *mIn, uint8_t *cIn,
                                      int numThreads);
/* serverVerify over numThreads threads: each layer's rows are split. */
DPF_EXPORT void serverVerifyThreads(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn,
                                    int dbLayers, int dbSize, uint8_t *vectorsIn,
                                    uint8_t *outVectorsIn, int numThreads);
/* riposteServerVerify over numThreads threads. */
DPF_EXPORT void riposteServerVerifyThreads(EVP_CIPHER_CTX *ctx, uint128_t seed,
                                           int dbSize, const uint128_t *vector,
                                           uint128_t *mVector, uint128_t *cValue,
                                           int numThreads);

/* ---- Row-tag audit (the rounds' write audit) ------------------------ */

/*
 * Sound against a client that makes its keys and messages as it likes: the
 * servers accept only when, except with negligible probability, the two
 * keys' outputs differ in at most one row, and the audit tells neither
 * server anything about the row. Each server tags each row with a
 * pseudo-random function, keyed by the write's audit seed, of the row
 * number, the leaf seed and the final control bit; the client sends one
 * correction (the XOR of the two tags at its row) that the server whose
 * bit is 1 applies; each server folds its corrected tags into a digest with
 * weights from a fold seed that the client never sees, and the digests are
 * compared. The audit seed must be drawn after both keys are fixed, the
 * fold seed after the correction is. Both keys must have been checked with
 * checkDPFKey. PROTOCOL.md gives the bytes and the argument.
 */
#define DPF_ROW_TAG_CORRECTION_BYTES 16
#define DPF_ROW_TAG_DIGEST_BYTES 16

/* Client: the 16-byte correction for keys keyA and keyB, written at row
 * index, under the 16-byte audit seed seedIn; 1 when it is made. Constant
 * time in index and in the keys' secrets on the AES instructions. A key
 * whose level count exceeds 128 (after "invalid dpf key") or a failed cipher
 * step gives 0 and a zero correction. */
DPF_EXPORT int clientRowTagCorrection(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, int index,
                                      const uint8_t *keyA, const uint8_t *keyB,
                                      uint8_t *correctionOut) DPF_WARN_UNUSED_RESULT;
/* Server: the digest of key k's rows lo <= x < hi (global row numbers) into
 * the 16-byte digestOut: any split of 0..dbSize-1 into ranges gives parts
 * that rowTagDigestCombine adds up to the whole table's digest (0 for an
 * empty range). seedIn is the audit seed, foldSeedIn the fold seed,
 * correctionIn the client's correction (16 bytes each). Returns 1; 0,
 * writing nothing, for a key whose level count exceeds 128 (after printing
 * "invalid dpf key"), unless 0 <= lo <= hi, or when a cipher step fails
 * (tags it did not make would be plain functions of the key's leaf seeds).
 * Uses ctx as evalDPFRange does. */
DPF_EXPORT int serverRowTagDigest(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn,
                                  const uint8_t *foldSeedIn, const uint8_t *correctionIn,
                                  const uint8_t *k, int lo, int hi,
                                  uint8_t *digestOut) DPF_WARN_UNUSED_RESULT;
/* serverRowTagDigest over numThreads threads, as the threaded loops below;
 * the same digest for every thread count. */
DPF_EXPORT int serverRowTagDigestThreads(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn,
                                         const uint8_t *foldSeedIn,
                                         const uint8_t *correctionIn, const uint8_t *k,
                                         int lo, int hi, uint8_t *digestOut,
                                         int numThreads) DPF_WARN_UNUSED_RESULT;
/* serverRowTagDigestThreads for numKeys pending writes in one pass over the
 * rows: each run of rows takes the leaves, tags and fold of up to 16 keys
 * before the next run. Write i is keys[i] with the 16-byte audit seed,
 * fold seed and correction at seedsIn, foldSeedsIn and correctionsIn +
 * 16 * i; madeOut[i] receives what serverRowTagDigestThreads returns for
 * it, and digestsOut + 16 * i, written only where madeOut[i] is 1, the
 * same digest (a key over 128 levels prints "invalid dpf key", as there).
 * Returns how many digests were made. The arrays (numKeys entries, 16
 * bytes each for the blocks) belong to the caller and are read or written
 * only during the call; threads, and ctx, as serverRowTagDigestThreads. */
DPF_EXPORT int serverRowTagDigestKeys(EVP_CIPHER_CTX *ctx, const uint8_t *const *keys, int numKeys,
                                      const uint8_t *seedsIn, const uint8_t *foldSeedsIn,
                                      const uint8_t *correctionsIn, int lo, int hi,
                                      uint8_t *digestsOut, int *madeOut, int numThreads);
/* The digest of two disjoint row ranges from theirs (addition modulo P);
 * digestOut may be either input. */
DPF_EXPORT void rowTagDigestCombine(const uint8_t *partAIn, const uint8_t *partBIn,
                                    uint8_t *digestOut);
/* Verifier: 1 when server A's and server B's whole-table digests are equal
 * (compared in constant time), 0 otherwise. */
DPF_EXPORT int serverRowTagVerify(const uint8_t *digestAIn,
                                  const uint8_t *digestBIn) DPF_WARN_UNUSED_RESULT;

/* ---- Client bridge -------------------------------------------------- */

/* The bridge's PRG context (set by initializeCipher) and the row of the
 * most recent prepQuery. Process-wide and unguarded. */
DPF_EXPORT extern EVP_CIPHER_CTX *ctx;
DPF_EXPORT extern uint128_t position;

/* Draws a row uniformly from 0..dbSize-1 (RAND_bytes) and makes a 128-level
 * key pair writing dataToWrite there. *querySize receives each key's length.
 * A dbSize below 1, a dataSize outside 0..INT_MAX-2322, a failed RAND_bytes
 * or keys that genDPF could not make print a line and hand out no key (both
 * NULL, size 0, position unchanged). */
DPF_EXPORT void prepQuery(int dbSize, const uint8_t *dataToWrite, int dataSize,
                          int *querySize, uint8_t **dpfQueryA, uint8_t **dpfQueryB);
/* Makes the two 160-byte proof shares for the latest prepQuery's keys (of
 * any data length; their data bytes are not read). NULL keys, or a random
 * block or cipher step that fails on the way, make no proof: both shares are
 * then all zero bytes (a made share B is ten fresh random blocks, all zero
 * with probability 2^-1280), after a line. */
DPF_EXPORT void prepAudit(const uint8_t *seed, uint8_t *outputsA, uint8_t *outputsB,
                          const uint8_t *dpfQueryA, const uint8_t *dpfQueryB);

/* The row-tag correction (DPF_ROW_TAG_CORRECTION_BYTES) for the latest
 * prepQuery's keys under the write's 16-byte audit seed: 1 when it is made,
 * 0 (correction zero, after a line) for NULL keys and as
 * clientRowTagCorrection. */
DPF_EXPORT int prepRowTag(const uint8_t *seed, uint8_t *correctionOut,
                          const uint8_t *dpfQueryA,
                          const uint8_t *dpfQueryB) DPF_WARN_UNUSED_RESULT;

/* ---- Self-test ------------------------------------------------------ */

/* Runs the DPF and two audits end to end and times them; always returns 0. */
DPF_EXPORT int dpf_tests(void);

#ifdef __cplusplus
}
#endif

#endif /* DPF_DPF_H */
