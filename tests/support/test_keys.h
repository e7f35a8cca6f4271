// Signing keys and signed packages for the tests. Keys come from fixed
// seeds, so every run signs the same way.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "package/signature.h"

struct TestKey {
  uint8_t pk[kSigPublicKeySize];
  uint8_t sk[kSigSecretKeySize];
  uint8_t id[kSigKeyIdSize];
  std::string id_text() const {
    char text[kKeyIdTextSize];
    upfw_key_id_text(id, text);
    return text;
  }
  // The public key file's text, as mkupfw --keygen writes it.
  std::string pub_file() const {
    char text[kKeyFileMaxSize];
    upfw_public_key_format(pk, text, sizeof text);
    return text;
  }
};

inline TestKey test_key(uint8_t n) {
  EXPECT_GE(sodium_init(), 0);
  TestKey k;
  uint8_t seed[crypto_sign_SEEDBYTES];
  memset(seed, n, sizeof seed);
  crypto_sign_seed_keypair(k.pk, k.sk, seed);
  upfw_key_id(k.pk, k.id);
  return k;
}

// The trailer that key makes over all of bytes.
inline std::vector<uint8_t> trailer_for(FakePlatform& fake, const std::vector<uint8_t>& bytes, const TestKey& key) {
  const std::string scratch = "/tmp/.to-sign";
  fake.write_file(scratch, std::string(bytes.begin(), bytes.end()));
  const int fd = fake.open(scratch.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  std::vector<uint8_t> raw(kSigTrailerSize);
  EXPECT_EQ(upfw_signature_create(fake, fd, bytes.size(), key.sk, raw.data()), SignatureError::kNone);
  fake.close(fd);
  fake.unlink(scratch.c_str());
  return raw;
}

// bytes with key's trailer appended.
inline std::vector<uint8_t> signed_with(FakePlatform& fake, std::vector<uint8_t> bytes, const TestKey& key) {
  const std::vector<uint8_t> raw = trailer_for(fake, bytes, key);
  bytes.insert(bytes.end(), raw.begin(), raw.end());
  return bytes;
}

// Installs key as a trusted key file of the camera.
inline void trust(FakePlatform& fake, const TestKey& key, const std::string& name) {
  fake.write_file(std::string(kTrustedKeyDir) + "/" + name, key.pub_file());
}
