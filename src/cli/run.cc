// The run sequence and the run's message table.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "cli/cli_private.h"
#include "common/words.h"
#include "env/env.h"
#include "identity/identity.h"
#include "identity/version_floor.h"
#include "install/install.h"
#include "install/result_log.h"
#include "package/signature.h"
#include "package/upfw.h"
#include "platform/platform.h"

namespace {

constexpr int kExitStatusMask = 0xFF;

// The front end's state; only src/cli changes it.
CliState g_cli = {};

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

// The platform keeps the low 8 bits of the exit status.
int exit_status(int code) { return static_cast<int>(static_cast<unsigned>(code) & kExitStatusMask); }

// Modes that end the run on failure return true with *status set.
bool precheck_refused(UpfwPackage* package, int* status) {
  CliState& cli = g_cli;
  if (!cli.install && !cli.extract) return false;
  // On a camera that trusts keys nothing reads the header of a package
  // that none of them signed; the check reads the run's one descriptor,
  // the one every later step reads.
  int code = upfw_signature_check(package, cli.message);
  if (code != 0) {
    // The log writer echoes the text; when it cannot, say it here.
    if (upfw_log_result(code, cli.message) < 0) fputs(cli.message, stderr);
    *status = exit_status(code);
    return true;
  }
  // The floor refuses an old package before the pre-check, which may store
  // chipinfo. The extraction is held to it too: the command it hands out
  // is the package's own installer, which may know no floor.
  code = upfw_version_floor_check(package, cli.message);
  if (code != 0) {
    if (upfw_log_result(code, cli.message) < 0) fputs(cli.message, stderr);
    *status = exit_status(code);
    return true;
  }
  code = upfw_precheck(package, cli.message);
  if (code == 0) return false;
  upfw_log_result(code, cli.message);
  *status = exit_status(code);
  return true;
}

bool listing_failed(const UpfwPackage* package, int* status) {
  const char* path = g_cli.package_path;
  if (!g_cli.list) return false;
  printf("List upfw %s infomation.\n", path);
  const int code = upfw_list(package);
  if (code == 0) return false;
  fprintf(stderr, "List upfw %s infomation failed!\n", path);
  *status = exit_status(code);
  return true;
}

bool extraction_failed(const UpfwPackage* package, int* status) {
  CliState& cli = g_cli;
  if (!cli.extract) return false;
  printf("Analysis image %s \n", cli.package_path);
  const int code = analysis_img(package, cli.message);
  if (code == 0) return false;
  upfw_log_result(code, cli.message);
  *status = exit_status(code);
  return true;
}

int install_package(const UpfwPackage* package) {
  CliState& cli = g_cli;
  printf("Begin update %s \n", cli.package_path);
  if (plat().access(kResultLog, F_OK) == 0) {
    fputs("Has update, update again!", stderr);
    plat().system("rm -f /mnt/nand/upfw.log");
  }
  const int code = UPFW_run_update(package);
  update_result_message(code, cli.message);
  upfw_log_result(code, cli.message);
  return exit_status(code);
}

// The modes in their fixed order; the exit status.
int run_modes(UpfwPackage* package) {
  int status = 0;
  if (precheck_refused(package, &status) || listing_failed(package, &status) || extraction_failed(package, &status)) {
    return status;
  }
  if (!g_cli.install) {
    hs_env_release();
    return 0;
  }
  return install_package(package);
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

CliState& cli_state_mut() { return g_cli; }

const CliState& cli_state() { return g_cli; }

void cli_reset() {
  memset(&g_cli, 0, sizeof g_cli);
  copy_text(g_cli.package_path, sizeof g_cli.package_path, kDefaultPackagePath);
}

int update_main(int argc, char** argv) {
  cli_reset();
  hs_env_load();  // without an environment the run goes on; lookups find nothing

  const int parsed = parse_command_line(argc, argv);
  if (parsed == kParseRebooting) return 0;
  if (parsed != kParseGoOn) return kParseFailed;

  // The package is opened once for all modes: what the pre-check and the
  // integrity check read is what gets extracted and written.
  const CliState& cli = g_cli;
  UpfwPackage package;
  memset(&package, 0, sizeof package);
  package.path = cli.package_path;
  package.fd = -1;
  if (cli.install || cli.extract || cli.list) upfw_package_open(cli.package_path, &package);
  const int status = run_modes(&package);
  upfw_package_close(&package);
  return status;
}
