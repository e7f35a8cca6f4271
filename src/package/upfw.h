// The upgrade package ("upfw" image): a 2048-byte header of seven 80-byte
// entries and the AI mask, followed by the components' data.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "common/message.h"

constexpr size_t kUpfwHeaderSize = 2048;
constexpr size_t kUpfwEntrySize = 80;
constexpr int kUpfwEntryCount = 7;
constexpr size_t kUpfwAiMaskOffset = 560;
constexpr size_t kUpfwNameSize = 52;

// Offsets within one entry.
constexpr size_t kEntryOffsetField = 0;
constexpr size_t kEntrySizeField = 4;
constexpr size_t kEntryVersionField = 8;
constexpr size_t kEntryAddrField = 12;
constexpr size_t kEntryFlagField = 16;
constexpr size_t kEntryDateField = 20;
constexpr size_t kEntryNameField = 24;
constexpr size_t kEntryCrcField = 76;

enum UpfwSlot {
  SLOT_CMD = 0,
  SLOT_BLD = 1,
  SLOT_KER = 2,
  SLOT_FS = 3,
  SLOT_TOOL = 4,
  SLOT_BLD2 = 5,
  SLOT_AI = 6,
};
constexpr int kFirmwareVersionSlot = SLOT_FS;
constexpr unsigned kMemVariant1G = 5;
constexpr uint32_t kPadUnit = 2048;
constexpr uint32_t kPadUnitBootloader = 131072;
constexpr uint8_t kPadByte = 0xFF;
extern const char* const kSlotNames[kUpfwEntryCount];

struct UpfwEntry {
  uint32_t offset;
  uint32_t size;
  uint32_t version;
  uint32_t addr;
  uint32_t flag;
  uint32_t date;
  // The 52-byte field plus a terminator of our own: a name without a zero
  // byte in the field shows as its 52 characters and nothing beyond.
  char name[kUpfwNameSize + 1];
  uint32_t crc32;
};

struct UpfwHeader {
  UpfwEntry entries[kUpfwEntryCount];
  uint64_t ai_upfw_val;
};

// Field-by-field little-endian decoding and encoding of the 2048 raw bytes.
// Nothing on flash.
void upfw_header_decode(const uint8_t* raw, UpfwHeader* header);
void upfw_header_encode(const UpfwHeader* header, uint8_t* raw);
class Platform;
class UpfwPackage;
// The one reader of a package header: decodes the header bytes that were
// read when the package was opened (see UpfwPackage). PackageError::kNone,
// or kHeaderUnreadable when the open found no whole header (errno says
// why; header unchanged); prints nothing, each caller reports in its own
// words. Reads no file.
enum class PackageError;
[[nodiscard]] PackageError upfw_header_read(const UpfwPackage* package, UpfwHeader* header);

// An entry carries data when both its offset and its size are set; it is
// named when its name is not empty.
inline bool upfw_entry_has_data(const UpfwEntry& e) { return e.offset != 0 && e.size != 0; }
inline bool upfw_entry_is_named(const UpfwEntry& e) { return e.name[0] != '\0'; }

// The package of one run. It is opened once, and every step reads it
// through this one descriptor: a file put in its place or a second upload
// finishing under its name during the run is never read, so the steps after
// the integrity check read the file it proved.
//
// Its header is read once, right after the open, and every step (the
// signature check, the pre-check, the integrity check, the plan, the
// extraction, the listing) decodes those same bytes: a package rewritten
// in place during the run cannot show one step one header and the next
// step another.
//
// On a camera that trusts keys, the signature check reads every byte of the
// package once to hash it. It takes each component's CRC-32 in the same
// pass, and once the signature holds, the integrity check uses them instead
// of reading the components a second time. In the same pass it also takes,
// for each component, a Poly1305 tag of its bytes under a secret key drawn
// at random for this run and this component (UpfwBinding): the bytes that
// go to flash must give the same tag under the same key, which proves they
// are the bytes the signature covers.
//
// The file's stamp (device, inode, size, modification and change times) is
// taken before that pass, and the integrity check reuses the CRCs only
// while the stamp still holds: a file written through write(2) after the
// check moves its change time, which no writer can set back, and fails the
// integrity check before the first erase. The stamp does not see every
// write: not one through a shared mapping whose pages were written before
// the check, nor one within the clock tick in which the check began, nor
// one on storage whose times do not follow writes. Such bytes are caught by
// the tags above: in memory before the first erase (bootloader, AI image),
// before the rename (the extracted command), or as read back from flash
// (kernel, root filesystem), which keeps the boot bank where it was and
// leaves the written bank named unproved, so that the bank switch does not
// boot it either (install/part_record.h).
constexpr size_t kUpfwMacKeySize = 32;  // Poly1305's one-time key
constexpr size_t kUpfwMacTagSize = 16;
// The proof rests on the key being unknown to whoever can change the file
// and on no tag ever being shown: neither is printed, logged, stored or
// passed to another process, and both are wiped when the package is
// closed. A key serves one component of one run.
struct UpfwBinding {
  uint8_t key[kUpfwMacKeySize];  // drawn at random for this run
  uint8_t tag[kUpfwMacTagSize];  // Poly1305 of the component's signed bytes under key
};

