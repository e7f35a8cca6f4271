// The run sequence and the result log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "common/state.h"
#include "common/words.h"
#include "env/env.h"
#include "identity/identity.h"
#include "install/install.h"
#include "package/signature.h"
#include "package/upfw.h"

namespace {

constexpr char kResultLog[] = "/mnt/nand/upfw.log";
constexpr size_t kLogRecordSize = 256;
constexpr int kExitStatusMask = 0xFF;

struct ResultText {
  int code;
  const char* text;
};
constexpr ResultText kResultTexts[] = {
    {0, "update success!"},
    {-1, "update faild!"},
    {-2, "verify update firmware faild!"},
    {-4, "update ptb partition faild!"},
    {-9, "update kernel partition faild!"},
    {-10, "update filesys partition faild!"},
};

// The platform keeps the low 8 bits of the exit status.
int exit_status(int code) { return static_cast<int>(static_cast<unsigned>(code) & kExitStatusMask); }

// Writes one whole record; a write that moves nothing counts as failed.
bool write_record(int fd, const char* record) {
  size_t done = 0;
  while (done < kLogRecordSize) {
    const ssize_t n = plat().write(fd, record + done, kLogRecordSize - done);
    if (n <= 0) {
      if (n == 0) errno = EIO;  // a write that moves nothing reports an I/O error
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void cli_state_start() {
  memset(&g_state.cli, 0, sizeof g_state.cli);
  copy_text(g_state.cli.package_path, sizeof g_state.cli.package_path, kDefaultPackagePath);
}

// Modes that end the run on failure return true with *status set.
bool precheck_refused(UpfwPackage* package, int* status) {
  CliState& cli = g_state.cli;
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
  code = upfw_precheck(package, cli.message);
  if (code == 0) return false;
  upfw_log_result(code, cli.message);
  *status = exit_status(code);
  return true;
}

bool listing_failed(const UpfwPackage* package, int* status) {
  const char* path = g_state.cli.package_path;
  if (!g_state.cli.list) return false;
  printf("List upfw %s infomation.\n", path);
  const int code = upfw_list(package);
  if (code == 0) return false;
  fprintf(stderr, "List upfw %s infomation failed!\n", path);
  *status = exit_status(code);
  return true;
}

bool extraction_failed(const UpfwPackage* package, int* status) {
  CliState& cli = g_state.cli;
  if (!cli.extract) return false;
  printf("Analysis image %s \n", cli.package_path);
  const int code = analysis_img(package, cli.message);
  if (code == 0) return false;
  upfw_log_result(code, cli.message);
  *status = exit_status(code);
  return true;
}

int install_package(const UpfwPackage* package) {
  CliState& cli = g_state.cli;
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
  if (precheck_refused(package, &status) || listing_failed(package, &status) ||
      extraction_failed(package, &status)) {
    return status;
  }
  if (!g_state.cli.install) {
    hs_env_release();
    return 0;
  }
  return install_package(package);
}

}  // namespace

void update_result_message(int code, char* message) {
  for (const ResultText& r : kResultTexts) {
    if (r.code == code) {
      snprintf(message, sizeof g_state.cli.message, "%s\n", r.text);
      return;
    }
  }
  snprintf(message, sizeof g_state.cli.message, "ErrCode(0x%08x) \n", static_cast<unsigned>(code));
}

int upfw_log_result(int code, const char* text) {
  char record[kLogRecordSize] = {};
  const int fd = plat().open(kResultLog, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    perror("open /mnt/nand/upfw.log");
    return -1;
  }
  snprintf(record, sizeof record, "%d\n", code);
  if (!write_record(fd, record)) {
    perror("write /mnt/nand/upfw.log");
    plat().close(fd);
    return -1;
  }
  fputs(text, stderr);
  memset(record, 0, sizeof record);
  snprintf(record, sizeof record, "%s", text);
  if (!write_record(fd, record)) {
    perror("write upfw.log");
    plat().close(fd);
    return -1;
  }
  plat().close(fd);
  return static_cast<int>(kLogRecordSize);
}

int update_main(int argc, char** argv) {
  cli_state_start();
  hs_env_load();  // without an environment the run goes on; lookups find nothing

  const int parsed = parse_command_line(argc, argv);
  if (parsed == kParseRebooting) return 0;
  if (parsed != kParseGoOn) return kParseFailed;

  // The package is opened once for all modes: what the pre-check and the
  // integrity check read is what gets extracted and written.
  const CliState& cli = g_state.cli;
  UpfwPackage package;
  memset(&package, 0, sizeof package);
  package.path = cli.package_path;
  package.fd = -1;
  if (cli.install || cli.extract || cli.list) upfw_package_open(cli.package_path, &package);
  const int status = run_modes(&package);
  upfw_package_close(&package);
  return status;
}
