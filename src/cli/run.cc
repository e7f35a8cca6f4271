// The run sequence and the run's message table.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "env/env.h"
#include "identity/identity.h"
#include "identity/version_floor.h"
#include "install/install.h"
#include "install/progress.h"
#include "install/result_log.h"
#include "package/signature.h"
#include "package/upfw.h"
#include "platform/platform.h"
#include "platform/platform_fd.h"
#include "platform/run_folder.h"
#include "platform/writer_lock.h"

namespace {

constexpr int kExitStatusMask = 0xFF;

struct ResultText {
  int code;
  const char* text;
};
constexpr ResultText kResultTexts[] = {
    {kRunOk, "update success!"},
    {kRunHeaderUnreadable, "update faild!"},
    {kRunPackageCorrupt, "verify update firmware faild!"},
    {kRunNoMtd, "update ptb partition faild!"},
    {kRunNoKernel, "update kernel partition faild!"},
    {kRunBankMismatch, "update filesys partition faild!"},
};

// One run of the modes: what the command line asked, the package it names
// (opened once for all modes), the installation's progress reporter (off
// without --progress) and the text the result log receives.
struct ModeRun {
  const CommandLine& line;
  UpfwPackage* package;
  ProgressReporter* progress;
  char message[kMessageSize];
};

// The platform keeps the low 8 bits of the exit status.
int exit_status(int code) { return static_cast<int>(static_cast<unsigned>(code) & kExitStatusMask); }

// A plan replaces the installation and the extraction: it runs their
// checks and writes nothing.
bool installs(const CommandLine& line) { return line.install && !line.plan; }
bool extracts(const CommandLine& line) { return line.extract && !line.plan; }

// The plan's last line; the exit status an installation would have had.
int plan_verdict(int code) {
  fflush(stderr);
  if (code == 0) {
    puts("Plan: the update would go on to write. Nothing was written.");
  } else {
    printf("Plan: the update would be refused with result %d (exit status %d). Nothing was written.\n", code,
           exit_status(code));
  }
  return exit_status(code);
}

// A refusal goes to the result log, whose writer echoes it (echo: say it
// here when the log cannot be written). A plan writes no log: echo says
// whether the text still has to be said.
void report_refusal(const ModeRun& run, int code, bool echo) {
  if (run.line.plan) {
    if (echo) fputs(run.message, stderr);
    return;
  }
  if (upfw_log_result(code, run.message) < 0 && echo) fputs(run.message, stderr);
}

// Modes that end the run on failure return true with *status set.
bool precheck_refused(ModeRun& run, int* status) {
  if (!run.line.install && !run.line.extract && !run.line.plan) return false;
  progress_enter(run.progress, ProgressPhase::kSignature);
  // On a camera that trusts keys nothing reads the header of a package
  // that none of them signed; the check reads the run's one descriptor,
  // the one every later step reads.
  int code = upfw_signature_check(run.package, run.message);
  if (code == 0) {
    progress_enter(run.progress, ProgressPhase::kPrecheck);
    // The floor refuses an old package before the pre-check, which may
    // store chipinfo. The extraction is held to it too: the command it
    // hands out is the package's own installer, which may know no floor.
    code = upfw_version_floor_check(run.package, run.message);
  }
  const bool echo = code != 0;  // the pre-check prints its own text
  // A plan learns the product code as the installation would, and keeps
  // it nowhere.
  if (code == 0) {
    code = upfw_precheck(run.package, run.message, run.line.plan ? ChipinfoStore::kKeepAsIs : ChipinfoStore::kStore);
  }
  if (code == 0) return false;
  report_refusal(run, code, echo);
  progress_finish(run.progress, code, run.message);
  *status = run.line.plan ? plan_verdict(code) : exit_status(code);
  return true;
}

bool listing_failed(const ModeRun& run, int* status) {
  const char* path = run.line.package_path;
  if (!run.line.list) return false;
  printf("List upfw %s infomation.\n", path);
  const int code = upfw_list(run.package);
  if (code == 0) return false;
  fprintf(stderr, "List upfw %s infomation failed!\n", path);
  progress_finish(run.progress, code, nullptr);  // a listing writes no result log
  *status = exit_status(code);
  return true;
}

bool extraction_failed(ModeRun& run, int* status) {
  if (!extracts(run.line)) return false;
  printf("Analysis image %s \n", run.line.package_path);
  const int code = analysis_img(run.package, run.message);
  if (code == 0) return false;
  upfw_log_result(code, run.message);
  progress_finish(run.progress, code, run.message);
  *status = exit_status(code);
  return true;
}

int install_package(ModeRun& run) {
  printf("Begin update %s \n", run.line.package_path);
  if (plat().access(kResultLog, F_OK) == 0) {
    fputs("Has update, update again!", stderr);
    plat().system("rm -f /mnt/nand/upfw.log");
  }
  const int code = UPFW_run_update(run.package, run.progress);
  update_result_message(code, run.message);
  upfw_log_result(code, run.message);
  // After the log: whoever sees the end in the progress finds the log.
  progress_finish(run.progress, code, run.message);
  return exit_status(code);
}

// The modes in their fixed order; the exit status.
int run_modes(ModeRun& run) {
  int status = 0;
  if (precheck_refused(run, &status) || listing_failed(run, &status) || extraction_failed(run, &status)) {
    return status;
  }
  if (run.line.plan) return plan_verdict(UPFW_plan_update(run.package));
  if (!installs(run.line)) {
    hs_env_release();
    return 0;
  }
  return install_package(run);
}

// Why a writing run was refused the lock; nothing was changed then.
void report_lock_refusal(LockError error, LockWait wait) {
  const int cause = errno;
  switch (error) {
    case LockError::kNone: return;
    case LockError::kHeld:
      if (wait == LockWait::kBounded) {
        fprintf(stderr, "Error: another update run held %s for %u seconds; nothing was changed.\n", kWriterLockPath,
                kWriterLockWaitSeconds);
      } else {
        fprintf(stderr, "Error: another update run holds %s; nothing was changed.\n", kWriterLockPath);
      }
      return;
    case LockError::kFolder:
      fprintf(stderr,
              "Error: the update lock needs %s to be a folder (not a link) owned by root that only root can write: "
              "%s; nothing was changed.\n",
              kRunFolder, strerror(cause));
      return;
    case LockError::kFile:
      fprintf(stderr, "Error: the update lock %s cannot be created or locked: %s; nothing was changed.\n",
              kWriterLockPath, strerror(cause));
      return;
    case LockError::kNotRegularFile:
      fprintf(stderr, "Error: the update lock %s is not a regular file; nothing was changed.\n", kWriterLockPath);
      return;
  }
}

// One writer at a time: a run that may write takes the lock before the
// environment is loaded, so that a run that waited for another one loads
// what that one wrote, and keeps it in *lock to its end. An installation or
// extraction is refused at once when another run holds it: a second one
// is a second click, and waiting for the first would only install the same
// package again behind it. Setters and the bank switch wait a few seconds:
// each holds the lock for one environment write, so two of them started
// together both succeed, while behind an installation they give up and say
// so. 0 when the run may go on, or the exit status of the refusal.
int lock_writers(int argc, char** argv, PlatformFd* lock) {
  const RunWrites writes = run_writes(argc, argv);
  if (writes == RunWrites::kNothing) return 0;
  const LockWait wait = writes == RunWrites::kSettings ? LockWait::kBounded : LockWait::kNever;
  const LockError error = take_writer_lock(plat(), wait, lock);
  if (error == LockError::kNone) return 0;
  report_lock_refusal(error, wait);
  return exit_status(result_code(error));
}

}  // namespace

