/*
 * Builds package images in memory, stores them in the fake platform and runs the reading functions
 * over them: the open, the header read, the CRC check and the listing. A test usually takes bytes
 * from build_package, changes header fields or data bytes, hands them to put, and lets
 * with_package open kPackagePath and pass the package to one step. The step's status is compared
 * with 0 or -1, and its output with fixed texts. An OutputCapture has to exist before the call,
 * and its first out() or err() ends the capture. Header fields are changed after the build, so the
 * image can contradict itself on purpose.
 */
#include <gtest/gtest.h>

#include <zlib.h>
#include <cerrno>
#include <filesystem>

#include "package/upfw.h"
#include "package_fixture.h"

namespace {

// Expected output of the check. The components lie back to back after the header: 0x800 + 0x800 =
// 0x1000, + 0x20000 = 0x21000, + 0x1000 = 0x22000, + 0x800 = 0x22800. The fs date 2021/4/31 is not
// a calendar day, so it also pins that dates are printed as stored.
const char kReleaseTrace[] =
    "cmd: \n"
    "offset  = 0x00000800\n"
    "size    = 0x00000800 (2 K)\n"
    "addr    = 0x00000000\n"
    "flag    = 0x00000000\n"
    "date    = 2021/4/22\n"
    "crc32   = 0xD898D3D9\n"
    "version = 1.0.0.3\n"
    "bld: \n"
    "offset  = 0x00001000\n"
    "size    = 0x00020000 (128 K)\n"
    "addr    = 0x80800000\n"
    "flag    = 0x00000001\n"
    "date    = 2021/3/1\n"
    "crc32   = 0x8E11D15D\n"
    "version = 1.2.5.0\n"
    "ker: \n"
    "offset  = 0x00021000\n"
    "size    = 0x00001000 (4 K)\n"
    "addr    = 0x82000000\n"
    "flag    = 0x00000000\n"
    "date    = 2021/4/12\n"
    "crc32   = 0xE874DC50\n"
    "version = 45.7.0.79\n"
    "fs: \n"
    "offset  = 0x00022000\n"
    "size    = 0x00000800 (2 K)\n"
    "addr    = 0x00000000\n"
    "flag    = 0xFFFFFFFF\n"
    "date    = 2021/4/31\n"
    "crc32   = 0xA3495DEF\n"
    "version = 45.7.0.79\n"
    "ai: \n"
    "offset  = 0x00022800\n"
    "size    = 0x00000800 (2 K)\n"
    "addr    = 0x00000000\n"
    "flag    = 0x00000000\n"
    "date    = 2022/1/1\n"
    "crc32   = 0xEA989D3A\n"
    "version = 0.0.1.2\n";

// Expected output of the listing for the same package. Its size line differs from the trace: it
// gives only the K figure, where the trace has the hexadecimal byte count with K in brackets.
const char kReleaseListing[] =
    "Image info: \n"
    "cmd: \n"
    "offset  = 0x00000800\n"
    "size    = 2 K\n"
    "addr    = 0x00000000\n"
    "flag    = 0x00000000\n"
    "date    = 2021/4/22\n"
    "crc32   = 0xD898D3D9\n"
    "version = 1.0.0.3\n"
    "bld: \n"
    "offset  = 0x00001000\n"
    "size    = 128 K\n"
    "addr    = 0x80800000\n"
    "flag    = 0x00000001\n"
    "date    = 2021/3/1\n"
    "crc32   = 0x8E11D15D\n"
    "version = 1.2.5.0\n"
    "ker: \n"
    "offset  = 0x00021000\n"
    "size    = 4 K\n"
    "addr    = 0x82000000\n"
    "flag    = 0x00000000\n"
    "date    = 2021/4/12\n"
    "crc32   = 0xE874DC50\n"
    "version = 45.7.0.79\n"
    "fs: \n"
    "offset  = 0x00022000\n"
    "size    = 2 K\n"
    "addr    = 0x00000000\n"
    "flag    = 0xFFFFFFFF\n"
    "date    = 2021/4/31\n"
    "crc32   = 0xA3495DEF\n"
    "version = 45.7.0.79\n"
    "tool: \n"
    "version = 9.8.7.6\n"
    "bld2: \n"
    "version = 0.0.0.0\n"
    "ai: \n"
    "offset  = 0x00022800\n"
    "size    = 2 K\n"
    "addr    = 0x00000000\n"
    "flag    = 0x00000000\n"
    "date    = 2022/1/1\n"
    "crc32   = 0xEA989D3A\n"
    "version = 0.0.1.2\n";

// The trace of the ker entry of the release package, which the damage tests stop at.
const char kKerTrace[] =
    "ker: \n"
    "offset  = 0x00021000\n"
    "size    = 0x00001000 (4 K)\n"
    "addr    = 0x82000000\n"
    "flag    = 0x00000000\n"
    "date    = 2021/4/12\n"
    "crc32   = 0xE874DC50\n"
    "version = 45.7.0.79\n";

// Cuts text just after the first occurrence of last_line, so a line that occurs twice ends the
// prefix at the earlier one. last_line must occur in text: otherwise find gives npos, the sum
// wraps round, and the prefix is meaningless.
std::string prefix_through(const char* text, const char* last_line) {
  const std::string s(text);
  return s.substr(0, s.find(last_line) + strlen(last_line));
}

class UpfwReadTest : public PackageTest {};

// A release package: every named entry with data traced in slot order, all proved.
TEST_F(UpfwReadTest, CheckTracesAndProvesReleasePackage) {
  put(build_package(release_package()));
  OutputCapture cap;
  EXPECT_EQ(
      with_package(fake, kPackagePath, [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
      0);
  EXPECT_EQ(cap.out(), kReleaseTrace);
  EXPECT_EQ(cap.err(), "");
}

// The listing shows every named entry; tool and bld2 (no data) show name and version only.
TEST_F(UpfwReadTest, ListShowsEveryNamedEntry) {
  put(build_package(release_package()));
  OutputCapture cap;
  EXPECT_EQ(with_package(fake, kPackagePath, [](UpfwPackage* package) { return result_code(upfw_list(package)); }), 0);
  EXPECT_EQ(cap.out(), kReleaseListing);
  EXPECT_EQ(cap.err(), "");
}

// The open names its cause: no path, nothing there, no regular file; a
// file shorter than a header opens, and its header read fails.
TEST_F(UpfwReadTest, OpenAndHeaderReadNameTheirCause) {
  // One package object goes through all the opens below, so a failed open must leave it fit for
  // the next one.
  UpfwPackage package(fake);
  EXPECT_EQ(upfw_package_open(nullptr, &package), PackageError::kNoPath);
  EXPECT_EQ(upfw_package_open("/dev/shm/missing.bin", &package), PackageError::kOpenFailed);
  // The folder is made on the host side of the fake root, where the fake finds it under its own
  // path /dev/shm/folder.
  std::filesystem::create_directories(fake.host_path("/dev/shm/folder"));
  {
    // The capture covers the open alone, which pins that this message comes from the open itself
    // and not from a later step.
    OutputCapture cap;
    EXPECT_EQ(upfw_package_open("/dev/shm/folder", &package), PackageError::kNotRegularFile);
    EXPECT_EQ(cap.err(), "\"/dev/shm/folder\" is not a regular file\n");
  }
  // The cause has to stay in the package after the open returns, because a later step may be the
  // one to report it.
  EXPECT_EQ(package.open_errno, EISDIR);
  put(std::vector<uint8_t>(100, 0));
  ASSERT_EQ(upfw_package_open(kPackagePath, &package), PackageError::kNone);
  UpfwHeader h;
  EXPECT_EQ(upfw_header_read(&package, &h), PackageError::kHeaderUnreadable);
  put(build_package(release_package()));
  // Opened again after the failed header read without a close in between. The ker offset checked
  // below shows that the header now comes from the new file and not from the 100 zero bytes.
  ASSERT_EQ(upfw_package_open(kPackagePath, &package), PackageError::kNone);
  EXPECT_EQ(upfw_header_read(&package, &h), PackageError::kNone);
  EXPECT_EQ(h.entries[SLOT_KER].offset, 0x21000u);
  upfw_package_close(&package);
}

// The reader fills the header from the file's first 2048 bytes.
TEST_F(UpfwReadTest, ReaderFillsHeader) {
  put(build_package(release_package()));
  UpfwHeader h;
  EXPECT_EQ(with_package(fake, kPackagePath,
                         [&h](UpfwPackage* package) { return result_code(image_get_header_info(package, &h)); }),
            0);
  EXPECT_EQ(h.entries[SLOT_KER].offset, 0x21000u);
  EXPECT_EQ(h.entries[SLOT_KER].crc32, 0xE874DC50u);
  EXPECT_STREQ(h.entries[SLOT_BLD2].name, "bld2");
  EXPECT_EQ(h.ai_upfw_val, 0x11u);
}

// Each component is read once, front to back, in chunks of at most 1024 bytes.
TEST_F(UpfwReadTest, CheckReadsComponentsInKibibyteChunks) {
  struct Case {
    uint32_t size;
    std::vector<size_t> chunks;
  };
  // The sizes sit on and around the chunk limit: 1025 needs a second read of a single byte, and
  // 3000 splits into 1024 + 1024 + 952.
  const Case cases[] = {
      {1, {1}}, {1024, {1024}}, {1025, {1024, 1}}, {2048, {1024, 1024}}, {3000, {1024, 1024, 952}},
  };
  for (const Case& c : cases) {
    MkPackage p;
    // The stored data is longer than the largest case, so that shrinking the size field alone
    // selects how much of it the check reads.
    p.slots[SLOT_KER].data = pattern(4096);
    std::vector<uint8_t> bytes = build_package(p);
    set_field(bytes, SLOT_KER, kEntrySizeField, c.size);
    // The CRC has to be made again over the first c.size bytes, since the built one covers the
    // whole component. ker is the only slot with data, so its bytes start right after the header.
    set_field(bytes, SLOT_KER, kEntryCrcField, static_cast<uint32_t>(crc32(0, bytes.data() + kUpfwHeaderSize, c.size)));
    put(bytes);
    // The fake keeps a log of read sizes across runs. Without the clear, the reads of the previous
    // case would be compared too.
    fake.file_reads.clear();
    OutputCapture cap;
    EXPECT_EQ(with_package(fake, kPackagePath,
                           [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
              0)
        << c.size;
    // The header comes first, as a single read. For size 1025 the full log is therefore 2048,
    // 1024, 1.
    std::vector<size_t> expected{kUpfwHeaderSize};
    expected.insert(expected.end(), c.chunks.begin(), c.chunks.end());
    EXPECT_EQ(fake.file_reads, expected) << c.size;
    EXPECT_EQ(cap.err(), "") << c.size;
  }
}

// Missing, empty and short files fail the same way in all three readers.
TEST_F(UpfwReadTest, UnreadablePackagesFailInEveryReader) {
  fake.write_file("/dev/shm/empty.bin", "");
  // 2047 bytes is one short of a header, the longest file that must still be refused.
  fake.write_file("/dev/shm/short.bin", std::string(2047, '\0'));
  struct Case {
    const char* path;
    const char* err;
  };
  const Case cases[] = {
      {nullptr, "Please input datafile\n"},
      {"/dev/shm/missing.bin", "open output imager: No such file or directory\n"},
      {"/dev/shm/empty.bin", "Bad size: \"/dev/shm/empty.bin\" is no valid image\n"},
      {"/dev/shm/short.bin", "Bad size: \"/dev/shm/short.bin\" is no valid image\n"},
  };
  // The package is opened afresh for each reader. with_package drops the result of the open, so
  // every step has to notice the failure itself, return -1 and print the message exactly once.
  for (const Case& c : cases) {
    const char* name = c.path != nullptr ? c.path : "(null)";
    UpfwHeader h;
    {
      OutputCapture cap;
      EXPECT_EQ(with_package(fake, c.path,
                             [&h](UpfwPackage* package) { return result_code(image_get_header_info(package, &h)); }),
                -1)
          << name;
      EXPECT_EQ(cap.err(), c.err) << name;
      EXPECT_EQ(cap.out(), "") << name;
    }
    {
      OutputCapture cap;
      EXPECT_EQ(
          with_package(fake, c.path, [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
          -1)
          << name;
      EXPECT_EQ(cap.err(), c.err) << name;
      EXPECT_EQ(cap.out(), "") << name;
    }
    {
      OutputCapture cap;
      EXPECT_EQ(with_package(fake, c.path, [](UpfwPackage* package) { return result_code(upfw_list(package)); }), -1)
          << name;
      EXPECT_EQ(cap.err(), c.err) << name;
      EXPECT_EQ(cap.out(), "") << name;  // no "Image info: " heading
    }
  }
}

// A header of zeros describes nothing: the check is silent, the listing shows its heading only.
TEST_F(UpfwReadTest, AllZeroHeaderDescribesNothing) {
  // Exactly one header long, the smallest file whose header can be read. Its entries have neither
  // a name nor data, so both readers succeed with nothing to show.
  put(std::vector<uint8_t>(kUpfwHeaderSize, 0));
  {
    OutputCapture cap;
    EXPECT_EQ(with_package(fake, kPackagePath,
                           [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
              0);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "");
  }
  OutputCapture cap;
  EXPECT_EQ(with_package(fake, kPackagePath, [](UpfwPackage* package) { return result_code(upfw_list(package)); }), 0);
  EXPECT_EQ(cap.out(), "Image info: \n");
}

// A changed byte names its component; the slots after it are not looked at.
TEST_F(UpfwReadTest, DamagedComponentStopsCheck) {
  std::vector<uint8_t> bytes = build_package(release_package());
  // 0x21000 + 4095 is 0x21FFF, the byte just before fs. A failure here shows that the CRC covers
  // the padding as well as the content.
  bytes[0x21000 + 4095] ^= 0x01;  // last padding byte of ker
  bytes[0x22000] ^= 0x01;         // fs too: must not be reached
  put(bytes);
  OutputCapture cap;
  EXPECT_EQ(
      with_package(fake, kPackagePath, [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
      -1);
  // ker and fs share this version line. The first match is the one in ker, so the expected text
  // holds the full ker trace and nothing of fs.
  EXPECT_EQ(cap.out(), prefix_through(kReleaseTrace, "version = 45.7.0.79\n"));
  EXPECT_EQ(cap.err(), "check_img_crc ker failed\n");
}

// Components that lie beyond the file's end fail on the read, after their trace,
// whatever their offset and size (no wrap, no overflow).
TEST_F(UpfwReadTest, ComponentsBeyondFileEndFailOnRead) {
  struct Case {
    const char* what;
    uint32_t offset, size;
  };
  // The values aim at 32-bit arithmetic. 0xFFFFF000 + 0xFFFFFFFF is 0x1FFFFEFFF, which would wrap
  // to 0xFFFFEFFF in 32 bits, and 0x80000000 turns negative in a signed 32-bit size.
  const Case cases[] = {
      {"cut inside", 0x21000, 0x1000},  // file cut below
      {"offset past end", 0x7FFFF000, 0x1000}, {"offset at 4 GiB - 1", 0xFFFFFFFF, 0x1000},
      {"size of 2 GiB", 0x21000, 0x80000000},  {"end past 4 GiB", 0xFFFFF000, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = build_package(release_package());
    // Leaves 100 bytes from 0x21000 on, so the first case finds the start of its data but not the
    // end.
    bytes.resize(0x21000 + 100);
    // The bad placement goes into cmd, the first slot, so no other component is read before the
    // failure.
    set_field(bytes, SLOT_CMD, kEntryOffsetField, c.offset);
    set_field(bytes, SLOT_CMD, kEntrySizeField, c.size);
    put(bytes);
    // A read that meets the end of the file is no system error and sets no errno, yet the message
    // ends with the text for errno. Clearing it first makes that text "Success" and not whatever
    // an earlier call left behind.
    errno = 0;
    OutputCapture cap;
    EXPECT_EQ(with_package(fake, kPackagePath,
                           [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
              -1)
        << c.what;
    char offset_line[64], size_line[64];
    snprintf(offset_line, sizeof offset_line, "offset  = 0x%08X\n", c.offset);
    // The shift is unsigned: 0x80000000 must show as 2097152 K, not as a negative number.
    snprintf(size_line, sizeof size_line, "size    = 0x%08X (%u K)\n", c.size, c.size >> 10);
    const std::string out = cap.out();
    EXPECT_EQ(out.substr(0, 6), "cmd: \n") << c.what;
    EXPECT_NE(out.find(offset_line), std::string::npos) << c.what;
    EXPECT_NE(out.find(size_line), std::string::npos) << c.what;
    // With no bld heading in the output, the check stopped at the failed slot.
    EXPECT_EQ(out.find("bld: "), std::string::npos) << c.what;
    EXPECT_EQ(cap.err(), "read output imager: Success\n") << c.what;
  }
}

// A package cut inside ker: the entries before are proved, ker's trace printed, then the read fails.
TEST_F(UpfwReadTest, PackageCutInsideComponent) {
  std::vector<uint8_t> bytes = build_package(release_package());
  // 1025 bytes of ker remain, so its first 1024-byte chunk is complete and the second comes up
  // short. The failure has to be seen on a later chunk, not only on the first.
  bytes.resize(0x21000 + 1025);
  put(bytes);
  errno = 0;
  OutputCapture cap;
  EXPECT_EQ(
      with_package(fake, kPackagePath, [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
      -1);
  EXPECT_EQ(cap.out(), prefix_through(kReleaseTrace, "version = 45.7.0.79\n"));
  EXPECT_EQ(cap.err(), "read output imager: Success\n");
}

// Unnamed entries that carry data are proved silently: a bad one fails with the empty name.
TEST_F(UpfwReadTest, UnnamedEntryWithDataIsProved) {
  MkPackage p = release_package();
  p.slots[SLOT_FS].name = "";
  std::vector<uint8_t> bytes = build_package(p);
  {
    put(bytes);
    OutputCapture cap;
    EXPECT_EQ(with_package(fake, kPackagePath,
                           [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
              0);
    std::string expected = kReleaseTrace;
    // The expected trace is the release trace without the fs block, cut from its heading up to the
    // heading of ai. The ai block must stay, because an unnamed slot does not end the check.
    const size_t fs = expected.find("fs: \n");
    expected.erase(fs, expected.find("ai: \n") - fs);
    EXPECT_EQ(cap.out(), expected);
    EXPECT_EQ(cap.err(), "");
  }
  bytes[0x22000 + 7] ^= 0x80;
  put(bytes);
  OutputCapture cap;
  EXPECT_EQ(
      with_package(fake, kPackagePath, [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
      -1);
  // The whole ker block serves as the last line, so the expected text ends with ker. The failing
  // fs slot leaves no trace of its own.
  EXPECT_EQ(cap.out(), prefix_through(kReleaseTrace, kKerTrace));
  // Two spaces, because the empty name stands between them.
  EXPECT_EQ(cap.err(), "check_img_crc  failed\n");
}

// Entries with only one of offset and size are passed over by the check and listed by name and version.
TEST_F(UpfwReadTest, HalfPlacedEntriesCarryNoData) {
  std::vector<uint8_t> bytes = build_package(MkPackage{});
  set_field(bytes, SLOT_KER, kEntryOffsetField, 0x800);  // size stays 0
  set_field(bytes, SLOT_FS, kEntrySizeField, 0x800);     // offset stays 0
  // The version prints one byte at a time from the top: 0x2D, 0x07, 0x00, 0x4F give 45.7.0.79.
  set_field(bytes, SLOT_FS, kEntryVersionField, 0x2D07004F);
  put(bytes);
  {
    OutputCapture cap;
    EXPECT_EQ(with_package(fake, kPackagePath,
                           [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
              0);
    EXPECT_EQ(cap.out(), "");
  }
  OutputCapture cap;
  EXPECT_EQ(with_package(fake, kPackagePath, [](UpfwPackage* package) { return result_code(upfw_list(package)); }), 0);
  EXPECT_EQ(cap.out(),
            "Image info: \ncmd: \nversion = 0.0.0.0\nbld: \nversion = 0.0.0.0\nker: \nversion = 0.0.0.0\n"
            "fs: \nversion = 45.7.0.79\ntool: \nversion = 0.0.0.0\nbld2: \nversion = 0.0.0.0\n"
            "ai: \nversion = 0.0.0.0\n");
}

// A name filling its 52 bytes shows as those 52 characters, in trace and listing alike.
TEST_F(UpfwReadTest, FullLengthNameIsCutAtFieldEnd) {
  const std::string name(kUpfwNameSize, 'k');
  MkPackage p;
  p.slots[SLOT_KER] = slot_with(pattern(10), 0x01020304, 0x07E50416);
  p.slots[SLOT_KER].name = name;
  // The other names are emptied so that ker, third in slot order, supplies the first heading in
  // both outputs. The comparisons below look only at the start of the text.
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    if (i != SLOT_KER) p.slots[i].name = "";
  }
  std::vector<uint8_t> bytes = build_package(p);
  put(bytes);
  {
    OutputCapture cap;
    EXPECT_EQ(with_package(fake, kPackagePath,
                           [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
              0);
    // The 3 counts the characters ": \n" after the name. A longer name, running on into the next
    // field, would push them out of place.
    EXPECT_EQ(cap.out().substr(0, kUpfwNameSize + 3), name + ": \n");
  }
  OutputCapture cap;
  EXPECT_EQ(with_package(fake, kPackagePath, [](UpfwPackage* package) { return result_code(upfw_list(package)); }), 0);
  // 13 is the length of "Image info: \n", which comes before the name.
  EXPECT_EQ(cap.out().substr(0, 13 + kUpfwNameSize + 3), "Image info: \n" + name + ": \n");
}

}  // namespace
