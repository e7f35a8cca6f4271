#include "package/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "package/package_fixture.h"
#include "support/test_keys.h"

namespace {

namespace fs = std::filesystem;

constexpr char kRefusal[] = "Signature check failed: ";

// The release package with a gap of 1000 bytes before its AI component, so
// that header, components, a gap and the trailer can each be changed.
struct GappedPackage {
  std::vector<uint8_t> bytes;
  size_t gap_at;
  size_t ker_at;
};

GappedPackage gapped_package() {
  std::vector<uint8_t> bytes = build_package(release_package());
  const uint32_t ai_offset = field(bytes, SLOT_AI, kEntryOffsetField);
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(ai_offset), 1000, 0xAB);
  set_field(bytes, SLOT_AI, kEntryOffsetField, ai_offset + 1000);
  return {bytes, ai_offset + 500, field(bytes, SLOT_KER, kEntryOffsetField) + 100};
}

class SignatureTest : public PackageTest {
 protected:
  TestKey key_a = test_key(1);
  TestKey key_b = test_key(2);

  UpfwKeyRing ring(std::initializer_list<const TestKey*> keys) {
    UpfwKeyRing r;
    memset(&r, 0, sizeof r);
    for (const TestKey* k : keys) {
      memcpy(r.keys[r.count].public_key, k->pk, sizeof k->pk);
      memcpy(r.keys[r.count].id, k->id, sizeof k->id);
      ++r.count;
    }
    return r;
  }

  // Verifies bytes as the package file; the message on refusal, "" when good.
  std::string verify(const std::vector<uint8_t>& bytes, const UpfwKeyRing& r, int* signer = nullptr,
                     UpfwComponentCrcs* crcs = nullptr) {
    put(bytes);
    const int fd = fake.open(kPackagePath, O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    char message[kMessageSize] = {};
    int who = -1;
    const SignatureError rc = upfw_signature_verify(fake, fd, r, message, &who, crcs);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "the descriptor's offset is left alone";
    fake.close(fd);
    if (signer != nullptr) *signer = who;
    EXPECT_EQ(rc == SignatureError::kNone, message[0] == '\0') << message;
    EXPECT_EQ(result_code(rc), rc == SignatureError::kNone ? 0 : kSignatureRefused);
    return message;
  }
};

// A trailer decodes only as exactly 88 bytes of a known format.
TEST_F(SignatureTest, TrailerDecoding) {
  UpfwTrailer t;
  memset(&t, 0, sizeof t);
  for (size_t i = 0; i < kSigKeyIdSize; ++i) t.key_id[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < kSigSignatureSize; ++i) t.signature[i] = static_cast<uint8_t>(i);
  uint8_t raw[kSigTrailerSize];
  upfw_trailer_encode(&t, raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 16), std::string("UPFW-SIG\x01\0\0\0\x58\0\0\0", 16));
  UpfwTrailer back;
  ASSERT_EQ(upfw_trailer_decode(raw, sizeof raw, &back), SignatureError::kNone);
  EXPECT_EQ(back.version, 1u);
  EXPECT_EQ(back.length, 88u);
  EXPECT_EQ(memcmp(back.key_id, t.key_id, kSigKeyIdSize), 0);
  EXPECT_EQ(memcmp(back.signature, t.signature, kSigSignatureSize), 0);

  const struct {
    const char* what;
    size_t at;
    uint8_t value;
    size_t len;
  } bad[] = {
      {"magic", kSigMagicField + 7, 'g', kSigTrailerSize},
      {"version 2", kSigVersionField, 2, kSigTrailerSize},
      {"version 1 << 8", kSigVersionField + 1, 1, kSigTrailerSize},
      {"length 89", kSigLengthField, 89, kSigTrailerSize},
      {"one byte short", 0, 'U', kSigTrailerSize - 1},
  };
  for (const auto& c : bad) {
    uint8_t copy[kSigTrailerSize];
    memcpy(copy, raw, sizeof copy);
    copy[c.at] = c.value;
    EXPECT_EQ(upfw_trailer_decode(copy, c.len, &back), SignatureError::kNoTrailer) << c.what;
  }
  EXPECT_EQ(upfw_trailer_decode(nullptr, kSigTrailerSize, &back), SignatureError::kNoTrailer);
}

