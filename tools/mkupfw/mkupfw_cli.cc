// The mkupfw command: argument handling, reading the component files and
// writing the package. Kept apart from main() so the tests can run it.
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/version.h"
#include "common/words.h"
#include "mkupfw.h"

namespace {

// The steps below hand these values straight up to the process exit status. A step that returns
// kExitFailed has already printed its message, so callers pass the status on without printing
// again.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// Written with fputs, so a percent sign here needs no escaping. The slot names, the padding units
// and the accepted option forms are spelled out by hand and have to be changed together with the
// code that implements them.
const char kUsage[] =
    "Usage: mkupfw -o FILE [-m MASK] [-s DESC]... [-k SECRET_KEY]\n"
    "       mkupfw --sign PACKAGE -k SECRET_KEY [-o FILE]\n"
    "       mkupfw --verify PACKAGE -k PUBLIC_KEY [-k PUBLIC_KEY]...\n"
    "       mkupfw --keygen NAME\n"
    "       mkupfw --inspect PACKAGE [-k PUBLIC_KEY]... [--json]\n"
    "              [--product CODE --memory 1G|512M [--ai-library FILE]\n"
    "               [--installed A.B.C.D] [--sensor NAME] [--min-version A.B.C.D]]\n"
    "       mkupfw --help | --version\n"
    "Builds, signs and checks upgrade packages (upfw images) for the update tool.\n"
    "\n"
    "  -o, --output FILE   write the package to FILE; it appears only when complete\n"
    "  -m, --ai-mask MASK  AI mask (bit n serves AI variant n), default 0\n"
    "  -s, --slot DESC     one slot, each slot at most once; DESC is\n"
    "                        SLOT[=FILE][,version=A.B.C.D][,date=YEAR/MONTH/DAY]\n"
    "                            [,addr=NUMBER][,flag=NUMBER]\n"
    "                      SLOT is cmd, bld, ker, fs, tool, bld2 or ai; without FILE,\n"
    "                      or with an empty FILE, the slot carries no data\n"
    "  -k, --key FILE      secret key to sign with (building, --sign), or public\n"
    "                      key to check against (--verify, --inspect; may be\n"
    "                      repeated)\n"
    "      --sign PACKAGE  sign an existing package, replacing an earlier\n"
    "                      signature; written to -o FILE, or in place\n"
    "      --verify PACKAGE  check the package's signature and name the key\n"
    "      --keygen NAME   make a key pair: NAME.key (secret, mode 0600) and\n"
    "                      NAME.pub (public, for the cameras' /etc/upfw/keys)\n"
    "      --inspect PACKAGE  show the header, prove every CRC-32, name the\n"
    "                      signing key (checked with -k) and warn about what a\n"
    "                      camera would refuse; the package is only read\n"
    "      --json          with --inspect: the report as JSON\n"
    "\n"
    "  With --inspect, a camera to judge the package for; the report ends with\n"
    "  the verdict of that camera's own checks (signature with -k, version floor,\n"
    "  compatibility, integrity, content), naming the check and the result:\n"
    "      --product CODE  the camera's product code (chipinfo), up to 32 characters\n"
    "      --memory SIZE   its memory: 1G (the 1 GiB board) or 512M\n"
    "      --ai-library FILE  an AI library it carries in /opt/app/libs (e.g.\n"
    "                      libvinlpr.so); default none\n"
    "      --installed VERSION  the firmware in its root filesystem bank; default\n"
    "                      one of the package's CPU family\n"
    "      --sensor NAME   its image sensor (e.g. imx334); default none\n"
    "      --min-version VERSION  its version floor; default none\n"
    "  -h, --help          show this text\n"
    "      --version       show the version\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x. All seven slots are named in\n"
    "the header; a slot not given carries no data and version 0.0.0.0. Data\n"
    "follow the header back to back in slot order, each padded with 0xFF to a\n"
    "multiple of 2048 bytes (131072 for bld and bld2).\n"
    "\n"
    "Example (update: the installer for the camera, an ARM program):\n"
    "  mkupfw -o updateFM.bin -m 0x11 -s cmd=update,version=1.0.0.3,date=2021/4/22 \\\n"
    "    -s bld,date=2021/4/23 \\\n"
    "    -s ker=uImage,version=45.7.0.79,date=2021/4/22,addr=0x82000000 \\\n"
    "    -s fs=rootfs.ubi,version=45.7.0.79,date=2021/4/22 -s tool,version=1.0.0.0\n"
    "  mkupfw --keygen release && mkupfw --sign updateFM.bin -k release.key\n"
    "  mkupfw --verify updateFM.bin -k release.pub\n"
    "  mkupfw --inspect updateFM.bin -k release.pub\n"
    "  mkupfw --inspect updateFM.bin --product XQR41J7302TB200F0334P00070100000 \\\n"
    "    --memory 1G\n";

// Filled by parse_args and judged as a whole by check_modes. An empty string means the option was
// not given; this works because parse_args refuses empty values for the options stored in these
// strings.
struct Request {
  std::string output;
  std::string keygen;   // --keygen NAME
  std::string sign;     // --sign PACKAGE
  std::string verify;   // --verify PACKAGE
  std::string inspect;  // --inspect PACKAGE
  bool json = false;
  MkCamera camera;
  // Set even by a single camera option, so that check_modes can demand product and memory, and
  // mkupfw_main knows whether to pass the camera or a null pointer.
  bool describing = false;  // a camera option given
  // Files in command-line order. The mode decides what they are: one secret key for building and
  // signing, public keys for verifying and inspecting.
  std::vector<std::string> keys;
  // Kept apart from the package because "-m 0" leaves the mask at its default, yet must still
  // clash with the other modes.
  bool building = false;  // -m or -s given
  MkPackage package;
  // Indexed like package.slots. Parsing stores just the path; the bytes are loaded after the whole
  // command line and the file sizes have been accepted.
  std::string files[kUpfwEntryCount];  // "" when the slot has no file
  // Marks slots already described, including those without a file, which an empty path in files
  // could not tell from slots not mentioned.
  bool given[kUpfwEntryCount] = {};
};

// Returns the failure status so that a caller can print and leave in one statement.
int fail(const std::string& text) {
  fprintf(stderr, "mkupfw: %s\n", text.c_str());
  return kExitFailed;
}

// For a wrongly composed command line: same status as fail(), plus the hint at the help text.
// Malformed values mostly go through fail() instead.
int usage_error(const std::string& text) {
  fprintf(stderr, "mkupfw: %s\nTry 'mkupfw --help'.\n", text.c_str());
  return kExitFailed;
}

// Decimal, or hexadecimal after "0x"; the whole text, at most max.
bool parse_number(const std::string& text, uint64_t max, uint64_t* out) {
  size_t i = 0;
  unsigned base = 10;
  // A bare "0x" has size 2 and stays decimal, where the 'x' is then refused as a digit. A leading
  // zero does not mean octal: "010" is ten.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  // Refuses the empty text, which would otherwise pass the loop untouched and count as 0.
  if (i >= text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      // Signs, blanks and trailing characters end up here too, so "-1" and "5 " are refused.
      return false;
    }
    // Tested before multiplying, so v * base + digit can neither wrap nor exceed max. With max
    // 4294967295 and v 429496729, digit 5 passes, as (max - 5) / 10 is 429496729; digit 6 gives
    // 429496728 and is refused.
    if (v > (max - digit) / base) return false;
    v = v * base + digit;
  }
  *out = v;
  // The result is stored at the very end, so a refused text leaves the caller's number as it was.
  return true;
}

