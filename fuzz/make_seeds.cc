// Writes the seed corpus of every fuzz target, made with the project's own
// code (the package builder, the environment image helpers), so that no
// binary file lives in the repository.
//
//   make_seeds OUT_DIR    ->  OUT_DIR/<target>/seed-NNN
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/words.h"
#include "fuzz_support.h"
#include "mkupfw.h"
#include "package/signature.h"

namespace {

// Root of the corpus, set by main before the first write_seeds call.
std::string g_out;

// An existing path counts as success, so the tool can run again over an earlier corpus.
bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// Files are numbered by position in the list, from seed-000. A rerun overwrites equal numbers but
// leaves higher ones from a longer list in place. Any failure ends the whole program.
void write_seeds(const char* target, const std::vector<std::string>& seeds) {
  const std::string dir = g_out + "/" + target;
  if (!make_dir(dir)) {
    perror(dir.c_str());
    exit(1);
  }
  int n = 0;
  for (const std::string& s : seeds) {
    char name[32];
    snprintf(name, sizeof name, "/seed-%03d", n++);
    FILE* f = fopen((dir + name).c_str(), "wb");
    // fclose is checked too, because buffered bytes may fail to reach the disk only then.
    if (f == nullptr || fwrite(s.data(), 1, s.size(), f) != s.size() || fclose(f) != 0) {
      perror((dir + name).c_str());
      exit(1);
    }
  }
  printf("%-14s %zu seeds\n", target, seeds.size());
}

// A fixed pattern, so each run makes the same seeds. The i * 7 part repeats every 256 bytes; i /
// 2048 shifts it by one per 2 KiB block, so neighbouring blocks differ. With seed 1, byte 0 is 31
// and byte 2048 is 32.
std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + i / 2048);
  return v;
}

// With data_size 0 the slot keeps its version and date but holds no data.
MkSlot slot(size_t data_size, uint8_t seed, uint32_t version, uint32_t date) {
  MkSlot s;
  if (data_size != 0) s.data = bytes_of(data_size, seed);
  s.version = version;
  s.date = date;
  return s;
}

// Exits on a builder error, so callers can use the result without a check.
std::string build(const MkPackage& p) {
  std::vector<uint8_t> out;
  std::string error;
  if (mkupfw_build(p, &out, &error) != 0) {
    fprintf(stderr, "mkupfw_build: %s\n", error.c_str());
    exit(1);
  }
  return std::string(out.begin(), out.end());
}

// A package as releases make them, without the 128 KiB bootloader so that
// the seeds stay small.
MkPackage small_release() {
  MkPackage p;
  p.slots[SLOT_CMD] = slot(1500, 1, 0x01000003, 0x07E50416);
  p.slots[SLOT_KER] = slot(3000, 3, 0x2D07004F, 0x07E5040C);
  p.slots[SLOT_FS] = slot(2048, 4, 0x2D07004F, 0x07E5041F);
  // Version only: a slot that is described but has no data.
  p.slots[SLOT_TOOL].version = 0x09080706;
  p.slots[SLOT_AI] = slot(100, 5, 0x00000102, 0x07E60101);
  p.ai_mask = 0x11;
  return p;
}

std::vector<std::string> packages() {
  std::vector<std::string> seeds;
  seeds.push_back(build(small_release()));
  MkPackage with_bld = small_release();
  with_bld.slots[SLOT_BLD] = slot(5000, 2, 0x01020500, 0x07E50301);
  seeds.push_back(build(with_bld));
  MkPackage bare;  // every slot named, none with data
  seeds.push_back(build(bare));
  MkPackage two_cmd = small_release();
  // The assignment replaces the whole slot, so the name has to be set after it. The package then
  // carries data in both the command slot and a second slot named "cmd".
  two_cmd.slots[SLOT_TOOL] = slot(700, 9, 0, 0);
  two_cmd.slots[SLOT_TOOL].name = "cmd";
  seeds.push_back(build(two_cmd));
  MkPackage no_ai = small_release();
  // A fresh MkSlot drops data, version and date together; the mask is cleared to match.
  no_ai.slots[SLOT_AI] = MkSlot();
  no_ai.ai_mask = 0;
  seeds.push_back(build(no_ai));
  std::string cut = build(small_release());
  seeds.push_back(cut.substr(0, cut.size() - 1000));  // ends inside the last component
  // Zero bytes on both sides of a length limit: 2048, the length product_inputs cuts off as a
  // header, and one byte less.
  seeds.push_back(std::string(2048, '\0'));
  seeds.push_back(std::string(2047, '\0'));
  return seeds;
}

