// Options are read first and then carried out in command-line order: a
// table of mixed command lines, each with everything a run shows in the
// order a file receiving both streams gets it, the variables it leaves on
// flash, how many environment writes it made and whether it rebooted.
// The expectations are what the tool did while every option acted as it
// was read.
#include <string>
#include <vector>

#include "cli/cli_fixture.h"

namespace {

struct Mixed {
  std::vector<std::string> words;
  int status;
  std::string shown;  // standard output and standard error, in one file
  int writes;
  std::string sn, bootdelay, wifimac;
  bool rebooted;
};

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

class OptionOrderTest : public CliTest {
 protected:
  // One run with both streams in one file, so their order shows.
  std::pair<int, std::string> run_merged(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"update"};
    argv.insert(argv.end(), words.begin(), words.end());
    Args args(argv);
    OutputCapture cap(true);
    const int status = update_main(fake, args.argc(), args.argv());
    return {status, cap.out()};
  }
};

// Setters before a refused option act, those behind it never do; a failed
// bank switch is reported and the options behind it still act; a started
// reboot ends the run; --plan and --json are refused before anything acts,
// wherever they stand; getopt_long's own diagnostics come out in their
// place among what earlier options print.
TEST_F(OptionOrderTest, MixedCommandLines) {
  const Mixed cases[] = {
      {{"-N", "A1", "-D", "3", "--bogus", "-W", "mac"},
       255,
       std::string("update: unrecognized option '--bogus'\nError: Unknow option\n" + kUsage),
       2,
       "A1",
       "3",
       "00:00",
       false},
      {{"--sn", "X", "--help", "-D", "5"},
       0,
       std::string("Kestranix update version: 0.1.0.1\n" + kUsage),
       2,
       "X",
       "5",
       "00:00",
       false},
      {{"-D", "7", "-S", "2", "-N", "late"},
       0,
       std::string("\tFilesys will switch to fs2 after reboot!\n"),
       2,
       "OLD",
       "7",
       "00:00",
       true},
      {{"-S", "3", "-N", "B2"},
       255,
       std::string("Unknown fs index, please choose 1 or 2\nswitch system faild.\n" + kUsage),
       1,
       "B2",
       "1",
       "00:00",
       false},
      {{"--plan", "--sn", "X"},
       255,
       std::string("Error: --plan writes nothing and cannot be combined with an option that writes\n" + kUsage),
       0,
       "OLD",
       "1",
       "00:00",
       false},
      {{"--bogus", "--plan", "--sn", "X"},
       255,
       std::string("Error: --plan writes nothing and cannot be combined with an option that writes\n" + kUsage),
       0,
       "OLD",
       "1",
       "00:00",
       false},
      {{"--json", "-v"},
       255,
       std::string("Error: --json is the form of --plan's report and needs --plan\n" + kUsage),
       0,
       "OLD",
       "1",
       "00:00",
       false},
      {{"-D", "4", "-N"},
       255,
       std::string("update: option requires an argument -- 'N'\nError: Unknow option\n" + kUsage),
       1,
       "OLD",
       "4",
       "00:00",
       false},
      {{"-C", "console=ttyS0", "-x", "-N", "never"},
       255,
       std::string("update: invalid option -- 'x'\nError: Unknow option\n" + kUsage),
       1,
       "OLD",
       "1",
       "00:00",
       false},
      {{"-D", "9", "--", "-N", "x"}, 0, std::string(""), 1, "OLD", "9", "00:00", false},
      {{"--s", "x", "-D", "2"},
       255,
       std::string("update: option '--s' is ambiguous; possibilities: '--show' '--system' '--sn' '--serverip' "
                   "'--status'\nError: Unknow option\n" +
                   kUsage),
       0,
       "OLD",
       "1",
       "00:00",
       false},
      {{"--help=now", "-D", "6"},
       255,
       std::string("update: option '--help' doesn't allow an argument\nError: Unknow option\n" + kUsage),
       0,
       "OLD",
       "1",
       "00:00",
       false},
      {{"-N", std::string(40, 'n'), "-v", "--sn"},
       255,
       std::string(
           "update: option '--sn' requires an argument\nError: Unknow option\nKestranix update version: 0.1.0.1\n" +
           kUsage),
       1,
       std::string(32, 'n'),
       "1",
       "00:00",
       false},
      // Short options run together: one word carries several actions.
      {{"-vvvvvD3", "-vN", "C9"}, 0, repeated("Kestranix update version: 0.1.0.1\n", 6), 2, "C9", "3", "00:00", false},
  };
  for (const Mixed& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    seed({{"sn", "OLD"}, {"wifimac", "00:00"}});
    fake.commands.clear();
    fake.flash_log.clear();
    const auto [status, shown] = run_merged(c.words);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(env_writes(), c.writes);
    EXPECT_EQ(stored("sn"), c.sn);
    EXPECT_EQ(stored("bootdelay"), c.bootdelay);
    EXPECT_EQ(stored("wifimac"), c.wifimac);
    EXPECT_EQ(ran("reboot"), c.rebooted);
  }
}

}  // namespace
