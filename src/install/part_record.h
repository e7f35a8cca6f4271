// Partition records and boot arguments kept in the boot environment.
//
// Each partition has a variable of its own name whose value is one line:
//   "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x "
// The table gathers all eleven records with bootargs and bootcmd.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/words.h"
#include "env/env.h"

constexpr int kPartNameSize = 32;     // 31 characters and the terminator
constexpr int kBootTextSize = 512;    // 511 characters and the terminator
constexpr int kRecordTextSize = 128;  // a record's text is at most 127 characters

// What a record or boot-text write ended with, each cause by name;
// result_code() gives kRecordOk, or kRecordFailed for every cause (a switch
// without a default: a new cause does not build until it has its number).
constexpr int kRecordOk = 0;
constexpr int kRecordFailed = -1;
enum class RecordError {
  kNone,
  kNoName,           // the record has no name
  kTooManySettings,  // more settings than the boot texts' write takes
  kNotStored,        // the environment write failed (the store printed why); nothing changed
};
[[nodiscard]] int result_code(RecordError error);

struct PartRecord {
  char name[kPartNameSize];
  uint32_t size;
  uint32_t ver;
  uint32_t date;
};

struct PartTable {
  PartRecord records[kPartCount];
  char bootargs[kBootTextSize];
  char bootcmd[kBootTextSize];
};

// Clears the table and fills it from the environment; absent variables leave
// their record zero or their text empty, longer values are cut to the field.
// Nothing on flash.
void flprog_get_part_table(const EnvStore& env, PartTable* table);

// Parses a record text from its start. The first mismatch ends the parse:
// fields before it keep their parsed values, fields after it are left as they
// were. A name longer than 31 characters is cut. Returns the number of fields
// stored (0 to 4). Nothing on flash.
int part_record_parse(const char* text, PartRecord* record);

// Formats the record and sets the variable named by record->name to it
// (one full environment write). kNone, kNoName, or kNotStored when the set
// failed. Changes that variable in both environment copies on flash.
[[nodiscard]] RecordError part_record_write(EnvStore& env, const PartRecord* record);

// Sets bootargs and bootcmd from the table, each only when not empty, with a
// single environment write so that flash holds either both old texts or both
// new ones (env_set_several). kNone (also when both are empty: nothing is
// written), or kNotStored when either text did not fit or the write failed.
// Changes bootargs and bootcmd in both environment copies on flash.
[[nodiscard]] RecordError boot_args_write(EnvStore& env, const PartTable* table);
// The same for texts of any length (the installer keeps them whole).
[[nodiscard]] RecordError boot_texts_write(EnvStore& env, const char* bootargs, const char* bootcmd);
// The most settings the two below add to the boot texts' write.
constexpr size_t kBootTextsMoreMax = 8;
// boot_args_write with more_count more settings (at most
// kBootTextsMoreMax) in the same single write (the bank switch ending a
// trial); kTooManySettings beyond that. Otherwise as boot_args_write.
// Changes bootargs, bootcmd and those variables in both environment copies
// on flash.
[[nodiscard]] RecordError boot_args_write_also(EnvStore& env, const PartTable* table, const EnvSetting* more,
                                               size_t more_count);
// boot_texts_write with more settings in the same single write (a trial's
// start); with proved_bank (1 or 2; 0: none), that bank is also taken off
// the unproved banks as boot_texts_write_proved does. Results as
// boot_args_write_also. Changes bootargs, bootcmd, upfw_unproved and those
// variables in both environment copies on flash.
[[nodiscard]] RecordError boot_texts_write_also(EnvStore& env, const char* bootargs, const char* bootcmd,
                                                int proved_bank, const EnvSetting* more, size_t more_count);

// Banks that hold bytes not proved to be signed ones. On a camera that
// trusts keys, an installation names the bank it is about to write in
// kUnprovedBanks (its digits, "2" or "12") before the first erase, and
// takes it off in the same environment write that moves the boot texts to
// that bank, once every byte written there read back as the signed one.
// A bank whose installation failed its proof, or was cut off by a power
// loss anywhere in between, stays named, and the bank switch refuses it
// (set_boot_bank). Without keys the variable is never written.
constexpr char kUnprovedBanks[] = "upfw_unproved";
// True when the loaded environment names bank (1 or 2). Nothing on flash.
[[nodiscard]] bool bank_unproved(const EnvStore& env, int bank);
// Names bank (1 or 2) unproved: one environment write, none when it is
// named already. kNone, or kNotStored when the write failed (nothing
// changed). Changes upfw_unproved in both environment copies on flash.
[[nodiscard]] RecordError bank_mark_unproved(EnvStore& env, int bank);
// boot_texts_write with bank taken off the unproved banks in the same
// single environment write (the variable goes when no bank is left).
// Results as boot_texts_write. Changes bootargs, bootcmd and upfw_unproved
// in both environment copies on flash.
[[nodiscard]] RecordError boot_texts_write_proved(EnvStore& env, const char* bootargs, const char* bootcmd, int bank);