// The installer target reads the header's reserved bytes 568.. as steering.
std::vector<std::string> install_packages() {
  std::vector<std::string> seeds;
  MkPackage with_bld = small_release();
  with_bld.slots[SLOT_BLD] = slot(5000, 2, 0x01020500, 0x07E50301);
  const std::string base = build(small_release());
  const std::string bld = build(with_bld);
  const uint8_t steering[][4] = {
      {0, 255, 255, 0}, {1, 255, 0, 0}, {2, 3, 4, 0}, {0, 0, 1, 0}, {4, 255, 255, 9}, {4, 255, 255, 40},
  };
  for (const auto& s : steering) {
    std::string p = base;
    // Patched into the finished image at offsets 568 to 571, on a fresh copy of base for each row,
    // so no row inherits another's steering.
    memcpy(&p[568], s, 4);
    seeds.push_back(p);
  }
  std::string p = bld;
  // Offset 570 is the third steering byte; the other three stay as the builder left them.
  p[570] = static_cast<char>(255);
  seeds.push_back(p);
  MkPackage no_kernel = small_release();
  no_kernel.slots[SLOT_KER] = MkSlot();
  seeds.push_back(build(no_kernel));
  // The root filesystem does not fit its partition: the run must end with
  // the running bank still the boot bank.
  MkPackage too_big = small_release();
  // 264192 bytes against a partition of 262144: one 2 KiB page too many.
  too_big.slots[SLOT_FS] = slot(kFuzzPartitionSize + 2048, 4, 0x2D07004F, 0x07E5041F);
  seeds.push_back(build(too_big));
  return seeds;
}

// Cuts the zero tail off an environment copy, which keeps the seeds small. The result ends two
// bytes after the last non-zero byte: one zero closes the last value, the next ends the variable
// list. The copy must therefore end in at least two zero bytes.
std::string env_copy_start(const EnvVars& vars, uint8_t flag) {
  std::vector<uint8_t> copy = make_env_copy(vars, flag);
  size_t end = kEnvCopySize;
  while (end > 5 && copy[end - 1] == 0) --end;
  return std::string(copy.begin(), copy.begin() + static_cast<long>(end + 2));
}

std::vector<std::string> env_images() {
  const EnvVars vars = camera_env();
  const std::string copy1 = env_copy_start(vars, 1);
  const std::string copy0 = env_copy_start(vars, 0);
  EnvVars dup = vars;
  // camera_env already sets bootcmd, so this copy holds the name twice, with different values.
  dup.push_back({"bootcmd", "older"});
  std::vector<std::string> seeds;
  // control, copy 0, copy 1, name, value
  const struct {
    uint8_t control;
    std::string a, b, name, value;
  } rows[] = {
      {0x0C, copy1, copy0, "", ""},
      {0x8C, copy1, copy0, "sn", "ABC123"},
      {0x8F, copy1, copy0, "bootargs", "console=ttyAMA0"},
      {0x84, copy1, "", "chipinfo", "XQR41J7302TB200F0330P00070000000"},
      {0x88, "", copy1, "fs2", "name:fs2\tver:0x2d07004f\tsize:2048\tdate:0x07e5091b "},
      {0x9C, copy1, copy1, "ipaddr", "10.0.0.2"},
      {0x80, "", "", "bootdelay", "3"},
      {0x8C, env_copy_start(dup, 7), env_copy_start(dup, 8), "bootcmd", "x"},
      {0x6C, copy1, copy0, "", ""},
      {0x0D, copy1, copy0, "", ""},
  };
  for (const auto& r : rows) {
    // One control byte, then the four fields in the framing of split_fields. An empty field still
    // takes its two length bytes, so later fields keep their places.
    seeds.push_back(std::string(1, static_cast<char>(r.control)) + join_fields({r.a, r.b, r.name, r.value}));
  }
  return seeds;
}

