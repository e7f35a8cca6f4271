// Trial boots: a new bank is booted on trial until the camera's software
// confirms it (--mark-good); after too many unconfirmed boots the
// bootloader starts the bank that ran before (docs/trial-boot.md).
//
// The camera opts in with /etc/upfw/trial-boots on its root filesystem: the
// number of boots the new bank gets before the bootloader falls back, one
// decimal number from 1 to 99 without leading zeros, followed by at most
// one line end ("\n"); nothing else. Without the file nothing changes. A
// file that cannot be read, is no regular file, is malformed, or is a link
// to nothing (or lies under a /etc/upfw that is one) refuses every
// installation, naming the file, as the version floor does.
//
// The bootloader's side (U-Boot built with its boot-count limit kept in
// the environment): while upgrade_available is 1 every boot adds one to
// bootcount and saves the environment; once bootcount exceeds bootlimit it
// runs altbootcmd instead of bootcmd.
//
// Every environment write of a trial is built here: the installation's
// switch, the confirmation and the bank switch by hand, each one write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/env.h"

class Platform;

constexpr char kTrialBootsPath[] = "/etc/upfw/trial-boots";
constexpr uint32_t kTrialBootsMax = 99;

// Results. Exit statuses 234, 233, 232 and 231.
constexpr int kTrialOk = 0;
constexpr int kTrialBootsRefused = -22;  // the trial-boots file cannot be read or is malformed
constexpr int kTrialPending = -23;       // an installation while a trial is pending
constexpr int kTrialFellBack = -24;      // --mark-good on a camera that fell back: fallback finished
constexpr int kTrialNotConfirmed = -25;  // --mark-good could not write, or cannot tell the running bank
// What the trial-boots file, the pending-trial check and --mark-good ended
// with, each cause by name; result_code() gives the numbers above (a
// switch without a default: a new cause does not build until it has one).
enum class TrialError {
  kNone,
  kFileUnreadable,       // the file cannot be opened, examined or read, or is a link to nothing (or under one)
  kFileNotRegular,       // something that is no regular file is at its path
  kFileMalformed,        // its text is not one number of boots
  kPending,              // an installation while a trial is pending
  kFellBack,             // --mark-good finished a fallback: the previous bank runs and stays
  kRunningBankUnknown,   // --mark-good cannot tell the running bank
  kConfirmWriteFailed,   // --mark-good: the write that ends the trial failed
  kPrevTextsMissing,     // --mark-good after a fallback: the previous boot texts are missing or name another bank
  kFallbackWriteFailed,  // --mark-good after a fallback: the write that finishes it failed
};
[[nodiscard]] int result_code(TrialError error);

// The variables of a trial: the bootloader's and the two copies of the
// previous bank's boot texts that altbootcmd boots with.
constexpr char kUpgradeAvailable[] = "upgrade_available";
constexpr char kBootCount[] = "bootcount";
constexpr char kBootLimit[] = "bootlimit";
constexpr char kAltBootCmd[] = "altbootcmd";
constexpr char kPrevBootArgs[] = "upfw_prevargs";
constexpr char kPrevBootCmd[] = "upfw_prevcmd";
// What altbootcmd holds: the previous bank's bootargs, verbatim, then its
// bootcmd (the hush shell keeps a quoted expansion as one word, unchanged).
constexpr char kAltBootCmdText[] = "setenv bootargs \"${upfw_prevargs}\"; run upfw_prevcmd";

// Parses len bytes of a trial-boots file. kNone with *limit, or
// kFileMalformed when they are not one number as above. Reads no file.
[[nodiscard]] TrialError trial_boots_parse(const char* text, size_t len, uint32_t* limit);
// Reads /etc/upfw/trial-boots through p. kNone with *limit 0 when there is
// none (trials off); kNone with *limit the number; the cause with the
// reason, naming the file, in message (kMessageSize bytes). Prints nothing.
[[nodiscard]] TrialError trial_boots_load(Platform& p, uint32_t* limit, char* message);

// The variables the boot state is decided from, as the environment holds
// them (nullptr: absent).
struct TrialVars {
  const char* upgrade_available;
  const char* bootcount;
  const char* bootlimit;
  const char* bootargs;
};

enum class BootStateKind {
  kConfirmed,  // no trial pending: the bank booted is the bank kept
  kTrial,      // a trial of bank: boot `boot` of `limit` (0: not booted yet)
  kFellBack,   // the trial of bank failed: the previous bank runs
};

struct BootState {
  BootStateKind kind;
  int bank;        // the bank on trial, or that failed it; the bootargs' bank when confirmed (1, 2, -1)
  int running;     // the running bank (1, 2, -1)
  uint32_t boot;   // bootcount
  uint32_t limit;  // bootlimit
};

// The boot state of vars with the running bank (1, 2, or -1 when unknown),
// read as the bootloader reads them: a trial is pending while
// upgrade_available is a decimal number other than 0; it fell back when
// the running bank is not the one bootargs names and bootcount exceeds
// bootlimit. Pure.
[[nodiscard]] BootState boot_state_decide(const TrialVars& vars, int running);
// The same from the run's environment and /proc/cmdline of its platform.
// Nothing on flash.
[[nodiscard]] BootState boot_state_now(const EnvStore& env);
// One line in words ("trial of bank 2, boot 1 of 3"). Nothing on flash.
void boot_state_text(const BootState& state, char* text, size_t size);
// True while the loaded environment holds a trial (upgrade_available set).
// Nothing on flash.
[[nodiscard]] bool trial_pending(const EnvStore& env);

// The settings an installation's switch adds to its one write when it
// starts a trial of limit boots: altbootcmd, the previous boot texts,
// bootlimit, bootcount 0 and upgrade_available 1. limit_text holds the
// number (at least 4 bytes). Returns the count written into out (at most
// kTrialSwitchSettings). Nothing on flash.
constexpr size_t kTrialSwitchSettings = 6;
size_t trial_switch_settings(uint32_t limit, const char* prev_bootargs, const char* prev_bootcmd, char* limit_text,
                             EnvSetting* out);
// The settings that end a trial (every trial variable taken out), for the
// confirmation and the bank switch by hand; none when no trial variable is
// present. Returns the count written into out (at most
// kTrialEndSettings). Nothing on flash.
constexpr size_t kTrialEndSettings = 6;
size_t trial_end_settings(const EnvStore& env, EnvSetting* out);

// --mark-good: the camera's software finds the running system healthy.
// On a trial boot of the new bank, ends the trial (one environment write);
// on a camera that fell back, names the running bank again with its own
// boot texts and ends the trial (one write), kTrialFellBack; otherwise
// changes nothing. Says what it did on standard output. kNone, kFellBack,
// or why it could not confirm (nothing changed, the text printed on
// standard error) with the text in message (kMessageSize bytes). Changes
// bootargs, bootcmd and the trial variables in both environment copies on
// flash.
[[nodiscard]] TrialError trial_mark_good(EnvStore& env, char* message);