// Exact, case-sensitive match. The index is the slot's position in the header entries and in the
// arrays of Request; -1 stands for an unknown name.
int slot_index(const std::string& name) {
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    if (name == kSlotNames[i]) return i;
  }
  return -1;
}

// One "key=value" item of a slot description into the slot's entry fields.
int apply_item(const std::string& slot, const std::string& item, MkSlot* s) {
  // Splits at the first '='. Without one, find gives npos and key becomes the whole item, which is
  // then refused below before key is looked at.
  const size_t eq = item.find('=');
  const std::string key = item.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
  const std::string where = "slot " + slot + ": ";
  if (eq == std::string::npos) return usage_error(where + "'" + item + "' is not KEY=VALUE");
  uint64_t n = 0;
  if (key == "version") {
    if (!parse_version(value.c_str(), &s->version)) {
      return fail(where + "malformed version '" + value + "' (want A.B.C.D, each 0 to 255)");
    }
  } else if (key == "date") {
    if (!parse_date(value.c_str(), &s->date)) {
      return fail(where + "malformed date '" + value + "' (want YEAR/MONTH/DAY)");
    }
  } else if (key == "addr" || key == "flag") {
    // The UINT32_MAX limit makes the narrowing cast below lossless. An empty value, as in "addr=",
    // is refused by parse_number. When a key is repeated within one description, the later value
    // replaces the earlier.
    if (!parse_number(value, UINT32_MAX, &n)) {
      return fail(where + "malformed " + key + " '" + value + "' (want a 32-bit number)");
    }
    (key == "addr" ? s->addr : s->flag) = static_cast<uint32_t>(n);
  } else {
    return usage_error(where + "unknown key '" + key + "'");
  }
  return kExitOk;
}