// Well-formed records first, then edge cases: a name alone, spaces for tabs with the largest
// 32-bit values, a 36-character name, a misspelled key, and a version of nine hex digits with a
// negative size and an empty date.
std::vector<std::string> records() {
  return {
      "name:fs2\tver:0x2d07004f\tsize:2048\tdate:0x07e5091b ",
      "name:uboot\tver:0x01020500\tsize:131072\tdate:0x07E50301 ",
      "name:ker1\t",
      "name: ai   ver:0xFFFFFFFF size:4294967295 date:0x0",
      "name:abcdefghijklmnopqrstuvwxyz0123456789\tver:0x1\tsize:1\tdate:0x1 ",
      "nam:fs1\tver:0x1",
      "name:fs1\tver:0x123456789\tsize:-1\tdate:0x ",
      "",
  };
}

// Joins arguments with one zero byte between them and none at the end: "-N" and "X" become the
// four bytes - N 0 X.
std::string words(const std::vector<std::string>& w) {
  std::string s;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i != 0) s.push_back('\0');
    s += w[i];
  }
  return s;
}

// The setter entries list their first two bytes as characters because a string built from a
// literal would stop at the '\x00'.
std::vector<std::string> command_lines() {
  return {
      words({"-v"}),
      words({"--show"}),
      words({"--help", "-N", "X"}),
      words({"-N", "0123456789012345678901234567890123456789"}),
      words({"-D", "300"}),
      words({"-D", "-1", "--delay=0x1f"}),
      words({"-C", "a", "--bootcmd", "b"}),
      words({"--bogus", "-N", "X"}),
      words({"-S", "3", "-N", "X"}),
      words({"-S", "2"}),
      words({"--sys", "1"}),
      words({"--wifi0_m", "x"}),
      words({"--auto_boot", "1", "--auto_dl", "0", "--pri_addr", "0x1000", "--pri_file", "f"}),
      words({"--serverip", "1.2.3.4", "-E", "00:11:22:33:44:55", "--eth0_ip", "1.2.3.5", "--eth0_mask", "255.0.0.0",
             "--eth0_gw", "1.2.3.1", "-W", "aa", "--wifi0_ip", "a", "--wifi0_mask", "b", "--wifi0_gw", "c"}),
      words({"-l", "/dev/shm/updateFM.bin"}),
      words({"-a", "-u", "img"}),
      words({"one", "two", "-u"}),
      words({"-?"}),
      words({"--", "-v"}),
      words({"-vvvvvD3", "-vN", "x"}),
      // One setter (first byte 0xFF): the setter's index, then its value.
      std::string{'\xFF', '\x00'} + "1.2.3.4",
      std::string{'\xFF', '\x01'} + "00:11:22:33:44:55",
      std::string{'\xFF', '\x03'} + "a=b",
      std::string{'\xFF', '\x05'},
      std::string{'\xFF', '\x09'} + std::string(600, 'x'),
      std::string{'\xFF', '\x0a'} + "nand read 0x82000000 ker2;bootm 0x82000000",
  };
}

