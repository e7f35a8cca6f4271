// The floor file's form and the floor's verdict on package headers.
#include "identity/version_floor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

// The verdict and load tests put this prefix before each refusal text and compare the whole
// string, so a change in wording, spacing or the final newline fails them.
constexpr char kRefusal[] = "Version floor check failed: ";

// The word is compared only for accepted rows; the 0 in refused rows is a filler. The text is a
// std::string so that a row can hold a NUL byte, given with an explicit length.
struct FormCase {
  std::string text;
  bool accepted;
  uint32_t word;
};

// Exactly four decimal numbers 0..255, dots between, no leading zero, at
// most one "\n" after them: every byte outside that form refuses.
TEST(VersionFloorParse, AcceptsExactlyOneVersion) {
  // The first number goes into the highest byte: 45 is 0x2D, 7 is 0x07, 0 is 0x00 and 80 is 0x50,
  // giving 0x2D070050. The last two rows pass a length of 10 so that the NUL counts as part of the
  // text instead of ending it.
  const FormCase cases[] = {
      {"45.7.0.80", true, 0x2D070050},
      {"45.7.0.80\n", true, 0x2D070050},
      {"0.0.0.0", true, 0},
      {"255.255.255.255\n", true, 0xFFFFFFFF},
      {"1.10.100.200", true, 0x010A64C8},
      {"", false, 0},
      {"\n", false, 0},
      {"45.7.0", false, 0},
      {"45.7.0.80.1", false, 0},
      {"45.7.0.", false, 0},
      {".45.7.0.80", false, 0},
      {"45..7.0", false, 0},
      {"45.7.0.256", false, 0},
      {"256.7.0.80", false, 0},
      {"45.7.0.1000", false, 0},
      {"45.07.0.80", false, 0},
      {"45.7.00.80", false, 0},
      {"45.7.0.80\n\n", false, 0},
      {"45.7.0.80\r\n", false, 0},
      {" 45.7.0.80", false, 0},
      {"45.7.0.80 ", false, 0},
      {"45.7.0.80\nx", false, 0},
      {"+45.7.0.80", false, 0},
      {"45.-7.0.80", false, 0},
      {"0x2D.7.0.80", false, 0},
      {"45,7,0,80", false, 0},
      {std::string("45.7.0.80\0", 10), false, 0},
      {std::string("45.7\0.0.80", 10), false, 0},
  };
  for (const FormCase& c : cases) {
    uint32_t word = 0xDEADBEEF;
    const VersionFloorError rc = version_floor_parse(c.text.data(), c.text.size(), &word);
    EXPECT_EQ(rc, c.accepted ? VersionFloorError::kNone : VersionFloorError::kMalformed) << '"' << c.text << '"';
    if (c.accepted) {
      EXPECT_EQ(word, c.word) << '"' << c.text << '"';
    }
  }
  // The length bounds the parse: the bytes after it are never looked at.
  uint32_t word = 0;
  EXPECT_EQ(version_floor_parse("45.7.0.80junk", 9, &word), VersionFloorError::kNone);
  EXPECT_EQ(word, 0x2D070050u);
}

// Builds a header in which only the root filesystem and kernel slots are filled; the rest stay
// zero. With ker_data false the kernel entry's first field is 0 but its version stays in place, so
// a test can show that this version is ignored.
UpfwHeader header_of(uint32_t fs, uint32_t ker, bool ker_data = true) {
  UpfwHeader h{};
  h.entries[SLOT_FS] = UpfwEntry{4096, 2048, fs, 0, 0, 0, "fs", 0};
  h.entries[SLOT_KER] = UpfwEntry{ker_data ? 2048u : 0u, 2048, ker, 0, 0, 0, "ker", 0};
  return h;
}

// The text serves twice: empty means the package is accepted, otherwise it is the message expected
// after the prefix and also decides which error is expected.
struct VerdictCase {
  const char* name;
  uint32_t fs;
  uint32_t ker;
  bool ker_data;
  const char* text;  // "" when the package meets the floor
};

