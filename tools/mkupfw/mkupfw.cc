// Package layout: header entries, data back to back from the end of the
// header, each component padded with 0xFF so that the installer's page-wise
// read-back proves the same CRC-32 as the header states.
#include "mkupfw.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/crc32.h"
#include "common/words.h"

namespace {

uint32_t pad_unit(int slot) { return slot == SLOT_BLD || slot == SLOT_BLD2 ? kPadUnitBootloader : kPadUnit; }

bool slot_has_data(const MkSlot& s) { return s.data.has_value() && !s.data->empty(); }

}  // namespace

int mkupfw_layout(const uint64_t data_sizes[kUpfwEntryCount], uint32_t offsets[kUpfwEntryCount],
                  uint32_t sizes[kUpfwEntryCount], std::string* error) {
  uint64_t next = kUpfwHeaderSize;
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    offsets[i] = 0;
    sizes[i] = 0;
    if (data_sizes[i] == 0) continue;
    const uint64_t unit = pad_unit(i);
    // Every component must end below 4 GiB, so that its offset, its size
    // and their sum all fit the header's 32-bit words.
    const uint64_t padded = data_sizes[i] > UINT32_MAX ? data_sizes[i] : (data_sizes[i] + unit - 1) / unit * unit;
    if (padded > UINT32_MAX || next + padded > UINT32_MAX) {
      if (error != nullptr) {
        *error = std::string("slot ") + kSlotNames[i] + ": the package would not fit the 32-bit offset and size fields";
      }
      return -1;
    }
    offsets[i] = static_cast<uint32_t>(next);
    sizes[i] = static_cast<uint32_t>(padded);
    next += padded;
  }
  return 0;
}

int mkupfw_build(const MkPackage& package, std::vector<uint8_t>* out, std::string* error) {
  uint64_t data_sizes[kUpfwEntryCount] = {};
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    const MkSlot& s = package.slots[i];
    if (slot_has_data(s)) data_sizes[i] = s.data->size();
    if (s.name.has_value() && s.name->size() > kUpfwNameSize) {
      if (error != nullptr) *error = std::string("slot ") + kSlotNames[i] + ": name longer than 52 bytes";
      return -1;
    }
  }
  uint32_t offsets[kUpfwEntryCount];
  uint32_t sizes[kUpfwEntryCount];
  if (mkupfw_layout(data_sizes, offsets, sizes, error) != 0) return -1;

  UpfwHeader header;
  memset(&header, 0, sizeof header);
  header.ai_upfw_val = package.ai_mask;
  std::vector<uint8_t> image(kUpfwHeaderSize, 0);
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    const MkSlot& s = package.slots[i];
    UpfwEntry& e = header.entries[i];
    e.version = s.version;
    e.date = s.date;
    e.addr = s.addr;
    e.flag = s.flag;
    const std::string& name = s.name.has_value() ? *s.name : std::string(kSlotNames[i]);
    memcpy(e.name, name.data(), name.size());
    if (sizes[i] == 0) continue;
    e.offset = offsets[i];
    e.size = sizes[i];
    image.insert(image.end(), s.data->begin(), s.data->end());
    image.resize(static_cast<size_t>(offsets[i]) + sizes[i], kPadByte);
    e.crc32 = crc32_update(0, image.data() + offsets[i], sizes[i]);
  }
  upfw_header_encode(&header, image.data());
  *out = std::move(image);
  return 0;
}

namespace {

int write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int mkupfw_write_file(const MkPackage& package, const std::string& path, std::string* error,
                      const uint8_t* secret_key) {
  std::vector<uint8_t> image;
  if (mkupfw_build(package, &image, error) != 0) return -1;
  // A reader never sees half a package and a failure leaves nothing behind:
  // the bytes go to a temporary file beside the target, renamed into place
  // once complete.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    if (error != nullptr) *error = "cannot create a temporary file for " + path + ": " + strerror(errno);
    return -1;
  }
  const char* failed = nullptr;
  int why = 0;
  std::string sign_error;
  // Written, then signed (the signature reads what was written), then synced.
  const bool written = write_all(fd, image) == 0 && ::fchmod(fd, 0644) == 0;
  if (written && secret_key != nullptr && mkupfw_sign_fd(fd, image.size(), secret_key, &sign_error) != 0) {
    failed = "cannot sign ";
  } else if (!written || ::fsync(fd) != 0) {
    failed = "cannot write ";
    why = errno;
  }
  if (::close(fd) != 0 && failed == nullptr) {
    failed = "cannot write ";
    why = errno;
  }
  if (failed == nullptr && ::rename(tmp.c_str(), path.c_str()) != 0) {
    failed = "cannot rename the temporary file to ";
    why = errno;
  }
  if (failed != nullptr) {
    ::unlink(tmp.c_str());
    if (error != nullptr)
      *error = std::string(failed) + path + ": " + (sign_error.empty() ? strerror(why) : sign_error);
    return -1;
  }
  return 0;
}