std::vector<std::string> mtd_tables() {
  std::string table = "dev:    size   erasesize  name\n";
  for (int i = 0; i < kPartCount; ++i) {
    char line[80];
    // Each line gives 8 MiB with 128 KiB erase blocks, in the column layout add_camera also uses.
    snprintf(line, sizeof line, "mtd%d: 00800000 00020000 \"%s\"\n", i, kPartNames[i]);
    table += line;
  }
  // After the full table come a single partition, one name on two devices, an overlong device name
  // followed by a line without a colon, and an empty file.
  return {
      table,
      "dev:    size   erasesize  name\nmtd5: 00800000 00020000 \"fs1\"\n",
      "mtd3: 1 2 \"ker1\"\nmtd4: 1 2 \"ker1\"\n",
      "averyveryveryveryverylongdevicename: 1 2 \"uboot\"\nnocolon \"env1\"\n",
      "",
  };
}

// The entry with the embedded zero is joined from parts, since a literal would end there. Its text
// up to the zero stops at "ubi.mtd=fs", before any bank digit.
std::vector<std::string> command_line_texts() {
  return {
      "mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc\n",
      "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs\n",
      "ubi.mtd=fs2 ubi.mtd=fs1",
      "root=/dev/nfs nfsroot=10.0.0.1:/srv ip=dhcp",
      std::string("ubi.mtd=fs") + '\0' + "2 ubi.mtd=fs2",
      "",
  };
}

std::vector<std::string> floor_files() {
  return {"45.7.0.80\n", "0.0.0.0", "255.255.255.255\n", "45.07.0.80\n", "45.7.0.256", "45.7.0.80\r\n", "", "45.7.0"};
}

std::vector<std::string> mount_tables() {
  // Each seed puts the target's busy count in front of the table: 0, 1, or 0xff for a mount that
  // stays busy. Later rows place /mnt/nand4x ahead of the real mount point and use \040, the
  // table's escape for a space.
  const std::string base = "rootfs / rootfs rw 0 0\nproc /proc proc rw 0 0\nubi1:ai /mnt/nand4 ubifs rw,relatime 0 0\n";
  return {
      std::string(1, '\0') + base,
      std::string(1, '\1') + base,
      std::string(1, '\xff') + base,
      std::string(1, '\0') + "rootfs / rootfs rw 0 0\n",
      std::string(1, '\0') + "a /mnt/nand4x b c 0 0\nd /mnt/nand4 e f 0 0\n",
      std::string(1, '\0') + "a\\040b /mnt/nand\\0404 x y 0 0\n",
  };
}

// The argument order is the field order fuzz_product reads, package at index 0 to eeprom at 6. All
// are strings, so a swap would compile and silently feed the wrong source.
std::string product_seed(uint8_t control, const std::string& package, const std::string& chipinfo,
                         const std::string& fs1, const std::string& fs2, const std::string& uboot,
                         const std::string& sensor, const std::string& eeprom) {
  return std::string(1, static_cast<char>(control)) + join_fields({package, chipinfo, fs1, fs2, uboot, sensor, eeprom});
}

std::vector<std::string> product_inputs() {
  const std::string header = build(small_release()).substr(0, 2048);
  MkPackage old = small_release();
  old.slots[SLOT_FS].version = 0x2D07004D;  // 45.7.0.77
  const std::string old_header = build(old).substr(0, 2048);
  const std::string code = "XQR41J7302TB200F0330P00070000000";
  std::string ai_code = code;
  // Codes have 32 characters, as many as the EEPROM bytes. This turns "0330P" into "0334P" and
  // leaves every other position alone.
  ai_code[19] = '4';
  std::string lancer = code;
  lancer[6] = '6';
  lancer[7] = '1';
  lancer[16] = 'X';
  const std::string fs1 = "name:fs1\tver:0x2d07004f\tsize:2048\tdate:0x07e5091b ";
  const std::string fs2 = "name:fs2\tver:0x2c07004f\tsize:2048\tdate:0x07e5091b ";
  const std::string uboot = "name:uboot\tver:0x01020500\tsize:131072\tdate:0x07e50301 ";
  // The first argument holds the control bits. 0x41 puts chipinfo in the environment and creates
  // the sensor file; 0x05 adds libvinlpr.so, as 0x04 is the first library's bit; 0x00 leaves the
  // code to the EEPROM. Replacing characters 26 and 27 by "20" keeps the code at 32.
  return {
      product_seed(0x01, header, code, fs1, fs2, uboot, "", ""),
      product_seed(0x41, old_header, code, fs1, fs2, uboot, "imx334\n", ""),
      product_seed(0x05, header, ai_code, fs1, fs2, uboot, "", ""),
      product_seed(0x21, header, ai_code.substr(0, 26) + "20" + ai_code.substr(28), fs1, fs2, uboot, "", ""),
      product_seed(0x11, header, "", fs1, fs2, uboot, "", ""),
      product_seed(0x01, old_header, lancer, fs2, fs1, uboot, "", ""),
      product_seed(0x00, header, "", fs1, fs2, uboot, "", code),
      product_seed(0x02, header, "", "", "", "", "imx", ""),
      product_seed(0x80, header, "", "", "", "", "", code),
      product_seed(0x01, header.substr(0, 100), code, fs1, fs2, uboot, "", ""),
  };
}