// The trailer starts after the furthest byte an entry with data uses,
// never inside the header, counted in 64 bits.
TEST_F(SignatureTest, SignedLength) {
  UpfwHeader h;
  memset(&h, 0, sizeof h);
  EXPECT_EQ(upfw_signed_length(h), 2048u);
  h.entries[SLOT_KER] = {0x3000, 0x1000, 0, 0, 0, 0, "ker", 0};
  h.entries[SLOT_CMD] = {0x1000, 0x800, 0, 0, 0, 0, "", 0};  // unnamed: still data
  EXPECT_EQ(upfw_signed_length(h), 0x4000u);
  h.entries[SLOT_AI] = {0, 0x100000, 0, 0, 0, 0, "ai", 0};      // no data: offset 0
  h.entries[SLOT_TOOL] = {0x900000, 0, 0, 0, 0, 0, "tool", 0};  // no data: size 0
  EXPECT_EQ(upfw_signed_length(h), 0x4000u);
  h.entries[SLOT_FS] = {0xFFFFF000, 0x2000, 0, 0, 0, 0, "fs", 0};
  EXPECT_EQ(upfw_signed_length(h), 0x100001000u);
  memset(&h, 0, sizeof h);
  h.entries[SLOT_BLD] = {0x10, 0x20, 0, 0, 0, 0, "bld", 0};  // inside the header
  EXPECT_EQ(upfw_signed_length(h), 2048u);
}

// While it hashes, the check takes the CRC-32 of every entry's range: in
// the header, across the 32 KiB pieces it reads, overlapping another entry,
// ending at the trailer. They count only when the signature holds.
TEST_F(SignatureTest, TakesEveryEntrysCrcWhileHashing) {
  const struct {
    int slot;
    uint32_t offset;
    uint32_t size;
  } layout[] = {
      {SLOT_CMD, 0x10, 0x40},       // inside the header
      {SLOT_BLD, 0x7F0, 0x20},      // across the header's end
      {SLOT_KER, 0x7FFF, 0x10002},  // across two piece boundaries
      {SLOT_FS, 0x9000, 0x300},     // inside the kernel's range
      {SLOT_TOOL, 0x20000, 0},      // no data
      {SLOT_AI, 0x18000, 0x8123},   // the last byte before the trailer
  };
  std::vector<uint8_t> bytes = pattern(0x18000 + 0x8123, 5);
  std::fill(bytes.begin(), bytes.begin() + kUpfwHeaderSize, 0);
  for (const auto& e : layout) {
    set_field(bytes, e.slot, kEntryOffsetField, e.offset);
    set_field(bytes, e.slot, kEntrySizeField, e.size);
  }
  const std::vector<uint8_t> good = signed_with(fake, bytes, key_a);
  const UpfwKeyRing keys = ring({&key_a});

  UpfwComponentCrcs crcs;
  memset(&crcs, 0xA5, sizeof crcs);
  ASSERT_EQ(verify(good, keys, nullptr, &crcs), "");
  EXPECT_TRUE(crcs.known);
  for (const auto& e : layout) {
    EXPECT_EQ(crcs.offset[e.slot], e.offset) << e.slot;
    EXPECT_EQ(crcs.size[e.slot], e.size) << e.slot;
    if (e.size != 0) {
      EXPECT_EQ(crcs.crc[e.slot], crc32(0, good.data() + e.offset, e.size)) << e.slot;
    }
  }

  std::vector<uint8_t> changed = good;
  changed[0x9100] ^= 0x04;
  EXPECT_NE(verify(changed, keys, nullptr, &crcs), "");
  EXPECT_FALSE(crcs.known);
}

