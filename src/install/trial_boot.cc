// Trial boots: the opt-in file, the boot state and the environment writes
// that start, end and confirm a trial.
#include "install/trial_boot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/message.h"
#include "common/scoped.h"
#include "common/words.h"
#include "install/install.h"
#include "install/part_record.h"
#include "platform/platform.h"
#include "platform/platform_fd.h"

namespace {

// Decides where a trial boot stands and builds the environment changes that start, confirm or wind
// up one. The limit read from the opt-in file becomes a list of settings, while the boot state is
// worked out from four environment variables and the bank that runs now. The decision itself takes
// plain values and touches no device, so the functions around it do the gathering. A nonzero
// upgrade_available is what marks a trial as pending; the other trial variables have no effect on
// the state without it. Confirming acts on that state and hands its changes over in a single
// write, so a trial is not left half ended between two writes.
constexpr char kRefusal[] = "Trial boot check failed: ";
constexpr char kTrialBootsParent[] = "/etc/upfw";
constexpr size_t kTrialBootsMaxSize = 3;  // "99\n"
constexpr char kBankSetting[] = "ubi.mtd=fs";

// Puts the reason into message and hands cause back, so a caller can fill the text and return in
// one statement.
TrialError refuse(char* message, TrialError cause, const char* format, ...) __attribute__((format(printf, 3, 4)));
// printf-style on purpose: the compiler checks every call's format.
TrialError refuse(char* message, TrialError cause, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  message_vformat(message, kRefusal, format, args);
  va_end(args);
  return cause;
}

// A number as the bootloader reads one (decimal, the leading digits, 0
// when there are none), held at UINT32_MAX.
uint32_t loader_number(const char* text) {
  if (text == nullptr) return 0;
  uint64_t value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after every digit, so value is at most UINT32_MAX before the next multiplication and
    // the 64-bit arithmetic cannot overflow. "4294967296" gives 4294967295, "3x" gives 3.
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

// The bank bootargs names: the digit after "ubi.mtd=fs".
int named_bank(const char* bootargs) {
  if (bootargs == nullptr) return -1;
  const char* setting = strstr(bootargs, kBankSetting);
  if (setting == nullptr) return -1;
  // sizeof counts the terminating zero, so the index is the character right after the match, at
  // worst the string's own terminator. "ubi.mtd=fs2" gives 2; "ubi.mtd=fs" at the end of the text
  // gives -1.
  const char digit = setting[sizeof kBankSetting - 1];
  return digit == '1' || digit == '2' ? digit - '0' : -1;
}

// A copy of a variable's value (nullptr when absent or memory is short).
MallocPtr<char> value_copy(const EnvStore& env, const char* name) {
  const char* value = hs_getenv(env, name);
  if (value == nullptr) return {};
  const size_t length = strlen(value);
  MallocPtr<char> text = malloc_owned<char>(length + 1);
  if (text != nullptr) memcpy(text.get(), value, length + 1);
  return text;
}

TrialError not_confirmed(char* message, TrialError cause, const char* text) {
  snprintf(message, kMessageSize, "%s", text);
  fputs(text, stderr);
  return cause;
}

}  // namespace

TrialError trial_boots_parse(const char* text, size_t len, uint32_t* limit) {
  if (text == nullptr || limit == nullptr) return TrialError::kFileMalformed;
  // One line end is dropped, not several: "5\n\n" becomes "5\n" and fails the digit test below.
  if (len > 0 && text[len - 1] == '\n') --len;
  // The length is tested before text[0] is read, and two digits at most keep value within 99. The
  // leading zero test turns away both "0" and "05".
  if (len == 0 || len > 2 || text[0] == '0') return TrialError::kFileMalformed;
  uint32_t value = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return TrialError::kFileMalformed;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (value < 1 || value > kTrialBootsMax) return TrialError::kFileMalformed;
  *limit = value;
  return TrialError::kNone;
}

TrialError trial_boots_load(Platform& p, uint32_t* limit, char* message) {
  *limit = 0;
  // Non-blocking: a FIFO in its place must not stop the run.
  PlatformFd fd(p, p.open(kTrialBootsPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Kept before the next call, which may change errno; the message below needs the reason the
    // open failed.
    const int why = errno;
    // A link to nothing also fails with ENOENT, so that error alone does not prove that the camera
    // has not opted in.
    if (why == ENOENT && !missing_behind_link(p, kTrialBootsPath, kTrialBootsParent))
      return TrialError::kNone;  // no trials on this camera
    return refuse(message, TrialError::kFileUnreadable, "cannot read %s: %s\n", kTrialBootsPath, strerror(why));
  }
  struct stat st;
  // Examines the open descriptor rather than the path, so the file checked is the file read.
  if (p.fstat(fd.get(), &st) != 0)
    return refuse(message, TrialError::kFileUnreadable, "cannot read %s: %s\n", kTrialBootsPath, strerror(errno));
  if (!S_ISREG(st.st_mode))
    return refuse(message, TrialError::kFileNotRegular, "%s is not a regular file\n", kTrialBootsPath);
  // One byte more than the longest valid file: a fourth byte proves the file too long without
  // reading the rest.
  char text[kTrialBootsMaxSize + 1];
  size_t len = 0;
  for (;;) {
    // A read may return less than asked for, so reading goes on to the end of the file or a full
    // buffer. The size asked for is never zero, because a full buffer leaves the loop.
    const ssize_t n = p.read(fd.get(), text + len, sizeof text - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return refuse(message, TrialError::kFileUnreadable, "cannot read %s: %s\n", kTrialBootsPath, strerror(errno));
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof text) break;  // longer than any trial-boots file
  }
  uint32_t value = 0;
  if (len > kTrialBootsMaxSize || trial_boots_parse(text, len, &value) != TrialError::kNone) {
    return refuse(message, TrialError::kFileMalformed, "malformed %s (one number of boots from 1 to %u expected)\n",
                  kTrialBootsPath, kTrialBootsMax);
  }
  *limit = value;
  return TrialError::kNone;
}

BootState boot_state_decide(const TrialVars& vars, int running) {
  BootState s{};
  s.running = running == 1 || running == 2 ? running : -1;
  s.bank = named_bank(vars.bootargs);
  s.boot = loader_number(vars.bootcount);
  s.limit = loader_number(vars.bootlimit);
  // Counts left over without a pending trial mean nothing, so they are reported as 0; bank and
  // running keep what was found.
  if (loader_number(vars.upgrade_available) == 0) {
    s.kind = BootStateKind::kConfirmed;
    s.boot = 0;
    s.limit = 0;
    return s;
  }
  // The bootloader falls back only with a limit (0 is none) and a count
  // past it; what it boots then is the previous bank.
  const bool past_limit = s.limit != 0 && s.boot > s.limit;
  // Both banks must be known, so an unknown one leaves the state at kTrial. With limit 3, count 4,
  // bootargs naming bank 2 and bank 1 running, the trial fell back; with count 0 it is still
  // waiting to start.
  const bool elsewhere = s.running != -1 && s.bank != -1 && s.running != s.bank;
  s.kind = past_limit && elsewhere ? BootStateKind::kFellBack : BootStateKind::kTrial;
  return s;
}

BootState boot_state_now(const EnvStore& env) {
  // The values are positional and must follow the field order of TrialVars.
  const TrialVars vars = {hs_getenv(env, kUpgradeAvailable), hs_getenv(env, kBootCount), hs_getenv(env, kBootLimit),
                          hs_getenv(env, "bootargs")};
  // /proc/cmdline only when a trial is pending: without one nothing else
  // is read.
  const int running = loader_number(vars.upgrade_available) != 0 ? current_fs_index(env.platform) : -1;
  return boot_state_decide(vars, running);
}

bool trial_pending(const EnvStore& env) { return loader_number(hs_getenv(env, kUpgradeAvailable)) != 0; }

void boot_state_text(const BootState& s, char* text, size_t size) {
  switch (s.kind) {
    case BootStateKind::kConfirmed: snprintf(text, size, "confirmed: no trial pending"); return;
    case BootStateKind::kTrial:
      // Tested first: with both banks at -1 the next comparison would hold and claim that the
      // trial bank runs.
      if (s.running == -1) {
        snprintf(text, size, "trial of bank %d, boot %u of %u (the running bank is unknown)", s.bank, s.boot, s.limit);
      } else if (s.running == s.bank) {
        snprintf(text, size, "trial of bank %d, boot %u of %u", s.bank, s.boot, s.limit);
      } else {
        snprintf(text, size, "trial of bank %d pending, boot %u of %u: it starts at the next boot", s.bank, s.boot,
                 s.limit);
      }
      return;
    case BootStateKind::kFellBack:
      // Shows the limit, not the count, which is already past it: limit 3 with count 4 reads
      // "after 3 boots".
      snprintf(text, size, "fell back: the trial of bank %d failed after %u boots, bank %d runs", s.bank, s.limit,
               s.running);
      return;
  }
}

size_t trial_switch_settings(uint32_t limit, const char* prev_bootargs, const char* prev_bootcmd, char* limit_text,
                             EnvSetting* out) {
  // Limits from 1 to 99 pass unchanged; the remainder holds the text to two digits, which fit the
  // four bytes with their terminator.
  snprintf(limit_text, 4, "%u", limit % (kTrialBootsMax + 1));
  size_t n = 0;
  out[n++] = {kPrevBootArgs, prev_bootargs};
  out[n++] = {kPrevBootCmd, prev_bootcmd};
  out[n++] = {kAltBootCmd, kAltBootCmdText};
  out[n++] = {kBootLimit, limit_text};
  // The count starts afresh, so boots counted before the switch do not use up this trial.
  out[n++] = {kBootCount, "0"};
  out[n++] = {kUpgradeAvailable, "1"};
  return n;
}

size_t trial_end_settings(const EnvStore& env, EnvSetting* out) {
  size_t n = 0;
  // Absent variables are skipped; a null value stands for removal.
  for (const char* name : {kUpgradeAvailable, kBootCount, kBootLimit, kAltBootCmd, kPrevBootArgs, kPrevBootCmd}) {
    if (hs_getenv(env, name) != nullptr) out[n++] = {name, nullptr};
  }
  return n;
}

TrialError trial_mark_good(EnvStore& env, char* message) {
  const BootState s = boot_state_now(env);
  if (s.kind == BootStateKind::kConfirmed) {
    puts("No trial pending: nothing to confirm.");
    return TrialError::kNone;
  }
  // Must come before the bank comparisons below, which need a known running bank.
  if (s.running == -1) {
    return not_confirmed(message, TrialError::kRunningBankUnknown,
                         "Cannot confirm the trial: the running bank is unknown; nothing was changed.\n");
  }
  // Room for the trial variables plus bootargs and bootcmd, which only the fallback path adds.
  EnvSetting settings[kTrialEndSettings + 2];
  if (s.kind == BootStateKind::kTrial) {
    // Confirming here would remove the fallback before the new bank had booted even once.
    if (s.running != s.bank) {
      printf("The trial of bank %d has not started (bank %d runs): nothing to confirm.\n", s.bank, s.running);
      return TrialError::kNone;
    }
    const size_t n = trial_end_settings(env, settings);
    if (env_set_several(env, settings, n) != EnvError::kNone) {
      return not_confirmed(message, TrialError::kConfirmWriteFailed,
                           "Cannot confirm the trial: the environment write failed; nothing was changed.\n");
    }
    printf("Trial of bank %d confirmed at boot %u of %u: it stays.\n", s.bank, s.boot, s.limit);
    return TrialError::kNone;
  }
  // Fell back: the running bank's own boot texts, as they were before the
  // trial, come back with the trial's end, in one write.
  const MallocPtr<char> args = value_copy(env, kPrevBootArgs);
  const MallocPtr<char> cmd = value_copy(env, kPrevBootCmd);
  // A copy is also null when memory is short. The saved text must name the running bank, or the
  // write would make another bank the permanent one.
  if (args == nullptr || cmd == nullptr || named_bank(args.get()) != s.running) {
    return not_confirmed(message, TrialError::kPrevTextsMissing,
                         "Cannot finish the fallback: upfw_prevargs or upfw_prevcmd is missing or names another bank; "
                         "nothing was changed.\n");
  }
  size_t n = 0;
  settings[n++] = {"bootargs", args.get()};
  settings[n++] = {"bootcmd", cmd.get()};
  // Appended after the two boot texts, so the saved copies are removed in the same write that
  // restores their contents.
  n += trial_end_settings(env, settings + n);
  if (env_set_several(env, settings, n) != EnvError::kNone) {
    return not_confirmed(message, TrialError::kFallbackWriteFailed,
                         "Cannot finish the fallback: the environment write failed; nothing was changed.\n");
  }
  snprintf(message, kMessageSize,
           "The trial of bank %d failed: %u boots without confirmation; bank %d runs and stays.\n", s.bank, s.limit,
           s.running);
  // Returned although the write succeeded, so the caller can tell a finished fallback from a
  // confirmed trial.
  return TrialError::kFellBack;
}

// Several causes share one number: all three file causes give -22, which a process reports as exit
// status 234 (256 - 22).
int result_code(TrialError error) {
  switch (error) {
    case TrialError::kNone: return kTrialOk;
    case TrialError::kFileUnreadable:
    case TrialError::kFileNotRegular:
    case TrialError::kFileMalformed: return kTrialBootsRefused;
    case TrialError::kPending: return kTrialPending;
    case TrialError::kFellBack: return kTrialFellBack;
    case TrialError::kRunningBankUnknown:
    case TrialError::kConfirmWriteFailed:
    case TrialError::kPrevTextsMissing:
    case TrialError::kFallbackWriteFailed: return kTrialNotConfirmed;
  }
  return kTrialNotConfirmed;  // only a value outside the enum: never success
}