// Signed packages, with the keys of seeds 1 and 2 that fuzz_signature
// trusts, and pieces of their trailers.
std::vector<std::string> signed_packages() {
  // Needed before any key is made. Only a negative result is failure; 1 means the library was
  // already initialised.
  if (sodium_init() < 0) exit(1);
  FakePlatform fake;
  std::vector<std::string> seeds;
  const std::string plain = build(small_release());
  MkPackage bare;
  MkPackage large = small_release();  // a kernel across the check's 32 KiB reads
  large.slots[SLOT_KER] = slot(70000, 3, 0x2D07004F, 0x07E5040C);
  // Three packages with two keys give 6 signed files; key 1 adds a bare trailer and a key text for
  // each package, and the unsigned one at the end makes 13 seeds.
  for (const std::string& package : {plain, build(bare), build(large)}) {
    for (uint8_t k = 1; k <= 2; ++k) {
      uint8_t seed[crypto_sign_SEEDBYTES];
      uint8_t pk[kSigPublicKeySize];
      uint8_t sk[kSigSecretKeySize];
      // Must match the k + 1 fill in fuzz_signature, where k starts at 0; otherwise these
      // signatures fit neither trusted key.
      memset(seed, k, sizeof seed);
      crypto_sign_seed_keypair(pk, sk, seed);
      fake.write_file("/tmp/p", package);
      const int fd = fake.open("/tmp/p", O_RDONLY, 0);
      uint8_t raw[kSigTrailerSize];
      // The signature covers the whole package and the trailer is appended after it, so the target
      // finds the signed length as file size minus kSigTrailerSize.
      if (fd < 0 || upfw_signature_create(fake, fd, package.size(), sk, raw) != SignatureError::kNone) exit(1);
      fake.close(fd);
      seeds.push_back(package + std::string(reinterpret_cast<char*>(raw), sizeof raw));
      if (k == 1) {
        seeds.push_back(std::string(reinterpret_cast<char*>(raw), sizeof raw));
        char text[kKeyFileMaxSize];
        upfw_public_key_format(pk, text, sizeof text);
        seeds.push_back(text);
      }
    }
  }
  seeds.push_back(plain);
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  if (!make_dir(g_out)) {
    perror(g_out.c_str());
    return 1;
  }
  // The first argument names the folder under OUT_DIR. Lists are built and written one at a time,
  // so a failure leaves the earlier folders filled.
  write_seeds("package", packages());
  write_seeds("signature", signed_packages());
  write_seeds("install", install_packages());
  write_seeds("env", env_images());
  write_seeds("part_record", records());
  write_seeds("options", command_lines());
  write_seeds("proc_mtd", mtd_tables());
  write_seeds("proc_cmdline", command_line_texts());
  write_seeds("proc_mounts", mount_tables());
  write_seeds("version_floor", floor_files());
  write_seeds("product", product_inputs());
  return 0;
}