// In the same pass the check takes every entry's Poly1305 tag under a key
// of its own, drawn for this check: the entry's bytes, fed whole or in any
// pieces, prove against it; a byte changed, missing or added does not. A
// failed draw refuses the package.
TEST_F(SignatureTest, TagsEveryEntrysSignedBytes) {
  const struct {
    int slot;
    uint32_t offset;
    uint32_t size;
  } layout[] = {
      {SLOT_CMD, 0x10, 0x40},       // inside the header
      {SLOT_BLD, 0x7F0, 0x20},      // across the header's end
      {SLOT_KER, 0x7FFF, 0x10002},  // across two piece boundaries
      {SLOT_FS, 0x9000, 0x300},     // inside the kernel's range
      {SLOT_BLD2, 0x9000, 0x300},   // the same range as the root filesystem
      {SLOT_AI, 0x18000, 0x8123},   // the last byte before the trailer
  };
  std::vector<uint8_t> bytes = pattern(0x18000 + 0x8123, 5);
  std::fill(bytes.begin(), bytes.begin() + kUpfwHeaderSize, 0);
  for (const auto& e : layout) {
    set_field(bytes, e.slot, kEntryOffsetField, e.offset);
    set_field(bytes, e.slot, kEntrySizeField, e.size);
  }
  const std::vector<uint8_t> good = signed_with(fake, bytes, key_a);
  const UpfwKeyRing keys = ring({&key_a});

  UpfwComponentCrcs crcs;
  memset(&crcs, 0xA5, sizeof crcs);
  const uint64_t drawn = fake.random_bytes;
  ASSERT_EQ(verify(good, keys, nullptr, &crcs), "");
  EXPECT_EQ(fake.random_bytes - drawn, kUpfwEntryCount * kUpfwMacKeySize);
  for (const auto& e : layout) {
    const UpfwBinding& b = crcs.binding[e.slot];
    const uint8_t* signed_bytes = good.data() + e.offset;
    uint8_t tag[kUpfwMacTagSize];
    crypto_onetimeauth(tag, signed_bytes, e.size, b.key);
    EXPECT_EQ(memcmp(tag, b.tag, sizeof tag), 0) << e.slot;
    for (const UpfwBinding& other : crcs.binding) {
      if (&other != &b) {
        EXPECT_NE(memcmp(other.key, b.key, sizeof b.key), 0) << e.slot;
      }
    }

    EXPECT_TRUE(upfw_binding_holds(b, signed_bytes, e.size)) << e.slot;
    for (const size_t piece : {size_t{1}, size_t{15}, size_t{16}, size_t{2048}}) {
      UpfwBindingCheck check;
      upfw_binding_check_start(b, &check);
      for (size_t at = 0; at < e.size; at += piece) {
        upfw_binding_check_feed(&check, signed_bytes + at, std::min<size_t>(piece, e.size - at));
      }
      EXPECT_TRUE(upfw_binding_check_end(b, &check)) << e.slot << " in pieces of " << piece;
    }
    EXPECT_FALSE(upfw_binding_holds(b, signed_bytes, e.size - 1)) << e.slot;
    EXPECT_FALSE(upfw_binding_holds(b, signed_bytes, e.size + 1)) << e.slot;
    EXPECT_FALSE(upfw_binding_holds(b, signed_bytes + 1, e.size)) << e.slot;
    for (const uint32_t at : {0u, e.size / 2, e.size - 1}) {
      std::vector<uint8_t> changed(signed_bytes, signed_bytes + e.size);
      changed[at] ^= 0x01;
      EXPECT_FALSE(upfw_binding_holds(b, changed.data(), e.size)) << e.slot << " byte " << at;
    }
  }

  // The next check draws new keys; its tags prove the same bytes.
  UpfwComponentCrcs again;
  ASSERT_EQ(verify(good, keys, nullptr, &again), "");
  EXPECT_NE(memcmp(again.binding[SLOT_KER].key, crcs.binding[SLOT_KER].key, kUpfwMacKeySize), 0);
  EXPECT_TRUE(upfw_binding_holds(again.binding[SLOT_KER], good.data() + 0x7FFF, 0x10002));

  // No keys, no check: the package is refused.
  fake.fail_random = ENOSYS;
  EXPECT_EQ(verify(good, keys, nullptr, &crcs),
            std::string(kRefusal) + "cannot draw random keys: Function not implemented\n");
  EXPECT_FALSE(crcs.known);
  // A check that takes no bindings (mkupfw's) draws nothing.
  EXPECT_EQ(verify(good, keys), "");
}

// Key files: one line, the right word, exactly the key's digits.
// The proof's state holds the component's key. It is wiped when the check
// ends, and when its owner leaves without ending it: a read-back that
// fails halfway, a CRC that failed first, any early return.
TEST(SignedBytesProof, StateWipedOnEveryWayOut) {
  UpfwBinding binding;
  memset(binding.key, 0x42, sizeof binding.key);
  memset(binding.tag, 0x17, sizeof binding.tag);
  const std::vector<uint8_t> bytes = pattern(100, 3);
  for (const bool ended : {true, false}) {
    alignas(UpfwBindingCheck) unsigned char storage[sizeof(UpfwBindingCheck)];
    auto* check = new (storage) UpfwBindingCheck;
    upfw_binding_check_start(binding, check);
    upfw_binding_check_feed(check, bytes.data(), bytes.size());
    EXPECT_FALSE(std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return b == 0; }));
    if (ended) {
      EXPECT_FALSE(upfw_binding_check_end(binding, check));
    }
    check->~UpfwBindingCheck();
    EXPECT_TRUE(std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return b == 0; }))
        << (ended ? "ended" : "left without an end");
  }
}

