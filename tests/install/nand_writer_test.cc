#include <cerrno>
#include <filesystem>
#include <functional>

#include "install/install.h"
#include "install/install_test_util.h"
#include "support/test_support.h"

namespace {

constexpr char kErase[] = "/usr/sbin/flash_erase /dev/mtd6 0 0";
constexpr char kMarker[] = "11111111111111\n";

class WriterTest : public PlatformTest {
 protected:
  // A package file whose component (data_len bytes) starts at offset 2048.
  std::vector<uint8_t> put_package(size_t data_len, uint8_t seed = 1) {
    std::vector<uint8_t> data = pattern(data_len, seed);
    fake.write_file(kPackage, std::string(2048, '\xAA') + as_text(data));
    return data;
  }

  int write(uint32_t offset, uint32_t size) {
    const PlanEntry e = plan_entry(kDev, "fs2", offset, size);
    OutputCapture capture;
    const int rc = write_from_package(fake, kPackage, &e);
    out = capture.out();
    err = capture.err();
    return rc;
  }

  bool erased() const {
    for (const std::string& c : fake.commands) {
      if (c == kErase) return true;
    }
    return false;
  }

  FakeFlash& part = fake.add_nand(kDev, kPartSize, kBlock);
  std::string out, err;
};

// Whole partition erased, component written from offset 0 as whole pages,
// the last partial page padded, marker stamped, one sync at the end.
TEST_F(WriterTest, WritesWholePagesFromPartitionStart) {
  std::fill(part.data.begin(), part.data.end(), 0x00);
  const auto data = put_package(kPage + 1);

  ASSERT_EQ(write(2048, kPage + 1), 0);

  EXPECT_EQ(out, "nand_flash_write_file===\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(fake.commands, std::vector<std::string>{kErase});
  EXPECT_EQ(flash_bytes(part, 0, kPage + 1), data);
  EXPECT_EQ(flash_bytes(part, kPage + 1, kPartSize - kPage - 1), std::vector<uint8_t>(kPartSize - kPage - 1, 0xFF));
  std::vector<std::string> writes;
  for (const auto& op : fake.flash_log) {
    if (op.rfind("write", 0) == 0) writes.push_back(op);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"write /dev/mtd6 0x0 0x800", "write /dev/mtd6 0x800 0x800"}));
  EXPECT_EQ(fake.read_file("/mnt/nand3/update.txt"), kMarker);
  EXPECT_EQ(fake.syncs, 1);
}

// A bad block inside the component is skipped: its data go on at the start
// of the next good block and the bad block is left alone.
TEST_F(WriterTest, SkipsBadBlockInsideComponent) {
  part.mark_bad(1);
  std::fill(part.data.begin() + kBlock, part.data.begin() + 2 * kBlock, 0x00);
  const auto data = put_package(12 * kPage);

  ASSERT_EQ(write(2048, 12 * kPage), 0);

  EXPECT_EQ(err, "Bad block at 4000, 1 block(s) from 4000 will be skipped\n");
  EXPECT_EQ(read_skipping_bad(part, 12 * kPage), data);
  EXPECT_EQ(flash_bytes(part, 2 * kBlock, 4 * kPage), std::vector<uint8_t>(data.begin() + 8 * kPage, data.end()));
  EXPECT_EQ(flash_bytes(part, kBlock, kBlock), std::vector<uint8_t>(kBlock, 0x00));
}

// A run of bad blocks is skipped one block at a time, each reported.
TEST_F(WriterTest, SkipsRunOfBadBlocks) {
  part.mark_bad(0);
  part.mark_bad(1);
  const auto data = put_package(kPage);

  ASSERT_EQ(write(2048, kPage), 0);

  EXPECT_EQ(err,
            "Bad block at 0, 1 block(s) from 0 will be skipped\n"
            "Bad block at 4000, 1 block(s) from 4000 will be skipped\n");
  EXPECT_EQ(flash_bytes(part, 2 * kBlock, kPage), data);
}

