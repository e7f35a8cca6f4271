// Signed packages: the trailer, key files, the trusted key folder and the
// Ed25519 check. The crypto is libsodium's; we only frame it.
//
// sodium_init() is not called on this path: it seeds libsodium's random
// generator, which blocks until the kernel's entropy pool is ready (late
// after a camera's boot) and aborts where no random source exists, and it
// picks processor-specific variants of primitives. Hashing and checking
// need neither: BLAKE2b, SHA-512, Poly1305 and Ed25519 verification run
// their portable implementations without it. The signed-bytes keys come
// from the platform (getrandom(2)), not from libsodium's generator.
#include "package/signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/crc32.h"
#include "common/message.h"
#include "common/words.h"
#include "platform/platform.h"
#include "platform/platform_fd.h"

namespace {

// Package bytes pass through one buffer of this size while they are hashed:
// memory stays flat whatever the package's size.
constexpr size_t kHashChunkSize = 32768;
constexpr char kRefusal[] = "Signature check failed: ";
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

SignatureError refuse(char* message, SignatureError cause, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// printf-style on purpose: the compiler checks every call's format.
SignatureError refuse(char* message, SignatureError cause, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  message_vformat(message, kRefusal, format, args);
  va_end(args);
  return cause;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// text must be word, then exactly 2 * size hexadecimal digits, then at most
// one line end.
SignatureError key_parse(const char* text, size_t len, const char* word, uint8_t* out, size_t size) {
  const size_t word_len = strlen(word);
  const size_t digits = 2 * size;
  if (len > 0 && text[len - 1] == '\n') --len;
  if (len != word_len + digits || memcmp(text, word, word_len) != 0) return SignatureError::kKeyFileMalformed;
  const char* hex = text + word_len;
  for (size_t i = 0; i < size; ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return SignatureError::kKeyFileMalformed;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return SignatureError::kNone;
}

void key_format(const char* word, const uint8_t* key, size_t size, char* out, size_t out_size) {
  size_t n = static_cast<size_t>(snprintf(out, out_size, "%s", word));
  for (size_t i = 0; i < size && n < out_size; ++i) {
    n += static_cast<size_t>(snprintf(out + n, out_size - n, "%02x", key[i]));
  }
  if (n < out_size) snprintf(out + n, out_size - n, "\n");
}

// Starts the CRC-32 of every entry that carries data, over the range the
// header gives it.
void start_crcs(const UpfwHeader& header, UpfwComponentCrcs* crcs) {
  memset(crcs, 0, sizeof *crcs);
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    crcs->offset[i] = header.entries[i].offset;
    crcs->size[i] = header.entries[i].size;
  }
}

static_assert(crypto_onetimeauth_KEYBYTES == kUpfwMacKeySize, "UpfwBinding holds a Poly1305 key");
static_assert(crypto_onetimeauth_BYTES == kUpfwMacTagSize, "UpfwBinding holds a Poly1305 tag");

// One secret key per slot for the signed-bytes proof, drawn for this run.
int draw_keys(Platform& p, UpfwComponentCrcs* crcs) {
  for (UpfwBinding& b : crcs->binding) {
    if (p.fill_random(b.key, sizeof b.key) != 0) return -1;
  }
  return 0;
}

// The digest of the whole package as it is hashed and, with crcs, every
// entry's CRC-32 and Poly1305 tag over its own range.
struct PackageHash {
  crypto_generichash_state state;
  const UpfwHeader* header;
  UpfwComponentCrcs* crcs;  // nullptr: no CRCs, no tags
  crypto_onetimeauth_state macs[kUpfwEntryCount];
};

// Feeds the len package bytes at offset at into the digest and into the
// CRC and the tag of every entry whose range they meet. The bytes come in
// file order, so each CRC and tag chains its range front to back.
void hash_bytes(PackageHash* h, uint64_t at, const uint8_t* bytes, size_t len) {
  crypto_generichash_update(&h->state, bytes, len);
  if (h->crcs == nullptr) return;
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    const UpfwEntry& e = h->header->entries[i];
    if (!upfw_entry_has_data(e)) continue;
    const uint64_t begin = e.offset > at ? e.offset : at;
    const uint64_t entry_end = static_cast<uint64_t>(e.offset) + e.size;
    const uint64_t end = entry_end < at + len ? entry_end : at + len;
    if (begin >= end) continue;
    const uint8_t* own = bytes + (begin - at);
    const size_t own_len = static_cast<size_t>(end - begin);
    h->crcs->crc[i] = crc32_update(h->crcs->crc[i], own, own_len);
    crypto_onetimeauth_update(&h->macs[i], own, own_len);
  }
}

// The digest that the signature signs: BLAKE2b-512 of the header (already
// read and decoded), the rest of the package up to the trailer, then the
// trailer's signed fields. With crcs (started, keys drawn), every entry's
// CRC-32 and tag are taken from the same bytes (every entry ends at or
// before signed_length).
int package_digest(Platform& p, int fd, const uint8_t* header_raw, const UpfwHeader& header, uint64_t signed_length,
                   const uint8_t* trailer_fields, uint8_t digest[kSigDigestSize], UpfwComponentCrcs* crcs) {
  PackageHash h;
  h.header = &header;
  h.crcs = crcs;
  crypto_generichash_init(&h.state, nullptr, 0, kSigDigestSize);
  if (crcs != nullptr) {
    for (int i = 0; i < kUpfwEntryCount; ++i) crypto_onetimeauth_init(&h.macs[i], crcs->binding[i].key);
  }
  hash_bytes(&h, 0, header_raw, kUpfwHeaderSize);
  uint8_t chunk[kHashChunkSize];
  int rc = 0;
  for (uint64_t at = kUpfwHeaderSize; at < signed_length;) {
    const uint64_t left = signed_length - at;
    const size_t want = left < kHashChunkSize ? static_cast<size_t>(left) : kHashChunkSize;
    if (pread_exact(p, fd, chunk, want, at) != 0) {
      rc = -1;
      break;
    }
    hash_bytes(&h, at, chunk, want);
    at += want;
  }
  if (crcs != nullptr) {
    for (int i = 0; i < kUpfwEntryCount; ++i) {
      if (rc == 0 && upfw_entry_has_data(header.entries[i])) {
        crypto_onetimeauth_final(&h.macs[i], crcs->binding[i].tag);
      }
    }
    // The states hold the keys.
    const int why = errno;
    sodium_memzero(h.macs, sizeof h.macs);
    errno = why;
  }
  if (rc != 0) return rc;
  crypto_generichash_update(&h.state, trailer_fields, kSigSignedFieldsSize);
  crypto_generichash_final(&h.state, digest, kSigDigestSize);
  return 0;
}

// One key file of the trusted folder into key.
SignatureError load_key_file(Platform& p, const char* name, UpfwKey* key, char* message) {
  snprintf(key->path, sizeof key->path, "%s/%s", kTrustedKeyDir, name);
  // Looked at without opening it: a FIFO planted here must not stop the
  // run, nor a device node be opened; only the regular file found is then
  // opened for reading, by its descriptor.
  PlatformFd path_fd(p, p.open(key->path, O_PATH | O_CLOEXEC));
  if (!path_fd.valid())
    return refuse(message, SignatureError::kKeyFileUnreadable, "cannot read key file %s: %s\n", key->path,
                  strerror(errno));
  struct stat st;
  if (p.fstat(path_fd.get(), &st) != 0) {
    return refuse(message, SignatureError::kKeyFileUnreadable, "cannot read key file %s: %s\n", key->path,
                  strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return refuse(message, SignatureError::kKeyFileMalformed, "malformed key file %s\n", key->path);
  }
  PlatformFd fd(p, p.reopen(path_fd.get(), O_RDONLY | O_CLOEXEC));
  path_fd.reset();
  if (!fd.valid())
    return refuse(message, SignatureError::kKeyFileUnreadable, "cannot read key file %s: %s\n", key->path,
                  strerror(errno));
  char text[kKeyFileMaxSize + 1];
  size_t len = 0;
  for (;;) {
    const ssize_t n = p.read(fd.get(), text + len, sizeof text - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return refuse(message, SignatureError::kKeyFileUnreadable, "cannot read key file %s: %s\n", key->path,
                    strerror(errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof text) break;  // longer than any key file
  }
  fd.reset();
  if (len > kKeyFileMaxSize || upfw_public_key_parse(text, len, key->public_key) != SignatureError::kNone) {
    return refuse(message, SignatureError::kKeyFileMalformed, "malformed key file %s\n", key->path);
  }
  upfw_key_id(key->public_key, key->id);
  return SignatureError::kNone;
}

}  // namespace

SignatureError upfw_trailer_decode(const uint8_t* raw, size_t len, UpfwTrailer* trailer) {
  memset(trailer, 0, sizeof *trailer);
  if (raw == nullptr || len != kSigTrailerSize) return SignatureError::kNoTrailer;
  if (memcmp(raw + kSigMagicField, kSigMagic, kSigMagicSize) != 0) return SignatureError::kNoTrailer;
  trailer->version = get_le32(raw + kSigVersionField);
  trailer->length = get_le32(raw + kSigLengthField);
  if (trailer->version != kSigFormatVersion || trailer->length != kSigTrailerSize) return SignatureError::kNoTrailer;
  memcpy(trailer->key_id, raw + kSigKeyIdField, kSigKeyIdSize);
  memcpy(trailer->signature, raw + kSigSignatureField, kSigSignatureSize);
  return SignatureError::kNone;
}

void upfw_trailer_encode(const UpfwTrailer* trailer, uint8_t raw[kSigTrailerSize]) {
  memcpy(raw + kSigMagicField, kSigMagic, kSigMagicSize);
  put_le32(raw + kSigVersionField, kSigFormatVersion);
  put_le32(raw + kSigLengthField, static_cast<uint32_t>(kSigTrailerSize));
  memcpy(raw + kSigKeyIdField, trailer->key_id, kSigKeyIdSize);
  memcpy(raw + kSigSignatureField, trailer->signature, kSigSignatureSize);
}

uint64_t upfw_signed_length(const UpfwHeader& header) {
  uint64_t end = kUpfwHeaderSize;
  for (const UpfwEntry& e : header.entries) {
    if (!upfw_entry_has_data(e)) continue;
    const uint64_t entry_end = static_cast<uint64_t>(e.offset) + e.size;
    if (entry_end > end) end = entry_end;
  }
  return end;
}

SignatureError upfw_public_key_parse(const char* text, size_t len, uint8_t public_key[kSigPublicKeySize]) {
  return key_parse(text, len, kPublicKeyWord, public_key, kSigPublicKeySize);
}

SignatureError upfw_secret_key_parse(const char* text, size_t len, uint8_t secret_key[kSigSecretKeySize]) {
  return key_parse(text, len, kSecretKeyWord, secret_key, kSigSecretKeySize);
}

void upfw_public_key_format(const uint8_t public_key[kSigPublicKeySize], char* out, size_t size) {
  key_format(kPublicKeyWord, public_key, kSigPublicKeySize, out, size);
}

void upfw_secret_key_format(const uint8_t secret_key[kSigSecretKeySize], char* out, size_t size) {
  key_format(kSecretKeyWord, secret_key, kSigSecretKeySize, out, size);
}

void upfw_key_id(const uint8_t public_key[kSigPublicKeySize], uint8_t id[kSigKeyIdSize]) {
  uint8_t digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, public_key, kSigPublicKeySize);
  memcpy(id, digest, kSigKeyIdSize);
}

void upfw_key_id_text(const uint8_t id[kSigKeyIdSize], char out[kKeyIdTextSize]) {
  for (size_t i = 0; i < kSigKeyIdSize; ++i) snprintf(out + 2 * i, 3, "%02x", id[i]);
}

namespace {

constexpr char kTrustedKeyParent[] = "/etc/upfw";

}  // namespace

SignatureError upfw_load_trusted_keys(Platform& p, UpfwKeyRing* ring, char* message) {
  memset(ring, 0, sizeof *ring);
  DIR* dir = p.opendir(kTrustedKeyDir);
  if (dir == nullptr) {
    const int why = errno;
    // A folder that is not there for a reason (a link into a partition
    // that is not mounted) must not read as "no key installed".
    if (why == ENOENT && !path_is_link(p, kTrustedKeyDir) && !path_is_link(p, kTrustedKeyParent)) {
      return SignatureError::kNone;
    }
    return refuse(message, SignatureError::kKeyFolderUnreadable, "cannot read key directory %s: %s\n", kTrustedKeyDir,
                  strerror(why));
  }
  SignatureError rc = SignatureError::kNone;
  for (;;) {
    errno = 0;
    const struct dirent* d = p.readdir(dir);
    if (d == nullptr) {
      if (errno != 0)
        rc = refuse(message, SignatureError::kKeyFolderUnreadable, "cannot read key directory %s: %s\n", kTrustedKeyDir,
                    strerror(errno));
      break;
    }
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    if (ring->count == kMaxTrustedKeys) {
      rc = refuse(message, SignatureError::kTooManyKeys, "more than %d key files in %s\n", kMaxTrustedKeys,
                  kTrustedKeyDir);
      break;
    }
    rc = load_key_file(p, d->d_name, &ring->keys[ring->count], message);
    if (rc != SignatureError::kNone) break;
    ++ring->count;
  }
  p.closedir(dir);
  if (rc != SignatureError::kNone) ring->count = 0;
  return rc;
}

SignatureError upfw_signature_verify(Platform& p, int fd, const UpfwKeyRing& ring, char* message, int* signer,
                                     UpfwComponentCrcs* crcs, const uint8_t* held_header) {
  if (crcs != nullptr) crcs->known = false;
  struct stat st;
  if (p.fstat(fd, &st) != 0)
    return refuse(message, SignatureError::kPackageUnreadable, "cannot read package: %s\n", strerror(errno));
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  uint8_t header_raw[kUpfwHeaderSize];
  if (file_size < kUpfwHeaderSize)
    return refuse(message, SignatureError::kNoTrailer, "no valid signature trailer after the last component\n");
  if (held_header != nullptr) {
    memcpy(header_raw, held_header, sizeof header_raw);
  } else if (pread_exact(p, fd, header_raw, sizeof header_raw, 0) != 0) {
    return refuse(message, SignatureError::kPackageUnreadable, "cannot read package: %s\n", strerror(errno));
  }
  UpfwHeader header;
  upfw_header_decode(header_raw, &header);
  const uint64_t signed_length = upfw_signed_length(header);
  if (file_size == signed_length) return refuse(message, SignatureError::kNotSigned, "package is not signed\n");
  if (file_size != signed_length + kSigTrailerSize) {
    return refuse(message, SignatureError::kNoTrailer, "no valid signature trailer after the last component\n");
  }
  uint8_t trailer_raw[kSigTrailerSize];
  if (pread_exact(p, fd, trailer_raw, sizeof trailer_raw, signed_length) != 0) {
    return refuse(message, SignatureError::kPackageUnreadable, "cannot read package: %s\n", strerror(errno));
  }
  UpfwTrailer trailer;
  if (upfw_trailer_decode(trailer_raw, sizeof trailer_raw, &trailer) != SignatureError::kNone) {
    return refuse(message, SignatureError::kNoTrailer, "no valid signature trailer after the last component\n");
  }
  char id_text[kKeyIdTextSize];
  upfw_key_id_text(trailer.key_id, id_text);
  bool known = false;
  for (int i = 0; i < ring.count; ++i) known = known || memcmp(ring.keys[i].id, trailer.key_id, kSigKeyIdSize) == 0;
  if (!known) return refuse(message, SignatureError::kUnknownKey, "package signed by unknown key %s\n", id_text);

  if (crcs != nullptr) {
    start_crcs(header, crcs);
    // No silent way around the signed-bytes proof: without keys to take
    // the tags with, the package is refused.
    if (draw_keys(p, crcs) != 0) {
      const int why = errno;
      sodium_memzero(crcs, sizeof *crcs);
      return refuse(message, SignatureError::kNoRandomKeys, "cannot draw random keys: %s\n", strerror(why));
    }
  }
  uint8_t digest[kSigDigestSize];
  if (package_digest(p, fd, header_raw, header, signed_length, trailer_raw, digest, crcs) != 0) {
    return refuse(message, SignatureError::kPackageUnreadable, "cannot read package: %s\n", strerror(errno));
  }
  // Every trusted key with this identifier gets its try.
  for (int i = 0; i < ring.count; ++i) {
    if (memcmp(ring.keys[i].id, trailer.key_id, kSigKeyIdSize) != 0) continue;
    if (crypto_sign_verify_detached(trailer.signature, digest, sizeof digest, ring.keys[i].public_key) == 0) {
      if (signer != nullptr) *signer = i;
      if (crcs != nullptr) {
        // Stamped as found before the pass: a write during it shows too.
        crcs->stamp = upfw_file_stamp(st);
        crcs->known = true;
      }
      return SignatureError::kNone;
    }
  }
  return refuse(message, SignatureError::kBadSignature, "bad signature (key %s)\n", id_text);
}

bool upfw_binding_holds(const UpfwBinding& binding, const uint8_t* bytes, size_t len) {
  UpfwBindingCheck check;
  upfw_binding_check_start(binding, &check);
  upfw_binding_check_feed(&check, bytes, len);
  return upfw_binding_check_end(binding, &check);
}

void upfw_binding_check_start(const UpfwBinding& binding, UpfwBindingCheck* check) {
  crypto_onetimeauth_init(&check->state, binding.key);
}

void upfw_binding_check_feed(UpfwBindingCheck* check, const uint8_t* bytes, size_t len) {
  crypto_onetimeauth_update(&check->state, bytes, len);
}

bool upfw_binding_check_end(const UpfwBinding& binding, UpfwBindingCheck* check) {
  uint8_t tag[kUpfwMacTagSize];
  crypto_onetimeauth_final(&check->state, tag);
  const bool same = crypto_verify_16(tag, binding.tag) == 0;
  sodium_memzero(tag, sizeof tag);
  sodium_memzero(&check->state, sizeof check->state);
  return same;
}

SignatureError upfw_signature_create(Platform& p, int fd, uint64_t signed_length,
                                     const uint8_t secret_key[kSigSecretKeySize], uint8_t raw[kSigTrailerSize]) {
  if (signed_length < kUpfwHeaderSize) {
    errno = EINVAL;
    return SignatureError::kShortSignedLength;
  }
  UpfwTrailer trailer;
  memset(&trailer, 0, sizeof trailer);
  upfw_key_id(secret_key + kSigSecretKeySize - kSigPublicKeySize, trailer.key_id);
  upfw_trailer_encode(&trailer, raw);
  uint8_t header_raw[kUpfwHeaderSize];
  if (pread_exact(p, fd, header_raw, sizeof header_raw, 0) != 0) return SignatureError::kPackageUnreadable;
  UpfwHeader header;
  upfw_header_decode(header_raw, &header);
  uint8_t digest[kSigDigestSize];
  if (package_digest(p, fd, header_raw, header, signed_length, raw, digest, nullptr) != 0) {
    return SignatureError::kPackageUnreadable;
  }
  if (crypto_sign_detached(trailer.signature, nullptr, digest, sizeof digest, secret_key) != 0) {
    errno = EINVAL;
    return SignatureError::kSigningFailed;
  }
  upfw_trailer_encode(&trailer, raw);
  return SignatureError::kNone;
}

namespace {

// The gate on an open package once keys are known to be installed.
SignatureError check_open_package(const UpfwPackage* package, const UpfwKeyRing& ring, char* message,
                                  UpfwComponentCrcs* crcs) {
  Platform& p = package->platform;
  const int fd = package->fd;
  // A signature proves nothing about bytes that someone else can change
  // after the check.
  struct stat st;
  if (p.fstat(fd, &st) != 0)
    return refuse(message, SignatureError::kPackageUnreadable, "cannot read package: %s\n", strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & kWritableByOthers) != 0) {
    return refuse(message, SignatureError::kPackageWritable,
                  "package must be a regular file owned by root and writable by root only\n");
  }
  // The header every later step decodes is the one the signature covers.
  if (!package->header_held)
    return refuse(message, SignatureError::kHeaderNotHeld, "no valid signature trailer after the last component\n");
  int signer = -1;
  return upfw_signature_verify(p, fd, ring, message, &signer, crcs, package->header_raw);
}

}  // namespace

#ifndef UPDATE_REQUIRE_SIGNATURES
#define UPDATE_REQUIRE_SIGNATURES 0  // a build without the option set: signatures only with keys
#endif

bool upfw_signatures_required() { return UPDATE_REQUIRE_SIGNATURES != 0; }

SignatureError upfw_signature_check(Platform& p, UpfwPackage* package, char* message) {
  return upfw_signature_gate(p, package, message, upfw_signatures_required());
}

SignatureError upfw_signature_gate(Platform& p, UpfwPackage* package, char* message, bool keys_required) {
  UpfwKeyRing ring;
  const SignatureError rc = upfw_load_trusted_keys(p, &ring, message);
  if (rc != SignatureError::kNone) return rc;
  if (ring.count == 0) {
    if (!keys_required) return SignatureError::kNone;
    return refuse(message, SignatureError::kKeysRequired,
                  "this build installs signed packages only and %s holds no key\n", kTrustedKeyDir);
  }
  if (package == nullptr || package->path == nullptr)
    return refuse(message, SignatureError::kNoPackage, "no package given\n");
  if (package->fd < 0) {
    return refuse(message, SignatureError::kPackageUnopened, "cannot open package %s: %s\n", package->path,
                  strerror(package->open_errno));
  }
  return check_open_package(package, ring, message, &package->crcs);
}

int result_code(SignatureError error) {
  switch (error) {
    case SignatureError::kNone: return kSignatureOk;
    case SignatureError::kKeyFolderUnreadable:
    case SignatureError::kTooManyKeys:
    case SignatureError::kKeyFileUnreadable:
    case SignatureError::kKeyFileMalformed:
    case SignatureError::kKeysRequired:
    case SignatureError::kNoPackage:
    case SignatureError::kPackageUnopened:
    case SignatureError::kPackageUnreadable:
    case SignatureError::kPackageWritable:
    case SignatureError::kHeaderNotHeld:
    case SignatureError::kNotSigned:
    case SignatureError::kNoTrailer:
    case SignatureError::kUnknownKey:
    case SignatureError::kNoRandomKeys:
    case SignatureError::kBadSignature:
    case SignatureError::kShortSignedLength:
    case SignatureError::kSigningFailed: return kSignatureRefused;
  }
  return kSignatureRefused;  // only a value outside the enum: never success
}