TEST_F(SignatureTest, KeyFileText) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  const std::string word = kPublicKeyWord;
  const struct {
    std::string text;
    bool good;
  } cases[] = {
      {word + hex + "\n", true},
      {word + hex, true},
      {word + hex + "\n\n", false},
      {word + hex + "\r\n", false},
      {word + hex + "0", false},
      {word + hex.substr(1), false},
      {word + hex.substr(0, 63) + "g", false},
      {std::string(kSecretKeyWord) + hex, false},
      {"upfw-ed25519-public-key  " + hex, false},
      {hex, false},
      {"", false},
  };
  for (const auto& c : cases) {
    uint8_t pk[kSigPublicKeySize] = {};
    EXPECT_EQ(upfw_public_key_parse(c.text.data(), c.text.size(), pk),
              c.good ? SignatureError::kNone : SignatureError::kKeyFileMalformed)
        << c.text;
    if (c.good) {
      EXPECT_EQ(pk[0], 0x00);
      EXPECT_EQ(pk[10], 0xAA);
      EXPECT_EQ(pk[31], 0xFF);
    }
  }
  const TestKey k = test_key(7);
  uint8_t back[kSigPublicKeySize];
  const std::string text = k.pub_file();
  ASSERT_EQ(upfw_public_key_parse(text.data(), text.size(), back), SignatureError::kNone);
  EXPECT_EQ(memcmp(back, k.pk, sizeof back), 0);
  char secret[kKeyFileMaxSize];
  upfw_secret_key_format(k.sk, secret, sizeof secret);
  uint8_t sk[kSigSecretKeySize];
  ASSERT_EQ(upfw_secret_key_parse(secret, strlen(secret), sk), SignatureError::kNone);
  EXPECT_EQ(memcmp(sk, k.sk, sizeof sk), 0);
  EXPECT_EQ(upfw_public_key_parse(secret, strlen(secret), back), SignatureError::kKeyFileMalformed);
}

// A signed package passes whole; every changed byte, before or in the
// trailer, and every framing fault is refused with its reason.
TEST_F(SignatureTest, ChangedBytesAndFraming) {
  const GappedPackage g = gapped_package();
  const std::vector<uint8_t> good = signed_with(fake, g.bytes, key_a);
  const UpfwKeyRing keys = ring({&key_a});
  ASSERT_EQ(good.size(), g.bytes.size() + kSigTrailerSize);
  int signer = -1;
  EXPECT_EQ(verify(good, keys, &signer), "");
  EXPECT_EQ(signer, 0);

  const size_t trailer = g.bytes.size();
  const std::string bad_signature = std::string(kRefusal) + "bad signature (key " + key_a.id_text() + ")\n";
  const std::string no_trailer = std::string(kRefusal) + "no valid signature trailer after the last component\n";
  const struct {
    const char* what;
    size_t at;
    std::string message;
  } flips[] = {
      {"header: a name", kUpfwEntrySize * SLOT_TOOL + kEntryNameField + 1, bad_signature},
      {"header: reserved", 1000, bad_signature},
      {"component", g.ker_at, bad_signature},
      {"gap", g.gap_at, bad_signature},
      {"trailer: signature", trailer + kSigSignatureField + 5, bad_signature},
      {"trailer: last byte", good.size() - 1, bad_signature},
      {"trailer: magic", trailer + kSigMagicField, no_trailer},
      {"trailer: version", trailer + kSigVersionField, no_trailer},
      {"trailer: length", trailer + kSigLengthField, no_trailer},
  };
  for (const auto& f : flips) {
    std::vector<uint8_t> bytes = good;
    bytes[f.at] ^= 0x01;
    EXPECT_EQ(verify(bytes, keys), f.message) << f.what;
  }

  // The key id is signed too: pointing it at another trusted key fails.
  std::vector<uint8_t> other_id = good;
  memcpy(other_id.data() + trailer + kSigKeyIdField, key_b.id, kSigKeyIdSize);
  EXPECT_EQ(verify(other_id, ring({&key_a, &key_b})),
            std::string(kRefusal) + "bad signature (key " + key_b.id_text() + ")\n");
  std::vector<uint8_t> unknown_id = good;
  unknown_id[trailer + kSigKeyIdField] ^= 0x80;
  char unknown[kKeyIdTextSize];
  upfw_key_id_text(unknown_id.data() + trailer + kSigKeyIdField, unknown);
  EXPECT_EQ(verify(unknown_id, keys), std::string(kRefusal) + "package signed by unknown key " + unknown + "\n");

  const std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  EXPECT_EQ(verify(cut, keys), no_trailer) << "truncated trailer";
  const std::vector<uint8_t> half(good.begin(), good.end() - kSigTrailerSize / 2);
  EXPECT_EQ(verify(half, keys), no_trailer) << "half a trailer";
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_EQ(verify(longer, keys), no_trailer) << "a byte after the trailer";
  EXPECT_EQ(verify(g.bytes, keys), std::string(kRefusal) + "package is not signed\n");
  const std::vector<uint8_t> short_component(g.bytes.begin(), g.bytes.end() - 10);
  EXPECT_EQ(verify(short_component, keys), no_trailer) << "package ends inside a component";
  EXPECT_EQ(verify(std::vector<uint8_t>(100, 0), keys), no_trailer) << "shorter than a header";

  // A trailer moved to the file's end after a component was grown is no
  // longer where the entries say the package ends.
  std::vector<uint8_t> appended = g.bytes;
  appended.insert(appended.end(), 2048, 0xFF);
  const std::vector<uint8_t> raw = trailer_for(fake, appended, key_a);
  appended.insert(appended.end(), raw.begin(), raw.end());
  EXPECT_EQ(verify(appended, keys), no_trailer);
}

