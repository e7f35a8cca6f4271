#include "install/progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/forwarding_platform.h"
#include "package/upfw.h"
#include "platform/run_folder.h"
#include "support/test_support.h"

namespace {

using Json = nlohmann::json;

constexpr char kDoc[] = "/dev/shm/progress.json";
// Byte reports this large always read the clock.
constexpr uint64_t K = kProgressClockEveryBytes;

// Every document the reporter makes visible at kDoc, as a reader finds it
// right after each rename; and what the aside file holds at each write.
class WatchingPlatform : public ForwardingPlatform {
 public:
  explicit WatchingPlatform(FakePlatform& fake) : ForwardingPlatform(fake), fake_(fake) {}

  int open(const char* path, int flags, mode_t mode) override {
    opened.emplace_back(path);
    opened_flags.push_back(flags);
    if (std::string(path) == kDoc && (flags & (O_WRONLY | O_RDWR)) != 0) wrote_in_place = true;
    return ForwardingPlatform::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* buf, size_t count) override {
    // A reader looking now sees the old document, whole. (Only a regular
    // file is read: a FIFO planted there would hold the test up.)
    struct stat st;
    const bool file = ::lstat(fake_.host_path(kDoc).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    seen_during_write.push_back(file ? fake_.read_file(kDoc) : "");
    if (short_writes > 0) {
      --short_writes;
      count = count / 2;
    }
    if (fail_writes) {
      errno = ENOSPC;
      return -1;
    }
    return ForwardingPlatform::write(fd, buf, count);
  }
  int rename(const char* from, const char* to) override {
    const int rc = ForwardingPlatform::rename(from, to);
    if (rc == 0 && std::string(to) == kDoc) visible.push_back(fake_.read_file(kDoc));
    return rc;
  }

  std::vector<std::string> opened;
  std::vector<int> opened_flags;
  std::vector<std::string> visible;
  std::vector<std::string> seen_during_write;
  bool wrote_in_place = false;
  bool fail_writes = false;
  int short_writes = 0;

 private:
  FakePlatform& fake_;
};

class ProgressTest : public PlatformTest {
 protected:
  ProgressTest() : watch(fake) { fake.write_file("/dev/shm/.keep", ""); }

  Json doc() const { return Json::parse(fake.read_file(kDoc)); }
  // Moves the clock past the interval, so the next call writes.
  void later() { fake.now_ms += kProgressIntervalMs; }

