// One writer at a time, on the road camera: which runs take the writer lock,
// what a writing run does while another holds it or when it cannot be
// taken, and that the lock lasts to the run's end and no longer.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "fakes/forwarding_platform.h"
#include "install/result_log.h"
#include "install/road_fixture.h"
#include "platform/platform_fd.h"
#include "platform/run_folder.h"
#include "platform/writer_lock.h"

namespace {

constexpr char kProgress[] = "/dev/shm/p.json";
constexpr char kExtracted[] = "/dev/shm/update";
constexpr int kTry = LOCK_EX | LOCK_NB;

constexpr char kHeldNow[] = "Error: another update run holds /run/upfw/lock; nothing was changed.\n";
constexpr char kHeldAfterWait[] = "Error: another update run held /run/upfw/lock for 5 seconds; nothing was changed.\n";

std::string file_refusal(const char* cause) {
  return std::string("Error: the update lock /run/upfw/lock cannot be created or locked: ") + cause +
         "; nothing was changed.\n";
}
std::string folder_refusal(const char* cause) {
  return std::string(
             "Error: the update lock needs /run/upfw to be a folder (not a link) owned by root that only root can "
             "write: ") +
         cause + "; nothing was changed.\n";
}
constexpr char kNotRegular[] = "Error: the update lock /run/upfw/lock is not a regular file; nothing was changed.\n";

// The road camera, ready to install and extract, with an earlier run's
// result log and progress document beside it.
class LockCamera {
 public:
  LockCamera() {
    EnvVars env = road::default_env();
    env.push_back({"chipinfo", kChipinfo});
    road::build(f, road::default_package(), env);
    EXPECT_EQ(chmod(f.host_path(road::kPackagePath).c_str(), 0644), 0);
    f.write_file(kResultLog, "the first run's log");
    f.write_file(kProgress, "the first run's progress");
  }
  LockCamera(const LockCamera&) = delete;
  LockCamera& operator=(const LockCamera&) = delete;

  RunResult run(const std::vector<std::string>& words) {
    f.commands.clear();
    f.flash_log.clear();
    f.sleeps.clear();
    f.flocks.clear();
    return run_update(&f, words);
  }

  road::Snapshot snapshot() { return road::snapshot(f); }

  // The folder and the lock file as a run leaves them.
  void make_lock_file() {
    ASSERT_EQ(mkdir(f.host_path(kRunFolder).c_str(), 0755), 0);
    f.write_file(kWriterLockPath, "");
    ASSERT_EQ(chmod(f.host_path(kWriterLockPath).c_str(), 0600), 0);
  }

  // Whether another run could take the lock now.
  bool lock_free() const {
    const int fd = ::open(f.host_path(kWriterLockPath).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;  // no lock file: nobody holds it
    const bool free = ::flock(fd, kTry) == 0;
    EXPECT_TRUE(free || errno == EWOULDBLOCK) << strerror(errno);
    ::close(fd);
    return free;
  }

  FakePlatform f;
};

// Another run's hold on the lock, through a descriptor of its own.
class Holder {
 public:
  explicit Holder(LockCamera& c) : fd_(::open(c.f.host_path(kWriterLockPath).c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, kTry), 0);
  }
  ~Holder() { ::close(fd_); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  int fd_;
};

enum class Writes { kNothing, kSettings, kPackage };

struct RunKind {
  std::vector<std::string> words;
  Writes writes;
  int status;  // with the lock free
};

const RunKind kKinds[] = {
    {{}, Writes::kNothing, 0},
    {{"-l"}, Writes::kNothing, 0},
    {{"-v"}, Writes::kNothing, 0},
    {{"--show"}, Writes::kNothing, 0},
    {{"--status"}, Writes::kNothing, 0},
    {{"--help"}, Writes::kNothing, 0},
    {{"--plan"}, Writes::kNothing, 0},
    {{"--plan", "-u", "-a", "-l"}, Writes::kNothing, 0},
    {{"--plan", "-N", "X"}, Writes::kNothing, 255},  // refused before any option acts
    {{"--auto_boot", "1", "--pri_addr", "0x10"}, Writes::kNothing, 0},
    {{"--bogus", "-N", "X", "-u"}, Writes::kNothing, 255},  // nothing behind an unknown option acts
    {{"-S"}, Writes::kNothing, 255},                        // no value: an unknown option
    {{"-u", "--progress", kProgress}, Writes::kPackage, 0},
    {{"-a"}, Writes::kPackage, 0},
    {{"-l", "-a", "-u"}, Writes::kPackage, 0},
    {{"-N", "X", "-u"}, Writes::kPackage, 0},
    {{"-N", "X"}, Writes::kSettings, 0},
    {{"--sn=X", "--bogus"}, Writes::kSettings, 255},  // -N acts before the unknown option
    {{"-S", "2"}, Writes::kSettings, 0},
    {{"--bootargs", "x"}, Writes::kSettings, 0},
    {{"-D", "3", "-v"}, Writes::kSettings, 0},
    {{"--pri_file", "f"}, Writes::kSettings, 0},
    {{"--wifi0_gw", "1.2.3.4"}, Writes::kSettings, 0},
    {{"-E", "00:11:22:33:44:55"}, Writes::kSettings, 0},
};

std::string words_of(const RunKind& k) {
  std::string s = "update";
  for (const std::string& w : k.words) s += " " + w;
  return s;
}

// A writing run refused by the lock changed nothing at all: no flash
// request (the environment was not even loaded), no command, no file (the
// first run's log and progress stay; made is what the lock itself made
// before it was refused), nothing on standard output.
void expect_refused(LockCamera& c, const road::Snapshot& before, const RunResult& r, int status, const std::string& err,
                    const std::string& what, const std::vector<std::string>& made = {}) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.out, "") << what;
  EXPECT_EQ(r.err, err) << what;
  road::Snapshot after = c.snapshot();
  for (const std::string& path : made) EXPECT_EQ(after.files.erase(path), 1u) << what << ": " << path;
  EXPECT_TRUE(after == before) << what << ": flash or files changed";
  EXPECT_TRUE(c.f.flash_log.empty()) << what << ": " << c.f.flash_log.front();
  EXPECT_TRUE(c.f.commands.empty()) << what;
}

