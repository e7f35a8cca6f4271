// The trial-boots file and the boot state decided from the environment.
#include "install/trial_boot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/message.h"
#include "support/test_support.h"

namespace {

// Three functions are checked through tables and a fake file system: trial_boots_parse on raw
// text, trial_boots_load on a file under the fake's root, and boot_state_decide, whose result is
// passed on to boot_state_text. The parse table settles which texts count as a number, so the load
// test concentrates on how a missing, broken or linked file maps to a limit, an error and a
// message. The boot state cases need no files, because the environment values and the running bank
// are passed in directly.
constexpr char kRefusal[] = "Trial boot check failed: ";
constexpr char kMalformed[] = "malformed /etc/upfw/trial-boots (one number of boots from 1 to 99 expected)\n";

TEST(TrialBootsParse, OneNumberFromOneTo99) {
  struct Case {
    std::string text;
    uint32_t limit;  // 0: refused
  };
  // One trailing newline is accepted, a second is not, and neither are leading zeros, signs or
  // blanks. The last text is built with an explicit length of 2, since a plain literal would end
  // at its NUL and become the valid "3".
  const Case cases[] = {
      {"3", 3},     {"3\n", 3}, {"1", 1},  {"99\n", 99}, {"10", 10},   {"0", 0},    {"0\n", 0},
      {"100", 0},   {"03", 0},  {"", 0},   {"\n", 0},    {"3\n\n", 0}, {" 3", 0},   {"3 ", 0},
      {"3\r\n", 0}, {"+3", 0},  {"-1", 0}, {"3#", 0},    {"x", 0},     {"3\n4", 0}, {std::string("3\0", 2), 0},
  };
  for (const Case& c : cases) {
    // 1234 lies outside 1 to 99, so a refused parse that still stored something would show.
    uint32_t limit = 1234;
    const TrialError rc = trial_boots_parse(c.text.data(), c.text.size(), &limit);
    if (c.limit == 0) {
      EXPECT_EQ(rc, TrialError::kFileMalformed) << "'" << c.text << "'";
      EXPECT_EQ(limit, 1234u) << "'" << c.text << "'";
    } else {
      EXPECT_EQ(rc, TrialError::kNone) << "'" << c.text << "'";
      EXPECT_EQ(limit, c.limit) << "'" << c.text << "'";
    }
  }
}

class TrialBootsLoadTest : public PlatformTest {
 protected:
  // Copies the message out on every call, so text left by an earlier refusal cannot pass for the
  // current one.
  TrialError load(uint32_t* limit, std::string* text) {
    char message[kMessageSize] = "";
    const TrialError rc = trial_boots_load(fake, limit, message);
    *text = message;
    return rc;
  }
};

// Missing: trials off. Present: its number. Anything else refuses, naming
// the file: malformed, unreadable, no regular file, a link to nothing or
// under a folder link to nothing.
TEST_F(TrialBootsLoadTest, MissingIsOffAnythingElseBrokenRefuses) {
  // Starts nonzero, so the 0 expected for a missing file has to be written by the load itself.
  uint32_t limit = 7;
  std::string text;
  EXPECT_EQ(load(&limit, &text), TrialError::kNone);
  EXPECT_EQ(limit, 0u);
  EXPECT_EQ(text, "");

  fake.write_file(kTrialBootsPath, "3\n");
  EXPECT_EQ(load(&limit, &text), TrialError::kNone);
  EXPECT_EQ(limit, 3u);

  // 102 bytes that begin like a valid file: the surplus must be noticed. The limit of 3 from the
  // step before must drop to 0, whereas a refused parse leaves its output untouched.
  fake.write_file(kTrialBootsPath, "3\n" + std::string(100, '\n'));
  EXPECT_EQ(load(&limit, &text), TrialError::kFileMalformed);
  EXPECT_EQ(limit, 0u);
  EXPECT_EQ(text, std::string(kRefusal) + kMalformed);

  // Valid content again, so the injected open error is the only reason left to refuse.
  fake.write_file(kTrialBootsPath, "3\n");
  fake.fail_open_path[kTrialBootsPath] = EACCES;
  EXPECT_EQ(load(&limit, &text), TrialError::kFileUnreadable);
  EXPECT_EQ(text, std::string(kRefusal) + "cannot read /etc/upfw/trial-boots: Permission denied\n");
  fake.fail_open_path.clear();

  // The regular file has to go first, because a directory cannot be created over it.
  std::filesystem::remove(fake.host_path(kTrialBootsPath));
  std::filesystem::create_directories(fake.host_path(kTrialBootsPath));
  EXPECT_EQ(load(&limit, &text), TrialError::kFileNotRegular);
  EXPECT_EQ(text, std::string(kRefusal) + "/etc/upfw/trial-boots is not a regular file\n");

  // Targets are relative and resolve from the folder holding the link, which keeps them inside the
  // fake's tree. In the last case the folder exists but holds no trial-boots file, so that counts
  // as missing and trials are off.
  const struct {
    const char* link;
    const char* target;
    bool refused;
  } links[] = {
      {kTrialBootsPath, "../../mnt/data/trial-boots", true},
      {"/etc/upfw", "../mnt/data/upfw", true},
      {"/etc/upfw", "../mnt/data/upfw-there", false},
  };
  for (const auto& l : links) {
    // Removes a link left by the previous round without following it, so its target stays.
    std::filesystem::remove_all(fake.host_path("/etc/upfw"));
    std::filesystem::create_directories(fake.host_path("/mnt/data/upfw-there"));
    // Only the link at the file itself needs a real parent folder. For the other two the path must
    // stay free, or symlink would fail.
    if (std::string(l.link) == kTrialBootsPath) std::filesystem::create_directories(fake.host_path("/etc/upfw"));
    ASSERT_EQ(symlink(l.target, fake.host_path(l.link).c_str()), 0) << l.link;
    // A dangling link gives the same "No such file or directory" as a plain missing file, yet must
    // refuse instead of switching trials off.
    EXPECT_EQ(load(&limit, &text), l.refused ? TrialError::kFileUnreadable : TrialError::kNone) << l.target;
    EXPECT_EQ(text, l.refused ? std::string(kRefusal) + "cannot read /etc/upfw/trial-boots: No such file or directory\n"
                              : std::string())
        << l.target;
  }
}

constexpr char kArgsFs1[] = "mem=256M ubi.mtd=fs1 root=ubi0:rootfs";
constexpr char kArgsFs2[] = "mem=256M ubi.mtd=fs2 root=ubi0:rootfs";

// The boot state for each stage of a trial of bank 2 with a limit of 3,
// and for what the bootloader reads differently from a plain "1".
TEST(BootStateDecide, EveryStageOfATrial) {
  struct Case {
    const char* what;
    // Filled in order: pending flag, boot count, limit, boot arguments. The bank on trial follows
    // the fs digit of the arguments: fs2 gives bank 2 even while bank 1 runs.
    TrialVars vars;
    int running;
    BootStateKind kind;
    int bank;
    uint32_t boot;
    uint32_t limit;
    const char* text;
  };
  using K = BootStateKind;
  // Falling back takes a count above a nonzero limit and the other bank known to be running. With
  // limit 3 and bank 1 running, count 3 is still pending and 4 has fallen back, while 4 on bank 2
  // or on an unknown bank (-1) stays a trial. "4x" counts as 4, and 99999999999 is capped at
  // UINT32_MAX instead of wrapping to a small count.
  const Case cases[] = {
      {"no trial", {nullptr, nullptr, nullptr, kArgsFs1}, 1, K::kConfirmed, 1, 0, 0, "confirmed: no trial pending"},
      {"trial ended (0)", {"0", "2", "3", kArgsFs2}, 2, K::kConfirmed, 2, 0, 0, "confirmed: no trial pending"},
      {"not a number", {"yes", "2", "3", kArgsFs2}, 2, K::kConfirmed, 2, 0, 0, "confirmed: no trial pending"},
      {"installed, not booted",
       {"1", "0", "3", kArgsFs2},
       1,
       K::kTrial,
       2,
       0,
       3,
       "trial of bank 2 pending, boot 0 of 3: it starts at the next boot"},
      {"boot 1", {"1", "1", "3", kArgsFs2}, 2, K::kTrial, 2, 1, 3, "trial of bank 2, boot 1 of 3"},
      {"boot 2", {"1", "2", "3", kArgsFs2}, 2, K::kTrial, 2, 2, 3, "trial of bank 2, boot 2 of 3"},
      {"boot 3, the last", {"1", "3", "3", kArgsFs2}, 2, K::kTrial, 2, 3, 3, "trial of bank 2, boot 3 of 3"},
      {"at the limit, the previous bank booted by hand",
       {"1", "3", "3", kArgsFs2},
       1,
       K::kTrial,
       2,
       3,
       3,
       "trial of bank 2 pending, boot 3 of 3: it starts at the next boot"},
      {"fell back",
       {"1", "4", "3", kArgsFs2},
       1,
       K::kFellBack,
       2,
       4,
       3,
       "fell back: the trial of bank 2 failed after 3 boots, bank 1 runs"},
      {"fell back, booted again",
       {"1", "9", "3", kArgsFs2},
       1,
       K::kFellBack,
       2,
       9,
       3,
       "fell back: the trial of bank 2 failed after 3 boots, bank 1 runs"},
      {"past the limit on the new bank",
       {"1", "4", "3", kArgsFs2},
       2,
       K::kTrial,
       2,
       4,
       3,
       "trial of bank 2, boot 4 of 3"},
      {"running bank unknown",
       {"1", "4", "3", kArgsFs2},
       -1,
       K::kTrial,
       2,
       4,
       3,
       "trial of bank 2, boot 4 of 3 (the running bank is unknown)"},
      {"no limit never falls back",
       {"1", "4", nullptr, kArgsFs2},
       1,
       K::kTrial,
       2,
       4,
       0,
       "trial of bank 2 pending, boot 4 of 0: it starts at the next boot"},
      {"a count with a tail",
       {"1", "4x", "3", kArgsFs2},
       1,
       K::kFellBack,
       2,
       4,
       3,
       "fell back: the trial of bank 2 failed after 3 boots, bank 1 runs"},
      {"a huge count",
       {"1", "99999999999", "3", kArgsFs2},
       1,
       K::kFellBack,
       2,
       UINT32_MAX,
       3,
       "fell back: the trial of bank 2 failed after 3 boots, bank 1 runs"},
      {"bank 1 on trial",
       {"2", "4", "2", kArgsFs1},
       2,
       K::kFellBack,
       1,
       4,
       2,
       "fell back: the trial of bank 1 failed after 2 boots, bank 2 runs"},
  };
  for (const Case& c : cases) {
    const BootState s = boot_state_decide(c.vars, c.running);
    EXPECT_EQ(s.kind, c.kind) << c.what;
    EXPECT_EQ(s.bank, c.bank) << c.what;
    EXPECT_EQ(s.boot, c.boot) << c.what;
    EXPECT_EQ(s.limit, c.limit) << c.what;
    char text[kMessageSize];
    // Only the state is passed, so the running bank named in some texts must be carried inside it.
    boot_state_text(s, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.what;
  }
}

}  // namespace