  WatchingPlatform watch;
  ProgressReporter r = progress_make(watch, kDoc);
};

// Without a path nothing is written and the clock is never asked.
TEST_F(ProgressTest, WithoutPathNothingHappens) {
  int clock_reads = 0;
  fake.clock_hook = [&] { ++clock_reads; };
  ProgressReporter off = progress_make(watch, nullptr);
  progress_expect(&off, ProgressPhase::kWrite, 4096);
  progress_enter(&off, ProgressPhase::kWrite, SLOT_FS, "fs2");
  progress_advance(&off, 2048);
  progress_finish(&off, 0, "update success!\n");
  EXPECT_EQ(clock_reads, 0);
  EXPECT_TRUE(watch.opened.empty());
  EXPECT_FALSE(fake.file_exists(kDoc));
}

// The document's fields in each phase of an installation of two components,
// and at its end.
TEST_F(ProgressTest, FieldsPerPhase) {
  progress_expect(&r, ProgressPhase::kIntegrity, 3 * K);
  progress_expect(&r, ProgressPhase::kWrite, 3 * K);
  progress_expect(&r, ProgressPhase::kReadBack, 3 * K);
  struct Step {
    ProgressPhase phase;
    int slot;
    const char* partition;
    uint64_t bytes;
    const char* phase_name;
  };
  const Step steps[] = {
      {ProgressPhase::kSignature, kProgressNoSlot, nullptr, 0, "signature"},
      {ProgressPhase::kPrecheck, kProgressNoSlot, nullptr, 0, "precheck"},
      {ProgressPhase::kIntegrity, kProgressNoSlot, nullptr, 3 * K, "integrity"},
      {ProgressPhase::kPlan, kProgressNoSlot, nullptr, 0, "plan"},
      {ProgressPhase::kAiRelease, kProgressNoSlot, nullptr, 0, "ai_release"},
      {ProgressPhase::kWrite, SLOT_KER, "ker2", K, "write"},
      {ProgressPhase::kReadBack, SLOT_KER, "ker2", K, "readback"},
      {ProgressPhase::kEnvironment, SLOT_KER, "ker2", 0, "environment"},
      {ProgressPhase::kWrite, SLOT_FS, "fs2", 2 * K, "write"},
      {ProgressPhase::kReadBack, SLOT_FS, "fs2", 2 * K, "readback"},
      {ProgressPhase::kEnvironment, kProgressNoSlot, nullptr, 0, "environment"},
  };
  uint64_t moved = 0;
  uint64_t seq = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.phase_name);
    later();
    progress_enter(&r, s.phase, s.slot, s.partition);
    Json d = doc();
    EXPECT_EQ(d["seq"], ++seq);
    EXPECT_EQ(d["state"], "running");
    EXPECT_EQ(d["phase"], s.phase_name);
    EXPECT_EQ(d["component"], s.slot == kProgressNoSlot ? Json(nullptr) : Json(kSlotNames[s.slot]));
    EXPECT_EQ(d["partition"], s.partition == nullptr ? Json(nullptr) : Json(s.partition));
    EXPECT_EQ(d["result"], nullptr);
    EXPECT_EQ(d["message"], nullptr);
    EXPECT_EQ(d["pid"], getpid());
    if (s.bytes != 0) {
      later();
      progress_advance(&r, s.bytes);
      moved += s.bytes;
      d = doc();
      EXPECT_EQ(d["seq"], ++seq);
    }
    EXPECT_EQ(d["bytes_done"], moved);
    EXPECT_EQ(d["bytes_total"], 9 * K);
    EXPECT_LT(d["percent"].get<int>(), 100);
  }
  EXPECT_EQ(doc()["percent"], 99);  // all bytes moved, the end not yet written
  progress_finish(&r, 0, "update success!\n");
  const Json d = doc();
  EXPECT_EQ(d["state"], "done");
  EXPECT_EQ(d["percent"], 100);
  EXPECT_EQ(d["result"], 0);
  EXPECT_EQ(d["message"], "update success!\n");
  EXPECT_EQ(d["seq"], seq + 1);
  // The format leads every document (docs/progress.md: a new number only
  // when a field goes or changes its meaning).
  EXPECT_EQ(fake.read_file(kDoc).rfind("{\"format\":1,\"seq\":", 0), 0U) << fake.read_file(kDoc);
}

// The percent follows the weights: a written byte counts 20 times a byte
// of the integrity check, a byte read back 6 times.
TEST_F(ProgressTest, PercentWeightedByPhase) {
  progress_expect(&r, ProgressPhase::kIntegrity, 2 * K);
  progress_expect(&r, ProgressPhase::kWrite, 2 * K);
  progress_expect(&r, ProgressPhase::kReadBack, 2 * K);
  progress_enter(&r, ProgressPhase::kIntegrity);
  later();
  progress_advance(&r, 2 * K);
  EXPECT_EQ(doc()["percent"], 100 * 1 / 27);
  later();
  progress_enter(&r, ProgressPhase::kWrite, SLOT_FS, "fs2");
  later();
  progress_advance(&r, K);
  EXPECT_EQ(doc()["percent"], 100 * 11 / 27);
  later();
  progress_advance(&r, K);
  EXPECT_EQ(doc()["percent"], 100 * 21 / 27);
}

// A failed run keeps the percent it reached, with the code and the log's
// text; one without a log has no message.
TEST_F(ProgressTest, FailureKeepsPercentAndCarriesCode) {
  progress_expect(&r, ProgressPhase::kWrite, 2 * K);
  progress_enter(&r, ProgressPhase::kWrite, SLOT_KER, "ker2");
  later();
  progress_advance(&r, K);
  progress_finish(&r, 0xA01, "ErrCode(0x00000a01) \n");
  Json d = doc();
  EXPECT_EQ(d["state"], "failed");
  EXPECT_EQ(d["percent"], 50);
  EXPECT_EQ(d["result"], 0xA01);
  EXPECT_EQ(d["message"], "ErrCode(0x00000a01) \n");
  EXPECT_EQ(d["phase"], "write");
  EXPECT_EQ(d["component"], "ker");
  // Nothing moves it once it is final.
  later();
  progress_advance(&r, K);
  progress_enter(&r, ProgressPhase::kReadBack);
  EXPECT_EQ(doc(), d);

  ProgressReporter other = progress_make(watch, kDoc);
  progress_finish(&other, -1, nullptr);
  EXPECT_EQ(doc()["message"], nullptr);
  EXPECT_EQ(doc()["result"], -1);
}