// Each kind of run with the lock free, held by another run, and impossible
// to create: runs that only read never take the lock, never wait and do
// what they do with the lock free; runs that write take it, and without it
// change nothing: an installation or extraction is refused at once, setters
// and the bank switch after five one-second tries.
TEST(WriterLock, RunKindsByLockState) {
  for (const RunKind& k : kKinds) {
    const std::string what = words_of(k);
    RunResult free_run;
    {
      LockCamera c;
      free_run = c.run(k.words);
      EXPECT_EQ(free_run.status, k.status) << what << "\n" << free_run.err;
      if (k.writes == Writes::kNothing) {
        EXPECT_TRUE(c.f.flocks.empty()) << what;
        EXPECT_FALSE(c.f.file_exists(kRunFolder)) << what;
      } else {
        EXPECT_EQ(c.f.flocks, std::vector<int>{kTry}) << what;
        EXPECT_TRUE(c.lock_free()) << what << ": released at the end";
      }
    }
    {
      LockCamera c;
      c.make_lock_file();
      const Holder other(c);
      const road::Snapshot before = c.snapshot();
      const RunResult r = c.run(k.words);
      switch (k.writes) {
        case Writes::kNothing:
          EXPECT_EQ(r.status, free_run.status) << what;
          EXPECT_EQ(r.out, free_run.out) << what;
          EXPECT_EQ(r.err, free_run.err) << what;
          EXPECT_TRUE(c.f.flocks.empty()) << what;
          EXPECT_TRUE(c.f.sleeps.empty()) << what;
          break;
        case Writes::kPackage:
          expect_refused(c, before, r, 226, kHeldNow, what + " (held)");
          EXPECT_EQ(c.f.flocks, std::vector<int>{kTry}) << what;
          EXPECT_TRUE(c.f.sleeps.empty()) << what;
          break;
        case Writes::kSettings:
          expect_refused(c, before, r, 226, kHeldAfterWait, what + " (held)");
          EXPECT_EQ(c.f.flocks, std::vector<int>(6, kTry)) << what;
          EXPECT_EQ(c.f.sleeps, std::vector<unsigned>(5, 1)) << what;
          break;
      }
    }
    {
      LockCamera c;
      c.f.fail_open_path[kWriterLockPath] = EROFS;
      const road::Snapshot before = c.snapshot();
      const RunResult r = c.run(k.words);
      if (k.writes == Writes::kNothing) {
        EXPECT_EQ(r.status, free_run.status) << what;
        EXPECT_EQ(r.out, free_run.out) << what;
        EXPECT_EQ(r.err, free_run.err) << what;
      } else {
        // The folder was made before the file was refused.
        expect_refused(c, before, r, 225, file_refusal("Read-only file system"), what + " (read-only)", {kRunFolder});
        EXPECT_TRUE(c.f.sleeps.empty()) << what;
      }
    }
  }
}

