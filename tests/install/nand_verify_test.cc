#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "env/env.h"
#include "install/install.h"
#include "install/install_test_util.h"
#include "support/env_image.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kSlotVersion = 0x2D07004F;  // 45.7.0.79
constexpr uint32_t kSlotDate = 0x07E5091B;     // 2021/9/27

uint32_t crc_of(const std::vector<uint8_t>& bytes) {
  return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::string crc_trace(uint32_t size, uint32_t computed, uint32_t expected) {
  char text[128];
  snprintf(text, sizeof text, "image_length = 0x%08x\nimage_crc = 0x%08x, 0x%08x\n", size, computed, expected);
  return text;
}

class VerifyTest : public PlatformTest {
 protected:
  VerifyTest() {
    add_env_devices(fake);
    put_env(fake, {{"bootdelay", "1"}, {"fs1", "name:fs1\tver:0x2d07004e\tsize:4096\tdate:0x07e50416 "}});
    OutputCapture quiet;
    hs_env_load(env);
  }

  // Puts data on the partition page by page from its start, skipping bad
  // blocks, as the writer lays it out.
  static void lay_out(FakeFlash& f, const std::vector<uint8_t>& data) {
    uint32_t at = 0;
    for (size_t done = 0; done < data.size() && at < f.size; at += kPage) {
      if (f.bad_blocks.count(at / kBlock) != 0) {
        at += kBlock - kPage;
        continue;
      }
      const size_t n = std::min<size_t>(kPage, data.size() - done);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), n,
                  f.data.begin() + static_cast<std::ptrdiff_t>(at));
      done += n;
    }
  }

  int verify(const char* name, uint32_t size, uint32_t crc) {
    const PlanEntry e = plan_entry(kDev, name, 2048, size, kSlotVersion, kSlotDate);
    OutputCapture capture;
    const int rc = result_code(nand_flash_verify(env, &e, crc, &table));
    out = capture.out();
    err = capture.err();
    return rc;
  }

  // The record text stored on flash, read through a fresh load.
  std::string stored(const char* name) {
    new_run();
    OutputCapture quiet;
    hs_env_load(env);
    const char* v = hs_getenv(env, name);
    return v == nullptr ? "(none)" : v;
  }

  FakeFlash& part = fake.add_nand(kDev, kPartSize, kBlock);
  PartTable table{};
  std::string out, err;
};

// What the writer wrote around a bad block reads back with the same CRC;
// the partition's record, absent before, is stored with the new values.
TEST_F(VerifyTest, ProvesWrittenPartitionAndStoresRecord) {
  part.mark_bad(1);
  const auto data = pattern(12 * kPage, 3);
  fake.write_file(kPackage, std::string(2048, '\0') + as_text(data));
  const PlanEntry e = plan_entry(kDev, "fs2", 2048, 12 * kPage, kSlotVersion, kSlotDate);
  {
    OutputCapture quiet;
    ASSERT_EQ(write_from_package(fake, kPackage, &e), 0);
  }

  ASSERT_EQ(verify("fs2", 12 * kPage, crc_of(data)), 0);

  EXPECT_EQ(out, crc_trace(12 * kPage, crc_of(data), crc_of(data)));
  EXPECT_EQ(err, "Bad block at 4000, 1 block(s) from 4000 will be skipped\n");
  const PartRecord& r = table.records[PART_FS2];
  EXPECT_STREQ(r.name, "fs2");
  EXPECT_EQ(r.size, 12 * kPage);
  EXPECT_EQ(r.ver, kSlotVersion);
  EXPECT_EQ(r.date, kSlotDate);
  EXPECT_EQ(stored("fs2"), "name:fs2\tver:0x2d07004f\tsize:24576\tdate:0x07e5091b ");
  EXPECT_EQ(stored("fs1"), "name:fs1\tver:0x2d07004e\tsize:4096\tdate:0x07e50416 ");
}

// An entry of size 0 reads nothing, proves CRC 0 and stores a zero record.
TEST_F(VerifyTest, EmptyEntryStoresZeroRecord) {
  const PlanEntry e = plan_entry(kDev, "ai", 0, 0, 0, 0);
  OutputCapture capture;
  ASSERT_EQ(nand_flash_verify(env, &e, 0, &table), VerifyError::kNone);
  EXPECT_EQ(capture.out(), crc_trace(0, 0, 0));
  EXPECT_EQ(stored("ai"), "name:ai\tver:0x00000000\tsize:0\tdate:0x00000000 ");
}

