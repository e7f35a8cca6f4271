/*
 * Runs the mkupfw command line inside the test process and checks its exit status, its exact
 * messages and the files it leaves. Key pairs are made with --keygen, packages are built from two
 * small source files, and both are then fed to --sign and --verify. Two key readers are also
 * called directly, to look at key contents and at the file mode check. All output goes to /work in
 * the fake file tree, which each test creates before its first command.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mkupfw.h"
#include "package/signature.h"
#include "support/test_keys.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Paths come in two forms here: the tool and std::filesystem get host paths from at() and src(),
// while fake.read_file and fake.write_file take the path inside the fake tree.
class MkupfwSignTest : public PlatformTest {
 protected:
  MkupfwSignTest() {
    // 3000 bytes is not a whole number of 2048-byte units, so this component needs padding, while
    // the 2048 bytes below fill one unit exactly.
    fake.write_file("/src/uImage", std::string(3000, 'k'));
    fake.write_file("/src/rootfs.ubi", std::string(2048, 'f'));
  }
  std::string at(const std::string& name) { return fake.host_path("/work/" + name); }
  std::string src(const std::string& name) { return fake.host_path("/src/" + name); }
  int run(std::vector<std::string> words, std::string* out = nullptr, std::string* err = nullptr) {
    // The argument parser expects the program name in front, so callers pass only the words after
    // it.
    words.insert(words.begin(), "mkupfw");
    Args args(words);
    // The capture must exist before the tool runs. Both strings are overwritten rather than
    // appended to, so a test can reuse them and see only the latest run.
    OutputCapture cap;
    const int rc = mkupfw_main(args.argc(), args.argv());
    if (out != nullptr) *out = cap.out();
    if (err != nullptr) *err = cap.err();
    return rc;
  }
  // Makes a key pair; returns its identifier as printed.
  std::string keygen(const std::string& name) {
    std::string out;
    std::string err;
    EXPECT_EQ(run({"--keygen", at(name)}, &out, &err), 0) << err;
    const std::string head = "key ";
    // Searching with rfind from position 0 can match only at the very start, which makes this a
    // prefix test. It doesn't stop the helper on failure, and substr below throws if the output is
    // shorter than the prefix.
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
    // The identifier is printed as two characters for each of its bytes; whatever follows it on
    // the line is cut off.
    return out.substr(head.size(), 2 * kSigKeyIdSize);
  }
  // Packs both source files, with extra words such as a signing key at the end. ASSERT_EQ needs a
  // void function and leaves only this helper, so the calling test carries on after a failed
  // build.
  void build(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> words = {"-o", at(name), "-s", "ker=" + src("uImage"), "-s", "fs=" + src("rootfs.ubi")};
    words.insert(words.end(), extra.begin(), extra.end());
    std::string err;
    ASSERT_EQ(run(words, nullptr, &err), 0) << err;
  }
};

// A key pair: the secret key readable by its owner only, the public key by
// all; the printed identifier is the public key's; existing files are kept.
TEST_F(MkupfwSignTest, KeyPairFiles) {
  fs::create_directories(at(""));
  // With an empty mask the modes checked below are those the tool itself sets; a usual mask of 022
  // would turn a careless 0666 into 0644 and hide it. The mask belongs to the whole process, so it
  // is put back right after.
  const mode_t old_mask = umask(0);
  const std::string id = keygen("release");
  umask(old_mask);
  EXPECT_EQ(fs::status(at("release.key")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(at("release.pub")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  UpfwKey pub;
  std::string error;
  ASSERT_EQ(mkupfw_read_public_key(at("release.pub"), &pub, &error), 0) << error;
  char text[kKeyIdTextSize];
  upfw_key_id_text(pub.id, text);
  EXPECT_EQ(id, text);
  uint8_t sk[kSigSecretKeySize];
  ASSERT_EQ(mkupfw_read_secret_key(at("release.key"), sk, &error), 0) << error;
  // The secret key holds a copy of the public key from byte 32 on.
  EXPECT_EQ(memcmp(sk + 32, pub.public_key, kSigPublicKeySize), 0);

  const std::string secret = fake.read_file("/work/release.key");
  std::string err;
  // The second run must fail on the existing secret key and leave its bytes as they were.
  EXPECT_EQ(run({"--keygen", at("release")}, nullptr, &err), 1);
  EXPECT_EQ(err, "mkupfw: cannot create " + at("release.key") + ": File exists\n");
  EXPECT_EQ(fake.read_file("/work/release.key"), secret);
}

// Build and sign in one go, or sign an existing package in place or into
// another file; the check names the key that signed.
TEST_F(MkupfwSignTest, SignAndVerify) {
  fs::create_directories(at(""));
  const std::string release = keygen("release");
  const std::string next = keygen("next");
  build("signed.bin", {"-k", at("release.key")});
  std::string out;
  std::string err;
  // The signing key is given second, so the check has to go on past a key that doesn't match.
  EXPECT_EQ(run({"--verify", at("signed.bin"), "-k", at("next.pub"), "-k", at("release.pub")}, &out, &err), 0) << err;
  EXPECT_EQ(out, at("signed.bin") + ": good signature by key " + release + " (" + at("release.pub") + ")\n");

  build("plain.bin");
  EXPECT_EQ(run({"--verify", at("plain.bin"), "-k", at("release.pub")}, &out, &err), 1);
  EXPECT_EQ(err, "mkupfw: " + at("plain.bin") + ": Signature check failed: package is not signed\n");
  // With -o the input stays unsigned, which the size comparison below relies on; signing in place
  // has to come after it.
  EXPECT_EQ(run({"--sign", at("plain.bin"), "-k", at("next.key"), "-o", at("copy.bin")}, &out, &err), 0) << err;
  EXPECT_EQ(fs::file_size(at("copy.bin")), fs::file_size(at("plain.bin")) + kSigTrailerSize);
  EXPECT_EQ(run({"--sign", at("plain.bin"), "--key=" + at("next.key")}, &out, &err), 0) << err;
  // Signing in place and signing into another file give identical bytes, so a signature depends
  // only on the package and the key.
  EXPECT_EQ(fake.read_file("/work/plain.bin"), fake.read_file("/work/copy.bin"));
  // Only release.pub is offered, so the identifier of the other key in the message must come from
  // the package itself.
  EXPECT_EQ(run({"--verify", at("plain.bin"), "-k", at("release.pub")}, &out, &err), 1);
  EXPECT_EQ(err,
            "mkupfw: " + at("plain.bin") + ": Signature check failed: package signed by unknown key " + next + "\n");
  EXPECT_EQ(run({"--verify", at("plain.bin"), "-k", at("release.pub"), "-k", at("next.pub")}, &out, &err), 0);
  EXPECT_EQ(out, at("plain.bin") + ": good signature by key " + next + " (" + at("next.pub") + ")\n");

  // Signing again with the release key replaces the trailer.
  EXPECT_EQ(run({"--sign", at("plain.bin"), "-k", at("release.key")}, &out, &err), 0) << err;
  // Equal bytes show that nothing of the earlier signature is left and that no second trailer was
  // appended; the result matches signing during the build.
  EXPECT_EQ(fake.read_file("/work/plain.bin"), fake.read_file("/work/signed.bin"));
}

// A secret key file that group or others may read or write is refused,
// naming the file and its mode; owner-only modes are taken.
TEST_F(MkupfwSignTest, SecretKeyFileMode) {
  fs::create_directories(at(""));
  keygen("release");
  uint8_t sk[kSigSecretKeySize];
  // 0604, 0620 and 0602 each open a single read or write bit, so a check that misses one of them
  // fails here. The last mode, 0660, stays on the file for the command line run after the loop.
  for (const mode_t mode : {0640u, 0604u, 0644u, 0620u, 0602u, 0660u}) {
    ASSERT_EQ(chmod(at("release.key").c_str(), mode), 0);
    std::string error;
    EXPECT_EQ(mkupfw_read_secret_key(at("release.key"), sk, &error), -1) << std::oct << mode;
    char octal[16];
    // The message shows four octal digits, so decimal 416 is printed as 0640.
    snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    EXPECT_EQ(error,
              at("release.key") + ": secret key file open to group or others (mode " + octal + "); chmod 600 it");
  }
  build("pkg.bin");
  std::string err;
  // The same refusal has to reach the user through --sign, with the program name in front and
  // status 1.
  EXPECT_EQ(run({"--sign", at("pkg.bin"), "-k", at("release.key")}, nullptr, &err), 1);
  EXPECT_EQ(err,
            "mkupfw: " + at("release.key") + ": secret key file open to group or others (mode 0660); chmod 600 it\n");
  // 0400 is enough because the key is only read.
  for (const mode_t mode : {0600u, 0400u}) {
    ASSERT_EQ(chmod(at("release.key").c_str(), mode), 0);
    std::string error;
    EXPECT_EQ(mkupfw_read_secret_key(at("release.key"), sk, &error), 0) << error;
  }
}

// Wrong combinations and wrong key files: a message, status 1, nothing written.
TEST_F(MkupfwSignTest, BadRequests) {
  fs::create_directories(at(""));
  keygen("release");
  build("pkg.bin");
  const std::string pkg = fake.read_file("/work/pkg.bin");
  std::string secret = fake.read_file("/work/release.key");
  secret[30] = secret[30] == '0' ? '1' : '0';  // a seed that no longer gives the stored public half
  fake.write_file("/work/damaged.key", secret);
  // The mode must be owner-only, or the file could be refused for its mode instead of its
  // contents.
  ASSERT_EQ(chmod(at("damaged.key").c_str(), 0600), 0);
  const std::string try_help = "Try 'mkupfw --help'.\n";
  // The first eight cases are usage errors and end with the help hint; the other five concern a
  // particular file and don't. The names x and k appear only as outputs, so either one turning up
  // later means a refused request still wrote something.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--verify", at("pkg.bin")}, "mkupfw: --verify needs a public key (-k FILE)\n" + try_help},
      {{"--verify", at("pkg.bin"), "-k", at("release.pub"), "-o", at("x")},
       "mkupfw: --verify takes only a package and public keys\n" + try_help},
      {{"--sign", at("pkg.bin")}, "mkupfw: --sign needs a secret key (-k FILE)\n" + try_help},
      {{"--sign", at("pkg.bin"), "-k", at("release.key"), "-s", "ker=" + src("uImage")},
       "mkupfw: --sign signs an existing package: no -s or -m\n" + try_help},
      {{"--sign", at("pkg.bin"), "--verify", at("pkg.bin"), "-k", at("release.key")},
       "mkupfw: --keygen, --sign and --verify exclude each other\n" + try_help},
      {{"--keygen", at("k"), "-o", at("x")}, "mkupfw: --keygen takes only a name\n" + try_help},
      {{"-o", at("x"), "-k", at("release.key"), "-k", at("release.key")},
       "mkupfw: sign with one secret key (-k FILE) only\n" + try_help},
      {{"--keygen"}, "mkupfw: option --keygen needs a name\n" + try_help},
      {{"--sign", at("pkg.bin"), "-k", at("release.pub")},
       "mkupfw: " + at("release.pub") + ": not a secret key file of mkupfw\n"},
      {{"--sign", at("pkg.bin"), "-k", at("damaged.key")},
       "mkupfw: " + at("damaged.key") + ": damaged secret key (its public half does not match)\n"},
      {{"-o", at("x"), "-s", "ker=" + src("uImage"), "-k", at("missing.key")},
       "mkupfw: cannot read " + at("missing.key") + ": No such file or directory\n"},
      {{"--verify", at("pkg.bin"), "-k", at("release.key")},
       "mkupfw: " + at("release.key") + ": not a public key file of mkupfw\n"},
      {{"--sign", at("missing.bin"), "-k", at("release.key")},
       "mkupfw: cannot read " + at("missing.bin") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    std::string err;
    EXPECT_EQ(run(c.args, &out, &err), 1) << c.err;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "") << c.err;
    EXPECT_FALSE(fs::exists(at("x"))) << c.err;
    EXPECT_FALSE(fs::exists(at("k.key"))) << c.err;
    // The package is compared after every case, since --sign without -o would change it in place.
    EXPECT_EQ(fake.read_file("/work/pkg.bin"), pkg) << c.err;
  }
  // The complete listing also catches stray temporary files under names the checks above don't
  // know. It is sorted because directory iteration has no fixed order.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(at(""))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"damaged.key", "pkg.bin", "release.key", "release.pub"}));
}

}  // namespace
