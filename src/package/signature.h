// Signed packages.
//
// A package may carry an Ed25519 signature in a trailer that starts right
// after the last byte any entry uses. Every reader that goes by the entries'
// offsets (the listing, the integrity check, the writer, the extraction)
// never looks there, so a signed package works on cameras that know nothing
// of signatures. The signature covers every byte before the trailer (the
// header, the components and any gaps between them) and the trailer's own
// magic, format version, length and key identifier.
//
// A camera that trusts at least one key (one public key file each in
// /etc/upfw/keys) installs and extracts only packages that one of those keys
// signed. Without a key every run behaves as if signatures did not exist.
//
// Trailer (88 bytes, integers little-endian):
//   0   8  magic "UPFW-SIG"
//   8   4  format version, 1
//   12  4  trailer length, 88
//   16  8  key identifier: the first 8 bytes of the SHA-512 of the public key
//   24  64 Ed25519 signature of the 64-byte BLAKE2b digest (unkeyed) of the
//          bytes before the trailer followed by trailer bytes 0 to 23
//
// The package is hashed as a stream, so memory stays flat. BLAKE2b rather
// than the SHA-512 inside Ed25519ph: it hashes faster on the camera's
// 32-bit core and on the virtual camera.
//
// Nothing here changes flash: the check only reads the package and the key
// folder, and mkupfw's signing writes the trailer it is given.
#pragma once

#include <sodium.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "package/upfw.h"
#include "platform/platform.h"

constexpr size_t kSigTrailerSize = 88;
constexpr size_t kSigMagicField = 0;
constexpr size_t kSigVersionField = 8;
constexpr size_t kSigLengthField = 12;
constexpr size_t kSigKeyIdField = 16;
constexpr size_t kSigSignatureField = 24;
constexpr size_t kSigMagicSize = 8;
constexpr char kSigMagic[kSigMagicSize + 1] = "UPFW-SIG";
constexpr uint32_t kSigFormatVersion = 1;
constexpr size_t kSigKeyIdSize = 8;
constexpr size_t kSigSignatureSize = 64;
// Trailer bytes the signature covers along with the package: magic to key id.
constexpr size_t kSigSignedFieldsSize = kSigSignatureField;
constexpr size_t kSigPublicKeySize = 32;
constexpr size_t kSigSecretKeySize = 64;  // libsodium's form: seed, then public key
constexpr size_t kSigDigestSize = 64;     // BLAKE2b-512

// Result of every refusal for want of a valid signature, and of a key
// store that cannot be read. Exit status 236.
constexpr int kSignatureOk = 0;
constexpr int kSignatureRefused = -20;
// Why a signature, a key or the key folder did not do, each cause by name;
// result_code() gives kSignatureOk or kSignatureRefused for every cause (a
// switch without a default: a new cause does not build until it has one).
enum class SignatureError {
  kNone,
  kKeyFolderUnreadable,  // the key folder cannot be read, or is a link to nothing
  kTooManyKeys,          // more than kMaxTrustedKeys files in it
  kKeyFileUnreadable,    // a key file cannot be opened, examined or read
  kKeyFileMalformed,     // a key file is no regular file, or its text not one key line
  kKeysRequired,         // a build that takes signed packages only, and no key installed
  kNoPackage,            // no package path given
  kPackageUnopened,      // the package could not be opened
  kPackageUnreadable,    // the package cannot be examined or read
  kPackageWritable,      // not a regular file owned by root and writable by root only
  kHeaderNotHeld,        // the run holds no whole header of the package
  kNotSigned,            // the package ends right after its last entry
  kNoTrailer,            // no valid trailer right after the last entry, ending the file
  kUnknownKey,           // the trailer names no trusted key
  kNoRandomKeys,         // the signed-bytes keys cannot be drawn
  kBadSignature,         // no trusted key of that identifier signed these bytes
  kShortSignedLength,    // signing: fewer bytes to sign than a header (errno EINVAL)
  kSigningFailed,        // signing: libsodium refused the secret key (errno EINVAL)
};
[[nodiscard]] int result_code(SignatureError error);

struct UpfwTrailer {
  uint32_t version;
  uint32_t length;
  uint8_t key_id[kSigKeyIdSize];
  uint8_t signature[kSigSignatureSize];
};

// Decodes len raw bytes as a trailer. kNone when they are exactly one
// trailer of a known format; kNoTrailer otherwise (the trailer's content is
// then not to be used).
[[nodiscard]] SignatureError upfw_trailer_decode(const uint8_t* raw, size_t len, UpfwTrailer* trailer);
// Encodes magic, version 1, length 88, key id and signature.
void upfw_trailer_encode(const UpfwTrailer* trailer, uint8_t raw[kSigTrailerSize]);

// Where a package's trailer starts: the end of the furthest entry that
// carries data, never before the header's end. 64 bits: offset + size may
// pass 4 GiB.
uint64_t upfw_signed_length(const UpfwHeader& header);

// Key files: one line "upfw-ed25519-public-key " (or "-secret-key ") and the
// key as lower- or upper-case hexadecimal digits, then at most one line end.
constexpr char kPublicKeyWord[] = "upfw-ed25519-public-key ";
constexpr char kSecretKeyWord[] = "upfw-ed25519-secret-key ";
constexpr size_t kKeyFileMaxSize = 256;
// kNone, or kKeyFileMalformed when text is not exactly one such line.
[[nodiscard]] SignatureError upfw_public_key_parse(const char* text, size_t len, uint8_t public_key[kSigPublicKeySize]);
[[nodiscard]] SignatureError upfw_secret_key_parse(const char* text, size_t len, uint8_t secret_key[kSigSecretKeySize]);
// The file's text with its line end, into out (at least kKeyFileMaxSize bytes).
void upfw_public_key_format(const uint8_t public_key[kSigPublicKeySize], char* out, size_t size);
void upfw_secret_key_format(const uint8_t secret_key[kSigSecretKeySize], char* out, size_t size);