// A size that is not a whole number of pages reads on to the partition's
// end and fails the CRC.
TEST_F(VerifyTest, PartialLastPageFailsCrc) {
  const auto data = pattern(2 * kPage + 100, 4);
  lay_out(part, data);

  EXPECT_EQ(verify("fs2", 2 * kPage + 100, crc_of(data)), kVerifyCrcMismatch);

  // The CRC that was compared covers every page of the partition.
  EXPECT_EQ(out, crc_trace(2 * kPage + 100, crc_of(part.data), crc_of(data)));
  EXPECT_EQ(err, "Check flash data crc failed. \n");
  EXPECT_EQ(table.records[PART_FS2].size, 0u);
}

struct VerifyFailure {
  const char* what;
  std::function<void(FakeFlash&)> setup;
  const char* name;
  uint32_t size;
  int code;
  const char* err;
};

// Each failure ends with its code and message and leaves the record alone.
TEST_F(VerifyTest, FailuresReportTheirCodeAndMessage) {
  const VerifyFailure cases[] = {
      {"device cannot be opened", [](FakeFlash& f) { f.fail_open = EACCES; }, "fs2", kPage, 2,
       "open flash: Permission denied\n"},
      {"MEMGETINFO fails", [](FakeFlash& f) { f.fail_getinfo = EIO; }, "fs2", kPage, 3,
       "MEMGETINFO: Input/output error\n"},
      {"4096-byte pages", [](FakeFlash& f) { f.writesize = 4096; }, "fs2", kPage, 4,
       "Unknown flash (not normal NAND)\n"},
      {"bad-block query fails", [](FakeFlash& f) { f.fail_badblock = EIO; }, "fs2", kPage, 8,
       "ioctl get bad block: Input/output error\n"},
      {"last block bad with data left", [](FakeFlash& f) { f.mark_bad(7); }, "fs2", kPartSize, 8,
       "Bad block at 1c000, 1 block(s) from 1c000 will be skipped\nioctl get bad block: Invalid argument\n"},
      {"page read fails", [](FakeFlash& f) { f.fail_read = EIO; }, "fs2", kPage, 12, "pread mtd: Input/output error\n"},
      {"empty name", nullptr, "", kPage, 15, "Not valid image, has write img,but no update env!\n"},
      {"name of no partition", nullptr, "kernel", kPage, 15, "Not valid image, has write img,but no update env!\n"},
  };
  for (const VerifyFailure& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFlash& f = fake.add_nand(kDev, kPartSize, kBlock);
    const auto data = pattern(c.size, 5);
    lay_out(f, data);
    if (c.setup) c.setup(f);

    EXPECT_EQ(verify(c.name, c.size, crc_of(data)), c.code);

    EXPECT_EQ(err, c.err);
    for (const PartRecord& r : table.records) EXPECT_EQ(r.size, 0u);
  }
  EXPECT_FALSE(fake.file_exists("/mnt/nand3/update.txt"));
}

// More bad blocks than the component had room for: the partition's end
// comes first.
TEST_F(VerifyTest, PartitionEndBeforeComponentEnd) {
  for (uint32_t b = 1; b < 7; ++b) part.mark_bad(b);
  EXPECT_EQ(verify("fs2", 3 * kBlock, 0), kVerifyPartial);
  EXPECT_NE(err.find("Data was only partially read due to error\n"), std::string::npos);
  EXPECT_EQ(out, "");
}

// A record the environment cannot take ends with 17 after the CRC passed.
TEST_F(VerifyTest, RecordWriteFailure) {
  const auto data = pattern(kPage, 6);
  lay_out(part, data);
  hs_env_release(env);

  EXPECT_EQ(verify("fs2", kPage, crc_of(data)), kVerifyRecordWrite);

  EXPECT_EQ(out, crc_trace(kPage, crc_of(data), crc_of(data)));
  EXPECT_NE(err.find("set firmware info  faild!\n"), std::string::npos);
}

// A size of 2^31 and more is counted as the unsigned size it is.
TEST_F(VerifyTest, HugeSizeReadsToPartitionEnd) {
  // Partial: the walk reached the partition's end before the size.
  EXPECT_EQ(verify("fs2", 0x80000000u, 0), kVerifyPartial);
}

}  // namespace
