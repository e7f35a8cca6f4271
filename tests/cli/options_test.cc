#include <string>

#include "cli/cli_fixture.h"

namespace {

// Values convert as a 32-bit strtoul() with base 0, on any build.
TEST(OptionNumber, ConvertsLike32BitStrtoul) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"300", 300},
      {"0x1f", 31},
      {"0X1F", 31},
      {"010", 8},
      {"08", 0},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"0x", 0},
      {"0xg", 0},
      {"12abc", 12},
      {" \t\n+42", 42},
      {"-1", 4294967295u},
      {"-0x10", 0xFFFFFFF0u},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"99999999999999999999", 4294967295u},
      {"-4294967296", 4294967295u},
      {"037777777777", 4294967295u},
      {"0x100000000", 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(option_number(c.text), c.value) << '"' << c.text << '"';
}

// --help prints the version line and the usage text byte for byte, and the
// run ends with status 0.
TEST_F(CliTest, HelpPrintsUsage) {
  seed();
  const RunResult r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Kestranix update version: 0.1.0.1\n" + kUsage);
  EXPECT_EQ(r.err, "");
}

// --help does not end parsing: a later setter still acts.
TEST_F(CliTest, HelpThenSetter) {
  seed();
  const RunResult r = run({"--help", "-N", "X"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(stored("sn"), "X");
}

// Every setter writes its variable, in each way a value can be given.
TEST_F(CliTest, SettersStoreTheirVariables) {
  const struct {
    std::vector<std::string> words;
    const char* variable;
    const char* value;
  } cases[] = {
      {{"-N", "SN01"}, "sn", "SN01"},
      {{"-NSN02"}, "sn", "SN02"},
      {{"--sn=SN03"}, "sn", "SN03"},
      {{"-C", "console=ttyS0"}, "bootargs", "console=ttyS0"},
      {{"--cmdline", "a b"}, "bootargs", "a b"},
      {{"--bootargs", "x=1"}, "bootargs", "x=1"},
      {{"--bootcmd", "bootm"}, "bootcmd", "bootm"},
      {{"--pri_file", "uImage"}, "bootfile", "uImage"},
      {{"--serverip", "10.0.0.1"}, "serverip", "10.0.0.1"},
      {{"-E", "00:11:22:33:44:55"}, "ethaddr", "00:11:22:33:44:55"},
      {{"--eth0_mac", "mac"}, "ethaddr", "mac"},
      {{"--eth0_ip", "10.0.0.2"}, "ipaddr", "10.0.0.2"},
      {{"--eth0_mask", "255.0.0.0"}, "netmask", "255.0.0.0"},
      {{"--eth0_gw", "10.0.0.254"}, "gateway", "10.0.0.254"},
      {{"-W", "66:77"}, "wifimac", "66:77"},
      {{"--wifi0_mac", "wmac"}, "wifimac", "wmac"},
      {{"--wifi0_ip", "192.168.1.2"}, "wifiip", "192.168.1.2"},
      {{"--wifi0_mask", "255.255.255.0"}, "wifinm", "255.255.255.0"},
      {{"--wifi0_gw", "192.168.1.1"}, "wifigw", "192.168.1.1"},
      {{"--serverip", ""}, "serverip", ""},
      {{"--delay", "7"}, "bootdelay", "7"},
  };
  for (const auto& c : cases) {
    seed();
    const RunResult r = run(c.words);
    EXPECT_EQ(r.status, 0) << c.words[0];
    EXPECT_EQ(r.out + r.err, "") << c.words[0];
    EXPECT_EQ(stored(c.variable), c.value) << c.words[0];
  }
}

// -D stores the low 8 bits of the converted value as decimal text.
TEST_F(CliTest, DelayConversions) {
  const struct {
    const char* value;
    const char* stored;
  } cases[] = {{"300", "44"}, {"0x1f", "31"}, {"010", "8"}, {"abc", "0"}, {"-1", "255"}, {"99999999999", "255"}};
  for (const auto& c : cases) {
    seed();
    EXPECT_EQ(run({"-D", c.value}).status, 0);
    EXPECT_EQ(stored("bootdelay"), c.stored) << c.value;
  }
}

// Copied texts longer than their fields are cut: sn and bootfile to 32
// characters, the boot text to 512.
TEST_F(CliTest, LongValuesCut) {
  seed();
  const std::string v40(40, 's'), v600(600, 'b');
  EXPECT_EQ(run({"-N", v40, "--pri_file", v40, "--bootcmd", v600}).status, 0);
  EXPECT_EQ(stored("sn"), v40.substr(0, 32));
  EXPECT_EQ(stored("bootfile"), v40.substr(0, 32));
  EXPECT_EQ(stored("bootcmd"), v600.substr(0, 512));
}

// Each setter is one environment write, in command-line order.
TEST_F(CliTest, TwoSettersTwoWrites) {
  seed();
  fake.flash_log.clear();
  EXPECT_EQ(run({"-C", "a", "--bootcmd", "b"}).status, 0);
  EXPECT_EQ(env_writes(), 2);
  EXPECT_EQ(stored("bootargs"), "a");
  EXPECT_EQ(stored("bootcmd"), "b");
}

// The options that only convert their value change nothing.
TEST_F(CliTest, ConvertOnlyOptionsChangeNothing) {
  seed();
  fake.flash_log.clear();
  const RunResult r = run({"--auto_boot", "1", "--auto_dl", "0", "--pri_addr", "0x1000"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(env_writes(), 0);
}

// An unknown option stops parsing at once; options before it stay done.
TEST_F(CliTest, UnknownOptionBeforeAndAfterSetter) {
  seed({{"sn", "OLD"}});
  RunResult r = run({"--bogus", "-N", "X"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "update: unrecognized option '--bogus'\nError: Unknow option\n");
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(stored("sn"), "OLD");

  r = run({"-N", "X", "--bogus", "-N", "Y"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "update: unrecognized option '--bogus'\nError: Unknow option\n");
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(stored("sn"), "X");
}

// A missing value, -? and an ambiguous prefix all count as unrecognised;
// only -? comes without the parser's own diagnostic.
TEST_F(CliTest, ParserErrors) {
  const struct {
    std::vector<std::string> words;
    const char* diagnostic;
  } cases[] = {
      {{"-S"}, "update: option requires an argument -- 'S'\n"},
      {{"--sn"}, "update: option '--sn' requires an argument\n"},
      {{"-?", "-N", "X"}, ""},
      {{"-x"}, "update: invalid option -- 'x'\n"},
      {{"--wifi0_m", "x"}, "update: option '--wifi0_m' is ambiguous; possibilities: '--wifi0_mac' '--wifi0_mask'\n"},
      {{"--help=1"}, "update: option '--help' doesn't allow an argument\n"},
  };
  for (const auto& c : cases) {
    seed({{"sn", "OLD"}});
    const RunResult r = run(c.words);
    EXPECT_EQ(r.status, 255) << c.words[0];
    EXPECT_EQ(r.err, std::string(c.diagnostic) + "Error: Unknow option\n") << c.words[0];
    EXPECT_EQ(r.out, kUsage) << c.words[0];
    EXPECT_EQ(stored("sn"), "OLD");
    EXPECT_EQ(stored("wifimac"), "<absent>");
    EXPECT_EQ(stored("wifinm"), "<absent>");
  }
}

// A unique prefix names its option.
TEST_F(CliTest, UniquePrefixes) {
  seed();
  EXPECT_EQ(run({"--wifi0_mas", "255.0.0.0", "--del", "5", "--s=N1"}).status, 255);  // --s is ambiguous
  EXPECT_EQ(stored("wifinm"), "255.0.0.0");
  EXPECT_EQ(stored("bootdelay"), "5");
  EXPECT_EQ(stored("sn"), "<absent>");
}

// Without an environment every setter fails with its own message; the
// run ends with the usage text and status 255.
TEST_F(CliTest, SettersFailWithoutEnvironment) {
  const struct {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"-N", "x"}, "update sn faild.\n"},
      {{"-C", "x"}, "update cmdline faild.\n"},
      {{"--bootargs", "x"}, "update bootargs failed. \n"},
      {{"--bootcmd", "x"}, "update bootcmd failed. \n"},
      {{"-D", "1"}, "update bootdelay faild.\n"},
      {{"--pri_file", "x"}, "update pri_file faild.\n"},
      {{"--serverip", "x"}, "update tftpd ip address faild.\n"},
      {{"-E", "x"}, "update eth0 mac faild.\n"},
      {{"--eth0_ip", "x"}, "update eth0 ip address faild.\n"},
      {{"--eth0_mask", "x"}, "update eth0 netmask faild.\n"},
      {{"--eth0_gw", "x"}, "update eth0 gateway faild.\n"},
      {{"-W", "x"}, "update wifi0 mac faild.\n"},
      {{"--wifi0_ip", "x"}, "update wifi0 ip address faild.\n"},
      {{"--wifi0_mask", "x"}, "update wifi0 netmask faild.\n"},
      {{"--wifi0_gw", "x"}, "update wifi0 gateway faild.\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.words);  // no environment devices
    EXPECT_EQ(r.status, 255) << c.words[0];
    EXPECT_TRUE(ends_with(r.err, c.message)) << r.err;
    EXPECT_EQ(r.out, kUsage);
  }
}

// A failing action does not stop parsing: later options still act, and
// both failures are reported before the usage text.
TEST_F(CliTest, FailedActionParsingGoesOn) {
  const RunResult r = run({"-N", "x", "--help", "-W", "y"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(ends_with(r.err, "update sn faild.\nupdate wifi0 mac faild.\n")) << r.err;
  EXPECT_EQ(r.out, "Kestranix update version: 0.1.0.1\n" + kUsage + kUsage);
}

// The package path that the options of words settle on p (they must go
// on).
std::string parsed_path(Platform& p, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"update"};
  argv.insert(argv.end(), words.begin(), words.end());
  Args args(argv);
  OutputCapture quiet;
  EnvStore env(p);
  hs_env_load(env);
  const ParsedOptions options = parse_command_line(args.argc(), args.argv());
  const ParsedCommandLine parsed = apply_options(env, options, args.argc(), args.argv());
  hs_env_release(env);
  EXPECT_EQ(parsed.result, ParseResult::kGoOn);
  return parsed.line.package_path;
}

// One positional argument, wherever it stands, becomes the package path;
// none or two keep the default; "--" ends the options.
TEST_F(CliTest, PackagePath) {
  seed({{"sn", "OLD"}});
  const struct {
    std::vector<std::string> words;
    const char* path;
  } cases[] = {
      {{}, "/dev/shm/updateFM.bin"},
      {{"/tmp/a.bin"}, "/tmp/a.bin"},
      {{"/tmp/b.bin", "-D", "3"}, "/tmp/b.bin"},
      {{"one", "two"}, "/dev/shm/updateFM.bin"},
      {{"--", "-N"}, "-N"},
      {{std::string(127, 'p')}, nullptr},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(parsed_path(fake, c.words), c.path ? c.path : std::string(127, 'p'));
  }
  EXPECT_EQ(stored("sn"), "OLD");
}

// A path longer than 127 characters is refused, never cut.
TEST_F(CliTest, LongPackagePathRefused) {
  seed();
  const RunResult r = run({"-l", std::string(128, 'p')});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error: upfw file path longer than 127 characters\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
