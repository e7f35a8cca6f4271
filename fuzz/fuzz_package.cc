// Arbitrary files as upgrade packages: the header reader, the integrity
// check, the listing and the command extraction.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "package/upfw.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzWorld world;
  world.fake.write_file(kFuzzPackagePath, std::string(reinterpret_cast<const char*>(data), size));

  UpfwHeader header;
  const int read_rc = with_package(world.fake, kFuzzPackagePath, [&header](UpfwPackage* package) {
    return result_code(image_get_header_info(package, &header));
  });
  // Whatever the file, a header that was read has names that end inside
  // their field.
  if (read_rc == 0) {
    for (const UpfwEntry& e : header.entries) {
      if (memchr(e.name, '\0', sizeof e.name) == nullptr) abort();
    }
  } else if (read_rc != -1) {
    abort();
  }
  const int check_rc = with_package(world.fake, kFuzzPackagePath,
                                    [](UpfwPackage* package) { return result_code(check_img_crc(package).error); });
  if (check_rc != 0 && check_rc != -1) abort();
  // A file that the reader refuses is no package for the check either.
  if (read_rc != 0 && check_rc == 0) abort();
  const int list_rc =
      with_package(world.fake, kFuzzPackagePath, [](UpfwPackage* package) { return result_code(upfw_list(package)); });
  if (list_rc != read_rc) abort();

  char message[kMessageSize];
  memset(message, 0, sizeof message);
  const int analysis_rc = with_package(world.fake, kFuzzPackagePath, [&message](UpfwPackage* package) {
    return result_code(analysis_img(package, message));
  });
  if (analysis_rc != 0 && analysis_rc != -1) abort();
  if (memchr(message, '\0', sizeof message) == nullptr) abort();
  return 0;
}
