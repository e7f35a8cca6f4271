// Building upgrade packages: the library behind the mkupfw command, also
// used by the tests to make their fixture packages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "identity/identity.h"
#include "package/signature.h"
#include "package/upfw.h"

struct MkSlot {
  // Component bytes before padding; no value means the slot carries no data
  // (offset and size 0). An empty vector also carries no data.
  std::optional<std::vector<uint8_t>> data;
  uint32_t version = 0;
  uint32_t date = 0;
  uint32_t addr = 0;
  uint32_t flag = 0;
  // Name written into the entry; packages name all seven slots. Up to 52
  // bytes: 52 leaves no zero byte in the field, "" an unnamed entry.
  std::optional<std::string> name;  // default: the slot's own name
};

struct MkPackage {
  MkSlot slots[kUpfwEntryCount];
  uint64_t ai_mask = 0;
};

// Places components of the given unpadded lengths (0: no data) back to back
// from offset 2048, padded as below; fills each slot's offset and padded
// size (0 and 0 for no data). Returns 0, or -1 with a message in *error when
// a component would end at or beyond 4 GiB.
int mkupfw_layout(const uint64_t data_sizes[kUpfwEntryCount], uint32_t offsets[kUpfwEntryCount],
                  uint32_t sizes[kUpfwEntryCount], std::string* error);

// Lays the package out: data back to back from offset 2048 in slot order,
// each padded with 0xFF to 2048 bytes (131072 for slots 1 and 5), size and
// crc32 covering the padding. Returns 0, or -1 with a message in *error.
int mkupfw_build(const MkPackage& package, std::vector<uint8_t>* out, std::string* error);

// Builds and writes the package to path through a temporary file renamed
// into place; on failure no file is left behind. With secret_key the
// package is signed: the trailer follows the last component. 0 or -1 with
// *error.
int mkupfw_write_file(const MkPackage& package, const std::string& path, std::string* error,
                      const uint8_t* secret_key = nullptr);

// Makes a key pair: base + ".key" (the secret key, mode 0600) and base +
// ".pub" (the public key that cameras trust, mode 0644); neither may exist.
// 0 with the key identifier's text in *key_id, or -1 with *error.
int mkupfw_keygen(const std::string& base, std::string* key_id, std::string* error);
// Reads a key file written by mkupfw_keygen. 0 or -1 with *error.
int mkupfw_read_secret_key(const std::string& path, uint8_t secret_key[kSigSecretKeySize], std::string* error);
int mkupfw_read_public_key(const std::string& path, UpfwKey* key, std::string* error);
// Signs the package whose first signed_length bytes are in the open
// read-write fd, writing the trailer right after them. 0 or -1 with *error.
int mkupfw_sign_fd(int fd, uint64_t signed_length, const uint8_t secret_key[kSigSecretKeySize], std::string* error);
// Signs the package at in_path into out_path (which may be in_path): an
// earlier trailer is replaced; any other bytes after the last component are
// refused. Written through a temporary file renamed into place. 0 or -1.
int mkupfw_sign_file(const std::string& in_path, const std::string& out_path,
                     const uint8_t secret_key[kSigSecretKeySize], std::string* error);
// Checks the package at path against the keys of ring: 0 with the signing
// key's index in *signer, or -1 with the reason in *error.
int mkupfw_verify_file(const std::string& path, const UpfwKeyRing& ring, int* signer, std::string* error);

// Reports on the package at path, opened read-only and never written: the
// header as the camera's listing shows it, every component's CRC-32, the
// signature (checked against the public key files given, if any) and
// warnings about what a camera would refuse or trip over; as JSON with json.
// 0, or 1 (with the reasons on standard error) when the package cannot be
// read, a CRC-32 fails or the signature check asked for fails.
int mkupfw_report(const std::string& path, const std::vector<std::string>& public_keys, bool json);

// A camera described to the inspector: what its pre-check reads on the
// camera. With one, the report ends with the verdict that camera would give
// (the check that refuses and its result, as the update tool's plan names
// them), and a refusal makes the report fail.
struct MkCamera {
  std::string product;                  // the product code (`chipinfo`), 1 to 32 characters
  std::string memory;                   // the board's memory: "1G" or "512M"
  std::string ai_library;               // an AI library in /opt/app/libs, "" for none
  std::optional<uint32_t> installed;    // the installed firmware; none: one of the package's CPU family
  std::string sensor;                   // the image sensor (/tmp/sensor_type), "" for none
  std::optional<uint32_t> min_version;  // the version floor (/etc/upfw/min-version), none for none
};
// The same report, with the verdict of camera when it is not nullptr. Also
// when the package cannot be read, the JSON report is one document on
// standard output: {"format", "package", "good": false, "error"}.
int mkupfw_report(const std::string& path, const std::vector<std::string>& public_keys, bool json,
                  const MkCamera* camera);
// Whether code can be a product code: 1 to 32 printable characters, no blank.
bool mkupfw_product_code_valid(const std::string& code);
// The camera's own pre-check of package, run on the build host against the
// camera as described, with installed the firmware of its root filesystem
// bank: the cause it refuses with (its text in message, kMessageSize
// bytes), or kNone. The check's own lines go to standard output and error
// as on the camera; the caller sets them aside. Reads nothing but the
// package, writes nothing.
PrecheckError mkupfw_camera_precheck(const UpfwPackage* package, const MkCamera& camera, uint32_t installed,
                                     char* message);

// The mkupfw command (see --help): 0 when the package was written, 1 with a
// message on standard error otherwise.
int mkupfw_main(int argc, char** argv);
