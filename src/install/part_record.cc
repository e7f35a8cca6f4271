#include "install/part_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/state.h"
#include "env/env.h"

namespace {

constexpr char kRecordFormat[] = "name:%.31s\tver:0x%08x\tsize:%u\tdate:0x%08x ";
constexpr uint32_t kU32Max = 0xFFFFFFFFu;
constexpr int kHexDigitsMax = 8;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void skip_space(const char** p) {
  while (is_space(**p)) ++*p;
}

// Matches a literal at *p and advances past it.
bool take_literal(const char** p, const char* literal) {
  const size_t n = strlen(literal);
  if (strncmp(*p, literal, n) != 0) return false;
  *p += n;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to eight hexadecimal digits of either case; false when there is none.
bool take_hex(const char** p, uint32_t* out) {
  uint32_t v = 0;
  int n = 0;
  for (; n < kHexDigitsMax && hex_value((*p)[n]) >= 0; ++n) {
    v = v << 4 | static_cast<uint32_t>(hex_value((*p)[n]));
  }
  if (n == 0) return false;
  *p += n;
  *out = v;
  return true;
}

// An unsigned decimal number; a value beyond 32 bits reads as 4294967295, as
// the camera's 32-bit C library converts it.
bool take_decimal(const char** p, uint32_t* out) {
  const char* s = *p;
  if (*s < '0' || *s > '9') return false;
  uint32_t v = 0;
  bool overflow = false;
  for (; *s >= '0' && *s <= '9'; ++s) {
    const uint32_t digit = static_cast<uint32_t>(*s - '0');
    if (v > (kU32Max - digit) / 10) overflow = true;
    if (!overflow) v = v * 10 + digit;
  }
  *p = s;
  *out = overflow ? kU32Max : v;
  return true;
}

// The name runs up to the next white space; only the first 31 characters
// fit the record, the rest of the run is passed over so that the numbers
// behind it still parse.
bool take_name(const char** p, char* name) {
  skip_space(p);
  const char* s = *p;
  size_t n = 0;
  while (s[n] != '\0' && !is_space(s[n])) ++n;
  if (n == 0) return false;
  const size_t kept = n < kPartNameSize - 1 ? n : kPartNameSize - 1;
  memcpy(name, s, kept);
  name[kept] = '\0';
  *p = s + n;
  return true;
}

// Copies an environment value into a boot text field, cut to the field.
void copy_boot_text(char* field, const char* name) {
  const char* value = hs_getenv(name);
  if (value != nullptr) copy_text(field, kBootTextSize, value);
}

// A copy of the loaded data area and its CRC word, so that a half-done pair
// of in-memory sets can be taken back exactly (a set cannot delete).
struct EnvSnapshot {
  uint8_t crc[4];
  uint8_t* data;
  size_t size;
};

bool env_snapshot_take(EnvSnapshot* snap) {
  snap->data = nullptr;
  snap->size = env_data_size();
  if (g_state.env.data == nullptr || g_state.env.crc == nullptr || snap->size == 0) return true;
  snap->data = static_cast<uint8_t*>(malloc(snap->size));
  if (snap->data == nullptr) {
    perror("malloc");
    return false;
  }
  memcpy(snap->crc, g_state.env.crc, sizeof snap->crc);
  memcpy(snap->data, g_state.env.data, snap->size);
  return true;
}

void env_snapshot_restore(const EnvSnapshot* snap) {
  if (snap->data == nullptr) return;
  memcpy(g_state.env.crc, snap->crc, sizeof snap->crc);
  memcpy(g_state.env.data, snap->data, snap->size);
}

void env_snapshot_free(EnvSnapshot* snap) {
  free(snap->data);
  snap->data = nullptr;
}

}  // namespace

int part_record_parse(const char* text, PartRecord* record) {
  if (text == nullptr || record == nullptr) return 0;
  const char* p = text;
  if (!take_literal(&p, "name:") || !take_name(&p, record->name)) return 0;
  skip_space(&p);
  if (!take_literal(&p, "ver:0x") || !take_hex(&p, &record->ver)) return 1;
  skip_space(&p);
  if (!take_literal(&p, "size:") || !take_decimal(&p, &record->size)) return 2;
  skip_space(&p);
  if (!take_literal(&p, "date:0x") || !take_hex(&p, &record->date)) return 3;
  return 4;
}

int flprog_get_part_table(PartTable* table) {
  memset(table, 0, sizeof *table);
  for (int i = 0; i < kPartCount; ++i) {
    const char* value = hs_getenv(kPartNames[i]);
    if (value != nullptr) part_record_parse(value, &table->records[i]);
  }
  copy_boot_text(table->bootargs, "bootargs");
  copy_boot_text(table->bootcmd, "bootcmd");
  return 0;
}

int part_record_write(const PartRecord* record) {
  char name[kPartNameSize];
  copy_text(name, sizeof name, record->name);
  if (name[0] == '\0') return -1;
  char text[kRecordTextSize];
  snprintf(text, sizeof text, kRecordFormat, name, record->ver, record->size, record->date);
  return hs_setenv(name, text);
}

int boot_args_write(const PartTable* table) {
  char bootargs[kBootTextSize];
  char bootcmd[kBootTextSize];
  copy_text(bootargs, sizeof bootargs, table->bootargs);
  copy_text(bootcmd, sizeof bootcmd, table->bootcmd);
  return boot_texts_write(bootargs, bootcmd);
}

int boot_texts_write(const char* bootargs, const char* bootcmd) {
  if (bootargs[0] == '\0' && bootcmd[0] == '\0') return 0;

  // Both texts change in memory first and the environment goes to flash
  // once: a power cut or a failed write never leaves the kernel of one bank
  // with the root filesystem of the other.
  EnvSnapshot snap;
  if (!env_snapshot_take(&snap)) return -1;
  int result = 0;
  if (bootargs[0] != '\0' && env_set_in_memory("bootargs", bootargs) != 0) result = -1;
  if (result == 0 && bootcmd[0] != '\0' && env_set_in_memory("bootcmd", bootcmd) != 0) {
    env_snapshot_restore(&snap);
    result = -1;
  }
  env_snapshot_free(&snap);
  if (result != 0) return -1;

  if (env_device_io(ENV_IO_WRITE) != 0) {
    fprintf(stderr, "Error: can't write fw_env to flash\n");
    return -1;
  }
  // Flash now holds a valid copy, as after any successful set: the
  // environment is no longer the built-in fallback.
  g_state.env.using_default = false;
  return 0;
}
