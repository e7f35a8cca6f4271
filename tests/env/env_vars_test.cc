#include <gtest/gtest.h>

#include "env/env.h"
#include "support/env_image.h"
#include "support/test_support.h"

namespace {

class EnvVarsTest : public PlatformTest {
 protected:
  void SetUp() override { add_env_devices(fake); }
};

// A loaded environment answers lookups and a change reaches both devices.
TEST_F(EnvVarsTest, LoadGetSet) {
  put_env(fake, {{"bootcmd", "nand read"}, {"bootdelay", "1"}});
  ASSERT_EQ(hs_env_load(), 0);
  ASSERT_NE(hs_getenv("bootdelay"), nullptr);
  EXPECT_STREQ(hs_getenv("bootdelay"), "1");
  EXPECT_EQ(hs_getenv("boot"), nullptr);
  ASSERT_EQ(hs_setenv("bootdelay", "3"), 0);
  EXPECT_STREQ(hs_getenv("bootdelay"), "3");
  EnvVars expected{{"bootcmd", "nand read"}, {"bootdelay", "3"}};
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd1"), expected);
  EXPECT_EQ(read_env_copy(fake, "/dev/mtd2"), expected);
}

}  // namespace
