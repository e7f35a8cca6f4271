#include "cli/status.h"

#include <nlohmann/json.hpp>
#include <string>

#include "cli/cli_fixture.h"
#include "cli/results.h"
#include "env/env.h"
#include "install/result_log.h"
#include "support/test_keys.h"

namespace {

using Json = nlohmann::json;

// The result log's two fields of last_result.
Json logged(const Json& last) { return Json{{"code", last["code"]}, {"message", last["message"]}}; }
// The table's short fields of last_result.
Json explained(const Json& last) {
  return Json{{"step", last["step"]},
              {"name", last["name"]},
              {"next_boot", last["next_boot"]},
              {"running_bank_untouched", last["running_bank_untouched"]}};
}

constexpr char kArgs2[] = "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs";

class StatusTest : public CliTest {
 protected:
  StatusTest() { fake.write_file("/proc/cmdline", "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 rootfstype=ubifs"); }

  // The document as a run on the loaded environment gathers it; nothing
  // may be written on the way.
  Json status() {
    new_run();
    {
      OutputCapture quiet;
      hs_env_load(env);
    }
    const auto flash_ops = fake.flash_log.size();
    StatusFacts facts;
    OutputCapture capture;
    status_gather(env, &facts);
    const std::string text = status_document(facts);
    err = capture.err();
    for (size_t i = flash_ops; i < fake.flash_log.size(); ++i) {
      EXPECT_EQ(fake.flash_log[i].rfind("erase", 0), std::string::npos) << fake.flash_log[i];
      EXPECT_EQ(fake.flash_log[i].rfind("write", 0), std::string::npos) << fake.flash_log[i];
    }
    EXPECT_TRUE(fake.commands.empty());
    return Json::parse(text);
  }

  // A camera whose environment holds these boot arguments.
  void seed_args(const char* bootargs, const EnvVars& extra = {}) {
    EnvVars vars = {{"bootargs", bootargs}, {"bootcmd", kCmd1}, {"bootdelay", "1"}};
    vars.insert(vars.end(), extra.begin(), extra.end());
    seed_exact(vars);
  }

