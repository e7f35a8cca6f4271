// Whole runs on a camera that trusts signing keys, and on one that does not.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "install/road_fixture.h"
#include "support/test_keys.h"

namespace {

constexpr char kSignatureRefusal[] = "Signature check failed: ";

// The road camera on f with its package signed by key, or unsigned.
void camera_on(FakePlatform& f, const TestKey* key) {
  EnvVars env = road::default_env();
  env.push_back({"chipinfo", kChipinfo});
  road::build(f, road::default_package(), env);
  if (key != nullptr) {
    const std::string text = f.read_file(road::kPackagePath);
    const std::vector<uint8_t> bytes = signed_with(f, std::vector<uint8_t>(text.begin(), text.end()), *key);
    f.write_file(road::kPackagePath, std::string(bytes.begin(), bytes.end()));
  }
  ASSERT_EQ(chmod(f.host_path(road::kPackagePath).c_str(), 0644), 0);
}

std::map<std::string, std::vector<uint8_t>> flash_of(FakePlatform& f) {
  std::map<std::string, std::vector<uint8_t>> all;
  for (const char* dev :
       {road::kUboot, "/dev/mtd1", "/dev/mtd2", road::kKer1, road::kKer2, road::kFs1, road::kFs2, road::kAi}) {
    all[dev] = f.flash(dev)->data;
  }
  return all;
}

class SignatureRunTest : public CliTest {
 protected:
  TestKey release = test_key(1);
  TestKey other = test_key(2);

  void camera(const TestKey* key) { camera_on(fake, key); }
  std::map<std::string, std::vector<uint8_t>> flash_contents() { return flash_of(fake); }

  // A refused run: its code in the log with the text, the text on standard
  // error, and nothing else done: no flash touched, no command, no file.
  void expect_refused(const std::vector<std::string>& words, const std::string& text) {
    const auto before = flash_contents();
    fake.write_file(kLog, "old result");
    fake.commands.clear();
    const RunResult r = run(words);
    EXPECT_EQ(r.status, 236);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, text);
    EXPECT_EQ(fake.read_file(kLog), log_image("-20\n", text));
    EXPECT_TRUE(fake.commands.empty()) << fake.commands.front();
    EXPECT_TRUE(flash_contents() == before) << "flash changed";
    for (const std::string& op : fake.flash_log) {
      EXPECT_TRUE(op.rfind("getinfo ", 0) == 0) << op;
    }
    EXPECT_FALSE(fake.file_exists("/dev/shm/update"));
  }
};

// With a trusted key an unsigned package, or one signed by another key, is
// refused before anything reads its header: no pre-check trace, nothing
// written or extracted.
TEST_F(SignatureRunTest, KeysRefuseWhatTheyDidNotSign) {
  camera(nullptr);
  trust(fake, release, "release.pub");
  const std::string unsigned_text = std::string(kSignatureRefusal) + "package is not signed\n";
  expect_refused({"-u"}, unsigned_text);
  expect_refused({"-a"}, unsigned_text);
  expect_refused({"-a", "-u", "-l", road::kPackagePath}, unsigned_text);

  camera(&other);
  expect_refused({"-u"}, std::string(kSignatureRefusal) + "package signed by unknown key " + other.id_text() + "\n");
  ASSERT_EQ(chmod(fake.host_path(road::kPackagePath).c_str(), 0666), 0);
  expect_refused({"-u"}, std::string(kSignatureRefusal) +
                             "package must be a regular file owned by root and writable by root only\n");
}

// A key file that cannot be read refuses every installation and names the file.
TEST_F(SignatureRunTest, UnreadableKeyRefuses) {
  camera(&release);
  trust(fake, release, "release.pub");
  fake.write_file("/etc/upfw/keys/next.pub", "upfw-ed25519-public-key 00\n");
  expect_refused({"-u"}, std::string(kSignatureRefusal) + "malformed key file /etc/upfw/keys/next.pub\n");
  fake.write_file("/etc/upfw/keys/next.pub", other.pub_file());
  fake.fail_open_path["/etc/upfw/keys/next.pub"] = EIO;
  expect_refused({"-a"},
                 std::string(kSignatureRefusal) + "cannot read key file /etc/upfw/keys/next.pub: Input/output error\n");
}

