/*
 * Runs mkupfw_main on source files in the fake root and judges it by its status, its messages and
 * the files it leaves. A good package is read back through the same check, listing and header
 * reader that serve update, so writer and readers are tested against each other. The tool gets
 * host paths, while the readers use the matching path inside the fake.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cli/cli.h"
#include "common/version.h"
#include "mkupfw.h"
#include "package/upfw.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Files live in the fake root, so the package can be read back through the
// fake platform at the literal path /dev/shm/updateFM.bin.
class MkupfwCliTest : public PlatformTest {
 protected:
  // The lengths show the padding in the listing below: 1500 bytes become 2 K, 3000 become 4 K,
  // 2048 stay as they are, and the 5000 bytes for bld become 128 K.
  MkupfwCliTest() {
    fs::create_directories(fake.host_path("/src"));
    fake.write_file("/src/update", std::string(1500, 'c'));
    fake.write_file("/src/u-boot.bin", std::string(5000, 'b'));
    fake.write_file("/src/uImage", std::string(3000, 'k'));
    fake.write_file("/src/rootfs.ubi", std::string(2048, 'f'));
    fake.write_file("/src/empty", "");
  }
  std::string src(const std::string& name) { return fake.host_path("/src/" + name); }
  std::string out() { return fake.host_path("/dev/shm/updateFM.bin"); }
  // Puts the program name in front, as argv[0]. args owns the strings and lives until mkupfw_main
  // has returned.
  int run(std::vector<std::string> words) {
    words.insert(words.begin(), "mkupfw");
    Args args(words);
    return mkupfw_main(args.argc(), args.argv());
  }
  // Names of the files now in the output folder, so a temporary file left behind shows up as well
  // as the package.
  std::vector<std::string> shm_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fake.host_path("/dev/shm"))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

// What the command is asked for is exactly what "update -l" lists, and the check proves it.
TEST_F(MkupfwCliTest, ListingShowsWhatWasAskedFor) {
  OutputCapture cap;
  // The slots use the three spellings -s, --slot and --slot= in turn. The addr of ker is given in
  // decimal: 2181038080 is 0x82000000. The empty file for ai adds no data, so ai is listed like
  // tool, by name and version. bld2 is not asked for and still appears, with version 0.0.0.0.
  ASSERT_EQ(run({"-o", out(), "--ai-mask=0x11", "-s", "cmd=" + src("update") + ",version=1.0.0.3,date=2021/4/22",
                 "--slot", "bld=" + src("u-boot.bin") + ",version=1.2.5.0,date=2021/3/1,addr=0x80800000,flag=1",
                 "--slot=ker=" + src("uImage") + ",version=45.7.0.79,date=2021/4/12,addr=2181038080", "-s",
                 "fs=" + src("rootfs.ubi") + ",version=45.7.0.79,date=2021/4/31,flag=0xFFFFFFFF", "-s",
                 "tool,version=9.8.7.6", "-s", "ai=" + src("empty") + ",version=0.0.1.2"}),
            0);
  // Reading the text also ends this capture, so the next one starts from the real output streams.
  EXPECT_EQ(cap.err(), "");
  {
    OutputCapture check;
    EXPECT_EQ(with_package(fake, kDefaultPackagePath,
                           [](UpfwPackage* package) { return result_code(check_img_crc(package).error); }),
              0);
    EXPECT_EQ(check.err(), "");
  }
  OutputCapture list;
  EXPECT_EQ(
      with_package(fake, kDefaultPackagePath, [](UpfwPackage* package) { return result_code(upfw_list(package)); }), 0);
  EXPECT_EQ(list.out(),
            "Image info: \n"
            "cmd: \n"
            "offset  = 0x00000800\n"
            "size    = 2 K\n"
            "addr    = 0x00000000\n"
            "flag    = 0x00000000\n"
            "date    = 2021/4/22\n"
            "crc32   = 0x0925DB08\n"
            "version = 1.0.0.3\n"
            "bld: \n"
            "offset  = 0x00001000\n"
            "size    = 128 K\n"
            "addr    = 0x80800000\n"
            "flag    = 0x00000001\n"
            "date    = 2021/3/1\n"
            "crc32   = 0x20AF4480\n"
            "version = 1.2.5.0\n"
            "ker: \n"
            "offset  = 0x00021000\n"
            "size    = 4 K\n"
            "addr    = 0x82000000\n"
            "flag    = 0x00000000\n"
            "date    = 2021/4/12\n"
            "crc32   = 0x8E4D8A90\n"
            "version = 45.7.0.79\n"
            "fs: \n"
            "offset  = 0x00022000\n"
            "size    = 2 K\n"
            "addr    = 0x00000000\n"
            "flag    = 0xFFFFFFFF\n"
            "date    = 2021/4/31\n"
            "crc32   = 0x3E20D6CB\n"
            "version = 45.7.0.79\n"
            "tool: \n"
            "version = 9.8.7.6\n"
            "bld2: \n"
            "version = 0.0.0.0\n"
            "ai: \n"
            "version = 0.0.1.2\n");
  // The listing does not show the AI mask, so it is read from the header.
  UpfwHeader h;
  ASSERT_EQ(with_package(fake, kDefaultPackagePath,
                         [&h](UpfwPackage* package) { return result_code(image_get_header_info(package, &h)); }),
            0);
  EXPECT_EQ(h.ai_upfw_val, 0x11u);
  // fs ends at 0x22000 + 0x800 = 0x22800. The file stops there, as the slots after fs hold no
  // data.
  EXPECT_EQ(fs::file_size(out()), 0x22800u);
}

// --help and -h print the usage on standard output and succeed, whatever
// else the command line holds.
TEST_F(MkupfwCliTest, HelpPrintsUsage) {
  // The help option is tried alone, after another option, and before an unknown one that would
  // otherwise be an error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-o", out(), "-h"}, {"-h", "--bogus"}}) {
    OutputCapture cap;
    EXPECT_EQ(run(args), 0) << args[0];
    const std::string text = cap.out();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("Usage: mkupfw -o FILE [-m MASK] [-s DESC]... [-k SECRET_KEY]\n", 0), 0u) << args[0];
    EXPECT_NE(text.find("SLOT[=FILE][,version=A.B.C.D][,date=YEAR/MONTH/DAY]"), std::string::npos);
    EXPECT_EQ(cap.err(), "");
  }
  // One of the command lines named an output file, and even that one must not create it.
  EXPECT_FALSE(fs::exists(out()));
}

// --version prints the tool's version, the one update shows, and writes
// nothing else.
TEST_F(MkupfwCliTest, VersionPrintsToolVersion) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"-o", out(), "--version"}}) {
    OutputCapture cap;
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(cap.out(), std::string("Kestranix mkupfw version: ") + kToolVersion + "\n");
    EXPECT_EQ(cap.err(), "");
  }
  EXPECT_FALSE(fs::exists(out()));
}

// Bad input: a clear message, status 1, and no output file nor temporary file.
TEST_F(MkupfwCliTest, BadInputLeavesNoOutput) {
  // A sparse file of 4 GiB: too large, refused before a byte is read.
  fake.write_file("/src/huge", "");
  // 0x100000000 is one more than a 32-bit size field can hold. Truncating upward sets the length
  // without writing data.
  ASSERT_EQ(::truncate(fake.host_path("/src/huge").c_str(), 0x100000000LL), 0);
  const std::string try_help = "Try 'mkupfw --help'.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Several values are the first ones out of range: 256 for a version byte, month 13, 0x100000000
  // for 32 bits, and 18446744073709551616, which is 2 to the power of 64, for the mask. The hint
  // about --help follows mistakes in the form of the command line, such as an unknown slot or a
  // missing argument. Unreadable files and malformed values get the message alone. A bare "ker"
  // already counts as giving the slot, so the second one is refused.
  const Case cases[] = {
      {{"-s", "ker=" + src("missing.bin")},
       "mkupfw: cannot read " + src("missing.bin") + ": No such file or directory\n"},
      {{"-s", "ker=" + fake.host_path("/src")},
       "mkupfw: cannot read " + fake.host_path("/src") + ": not a regular file\n"},
      {{"-s", "ker=" + src("uImage") + ",version=1.2.3"},
       "mkupfw: slot ker: malformed version '1.2.3' (want A.B.C.D, each 0 to 255)\n"},
      {{"-s", "fs,version=256.0.0.1"},
       "mkupfw: slot fs: malformed version '256.0.0.1' (want A.B.C.D, each 0 to 255)\n"},
      {{"-s", "fs,date=2021-04-22"}, "mkupfw: slot fs: malformed date '2021-04-22' (want YEAR/MONTH/DAY)\n"},
      {{"-s", "fs,date=2021/13/1"}, "mkupfw: slot fs: malformed date '2021/13/1' (want YEAR/MONTH/DAY)\n"},
      {{"-s", "bld,addr=0x100000000"}, "mkupfw: slot bld: malformed addr '0x100000000' (want a 32-bit number)\n"},
      {{"-s", "bld,flag=-1"}, "mkupfw: slot bld: malformed flag '-1' (want a 32-bit number)\n"},
      {{"-s", "bld,crc=1"}, "mkupfw: slot bld: unknown key 'crc'\n" + try_help},
      {{"-s", "kernel=" + src("uImage")},
       "mkupfw: unknown slot 'kernel' (cmd, bld, ker, fs, tool, bld2 or ai)\n" + try_help},
      {{"-s", "ker", "-s", "ker=" + src("uImage")}, "mkupfw: slot ker given twice\n" + try_help},
      {{"-m", "0x1g"}, "mkupfw: malformed AI mask '0x1g' (want a 64-bit number)\n"},
      {{"-m", "18446744073709551616"}, "mkupfw: malformed AI mask '18446744073709551616' (want a 64-bit number)\n"},
      {{"-s", "ker=" + src("huge")}, "mkupfw: slot ker: the package would not fit the 32-bit offset and size fields\n"},
      {{"--verbose"}, "mkupfw: unknown option '--verbose'\n" + try_help},
      {{"extra.bin"}, "mkupfw: unexpected argument 'extra.bin'\n" + try_help},
      {{"-s"}, "mkupfw: option -s needs a slot description\n" + try_help},
  };
  for (const Case& c : cases) {
    // A valid output file comes first, so the failure can only be due to the arguments of the
    // case, and there is a place where a stray file would show.
    std::vector<std::string> args{"-o", out()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    OutputCapture cap;
    EXPECT_EQ(run(args), 1) << c.err;
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(cap.out(), "") << c.err;
    EXPECT_TRUE(shm_names().empty()) << c.err;
  }
  // The missing output file needs a run of its own, because the loop above supplies -o for each
  // case.
  OutputCapture cap;
  EXPECT_EQ(run({"-s", "ker=" + src("uImage")}), 1);
  EXPECT_EQ(cap.err(), "mkupfw: no output file given (-o FILE)\n" + try_help);
}

}  // namespace
