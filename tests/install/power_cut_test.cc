// Power loss during an installation with NOR environment devices, where an
// environment write is a few flash operations: every cut point in the quick
// run. The sweep with the camera's NAND environment devices, cut page by
// page, is in install_sweep.cc.
#include "install/power_cut_sweep.h"

namespace {

using namespace road;

class PowerCutTest : public PlatformTest {
 protected:
  MkPackage package = default_package();
};

// Cutting the power at every erase and page program of the installation
// (components and environment writes alike), the next boot always finds
// bootargs and bootcmd naming the same bank, and the new bank only once both
// of its partitions were written and verified.
TEST_F(PowerCutTest, EveryCutLeavesOneVerifiedBank) {
  SweepCount count;
  sweep_every_cut(package, /*nand_env=*/false, &count);
  printf("power-cut sweep: %zu cut points tried, %d left the old bank, %d the new bank\n", count.cuts, count.old_bank,
         count.new_bank);
}

}  // namespace
