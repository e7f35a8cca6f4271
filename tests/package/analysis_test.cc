#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "package/upfw.h"
#include "package_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr char kOutput[] = "/dev/shm/update";
constexpr char kNameLine[] = "==============name /dev/shm/updateFM.bin=\n";
constexpr char kCreateLine[] = "Create file: /dev/shm/update \n";

class AnalysisTest : public PackageTest {
 protected:
  // Runs the extraction with errno cleared, so perror()'s suffix is known.
  int run(const char* path) {
    memset(message, 0, sizeof message);
    errno = 0;
    return with_package(fake, path, [this](UpfwPackage* p) { return result_code(analysis_img(p, message)); });
  }
  // Names in /dev/shm: a temporary copy must never be left behind.
  std::vector<std::string> shm_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fake.host_path("/dev/shm"))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(size));
  }
  char message[kMessageSize];
};

// The cmd component lands whole in /dev/shm/update, mode 0755, without any shell command.
TEST_F(AnalysisTest, ExtractsCommandComponent) {
  const std::vector<uint8_t> bytes = build_package(release_package());
  put(bytes);
  OutputCapture cap;
  EXPECT_EQ(run(kPackagePath), 0);
  EXPECT_EQ(cap.out(), std::string(kNameLine) + kCreateLine);
  EXPECT_EQ(cap.err(), "");
  EXPECT_EQ(read_bytes(kOutput), slice(bytes, 0x800, 0x800));
  struct stat st;
  ASSERT_EQ(::lstat(fake.host_path(kOutput).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fake.commands.empty());
  EXPECT_EQ(shm_names(), (std::vector<std::string>{"update", "updateFM.bin"}));
}

// Packages without a cmd entry that carries data create nothing and succeed.
TEST_F(AnalysisTest, NothingToExtract) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> no_offset = build_package(release_package());
  set_field(no_offset, SLOT_CMD, kEntryOffsetField, 0);
  std::vector<uint8_t> no_size = build_package(release_package());
  set_field(no_size, SLOT_CMD, kEntrySizeField, 0);
  std::vector<uint8_t> renamed = build_package(release_package());
  set_name(renamed, SLOT_CMD, "cmd2");
  MkPackage without_cmd = release_package();
  without_cmd.slots[SLOT_CMD].data.reset();
  const Case cases[] = {
      {"no cmd data", build_package(without_cmd)},
      {"cmd offset 0", no_offset},
      {"cmd size 0", no_size},
      {"other name", renamed},
      {"zero header", std::vector<uint8_t>(kUpfwHeaderSize, 0)},
  };
  for (const Case& c : cases) {
    put(c.bytes);
    OutputCapture cap;
    EXPECT_EQ(run(kPackagePath), 0) << c.what;
    EXPECT_EQ(cap.out(), kNameLine) << c.what;
    EXPECT_EQ(cap.err(), "") << c.what;
    EXPECT_FALSE(fake.file_exists(kOutput)) << c.what;
    EXPECT_TRUE(fake.commands.empty()) << c.what;
  }
}

// Two cmd entries: each replaces the file whole, so the later, shorter one is all that remains.
TEST_F(AnalysisTest, SecondCommandEntryReplacesFirst) {
  MkPackage p = release_package();
  p.slots[SLOT_CMD].data = pattern(3000, 7);  // 0x1000 bytes padded
  p.slots[SLOT_TOOL] = slot_with(pattern(100, 9), 0, 0);
  p.slots[SLOT_TOOL].name = "cmd";
  const std::vector<uint8_t> bytes = build_package(p);
  ASSERT_EQ(field(bytes, SLOT_TOOL, kEntrySizeField), 0x800u);
  put(bytes);
  OutputCapture cap;
  EXPECT_EQ(run(kPackagePath), 0);
  EXPECT_EQ(cap.out(), std::string(kNameLine) + kCreateLine + kCreateLine);
  EXPECT_EQ(read_bytes(kOutput), slice(bytes, field(bytes, SLOT_TOOL, kEntryOffsetField), 0x800));
}

// An older, longer /dev/shm/update leaves no tail behind.
TEST_F(AnalysisTest, LongerOldFileIsReplacedWhole) {
  const std::vector<uint8_t> bytes = build_package(release_package());
  put(bytes);
  fake.write_file(kOutput, std::string(10000, 'X'));
  OutputCapture cap;
  EXPECT_EQ(run(kPackagePath), 0);
  EXPECT_EQ(read_bytes(kOutput), slice(bytes, 0x800, 0x800));
}

// A link planted at /dev/shm/update is replaced; the file it points to is untouched.
TEST_F(AnalysisTest, PlantedLinkIsNotFollowed) {
  const std::vector<uint8_t> bytes = build_package(release_package());
  put(bytes);
  fake.write_file("/etc/shadow", "root:secret\n");
  fs::create_symlink(fake.host_path("/etc/shadow"), fake.host_path(kOutput));
  OutputCapture cap;
  EXPECT_EQ(run(kPackagePath), 0);
  EXPECT_EQ(fake.read_file("/etc/shadow"), "root:secret\n");
  EXPECT_FALSE(fs::is_symlink(fake.host_path(kOutput)));
  EXPECT_EQ(read_bytes(kOutput), slice(bytes, 0x800, 0x800));
}