// The key identifier, and as 16 lower-case hexadecimal digits.
constexpr size_t kKeyIdTextSize = 2 * kSigKeyIdSize + 1;
void upfw_key_id(const uint8_t public_key[kSigPublicKeySize], uint8_t id[kSigKeyIdSize]);
void upfw_key_id_text(const uint8_t id[kSigKeyIdSize], char out[kKeyIdTextSize]);

// The trusted keys.
constexpr char kTrustedKeyDir[] = "/etc/upfw/keys";
constexpr int kMaxTrustedKeys = 16;
constexpr size_t kKeyPathSize = sizeof kTrustedKeyDir + 256;  // "/", a name of up to 255 bytes, zero

struct UpfwKey {
  uint8_t public_key[kSigPublicKeySize];
  uint8_t id[kSigKeyIdSize];
  char path[kKeyPathSize];
};

struct UpfwKeyRing {
  int count;
  UpfwKey keys[kMaxTrustedKeys];
};

// Reads, through p, every entry of /etc/upfw/keys as one public key. kNone with count 0 when
// the folder does not exist (nor a link by its name or its parent's: a link
// whose target is missing, such as a data partition not mounted, is
// refused as an unreadable folder is) or is empty; kNone with the keys; the cause
// with the reason in message (kMessageSize bytes) when the folder or any
// file in it cannot be read or is no key: a camera that meant to trust keys
// must not fall back to trusting every package.
[[nodiscard]] SignatureError upfw_load_trusted_keys(Platform& p, UpfwKeyRing* ring, char* message);

// Proves the package open on fd: its trailer must start right after the last
// entry's data and end the file, name a key of ring, and carry that key's
// signature over everything before it. Reads the file by position only; the
// descriptor's offset is left alone. kNone with *signer the index in ring,
// or the cause with the reason in message (kMessageSize bytes).
// With crcs, each entry's CRC-32 and binding (UpfwBinding: a key drawn
// through p.fill_random() right before the hashing pass, and the Poly1305
// tag of the entry's bytes as they are hashed) are taken in the same pass;
// a failed draw refuses the package. crcs->known is true only when kNone is
// returned. With held_header, those 2048 bytes stand for the file's first
// ones: the header the run's steps decode is the one that gets hashed.
[[nodiscard]] SignatureError upfw_signature_verify(Platform& p, int fd, const UpfwKeyRing& ring, char* message,
                                                   int* signer, UpfwComponentCrcs* crcs = nullptr,
                                                   const uint8_t* held_header = nullptr);

// Proving bytes against an entry's binding from a check that succeeded:
// true when their Poly1305 tag under the entry's key is the tag the check
// took, that is, when they are the entry's signed bytes (any other bytes of
// up to 4 GiB match with a chance of at most 2^-75; a failed proof ends the
// run, and the next run draws new keys). Fed in pieces (start, feed...,
// end) or whole (holds). The state holds the key: end wipes it, and so
// does the check's end of scope, on every way out of its owner (a read
// that fails halfway, a CRC that already failed, an early return).
struct UpfwBindingCheck {
  crypto_onetimeauth_state state;

  UpfwBindingCheck() = default;
  UpfwBindingCheck(const UpfwBindingCheck&) = delete;
  UpfwBindingCheck& operator=(const UpfwBindingCheck&) = delete;
  ~UpfwBindingCheck() { sodium_memzero(&state, sizeof state); }
};
void upfw_binding_check_start(const UpfwBinding& binding, UpfwBindingCheck* check);
void upfw_binding_check_feed(UpfwBindingCheck* check, const uint8_t* bytes, size_t len);
bool upfw_binding_check_end(const UpfwBinding& binding, UpfwBindingCheck* check);
bool upfw_binding_holds(const UpfwBinding& binding, const uint8_t* bytes, size_t len);

// Signs the first signed_length bytes of fd with secret_key: fills raw with
// the trailer to append at signed_length. kNone, or the cause with errno
// set (kPackageUnreadable when fd cannot be read, errno EIO for an early
// end of file).
[[nodiscard]] SignatureError upfw_signature_create(Platform& p, int fd, uint64_t signed_length,
                                                   const uint8_t secret_key[kSigSecretKeySize],
                                                   uint8_t raw[kSigTrailerSize]);

// The camera's gate, run before anything else reads the package's header;
// the keys are read through p (the package's own platform). Without trusted keys: kNone at once, the package untouched.
// With keys: the package (open for the run) must be a regular file owned by root that nobody else may write, signed by
// one of the keys; a package that could not be opened is refused. kNone, or the cause with the reason in message
// (nothing printed). On kNone with keys, package->crcs holds the components' CRC-32 taken while hashing, for the
// integrity check, and their bindings, for the installer: the bytes it writes must be these. Without keys nothing is
// drawn or taken.
[[nodiscard]] SignatureError upfw_signature_check(Platform& p, UpfwPackage* package, char* message);
// The same gate with the build's choice made explicit: with keys_required
// (a build for integrators whose cameras must only take signed packages,
// UPDATE_REQUIRE_SIGNATURES) a missing or empty key folder refuses too.
[[nodiscard]] SignatureError upfw_signature_gate(Platform& p, UpfwPackage* package, char* message, bool keys_required);
// What this build chose.
bool upfw_signatures_required();
