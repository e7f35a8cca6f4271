// Byte layout of the 2048-byte package header. Every field is decoded and
// encoded explicitly as little-endian, whatever the host's byte order.
#include <cstring>

#include "common/words.h"
#include "package/upfw.h"

const char* const kSlotNames[kUpfwEntryCount] = {"cmd", "bld", "ker", "fs", "tool", "bld2", "ai"};

namespace {

void entry_decode(const uint8_t* raw, UpfwEntry* e) {
  e->offset = get_le32(raw + kEntryOffsetField);
  e->size = get_le32(raw + kEntrySizeField);
  e->version = get_le32(raw + kEntryVersionField);
  e->addr = get_le32(raw + kEntryAddrField);
  e->flag = get_le32(raw + kEntryFlagField);
  e->date = get_le32(raw + kEntryDateField);
  // A name that fills the whole field keeps its 52 characters; the extra
  // terminator stops every reader at the field's end.
  memcpy(e->name, raw + kEntryNameField, kUpfwNameSize);
  e->name[kUpfwNameSize] = '\0';
  e->crc32 = get_le32(raw + kEntryCrcField);
}

void entry_encode(const UpfwEntry* e, uint8_t* raw) {
  put_le32(raw + kEntryOffsetField, e->offset);
  put_le32(raw + kEntrySizeField, e->size);
  put_le32(raw + kEntryVersionField, e->version);
  put_le32(raw + kEntryAddrField, e->addr);
  put_le32(raw + kEntryFlagField, e->flag);
  put_le32(raw + kEntryDateField, e->date);
  memset(raw + kEntryNameField, 0, kUpfwNameSize);
  memcpy(raw + kEntryNameField, e->name, strnlen(e->name, kUpfwNameSize));
  put_le32(raw + kEntryCrcField, e->crc32);
}

}  // namespace

void upfw_header_decode(const uint8_t* raw, UpfwHeader* header) {
  memset(header, 0, sizeof *header);
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    entry_decode(raw + kUpfwEntrySize * static_cast<size_t>(i), &header->entries[i]);
  }
  header->ai_upfw_val = get_le64(raw + kUpfwAiMaskOffset);
}

void upfw_header_encode(const UpfwHeader* header, uint8_t* raw) {
  memset(raw, 0, kUpfwHeaderSize);
  for (int i = 0; i < kUpfwEntryCount; ++i) {
    entry_encode(&header->entries[i], raw + kUpfwEntrySize * static_cast<size_t>(i));
  }
  put_le64(raw + kUpfwAiMaskOffset, header->ai_upfw_val);
}
