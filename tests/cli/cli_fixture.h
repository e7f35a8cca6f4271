// Drives whole runs of the tool in-process on the fake platform.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "support/env_image.h"
#include "support/test_support.h"

inline bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where the result log lives, and the identity EEPROM's chip text of the
// road camera.
inline constexpr char kLog[] = "/mnt/nand/upfw.log";
inline constexpr char kChipinfo[] = "XQR41J7302TB200F0330P00070000000";

// The result log's image: the code line and the text, each in its
// 256-byte field.
inline std::string log_image(const std::string& code_line, const std::string& text) {
  std::string image = code_line + std::string(256 - code_line.size(), '\0');
  return image + text + std::string(256 - text.size(), '\0');
}

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// One whole run of `update WORDS...` in-process on platform p: its exit
// status and what it printed.
inline RunResult run_update(Platform* p, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"update"};
  argv.insert(argv.end(), words.begin(), words.end());
  Args args(argv);
  OutputCapture cap;
  const int status = update_main(*p, args.argc(), args.argv());
  return {status, cap.out(), cap.err()};
}

class CliTest : public PlatformTest {
 protected:
  static constexpr const char* kArgs1 =
      "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc";
  static constexpr const char* kCmd1 = "nand read 0x82000000 ker1;bootm 0x82000000";

  // A camera booting bank 1 with the given extra variables.
  void seed(const EnvVars& extra = {}) {
    EnvVars vars = {{"bootargs", kArgs1}, {"bootcmd", kCmd1}, {"bootdelay", "1"}};
    vars.insert(vars.end(), extra.begin(), extra.end());
    seed_exact(vars);
  }
  void seed_exact(const EnvVars& vars) {
    fake.remove_flash("/dev/mtd1");
    fake.remove_flash("/dev/mtd2");
    add_env_devices(fake);
    put_env(fake, vars);
  }

  RunResult run(const std::vector<std::string>& words) { return run_update(&fake, words); }

  // A variable as stored on flash (both devices must agree), or "<absent>".
  std::string stored(const std::string& name) {
    std::string values[2];
    int i = 0;
    for (const char* dev : {"/dev/mtd1", "/dev/mtd2"}) {
      values[i] = "<absent>";
      for (const auto& [n, v] : read_env_copy(fake, dev)) {
        if (n == name) {
          values[i] = v;
          break;
        }
      }
      ++i;
    }
    EXPECT_EQ(values[0], values[1]) << name;
    return values[0];
  }

  // Number of environment writes (each rewrites /dev/mtd1 once).
  int env_writes() const {
    int n = 0;
    for (const auto& op : fake.flash_log) n += op.rfind("erase /dev/mtd1", 0) == 0;
    return n;
  }

  bool ran(const std::string& command) const {
    for (const auto& c : fake.commands) {
      if (c == command) return true;
    }
    return false;
  }
};

// The usage text, byte for byte.
inline const std::string kUsage =
    "Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n\n"
    "   --help\tdisplay this help and exit\n"
    "-v --version\toutput version information and exit\n"
    "   --show\tShow Kestranix uboot information \n"
    "-u --upfw\tUpdate Kestranix upgrade images\n"
    "-a --analysis\tAnalysis Kestranix upgrade images\n"
    "-l --list\tList upgrade image information\n"
    "-S --system [id]\tSwitch Kestranix System\n"
    "-N --sn [sn]\tUpdate Kestranix uboot SN \n"
    "-C --cmdline [str]\tUpdate Kestranix uboot cmdline \n"
    "   --bootargs [str]\tUpdate Kestranix uboot bootargs \n"
    "   --bootcmd [str]\tUpdate Kestranix uboot bootcmd \n"
    "-D --delay [digit]\tUpdate Kestranix uboot bootdelay \n"
    "   --auto_boot [digit]\tUpdate Kestranix uboot load linux from nandflash or no \n"
    "   --auto_dl [digit]\tUpdate Kestranix uboot load linux from network or no \n"
    "   --pri_addr [hex]\tUpdate Kestranix uboot pri_addr \n"
    "   --pri_file [str]\tUpdate Kestranix updated file name(32bytes) \n"
    "   --serverip [ip]\tUpdate Kestranix uboot tftpd server ip \n"
    "-E --eth0_mac [MAC]\tUpdate Kestranix uboot eth0 MAC \n"
    "   --eth0_ip [ip]\tUpdate Kestranix uboot eth0 lan ip \n"
    "   --eth0_mask [ip]\tUpdate Kestranix uboot eth0 lan mask \n"
    "   --eth0_gw [ip]\tUpdate Kestranix uboot eth0 lan gw \n"
    "-W --wifi0_mac [MAC]\tUpdate Kestranix uboot wifi0 MAC \n"
    "   --wifi0_ip [ip]\tUpdate Kestranix uboot wifi0 ip \n"
    "   --wifi0_mask [ip]\tUpdate Kestranix uboot wifi0 mask\n"
    "   --wifi0_gw [ip]\tUpdate Kestranix uboot wifi0 gw \n"
    "\n";
