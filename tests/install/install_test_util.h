// Helpers shared by the installer tests: small NAND partitions, component
// bytes and plan entries.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "install/install.h"

// Small erase blocks keep the partitions (and the power-cut sweep) small.
constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 8 * kPage;

// The partition the writer and read-back tests write, and the package
// file they read from.
inline constexpr char kDev[] = "/dev/mtd6";
inline constexpr char kPackage[] = "/dev/shm/updateFM.bin";
inline constexpr uint32_t kPartSize = 8 * kBlock;

// n bytes of a pattern that differs per seed and per page.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + i / kPage);
  return bytes;
}

inline std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline PlanEntry plan_entry(const char* dev, const char* name, uint32_t offset, uint32_t size, uint32_t version = 0,
                            uint32_t date = 0) {
  PlanEntry e;
  memset(&e, 0, sizeof e);
  strncpy(e.dev, dev, sizeof e.dev - 1);
  strncpy(e.name, name, sizeof e.name - 1);
  e.offset = offset;
  e.size = size;
  e.version = version;
  e.date = date;
  return e;
}

// Writes a component streamed from the package at path, opened for the call
// (-1 as the descriptor when it cannot be), with a page buffer of its own;
// the writer's code.
inline int write_from_package(Platform& platform, const char* path, const PlanEntry* entry) {
  const int fd = platform.open(path, O_RDONLY, 0);
  WriterPage page;
  const int rc = result_code(nand_flash_write_file(platform, ComponentSource{fd, nullptr}, entry, &page));
  if (fd >= 0) platform.close(fd);
  return rc;
}

// The flash bytes at [offset, offset + len).
inline std::vector<uint8_t> flash_bytes(FakeFlash& f, uint32_t offset, uint32_t len) { return f.bytes(offset, len); }

// The bytes a component occupies on a partition written page by page from
// its start, skipping the partition's bad blocks (pages padded with 0xFF).
inline std::vector<uint8_t> read_skipping_bad(FakeFlash& f, uint32_t len) {
  std::vector<uint8_t> out;
  uint32_t at = 0;
  while (out.size() < len && at < f.size) {
    if (f.bad_blocks.count(at / f.erasesize) != 0) {
      at += f.erasesize;
      continue;
    }
    const uint32_t n = std::min<uint32_t>(f.writesize, static_cast<uint32_t>(len - out.size()));
    const auto from = f.data.begin() + static_cast<std::ptrdiff_t>(at);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
    at += f.writesize;
  }
  return out;
}