// Whatever stands where the lock belongs and is not a root-only folder with
// a regular file in it refuses a writing run with a message naming it: a
// link is never followed (its target stays as it was, a dangling one makes
// nothing), and nothing else changes.
TEST(WriterLock, UnusableLockRefusesWriting) {
  const std::string link_target = "/tmp/elsewhere";
  const struct {
    const char* what;
    std::function<void(LockCamera&)> plant;
    std::string err;
    std::vector<std::string> made;  // by the lock before it was refused
  } cases[] = {
      {"link at the lock path",
       [&](LockCamera& c) {
         ASSERT_EQ(mkdir(c.f.host_path(kRunFolder).c_str(), 0755), 0);
         c.f.write_file(link_target, "precious");
         ASSERT_EQ(symlink(c.f.host_path(link_target).c_str(), c.f.host_path(kWriterLockPath).c_str()), 0);
       },
       file_refusal("Too many levels of symbolic links"),
       {}},
      {"dangling link at the lock path",
       [&](LockCamera& c) {
         ASSERT_EQ(mkdir(c.f.host_path(kRunFolder).c_str(), 0755), 0);
         ASSERT_EQ(symlink(c.f.host_path(link_target).c_str(), c.f.host_path(kWriterLockPath).c_str()), 0);
       },
       file_refusal("Too many levels of symbolic links"),
       {}},
      {"folder at the lock path",
       [](LockCamera& c) { std::filesystem::create_directories(c.f.host_path(kWriterLockPath)); },
       file_refusal("Is a directory"),
       {}},
      {"FIFO at the lock path",
       [](LockCamera& c) {
         ASSERT_EQ(mkdir(c.f.host_path(kRunFolder).c_str(), 0755), 0);
         ASSERT_EQ(mkfifo(c.f.host_path(kWriterLockPath).c_str(), 0600), 0);
       },
       kNotRegular,
       {}},
      {"link at the folder's path",
       [](LockCamera& c) {
         ASSERT_EQ(mkdir(c.f.host_path("/run/real").c_str(), 0755), 0);
         ASSERT_EQ(symlink(c.f.host_path("/run/real").c_str(), c.f.host_path(kRunFolder).c_str()), 0);
       },
       folder_refusal("Too many levels of symbolic links"),
       {}},
      {"file at the folder's path",
       [](LockCamera& c) { c.f.write_file(kRunFolder, ""); },
       folder_refusal("Not a directory"),
       {}},
      {"folder others may write",
       [](LockCamera& c) {
         ASSERT_EQ(mkdir(c.f.host_path(kRunFolder).c_str(), 0755), 0);
         ASSERT_EQ(chmod(c.f.host_path(kRunFolder).c_str(), 01777), 0);
       },
       folder_refusal("Operation not permitted"),
       {}},
      {"folder its group may write",
       [](LockCamera& c) {
         ASSERT_EQ(mkdir(c.f.host_path(kRunFolder).c_str(), 0755), 0);
         ASSERT_EQ(chmod(c.f.host_path(kRunFolder).c_str(), 0775), 0);
       },
       folder_refusal("Operation not permitted"),
       {}},
      {"folder of another user",
       [](LockCamera& c) {
         ASSERT_EQ(mkdir(c.f.host_path(kRunFolder).c_str(), 0755), 0);
         c.f.file_owner = 1000;
       },
       folder_refusal("Operation not permitted"),
       {}},
      {"no /run",
       [](LockCamera& c) { ASSERT_EQ(rmdir(c.f.host_path("/run").c_str()), 0); },
       folder_refusal("No such file or directory"),
       {}},
      {"lock request refused",
       [](LockCamera& c) { c.f.fail_flock = ENOLCK; },
       file_refusal("No locks available"),
       {kRunFolder, kWriterLockPath}},
  };
  for (const auto& kase : cases) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-u"}, std::vector<std::string>{"--bootcmd", "x"}}) {
      const std::string what = std::string(kase.what) + ", " + words[0];
      LockCamera c;
      kase.plant(c);
      const road::Snapshot before = c.snapshot();
      const RunResult r = c.run(words);
      c.f.file_owner.reset();
      expect_refused(c, before, r, 225, kase.err, what, kase.made);
    }
  }
}

