// The run sequence and the run's message table.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "cli/plan_report.h"
#include "cli/results.h"
#include "env/env.h"
#include "identity/identity.h"
#include "identity/version_floor.h"
#include "install/install.h"
#include "install/progress.h"
#include "install/result_log.h"
#include "install/trial_boot.h"
#include "package/signature.h"
#include "package/upfw.h"
#include "platform/platform.h"
#include "platform/platform_fd.h"
#include "platform/run_folder.h"
#include "platform/writer_lock.h"

namespace {

// One run of the modes: what the command line asked, the package it names
// (opened once for all modes), the installation's progress reporter (off
// without --progress), the text the result log receives and, for a plan,
// what it found.
struct ModeRun {
  EnvStore& env;
  Platform& platform;
  const CommandLine& line;
  UpfwPackage* package;
  ProgressReporter* progress;
  char message[kMessageSize];
  PlanVerdict* verdict;  // nullptr unless --plan
  uint32_t trial_limit;  // boots of a trial the installation starts (0: none), from /etc/upfw/trial-boots
};

// The platform keeps the low 8 bits of the exit status.
int exit_status(int code) { return result_exit_status(code); }

// A plan replaces the installation and the extraction: it runs their
// checks and writes nothing.
bool installs(const CommandLine& line) { return line.install && !line.plan; }
bool extracts(const CommandLine& line) { return line.extract && !line.plan; }

// The plan's verdict and last line; the exit status an installation would
// have had.
int plan_verdict(ModeRun& run, int code, PlanCheck check) {
  PlanVerdict& verdict = *run.verdict;
  verdict.code = code;
  verdict.check = code == 0 ? PlanCheck::kNone : check;
  memcpy(verdict.message, run.message, sizeof verdict.message);
  print_plan_verdict(verdict);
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
  if (upfw_log_result(run.platform, code, run.message) < 0 && echo) fputs(run.message, stderr);
}

// An installation (or its plan) on a camera that opted in to trial boots
// needs a readable trial-boots file, and none may start while a trial is
// pending: it would overwrite the bank the camera must be able to fall
// back to. kNone with run.trial_limit set, or the refusal with its text.
TrialError trial_boot_check(ModeRun& run) {
  if (!run.line.install && !run.line.plan) return TrialError::kNone;
  const TrialError rc = trial_boots_load(run.platform, &run.trial_limit, run.message);
  if (rc != TrialError::kNone) return rc;
  if (!trial_pending(run.env)) return TrialError::kNone;
  char state[kMessageSize / 2];
  boot_state_text(boot_state_now(run.env), state, sizeof state);
  snprintf(run.message, sizeof run.message,
           "Trial boot check failed: a trial is pending (%s); confirm it with --mark-good or let it fall back "
           "first\n",
           state);
  return TrialError::kPending;
}

// Modes that end the run on failure return true with *status set.
bool precheck_refused(ModeRun& run, int* status) {
  if (!run.line.install && !run.line.extract && !run.line.plan) return false;
  progress_enter(run.progress, ProgressPhase::kSignature);
  // On a camera that trusts keys nothing reads the header of a package
  // that none of them signed; the check reads the run's one descriptor,
  // the one every later step reads.
  int code = result_code(upfw_signature_check(run.platform, run.package, run.message));
  PlanCheck check = PlanCheck::kSignature;
  if (code == 0) {
    progress_enter(run.progress, ProgressPhase::kPrecheck);
    // The floor refuses an old package before the pre-check, which may
    // store chipinfo. The extraction is held to it too: the command it
    // hands out is the package's own installer, which may know no floor.
    code = result_code(upfw_version_floor_check(run.platform, run.package, run.message));
    check = PlanCheck::kVersionFloor;
  }
  if (code == 0) {
    code = result_code(trial_boot_check(run));
    check = PlanCheck::kTrialBoot;
  }
  const bool echo = code != 0;  // the pre-check prints its own text
  // A plan learns the product code as the installation would, and keeps
  // it nowhere.
  PrecheckError rule = PrecheckError::kNone;
  if (code == 0) {
    rule = upfw_precheck(run.env, run.package, run.message,
                         run.line.plan ? ChipinfoStore::kKeepAsIs : ChipinfoStore::kStore);
    code = result_code(rule);
    check = PlanCheck::kCompatibility;
  }
  if (code == 0) return false;
  report_refusal(run, code, echo);
  progress_finish(run.progress, code, run.message);
  if (run.line.plan) {
    run.verdict->rule = rule;
    *status = plan_verdict(run, code, check);
  } else {
    *status = exit_status(code);
  }
  return true;
}

bool listing_failed(const ModeRun& run, int* status) {
  const char* path = run.line.package_path;
  if (!run.line.list) return false;
  printf("List upfw %s infomation.\n", path);
  const int code = result_code(upfw_list(run.package));
  if (code == 0) return false;
  fprintf(stderr, "List upfw %s infomation failed!\n", path);
  progress_finish(run.progress, code, nullptr);  // a listing writes no result log
  if (run.verdict != nullptr) {                  // the plan's report says so; its text adds no line
    run.verdict->code = code;
    run.verdict->check = PlanCheck::kListing;
  }
  *status = exit_status(code);
  return true;
}

bool extraction_failed(ModeRun& run, int* status) {
  if (!extracts(run.line)) return false;
  printf("Analysis image %s \n", run.line.package_path);
  const int code = result_code(analysis_img(run.package, run.message));
  if (code == 0) return false;
  upfw_log_result(run.platform, code, run.message);
  progress_finish(run.progress, code, run.message);
  *status = exit_status(code);
  return true;
}

int install_package(ModeRun& run) {
  printf("Begin update %s \n", run.line.package_path);
  if (run.platform.access(kResultLog, F_OK) == 0) {
    fputs("Has update, update again!", stderr);
    run.platform.system("rm -f /mnt/nand/upfw.log");
  }
  const int code = UPFW_run_update(run.env, run.package, run.progress, run.trial_limit).code();
  update_result_message(code, run.message);
  upfw_log_result(run.platform, code, run.message);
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
  if (run.line.plan) {
    run.verdict->planned = true;
    return plan_verdict(run, UPFW_plan_update(run.env, run.package, &run.verdict->report).code(),
                        PlanCheck::kInstallation);
  }
  if (!installs(run.line)) {
    hs_env_release(run.env);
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
int lock_writers(Platform& p, const ParsedOptions& options, PlatformFd* lock) {
  const RunWrites writes = run_writes(options);
  if (writes == RunWrites::kNothing) return 0;
  const LockWait wait = writes == RunWrites::kSettings ? LockWait::kBounded : LockWait::kNever;
  const LockError error = take_writer_lock(p, wait, lock);
  if (error == LockError::kNone) return 0;
  report_lock_refusal(error, wait);
  return exit_status(result_code(error));
}

// Points standard output at standard error; the descriptor that keeps the
// old one, or -1 when it cannot be kept (the lines then stay where they
// were).
int aside_standard_output() {
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  if (saved < 0) return -1;
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    close(saved);
    return -1;
  }
  return saved;
}

void restore_standard_output(int saved) {
  fflush(stdout);
  if (saved < 0) return;
  (void)dup2(saved, STDOUT_FILENO);
  close(saved);
}

}  // namespace

void update_result_message(int code, char* message) {
  // The installation's fixed texts are the results table's (cli/results.h).
  for (const ResultRow& r : result_rows()) {
    if (r.step == ResultStep::kInstallation && r.code == code && r.log == ResultLog::kFixed) {
      snprintf(message, kMessageSize, "%s\n", r.log_text);
      return;
    }
  }
  snprintf(message, kMessageSize, "ErrCode(0x%08x) \n", static_cast<unsigned>(code));
}

int update_main(Platform& p, int argc, char** argv) {
  // The options are read first, all of them, and act only once the lock
  // is held and the environment loaded; the list says what they may write.
  const ParsedOptions options = parse_command_line(argc, argv);
  PlatformFd writer_lock;  // held to the end of the run, released with it
  const int refused = lock_writers(p, options, &writer_lock);
  if (refused != 0) return refused;

  // The run's environment: every step that reads or writes it is handed
  // this one.
  EnvStore env(p);
  hs_env_load(env);  // without an environment the run goes on; lookups find nothing

  const ParsedCommandLine parsed = apply_options(env, options, argc, argv);
  switch (parsed.result) {
    case ParseResult::kGoOn: break;
    case ParseResult::kRebooting: return 0;
    case ParseResult::kFailed: return result_code(parsed.result);
  }

  // The package is opened once for all modes: what the pre-check and the
  // integrity check read is what gets extracted and written.
  const CommandLine& line = parsed.line;
  if (line.mark_good) {
    // The confirmation comes before the modes: a fallback it finishes ends
    // the run with its own result, in the result log too.
    char message[kMessageSize] = {};
    const TrialError confirmed = trial_mark_good(env, message);
    if (confirmed == TrialError::kFellBack) upfw_log_result(p, result_code(confirmed), message);
    if (confirmed != TrialError::kNone) return exit_status(result_code(confirmed));
  }
  UpfwPackage package(p);
  package.path = line.package_path;
  // A failed open is reported by the step that needs the package.
  if (line.install || line.extract || line.list || line.plan) (void)upfw_package_open(line.package_path, &package);
  // Progress is kept for installations only.
  ProgressReporter progress = progress_make(p, installs(line) ? line.progress_path : nullptr);
  PlanVerdict verdict{};
  ModeRun run{env, p, line, &package, &progress, {}, line.plan ? &verdict : nullptr, 0};
  // With --json standard output carries the plan's document alone: what
  // the steps and the text report print goes to standard error meanwhile.
  const int saved_out = line.plan && line.plan_json ? aside_standard_output() : -1;
  const int status = run_modes(run);
  upfw_package_close(&package);
  if (line.plan && line.plan_json) {
    restore_standard_output(saved_out);
    puts(plan_document(verdict, line.package_path).c_str());
    fflush(stdout);
  }
  return status;
}
