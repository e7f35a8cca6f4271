#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "cli/cli_fixture.h"
#include "env/env_steps.h"
#include "install/result_log.h"
#include "install/road_fixture.h"

namespace {

// The two 256-byte records of the result log.

class RunTest : public CliTest {
 protected:
  // A camera that installs the road package from /dev/shm/updateFM.bin.
  void camera() {
    EnvVars vars = road::default_env();
    vars.push_back({"chipinfo", kChipinfo});
    road::build(fake, road::default_package(), vars);
  }
  void remove_log_folder() { ASSERT_EQ(rmdir(fake.host_path("/mnt/nand").c_str()), 0); }
  size_t command_index(const std::string& command) const {
    for (size_t i = 0; i < fake.commands.size(); ++i) {
      if (fake.commands[i] == command) return i;
    }
    return fake.commands.size();
  }
};

// A run without arguments loads the environment, writes no log, exits 0.
TEST_F(RunTest, NoArguments) {
  seed();
  const RunResult r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(fake.file_exists(kLog));
  EXPECT_EQ(env.image, nullptr);  // released on the way out
}

// The log holds the code as "%d\n" and the text cut to 255 characters,
// each in a zero-filled 256-byte record; the text is echoed to stderr.
TEST_F(RunTest, LogWriterRecords) {
  const std::string long_text(300, 't');
  const struct {
    int code;
    std::string text;
    std::string code_line;
    std::string stored;
  } cases[] = {
      {-16, "AV300/DV300 version must >= XX.7.0.77.\n", "-16\n", "AV300/DV300 version must >= XX.7.0.77.\n"},
      {0, "update success!\n", "0\n", "update success!\n"},
      {3079, "ErrCode(0x00000c07) \n", "3079\n", "ErrCode(0x00000c07) \n"},
      {-2147483647 - 1, long_text, "-2147483648\n", long_text.substr(0, 255)},
      {255, "", "255\n", ""},
  };
  fake.write_file(kLog, std::string(2000, 'x'));  // truncated by the writer
  for (const auto& c : cases) {
    OutputCapture cap;
    EXPECT_EQ(upfw_log_result(fake, c.code, c.text.c_str()), 256);
    EXPECT_EQ(cap.err(), c.text);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(fake.read_file(kLog), log_image(c.code_line, c.stored)) << c.code;
  }
}

// Without /mnt/nand the writer reports the open and echoes nothing.
TEST_F(RunTest, LogWriterOpenFails) {
  remove_log_folder();
  OutputCapture cap;
  EXPECT_EQ(upfw_log_result(fake, -1, "update faild!\n"), -1);
  EXPECT_EQ(cap.err(), "open /mnt/nand/upfw.log: No such file or directory\n");
}

// A log on a full device: the write is reported and nothing is echoed.
TEST_F(RunTest, LogWriterWriteFails) {
  ASSERT_EQ(symlink("/dev/full", fake.host_path(kLog).c_str()), 0);
  OutputCapture cap;
  EXPECT_EQ(upfw_log_result(fake, -1, "update faild!\n"), -1);
  EXPECT_EQ(cap.err(), "write /mnt/nand/upfw.log: No space left on device\n");
}

// Installation codes map to their texts; other codes to the ErrCode text.
TEST_F(RunTest, ResultMessages) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {kRunOk, "update success!\n"},
      {kRunHeaderUnreadable, "update faild!\n"},
      {kRunPackageCorrupt, "verify update firmware faild!\n"},
      {kRunNoMtd, "update ptb partition faild!\n"},
      {kRunNoKernel, "update kernel partition faild!\n"},
      {kRunBankMismatch, "update filesys partition faild!\n"},
      {-3, "ErrCode(0xfffffffd) \n"},
      {kRunBootArgsWrite, "ErrCode(0x00000012) \n"},
      {kWriterFailure | kRootfsBit | kWriteDoesNotFit, "ErrCode(0x00000c07) \n"},
  };
  for (const auto& c : cases) {
    char message[kMessageSize];
    update_result_message(c.code, message);
    EXPECT_STREQ(message, c.text) << c.code;
  }
}

