// Arbitrary texts as partition records (the values of the uboot, fs1, ...
// variables, which anyone with access to the bootloader can change).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "install/part_record.h"

namespace {

bool same_record(const PartRecord& a, const PartRecord& b) {
  return strcmp(a.name, b.name) == 0 && a.size == b.size && a.ver == b.ver && a.date == b.date;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Fields the parse does not reach keep what they held.
  PartRecord record;
  memset(&record, 0, sizeof record);
  part_record_parse(text.c_str(), &record);
  if (memchr(record.name, '\0', sizeof record.name) == nullptr) abort();

  // A record that got a name writes a text that parses back to the same
  // record, as part_record_write's texts must.
  if (record.name[0] != '\0') {
    char written[160];
    snprintf(written, sizeof written, "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", record.name, record.ver,
             record.size, record.date);
    PartRecord again;
    memset(&again, 0, sizeof again);
    part_record_parse(written, &again);
    if (!same_record(record, again)) abort();
  }
  return 0;
}