// The signer is whichever trusted key made the signature; an untrusted key
// is refused by its identifier.
TEST_F(SignatureTest, WrongKeyAndSecondKey) {
  const std::vector<uint8_t> by_b = signed_with(fake, build_package(release_package()), key_b);
  EXPECT_EQ(verify(by_b, ring({&key_a})),
            std::string(kRefusal) + "package signed by unknown key " + key_b.id_text() + "\n");
  int signer = -1;
  EXPECT_EQ(verify(by_b, ring({&key_a, &key_b}), &signer), "");
  EXPECT_EQ(signer, 1);
  EXPECT_EQ(verify(by_b, ring({}), &signer),
            std::string(kRefusal) + "package signed by unknown key " + key_b.id_text() + "\n");

  // Two trusted keys under one identifier (a forged file naming another
  // key's id cannot happen by chance, but the check tries every match).
  UpfwKeyRing clash = ring({&key_a, &key_b});
  memcpy(clash.keys[0].id, key_b.id, kSigKeyIdSize);
  EXPECT_EQ(verify(by_b, clash, &signer), "");
  EXPECT_EQ(signer, 1);
}

// Signing a signed package again replaces its trailer; a second trailer
// simply appended is refused.
TEST_F(SignatureTest, SignedTwice) {
  const std::string host = fake.host_path(kPackagePath);
  put(build_package(release_package()));
  std::string error;
  ASSERT_EQ(mkupfw_sign_file(host, host, key_a.sk, &error), 0) << error;
  const std::vector<uint8_t> once = read_bytes(kPackagePath);
  ASSERT_EQ(mkupfw_sign_file(host, host, key_b.sk, &error), 0) << error;
  const std::vector<uint8_t> twice = read_bytes(kPackagePath);
  EXPECT_EQ(twice.size(), once.size());
  EXPECT_EQ(verify(twice, ring({&key_a})),
            std::string(kRefusal) + "package signed by unknown key " + key_b.id_text() + "\n");
  int signer = -1;
  EXPECT_EQ(verify(twice, ring({&key_a, &key_b}), &signer), "");
  EXPECT_EQ(signer, 1);

  std::vector<uint8_t> stacked = once;
  const std::vector<uint8_t> raw = trailer_for(fake, once, key_b);
  stacked.insert(stacked.end(), raw.begin(), raw.end());
  EXPECT_EQ(verify(stacked, ring({&key_a, &key_b})),
            std::string(kRefusal) + "no valid signature trailer after the last component\n");
  put(stacked);
  EXPECT_EQ(mkupfw_sign_file(host, host, key_a.sk, &error), -1);
  EXPECT_EQ(error, host + ": unexpected bytes after the last component");
}

// The bytes that the signature covers pass through a fixed buffer; a
// package whose signed part spans several buffers and ends off a buffer's
// boundary verifies, and a change in any buffer is found.
TEST_F(SignatureTest, LargePackage) {
  MkPackage p = release_package();
  p.slots[SLOT_FS].data = pattern(100000, 9);
  const std::vector<uint8_t> good = signed_with(fake, build_package(p), key_a);
  EXPECT_EQ(verify(good, ring({&key_a})), "");
  for (size_t at : {size_t{40000}, size_t{70000}, good.size() - kSigTrailerSize - 1}) {
    std::vector<uint8_t> bytes = good;
    bytes[at] ^= 0x40;
    EXPECT_EQ(verify(bytes, ring({&key_a})), std::string(kRefusal) + "bad signature (key " + key_a.id_text() + ")\n")
        << at;
  }
}