// The percent never goes back: not when the plan replaces the estimate
// with a smaller or a larger total, not when bytes come beyond a phase's
// total.
TEST_F(ProgressTest, PercentNeverGoesBack) {
  struct Event {
    bool expect;  // else advance
    ProgressPhase phase;
    uint64_t bytes;
  };
  // In units of K / 4 bytes, so that every report reads the clock.
  const Event events[] = {
      {true, ProgressPhase::kIntegrity, 16}, {true, ProgressPhase::kWrite, 16},
      {true, ProgressPhase::kReadBack, 16},  {false, ProgressPhase::kIntegrity, 16},
      {true, ProgressPhase::kWrite, 36},     {true, ProgressPhase::kReadBack, 36},
      {false, ProgressPhase::kWrite, 12},    {true, ProgressPhase::kWrite, 160},
      {false, ProgressPhase::kWrite, 36},    {true, ProgressPhase::kWrite, 4},
      {false, ProgressPhase::kReadBack, 4},  {false, ProgressPhase::kReadBack, 360},
  };
  int last = 0;
  for (const Event& e : events) {
    later();
    if (e.expect) {
      progress_expect(&r, e.phase, e.bytes * K / 4);
      progress_enter(&r, e.phase);
    } else {
      progress_enter(&r, e.phase);
      later();
      progress_advance(&r, e.bytes * K / 4);
    }
    const int percent = doc()["percent"].get<int>();
    EXPECT_GE(percent, last);
    EXPECT_LE(percent, 99);
    last = percent;
  }
  EXPECT_EQ(last, 99);
}

// At most one document per interval while running; a change held back
// goes out with the next call after the interval; the end always goes out.
TEST_F(ProgressTest, WritesAtMostOncePerInterval) {
  progress_expect(&r, ProgressPhase::kWrite, 1u << 20);
  progress_enter(&r, ProgressPhase::kWrite, SLOT_FS, "fs2");
  for (int page = 0; page < 512; ++page) {
    progress_advance(&r, 2048);
    fake.now_ms += 2;  // 512 pages in 1024 ms
  }
  // The first document, then one at 500 ms and one at 1000 ms.
  EXPECT_EQ(watch.visible.size(), 3u);
  EXPECT_EQ(doc()["seq"], 3);
  progress_finish(&r, 0, "update success!\n");
  EXPECT_EQ(watch.visible.size(), 4u);
  EXPECT_EQ(doc()["bytes_done"], 1u << 20);
}

// A reader never sees a torn document: the file at the path is always a
// whole document (the previous one while the next is being written), it is
// never opened for writing in place, and a write that breaks off leaves
// the previous document and no aside file.
TEST_F(ProgressTest, ReplacementIsAtomic) {
  progress_expect(&r, ProgressPhase::kWrite, 4 * K);
  progress_enter(&r, ProgressPhase::kWrite, SLOT_FS, "fs2");
  for (int i = 0; i < 4; ++i) {
    later();
    watch.short_writes = 1;  // each document needs a second write call
    progress_advance(&r, K);
  }
  EXPECT_FALSE(watch.wrote_in_place);
  ASSERT_EQ(watch.visible.size(), 5u);
  for (const std::string& text : watch.visible) EXPECT_TRUE(Json::accept(text)) << text;
  for (const std::string& text : watch.seen_during_write) {
    if (!text.empty()) {  // before the first rename: none
      EXPECT_TRUE(Json::accept(text)) << text;
    }
  }
  EXPECT_EQ(doc()["bytes_done"], 4 * K);

  const std::string before = fake.read_file(kDoc);
  watch.fail_writes = true;
  later();
  {
    OutputCapture capture;
    progress_finish(&r, 0, "update success!\n");
    later();
    progress_finish(&r, 0, "update success!\n");
    EXPECT_EQ(capture.err(), "progress file /dev/shm/progress.json: No space left on device\n");  // once
    EXPECT_EQ(capture.out(), "");
  }
  EXPECT_EQ(fake.read_file(kDoc), before);
  EXPECT_FALSE(fake.file_exists(std::string(kDoc) + ".tmp"));
}