struct UpfwFileStamp {
  uint64_t device, inode, size;
  int64_t modified_s, modified_ns, changed_s, changed_ns;
};

inline UpfwFileStamp upfw_file_stamp(const struct stat& st) {
  return UpfwFileStamp{static_cast<uint64_t>(st.st_dev),         static_cast<uint64_t>(st.st_ino),
                       static_cast<uint64_t>(st.st_size),        static_cast<int64_t>(st.st_mtim.tv_sec),
                       static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                       static_cast<int64_t>(st.st_ctim.tv_nsec)};
}
inline bool upfw_same_stamp(const UpfwFileStamp& a, const UpfwFileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_s == b.modified_s &&
         a.modified_ns == b.modified_ns && a.changed_s == b.changed_s && a.changed_ns == b.changed_ns;
}

struct UpfwComponentCrcs {
  bool known;                        // set only by a signature check that succeeded
  UpfwFileStamp stamp;               // the file as the signature check found it
  uint32_t offset[kUpfwEntryCount];  // the range each CRC covers, per slot
  uint32_t size[kUpfwEntryCount];
  uint32_t crc[kUpfwEntryCount];
  UpfwBinding binding[kUpfwEntryCount];  // for the slots that carry data, when known; secret
};

// The package of one run, opened through the platform p of that run. It
// owns its descriptor, closed with the package, and the components' secret
// keys and tags, wiped with it (and at every close).
class UpfwPackage {
 public:
  explicit UpfwPackage(Platform& p) : platform(p) {}
  ~UpfwPackage();
  UpfwPackage(const UpfwPackage&) = delete;
  UpfwPackage& operator=(const UpfwPackage&) = delete;

  Platform& platform;          // the descriptor's
  const char* path = nullptr;  // for messages; nullptr when no path was given
  int fd = -1;                 // -1 when the open failed or nothing is open
  int open_errno = EINVAL;     // why; the first step that needs the package reports it
  bool header_held = false;    // the open read a whole header into header_raw
  int header_errno = 0;        // why not (EIO: the file was shorter than a header)
  uint8_t header_raw[kUpfwHeaderSize] = {};
  UpfwComponentCrcs crcs = {};
};

// Opens path read-only for the run, through the package's platform, into a
// package that holds nothing open. Only a regular file can be a package: a
// FIFO would hold the first read for ever, and a device or a directory is
// none. Such a path is not opened at all: "\"%s\" is not a regular file\n"
// goes to standard error and the open counts as failed (EISDIR for a
// directory, EINVAL otherwise). PackageError::kNone, or the cause with fd
// -1; a failed open prints nothing else, the step that needs the package
// says what failed, so the run may leave the result. Nothing on flash.
PackageError upfw_package_open(const char* path, UpfwPackage* package);
// Closes the descriptor, if any, and wipes the components' secret keys and
// tags (the destructor does the same). Nothing on flash.
void upfw_package_close(UpfwPackage* package);

