// Power loss during an installation, cut at every flash operation in turn.
//
// Every cut point would need a whole installation up to the cut. Instead one
// installation runs to its end, and before each call that erases or
// programs flash the process forks once per flash operation of that call;
// each child cuts the power at its operation, lets the run fail, then loads
// the environment afresh as the next boot would and reports what it found.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "fakes/forwarding_platform.h"
#include "install/road_fixture.h"

namespace road {

// What a child found after its cut (its exit status).
enum CutOutcome : int {
  CUT_OLD_BANK = 0,      // bootargs and bootcmd still name bank 1
  CUT_NEW_BANK = 1,      // both name bank 2, whose partitions were written and verified
  CUT_MIXED = 2,         // one names bank 1, the other bank 2 (or neither names a bank)
  CUT_UNVERIFIED = 3,    // both name bank 2, but a partition or its record is not new
  CUT_NO_ENV = 4,        // no valid environment copy left
  CUT_CHILD_FAILED = 5,  // the child did not report
};

// Passes every call to the fake. Before each call that can erase or program
// flash it runs a hook, and it counts the flash operations of every call.
class CutPointPlatform final : public ForwardingPlatform {
 public:
  explicit CutPointPlatform(FakePlatform& inner) : ForwardingPlatform(inner), f_(inner) {}

  std::function<void(size_t call)> before_flash_call;
  std::vector<uint64_t> ops_per_call;  // flash operations of each such call, in order

 private:
  template <typename Call>
  auto flash_call(Call call) {
    const size_t index = ops_per_call.size();
    ops_per_call.push_back(0);
    if (before_flash_call) before_flash_call(index);
    const uint64_t before = f_.flash_ops;
    auto result = call();
    ops_per_call[index] = f_.flash_ops - before;
    return result;
  }

 public:
  ssize_t write(int fd, const void* buf, size_t count) override {
    return flash_call([&] { return ForwardingPlatform::write(fd, buf, count); });
  }
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
    return flash_call([&] { return ForwardingPlatform::pwrite(fd, buf, count, offset); });
  }
  int ioctl_ptr(int fd, unsigned long request, void* arg) override {
    return flash_call([&] { return ForwardingPlatform::ioctl_ptr(fd, request, arg); });
  }
  int system(const char* command) override {
    return flash_call([&] { return ForwardingPlatform::system(command); });
  }

 private:
  FakePlatform& f_;
};

// One camera with the installation's platform in front of it. With NOR
// environment devices an environment write is a few operations; with NAND
// (the camera's) it is hundreds of pages, each a cut point of its own.
struct Rig {
  Rig(const MkPackage& package, bool nand_env) : fwd(fake), env(fwd) {
    build(fake, package, default_env(), nand_env);
    load_env(env);
  }
  FakePlatform fake;
  CutPointPlatform fwd;
  EnvStore env;  // the installation's, on fwd
};

// The child's verdict on the boot configuration a fresh load finds.
CutOutcome judge(FakePlatform& fake, const MkPackage& package) {
  fake.restore_power();
  const LoadedEnv s = reload(fake);
  if (s.is_default) return CUT_NO_ENV;
  const bool args1 = s.bootargs == kBootargsFs1, args2 = s.bootargs == kBootargsFs2;
  const bool cmd1 = s.bootcmd == kBootcmdKer1, cmd2 = s.bootcmd == kBootcmdKer2;
  if (args1 && cmd1) return CUT_OLD_BANK;
  if (!(args2 && cmd2)) return CUT_MIXED;
  const auto ker = component(package, SLOT_KER);
  const auto fs = component(package, SLOT_FS);
  const bool written = flash_bytes(*fake.flash(kKer2), 0, static_cast<uint32_t>(ker.size())) == ker &&
                       read_skipping_bad(*fake.flash(kFs2), static_cast<uint32_t>(fs.size())) == fs;
  const bool recorded = s.records.at("ker2") == record_text("ker2", kKerVer, 3 * kPage, kDate) &&
                        s.records.at("fs2") == record_text("fs2", kFsVer, 20 * kPage, kDate);
  return written && recorded ? CUT_NEW_BANK : CUT_UNVERIFIED;
}

struct SweepCount {
  size_t cuts = 0;
  int old_bank = 0;
  int new_bank = 0;
};

// Cuts the power at every erase and page program of the installation of
// package (components and environment writes alike): the next boot must
// find bootargs and bootcmd naming the same bank, and the new bank only once
// both of its partitions were written and verified; once a cut left the new
// bank, no later cut leaves the old one.
inline void sweep_every_cut(const MkPackage& package, bool nand_env, SweepCount* count) {
  std::vector<uint64_t> reference_ops;
  {
    Rig reference(package, nand_env);
    ASSERT_EQ(install(reference.env), 0);
    reference_ops = reference.fwd.ops_per_call;
  }

  Rig rig(package, nand_env);
  bool in_child = false;
  std::vector<int> outcomes;  // per cut point, in order
  rig.fwd.before_flash_call = [&](size_t call) {
    if (in_child || call >= reference_ops.size()) return;
    for (uint64_t cut = 0; cut < reference_ops[call]; ++cut) {
      fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        in_child = true;
        rig.fake.power_budget = static_cast<int64_t>(cut);
        return;  // the child goes on with the call, now with the power failing
      }
      int status = 0;
      const bool reported = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
      outcomes.push_back(reported ? WEXITSTATUS(status) : CUT_CHILD_FAILED);
    }
  };

  const int rc = install(rig.env);
  if (in_child) _exit(judge(rig.fake, package));
  ASSERT_EQ(rc, 0);

  uint64_t expected_cuts = 0;
  for (uint64_t n : reference_ops) expected_cuts += n;
  ASSERT_EQ(outcomes.size(), expected_cuts);
  count->cuts = outcomes.size();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    ASSERT_TRUE(outcomes[i] == CUT_OLD_BANK || outcomes[i] == CUT_NEW_BANK)
        << "cut at flash operation " << i << " of " << outcomes.size() << ": outcome " << outcomes[i];
    // Once the new bank is bootable, a later cut cannot take it back.
    if (outcomes[i] == CUT_NEW_BANK) {
      ++count->new_bank;
    } else {
      ASSERT_EQ(count->new_bank, 0) << "old bank again after the new one, cut " << i;
      ++count->old_bank;
    }
  }
  EXPECT_GT(count->old_bank, 0);
  EXPECT_GT(count->new_bank, 0);
}

}  // namespace road