// Floor 45.7.0.80: b, c and d compared in that order within the floor's
// CPU family; another family is refused whatever its numbers.
TEST(VersionFloorVerdict, ComparesWithinTheFloorsFamily) {
  constexpr uint32_t kFloor = 0x2D070050;
  const VerdictCase cases[] = {
      {"equal", 0x2D070050, 0x2D070050, true, ""},
      {"d above", 0x2D070051, 0x2D070050, true, ""},
      {"c above, d below", 0x2D070100, 0x2D070050, true, ""},
      {"b above, c and d below", 0x2D080000, 0x2D080000, true, ""},
      {"d below", 0x2D07004F, 0x2D070050, true,
       "root filesystem version 45.7.0.79 is below the floor 45.7.0.80 in /etc/upfw/min-version\n"},
      {"b below, d above", 0x2D0600FF, 0x2D070050, true,
       "root filesystem version 45.6.0.255 is below the floor 45.7.0.80 in /etc/upfw/min-version\n"},
      {"higher family", 0x2E090000, 0x2D070050, true,
       "root filesystem version 46.9.0.0 is not of CPU family 45 of the floor 45.7.0.80 in /etc/upfw/min-version\n"},
      {"lower family", 0x2C090000, 0x2D070050, true,
       "root filesystem version 44.9.0.0 is not of CPU family 45 of the floor 45.7.0.80 in /etc/upfw/min-version\n"},
      {"kernel below", 0x2D070051, 0x2D07004F, true,
       "kernel version 45.7.0.79 is below the floor 45.7.0.80 in /etc/upfw/min-version\n"},
      {"kernel of another family", 0x2D070051, 0x04090001, true,
       "kernel version 4.9.0.1 is not of CPU family 45 of the floor 45.7.0.80 in /etc/upfw/min-version\n"},
      {"kernel without data is not compared", 0x2D070051, 0x04090001, false, ""},
      {"both below: the root filesystem is named", 0x2D07004F, 0x2D07004E, true,
       "root filesystem version 45.7.0.79 is below the floor 45.7.0.80 in /etc/upfw/min-version\n"},
  };
  for (const VerdictCase& c : cases) {
    // A fresh buffer with known text for each row means that a refusal which writes no message
    // fails the comparison below, and no row can pass on the previous row's message.
    char message[kMessageSize] = "untouched";
    const VersionFloorError rc = version_floor_verdict(header_of(c.fs, c.ker, c.ker_data), kFloor, message);
    if (c.text[0] == '\0') {
      EXPECT_EQ(rc, VersionFloorError::kNone) << c.name << ": " << message;
    } else {
      // Only the other-family messages contain "CPU family", so the expected cause is taken from
      // the text and needs no column of its own.
      EXPECT_EQ(rc, strstr(c.text, "CPU family") != nullptr ? VersionFloorError::kOtherFamily
                                                            : VersionFloorError::kBelowFloor)
          << c.name;
      // The two causes differ as enum values but must end in the same result code.
      EXPECT_EQ(result_code(rc), kVersionFloorRefused) << c.name;
      EXPECT_EQ(std::string(message), std::string(kRefusal) + c.text) << c.name;
    }
  }
  // Floor 0.0.0.0 holds every family-0 version, 0.0.0.0 included.
  char message[kMessageSize];
  EXPECT_EQ(version_floor_verdict(header_of(0, 0), 0, message), VersionFloorError::kNone);
  // Family 45 is refused although its numbers are all at or above the floor's: a floor of zero
  // still binds the package to family 0.
  EXPECT_EQ(version_floor_verdict(header_of(0x2D070050, 0), 0, message), VersionFloorError::kOtherFamily);
}

class VersionFloorLoadTest : public PlatformTest {
 protected:
  // Runs the load against the fake platform and hands back the message even on success. The buffer
  // starts empty, so an empty text means that the load reported nothing.
  VersionFloorError load(bool* present, uint32_t* floor, std::string* text) {
    char message[kMessageSize] = "";
    const VersionFloorError rc = version_floor_load(fake, present, floor, message);
    *text = message;
    return rc;
  }
};

TEST_F(VersionFloorLoadTest, MissingFileIsNoFloor) {
  // Starts as true so that the check for false proves the load cleared it.
  bool present = true;
  uint32_t floor = 1;
  std::string text;
  EXPECT_EQ(load(&present, &floor, &text), VersionFloorError::kNone);
  EXPECT_FALSE(present);
  EXPECT_EQ(text, "");
  // No folder either.
  fake.write_file("/etc/other", "x");
  EXPECT_EQ(load(&present, &floor, &text), VersionFloorError::kNone);
  EXPECT_FALSE(present);
}