// "SLOT[=FILE][,key=value]..." into the request.
int parse_slot(const std::string& desc, Request* r) {
  // Splits at every comma, with no way to quote one: a file name containing a comma is cut there.
  // "ker=uImage,addr=0x10" becomes "ker=uImage" and "addr=0x10".
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = desc.find(',', start);
    // For the last item comma is npos, and the oversized length makes substr take the rest of the
    // text. An empty description still yields one empty item, so items[0] exists.
    items.push_back(desc.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The first '=' ends the slot name, so further ones belong to the file name: "fs=a=b" names the
  // file "a=b".
  const size_t eq = items[0].find('=');
  const std::string name = items[0].substr(0, eq);
  const int slot = slot_index(name);
  if (slot < 0) return usage_error("unknown slot '" + name + "' (cmd, bld, ker, fs, tool, bld2 or ai)");
  // Must precede the assignments below; otherwise a second description would silently mix with the
  // fields of the first.
  if (r->given[slot]) return usage_error("slot " + name + " given twice");
  r->given[slot] = true;
  if (eq != std::string::npos) {
    r->files[slot] = items[0].substr(eq + 1);
    if (r->files[slot].empty()) return usage_error("slot " + name + ": empty file name");
  }
  // Starts at 1 because item 0 was the slot and its file. A trailing comma leaves an empty item,
  // which apply_item refuses as not KEY=VALUE.
  for (size_t i = 1; i < items.size(); ++i) {
    const int rc = apply_item(name, items[i], &r->package.slots[slot]);
    if (rc != kExitOk) return rc;
  }
  return kExitOk;
}

// Matches "-x VALUE", "--long VALUE" and "--long=VALUE"; advances *i past
// what it used. 1 when matched (value set), 0 when not this option, -1 when
// the value is missing.
int option_value(int argc, char** argv, int* i, const char* short_name, const char* long_name, std::string* value) {
  // A copy of the argument as typed, taken before *i can move.
  const std::string arg = argv[*i];
  const std::string long_eq = std::string(long_name) + "=";
  // Including the '=' in the prefix keeps a longer option from matching a shorter one. "--output="
  // matches with an empty value, so callers that need text test for that themselves.
  if (arg.compare(0, long_eq.size(), long_eq) == 0) {
    *value = arg.substr(long_eq.size());
    return 1;
  }
  if (arg != short_name && arg != long_name) return 0;
  // The following argument is taken whatever it looks like: "-o -k" sets the output to "-k". A
  // value is missing only at the end of the command line.
  if (*i + 1 >= argc) return -1;
  *value = argv[++*i];
  return 1;
}

// A version option's value into *out; kExitOk or the refusal.
int camera_version(const std::string& option, const std::string& value, std::optional<uint32_t>* out) {
  // Parsed into a local first, so *out gains a value only from a well-formed version and otherwise
  // keeps its earlier state.
  uint32_t v = 0;
  if (!parse_version(value.c_str(), &v)) {
    return fail("malformed " + option + " '" + value + "' (want A.B.C.D, each 0 to 255)");
  }
  *out = v;
  return kExitOk;
}

// Turns the exit status of a printed refusal into -1. The conversion is needed because kExitFailed
// is 1, which camera_option's callers would read as "option taken".
int camera_refusal(int) { return -1; }
// A refusal of a camera option, already printed by fail() or usage_error().
int camera_refusal(const std::string& text) { return camera_refusal(fail(text)); }

// The options that describe a camera to the inspector. 1 when one was
// taken, 0 when argv[*i] is none of them, -1 after a refusal was printed.
int camera_option(int argc, char** argv, int* i, Request* r) {
  // Long options without a short form; each name is passed to option_value for both. Adding one
  // here also needs a branch below, since the last branch treats the remaining names as versions.
  static const char* const kOptions[] = {"--product",   "--memory", "--ai-library",
                                         "--installed", "--sensor", "--min-version"};
  const std::string arg = argv[*i];
  for (const char* name : kOptions) {
    std::string value;
    const int m = option_value(argc, argv, i, name, name, &value);
    if (m == 0) continue;
    // The name from the table, because arg may carry "=VALUE" and would then match none of the
    // comparisons below.
    const std::string option = name;
    // Refuses an empty value as well, so an empty string in the camera keeps meaning that the
    // option was not given.
    if (m < 0 || value.empty()) return camera_refusal(usage_error("option " + arg + " needs a value"));
    // Set before the value is checked; harmless for a refused value, as the run then ends before
    // the request is used.
    r->describing = true;
    MkCamera& c = r->camera;
    if (option == "--product") {
      if (!mkupfw_product_code_valid(value)) {
        return camera_refusal("malformed product code '" + value + "' (want 1 to 32 printable characters, no blank)");
      }
      c.product = value;
    } else if (option == "--memory") {
      if (value != "1G" && value != "512M") return camera_refusal("malformed memory '" + value + "' (want 1G or 512M)");
      c.memory = value;
    } else if (option == "--ai-library") {
      // The value is a bare file name, so anything with a slash is refused, and so are the two
      // directory names that contain none.
      if (value.find('/') != std::string::npos || value == "." || value == "..") {
        return camera_refusal("malformed AI library '" + value + "' (want a file name in /opt/app/libs)");
      }
      c.ai_library = value;
    } else if (option == "--sensor") {
      if (value.find('\n') != std::string::npos) return camera_refusal("malformed sensor '" + value + "'");
      // Left for --installed and --min-version, which share one parser and differ in the field
      // they fill. camera_version has printed its own refusal, hence the plain -1.
      c.sensor = value;
    } else if (camera_version(option, value, option == "--installed" ? &c.installed : &c.min_version) != kExitOk) {
      return -1;
    }
    return 1;
  }
  return 0;
}

// One of the modes, with what it needs and nothing it would ignore.
int check_modes(const Request& r) {
  // Each negation yields 0 or 1, so the sum counts the modes given. --inspect is left out of it
  // and tested on its own below; building is what remains when none is named.
  const int modes = !r.keygen.empty() + !r.sign.empty() + !r.verify.empty();
  if (modes > 1) return usage_error("--keygen, --sign and --verify exclude each other");
  if (!r.inspect.empty()) {
    if (modes > 0 || r.building || !r.output.empty())
      return usage_error("--inspect takes only a package, public keys and --json");
    // Either both or no camera at all: an option such as --sensor by itself does not describe a
    // camera that could be judged.
    if (r.describing && (r.camera.product.empty() || r.camera.memory.empty()))
      return usage_error("a camera needs its product code and memory (--product CODE --memory 1G|512M)");
    return kExitOk;
  }
  // Inspecting has returned by now, so options that serve it alone are refused here for the
  // remaining modes.
  if (r.describing) return usage_error("--product, --memory and the camera's other options go with --inspect only");
  if (r.json) return usage_error("--json goes with --inspect only");
  if (!r.keygen.empty()) {
    if (r.building || !r.output.empty() || !r.keys.empty()) return usage_error("--keygen takes only a name");
    return kExitOk;
  }
  if (!r.verify.empty()) {
    if (r.building || !r.output.empty()) return usage_error("--verify takes only a package and public keys");
    if (r.keys.empty()) return usage_error("--verify needs a public key (-k FILE)");
    return kExitOk;
  }
  // Reached for signing and building, which use keys[0]; a second key would be ignored. Verifying
  // has returned above and may have several.
  if (r.keys.size() > 1) return usage_error("sign with one secret key (-k FILE) only");
  if (!r.sign.empty()) {
    if (r.building) return usage_error("--sign signs an existing package: no -s or -m");
    if (r.keys.empty()) return usage_error("--sign needs a secret key (-k FILE)");
    return kExitOk;
  }
  // Building needs nothing but the output: "-o FILE" alone passes and makes a package whose seven
  // slots carry no data.
  if (r.output.empty()) return usage_error("no output file given (-o FILE)");
  return kExitOk;
}

// The printed file names repeat the suffixes that mkupfw_keygen appends to the name, so the two
// have to stay in step.
int keygen(const Request& r) {
  std::string id;
  std::string error;
  if (mkupfw_keygen(r.keygen, &id, &error) != 0) return fail(error);
  printf("key %s: secret key %s.key, public key %s.pub\n", id.c_str(), r.keygen.c_str(), r.keygen.c_str());
  return kExitOk;
}

int verify(const Request& r) {
  // Zeroed so that count starts at 0 and the unused entries hold defined bytes.
  UpfwKeyRing ring;
  memset(&ring, 0, sizeof ring);
  std::string error;
  for (const std::string& path : r.keys) {
    // Comes before the read, which writes directly into the ring's next entry; testing afterwards
    // would be one key too late.
    if (ring.count == kMaxTrustedKeys) return fail("more than " + std::to_string(kMaxTrustedKeys) + " keys");
    if (mkupfw_read_public_key(path, &ring.keys[ring.count], &error) != 0) return fail(error);
    // Keys are added without gaps in command-line order, so an index into the ring is also an
    // index into r.keys. The success message relies on this to name the signer's file.
    ++ring.count;
  }
  int signer = -1;
  if (mkupfw_verify_file(r.verify, ring, &signer, &error) != 0) return fail(error);
  char id[kKeyIdTextSize];
  upfw_key_id_text(ring.keys[signer].id, id);
  printf("%s: good signature by key %s (%s)\n", r.verify.c_str(), id, r.keys[static_cast<size_t>(signer)].c_str());
  return kExitOk;
}

// Reads the secret key for signing; cleared by the caller.
int secret_key(const Request& r, uint8_t key[kSigSecretKeySize]) {
  // Uses keys[0] without a test: sign() is reached after check_modes has demanded a key, and
  // mkupfw_main calls this only when keys is not empty.
  std::string error;
  if (mkupfw_read_secret_key(r.keys[0], key, &error) != 0) return fail(error);
  return kExitOk;
}

int sign(const Request& r) {
  uint8_t key[kSigSecretKeySize];
  int rc = secret_key(r, key);
  if (rc != kExitOk) return rc;
  std::string error;
  // Without -o the package is its own target. The failure is kept in rc instead of returned, so
  // that the key is cleared on this path too.
  if (mkupfw_sign_file(r.sign, r.output.empty() ? r.sign : r.output, key, &error) != 0) rc = fail(error);
  // sodium_memzero rather than memset, since a compiler may drop a plain memset of an array that
  // is not read again.
  sodium_memzero(key, sizeof key);
  return rc;
}

// What a run that only informs shows.
enum class Info { kNone, kHelp, kVersion };

// Reads the command line. kExitOk with *info set for --help and --version.
int parse_args(int argc, char** argv, Request* r, Info* info) {
  *info = Info::kNone;
  // The index is advanced inside option_value as well, when an option's value is a separate
  // argument.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Ends parsing at once: later arguments are not looked at and check_modes does not run, so
    // "--help" works beside an incomplete command. A mistake earlier on the line is still reported
    // first.
    if (arg == "-h" || arg == "--help") {
      *info = Info::kHelp;
      return kExitOk;
    }
    if (arg == "--version") {
      *info = Info::kVersion;
      return kExitOk;
    }
    std::string value;
    int m;
    // A missing value gives -1, which is nonzero too, so each branch is entered for it and has to
    // test m < 0. The chain stops at the first match, before another test could advance i again.
    if ((m = option_value(argc, argv, &i, "-o", "--output", &value)) != 0) {
      if (m < 0 || value.empty()) return usage_error("option " + arg + " needs a file name");
      r->output = value;
    } else if ((m = option_value(argc, argv, &i, "-k", "--key", &value)) != 0) {
      if (m < 0 || value.empty()) return usage_error("option " + arg + " needs a key file");
      r->keys.push_back(value);
    } else if ((m = option_value(argc, argv, &i, "--keygen", "--keygen", &value)) != 0) {
      if (m < 0 || value.empty()) return usage_error("option " + arg + " needs a name");
      r->keygen = value;
    } else if ((m = option_value(argc, argv, &i, "--sign", "--sign", &value)) != 0) {
      if (m < 0 || value.empty()) return usage_error("option " + arg + " needs a package");
      r->sign = value;
    } else if ((m = option_value(argc, argv, &i, "--verify", "--verify", &value)) != 0) {
      if (m < 0 || value.empty()) return usage_error("option " + arg + " needs a package");
      r->verify = value;
    } else if ((m = option_value(argc, argv, &i, "--inspect", "--inspect", &value)) != 0) {
      // "--inspect --json PACKAGE" reads as "--inspect PACKAGE --json".
      if (m > 0 && arg == "--inspect" && value == "--json" && i + 1 < argc) {
        // The first value was really the flag, so the next argument becomes the package.
        // "--inspect=--json" is excluded by the test on arg and names a package called "--json".
        r->json = true;
        value = argv[++i];
      }
      if (m < 0 || value.empty()) return usage_error("option " + arg + " needs a package");
      r->inspect = value;
    } else if ((m = camera_option(argc, argv, &i, r)) != 0) {
      // The refusal is already printed, so just the status remains to be returned.
      if (m < 0) return kExitFailed;
    } else if (arg == "--json") {
      r->json = true;
    } else if ((m = option_value(argc, argv, &i, "-m", "--ai-mask", &value)) != 0) {
      // An empty mask needs no test here, as parse_number refuses it; in the same way parse_slot
      // refuses an empty description as an unknown slot.
      if (m < 0) return usage_error("option " + arg + " needs a mask");
      r->building = true;
      if (!parse_number(value, UINT64_MAX, &r->package.ai_mask)) {
        return fail("malformed AI mask '" + value + "' (want a 64-bit number)");
      }
    } else if ((m = option_value(argc, argv, &i, "-s", "--slot", &value)) != 0) {
      if (m < 0) return usage_error("option " + arg + " needs a slot description");
      r->building = true;
      const int rc = parse_slot(value, r);
      if (rc != kExitOk) return rc;
    } else if (!arg.empty() && arg[0] == '-') {
      // A lone "-" lands here as well; it has no meaning as standard input or output.
      return usage_error("unknown option '" + arg + "'");
    } else {
      return usage_error("unexpected argument '" + arg + "'");
    }
  }
  // Combinations are judged after the loop, which makes the order of the options irrelevant: "-k"
  // may come before or after the mode it belongs to.
  return check_modes(*r);
}