// A component of size 0 (AI partition emptied): erase only, result 0.
TEST_F(WriterTest, EmptyComponentOnlyErases) {
  std::fill(part.data.begin(), part.data.end(), 0x00);
  put_package(0);

  ASSERT_EQ(write(0, 0), 0);

  EXPECT_EQ(part.data, std::vector<uint8_t>(kPartSize, 0xFF));
  EXPECT_EQ(part.program_count, 0);
}

struct FailureCase {
  const char* what;
  std::function<void(FakePlatform&, FakeFlash&)> setup;
  uint32_t size;
  size_t package_len;  // component bytes present in the package
  int code;
  const char* err;
  bool erased;
};

// Each failure ends with its code and message; those found before the erase
// leave the partition untouched.
TEST_F(WriterTest, FailuresReportTheirCodeAndMessage) {
  const FailureCase cases[] = {
      {"device cannot be opened", [](FakePlatform&, FakeFlash& f) { f.fail_open = EACCES; }, kPage, kPage, 2,
       "open flash: Permission denied\n", false},
      {"MEMGETINFO fails", [](FakePlatform&, FakeFlash& f) { f.fail_getinfo = EIO; }, kPage, kPage, 3,
       "MEMGETINFO: Input/output error\n", false},
      {"4096-byte pages", [](FakePlatform&, FakeFlash& f) { f.writesize = 4096, f.oobsize = 128; }, kPage, kPage, 4,
       "Unknown flash (not normal NAND)\n", false},
      {"unknown OOB size", [](FakePlatform&, FakeFlash& f) { f.oobsize = 32; }, kPage, kPage, 4,
       "Unknown flash (not normal NAND)\n", false},
      {"erase block of no pages", [](FakePlatform&, FakeFlash& f) { f.erasesize = 0; }, kPage, kPage, 4,
       "Unknown flash (not normal NAND)\n", false},
      {"package missing", [](FakePlatform& p, FakeFlash&) { p.unlink("/dev/shm/updateFM.bin"); }, kPage, kPage, 5,
       "open input file.\n", false},
      {"erase command fails", [](FakePlatform&, FakeFlash& f) { f.erase_command_status = 1; }, kPage, kPage, 1,
       "Fail on erase mtd device!\n", true},
      {"bad-block query fails", [](FakePlatform&, FakeFlash& f) { f.fail_badblock = EIO; }, kPage, kPage, 8,
       "ioctl get bad block: Input/output error\n", false},
      {"package ends on a page boundary", nullptr, 4 * kPage, 2 * kPage, 11,
       "read file return 0 size!\nData was only partially written due to error\n", true},
      {"package ends inside a page", nullptr, 4 * kPage, 2 * kPage + 100, 9, "File I/O error on input file.\n", true},
      {"page write fails", [](FakePlatform&, FakeFlash& f) { f.fail_write = EIO; }, kPage, kPage, 10,
       "Pwrite file to mtd fail.\n", true},
      {"page write short", [](FakePlatform&, FakeFlash& f) { f.short_write = 1; }, kPage, kPage, 10,
       "Pwrite file to mtd fail.\n", true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    new_run();
    fake.commands.clear();
    FakeFlash& f = fake.add_nand(kDev, kPartSize, kBlock);
    std::fill(f.data.begin(), f.data.end(), 0x00);
    put_package(c.package_len);
    if (c.setup) c.setup(fake, f);

    EXPECT_EQ(write(2048, c.size), c.code);

    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "nand_flash_write_file===\n");
    EXPECT_EQ(erased(), c.erased);
    if (!c.erased) {
      EXPECT_EQ(f.data, std::vector<uint8_t>(kPartSize, 0x00));
    }
  }
}

// A failed bad-block query leaves its line in the marker file.
TEST_F(WriterTest, BadBlockQueryFailureIsMarked) {
  part.fail_badblock = EIO;
  put_package(kPage);

  ASSERT_EQ(write(2048, kPage), 8);

  EXPECT_EQ(fake.read_file("/mnt/nand3/update.txt"), std::string(kMarker) + "ioctl get bad block==ret:-1\n");
}