// A listing alone runs no pre-check and writes no log, whatever its result.
TEST_F(RunTest, ListingAlone) {
  seed();
  const RunResult r = run({"-l", "/tmp/none.bin"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind("List upfw /tmp/none.bin infomation.\n", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.err, "List upfw /tmp/none.bin infomation failed!\n")) << r.err;
  EXPECT_FALSE(fake.file_exists(kLog));
}

// With -u or -a the pre-check comes first: its refusal is logged and ends
// the run before the listing.
TEST_F(RunTest, PrecheckRefusalLogged) {
  seed();
  const RunResult r = run({"-l", "-u", "/tmp/none.bin"});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(contains(r.out, "List upfw"));
  EXPECT_FALSE(contains(r.out, "Begin update"));
  const std::string log = fake.read_file(kLog);
  ASSERT_EQ(log.size(), 512u);
  const int code = std::stoi(log.substr(0, 256));
  EXPECT_EQ(r.status, code & 0xFF);
  const std::string message = log.substr(256).c_str();
  EXPECT_FALSE(message.empty());
  EXPECT_TRUE(contains(r.err, message)) << r.err;
}

// A whole installation: an old log is announced and removed before the
// installer starts, and the new one holds code 0 and "update success!".
TEST_F(RunTest, InstallReplacesLog) {
  camera();
  fake.write_file(kLog, "old result");
  const RunResult r = run({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Begin update /dev/shm/updateFM.bin \n")) << r.out;
  EXPECT_TRUE(contains(r.err, "Has update, update again!")) << r.err;
  EXPECT_TRUE(ends_with(r.err, "update success!\n"));
  EXPECT_LT(command_index("rm -f /mnt/nand/upfw.log"), command_index("cat /proc/mtd | grep uboot \n"));
  EXPECT_EQ(fake.read_file(kLog), log_image("0\n", "update success!\n"));
  EXPECT_EQ(stored("bootcmd"), road::kBootcmdKer2);
}

// Extraction and installation run in that order after one pre-check; a
// log that cannot be written leaves the exit status to the result code.
TEST_F(RunTest, ExtractThenInstallWithoutLogFolder) {
  camera();
  remove_log_folder();
  const RunResult r = run({"-a", "-u", road::kPackagePath});
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t analysis = r.out.find("Analysis image /dev/shm/updateFM.bin \n");
  const size_t begin = r.out.find("Begin update /dev/shm/updateFM.bin \n");
  ASSERT_NE(analysis, std::string::npos) << r.out;
  ASSERT_NE(begin, std::string::npos) << r.out;
  EXPECT_LT(analysis, begin);
  const size_t check = r.out.find("$$$$$$ ai_val=");  // the pre-check's trace
  EXPECT_LT(check, analysis);
  EXPECT_EQ(r.out.find("$$$$$$ ai_val=", check + 1), std::string::npos);
  EXPECT_TRUE(fake.file_exists("/dev/shm/update"));
  EXPECT_TRUE(ends_with(r.err, "\nopen /mnt/nand/upfw.log: No such file or directory\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "update success!")) << r.err;
}

// A failed extraction after a passed pre-check logs its code and the text
// it left in the message buffer, and ends the run before any installation.
TEST_F(RunTest, ExtractionFailureLogged) {
  camera();
  const std::string package = fake.read_file(road::kPackagePath);
  fake.write_file("/tmp/pkg.bin", package);
  ASSERT_EQ(unlink(fake.host_path(road::kPackagePath).c_str()), 0);
  ASSERT_EQ(rmdir(fake.host_path("/dev/shm").c_str()), 0);  // nowhere to extract to
  const RunResult r = run({"-a", "-u", "/tmp/pkg.bin"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(contains(r.out, "Analysis image /tmp/pkg.bin \n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Begin update")) << r.out;
  EXPECT_EQ(fake.read_file(kLog), log_image("-1\n", "write /dev/shm/update faild\n"));
  EXPECT_TRUE(ends_with(r.err, "write /dev/shm/update faild\n")) << r.err;
  EXPECT_FALSE(ran("cat /proc/mtd | grep uboot \n"));
}

// A failed installation logs its code's text and exits with its low 8 bits.
TEST_F(RunTest, InstallFailureLogged) {
  camera();
  fake.flash(road::kKer2)->fail_erase = EIO;
  fake.command_status["/usr/sbin/flash_erase /dev/mtd4 0 0"] = 1;
  const RunResult r = run({"-u"});
  const std::string log = fake.read_file(kLog);
  ASSERT_EQ(log.size(), 512u);
  const int code = std::stoi(log.substr(0, 256));
  EXPECT_NE(code, 0);
  EXPECT_EQ(r.status, code & 0xFF);
  char message[kMessageSize];
  update_result_message(code, message);
  EXPECT_EQ(log, log_image(std::to_string(code) + "\n", message));
}

// A package path that holds no regular file (a FIFO, a directory, a
// device) is refused before it is opened, as a failed open of the first
// step that needs it: nothing waits for a FIFO's writer, no device is
// opened. A FIFO's write end is opened now and then while the run goes on,
// so that a run that did wait for a writer ends (and fails here) instead of
// hanging.
TEST_F(RunTest, PackageThatIsNoRegularFileIsRefusedUnopened) {
  struct Case {
    const char* what;
    const char* path;
    std::vector<std::string> words;
    int status;
    std::string err;
    std::string log;  // "" for none
  };
  const Case cases[] = {
      {"FIFO, install",
       "/dev/shm/fifo.bin",
       {"-u", "/dev/shm/fifo.bin"},
       255,
       "\"/dev/shm/fifo.bin\" is not a regular file\nopen output imager\n: Invalid argument\n"
       "open output imager\n",
       log_image("-1\n", "open output imager\n")},
      {"directory, listing",
       "/dev/shm/folder",
       {"-l", "/dev/shm/folder"},
       255,
       "\"/dev/shm/folder\" is not a regular file\nopen output imager: Is a directory\n"
       "List upfw /dev/shm/folder infomation failed!\n",
       ""},
      {"MTD device, extraction",
       road::kUboot,
       {"-a", road::kUboot},
       255,
       "\"/dev/mtd0\" is not a regular file\nopen output imager\n: Invalid argument\nopen output imager\n",
       log_image("-1\n", "open output imager\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    new_run();
    fake.remove_flash(road::kUboot);
    camera();
    fake.unlink(kLog);
    ASSERT_EQ(mkfifo(fake.host_path("/dev/shm/fifo.bin").c_str(), 0600) == 0 || errno == EEXIST, true);
    mkdir(fake.host_path("/dev/shm/folder").c_str(), 0755);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      while (!done) {
        const int fd = ::open(fake.host_path("/dev/shm/fifo.bin").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        usleep(20000);
      }
    });

    const RunResult r = run(c.words);
    done = true;
    writer.join();

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(fake.read_file(kLog), c.log);
    EXPECT_EQ(fake.flash(road::kUboot)->open_count, 0);
  }
}

}  // namespace