// The steps read the package through its descriptor, never by its path; a
// package whose open failed is reported as each step reports a failed open.
// None of them changes flash; each returns PackageError::kNone, or the
// cause after printing why. result_code() gives the run's number:
// kPackageOk, or kPackageFailed for every cause.
constexpr int kPackageOk = 0;
constexpr int kPackageFailed = -1;
// Why a step failed, each cause by name; result_code() gives the number (a
// switch without a default: a new cause does not build until it has one).
enum class PackageError {
  kNone,
  kNoPath,            // "Please input datafile"
  kOpenFailed,        // the open failed
  kNotRegularFile,    // the path names no regular file: not opened
  kStatFailed,        // fstat failed
  kTooShort,          // shorter than a header
  kHeaderUnreadable,  // no whole header held
  kSeekFailed,        // a component's offset cannot be reached
  kReadFailed,        // a component cannot be read whole
  kFileChanged,       // written after the signature check
  kCrcMismatch,       // a component's CRC-32 is not its entry's
};
[[nodiscard]] int result_code(PackageError error);
// image_get_header_info: the decoded header (zeroed first) of a package at
// least a header long.
[[nodiscard]] PackageError image_get_header_info(const UpfwPackage* package, UpfwHeader* header);
// What the integrity check found: its cause, and the slot whose component
// failed (-1 when none did, or when the header, not a component, failed).
struct CrcCheck {
  PackageError error;
  int failed_slot;
};
// check_img_crc: every entry that carries data has the CRC-32 its header
// gives (each named entry's fields are traced on standard output).
[[nodiscard]] CrcCheck check_img_crc(const UpfwPackage* package);
// How a listing shows the entries' names: as the header holds them (the
// camera's --list), or as text that cannot drive a terminal (the build
// host's inspector, which shows packages from anywhere): every byte
// outside printable ASCII, and the backslash, as \xNN.
enum class UpfwNames { kRaw, kEscaped };
// upfw_list: the --list lines of every named entry.
PackageError upfw_list(const UpfwPackage* package, UpfwNames names = UpfwNames::kRaw);
// A name (at most kUpfwNameSize bytes before its zero) as UpfwNames::kEscaped
// shows it.
constexpr size_t kUpfwNameTextSize = 4 * kUpfwNameSize + 1;
void upfw_name_text(const char* name, char out[kUpfwNameTextSize]);

// Extracts every "cmd" component that carries data to "/dev/shm/update",
// mode 0755. message: the run's message buffer (kMessageSize bytes),
// holding the failure's text (already printed with perror()) on a failure.
// After a signature check that held (package->crcs.known), each command's
// bytes must be the signed ones, as proved by their binding, before they
// are put in place; otherwise "check_img_crc cmd failed" and nothing at
// "/dev/shm/update" changes.
constexpr char kCommandSlotName[] = "cmd";
constexpr char kCommandOutputPath[] = "/dev/shm/update";
constexpr int kAnalysisOk = 0;
constexpr int kAnalysisFailed = -1;
// Why analysis_img failed, each cause by name; result_code() gives the
// number, kAnalysisOk or kAnalysisFailed (a switch without a default).
enum class AnalysisError {
  kNone,
  kNoPath,
  kOpenFailed,
  kStatFailed,
  kTooShort,
  kHeaderUnreadable,
  kCommandMismatch,    // the command's CRC-32 is not its entry's, or its bytes not the signed ones
  kCommandNotWritten,  // the command could not be put in place
};
[[nodiscard]] int result_code(AnalysisError error);
// AnalysisError::kNone, or the cause. Writes /dev/shm/update only, nothing
// on flash.
[[nodiscard]] AnalysisError analysis_img(const UpfwPackage* package, char* message);

// Copies the size bytes at offset of the package fd (of p) into a new file that
// replaces out_path whole (a link at out_path is replaced, not followed),
// but only when their CRC-32 equals crc32; nothing at out_path changes on
// any failure. 0 or one of the codes below. Writes out_path only, nothing
// on flash.
constexpr int kExtractOk = 0;
constexpr int kExtractFailed = -1;       // diagnostic printed with perror()
constexpr int kExtractCrcMismatch = -2;  // nothing printed; the caller reports it
// The causes, each by name; result_code() gives the numbers above (a
// switch without a default: a new cause does not build until it has one).
enum class ExtractError {
  kNone,
  kNoOutPath,       // "Please check outfile"
  kTempCreate,      // no temporary file beside out_path
  kSeekFailed,      // the component's offset cannot be reached
  kReadFailed,      // the package ends early or cannot be read
  kWriteFailed,     // the copy cannot be written, or its close failed
  kChmodFailed,     // the copy's mode cannot be set
  kRenameFailed,    // the copy cannot replace out_path
  kCrcMismatch,     // the bytes are not the component's
  kNotSignedBytes,  // the bytes keep the CRC-32 but are not the signed ones
};
[[nodiscard]] int result_code(ExtractError error);
// The component to copy: where it lies, its CRC-32 and, on a camera that
// trusts keys, its binding from the signature check (nullptr otherwise):
// with one, the bytes copied must also be the signed ones, or nothing at
// out_path changes (kNotSignedBytes).
struct ExtractSource {
  uint32_t offset;
  uint32_t size;
  uint32_t crc32;
  const UpfwBinding* signed_bytes;
};
[[nodiscard]] ExtractError extract_to_file(Platform& p, int fd, const char* out_path, const ExtractSource& source);
