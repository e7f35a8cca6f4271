// Key pairs, signing and verification for release engineers. The package
// side of the signature (trailer, hashing, the check) is the camera's own
// code in src/package/signature.cc, run here on the host's files.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mkupfw.h"
#include "package/signature.h"

namespace {

// Makes key pairs, reads them back, and signs and verifies packages for the host tool. Signing
// takes the signed length from the package header, copies exactly that many bytes to a temporary
// file, writes the trailer straight after them and renames the result into place. Verification
// hands the open file and a key ring to the package code and passes on its verdict. The functions
// that can fail return 0 or -1 and leave a readable reason in *error.
constexpr mode_t kSecretKeyMode = 0600;
constexpr mode_t kPublicKeyMode = 0644;
constexpr mode_t kPackageMode = 0644;
constexpr size_t kCopyChunkSize = 65536;

std::string errno_text(const std::string& what, int why) { return what + ": " + strerror(why); }

// Continues after short writes until size bytes are out; on -1, errno still holds the cause from
// write().
int write_all(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Creates path exclusively with mode and writes text; nothing is left on failure.
int write_new_file(const std::string& path, const char* text, mode_t mode, std::string* error) {
  // O_EXCL makes an existing file an error, so a new key pair cannot overwrite an old one. This
  // failure returns without unlink, because the file found there is not ours.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = errno_text("cannot create " + path, errno);
    return -1;
  }
  // The mode given to open() is narrowed by the umask; set it outright.
  int rc = write_all(fd, text, strlen(text)) == 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0 ? 0 : -1;
  // Saved now because close() and unlink() below may change errno. It is used only when rc is -1.
  int why = errno;
  // close() can report a late write error, but it must not replace an earlier cause.
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    why = errno;
  }
  if (rc != 0) {
    ::unlink(path.c_str());
    *error = errno_text("cannot write " + path, why);
  }
  return rc;
}

// With mode, the permission bits of the file read (from the descriptor
// read, so they belong to the very file).
int read_small_file(const std::string& path, char* text, size_t size, size_t* len, std::string* error,
                    mode_t* mode = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno_text("cannot read " + path, errno);
    return -1;
  }
  struct stat st;
  if (mode != nullptr) {
    if (::fstat(fd, &st) != 0) {
      *error = errno_text("cannot read " + path, errno);
      ::close(fd);
      return -1;
    }
    *mode = st.st_mode & 07777;
  }
  *len = 0;
  // Stops at end of file or when the buffer is full. The text gets no terminating NUL, and *len ==
  // size means that the file may be longer.
  for (;;) {
    const ssize_t n = ::read(fd, text + *len, size - *len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno_text("cannot read " + path, errno);
      ::close(fd);
      return -1;
    }
    if (n == 0 || (*len += static_cast<size_t>(n)) == size) break;
  }
  ::close(fd);
  return 0;
}