// Sizes of the named files, so that a package too large for the header is
// refused before any file is read.
int check_sizes(const Request& r) {
  uint64_t sizes[kUpfwEntryCount] = {};
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    // Leaves the size at 0, which mkupfw_layout takes as a slot without data.
    if (r.files[i].empty()) continue;
    struct stat st;
    if (::stat(r.files[i].c_str(), &st) != 0) return fail("cannot read " + r.files[i] + ": " + strerror(errno));
    // For pipes and devices st_size does not tell how much a read will deliver, so the check would
    // prove nothing about them.
    if (!S_ISREG(st.st_mode)) return fail("cannot read " + r.files[i] + ": not a regular file");
    sizes[i] = static_cast<uint64_t>(st.st_size);
  }
  uint32_t offsets[kUpfwEntryCount];
  uint32_t padded[kUpfwEntryCount];
  std::string error;
  // Used for its verdict alone; the offsets are dropped. mkupfw_build computes the layout again
  // from the bytes actually read, so a file that changes size in between still gets a matching
  // header.
  if (mkupfw_layout(sizes, offsets, padded, &error) != 0) return fail(error);
  return kExitOk;
}

int read_file(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = ::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail("cannot read " + path + ": " + strerror(errno));
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. Both it
  // and errno are saved before fclose, which may change errno and ends the use of f.
  const bool bad = ferror(f) != 0;
  const int why = errno;
  fclose(f);
  if (bad) return fail("cannot read " + path + ": " + strerror(why));
  return kExitOk;
}

}  // namespace