  std::string err;
};

// After an installation into bank 2, before the reboot: running bank 1,
// next bank 2, the records, the log's code and text, no keys.
TEST_F(StatusTest, AfterAnInstallation) {
  seed_args(kArgs2, {{"uboot", "name:uboot\tver:0x01000502\tsize:262144\tdate:0x07e5091b "},
                     {"fs2", "name:fs2\tver:0x2d07004f\tsize:6291456\tdate:0x07e5091b "}});
  {
    OutputCapture quiet;
    upfw_log_result(fake, 0, "update success!\n");
  }
  const Json d = status();
  EXPECT_EQ(d["format"], 1);
  EXPECT_EQ(d["version"], "0.1.0.1");
  EXPECT_EQ(d["running_bank"], 1);
  EXPECT_EQ(d["next_bank"], 2);
  EXPECT_EQ(d["environment"], "/dev/mtd1");
  EXPECT_EQ(d["partitions"], Json::parse(R"([
      {"partition": "uboot", "size": 262144, "version": "1.0.5.2", "date": "2021/9/27"},
      {"partition": "fs2", "size": 6291456, "version": "45.7.0.79", "date": "2021/9/27"}])"));
  EXPECT_EQ(logged(d["last_result"]), Json::parse(R"({"code": 0, "message": "update success!\n"})"));
  EXPECT_EQ(explained(d["last_result"]),
            Json::parse(R"({"step": "installation", "name": "success", "next_boot": "the new bank",
                            "running_bank_untouched": true})"));
  EXPECT_EQ(d["signing"], Json::parse(R"({"keys_trusted": false, "trusted_keys": 0, "required": false,
                                          "problem": null})"));
  EXPECT_EQ(err, "");
}

// The banks as the installer and the bootloader read them.
TEST_F(StatusTest, Banks) {
  struct Case {
    const char* cmdline;  // nullptr: /proc/cmdline missing
    const char* bootargs;
    Json running;
    Json next;
  };
  const Case cases[] = {
      {"root=ubi0 ubi.mtd=fs2", kArgs2, 2, 2},
      {"ubi.mtd=fs1 ubi.mtd=fs2", "ubi.mtd=fs1", 1, 1},  // the installer takes fs1 first
      {"root=/dev/nfs", "root=/dev/nfs ip=dhcp", nullptr, nullptr},
      {nullptr, "ubi.mtd=fs3", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootargs);
    if (c.cmdline != nullptr) {
      fake.write_file("/proc/cmdline", c.cmdline);
    } else {
      unlink(fake.host_path("/proc/cmdline").c_str());
    }
    seed_args(c.bootargs);
    const Json d = status();
    EXPECT_EQ(d["running_bank"], c.running);
    EXPECT_EQ(d["next_bank"], c.next);
  }
}

// Which environment was read: the copy the selection rules pick, the
// built-in default when neither copy is valid, none when the devices are
// missing.
TEST_F(StatusTest, EnvironmentSource) {
  seed_args(kArgs2);
  put_env_copy(fake, "/dev/mtd2", {{"bootargs", "ubi.mtd=fs1"}, {"bootcmd", kCmd1}}, 2);
  Json d = status();
  EXPECT_EQ(d["environment"], "/dev/mtd2");
  EXPECT_EQ(d["next_bank"], 1);

  fake.flash("/dev/mtd1")->data.assign(fake.flash("/dev/mtd1")->data.size(), 0xFF);
  fake.flash("/dev/mtd2")->data.assign(fake.flash("/dev/mtd2")->data.size(), 0xFF);
  d = status();
  EXPECT_EQ(d["environment"], "default");
  EXPECT_EQ(d["next_bank"], nullptr);  // the default boots from the network

  fake.remove_flash("/dev/mtd1");
  fake.remove_flash("/dev/mtd2");
  d = status();
  EXPECT_EQ(d["environment"], nullptr);
  EXPECT_EQ(d["next_bank"], nullptr);
  EXPECT_EQ(d["partitions"], Json::array());
  EXPECT_EQ(d["running_bank"], 1);
}

// The result log as far as it goes: none, a refusal, a log cut short, a
// first record that holds no code.
TEST_F(StatusTest, LastResult) {
  seed();
  EXPECT_EQ(status()["last_result"], nullptr);
  {
    OutputCapture quiet;
    upfw_log_result(fake, -16, "AV300/DV300 version must >= XX.7.0.77.\n");
  }
  EXPECT_EQ(logged(status()["last_result"]),
            Json::parse(R"({"code": -16, "message": "AV300/DV300 version must >= XX.7.0.77.\n"})"));

  fake.write_file("/mnt/nand/upfw.log", std::string("3079\n") + std::string(251, '\0'));
  EXPECT_EQ(logged(status()["last_result"]), Json::parse(R"({"code": 3079, "message": ""})"));
  fake.write_file("/mnt/nand/upfw.log", "0\n");  // cut inside the first record
  EXPECT_EQ(logged(status()["last_result"]), Json::parse(R"({"code": null, "message": ""})"));
  fake.write_file("/mnt/nand/upfw.log", std::string(256, 'x') + "bytes\xff");
  EXPECT_EQ(logged(status()["last_result"]), Json::parse("{\"code\": null, \"message\": \"bytes\xef\xbf\xbd\"}"));
}

// The last result in the results table's words: the row of its code, the
// one whose fixed text the log holds where steps share a code, a combined
// code taken apart; nothing for a code the table does not know.
TEST_F(StatusTest, LastResultExplained) {
  seed();
  const auto record = [](int code, const std::string& text) {
    std::string log = std::to_string(code) + "\n";
    log.resize(256, '\0');
    std::string message = text;
    message.resize(256, '\0');
    return log + message;
  };
  struct Case {
    std::string log;
    const char* explained;  // JSON: step, name, next_boot, running_bank_untouched
  };
  const Case cases[] = {
      {record(-16, "AV300/DV300 version must >= XX.7.0.77.\n"),
       R"({"step": "compatibility check", "name": "too old for this device", "next_boot": "the running bank",
           "running_bank_untouched": true})"},
      {record(-1, "update faild!\n"),
       R"({"step": "installation", "name": "header unreadable", "next_boot": "the running bank",
           "running_bank_untouched": true})"},
      {record(-1, "Firmware Update AI Failed!\n"),
       R"({"step": "compatibility check", "name": "not for this device", "next_boot": "the running bank",
           "running_bank_untouched": true})"},
      {record(0xC0A, "ErrCode(0x00000c0a) \n"),
       R"({"step": "installation", "name": "root filesystem: page write failed", "next_boot": "the running bank",
           "running_bank_untouched": true})"},
      {record(0x901, "ErrCode(0x00000901) \n"),
       R"({"step": "installation", "name": "bootloader: erase failed",
           "next_boot": "the running bank, if the bootloader still starts: after an erase it may not",
           "running_bank_untouched": false})"},
      {record(12345, "what\n"), R"({"step": null, "name": null, "next_boot": null, "running_bank_untouched": null})"},
      {"0\n", R"({"step": null, "name": null, "next_boot": null, "running_bank_untouched": null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log.substr(0, 8));
    fake.write_file("/mnt/nand/upfw.log", c.log);
    const Json last = status()["last_result"];
    EXPECT_EQ(explained(last), Json::parse(c.explained));
    // The words are the table's own, every one of them.
    const bool known = !last["name"].is_null();
    for (const char* field : {"meaning", "written", "action"}) {
      EXPECT_EQ(last[field].is_string() && !last[field].get<std::string>().empty(), known) << field;
    }
  }
  // One row's words in full: the success.
  fake.write_file("/mnt/nand/upfw.log", record(0, "update success!\n"));
  const Json last = status()["last_result"];
  for (const ResultRow& row : result_rows()) {
    if (row.code != 0 || row.step != ResultStep::kInstallation) continue;
    EXPECT_EQ(last["meaning"], row.meaning);
    EXPECT_EQ(last["written"], row.written);
    EXPECT_EQ(last["action"], row.action);
  }
}

// Trusted keys: counted; a key folder that cannot be read is shown with
// its reason (such a camera refuses every package).
TEST_F(StatusTest, Signing) {
  seed();
  fake.write_file("/etc/upfw/keys/release.pub", test_key(1).pub_file());
  Json d = status();
  EXPECT_EQ(d["signing"]["keys_trusted"], true);
  EXPECT_EQ(d["signing"]["trusted_keys"], 1);
  EXPECT_EQ(d["signing"]["problem"], nullptr);

  fake.write_file("/etc/upfw/keys/next.pub", "upfw-ed25519-public-key 00\n");
  d = status();
  EXPECT_EQ(d["signing"]["keys_trusted"], nullptr);
  EXPECT_EQ(d["signing"]["trusted_keys"], nullptr);
  EXPECT_EQ(d["signing"]["problem"], "Signature check failed: malformed key file /etc/upfw/keys/next.pub\n");
}

}  // namespace
