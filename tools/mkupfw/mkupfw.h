// Building upgrade packages: the library behind the mkupfw command, also
// used by the tests to make their fixture packages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// into place; on failure no file is left behind. 0 or -1 with *error.
int mkupfw_write_file(const MkPackage& package, const std::string& path, std::string* error);

// The mkupfw command (see --help): 0 when the package was written, 1 with a
// message on standard error otherwise.
int mkupfw_main(int argc, char** argv);