int mkupfw_main(int argc, char** argv) {
  Request r;
  Info info = Info::kNone;
  int rc = parse_args(argc, argv, &r, &info);
  // Has to come before info is looked at and before r is used, since a refused command line leaves
  // the request half filled.
  if (rc != kExitOk) return rc;
  if (info == Info::kHelp) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  if (info == Info::kVersion) {
    printf("Kestranix mkupfw version: %s\n", kToolVersion);
    return kExitOk;
  }
  // check_modes has made the modes exclusive, so at most one of these tests holds and their order
  // does not matter. Falling through all four means building.
  if (!r.keygen.empty()) return keygen(r);
  if (!r.verify.empty()) return verify(r);
  // The report's result is the exit status as it stands; it prints its own reasons, so fail() is
  // not used here.
  if (!r.inspect.empty()) return mkupfw_report(r.inspect, r.keys, r.json, r.describing ? &r.camera : nullptr);
  if (!r.sign.empty()) return sign(r);
  // Keeps an oversized set of files from being loaded into memory before it is refused.
  if ((rc = check_sizes(r)) != kExitOk) return rc;
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    if (r.files[i].empty()) continue;
    std::vector<uint8_t> data;
    if ((rc = read_file(r.files[i], &data)) != kExitOk) return rc;
    // An empty file gives an empty vector, which mkupfw_build treats like no file: offset, size
    // and CRC-32 stay 0.
    r.package.slots[i].data = std::move(data);
  }
  uint8_t key[kSigSecretKeySize];
  // The key is read before anything is written, so an unreadable key file ends the run without
  // touching the output.
  if (!r.keys.empty() && (rc = secret_key(r, key)) != kExitOk) return rc;
  std::string error;
  // The null pointer asks for an unsigned package; key holds defined bytes only when a key file
  // was given.
  rc = mkupfw_write_file(r.package, r.output, &error, r.keys.empty() ? nullptr : key);
  // Done before rc is examined, so the key is wiped whether or not the package could be written.
  if (!r.keys.empty()) sodium_memzero(key, sizeof key);
  if (rc != 0) return fail(error);
  return kExitOk;
}
