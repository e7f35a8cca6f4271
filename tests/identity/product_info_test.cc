#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "identity/identity.h"
#include "identity_fixture.h"
#include "platform/mtd.h"

namespace {

constexpr char kEepromCode[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

class ProductInfoTest : public IdentityTest {
 protected:
  FakeEeprom& add_eeprom(const char* code = kEepromCode) {
    FakeEeprom& e = fake.add_eeprom();
    memcpy(e.bytes, code, strlen(code));
    return e;
  }

  // product_info_get into a cleared 64-byte buffer; stdout in *out.
  std::string product(std::string* out = nullptr) {
    char buffer[64] = {};
    OutputCapture capture;
    EXPECT_EQ(product_info_get(env, buffer), IdentityError::kNone);
    if (out != nullptr) *out = capture.out();
    return buffer;
  }
};

// A present chipinfo is the code (cut to 32 characters) and the EEPROM is not touched.
TEST_F(ProductInfoTest, ChipinfoPresentIsUsedWithoutEeprom) {
  struct Case {
    std::string stored;
    std::string expected;
  };
  const Case cases[] = {
      {kBaseCode, kBaseCode},
      {std::string(kBaseCode) + "EXTRA", kBaseCode},
      {"SHORT", "SHORT"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    new_run();
    load_env({{"chipinfo", c.stored}});
    FakeEeprom& e = add_eeprom();
    std::string out;
    EXPECT_EQ(product(&out), c.expected);
    EXPECT_EQ(out, "");
    EXPECT_EQ(e.opens, 0);
  }
}

// No buffer: -1 and nothing else happens.
TEST_F(ProductInfoTest, NoBufferFails) {
  FakeEeprom& e = add_eeprom();
  EXPECT_EQ(product_info_get(env, nullptr), IdentityError::kNoArgument);
  EXPECT_EQ(chipinfo_store(env, nullptr), IdentityError::kNoArgument);
  EXPECT_EQ(eeprom_read(fake, 0, 0, 1, nullptr), IdentityError::kNoArgument);
  EXPECT_EQ(e.opens, 0);
}

// The EEPROM is reached through the bus with the requests the board driver
// needs, 32 one-byte reads, and the code read is stored and returned.
TEST_F(ProductInfoTest, EepromCodeIsReadAndStored) {
  load_env({{"bootdelay", "1"}});
  FakeEeprom& e = add_eeprom();
  std::string out;
  EXPECT_EQ(product(&out), kEepromCode);
  EXPECT_EQ(out, "");
  const std::vector<std::pair<unsigned long, unsigned long>> requests = {
      {kI2cSlave, 0xA0}, {kI2cAddrWidth, 0}, {kI2cDataWidth, 0}};
  EXPECT_EQ(e.requests, requests);
  EXPECT_EQ(e.reads, 32);
  EXPECT_EQ(chipinfo_on_flash(), kEepromCode);

  // The next run takes the code from the environment.
  new_run();
  {
    OutputCapture quiet;
    ASSERT_EQ(hs_env_load(env), EnvError::kNone);
  }
  EXPECT_EQ(product(), kEepromCode);
  EXPECT_EQ(e.opens, 1);
}

// Unreadable EEPROM: the messages, the built-in default code, nothing stored.
TEST_F(ProductInfoTest, UnreadableEepromGivesDefaultCode) {
  struct Case {
    const char* name;
    bool present;
    int fail_open;
    int fail_at;
    const char* out;
  };
  const Case cases[] = {
      {"no bus", false, 0, -1, "Unable to open i2c bus 2!!!\ndm2016 read addr 0x0 error. \n"},
      {"open fails", true, EACCES, -1, "Unable to open i2c bus 2!!!\ndm2016 read addr 0x0 error. \n"},
      {"read fails at 0", true, 0, 0, "dm2016 read addr 0x0 error. \n"},
      {"read fails at 31", true, 0, 31, "dm2016 read addr 0x1f error. \n"},
  };
  // The bus is absent in the first case only: the fake keeps an EEPROM once added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_run();
    load_env({{"bootdelay", "1"}});
    if (c.present) {
      FakeEeprom& e = add_eeprom();
      e.fail_open = c.fail_open;
      e.fail_at_address = c.fail_at;
    }
    const int changes = flash_changes();
    std::string out;
    EXPECT_EQ(product(&out), kBaseCode);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(flash_changes(), changes);
    EXPECT_EQ(hs_getenv(env, "chipinfo"), nullptr);
  }
}

// A zero byte among the EEPROM bytes ends the code there, stored and returned.
TEST_F(ProductInfoTest, ZeroByteEndsEepromCode) {
  load_env({{"bootdelay", "1"}});
  FakeEeprom& e = add_eeprom();
  e.bytes[10] = 0;
  EXPECT_EQ(product(), "ABCDEFGHIJ");
  EXPECT_STREQ(hs_getenv(env, "chipinfo"), "ABCDEFGHIJ");
  EXPECT_EQ(e.reads, 32);
}

// When storing fails (no environment loaded), the code read is still the
// device's code for this run.
TEST_F(ProductInfoTest, StoreFailureKeepsCodeRead) {
  add_eeprom();
  EXPECT_EQ(product(), kEepromCode);
  EXPECT_EQ(chipinfo_store(env, kEepromCode), IdentityError::kNotStored);
}

// With the built-in default environment loaded, storing chipinfo changes
// memory only: flash keeps the bootloader's own view (no valid copy).
TEST_F(ProductInfoTest, DefaultEnvironmentStoresInMemoryOnly) {
  load_default_env();
  add_eeprom();
  EXPECT_EQ(product(), kEepromCode);
  EXPECT_STREQ(hs_getenv(env, "chipinfo"), kEepromCode);
  EXPECT_EQ(flash_changes(), 0);
}

// A valid environment: chipinfo_store writes it to flash and checks it back.
TEST_F(ProductInfoTest, StoreWritesValidEnvironment) {
  load_env({{"bootdelay", "1"}});
  EXPECT_EQ(chipinfo_store(env, "CODE1"), IdentityError::kNone);
  EXPECT_EQ(chipinfo_on_flash("/dev/mtd1"), "CODE1");
  EXPECT_EQ(chipinfo_on_flash("/dev/mtd2"), "CODE1");
}

// eeprom_read: addresses from first, a 0-byte read keeps the address value,
// a failing read stops the reads at once.
TEST_F(ProductInfoTest, EepromReadAddressesAndResults) {
  FakeEeprom& e = add_eeprom();
  e.zero_read_at = 5;
  e.fail_at_address = 7;
  int fd;
  {
    OutputCapture quiet;
    fd = eeprom_open(fake);
  }
  ASSERT_GE(fd, 0);
  uint8_t buffer[4] = {};
  EXPECT_EQ(eeprom_read(fake, fd, 3, 3, buffer), IdentityError::kNone);
  EXPECT_EQ(buffer[0], 'D');
  EXPECT_EQ(buffer[1], 'E');
  EXPECT_EQ(buffer[2], 5);  // address left in place
  OutputCapture capture;
  EXPECT_EQ(eeprom_read(fake, fd, 6, 4, buffer), IdentityError::kEepromRead);
  EXPECT_EQ(capture.out(), "dm2016 read addr 0x7 error. \n");
  EXPECT_EQ(e.reads, 5);
  eeprom_close(fake, fd);
  eeprom_close(fake, -1);  // nothing to close
}

}  // namespace