// Page-sized reports read the clock once per K bytes, not once per page;
// a phase change always reads it.
TEST_F(ProgressTest, ClockReadOncePerBatchOfPages) {
  int clock_reads = 0;
  fake.clock_hook = [&] { ++clock_reads; };
  progress_expect(&r, ProgressPhase::kWrite, 4 * K);
  progress_enter(&r, ProgressPhase::kWrite, SLOT_FS, "fs2");
  EXPECT_EQ(clock_reads, 1);
  for (uint64_t done = 0; done < 4 * K; done += 2048) progress_advance(&r, 2048);
  EXPECT_EQ(clock_reads, 5);
  progress_enter(&r, ProgressPhase::kReadBack, SLOT_FS, "fs2");
  EXPECT_EQ(clock_reads, 6);
}

// A link left at the aside name is removed, never written through.
TEST_F(ProgressTest, AsideLinkIsNotFollowed) {
  fake.write_file("/dev/shm/victim", "keep");
  ASSERT_EQ(symlink(fake.host_path("/dev/shm/victim").c_str(), fake.host_path("/dev/shm/progress.json.tmp").c_str()),
            0);
  progress_enter(&r, ProgressPhase::kSignature);
  EXPECT_EQ(fake.read_file("/dev/shm/victim"), "keep");
  EXPECT_EQ(doc()["phase"], "signature");
}

// What a test plants where the document or its aside file goes.
enum class Planted { kFifo, kLinkToFile, kLinkToNothing, kFolder, kCharDevice };

// Plants kind at path (in the fake's root). false when this host cannot
// (a device node needs root).
bool plant(FakePlatform& fake, Planted kind, const std::string& path) {
  const std::string at = fake.host_path(path);
  switch (kind) {
    case Planted::kFifo: return mkfifo(at.c_str(), 0644) == 0;
    case Planted::kLinkToFile: return symlink(fake.host_path("/dev/shm/victim").c_str(), at.c_str()) == 0;
    case Planted::kLinkToNothing: return symlink(fake.host_path("/dev/shm/nothing").c_str(), at.c_str()) == 0;
    case Planted::kFolder: return mkdir(at.c_str(), 0755) == 0;
    case Planted::kCharDevice: return mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // as /dev/null
  }
  return false;
}

