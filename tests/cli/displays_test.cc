#include <sstream>
#include <string>

#include "cli/cli_fixture.h"

namespace {

constexpr const char* kMtdTable =
    "dev:    size   erasesize  name\n"
    "mtd0: 00100000 00020000 \"uboot\"\n"
    "mtd1: 00100000 00020000 \"env1\"\n";

class DisplayTest : public CliTest {
 protected:
  // uboot: version and size; ker1: size only; fs2: version only; ai absent.
  EnvVars records() {
    return {{"uboot", "name:uboot\tver:0x01020304\tsize:262144\tdate:0x07e50416 "},
            {"ker1", "name:ker1\tver:0x00000000\tsize:3145728\tdate:0x07e5091b "},
            {"fs2", "name:fs2\tver:0x2d07004f\tsize:0\tdate:0x07e5091b "},
            {"fs1", "name:fs1\tver:0x2d07004e\tsize:6291456\tdate:0x07e5091b "}};
  }
};

// --version lists the records with a version, marking the running bank.
TEST_F(DisplayTest, VersionListing) {
  seed(records());
  const RunResult r = run({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Kestranix update version: 0.1.0.1\n"
            "uboot:\n\tversion = 1.2.3.4\n\tsize    = 256 K\n\tdate    = 2021/4/22\n"
            "fs1:(current)\n\tversion = 45.7.0.78\n\tsize    = 6144 K\n\tdate    = 2021/9/27\n"
            "fs2:\n\tversion = 45.7.0.79\n\tsize    = 0 K\n\tdate    = 2021/9/27\n");
}

// --show lists the records with a size, then the MTD table and every
// variable of the environment, in that order.
TEST_F(DisplayTest, ShowListing) {
  seed_exact({{"bootcmd", "nand read 0x82000000 ker1;bootm"},
              {"bootargs", "ubi.mtd=fs1"},
              records()[0],
              records()[1],
              records()[3]});
  fake.write_file("/proc/mtd", kMtdTable);
  const RunResult r = run({"--show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Kestranix update version: 1.0.1 \n"
            "uboot:\n\tversion = 1.2.3.4\n\tsize    = 0x00040000 (256 K)\n\tdate    = 2021/4/22\n"
            "ker1:(current)\n\tversion = 0.0.0.0\n\tsize    = 0x00300000 (3072 K)\n\tdate    = 2021/9/27\n"
            "fs1:(current)\n\tversion = 45.7.0.78\n\tsize    = 0x00600000 (6144 K)\n\tdate    = 2021/9/27\n"
            "\nMore details:\n\nMtd information: \n" +
                std::string(kMtdTable) + "bootcmd=nand read 0x82000000 ker1;bootm\nbootargs=ubi.mtd=fs1\n" +
                "uboot=name:uboot\tver:0x01020304\tsize:262144\tdate:0x07e50416 \n"
                "ker1=name:ker1\tver:0x00000000\tsize:3145728\tdate:0x07e5091b \n"
                "fs1=name:fs1\tver:0x2d07004e\tsize:6291456\tdate:0x07e5091b \n");
  EXPECT_TRUE(ran("cat /proc/mtd "));
}

// The mark line: any occurrence in either boot text marks "(current)";
// a network root marks the filesystem records "(nfs)".
TEST_F(DisplayTest, MarkLines) {
  const struct {
    const char* bootargs;
    const char* bootcmd;
    const char* expected;
  } cases[] = {
      {"ubi.mtd=fs2", "nand read ker2", "ker1:\nker2:(current)\nfs1:\nfs2:(current)\n"},
      {"root=/dev/nfs nfsroot=1.2.3.4:/x", "bootm", "ker1:\nker2:\nfs1:(nfs)\nfs2:(nfs)\n"},
      {"root=/dev/nfs mtdparts=hinand:4M(ker1),4M(fs2)", "bootm", "ker1:(current)\nker2:\nfs1:(nfs)\nfs2:(current)\n"},
      {"", "", "ker1:\nker2:\nfs1:\nfs2:\n"},
  };
  for (const auto& c : cases) {
    EnvVars vars = {{"bootargs", c.bootargs}, {"bootcmd", c.bootcmd}};
    for (const char* name : {"ker1", "ker2", "fs1", "fs2"}) {
      vars.push_back({name, std::string("name:") + name + "\tver:0x1\tsize:1\tdate:0x1"});
    }
    seed_exact(vars);
    const RunResult r = run({"-v"});
    std::istringstream lines(r.out);
    std::string line, marks;
    while (std::getline(lines, line)) {
      if (line[0] != '\t' && line.rfind("Kestranix", 0) != 0) marks += line + "\n";
    }
    EXPECT_EQ(marks, c.expected) << c.bootargs << " / " << c.bootcmd;
  }
}

// Without an environment --version lists nothing; --show prints its other
// steps and reports the failed print last; neither fails the run.
TEST_F(DisplayTest, NoEnvironment) {
  RunResult r = run({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Kestranix update version: 0.1.0.1\n");

  fake.write_file("/proc/mtd", kMtdTable);
  r = run({"--show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Kestranix update version: 1.0.1 \n\nMore details:\n\nMtd information: \n" + std::string(kMtdTable));
  EXPECT_EQ(r.err.substr(r.err.size() - 19), "hs_printenv faild!\n");
}

// show_info hands back the failed print's result.
TEST_F(DisplayTest, ShowInfoResult) {
  OutputCapture cap;
  EXPECT_EQ(show_info(env), -1);
}

// Each -v prints the listing again.
TEST_F(DisplayTest, VersionTwice) {
  seed(records());
  const RunResult once = run({"-v"});
  const RunResult twice = run({"-v", "-v"});
  EXPECT_EQ(twice.out, once.out + once.out);
}

}  // namespace