// A damaged command is refused before anything at /dev/shm/update is created or changed.
TEST_F(AnalysisTest, DamagedCommandIsNotExtracted) {
  std::vector<uint8_t> bytes = build_package(release_package());
  bytes[0x800 + 10] ^= 0x04;
  put(bytes);
  for (const bool old_file : {false, true}) {
    if (old_file) fake.write_file(kOutput, "previous command");
    OutputCapture cap;
    EXPECT_EQ(run(kPackagePath), -1);
    EXPECT_STREQ(message, "check_img_crc cmd failed\n");
    EXPECT_EQ(cap.out(), std::string(kNameLine) + kCreateLine);
    EXPECT_EQ(cap.err(), "check_img_crc cmd failed\n: Success\n");
    EXPECT_EQ(fake.file_exists(kOutput), old_file);
    EXPECT_EQ(fake.read_file(kOutput), old_file ? "previous command" : "");
    EXPECT_EQ(shm_names().size(), old_file ? 2u : 1u);
    EXPECT_TRUE(fake.commands.empty());
  }
}

// A package that ends inside the command is a failed write, not a shortened executable.
TEST_F(AnalysisTest, PackageCutInsideCommandFails) {
  std::vector<uint8_t> bytes = build_package(release_package());
  bytes.resize(0x800 + 1500);
  put(bytes);
  OutputCapture cap;
  EXPECT_EQ(run(kPackagePath), -1);
  EXPECT_STREQ(message, "write /dev/shm/update faild\n");
  EXPECT_EQ(cap.out(), std::string(kNameLine) + kCreateLine);
  EXPECT_EQ(cap.err(), "read input imager: Success\nwrite /dev/shm/update faild\n: Success\n");
  EXPECT_EQ(shm_names(), std::vector<std::string>{"updateFM.bin"});
}

// Packages that cannot be read: the failure text in the message buffer and on standard error.
TEST_F(AnalysisTest, UnreadablePackages) {
  fake.write_file("/dev/shm/small.bin", std::string(100, '\1'));
  fake.write_file("/dev/shm/short.bin", std::string(2047, '\0'));
  struct Case {
    const char* path;
    const char* out;
    const char* message;
    const char* err;
  };
  const Case cases[] = {
      {nullptr, "", "analysis_img===Please input datafile\n\n", "analysis_img===Please input datafile\n\n: Success\n"},
      {"/dev/shm/missing.bin", "==============name /dev/shm/missing.bin=\n", "analysis_img===open output imager\n\n",
       "analysis_img===open output imager\n\n: No such file or directory\n"},
      {"/dev/shm/small.bin", "==============name /dev/shm/small.bin=\n",
       "Bad size:100 \"/dev/shm/small.bin\" is no valid image\n",
       "Bad size:100 \"/dev/shm/small.bin\" is no valid image\n: Success\n"},
      {"/dev/shm/short.bin", "==============name /dev/shm/short.bin=\n",
       "Bad size:2047 \"/dev/shm/short.bin\" is no valid image\n",
       "Bad size:2047 \"/dev/shm/short.bin\" is no valid image\n: Success\n"},
  };
  for (const Case& c : cases) {
    const char* name = c.path != nullptr ? c.path : "(null)";
    OutputCapture cap;
    EXPECT_EQ(run(c.path), -1) << name;
    EXPECT_STREQ(message, c.message) << name;
    EXPECT_EQ(cap.out(), c.out) << name;
    EXPECT_EQ(cap.err(), c.err) << name;
    EXPECT_FALSE(fake.file_exists(kOutput)) << name;
  }
}

// An output folder that cannot take the file: the open failure, then the write failure.
TEST_F(AnalysisTest, OutputCannotBeCreated) {
  put(build_package(release_package()), "/tmp/updateFM.bin");
  fs::remove_all(fake.host_path("/dev/shm"));
  OutputCapture cap;
  EXPECT_EQ(run("/tmp/updateFM.bin"), -1);
  EXPECT_STREQ(message, "write /dev/shm/update faild\n");
  EXPECT_EQ(cap.err(),
            "open output imager: No such file or directory\n"
            "write /dev/shm/update faild\n: No such file or directory\n");
}

// Without an output path the copy is refused at once.
TEST_F(AnalysisTest, ExtractNeedsOutputPath) {
  OutputCapture cap;
  EXPECT_EQ(extract_to_file(fake, 0, nullptr, ExtractSource{0x800, 0x800, 0, nullptr}), ExtractError::kNoOutPath);
  EXPECT_EQ(cap.err(), "Please check outfile\n");
}

}  // namespace