void update_result_message(int code, char* message) {
  for (const ResultText& r : kResultTexts) {
    if (r.code == code) {
      snprintf(message, kMessageSize, "%s\n", r.text);
      return;
    }
  }
  snprintf(message, kMessageSize, "ErrCode(0x%08x) \n", static_cast<unsigned>(code));
}

int update_main(int argc, char** argv) {
  PlatformFd writer_lock;  // held to the end of the run, released with it
  const int refused = lock_writers(argc, argv, &writer_lock);
  if (refused != 0) return refused;

  hs_env_load();  // without an environment the run goes on; lookups find nothing

  const ParsedCommandLine parsed = parse_command_line(argc, argv);
  switch (parsed.result) {
    case ParseResult::kGoOn: break;
    case ParseResult::kRebooting: return 0;
    case ParseResult::kFailed: return result_code(parsed.result);
  }

  // The package is opened once for all modes: what the pre-check and the
  // integrity check read is what gets extracted and written.
  const CommandLine& line = parsed.line;
  UpfwPackage package;
  memset(&package, 0, sizeof package);
  package.path = line.package_path;
  package.fd = -1;
  if (line.install || line.extract || line.list || line.plan) upfw_package_open(line.package_path, &package);
  // Progress is kept for installations only.
  ProgressReporter progress = progress_make(installs(line) ? line.progress_path : nullptr);
  ModeRun run{line, &package, &progress, {}};
  const int status = run_modes(run);
  upfw_package_close(&package);
  return status;
}