// A camera after boot has an empty /run: the first writing run makes the
// folder 0755 (whatever the umask) and the lock file 0600; later runs take
// the file as it is. A lock file is never removed.
TEST(WriterLock, FolderAndFileMadeOnce) {
  LockCamera c;
  const mode_t umask_before = umask(077);
  RunResult r = c.run({"-N", "first"});
  umask(umask_before);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(lstat(c.f.host_path(kRunFolder).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat(c.f.host_path(kWriterLockPath).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  const ino_t inode = st.st_ino;

  r = c.run({"-N", "second"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lstat(c.f.host_path(kWriterLockPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_size, 0);
}

// Setters and the bank switch try five more times, a second apart: a lock
// that comes free by the fifth try is taken and the run does its work; one
// held at the sixth is not. An installation never waits.
TEST(WriterLock, BoundedWait) {
  const struct {
    std::vector<std::string> words;
    int busy;
    int status;
    std::vector<unsigned> sleeps;
  } cases[] = {
      {{"-N", "late"}, 1, 0, {1}},
      {{"-N", "late"}, 5, 0, {1, 1, 1, 1, 1}},
      {{"-N", "late"}, 6, 226, {1, 1, 1, 1, 1}},
      {{"-S", "2"}, 2, 0, {1, 1, 3}},  // then the bank switch's own three seconds
      {{"-u"}, 1, 226, {}},
      {{"-a"}, 1, 226, {}},
  };
  for (const auto& k : cases) {
    LockCamera c;
    c.f.flock_busy_count = k.busy;
    const RunResult r = c.run(k.words);
    EXPECT_EQ(r.status, k.status) << k.words[0] << " busy " << k.busy << "\n" << r.err;
    EXPECT_EQ(c.f.sleeps, k.sleeps) << k.words[0] << " busy " << k.busy;
  }
  LockCamera c;
  c.f.flock_busy_count = 5;
  EXPECT_EQ(c.run({"-N", "late"}).status, 0);
  EnvStore env(c.f);
  hs_env_load(env);
  EXPECT_STREQ(hs_getenv(env, "sn"), "late");
}

// Probes whether another run could take the lock at chosen moments of a run.
class ProbingPlatform final : public ForwardingPlatform {
 public:
  ProbingPlatform(LockCamera& c, std::string path) : ForwardingPlatform(c.f), camera_(c), path_(std::move(path)) {}
  std::vector<bool> free_at_open;  // one entry per open() of path_

  int open(const char* path, int flags, mode_t mode) override {
    if (path_ == path) free_at_open.push_back(camera_.lock_free());
    return ForwardingPlatform::open(path, flags, mode);
  }

 private:
  LockCamera& camera_;
  std::string path_;
};

// The lock is held from before the environment is read to the run's last
// write: an installation's result log, a setter's second environment copy,
// the bank switch's reboot; and it is free again when the run returns.
TEST(WriterLock, HeldToTheEnd) {
  const struct {
    std::vector<std::string> words;
    const char* probe;  // probed at every open of this path
  } cases[] = {
      {{"-u"}, kResultLog},
      {{"-a"}, "/dev/mtd1"},                  // the environment's load
      {{"-N", "X", "-D", "2"}, "/dev/mtd1"},  // the load, then one write per setter
      {{"-N", "X", "-D", "2"}, "/dev/mtd2"},
  };
  for (const auto& k : cases) {
    LockCamera c;
    ProbingPlatform probe(c, k.probe);
    const RunResult r = run_update(&probe, k.words);
    EXPECT_EQ(r.status, 0) << k.words[0] << r.err;
    EXPECT_FALSE(probe.free_at_open.empty()) << k.words[0] << " at " << k.probe;
    EXPECT_EQ(probe.free_at_open, std::vector<bool>(probe.free_at_open.size(), false))
        << k.words[0] << " at " << k.probe;
    EXPECT_TRUE(c.lock_free()) << k.words[0];
  }
  LockCamera c;
  std::vector<bool> free_at_reboot;
  c.f.shell_hook = [&](const std::string& command) -> std::optional<int> {
    if (command == "reboot") free_at_reboot.push_back(c.lock_free());
    return std::nullopt;
  };
  EXPECT_EQ(c.run({"-S", "2"}).status, 0);
  EXPECT_EQ(free_at_reboot, std::vector<bool>{false});
  EXPECT_TRUE(c.lock_free());
}

// The kernel drops the lock of a process that is killed while it holds
// it: no stale lock keeps the next writer out.
TEST(WriterLock, KilledHolderLeavesItFree) {
  LockCamera c;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PlatformFd held;
    const bool taken = take_writer_lock(c.f, LockWait::kNever, &held) == LockError::kNone;
    const char byte = taken ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    for (;;) pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(byte, 'y');
  EXPECT_FALSE(c.lock_free());
  EXPECT_EQ(c.run({"-u"}).status, 226);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  const RunResult r = c.run({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(c.f.file_exists(kWriterLockPath));  // the file stays; only the lock is gone
}

}  // namespace
