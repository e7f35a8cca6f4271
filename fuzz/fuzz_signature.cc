// Arbitrary files as signed packages: the trailer parser, the search for
// the trailer after the last component, and the Ed25519 check against two
// trusted keys; also the public key file parser on the same bytes.
//
// Oracle: a file is accepted only when it is exactly what our signer makes
// with one of the keys (Ed25519 signatures are deterministic), so an
// accepted input is re-signed and must come out byte for byte the same.
#include <fcntl.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/crc32.h"
#include "fuzz_support.h"
#include "package/signature.h"

namespace {

uint8_t g_pk[2][kSigPublicKeySize];
uint8_t g_sk[2][kSigSecretKeySize];
UpfwKeyRing g_ring;

void trailer_parser(const uint8_t* data, size_t size) {
  UpfwTrailer t;
  const SignatureError rc = upfw_trailer_decode(data, size, &t);
  if (rc != SignatureError::kNone && rc != SignatureError::kNoTrailer) abort();
  if (rc == SignatureError::kNone) {
    uint8_t again[kSigTrailerSize];
    upfw_trailer_encode(&t, again);
    if (size != kSigTrailerSize || memcmp(again, data, size) != 0) abort();
  }
}

void key_parser(const uint8_t* data, size_t size) {
  uint8_t pk[kSigPublicKeySize];
  if (upfw_public_key_parse(reinterpret_cast<const char*>(data), size, pk) != SignatureError::kNone) return;
  char text[kKeyFileMaxSize];
  upfw_public_key_format(pk, text, sizeof text);
  uint8_t back[kSigPublicKeySize];
  if (upfw_public_key_parse(text, strlen(text), back) != SignatureError::kNone || memcmp(back, pk, sizeof pk) != 0) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  if (sodium_init() < 0) abort();
  for (int k = 0; k < 2; ++k) {
    uint8_t seed[crypto_sign_SEEDBYTES];
    memset(seed, k + 1, sizeof seed);  // the seeds' keys: see make_seeds
    crypto_sign_seed_keypair(g_pk[k], g_sk[k], seed);
    memcpy(g_ring.keys[k].public_key, g_pk[k], kSigPublicKeySize);
    upfw_key_id(g_pk[k], g_ring.keys[k].id);
  }
  g_ring.count = 2;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trailer_parser(data, size);
  if (size >= kSigTrailerSize) trailer_parser(data + size - kSigTrailerSize, kSigTrailerSize);
  key_parser(data, size);

  FuzzWorld world;
  world.fake.write_file(kFuzzPackagePath, std::string(reinterpret_cast<const char*>(data), size));
  const int fd = world.fake.open(kFuzzPackagePath, O_RDONLY, 0);
  if (fd < 0) abort();
  char message[kMessageSize];
  memset(message, 0, sizeof message);
  int signer = -1;
  UpfwComponentCrcs crcs;
  memset(&crcs, 0xA5, sizeof crcs);
  const SignatureError rc = upfw_signature_verify(world.fake, fd, g_ring, message, &signer, &crcs);
  if (crcs.known != (rc == SignatureError::kNone)) abort();
  if (memchr(message, '\0', sizeof message) == nullptr) abort();
  if (result_code(rc) == kSignatureRefused) {
    if (strncmp(message, "Signature check failed: ", 24) != 0) abort();
  } else if (rc == SignatureError::kNone) {
    if (signer < 0 || signer > 1 || message[0] != '\0' || size < kUpfwHeaderSize + kSigTrailerSize) abort();
    const uint64_t signed_length = size - kSigTrailerSize;
    uint8_t raw[kSigTrailerSize];
    if (upfw_signature_create(world.fake, fd, signed_length, g_sk[signer], raw) != SignatureError::kNone) abort();
    if (memcmp(raw, data + signed_length, kSigTrailerSize) != 0) abort();
    // The CRCs taken while hashing are those of the entries' ranges.
    UpfwHeader header;
    upfw_header_decode(data, &header);
    for (int i = 0; i < kUpfwEntryCount; ++i) {
      const UpfwEntry& e = header.entries[i];
      if (crcs.offset[i] != e.offset || crcs.size[i] != e.size) abort();
      if (upfw_entry_has_data(e) && crcs.crc[i] != crc32_update(0, data + e.offset, e.size)) abort();
      // So are the tags: the entry's own bytes prove against its binding.
      if (upfw_entry_has_data(e) && !upfw_binding_holds(crcs.binding[i], data + e.offset, e.size)) abort();
    }
  } else {
    abort();
  }
  world.fake.close(fd);
  return 0;
}