class TrustedKeysTest : public PackageTest {
 protected:
  TestKey key_a = test_key(1);
  TestKey key_b = test_key(2);
  std::string dir(const std::string& name) { return std::string(kTrustedKeyDir) + "/" + name; }
  SignatureError load(UpfwKeyRing* r, std::string* message) {
    char text[kMessageSize] = {};
    const SignatureError rc = upfw_load_trusted_keys(fake, r, text);
    *message = text;
    return rc;
  }
};

// No folder, or an empty one: no keys and no complaint.
TEST_F(TrustedKeysTest, NoKeys) {
  UpfwKeyRing r;
  std::string message;
  EXPECT_EQ(load(&r, &message), SignatureError::kNone);
  EXPECT_EQ(r.count, 0);
  fs::create_directories(fake.host_path(kTrustedKeyDir));
  EXPECT_EQ(load(&r, &message), SignatureError::kNone);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(message, "");
}

// Every file in the folder is one key, named by its path.
TEST_F(TrustedKeysTest, LoadsEveryKey) {
  trust(fake, key_a, "release-2026.pub");
  trust(fake, key_b, "release-2027.pub");
  UpfwKeyRing r;
  std::string message;
  ASSERT_EQ(load(&r, &message), SignatureError::kNone) << message;
  ASSERT_EQ(r.count, 2);
  const bool a_first = memcmp(r.keys[0].public_key, key_a.pk, kSigPublicKeySize) == 0;
  const UpfwKey& a = r.keys[a_first ? 0 : 1];
  const UpfwKey& b = r.keys[a_first ? 1 : 0];
  EXPECT_EQ(memcmp(a.public_key, key_a.pk, kSigPublicKeySize), 0);
  EXPECT_EQ(memcmp(a.id, key_a.id, kSigKeyIdSize), 0);
  EXPECT_EQ(std::string(a.path), "/etc/upfw/keys/release-2026.pub");
  EXPECT_EQ(memcmp(b.public_key, key_b.pk, kSigPublicKeySize), 0);
}