// Reads the package header at fd and finds where its trailer belongs. A
// package may end there or carry one trailer of ours, which signing replaces.
int signed_length_of(int fd, const std::string& path, uint64_t* signed_length, std::string* error) {
  struct stat st;
  uint8_t raw[kUpfwHeaderSize];
  if (::fstat(fd, &st) != 0) {
    *error = errno_text("cannot read " + path, errno);
    return -1;
  }
  // st_size gives the content length only for regular files, and the checks below rest on it.
  if (!S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": not a regular file";
    return -1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kUpfwHeaderSize || ::pread(fd, raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    *error = path + ": no package (shorter than its 2048-byte header)";
    return -1;
  }
  UpfwHeader header;
  upfw_header_decode(raw, &header);
  *signed_length = upfw_signed_length(header);
  if (size == *signed_length) return 0;
  uint8_t trailer_raw[kSigTrailerSize];
  UpfwTrailer trailer;
  // Both the size and the decoded trailer must fit. With a signed length of 10000, a file of 10000
  // bytes passes above and one of 10000 + kSigTrailerSize passes here, while 9999 is reported as
  // cut short. No key is involved, so a package signed with another key can be signed again.
  if (size == *signed_length + kSigTrailerSize &&
      ::pread(fd, trailer_raw, sizeof trailer_raw, static_cast<off_t>(*signed_length)) ==
          static_cast<ssize_t>(sizeof trailer_raw) &&
      upfw_trailer_decode(trailer_raw, sizeof trailer_raw, &trailer) == SignatureError::kNone) {
    return 0;
  }
  *error = path + ": " +
           (size < *signed_length ? "ends before its last component" : "unexpected bytes after the last component");
  return -1;
}

// Copies the first length bytes of in to out.
int copy_prefix(int in, int out, uint64_t length) {
  // Static, to keep 64 KiB off the stack; all calls share it, so two copies must not run at once.
  static uint8_t chunk[kCopyChunkSize];
  for (uint64_t at = 0; at < length;) {
    // A length of 150000 is asked for as 65536, 65536 and 18928 bytes if no read comes up short.
    const size_t want = length - at < kCopyChunkSize ? static_cast<size_t>(length - at) : kCopyChunkSize;
    // pread() leaves the position of in alone, but out is written at its current position, which
    // must be 0 on entry.
    const ssize_t n = ::pread(in, chunk, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The input ended before length. That sets no errno, so the caller gets EIO to report.
      if (n == 0) errno = EIO;
      return -1;
    }
    if (write_all(out, chunk, static_cast<size_t>(n)) != 0) return -1;
    at += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

// With base "release" this writes release.key and release.pub. *key_id is set only once both
// exist.
int mkupfw_keygen(const std::string& base, std::string* key_id, std::string* error) {
  if (sodium_init() < 0) {
    *error = "the crypto library cannot start";
    return -1;
  }
  uint8_t pk[kSigPublicKeySize];
  uint8_t sk[kSigSecretKeySize];
  crypto_sign_keypair(pk, sk);
  char secret_text[kKeyFileMaxSize];
  char public_text[kKeyFileMaxSize];
  upfw_secret_key_format(sk, secret_text, sizeof secret_text);
  upfw_public_key_format(pk, public_text, sizeof public_text);
  sodium_memzero(sk, sizeof sk);
  const std::string secret_path = base + ".key";
  const std::string public_path = base + ".pub";
  int rc = write_new_file(secret_path, secret_text, kSecretKeyMode, error);
  // Wiped before rc is looked at, so the failure path clears it too.
  sodium_memzero(secret_text, sizeof secret_text);
  if (rc != 0) return -1;
  // Without its public half the secret file is removed; left behind, it would make a retry with
  // the same base fail.
  if (write_new_file(public_path, public_text, kPublicKeyMode, error) != 0) {
    ::unlink(secret_path.c_str());
    return -1;
  }
  uint8_t id[kSigKeyIdSize];
  char id_text[kKeyIdTextSize];
  upfw_key_id(pk, id);
  upfw_key_id_text(id, id_text);
  *key_id = id_text;
  return 0;
}

int mkupfw_read_secret_key(const std::string& path, uint8_t secret_key[kSigSecretKeySize], std::string* error) {
  // One byte more than the largest key file, so an oversized file shows as len > kKeyFileMaxSize
  // instead of being parsed cut off.
  char text[kKeyFileMaxSize + 1];
  size_t len = 0;
  mode_t mode = 0;
  if (read_small_file(path, text, sizeof text, &len, error, &mode) != 0) return -1;
  const SignatureError rc =
      len <= kKeyFileMaxSize ? upfw_secret_key_parse(text, len, secret_key) : SignatureError::kKeyFileMalformed;
  sodium_memzero(text, sizeof text);
  if (rc != SignatureError::kNone) {
    *error = path + ": not a secret key file of mkupfw";
    return -1;
  }
  // As ssh does with its keys: a secret that others may read is no secret.
  if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
    // The parser has already filled the caller's buffer, so a refused key is wiped from it. After
    // success, wiping is up to the caller.
    sodium_memzero(secret_key, kSigSecretKeySize);
    char octal[16];
    // Mode 0640 is refused and shown as "0640"; 0600 and 0400 pass.
    snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    *error = path + ": secret key file open to group or others (mode " + octal + "); chmod 600 it";
    return -1;
  }
  // The second half of libsodium's secret key is the public key; a file whose
  // halves do not belong together would sign under another key's identifier.
  uint8_t pk[kSigPublicKeySize];
  // Only copies out the stored public half; nothing is computed from the secret.
  crypto_sign_ed25519_sk_to_pk(pk, secret_key);
  uint8_t seed_pk[kSigPublicKeySize];
  uint8_t seed_sk[kSigSecretKeySize];
  // The first 32 bytes of the secret key are its seed, from which the pair is derived afresh for
  // comparison. seed_sk is then a second copy of the secret and has to be wiped as well.
  crypto_sign_seed_keypair(seed_pk, seed_sk, secret_key);
  sodium_memzero(seed_sk, sizeof seed_sk);
  if (memcmp(pk, seed_pk, sizeof pk) != 0) {
    sodium_memzero(secret_key, kSigSecretKeySize);
    *error = path + ": damaged secret key (its public half does not match)";
    return -1;
  }
  return 0;
}

int mkupfw_read_public_key(const std::string& path, UpfwKey* key, std::string* error) {
  char text[kKeyFileMaxSize + 1];
  size_t len = 0;
  if (read_small_file(path, text, sizeof text, &len, error) != 0) return -1;
  if (len > kKeyFileMaxSize || upfw_public_key_parse(text, len, key->public_key) != SignatureError::kNone) {
    *error = path + ": not a public key file of mkupfw";
    return -1;
  }
  // The identifier is computed from the key, as in mkupfw_keygen, so both give the same one.
  upfw_key_id(key->public_key, key->id);
  // A path too long for the field is cut but still terminated.
  snprintf(key->path, sizeof key->path, "%s", path.c_str());
  return 0;
}

// Needs fd open for reading and writing, with the package in its first signed_length bytes.
// Syncing and closing stay with the caller.
int mkupfw_sign_fd(int fd, uint64_t signed_length, const uint8_t secret_key[kSigSecretKeySize], std::string* error) {
  uint8_t trailer[kSigTrailerSize];
  if (upfw_signature_create(linux_platform(), fd, signed_length, secret_key, trailer) != SignatureError::kNone) {
    *error = errno_text("cannot sign", errno);
    return -1;
  }
  if (::pwrite(fd, trailer, sizeof trailer, static_cast<off_t>(signed_length)) !=
      static_cast<ssize_t>(sizeof trailer)) {
    *error = errno_text("cannot write the signature", errno == 0 ? EIO : errno);
    return -1;
  }
  return 0;
}

// in_path and out_path may be the same, since the input is fully copied before the rename replaces
// it.
int mkupfw_sign_file(const std::string& in_path, const std::string& out_path,
                     const uint8_t secret_key[kSigSecretKeySize], std::string* error) {
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = errno_text("cannot read " + in_path, errno);
    return -1;
  }
  uint64_t signed_length = 0;
  if (signed_length_of(in, in_path, &signed_length, error) != 0) {
    ::close(in);
    return -1;
  }
  // The signature is made over the copy, so the output's bytes are the
  // signed bytes even if the input changes meanwhile; the copy is renamed
  // into place only once complete.
  std::string tmp = out_path + ".XXXXXX";
  // Fills in the X's of tmp. The file lies beside out_path, so the rename stays within one
  // directory.
  const int out = mkstemp(tmp.data());
  if (out < 0) {
    *error = errno_text("cannot create a temporary file for " + out_path, errno);
    ::close(in);
    return -1;
  }
  int rc = 0;
  // Copying only the signed length leaves an old trailer behind.
  if (copy_prefix(in, out, signed_length) != 0) {
    *error = errno_text("cannot copy " + in_path, errno);
    rc = -1;
  }
  ::close(in);
  if (rc == 0) rc = mkupfw_sign_fd(out, signed_length, secret_key, error);
  // mkstemp() creates the file with mode 0600, so it is opened up here. The sync comes before the
  // rename, so that after a crash out_path does not name data that never reached the disk.
  if (rc == 0 && (::fchmod(out, kPackageMode) != 0 || ::fsync(out) != 0)) {
    *error = errno_text("cannot write " + out_path, errno);
    rc = -1;
  }
  // close() stands first in the condition so that it runs even after a failure.
  if (::close(out) != 0 && rc == 0) {
    *error = errno_text("cannot write " + out_path, errno);
    rc = -1;
  }
  if (rc == 0 && ::rename(tmp.c_str(), out_path.c_str()) != 0) {
    *error = errno_text("cannot rename the temporary file to " + out_path, errno);
    rc = -1;
  }
  // Also covers a failed rename; after a successful one the temporary name is gone.
  if (rc != 0) ::unlink(tmp.c_str());
  return rc;
}

int mkupfw_verify_file(const std::string& path, const UpfwKeyRing& ring, int* signer, std::string* error) {
  // O_NONBLOCK keeps open() from waiting for a writer if path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno_text("cannot read " + path, errno);
    return -1;
  }
  char message[kMessageSize] = {};
  const SignatureError rc = upfw_signature_verify(linux_platform(), fd, ring, message, signer);
  ::close(fd);
  if (rc != SignatureError::kNone) {
    std::string text = message;
    // Drops the message's line end, as the other error texts carry none.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    *error = path + ": " + text;
    return -1;
  }
  return 0;
}