// A key folder that links to a partition that is not mounted refuses
// every installation and extraction, unsigned packages included.
TEST_F(SignatureRunTest, DanglingKeyFolderRefuses) {
  camera(nullptr);
  std::filesystem::create_directories(fake.host_path("/etc/upfw"));
  ASSERT_EQ(symlink("../../mnt/data/keys", fake.host_path("/etc/upfw/keys").c_str()), 0);
  const std::string text =
      std::string(kSignatureRefusal) + "cannot read key directory /etc/upfw/keys: No such file or directory\n";
  expect_refused({"-u"}, text);
  expect_refused({"-a"}, text);
}

// Without random keys the written bytes could not be proved against the
// signature: a trusted signed package is then refused, nothing written,
// never installed unproved.
TEST_F(SignatureRunTest, NoRandomSourceRefuses) {
  camera(&release);
  trust(fake, release, "release.pub");
  for (const int why : {ENOSYS, EIO}) {
    fake.fail_random = why;
    const std::string text = std::string(kSignatureRefusal) + "cannot draw random keys: " + strerror(why) + "\n";
    expect_refused({"-u"}, text);
    expect_refused({"-a"}, text);
  }
  fake.fail_random = 0;
  const RunResult r = run({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A package signed by a trusted key installs and extracts as any package
// did before; a second trusted key may sign as well.
TEST_F(SignatureRunTest, SignedPackageInstalls) {
  camera(&other);
  trust(fake, release, "release.pub");
  trust(fake, other, "other.pub");
  const RunResult r = run({"-a", "-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ends_with(r.err, "update success!\n")) << r.err;
  EXPECT_EQ(fake.read_file(kLog), log_image("0\n", "update success!\n"));
  EXPECT_EQ(stored("bootcmd"), road::kBootcmdKer2);
  EXPECT_TRUE(fake.file_exists("/dev/shm/update"));
}

struct Outcome {
  RunResult result;
  std::string log;
  std::map<std::string, std::vector<uint8_t>> flash;
  std::vector<std::string> commands;
  std::vector<size_t> package_reads;
  uint64_t random_bytes = 0;  // drawn from the platform
  EnvVars env[2];             // the variables of /dev/mtd1 and /dev/mtd2
};

// One whole run on a camera of its own; with trusted, that camera trusts it.
// change, if given, edits the package before it is signed.
Outcome outcome_of(const TestKey* key, const std::vector<std::string>& words, const TestKey* trusted = nullptr,
                   const std::function<void(FakePlatform&)>& change = nullptr) {
  FakePlatform f;
  if (change) {
    camera_on(f, nullptr);
    change(f);
    if (key != nullptr) {
      const std::string text = f.read_file(road::kPackagePath);
      const std::vector<uint8_t> bytes = signed_with(f, std::vector<uint8_t>(text.begin(), text.end()), *key);
      f.write_file(road::kPackagePath, std::string(bytes.begin(), bytes.end()));
    }
  } else {
    camera_on(f, key);
  }
  if (trusted != nullptr) trust(f, *trusted, "release.pub");
  Outcome o;
  o.result = run_update(&f, words);
  o.package_reads = f.file_reads;
  o.random_bytes = f.random_bytes;
  o.log = f.read_file(kLog);
  o.flash = flash_of(f);
  o.env[0] = read_env_copy(f, "/dev/mtd1");
  o.env[1] = read_env_copy(f, "/dev/mtd2");
  o.commands = f.commands;
  return o;
}

// Without a key nothing changes: a signed and an unsigned package give
// the same output, log, commands and flash, and the listing too.
TEST_F(SignatureRunTest, WithoutKeysSignaturesDoNotMatter) {
  std::map<std::string, Outcome> outcomes;
  for (const TestKey* key : {static_cast<const TestKey*>(nullptr), static_cast<const TestKey*>(&release)}) {
    for (const std::vector<std::string>& words : {std::vector<std::string>{"-a", "-u"}, {"-l", road::kPackagePath}}) {
      const Outcome o = outcome_of(key, words);
      const std::string name = std::string(key == nullptr ? "unsigned " : "signed ") + words[0];
      EXPECT_EQ(o.result.status, 0) << name << o.result.err;
      EXPECT_EQ(o.random_bytes, 0u) << name;
      outcomes[name] = o;
    }
  }
  for (const char* mode : {"-a", "-l"}) {
    const Outcome& a = outcomes[std::string("unsigned ") + mode];
    const Outcome& b = outcomes[std::string("signed ") + mode];
    EXPECT_EQ(a.result.out, b.result.out) << mode;
    EXPECT_EQ(a.result.err, b.result.err) << mode;
    EXPECT_EQ(a.log, b.log) << mode;
    EXPECT_EQ(a.commands, b.commands) << mode;
    EXPECT_TRUE(a.flash == b.flash) << mode;
  }
  EXPECT_TRUE(contains(outcomes["signed -l"].result.out, "Image info: \n"));
}

// A trusted signature changes nothing else in an installation: the same
// output, log, commands, partitions and environment variables as on a
// camera without keys, for a good package and for one whose kernel does
// not match its CRC-32 (the environment is written once more on the way:
// the bank is named unproved before its first erase). The check
// takes the components' CRC-32 while it hashes them, so the integrity
// check does not read them a second time.
TEST_F(SignatureRunTest, TrustedInstallationProvesAsBefore) {
  const auto wrong_ker_crc = [](FakePlatform& f) {
    std::string text = f.read_file(road::kPackagePath);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes[SLOT_KER * kUpfwEntrySize + kEntryCrcField] ^= 1;
    f.write_file(road::kPackagePath, std::string(bytes.begin(), bytes.end()));
  };
  for (const bool good : {true, false}) {
    const auto change = good ? std::function<void(FakePlatform&)>(nullptr) : wrong_ker_crc;
    const Outcome plain = outcome_of(&release, {"-u"}, nullptr, change);
    const Outcome trusted = outcome_of(&release, {"-u"}, &release, change);
    EXPECT_EQ(plain.result.status == 0, good) << plain.result.err;
    EXPECT_EQ(trusted.result.out, plain.result.out) << good;
    EXPECT_EQ(trusted.result.err, plain.result.err) << good;
    EXPECT_EQ(trusted.result.status, plain.result.status) << good;
    EXPECT_EQ(trusted.log, plain.log) << good;
    EXPECT_EQ(trusted.commands, plain.commands) << good;
    const auto partitions = [](std::map<std::string, std::vector<uint8_t>> flash) {
      flash.erase("/dev/mtd1");
      flash.erase("/dev/mtd2");
      return flash;
    };
    EXPECT_TRUE(partitions(trusted.flash) == partitions(plain.flash)) << good;
    EXPECT_EQ(trusted.env[0], plain.env[0]) << good;
    EXPECT_EQ(trusted.env[1], plain.env[1]) << good;
    EXPECT_EQ(trusted.env[0], trusted.env[1]) << good;
    if (!good) {
      EXPECT_TRUE(contains(trusted.result.err, "check_img_crc ker failed\n")) << trusted.result.err;
    }

    // Without keys the integrity check reads every component in 1 KiB
    // pieces; with keys it reads headers only.
    const auto pieces = [](const std::vector<size_t>& reads) {
      return std::count(reads.begin(), reads.end(), size_t{1024});
    };
    EXPECT_GT(pieces(plain.package_reads), 100) << good;
    EXPECT_EQ(pieces(trusted.package_reads), 0) << good;
    // One secret key per slot for the signed-bytes proof, only with keys.
    EXPECT_EQ(plain.random_bytes, 0u) << good;
    EXPECT_EQ(trusted.random_bytes, kUpfwEntryCount * kUpfwMacKeySize) << good;
  }
}

// The listing alone ignores keys and signatures, as before.
TEST_F(SignatureRunTest, ListingIgnoresKeys) {
  camera(nullptr);
  trust(fake, release, "release.pub");
  fake.write_file("/etc/upfw/keys/broken.pub", "broken");
  const RunResult r = run({"-l", road::kPackagePath});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Image info: \n"));
  EXPECT_FALSE(fake.file_exists(kLog));
}

}  // namespace