// Any file that is not a readable key refuses the run and is named; so
// does a folder that cannot be read. Nothing falls back to "no keys".
TEST_F(TrustedKeysTest, BadKeyFilesFailClosed) {
  const std::string refusal = kRefusal;
  const struct {
    const char* what;
    std::function<void(FakePlatform&)> make;
    std::string message;
  } cases[] = {
      {"unreadable",
       [this](FakePlatform& f) {
         trust(f, key_b, "b.pub");
         f.fail_open_path["/etc/upfw/keys/b.pub"] = EACCES;
       },
       refusal + "cannot read key file /etc/upfw/keys/b.pub: Permission denied\n"},
      {"malformed", [](FakePlatform& f) { f.write_file("/etc/upfw/keys/b.pub", "not a key\n"); },
       refusal + "malformed key file /etc/upfw/keys/b.pub\n"},
      {"empty", [](FakePlatform& f) { f.write_file("/etc/upfw/keys/b.pub", ""); },
       refusal + "malformed key file /etc/upfw/keys/b.pub\n"},
      {"secret key",
       [this](FakePlatform& f) {
         char text[kKeyFileMaxSize];
         upfw_secret_key_format(key_b.sk, text, sizeof text);
         f.write_file("/etc/upfw/keys/b.pub", text);
       },
       refusal + "malformed key file /etc/upfw/keys/b.pub\n"},
      {"key and more", [this](FakePlatform& f) { f.write_file("/etc/upfw/keys/b.pub", key_b.pub_file() + "# x\n"); },
       refusal + "malformed key file /etc/upfw/keys/b.pub\n"},
      {"long", [](FakePlatform& f) { f.write_file("/etc/upfw/keys/b.pub", std::string(5000, 'a')); },
       refusal + "malformed key file /etc/upfw/keys/b.pub\n"},
      {"folder", [](FakePlatform& f) { fs::create_directories(f.host_path("/etc/upfw/keys/b.pub")); },
       refusal + "malformed key file /etc/upfw/keys/b.pub\n"},
      {"FIFO", [](FakePlatform& f) { ASSERT_EQ(mkfifo(f.host_path("/etc/upfw/keys/b.pub").c_str(), 0644), 0); },
       refusal + "malformed key file /etc/upfw/keys/b.pub\n"},
      {"key folder is a file",
       [](FakePlatform& f) {
         fs::remove_all(f.host_path("/etc/upfw"));
         f.write_file("/etc/upfw/keys", "");
       },
       refusal + "cannot read key directory /etc/upfw/keys: Not a directory\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(fake.host_path("/etc/upfw"));
    fake.fail_open_path.clear();
    trust(fake, key_a, "a.pub");
    c.make(fake);
    UpfwKeyRing r;
    std::string message;
    EXPECT_EQ(result_code(load(&r, &message)), kSignatureRefused) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(r.count, 0) << c.what;
  }
}

// A key folder that is a link whose target is missing (a data partition
// not mounted), or under such a link, is refused and named, as an
// unreadable folder is; a link to a folder that is there reads through.
TEST_F(TrustedKeysTest, DanglingLinkFailsClosed) {
  const std::string missing =
      std::string(kRefusal) + "cannot read key directory /etc/upfw/keys: No such file or directory\n";
  const struct {
    const char* what;
    const char* link;    // made a link
    const char* target;  // relative to the link's folder
    SignatureError result;
    std::string message;
    int keys;
  } cases[] = {
      {"keys folder to nothing", "/etc/upfw/keys", "../../data/keys", SignatureError::kKeyFolderUnreadable, missing, 0},
      {"parent to nothing", "/etc/upfw", "../data/upfw", SignatureError::kKeyFolderUnreadable, missing, 0},
      {"keys folder to a folder", "/etc/upfw/keys", "../../data/keys", SignatureError::kNone, "", 1},
  };
  for (const auto& c : cases) {
    fs::remove_all(fake.host_path("/etc/upfw"));
    fs::remove_all(fake.host_path("/data"));
    fs::create_directories(fake.host_path(c.link).substr(0, fake.host_path(c.link).rfind('/')));
    ASSERT_EQ(symlink(c.target, fake.host_path(c.link).c_str()), 0) << c.what;
    if (c.keys > 0) {
      fs::create_directories(fake.host_path("/data/keys"));
      trust(fake, key_a, "a.pub");
    }
    UpfwKeyRing r;
    std::string message;
    EXPECT_EQ(load(&r, &message), c.result) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(r.count, c.keys) << c.what;
  }
}

// At most 16 keys; a 17th file refuses the run rather than being left out.
TEST_F(TrustedKeysTest, TooManyKeys) {
  for (int i = 0; i < kMaxTrustedKeys; ++i) {
    // Appended rather than "k" + std::to_string(i): GCC 12 at -O3 warns
    // falsely (-Wrestrict) in the insert that operator+ inlines there.
    std::string name = "k";
    name += std::to_string(i);
    trust(fake, test_key(static_cast<uint8_t>(i + 10)), name);
  }
  UpfwKeyRing r;
  std::string message;
  ASSERT_EQ(load(&r, &message), SignatureError::kNone) << message;
  EXPECT_EQ(r.count, kMaxTrustedKeys);
  trust(fake, key_a, "one-more");
  EXPECT_EQ(load(&r, &message), SignatureError::kTooManyKeys);
  EXPECT_EQ(message, std::string(kRefusal) + "more than 16 key files in /etc/upfw/keys\n");
}

class SignatureGateTest : public TrustedKeysTest {
 protected:
  bool keys_required = upfw_signatures_required();
  // Opens the package as the run does and checks it.
  std::string check(const char* path = kPackagePath) {
    UpfwPackage package(fake);
    {
      OutputCapture quiet;  // the open's own note on a path that is no regular file
      upfw_package_open(path, &package);
    }
    char message[kMessageSize] = {};
    const SignatureError rc = upfw_signature_gate(fake, &package, message, keys_required);
    upfw_package_close(&package);
    EXPECT_EQ(rc == SignatureError::kNone, message[0] == '\0') << message;
    return message;
  }
};

// Without keys the gate passes at once: a missing, unreadable or absent
// package is left to the run's steps as before.
TEST_F(SignatureGateTest, NoKeysNoCheck) {
  EXPECT_EQ(check("/dev/shm/missing.bin"), "");
  fake.fail_open_path[kPackagePath] = EIO;
  EXPECT_EQ(check(), "");
  EXPECT_EQ(check(nullptr), "");
}

// The signed-bytes keys and tags live as long as the open package: closing
// it wipes them.
TEST_F(SignatureGateTest, ClosingWipesTheBindings) {
  trust(fake, key_a, "a.pub");
  put(signed_with(fake, build_package(release_package()), key_a));
  UpfwPackage package(fake);
  ASSERT_EQ(upfw_package_open(kPackagePath, &package), PackageError::kNone);
  char message[kMessageSize] = {};
  ASSERT_EQ(upfw_signature_gate(fake, &package, message, false), SignatureError::kNone) << message;
  const UpfwBinding zero = {};
  const UpfwBinding& ker = package.crcs.binding[SLOT_KER];
  EXPECT_NE(memcmp(ker.key, zero.key, sizeof zero.key), 0);
  EXPECT_NE(memcmp(ker.tag, zero.tag, sizeof zero.tag), 0);
  upfw_package_close(&package);
  for (const UpfwBinding& b : package.crcs.binding) {
    EXPECT_EQ(memcmp(&b, &zero, sizeof b), 0);
  }
  EXPECT_FALSE(package.crcs.known);
}

// A build that requires signatures refuses every package while the key
// folder is missing or empty, and checks as any camera with keys does once
// a key is there. The default build requires none.
TEST_F(SignatureGateTest, RequiredSignatures) {
  EXPECT_FALSE(upfw_signatures_required());
  keys_required = true;
  const std::string none =
      std::string(kRefusal) + "this build installs signed packages only and /etc/upfw/keys holds no key\n";
  put(signed_with(fake, build_package(release_package()), key_a));
  EXPECT_EQ(check(), none);
  fs::create_directories(fake.host_path(kTrustedKeyDir));
  EXPECT_EQ(check(), none);
  EXPECT_EQ(check("/dev/shm/missing.bin"), none);
  trust(fake, key_a, "a.pub");
  EXPECT_EQ(check(), "");
  put(build_package(release_package()));
  EXPECT_EQ(check(), std::string(kRefusal) + "package is not signed\n");
}

// With keys the package must be a regular file that only root can change,
// and signed.
TEST_F(SignatureGateTest, PackageFileRules) {
  trust(fake, key_a, "a.pub");
  put(signed_with(fake, build_package(release_package()), key_a));
  const std::string host = fake.host_path(kPackagePath);
  EXPECT_EQ(check(), "");
  const std::string rule =
      std::string(kRefusal) + "package must be a regular file owned by root and writable by root only\n";
  for (mode_t mode : {0664u, 0646u, 0666u}) {
    ASSERT_EQ(chmod(host.c_str(), mode), 0);
    EXPECT_EQ(check(), rule) << std::oct << mode;
  }
  ASSERT_EQ(chmod(host.c_str(), 0600), 0);
  EXPECT_EQ(check(), "");
  fake.file_owner = 1000;
  EXPECT_EQ(check(), rule);
  fake.file_owner.reset();

  ASSERT_EQ(mkfifo(fake.host_path("/dev/shm/fifo").c_str(), 0600), 0);
  EXPECT_EQ(check("/dev/shm/fifo"), std::string(kRefusal) + "cannot open package /dev/shm/fifo: Invalid argument\n");
  EXPECT_EQ(check(nullptr), std::string(kRefusal) + "no package given\n");
  EXPECT_EQ(check("/dev/shm/missing.bin"),
            std::string(kRefusal) + "cannot open package /dev/shm/missing.bin: No such file or directory\n");
  put(build_package(release_package()));
  EXPECT_EQ(check(), std::string(kRefusal) + "package is not signed\n");
}

}  // namespace

namespace {

// Known answer: the all-zero header alone, signed by the key of seed 1
// (32 bytes of 0x01). Pins the key identifier (SHA-512 of the public key)
// and the signed message (Ed25519 of RFC 8032 over the BLAKE2b-512 digest
// of the package bytes and the trailer's first 24 bytes); the value was
// also computed with an independent implementation of RFC 8032.
TEST_F(SignatureTest, KnownAnswer) {
  const std::vector<uint8_t> header(kUpfwHeaderSize, 0);
  const std::vector<uint8_t> raw = trailer_for(fake, header, key_a);
  std::string hex;
  for (uint8_t b : raw) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(hex,
            "555046572d534947"
            "01000000"
            "58000000"
            "3784728ae7309eab"
            "eaa2086df06ff755a8b7e5d16f6d1e46bfa0b3db24c61d3af7baddb81e7458cd"
            "bbe5337f0dad7fbb8be388a61a59abc0bc5ab8738b28e95e5b5903d7efe57d01");
}

}  // namespace