TEST_F(VersionFloorLoadTest, ReadsTheFloorAndFailsClosed) {
  bool present = false;
  uint32_t floor = 0;
  std::string text;
  fake.write_file(kVersionFloorPath, "45.7.0.80\n");
  EXPECT_EQ(load(&present, &floor, &text), VersionFloorError::kNone);
  EXPECT_TRUE(present);
  EXPECT_EQ(floor, 0x2D070050u);

  // A file longer than any floor is malformed, whatever it starts with.
  fake.write_file(kVersionFloorPath, "45.7.0.80\n" + std::string(100, '\n'));
  // The 110 bytes begin with a complete valid floor and its newline, so a load that judged only
  // the beginning would accept them.
  EXPECT_EQ(load(&present, &floor, &text), VersionFloorError::kMalformed);
  // The successful load above left this true, so a refused load has to reset it.
  EXPECT_FALSE(present);
  EXPECT_EQ(text, std::string(kRefusal) + "malformed /etc/upfw/min-version (one version a.b.c.d expected)\n");

  // Valid content is put back first, so the refusal that follows can come only from the failing
  // open and not from the file's form.
  fake.write_file(kVersionFloorPath, "45.7.0.80\n");
  fake.fail_open_path[kVersionFloorPath] = EACCES;
  EXPECT_EQ(load(&present, &floor, &text), VersionFloorError::kUnreadable);
  EXPECT_FALSE(present);
  EXPECT_EQ(text, std::string(kRefusal) + "cannot read /etc/upfw/min-version: Permission denied\n");
}

// A floor file that is missing for a reason (a link to nothing, or under a
// folder link to nothing: a data partition that is not mounted) refuses
// every package, naming the file, as the key folder refuses; a folder link
// whose target is there, without a floor file in it, is no floor.
TEST_F(VersionFloorLoadTest, LinkToNothingIsNoMissingFloor) {
  struct Case {
    const char* what;
    const char* link;
    const char* target;
    bool refused;
  };
  // A relative target is resolved from the folder holding the link: the file link sits in
  // /etc/upfw and climbs two levels to reach /mnt, the folder link sits in /etc and climbs one.
  const Case cases[] = {
      {"file link to nothing", kVersionFloorPath, "../../mnt/data/min-version", true},
      {"file link to a missing folder", kVersionFloorPath, "/nonexistent/upfw/min-version", true},
      {"folder link to nothing", "/etc/upfw", "../mnt/data/upfw", true},
      {"folder link to a folder without a floor", "/etc/upfw", "../mnt/data/upfw-there", false},
  };
  for (const Case& c : cases) {
    // Clears what the previous row left, be it a real folder or a link; for a link, remove_all
    // deletes the link itself and not its target.
    std::filesystem::remove_all(fake.host_path("/etc/upfw"));
    std::filesystem::create_directories(fake.host_path("/etc"));
    // Only upfw-there is created; /mnt/data/upfw never is, which is what makes the third row's
    // link lead to nothing.
    std::filesystem::create_directories(fake.host_path("/mnt/data/upfw-there"));
    // A file link needs a real folder to sit in. For the folder link rows the path must stay free,
    // since symlink fails when the name already exists.
    if (std::string(c.link) == kVersionFloorPath) std::filesystem::create_directories(fake.host_path("/etc/upfw"));
    ASSERT_EQ(symlink(c.target, fake.host_path(c.link).c_str()), 0) << c.what;
    bool present = true;
    uint32_t floor = 1;
    std::string text;
    EXPECT_EQ(load(&present, &floor, &text), c.refused ? VersionFloorError::kUnreadable : VersionFloorError::kNone)
        << c.what;
    EXPECT_FALSE(present) << c.what;
    // Opening a dangling link gives the same "No such file or directory" error as a file that is
    // simply absent, so the error number alone cannot separate a refusal from no floor.
    EXPECT_EQ(text, c.refused ? std::string(kRefusal) + "cannot read /etc/upfw/min-version: No such file or directory\n"
                              : std::string())
        << c.what;
  }
}

}  // namespace
