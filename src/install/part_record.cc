#include "install/part_record.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "env/env.h"

namespace {

constexpr char kRecordFormat[] = "name:%.31s\tver:0x%08x\tsize:%u\tdate:0x%08x ";
// A record's hexadecimal fields have at most eight digits; its size is a
// decimal of any length, read as the camera's 32-bit C library converts it.
constexpr size_t kHexDigitsMax = 8;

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

// A write's result as a record's: the store has printed why it failed.
RecordError stored(EnvError written) {
  return written == EnvError::kNone ? RecordError::kNone : RecordError::kNotStored;
}

// Copies an environment value into a boot text field, cut to the field.
void copy_boot_text(const EnvStore& env, char* field, const char* name) {
  const char* value = hs_getenv(env, name);
  if (value != nullptr) copy_text(field, kBootTextSize, value);
}

}  // namespace

int part_record_parse(const char* text, PartRecord* record) {
  if (text == nullptr || record == nullptr) return 0;
  const char* p = text;
  if (!take_literal(&p, "name:") || !take_name(&p, record->name)) return 0;
  skip_space(&p);
  if (!take_literal(&p, "ver:0x") || !take_number(&p, 16, kHexDigitsMax, &record->ver)) return 1;
  skip_space(&p);
  if (!take_literal(&p, "size:") || !take_number(&p, 10, SIZE_MAX, &record->size)) return 2;
  skip_space(&p);
  if (!take_literal(&p, "date:0x") || !take_number(&p, 16, kHexDigitsMax, &record->date)) return 3;
  return 4;
}

void flprog_get_part_table(const EnvStore& env, PartTable* table) {
  memset(table, 0, sizeof *table);
  for (int i = 0; i < kPartCount; ++i) {
    const char* value = hs_getenv(env, kPartNames[i]);
    if (value != nullptr) part_record_parse(value, &table->records[i]);
  }
  copy_boot_text(env, table->bootargs, "bootargs");
  copy_boot_text(env, table->bootcmd, "bootcmd");
}

int result_code(RecordError error) {
  switch (error) {
    case RecordError::kNone: return kRecordOk;
    case RecordError::kNoName:
    case RecordError::kTooManySettings:
    case RecordError::kNotStored: return kRecordFailed;
  }
  return kRecordFailed;  // only a value outside the enum: never success
}

RecordError part_record_write(EnvStore& env, const PartRecord* record) {
  char name[kPartNameSize];
  copy_text(name, sizeof name, record->name);
  if (name[0] == '\0') return RecordError::kNoName;
  char text[kRecordTextSize];
  snprintf(text, sizeof text, kRecordFormat, name, record->ver, record->size, record->date);
  return stored(hs_setenv(env, name, text));
}

RecordError boot_args_write(EnvStore& env, const PartTable* table) {
  return boot_args_write_also(env, table, nullptr, 0);
}

namespace {

// Both texts change with a single environment write: a power cut or a
// failed write never leaves the kernel of one bank with the root
// filesystem of the other. An empty text is left as it is. also, when
// given, changes in the same write, and so do the more settings.
RecordError write_boot_texts(EnvStore& env, const char* bootargs, const char* bootcmd, const EnvSetting* also,
                             const EnvSetting* more = nullptr, size_t more_count = 0) {
  EnvSetting settings[3 + kBootTextsMoreMax];
  size_t count = 0;
  if (bootargs[0] != '\0') settings[count++] = {"bootargs", bootargs};
  if (bootcmd[0] != '\0') settings[count++] = {"bootcmd", bootcmd};
  if (also != nullptr) settings[count++] = *also;
  if (more_count > kBootTextsMoreMax) return RecordError::kTooManySettings;
  for (size_t i = 0; i < more_count; ++i) settings[count++] = more[i];
  return stored(env_set_several(env, settings, count));
}

char bank_digit(int bank) { return static_cast<char>('0' + bank); }

// The unproved banks' digits, in order, with bank added or taken off.
void unproved_banks_with(const EnvStore& env, int bank, bool named, char out[3]) {
  const char* now = hs_getenv(env, kUnprovedBanks);
  size_t n = 0;
  for (const int b : {1, 2}) {
    const bool was = now != nullptr && strchr(now, bank_digit(b)) != nullptr;
    if (b == bank ? named : was) out[n++] = bank_digit(b);
  }
  out[n] = '\0';
}

}  // namespace

RecordError boot_texts_write(EnvStore& env, const char* bootargs, const char* bootcmd) {
  return write_boot_texts(env, bootargs, bootcmd, nullptr);
}

RecordError boot_args_write_also(EnvStore& env, const PartTable* table, const EnvSetting* more, size_t more_count) {
  char bootargs[kBootTextSize];
  char bootcmd[kBootTextSize];
  copy_text(bootargs, sizeof bootargs, table->bootargs);
  copy_text(bootcmd, sizeof bootcmd, table->bootcmd);
  return write_boot_texts(env, bootargs, bootcmd, nullptr, more, more_count);
}

RecordError boot_texts_write_also(EnvStore& env, const char* bootargs, const char* bootcmd, int proved_bank,
                                  const EnvSetting* more, size_t more_count) {
  if (proved_bank == 0 || !bank_unproved(env, proved_bank)) {
    return write_boot_texts(env, bootargs, bootcmd, nullptr, more, more_count);
  }
  char banks[3];
  unproved_banks_with(env, proved_bank, false, banks);
  const EnvSetting proved = {kUnprovedBanks, banks[0] != '\0' ? banks : nullptr};
  return write_boot_texts(env, bootargs, bootcmd, &proved, more, more_count);
}

bool bank_unproved(const EnvStore& env, int bank) {
  const char* now = hs_getenv(env, kUnprovedBanks);
  return (bank == 1 || bank == 2) && now != nullptr && strchr(now, bank_digit(bank)) != nullptr;
}

RecordError bank_mark_unproved(EnvStore& env, int bank) {
  if (bank_unproved(env, bank)) return RecordError::kNone;
  char banks[3];
  unproved_banks_with(env, bank, true, banks);
  return stored(hs_setenv(env, kUnprovedBanks, banks));
}

RecordError boot_texts_write_proved(EnvStore& env, const char* bootargs, const char* bootcmd, int bank) {
  if (!bank_unproved(env, bank)) return write_boot_texts(env, bootargs, bootcmd, nullptr);
  char banks[3];
  unproved_banks_with(env, bank, false, banks);
  const EnvSetting proved = {kUnprovedBanks, banks[0] != '\0' ? banks : nullptr};
  return write_boot_texts(env, bootargs, bootcmd, &proved);
}