// The file type at path, never following a link; 0 when nothing is there.
mode_t type_at(FakePlatform& fake, const std::string& path) {
  struct stat st;
  return ::lstat(fake.host_path(path).c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A full run's calls on a reporter, with the clock past the interval
// before each.
void whole_run(FakePlatform& fake, ProgressReporter* r) {
  progress_expect(r, ProgressPhase::kWrite, 2 * K);
  progress_enter(r, ProgressPhase::kSignature);
  fake.now_ms += kProgressIntervalMs;
  progress_enter(r, ProgressPhase::kWrite, SLOT_FS, "fs2");
  fake.now_ms += kProgressIntervalMs;
  progress_advance(r, K);
  progress_finish(r, 0, "update success!\n");
}

// The document replaces only a regular file. A FIFO, a device (--progress
// /dev/null), a link (to a file of root's, to /proc/self/fd/1, to nothing)
// or a folder at the path, and anything but a regular file or a link at
// the aside name, stays as it was: one line on standard error, nothing
// written through, no aside file left, no second try.
TEST_F(ProgressTest, ReplacesOnlyARegularFile) {
  const std::string aside = std::string(kDoc) + ".tmp";
  const struct {
    Planted kind;
    bool at_aside;
  } cases[] = {
      {Planted::kFifo, false},      {Planted::kLinkToFile, false}, {Planted::kLinkToNothing, false},
      {Planted::kFolder, false},    {Planted::kCharDevice, false}, {Planted::kFifo, true},
      {Planted::kCharDevice, true}, {Planted::kFolder, true},
  };
  for (const auto& c : cases) {
    const std::string path = c.at_aside ? aside : kDoc;
    SCOPED_TRACE(path + " " + std::to_string(static_cast<int>(c.kind)));
    FakePlatform f;
    f.write_file("/dev/shm/victim", "keep");
    if (!plant(f, c.kind, path)) {
      ASSERT_EQ(c.kind, Planted::kCharDevice) << strerror(errno);
      continue;  // not root: no device node to plant
    }
    const mode_t before = type_at(f, path);
    WatchingPlatform w(f);
    ProgressReporter pr = progress_make(w, kDoc);
    {
      OutputCapture capture;
      whole_run(f, &pr);
      EXPECT_EQ(capture.err(), "progress file " + path + ": not a regular file\n");
      EXPECT_EQ(capture.out(), "");
    }
    EXPECT_EQ(type_at(f, path), before);
    EXPECT_EQ(f.read_file("/dev/shm/victim"), "keep");
    EXPECT_FALSE(f.file_exists("/dev/shm/nothing"));
    EXPECT_TRUE(w.visible.empty());
    if (!c.at_aside) {
      EXPECT_FALSE(f.file_exists(aside));
    }
    // Looked at (O_PATH), never opened to read or write: a FIFO would block,
    // a device could act.
    for (size_t i = 0; i < w.opened.size(); ++i) {
      if (w.opened[i] == path) {
        EXPECT_NE(w.opened_flags[i] & O_PATH, 0);
      }
    }
  }
}

// A regular file at the path is replaced (a document of an earlier run).
TEST_F(ProgressTest, ReplacesARegularFile) {
  fake.write_file(kDoc, "old");
  whole_run(fake, &r);
  EXPECT_EQ(doc()["state"], "done");
  EXPECT_EQ(type_at(fake, kDoc), static_cast<mode_t>(S_IFREG));
}

// The tool's run folder: made with mode 0755 whatever the umask when it is
// missing, used when it is a folder of root's that nobody else may write;
// refused, with the document never written, when it is a link, no folder,
// another user's or writable by group or others.
TEST_F(ProgressTest, RunFolder) {
  const std::string doc_path = std::string(kRunFolder) + "/progress.json";
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> prepare;
    const char* problem;  // nullptr: the document is written
    mode_t mode;          // the folder's mode afterwards (when written)
  };
  const Case cases[] = {
      {"missing", nullptr, nullptr, 0755},
      {"root's, 0755", [](FakePlatform& f) { ::mkdir(f.host_path(kRunFolder).c_str(), 0755); }, nullptr, 0755},
      {"root's, 0700",
       [](FakePlatform& f) {
         ::mkdir(f.host_path(kRunFolder).c_str(), 0700);
         ::chmod(f.host_path(kRunFolder).c_str(), 0700);
       },
       nullptr, 0700},
      {"a link to a folder",
       [](FakePlatform& f) { ::symlink(f.host_path("/dev/shm").c_str(), f.host_path(kRunFolder).c_str()); },
       "a symbolic link, not a folder", 0},
      {"a link to nothing",
       [](FakePlatform& f) { ::symlink(f.host_path("/dev/shm/none").c_str(), f.host_path(kRunFolder).c_str()); },
       "a symbolic link, not a folder", 0},
      {"a file", [](FakePlatform& f) { f.write_file(kRunFolder, ""); }, "not a folder", 0},
      {"writable by others",
       [](FakePlatform& f) {
         ::mkdir(f.host_path(kRunFolder).c_str(), 0777);
         ::chmod(f.host_path(kRunFolder).c_str(), 01777);
       },
       "not a folder that only root can write", 0},
      {"writable by the group",
       [](FakePlatform& f) {
         ::mkdir(f.host_path(kRunFolder).c_str(), 0775);
         ::chmod(f.host_path(kRunFolder).c_str(), 0775);
       },
       "not a folder that only root can write", 0},
      {"another user's",
       [](FakePlatform& f) {
         ::mkdir(f.host_path(kRunFolder).c_str(), 0755);
         f.file_owner = 1000;
       },
       "not a folder that only root can write", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform f;
    if (c.prepare) c.prepare(f);
    ProgressReporter pr = progress_make(f, doc_path.c_str());
    const mode_t umask_before = umask(077);
    std::string err;
    {
      OutputCapture capture;
      whole_run(f, &pr);
      err = capture.err();
    }
    umask(umask_before);
    if (c.problem == nullptr) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(Json::parse(f.read_file(doc_path))["state"], "done");
      struct stat st;
      ASSERT_EQ(::lstat(f.host_path(kRunFolder).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    } else {
      EXPECT_EQ(err, "progress file " + doc_path + ": " + kRunFolder + ": " + c.problem + "\n");
      EXPECT_FALSE(f.file_exists("/dev/shm/progress.json"));
      EXPECT_FALSE(f.file_exists("/dev/shm/progress.json.tmp"));
      EXPECT_FALSE(f.file_exists("/dev/shm/none"));
    }
  }
}

// A document elsewhere makes no run folder.
TEST_F(ProgressTest, NoRunFolderForOtherPaths) {
  whole_run(fake, &r);
  EXPECT_FALSE(fake.file_exists(kRunFolder));
}

}  // namespace