// Without /mnt/nand3 the write goes on without a marker file.
TEST_F(WriterTest, WritesWithoutMarkerFolder) {
  std::filesystem::remove_all(fake.host_path("/mnt/nand3"));
  const auto data = put_package(kPage);

  ASSERT_EQ(write(2048, kPage), 0);

  EXPECT_EQ(flash_bytes(part, 0, kPage), data);
}

struct FitCase {
  const char* what;
  std::vector<uint32_t> bad_blocks;
  uint32_t size;
  bool fits;
};

// The fit test counts every page the component needs, the last partial one
// included, against the pages of the good blocks, before anything is erased.
TEST_F(WriterTest, FitIsJudgedOnGoodPagesBeforeErase) {
  const FitCase cases[] = {
      {"exactly the partition", {}, kPartSize, true},
      {"one page more", {}, kPartSize + kPage, false},
      {"a partial page more", {}, kPartSize + 1, false},
      {"exactly the good pages", {3}, kPartSize - kBlock, true},
      {"one page more than the good pages", {3}, kPartSize - kBlock + kPage, false},
      {"a partial page more than the good pages", {3}, kPartSize - kBlock + 1, false},
      {"last block bad, data reaching it", {7}, kPartSize - kBlock + kPage, false},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    new_run();
    fake.commands.clear();
    FakeFlash& f = fake.add_nand(kDev, kPartSize, kBlock);
    for (uint32_t b : c.bad_blocks) f.mark_bad(b);
    std::fill(f.data.begin(), f.data.end(), 0x00);
    const auto data = put_package(c.size);

    const int rc = write(2048, c.size);

    if (c.fits) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(read_skipping_bad(f, c.size), data);
    } else {
      EXPECT_EQ(rc, kWriteDoesNotFit);
      EXPECT_EQ(err, "Image " + std::to_string(c.size) +
                         " bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 131072 bytes\n"
                         "Input file does not fit into device!\n");
      EXPECT_FALSE(erased());
      EXPECT_EQ(f.data, std::vector<uint8_t>(kPartSize, 0x00));
    }
  }
}

// Header values at the limits of 32 bits never read or write out of range.
TEST_F(WriterTest, ExtremeHeaderValuesFailCleanly) {
  put_package(kPage);
  EXPECT_EQ(write(2048, 0x80000000u), kWriteDoesNotFit);
  EXPECT_EQ(err,
            "Image -2147483648 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 131072 bytes\n"
            "Input file does not fit into device!\n");
  EXPECT_EQ(write(2048, 0xFFFFFFFFu), kWriteDoesNotFit);
  EXPECT_EQ(err,
            "Image -1 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 131072 bytes\n"
            "Input file does not fit into device!\n");
  // Offset past the package's end, and offset plus size beyond 32 bits.
  EXPECT_EQ(write(0x10000000u, kPage), kWritePartial);
  EXPECT_EQ(err, "read file return 0 size!\nData was only partially written due to error\n");
  EXPECT_EQ(write(0xFFFFF800u, 2 * kPage), kWritePartial);
  EXPECT_EQ(err, "read file return 0 size!\nData was only partially written due to error\n");
}

// clean_memory drops the caches and syncs; a failed drop skips the sync.
TEST_F(WriterTest, CleanMemoryDropsCachesThenSyncs) {
  EXPECT_TRUE(clean_memory(fake));
  EXPECT_EQ(fake.commands, (std::vector<std::string>{"echo 3 > /proc/sys/vm/drop_caches", "sync"}));

  fake.commands.clear();
  fake.command_status["echo 3 > /proc/sys/vm/drop_caches"] = 1;
  OutputCapture capture;
  EXPECT_FALSE(clean_memory(fake));
  EXPECT_EQ(capture.err(), "clean memory error!\n");
  EXPECT_EQ(fake.commands, std::vector<std::string>{"echo 3 > /proc/sys/vm/drop_caches"});
}

}  // namespace
