/*
 * Builds firmware packages in memory, damages or adjusts them, and checks what mkupfw --inspect
 * says about them in its text report, its JSON document, its stderr and its exit status. The tests
 * start from base_package(), which can change the builder's input first. The finished bytes are
 * then edited, since much of what is tested is nothing the builder itself would write. The fixture
 * stores the image under /work, runs mkupfw_main() in-process with output captured, and returns an
 * Outcome. Most tests are tables of cases whose loop builds a fresh image per row, so rows do not
 * affect one another. An edit that touches component bytes or sizes must keep the CRC-32 in step
 * unless the mismatch is the point.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/words.h"
#include "mkupfw.h"
#include "package/signature.h"
#include "package/upfw.h"
#include "support/test_keys.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

// Dates are packed as year, month and day: 0x07E5 is 2021, 0x04 is April, 0x16 is 22. The two
// constants lie on either side of the bootloader date limit: the 22nd is refused on a 1 GiB board,
// the 23rd passes.
constexpr uint32_t kDate20210422 = 0x07E50416;
constexpr uint32_t kDate20210423 = 0x07E50417;
// As a multiple of the 2048-byte flash page, the gap shifts the root filesystem without changing
// its offset modulo the page size.
constexpr size_t kGapSize = 2048;
constexpr uint8_t kGapByte = 0xA5;

// The 52-byte header of a 32-bit ELF program: class, byte order, type and
// machine as given.
Bytes elf_header(uint8_t elf_class, uint8_t data, uint16_t type, uint16_t machine) {
  Bytes h(52, 0);
  h[0] = 0x7F;
  h[1] = 'E';
  h[2] = 'L';
  h[3] = 'F';
  h[4] = elf_class;
  h[5] = data;
  h[6] = 1;
  // Type and machine are two-byte fields stored in the byte order that data declares. Machine 40
  // becomes 0x28 0x00 when data is 1 and 0x00 0x28 when data is 2, so a header made here is
  // consistent with itself.
  const bool big = data == 2;
  h[16] = static_cast<uint8_t>(big ? type >> 8 : type);
  h[17] = static_cast<uint8_t>(big ? type : type >> 8);
  h[18] = static_cast<uint8_t>(big ? machine >> 8 : machine);
  h[19] = static_cast<uint8_t>(big ? machine : machine >> 8);
  return h;
}
// A 32-bit (1), little-endian (1) executable (type 2) for ARM (machine 40). The rejected variants
// in the Warnings table depart from these four values or from the byte that declares the order.
const Bytes kArmProgram = elf_header(1, 1, 2, 40);

// The image must hold a whole header. The result is a copy, so changing it leaves the image as it
// is; edit_header() is the way to write back.
UpfwHeader header_of(const Bytes& image) {
  UpfwHeader h;
  upfw_header_decode(image.data(), &h);
  return h;
}

// Decodes the header, lets edit change it and encodes it over the old one. Component bytes and the
// file's length stay untouched, so an edit that changes an offset or size has to set the matching
// CRC-32 itself.
void edit_header(Bytes* image, const std::function<void(UpfwHeader&)>& edit) {
  UpfwHeader h = header_of(*image);
  edit(h);
  upfw_header_encode(&h, image->data());
}

// A package as a release builds it: an ARM command, a bootloader date that
// every board takes, kernel and root filesystem, and a gap of kGapSize bytes
// between the kernel and the root filesystem that no entry covers.
Bytes base_package(const std::function<void(MkPackage&)>& adjust = nullptr) {
  MkPackage p;
  // Bits 0 and 4 are set, so cameras with AI variant 0 or 4 match. The camera verdict rows rely on
  // variant 1 being outside this mask.
  p.ai_mask = 0x11;
  p.slots[SLOT_CMD].data = kArmProgram;
  p.slots[SLOT_CMD].version = 0x01000003;
  // The slot gets a date but no data. The inspector judges this date even without a bootloader in
  // the package, so leaving it at 0 would add a bld bootloader_date warning to the tests that
  // expect none.
  p.slots[SLOT_BLD].date = kDate20210423;
  p.slots[SLOT_KER].data = Bytes(3000, 'k');
  // 0x2D07004F reads byte by byte as 45.7.0.79. The root filesystem carries the same version, and
  // tests on the version floor and the assumed installed firmware expect exactly this number.
  p.slots[SLOT_KER].version = 0x2D07004F;
  p.slots[SLOT_KER].addr = 0x82000000;
  p.slots[SLOT_FS].data = Bytes(2048, 'f');
  p.slots[SLOT_FS].version = 0x2D07004F;
  p.slots[SLOT_TOOL].version = 0x01000000;
  // Runs before the build, so the builder lays out, pads and checksums whatever adjust puts in. A
  // null function leaves the package as set above.
  if (adjust) adjust(p);
  Bytes image;
  std::string error;
  EXPECT_EQ(mkupfw_build(p, &image, &error), 0) << error;
  // The offset is taken before the insertion because the header still describes the old layout
  // afterwards. It marks both where the gap goes and which entries must move.
  const uint32_t fs_offset = header_of(image).entries[SLOT_FS].offset;
  image.insert(image.begin() + static_cast<std::ptrdiff_t>(fs_offset), kGapSize, kGapByte);
  edit_header(&image, [fs_offset](UpfwHeader& h) {
    for (UpfwEntry& e : h.entries) {
      // Entries at or behind the old root filesystem offset move up by the gap, while those in
      // front keep their place. The components' bytes are unchanged, so their CRC-32 values still
      // hold.
      if (upfw_entry_has_data(e) && e.offset >= fs_offset) e.offset += static_cast<uint32_t>(kGapSize);
    }
  });
  return image;
}

// Cuts the component of slot to size bytes, its CRC-32 taken again: what a
// builder that does not pad would write (the file ends with the last
// component's bytes, no padding after them).
void unpad(Bytes* image, int slot, uint32_t size) {
  const UpfwEntry before = header_of(*image).entries[slot];
  // Must be worked out from the old entry, before the header is edited. In a signed image the
  // trailer follows the last component, so this would be false and the file would keep its length.
  const bool last = static_cast<size_t>(before.offset) + before.size == image->size();
  edit_header(image, [&](UpfwHeader& h) {
    h.entries[slot].size = size;
    // Reads size bytes from the component's offset, so size must not reach past the end of the
    // image. Without the new checksum the report would show a CRC-32 failure in place of the page
    // warning under test.
    h.entries[slot].crc32 = crc32_update(0, image->data() + h.entries[slot].offset, size);
  });
  // A component in the middle keeps its bytes in the file. With the kernel cut to 3000 bytes, the
  // rest of its old range merely becomes a stretch that no entry covers, and later offsets stay
  // valid.
  if (last) image->resize(static_cast<size_t>(before.offset) + size);
}

// Takes the components of slots out of the header (no data), and their
// bytes off the end of the file when they were last.
void drop(Bytes* image, std::initializer_list<int> slots) {
  edit_header(image, [&](UpfwHeader& h) {
    // Version, date and checksum stay in the entry; just the offset and size go to zero. That lets
    // a test drop a component whose version it had set before.
    for (const int slot : slots) h.entries[slot].offset = h.entries[slot].size = 0;
  });
  // Starting at the header size keeps a whole header even if no component is left. The new end is
  // the furthest end of the remaining components, so dropping the root filesystem also takes the
  // gap in front of it.
  uint64_t end = kUpfwHeaderSize;
  for (const UpfwEntry& e : header_of(*image).entries) {
    if (upfw_entry_has_data(e)) end = std::max<uint64_t>(end, static_cast<uint64_t>(e.offset) + e.size);
  }
  image->resize(static_cast<size_t>(end));
}

// What one run of mkupfw printed and returned.
struct Outcome {
  int rc;
  std::string out;
  std::string err;
};

// Fixture on the test platform's fake filesystem. Names go through at() and key() to become host
// paths, since mkupfw_main() opens real paths, while put() writes by the fake's own path. Two
// public keys are laid out: release.pub belongs to the key the tests sign with, other.pub to one
// that signs nothing here.
class MkupfwInspectTest : public PlatformTest {
 protected:
  MkupfwInspectTest() {
    fake.write_file("/keys/release.pub", test_key(1).pub_file());
    fake.write_file("/keys/other.pub", test_key(2).pub_file());
  }
  // The report and its error messages repeat the path as given, so expected strings must be built
  // with this same function.
  std::string at(const std::string& name) { return fake.host_path("/work/" + name); }
  std::string key(const std::string& name) { return fake.host_path("/keys/" + name); }
  void put(const std::string& name, const Bytes& image) {
    fake.write_file("/work/" + name, std::string(image.begin(), image.end()));
  }
  // Takes words without the program name and adds it, as argv[0] is not an option.
  Outcome run(std::vector<std::string> words) {
    words.insert(words.begin(), "mkupfw");
    Args args(words);
    // The capture has to exist before mkupfw_main() runs and still be alive when out() and err()
    // are read for the result.
    OutputCapture cap;
    const int rc = mkupfw_main(args.argc(), args.argv());
    return {rc, cap.out(), cap.err()};
  }
  // The report in text and as JSON; both end the same way.
  void inspect(const std::string& name, const std::vector<std::string>& keys, Outcome* text, Json* doc) {
    // Runs the same arguments twice, the second time with --json, and requires the same exit
    // status and stderr from both. Results go out through pointers because gtest's ASSERT macros
    // need a function that returns void. A failed ASSERT here leaves this helper but not the
    // calling test.
    std::vector<std::string> words = {"--inspect", at(name)};
    for (const std::string& k : keys) {
      words.push_back("-k");
      words.push_back(key(k));
    }
    *text = run(words);
    words.push_back("--json");
    const Outcome json = run(words);
    EXPECT_EQ(json.rc, text->rc);
    EXPECT_EQ(json.err, text->err);
    *doc = Json::parse(json.out, nullptr, false);
    // Parsing was told not to throw, so output that is not JSON arrives as a discarded value and
    // the test can print the offending text.
    ASSERT_FALSE(doc->is_discarded()) << json.out;
  }
};

// Returns the lines that begin with head, in order and without their newline. A last line without
// a newline counts too, and a newline at the very end adds no empty line. Comparing the whole
// result with a list therefore also checks the number of such lines and their order.
std::vector<std::string> lines_starting(const std::string& text, const std::string& head) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind(head, 0) == 0) lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// A changed byte in a component, in the header or in a gap, signed or not,
// checked with the right key, a wrong key or none: the CRC-32 of each
// component, the signature's state and the exit status, the same in the
// text and in the JSON.
TEST_F(MkupfwInspectTest, IntegrityAndSignature) {
  // kComponent, kHeader, kGap and kTrailer each flip one bit, and kCut removes the last byte.
  // Unsigned rows show which of these the CRC-32 values notice: the header and the gap lie outside
  // every component, so changes there pass with exit status 0 unless a signature is checked.
  enum Change { kNone, kComponent, kHeader, kGap, kTrailer, kCut };
  struct Case {
    const char* what;
    bool sign;
    Change change;
    // No keys means the signature is described but not checked, so a signed package with a changed
    // header still exits 0. With several keys, one that matches is enough.
    std::vector<std::string> keys;
    int rc;
    int bad_slot;                // -1: every CRC-32 holds
    const char* state;           // "unsigned", "signed", "malformed"
    const char* signature_tail;  // after "Signature: " and the state's words
    const char* error;           // the failed check's reason, "" when none
  };
  // The key's identifier is not known when the rows are written, so they hold @id and fill() puts
  // the real one in.
  const std::string id = test_key(1).id_text();
  const Case cases[] = {
      {"intact, unsigned", false, kNone, {}, 0, -1, "unsigned", "", ""},
      {"intact, signed, no key", true, kNone, {}, 0, -1, "signed", ", not checked (no public key given)", ""},
      {"intact, signed, right key", true, kNone, {"release.pub"}, 0, -1, "signed", ", good (@release.pub)", ""},
      {"intact, signed, right key among others",
       true,
       kNone,
       {"other.pub", "release.pub"},
       0,
       -1,
       "signed",
       ", good (@release.pub)",
       ""},
      {"intact, signed, wrong key",
       true,
       kNone,
       {"other.pub"},
       1,
       -1,
       "signed",
       ", check FAILED: @unknown",
       "package signed by unknown key @id"},
      {"intact, unsigned, key asked",
       false,
       kNone,
       {"release.pub"},
       1,
       -1,
       "unsigned",
       ", check FAILED: package is not signed",
       "package is not signed"},
      {"component byte, unsigned", false, kComponent, {}, 1, SLOT_KER, "unsigned", "", ""},
      {"component byte, signed, right key",
       true,
       kComponent,
       {"release.pub"},
       1,
       SLOT_KER,
       "signed",
       ", check FAILED: bad signature (key @id)",
       "bad signature (key @id)"},
      {"header byte, unsigned", false, kHeader, {}, 0, -1, "unsigned", "", ""},
      {"header byte, signed, no key", true, kHeader, {}, 0, -1, "signed", ", not checked (no public key given)", ""},
      {"header byte, signed, right key",
       true,
       kHeader,
       {"release.pub"},
       1,
       -1,
       "signed",
       ", check FAILED: bad signature (key @id)",
       "bad signature (key @id)"},
      {"gap byte, unsigned", false, kGap, {}, 0, -1, "unsigned", "", ""},
      {"gap byte, signed, right key",
       true,
       kGap,
       {"release.pub"},
       1,
       -1,
       "signed",
       ", check FAILED: bad signature (key @id)",
       "bad signature (key @id)"},
      {"signature byte, right key",
       true,
       kTrailer,
       {"release.pub"},
       1,
       -1,
       "signed",
       ", check FAILED: bad signature (key @id)",
       "bad signature (key @id)"},
      {"cut inside the last component", false, kCut, {}, 1, SLOT_FS, "malformed", "", ""},
  };
  // The rows' placeholders: the key file, the key's identifier.
  auto fill = [&](std::string text) {
    for (const auto& [word, value] : {std::pair<std::string, std::string>{"@release.pub", key("release.pub")},
                                      {"@unknown", "package signed by unknown key " + id},
                                      {"@id", id}}) {
      // Replaces until the word is gone. This ends because no replacement contains the word it
      // stands for; a new placeholder has to keep to that or the loop would never finish.
      for (size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, word.size(), value);
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = base_package();
    // Offsets are read before signing and used after it, which works as long as signing leaves the
    // components where they are.
    const UpfwHeader h = header_of(image);
    // The root filesystem's offset already includes the gap, so going back kGapSize bytes gives
    // the gap's first byte.
    const uint32_t gap = h.entries[SLOT_FS].offset - static_cast<uint32_t>(kGapSize);
    // Signing comes before the damage. The other way round the signature would cover the changed
    // bytes and the checks with the right key would succeed.
    if (c.sign) image = signed_with(fake, image, test_key(1));
    if (c.change == kComponent) image[h.entries[SLOT_KER].offset + 100] ^= 0x01;
    // The version field of the root filesystem's entry changes, which no component's CRC-32
    // covers. Even if the new version drew a warning, the exit status would not change.
    if (c.change == kHeader) image[kUpfwEntrySize * SLOT_FS + kEntryVersionField] ^= 0x01;
    if (c.change == kGap) image[gap + 7] ^= 0x01;
    // The last byte of a signed image belongs to the signature trailer, so all components stay
    // intact and just the signature check can fail.
    if (c.change == kTrailer) image.back() ^= 0x01;
    // The root filesystem ends the unsigned file, so one missing byte leaves it incomplete. Its
    // CRC-32 fails, and the signature state becomes malformed because there is no place after the
    // last component where a trailer could start.
    if (c.change == kCut) image.resize(image.size() - 1);
    put("pkg.bin", image);

    Outcome text;
    Json doc;
    inspect("pkg.bin", c.keys, &text, &doc);
    EXPECT_EQ(text.rc, c.rc) << text.err;
    // The document's overall good must agree with the exit status, so a script may rely on either.
    EXPECT_EQ(doc["good"], c.rc == 0);

    // Every component with data, in the text and in the JSON.
    for (int slot : {SLOT_CMD, SLOT_KER, SLOT_FS}) {
      SCOPED_TRACE(kSlotNames[slot]);
      const bool good = slot != c.bad_slot;
      // The two leading blanks pick the component table and pass over the listing above it, which
      // starts names in the first column. The blank after the name keeps a name from matching a
      // longer one, as bld would match bld2.
      const std::vector<std::string> line = lines_starting(text.out, "  " + std::string(kSlotNames[slot]) + " ");
      ASSERT_EQ(line.size(), 1u) << text.out;
      EXPECT_EQ(line[0].find(" good") != std::string::npos, good) << line[0];
      EXPECT_EQ(line[0].find(" FAILED") != std::string::npos, !good) << line[0];
      EXPECT_EQ(doc["entries"][static_cast<size_t>(slot)]["crc_good"], good);
    }
    // The tool slot has a version but no data. Its entry must lack the crc_good field altogether,
    // since false would read as a failed check.
    EXPECT_EQ(doc["entries"][SLOT_TOOL].contains("crc_good"), false);
    if (c.bad_slot >= 0) {
      // The failure also goes to stderr with the package's path and the component's name, so it is
      // visible when stdout is sent elsewhere.
      EXPECT_NE(text.err.find("mkupfw: " + at("pkg.bin") + ": " + kSlotNames[c.bad_slot] + ": "), std::string::npos)
          << text.err;
    }

    // The signature.
    const Json& sig = doc["signature"];
    EXPECT_EQ(sig["state"], c.state);
    // A field of its own tells a signature that was not checked from one that failed; good and
    // error are about the check and are looked at here only when keys were given.
    EXPECT_EQ(sig["checked"], !c.keys.empty());
    std::string line = "Signature: ";
    if (std::string(c.state) == "signed") {
      line += "signed by key " + id;
      EXPECT_EQ(sig["key_id"], id);
    } else if (std::string(c.state) == "unsigned") {
      line += "not signed";
      EXPECT_FALSE(sig.contains("key_id"));
    } else {
      line += "no valid signature trailer (the file ends before its last component)";
    }
    line += fill(c.signature_tail);
    // Comparing against a list of one requires exactly one signature line in the report, matching
    // to the last character.
    EXPECT_EQ(lines_starting(text.out, "Signature: "), std::vector<std::string>{line});
    if (!c.keys.empty()) {
      EXPECT_EQ(sig["good"], std::string(c.error).empty());
      if (std::string(c.error).empty()) {
        // With several keys given, the document names the file that matched. In the row with
        // other.pub first, the answer must still be release.pub.
        EXPECT_EQ(sig["key"], key("release.pub"));
      }
    }
    if (*c.error != '\0') {
      EXPECT_EQ(sig["error"], fill(c.error));
      EXPECT_NE(text.err.find("signature check failed: " + fill(c.error)), std::string::npos) << text.err;
    } else {
      EXPECT_FALSE(sig.contains("error"));
    }
  }
}

// Warnings about what a camera refuses or trips over; they leave the exit
// status alone. The text's warning lines and the JSON's are the same.
TEST_F(MkupfwInspectTest, Warnings) {
  struct Case {
    const char* what;
    // adjust changes the builder's input, edit the finished bytes. Sizes that are not whole pages
    // and missing components need edit; contents, versions and dates go through adjust, so the
    // builder computes their checksums.
    std::function<void(MkPackage&)> adjust;
    std::function<void(Bytes*)> edit;
    std::vector<std::string> kinds;  // "slot kind", in the order given
  };
  const Case cases[] = {
      {"a release package", nullptr, nullptr, {}},
      {"kernel not in whole pages", nullptr, [](Bytes* b) { unpad(b, SLOT_KER, 3000); }, {"ker not_whole_pages"}},
      {"kernel in whole 1024-byte pages only",
       nullptr,
       [](Bytes* b) { unpad(b, SLOT_KER, 3072); },
       {"ker not_whole_pages"}},
      {"root filesystem not in whole pages",
       nullptr,
       [](Bytes* b) { unpad(b, SLOT_FS, 2047); },
       {"fs not_whole_pages"}},
      {"bootloaders and AI not in whole pages",
       [](MkPackage& p) {
         p.slots[SLOT_BLD].data = Bytes(10, 'b');
         p.slots[SLOT_BLD2].data = Bytes(10, 'c');
         p.slots[SLOT_AI].data = Bytes(10, 'a');
       },
       [](Bytes* b) {
         // Each size misses a page boundary in its own way: one byte short of 128 KiB, one byte
         // over a single page, and far less than a page. The later row with 4096 bytes shows that
         // whole 2048-byte pages suffice even for a bootloader.
         unpad(b, SLOT_BLD, 131072 - 1);
         unpad(b, SLOT_BLD2, 2048 + 1);
         unpad(b, SLOT_AI, 100);
       },
       {"bld not_whole_pages", "bld2 not_whole_pages", "ai not_whole_pages"}},
      {"bootloader in whole pages but not whole 128 KiB",
       [](MkPackage& p) { p.slots[SLOT_BLD].data = Bytes(10, 'b'); },
       [](Bytes* b) { unpad(b, SLOT_BLD, 4096); },
       {}},
      {"command and tool are not written to flash",
       [](MkPackage& p) { p.slots[SLOT_TOOL].data = Bytes(10, 't'); },
       [](Bytes* b) {
         // 1000 bytes is no whole page but still leaves the 52-byte ELF header intact, so neither
         // a page warning nor an executable warning may appear.
         unpad(b, SLOT_CMD, 1000);
         unpad(b, SLOT_TOOL, 10);
       },
       {}},
      {"command is a shell script",
       [](MkPackage& p) { p.slots[SLOT_CMD].data = Bytes{'#', '!', '/', 'b', 'i', 'n'}; },
       nullptr,
       {"cmd not_arm_executable"}},
      {"command for x86-64",
       [](MkPackage& p) { p.slots[SLOT_CMD].data = elf_header(2, 1, 2, 62); },
       nullptr,
       {"cmd not_arm_executable"}},
      {"command is a 64-bit ELF",
       [](MkPackage& p) { p.slots[SLOT_CMD].data = elf_header(2, 1, 2, 40); },
       nullptr,
       {"cmd not_arm_executable"}},
      {"command marked big-endian",
       [](MkPackage& p) {
         // Only the byte order mark becomes 2, while type and machine stay little-endian. The row
         // for big-endian ARM uses elf_header(1, 2, 2, 40), where the fields are swapped as well.
         // Together they show that the mark itself must be little-endian, whichever way the
         // machine number reads.
         p.slots[SLOT_CMD].data = kArmProgram;
         (*p.slots[SLOT_CMD].data)[5] = 2;
       },
       nullptr,
       {"cmd not_arm_executable"}},
      {"command for 32-bit x86",
       [](MkPackage& p) { p.slots[SLOT_CMD].data = elf_header(1, 1, 2, 3); },
       nullptr,
       {"cmd not_arm_executable"}},
      {"command for big-endian ARM",
       [](MkPackage& p) { p.slots[SLOT_CMD].data = elf_header(1, 2, 2, 40); },
       nullptr,
       {"cmd not_arm_executable"}},
      {"command is an ARM object file",
       [](MkPackage& p) { p.slots[SLOT_CMD].data = elf_header(1, 1, 1, 40); },
       nullptr,
       {"cmd not_arm_executable"}},
      {"command is a position-independent ARM executable",
       [](MkPackage& p) { p.slots[SLOT_CMD].data = elf_header(1, 1, 3, 40); },
       nullptr,
       {}},
      {"command cut before its ELF header ends",
       nullptr,
       [](Bytes* b) { unpad(b, SLOT_CMD, 51); },
       {"cmd not_arm_executable"}},
      {"no command", [](MkPackage& p) { p.slots[SLOT_CMD].data.reset(); }, nullptr, {}},
      {"bootloader dated 2021/4/22",
       [](MkPackage& p) {
         // With data in the slot the date belongs to a bootloader that would be written. The
         // warning is the same as for a date without data, and the limit itself, the 22nd, is
         // still too old.
         p.slots[SLOT_BLD].data = Bytes(10, 'b');
         p.slots[SLOT_BLD].date = kDate20210422;
       },
       nullptr,
       {"bld bootloader_date"}},
      {"bootloader dated 2021/4/23",
       [](MkPackage& p) {
         p.slots[SLOT_BLD].data = Bytes(10, 'b');
         p.slots[SLOT_BLD].date = kDate20210423;
       },
       nullptr,
       {}},
      {"no bootloader and no date", [](MkPackage& p) { p.slots[SLOT_BLD].date = 0; }, nullptr, {"bld bootloader_date"}},
      {"only the 512 MiB bootloader, old date",
       [](MkPackage& p) {
         // The bld slot keeps its accepted date from base_package(), so this row shows that the
         // date of the second bootloader slot is not judged.
         p.slots[SLOT_BLD2].data = Bytes(10, 'c');
         p.slots[SLOT_BLD2].date = kDate20210422;
       },
       nullptr,
       {}},
      // What every camera refuses, by the camera's own checks.
      {"no root filesystem", nullptr, [](Bytes* b) { drop(b, {SLOT_FS}); }, {"fs no_root_filesystem"}},
      {"no kernel", nullptr, [](Bytes* b) { drop(b, {SLOT_KER}); }, {"ker no_kernel"}},
      {"neither",
       nullptr,
       [](Bytes* b) {
         // With both gone the root filesystem's warning comes first. The kinds are compared as an
         // ordered list, so the order is part of what the row checks.
         drop(b, {SLOT_KER, SLOT_FS});
       },
       {"fs no_root_filesystem", "ker no_kernel"}},
      {"firmware 45.6.255.255",
       [](MkPackage& p) { p.slots[SLOT_FS].version = 0x2D06FFFF; },
       nullptr,
       {"fs version_too_old"}},
      {"firmware 45.7.0.76",
       [](MkPackage& p) { p.slots[SLOT_FS].version = 0x2D07004C; },
       nullptr,
       {"fs version_too_old"}},
      {"firmware 45.7.0.77", [](MkPackage& p) { p.slots[SLOT_FS].version = 0x2D07004D; }, nullptr, {}},
      {"firmware 45.8.0.0", [](MkPackage& p) { p.slots[SLOT_FS].version = 0x2D080000; }, nullptr, {}},
      {"only the kernel too old", [](MkPackage& p) { p.slots[SLOT_KER].version = 0x2D060000; }, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = base_package(c.adjust);
    if (c.edit) c.edit(&image);
    put("pkg.bin", image);
    Outcome text;
    Json doc;
    inspect("pkg.bin", {}, &text, &doc);
    EXPECT_EQ(text.rc, 0) << text.err;
    // Warnings belong to the report on stdout, so stderr must stay empty as well as the exit
    // status being 0.
    EXPECT_EQ(text.err, "");
    std::vector<std::string> kinds;
    std::vector<std::string> json_lines;
    for (const Json& w : doc["warnings"]) {
      kinds.push_back(w["slot"].get<std::string>() + " " + w["kind"].get<std::string>());
      // The document holds the message without the "warning: " head of the text report. Putting it
      // back lets both lists be compared line by line, which also catches a warning that appears
      // in just one of them.
      json_lines.push_back("warning: " + w["text"].get<std::string>());
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(lines_starting(text.out, "warning: "), json_lines);
  }
}

// The text names the size and the refusal.
TEST_F(MkupfwInspectTest, WarningTexts) {
  // One package earns three warnings, so their wording and their order are checked together: page
  // size first, then the command, then the bootloader date.
  Bytes image = base_package([](MkPackage& p) {
    p.slots[SLOT_CMD].data = Bytes{'#', '!'};
    p.slots[SLOT_BLD].date = kDate20210422;
  });
  // The size has to be cut after the build because the builder pads the kernel to whole pages.
  unpad(&image, SLOT_KER, 3000);
  put("pkg.bin", image);
  const Outcome r = run({"--inspect", at("pkg.bin")});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(lines_starting(r.out, "warning: "),
            (std::vector<std::string>{
                "warning: ker: 3000 bytes, not a whole number of 2048-byte flash pages: a camera fails its read-back "
                "check after writing it",
                "warning: cmd: not an ARM executable (32-bit little-endian ELF for ARM): a camera cannot run the "
                "extracted command",
                "warning: bld: no data, date 2021/4/22 not after 2021/4/22: a camera whose bootloader is for the 1 GiB "
                "board refuses the package",
            }));
}

// What every camera refuses is named as the update tool's plan names it,
// with the result and exit status the camera ends with.
TEST_F(MkupfwInspectTest, EveryCameraRefusesTexts) {
  // The version is one below the limit of 77, and the next step removes the kernel, so two
  // separate refusals must both be reported and neither may hide the other.
  Bytes image = base_package([](MkPackage& p) { p.slots[SLOT_FS].version = 0x2D07004C; });
  drop(&image, {SLOT_KER});
  put("pkg.bin", image);
  const Outcome r = run({"--inspect", at("pkg.bin")});
  EXPECT_EQ(r.rc, 0) << r.err;
  // The exit status is the low byte of the negative result: -16 gives 240 and -9 gives 247. Below,
  // -10 gives 246.
  EXPECT_EQ(lines_starting(r.out, "warning: "),
            (std::vector<std::string>{
                "warning: fs: version 45.7.0.76: every camera refuses the package, by the compatibility check (rule: "
                "version at least XX.7.0.77) with result -16 (exit status 240)",
                "warning: ker: no data: every camera refuses the package, by the package's content (no kernel) with "
                "result -9 (exit status 247)",
            }));
  // Works on the same image, which already lacks its kernel. The entry keeps its old version, as
  // drop() clears only offset and size, so the search is narrowed to the line about missing data.
  drop(&image, {SLOT_FS});
  put("pkg.bin", image);
  EXPECT_EQ(lines_starting(run({"--inspect", at("pkg.bin")}).out, "warning: fs: no data")[0],
            "warning: fs: no data: every camera refuses the package, by the package's content (no root filesystem) "
            "with result -10 (exit status 246)");
}

// The header as the camera's listing shows it, word for word, and the same
// facts in the JSON; the package is only read.
TEST_F(MkupfwInspectTest, ListingAndJsonFacts) {
  const Bytes image = base_package();
  put("pkg.bin", image);
  struct stat before;
  // The status is taken before anything opens the package. Comparing the times at the end would
  // show a rewrite even if it put back the same bytes.
  ASSERT_EQ(::stat(at("pkg.bin").c_str(), &before), 0);

  std::string listing;
  {
    OutputCapture cap;
    // The expected listing comes from calling upfw_list() directly, so the test follows the
    // camera's format without a copy of it. The block ends this capture before inspect() starts
    // its own.
    ASSERT_EQ(with_package(fake, "/work/pkg.bin", [](UpfwPackage* package) { return result_code(upfw_list(package)); }),
              0);
    listing = cap.out();
  }
  Outcome text;
  Json doc;
  inspect("pkg.bin", {}, &text, &doc);
  ASSERT_EQ(text.rc, 0) << text.err;
  // Finding the expected text at position 0 means the report starts with it. The path and size,
  // the listing, the mask in sixteen hex digits and the table's heading must follow each other
  // with nothing in between.
  EXPECT_EQ(text.out.rfind("Package " + at("pkg.bin") + ": " + std::to_string(image.size()) + " bytes\n" + listing +
                               "ai mask = 0x0000000000000011\nComponents:\n",
                           0),
            0u)
      << text.out;

  const UpfwHeader h = header_of(image);
  EXPECT_EQ(doc["format"], 1);
  EXPECT_EQ(doc["package"], at("pkg.bin"));
  EXPECT_EQ(doc["file_size"], image.size());
  EXPECT_EQ(doc["ai_mask"], 0x11u);
  ASSERT_EQ(doc["entries"].size(), static_cast<size_t>(kUpfwEntryCount));
  // The document lists all slots in slot order, including those without data, so a slot number
  // serves as the array index.
  for (int slot = 0; slot < kUpfwEntryCount; ++slot) {
    SCOPED_TRACE(kSlotNames[slot]);
    const UpfwEntry& e = h.entries[slot];
    const Json& j = doc["entries"][static_cast<size_t>(slot)];
    char version[kVersionTextSize];
    char date[kDateTextSize];
    format_version(version, sizeof version, e.version);
    format_date(date, sizeof date, e.date);
    EXPECT_EQ(j["slot"], slot);
    EXPECT_EQ(j["name"], e.name);
    EXPECT_EQ(j["has_data"], upfw_entry_has_data(e));
    EXPECT_EQ(j["offset"], e.offset);
    EXPECT_EQ(j["size"], e.size);
    EXPECT_EQ(j["addr"], e.addr);
    EXPECT_EQ(j["flag"], e.flag);
    EXPECT_EQ(j["crc32"], e.crc32);
    EXPECT_EQ(j["version"], version);
    EXPECT_EQ(j["date"], date);
    // A computed checksum is expected only where there are bytes to read. In this undamaged
    // package it equals the stored one.
    if (upfw_entry_has_data(e)) {
      EXPECT_EQ(j["crc32_computed"], e.crc32);
    }
  }
  EXPECT_EQ(doc["warnings"].size(), 0u);
  EXPECT_EQ(doc["failures"].size(), 0u);

  struct stat after;
  ASSERT_EQ(::stat(at("pkg.bin").c_str(), &after), 0);
  // Seconds and nanoseconds are both compared, because a rewrite within the same second would
  // otherwise go unseen.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(fake.read_file("/work/pkg.bin"), std::string(image.begin(), image.end()));
}

// Names are bytes: one that is not UTF-8 still gives a document that parses.
TEST_F(MkupfwInspectTest, JsonOfNamesThatAreNotText) {
  Bytes image = base_package();
  // Overwrites the first letter of the slot's name in the raw header with 0xFF, a byte that cannot
  // occur in UTF-8. Names lie outside the components, so no CRC-32 changes and the exit status
  // stays 0.
  image[kUpfwEntrySize * SLOT_TOOL + kEntryNameField] = 0xFF;
  put("pkg.bin", image);
  const Outcome r = run({"--inspect", at("pkg.bin"), "--json"});
  EXPECT_EQ(r.rc, 0) << r.err;
  const Json doc = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the rest of the name survives.
  // The hex escape ends before "ool" because o is no hex digit; a following letter from a to f
  // would be read as part of it.
  EXPECT_EQ(doc["entries"][SLOT_TOOL]["name"], "\xEF\xBF\xBDool");
}

// Files that are no package, and options that do not go with --inspect.
TEST_F(MkupfwInspectTest, Refusals) {
  put("pkg.bin", base_package());
  // One byte less than the 2048-byte header, the longest file that cannot hold one.
  put("short.bin", Bytes(2047, 0));
  // Writing a file beneath it is what makes /work/dir exist as a directory.
  fake.write_file("/work/dir/x", "");
  // The hint follows errors in how the command line is put together. Errors about a file's content
  // or existence come without it.
  const std::string try_help = "Try 'mkupfw --help'.\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"--inspect", at("missing.bin")}, "mkupfw: cannot read " + at("missing.bin") + ": No such file or directory\n"},
      {{"--inspect", at("short.bin")},
       "mkupfw: " + at("short.bin") + ": no package (shorter than its 2048-byte header)\n"},
      {{"--inspect", at("dir")}, "mkupfw: cannot read " + at("dir") + ": not a regular file\n"},
      {{"--inspect", at("pkg.bin"), "-k", at("pkg.bin")},
       "mkupfw: " + at("pkg.bin") + ": not a public key file of mkupfw\n"},
      {{"--inspect", at("pkg.bin"), "-o", at("x")},
       "mkupfw: --inspect takes only a package, public keys and --json\n" + try_help},
      {{"--inspect", at("pkg.bin"), "--verify", at("pkg.bin"), "-k", key("release.pub")},
       "mkupfw: --inspect takes only a package, public keys and --json\n" + try_help},
      {{"--json", "--verify", at("pkg.bin"), "-k", key("release.pub")},
       "mkupfw: --json goes with --inspect only\n" + try_help},
      {{"--inspect"}, "mkupfw: option --inspect needs a package\n" + try_help},
  };
  for (const Case& c : cases) {
    // The last row has a single word, so the second one is added to the trace only if it is there.
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    const Outcome r = run(c.words);
    EXPECT_EQ(r.rc, 1);
    // A refusal must leave stdout empty in text mode, with no beginning of a report. With --json
    // an error document is printed there, which JsonWherever checks.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Bytes added to or cut from a signature trailer, or added to an unsigned
// package: a camera without keys never reads them, one with keys refuses
// the package. The inspector warns in the text and in the JSON (exit 0 as
// for every warning); with the key the check fails as on the camera.
TEST_F(MkupfwInspectTest, MalformedTrailer) {
  const struct {
    const char* what;
    bool sign;
    long change;     // bytes added (positive) or cut (negative) at the end
    // One whole trailer is the only length accepted after the last component. An added byte gives
    // 88 + 1 = 89. Cutting 87 of the 88 leaves 1, still malformed, whereas cutting all of them
    // would give a plain unsigned package.
    uint64_t extra;  // bytes after the last component then; 0: no warning
  } cases[] = {
      {"signed", true, 0, 0},
      {"unsigned", false, 0, 0},
      {"signed, one byte added", true, 1, kSigTrailerSize + 1},
      {"signed, a second trailer's worth added", true, kSigTrailerSize, 2 * kSigTrailerSize},
      {"signed, one byte cut", true, -1, kSigTrailerSize - 1},
      {"signed, all but one byte cut", true, 1 - static_cast<long>(kSigTrailerSize), 1},
      {"unsigned, five bytes added", false, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = base_package();
    if (c.sign) image = signed_with(fake, image, test_key(1));
    if (c.change > 0) image.insert(image.end(), static_cast<size_t>(c.change), 0x5A);
    // The count is negated while still signed and converted afterwards, so the subtraction works
    // on a positive size.
    if (c.change < 0) image.resize(image.size() - static_cast<size_t>(-c.change));
    put("pkg.bin", image);
    Outcome text;
    Json doc;
    inspect("pkg.bin", {}, &text, &doc);
    // Without a key the odd length is just a warning, so the exit status stays 0 in all rows.
    EXPECT_EQ(text.rc, 0) << text.err;
    const std::vector<std::string> lines = lines_starting(text.out, "warning: ");
    if (c.extra == 0) {
      EXPECT_TRUE(lines.empty()) << text.out;
      EXPECT_EQ(doc["warnings"].size(), 0u);
    } else {
      const std::string warning = "trailer: " + std::to_string(c.extra) +
                                  " bytes after the last component, not one 88-byte signature trailer: a camera with "
                                  "trusted keys refuses the package";
      EXPECT_EQ(lines, std::vector<std::string>{"warning: " + warning});
      ASSERT_EQ(doc["warnings"].size(), 1u);
      // The slot is null because the surplus belongs to no component. Comparing the whole object
      // also rules out further fields.
      EXPECT_EQ(doc["warnings"][0], (Json{{"slot", nullptr}, {"kind", "malformed_trailer"}, {"text", warning}}));
      EXPECT_EQ(doc["signature"]["state"], "malformed");
    }
    // The key's check agrees: the camera takes only the intact signed one.
    Outcome keyed;
    Json keyed_doc;
    inspect("pkg.bin", {"release.pub"}, &keyed, &keyed_doc);
    // An intact unsigned package fails too once a key is given, although it has no warning; a
    // missing signature counts as a failed check.
    EXPECT_EQ(keyed.rc, c.sign && c.extra == 0 ? 0 : 1) << keyed.err;
  }
}

// Names are the package's bytes: in the text, every byte outside printable
// ASCII and the backslash show as \xNN, so a name cannot move the cursor,
// clear a line or paint a line of its own; the JSON keeps the name (its
// encoder escapes control characters) and the camera's listing is left as
// it is.
TEST_F(MkupfwInspectTest, NamesCannotDriveTheTerminal) {
  // Holds an escape sequence that clears the line, a carriage return and text shaped like a good
  // component line. A newline, a literal \x41, DEL and 0xFF follow. The literal backslash matters:
  // if it were printed as it is, those four characters would look like an escaped byte.
  const char forged[] = "t\x1b[2K\r  fs    good\n\\x41\x7f\xff";
  Bytes image = base_package();
  edit_header(&image, [&](UpfwHeader& h) {
    // The formatted write ends the name with a zero byte and keeps it within the field.
    snprintf(h.entries[SLOT_TOOL].name, sizeof h.entries[SLOT_TOOL].name, "%s", forged);
  });
  put("pkg.bin", image);
  const Outcome r = run({"--inspect", at("pkg.bin")});
  EXPECT_EQ(r.rc, 0) << r.err;
  // The name's own backslash comes out as \x5C followed by x41, so a reader can tell it from an
  // escaped A. Hex digits are upper case.
  EXPECT_NE(r.out.find("\nt\\x1B[2K\\x0D  fs    good\\x0A\\x5Cx41\\x7F\\xFF: \n"), std::string::npos) << r.out;
  // Checks the whole report and not just the line with the name, because the name could be printed
  // in more than one place. Newline is the one control character allowed.
  for (const char c : r.out) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7F)) << static_cast<int>(byte);
  }
  const Outcome json = run({"--inspect", at("pkg.bin"), "--json"});
  // The escape byte must not appear raw in the JSON either, where it is written as an escape
  // sequence. Parsing brings the original byte back, which the comparison below confirms.
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
  const Json doc = Json::parse(json.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.out;
  // The first 13 bytes are plain ASCII and include the escape and the carriage return. The
  // comparison stops before 0xFF, which is not UTF-8 and could not come back unchanged.
  EXPECT_EQ(doc["entries"][SLOT_TOOL]["name"].get<std::string>().substr(0, 13), std::string(forged, 13));
  OutputCapture cap;
  // Calls the listing directly to show that the escaping belongs to the report: here the forged
  // name passes through byte for byte.
  ASSERT_EQ(with_package(fake, "/work/pkg.bin", [](UpfwPackage* package) { return result_code(upfw_list(package)); }),
            0);
  EXPECT_NE(cap.out().find(std::string("\n") + forged + ": \n"), std::string::npos);
}

// Product codes: the AI flag (position 19) and letters (26 and 27).
constexpr char kAiCode[] = "XQR41J7302TB200F0334P00070100000";      // AI variant 0 ("10")
// Positions count from zero. Compared with kAiCode, the flag at 19 is 0 where that has 4, and
// position 26 is 0 where that has 1.
constexpr char kPlainCode[] = "XQR41J7302TB200F0330P00070000000";   // no AI: refuses mask bit 4
// The default mask 0x11 includes variant 4, so this code is accepted without a library. With
// libvinlpr.so it becomes variant 1, which needs a mask such as 0x13.
constexpr char kFlagCode[] = "XQR41J7302TB200F0334P00070000000";    // AI flag, "00": variant 4, or by its library
constexpr char kLancerCode[] = "XQR41J6102TB200F0334P00070100000";  // lancerCamB ("61" at 6)

// A described camera's verdict: the camera's own checks in its order, each
// rule of the pre-check, named and numbered as the update tool's plan does;
// text and JSON agree, a refusal fails the report, and nothing is written.
TEST_F(MkupfwInspectTest, CameraVerdict) {
  struct Case {
    const char* what;
    std::function<void(MkPackage&)> adjust;
    std::function<void(Bytes*)> edit;
    // The options must begin with --product and its code, because the loop compares the second
    // word with the product in the document. A word starting with @ names a key file and is
    // replaced by its path.
    std::vector<std::string> camera;  // the options after the package
    const char* check;                // refused_by.check; "" when accepted
    const char* detail;               // refused_by.detail; "" for null or not checked
    // The result the camera would end with: 0 when it accepts, negative when it refuses. Different
    // rules can share a number, as the several -16 rows do, so check and detail tell them apart.
    int result;
  };
  const std::vector<std::string> ai1g = {"--product", kAiCode, "--memory", "1G"};
  // Works on a copy, so ai1g stays the plain 1 GiB camera for the other rows.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> words = ai1g;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  const Case cases[] = {
      {"AI variant 0, 1 GiB", nullptr, nullptr, ai1g, "", "", 0},
      {"no AI, mask needs AI",
       nullptr,
       nullptr,
       {"--product", kPlainCode, "--memory", "1G"},
       "compatibility",
       "rule: AI variant",
       -1},
      {"AI flag, no library: variant 4", nullptr, nullptr, {"--product", kFlagCode, "--memory", "512M"}, "", "", 0},
      {"AI flag, libvinlpr: variant 1, not in the mask",
       nullptr,
       nullptr,
       {"--product", kFlagCode, "--memory", "512M", "--ai-library", "libvinlpr.so"},
       "compatibility",
       "rule: AI variant",
       -1},
      {"AI flag, libvinlpr, mask with variant 1",
       [](MkPackage& p) { p.ai_mask = 0x13; },
       nullptr,
       {"--product", kFlagCode, "--memory", "512M", "--ai-library", "libvinlpr.so"},
       "",
       "",
       0},
      {"another CPU family installed", nullptr, nullptr, with({"--installed", "44.7.0.79"}), "compatibility",
       "rule: CPU family", -15},
      {"firmware too old", [](MkPackage& p) { p.slots[SLOT_FS].version = 0x2D07004C; }, nullptr, ai1g, "compatibility",
       "rule: version at least XX.7.0.77", -16},
      {"bootloader dated 2021/4/22 on a 1 GiB board", [](MkPackage& p) { p.slots[SLOT_BLD].date = kDate20210422; },
       nullptr, ai1g, "compatibility", "rule: bootloader date on a 1 GiB board", -16},
      {"bootloader dated 2021/4/22 on a 512 MiB board",
       [](MkPackage& p) { p.slots[SLOT_BLD].date = kDate20210422; },
       nullptr,
       {"--product", kAiCode, "--memory", "512M"},
       "",
       "",
       0},
      {"imx334 and build 77", [](MkPackage& p) { p.slots[SLOT_FS].version = 0x2D07004D; }, nullptr,
       with({"--sensor", "imx334"}), "compatibility", "rule: imx334 sensor needs build 78", -16},
      {"imx334 and build 78", [](MkPackage& p) { p.slots[SLOT_FS].version = 0x2D07004E; }, nullptr,
       with({"--sensor", "imx334"}), "", "", 0},
      {"lancerCamB and build 77",
       [](MkPackage& p) { p.slots[SLOT_FS].version = 0x2D07004D; },
       nullptr,
       {"--product", kLancerCode, "--memory", "1G"},
       "compatibility",
       "rule: lancerCamB needs build 78",
       -16},
      {"below the floor", nullptr, nullptr, with({"--min-version", "45.7.0.80"}), "version_floor",
       "root filesystem version 45.7.0.79 is below the floor 45.7.0.80 in /etc/upfw/min-version", -21},
      {"at the floor", nullptr, nullptr, with({"--min-version", "45.7.0.79"}), "", "", 0},
      {"signed by a key the camera does not trust", nullptr,
       [this](Bytes* b) { *b = signed_with(fake, *b, test_key(1)); }, with({"-k", "@other.pub"}), "signature", "", -20},
      {"signed by the key it trusts", nullptr, [this](Bytes* b) { *b = signed_with(fake, *b, test_key(1)); },
       with({"-k", "@release.pub"}), "", "", 0},
      {"a changed kernel byte", nullptr, [](Bytes* b) { (*b)[header_of(*b).entries[SLOT_KER].offset + 5] ^= 0x01; },
       ai1g, "integrity", "component ker: CRC-32 mismatch", -2},
      {"no kernel", nullptr, [](Bytes* b) { drop(b, {SLOT_KER}); }, ai1g, "package_content", "no kernel", -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = base_package(c.adjust);
    if (c.edit) c.edit(&image);
    put("pkg.bin", image);
    std::vector<std::string> words = {"--inspect", at("pkg.bin")};
    for (const std::string& w : c.camera) words.push_back(w.rfind('@', 0) == 0 ? key(w.substr(1)) : w);
    // The log's length is taken first and compared after both runs. A verdict is a calculation, so
    // no flash operation may be added and no command may be started.
    const size_t flash_ops = fake.flash_log.size();
    const Outcome text = run(words);
    words.push_back("--json");
    const Outcome json = run(words);
    EXPECT_EQ(fake.flash_log.size(), flash_ops);
    EXPECT_TRUE(fake.commands.empty());
    const Json doc = Json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    const Json& cam = doc["camera"];
    const bool accepted = *c.check == '\0';
    EXPECT_EQ(cam["accepted"], accepted);
    EXPECT_EQ(cam["result"], c.result);
    // An exit status has eight bits, so -1 becomes 255, -16 becomes 240 and 0 stays 0.
    EXPECT_EQ(cam["exit_status"], c.result & 0xFF);
    EXPECT_EQ(cam["product"], c.camera[1]);
    if (accepted) {
      EXPECT_EQ(cam["refused_by"], nullptr);
      EXPECT_EQ(text.rc, 0) << text.err;
    } else {
      EXPECT_EQ(cam["refused_by"]["check"], c.check);
      // The signature row leaves the detail empty, which skips the comparison and checks only the
      // name of the failed check.
      if (*c.detail != '\0') {
        const Json& by = cam["refused_by"];
        const std::string detail = by["detail"].is_null() ? "" : by["detail"].get<std::string>();
        // The document keeps the component apart from the reason. Joined again they give, for
        // example, "component ker: CRC-32 mismatch"; without a component the detail stands alone.
        const std::string where =
            by["component"].is_null() ? "" : "component " + by["component"].get<std::string>() + ": ";
        EXPECT_EQ(where + detail, c.detail);
      }
      // Unlike a warning about cameras in general, a refusal by the described camera makes the
      // exit status 1. A missing kernel thus gives 0 without a camera and 1 with one.
      EXPECT_EQ(text.rc, 1);
      EXPECT_NE(text.err.find("the described camera refuses the package, by "), std::string::npos) << text.err;
    }
    // The verdict line: the last of the text, the JSON's "text".
    const std::vector<std::string> verdict = lines_starting(text.out, "Verdict: ");
    ASSERT_EQ(verdict.size(), 1u) << text.out;
    EXPECT_EQ(verdict[0], cam["text"]);
    // The one character taken off beyond the verdict's length is the final newline, so nothing may
    // follow the verdict in the text.
    EXPECT_EQ(text.out.substr(text.out.size() - verdict[0].size() - 1), verdict[0] + "\n");
    if (!accepted) {
      EXPECT_NE(verdict[0].find(" with result " + std::to_string(c.result) + " (exit status " +
                                std::to_string(c.result & 0xFF) + ")"),
                std::string::npos)
          << verdict[0];
    }
    EXPECT_EQ(json.rc, text.rc);
  }
}

// The camera as described: what was assumed is said so.
TEST_F(MkupfwInspectTest, CameraLine) {
  put("pkg.bin", base_package());
  const Outcome r = run({"--inspect", at("pkg.bin"), "--product", kAiCode, "--memory", "1G"});
  EXPECT_EQ(lines_starting(r.out, "Camera: "),
            std::vector<std::string>{std::string("Camera: product ") + kAiCode +
                                     ", memory 1G, AI library none, installed firmware 45.7.0.79 (assumed: the "
                                     "package's CPU family), sensor none, version floor none"});
  // All the camera's options are given, so nothing is left to assume. Just the description is
  // checked here; whether this camera takes the package does not matter.
  const Outcome j =
      run({"--inspect", at("pkg.bin"), "--product", kAiCode, "--memory", "512M", "--installed", "45.7.0.70", "--sensor",
           "imx334", "--ai-library", "libmegface.so", "--min-version", "45.7.0.1", "--json"});
  const Json cam = Json::parse(j.out)["camera"];
  EXPECT_EQ(cam["memory"], "512M");
  EXPECT_EQ(cam["installed_version"], "45.7.0.70");
  // An explicit version clears the assumed mark, which lets a reader tell a stated version from a
  // filled-in one.
  EXPECT_EQ(cam["installed_version_assumed"], false);
  EXPECT_EQ(cam["sensor"], "imx334");
  EXPECT_EQ(cam["ai_library"], "libmegface.so");
  EXPECT_EQ(cam["min_version"], "45.7.0.1");
  // Without a camera the report has none.
  EXPECT_FALSE(Json::parse(run({"--inspect", at("pkg.bin"), "--json"}).out).contains("camera"));
}

// --json before, after or right behind --inspect gives the same document;
// a file that is no package gives a document too, with its error.
TEST_F(MkupfwInspectTest, JsonWherever) {
  put("pkg.bin", base_package());
  const std::string pkg = at("pkg.bin");
  const Outcome after = run({"--inspect", pkg, "--json"});
  ASSERT_EQ(after.rc, 0) << after.err;
  // In the second form --json stands where the package might be expected and must not be taken for
  // its name. The third joins the package to the option with an equals sign.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"--json", "--inspect", pkg},
                                                {"--inspect", "--json", pkg},
                                                {"--inspect=" + pkg, "--json"}}) {
    SCOPED_TRACE(words[0] + " " + words[1]);
    const Outcome r = run(words);
    EXPECT_EQ(r.rc, 0) << r.err;
    // The output must be the same byte for byte, so the order of the options may not influence the
    // document at all.
    EXPECT_EQ(r.out, after.out);
  }
  put("short.bin", Bytes(2047, 0));
  fake.write_file("/work/dir/x", "");
  put("pkg.bin", base_package());
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"--inspect", at("missing.bin"), "--json"}, "cannot read " + at("missing.bin") + ": No such file or directory"},
      {{"--json", "--inspect", at("short.bin")}, at("short.bin") + ": no package (shorter than its 2048-byte header)"},
      {{"--inspect", "--json", at("dir")}, "cannot read " + at("dir") + ": not a regular file"},
      {{"--inspect", pkg, "--json", "-k", pkg}, pkg + ": not a public key file of mkupfw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Outcome r = run(c.words);
    EXPECT_EQ(r.rc, 1);
    // The error goes to stderr in its usual form even though the document carries it as well,
    // there without the program's name in front.
    EXPECT_EQ(r.err, "mkupfw: " + c.error + "\n");
    const Json doc = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    // The path is the third word if --json is one of the first two, and the second word otherwise.
    // Comparing the whole object means a failed run gives exactly these four fields, with no
    // half-filled report.
    EXPECT_EQ(doc, (Json{{"format", 1},
                         {"package", c.words[c.words[0] == "--json" || c.words[1] == "--json" ? 2 : 1]},
                         {"good", false},
                         {"error", c.error}}));
  }
}

// The camera's options: what they need and what they take.
TEST_F(MkupfwInspectTest, CameraOptionRefusals) {
  put("pkg.bin", base_package());
  const std::string pkg = at("pkg.bin");
  const std::string try_help = "Try 'mkupfw --help'.\n";
  // Missing or misplaced options get the hint to --help; a value that is present but malformed
  // gets the wanted form instead. The product code of 33 characters is one over the limit of 32.
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"--inspect", pkg, "--product", kAiCode},
       "mkupfw: a camera needs its product code and memory (--product CODE --memory 1G|512M)\n" + try_help},
      {{"--inspect", pkg, "--memory", "1G", "--sensor", "imx334"},
       "mkupfw: a camera needs its product code and memory (--product CODE --memory 1G|512M)\n" + try_help},
      {{"--inspect", pkg, "--product", kAiCode, "--memory", "2G"}, "mkupfw: malformed memory '2G' (want 1G or 512M)\n"},
      {{"--inspect", pkg, "--product", std::string(33, 'X'), "--memory", "1G"},
       "mkupfw: malformed product code '" + std::string(33, 'X') + "' (want 1 to 32 printable characters, no blank)\n"},
      {{"--inspect", pkg, "--product", "XQR 1", "--memory", "1G"},
       "mkupfw: malformed product code 'XQR 1' (want 1 to 32 printable characters, no blank)\n"},
      {{"--inspect", pkg, "--product", kAiCode, "--memory", "1G", "--installed", "45.7"},
       "mkupfw: malformed --installed '45.7' (want A.B.C.D, each 0 to 255)\n"},
      {{"--inspect", pkg, "--product", kAiCode, "--memory", "1G", "--ai-library", "../libx.so"},
       "mkupfw: malformed AI library '../libx.so' (want a file name in /opt/app/libs)\n"},
      {{"--inspect", pkg, "--product"}, "mkupfw: option --product needs a value\n" + try_help},
      {{"--verify", pkg, "-k", key("release.pub"), "--product", kAiCode, "--memory", "1G"},
       "mkupfw: --product, --memory and the camera's other options go with --inspect only\n" + try_help},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The package itself is intact, so the exit status of 1 comes from the options alone.
    const Outcome r = run(c.words);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The examples that --help and mkupfw(1) give build a package the
// inspector finds clean, signed and verified, and that the example camera
// takes.
TEST_F(MkupfwInspectTest, DocumentedExamplesAreClean) {
  // The commands of a text: lines from "mkupfw" on, continued after a
  // trailing backslash; "a && b" is two commands; comments dropped.
  const auto commands = [](const std::string& text) {
    std::vector<std::vector<std::string>> out;
    // Holds the command read so far while it continues over several lines. It is empty between
    // commands, which is how the loop tells a continuation from a new line.
    std::string joined;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      const size_t hash = line.find(" #");
      // A # counts as a comment only after a blank, so one inside a word stays. The cut comes
      // before the search for a trailing backslash.
      if (hash != std::string::npos) line.resize(hash);
      const size_t first = line.find_first_not_of(' ');
      // A continuation line is kept whatever it starts with. Otherwise a blank line must be ruled
      // out first, since comparing from a position that was not found would throw.
      if (joined.empty() && (first == std::string::npos || line.compare(first, 7, "mkupfw ") != 0)) continue;
      const bool more = !line.empty() && line.back() == '\\';
      joined += ' ';
      // The backslash is left out and a blank goes in front, so words on neighbouring lines do not
      // run together.
      joined.append(line, 0, more ? line.size() - 1 : line.size());
      if (more) continue;
      std::vector<std::string> words;
      std::istringstream in(joined);
      for (std::string w; in >> w;) {
        if (w == "&&") {
          out.push_back(words);
          words.clear();
        } else if (w == ">") {
          // Everything after the redirection is ignored for this command, and the words before it
          // are still added once the loop ends.
          break;  // the examples' redirections are the shell's
        } else {
          words.push_back(w);
        }
      }
      out.push_back(words);
      joined.clear();
    }
    return out;
  };
  std::string help;
  {
    OutputCapture cap;
    Args args({"mkupfw", "--help"});
    ASSERT_EQ(mkupfw_main(args.argc(), args.argv()), 0);
    help = cap.out();
  }
  std::ifstream man_file(std::string(UPDATE_SOURCE_DIR) + "/man/mkupfw.1.in");
  std::stringstream man_text;
  man_text << man_file.rdbuf();
  // If the man page or its EXAMPLES section is missing, the search fails and substr() throws, so
  // the test fails without going on with an empty text.
  std::string man = man_text.str().substr(man_text.str().find(".SH EXAMPLES"));
  // The man page writes a dash as \- and a backslash as \e. Both must be undone before commands()
  // runs, or options would not match and continued lines would not be joined.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"\\-", "-"}, {"\\e", "\\"}}) {
    for (size_t p; (p = man.find(from)) != std::string::npos;) man.replace(p, from.size(), to);
  }
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"--help", help.substr(help.find("Example"))}, {"mkupfw(1)", man}}) {
    SCOPED_TRACE(name);
    // The lengths of the two names, 6 and 9, give each text a directory of its own, so files made
    // by one set of examples cannot help the other.
    const std::string dir = fake.host_path("/example" + std::to_string(name.size()));
    std::filesystem::create_directories(dir);
    const auto write = [&](const char* file, const Bytes& bytes) {
      std::ofstream(dir + "/" + file, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    Bytes program = kArmProgram;
    // Zeros after the ELF header give the command a more likely size and leave the header valid,
    // so the inspector has no reason to warn.
    program.resize(3000, 0);
    write("update", program);
    write("uImage", Bytes(5000, 'k'));
    write("rootfs.ubi", Bytes(9000, 'f'));
    const std::string here = std::filesystem::current_path();
    // The examples use relative file names, so they have to run inside the directory. The old one
    // is restored after the loop; the checks in between are EXPECTs, which do not leave the test
    // early and so cannot skip that.
    std::filesystem::current_path(dir);
    const std::vector<std::vector<std::string>> list = commands(text);
    // A change in the texts' layout could make commands() find nothing, and the loop would then
    // pass without running anything.
    EXPECT_GE(list.size(), 5u);
    bool inspected = false;
    bool judged = false;
    for (const std::vector<std::string>& words : list) {
      SCOPED_TRACE(words.size() > 1 ? words[1] : words[0]);
      // The program's name is dropped because run() adds it again. Commands run in the order
      // given, as later ones may use files that earlier ones wrote.
      const Outcome r = run(std::vector<std::string>(words.begin() + 1, words.end()));
      EXPECT_EQ(r.rc, 0) << r.err;
      if (words[1] != "--inspect") continue;
      inspected = true;
      EXPECT_EQ(lines_starting(r.out, "warning: "), std::vector<std::string>{}) << r.out;
      // A verdict line appears only when the example describes a camera, so inspections without
      // one are left out of this check.
      if (r.out.find("\nVerdict: ") != std::string::npos) {
        judged = true;
        EXPECT_EQ(lines_starting(r.out, "Verdict: the camera refuses"), std::vector<std::string>{});
      }
    }
    std::filesystem::current_path(here);
    // Both flags must be set by each text. Otherwise documentation without an inspection or a
    // camera example would pass with the checks above never reached.
    EXPECT_TRUE(inspected);
    EXPECT_TRUE(judged);
  }
}

}  // namespace
