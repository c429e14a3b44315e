// dmpstore's save-file reading over arbitrary bytes: the walk must end, every record it accepts
// must lie inside the file with a NUL-terminated name of even size and end where the next begins.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shell/commands/debug1/SavedVariable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);  // exactly the bytes, so reads past them are caught
  uint64_t position = 0;
  while (position < file.size()) {
    const uint64_t remaining = file.size() - position;
    if (remaining < kSavedRecordHeader) break;
    uint64_t length = 0;
    const bool sound = SavedRecordLength(file.data() + position, remaining, &length);
    SavedVariableRecord record;
    const bool accepted = SavedRecordAt(file.data() + position, remaining, &record);
    if (accepted && !sound) __builtin_trap();
    if (!accepted) break;
    if (record.Length != length || length > remaining || length < kSavedRecordFixed + 2) __builtin_trap();
    if (record.NameSize < 2 || record.NameSize % 2 != 0) __builtin_trap();
    if (record.NameBytes[record.NameSize - 1] != 0 || record.NameBytes[record.NameSize - 2] != 0) __builtin_trap();
    if (record.Data + record.DataSize + 4 != file.data() + position + length) __builtin_trap();
    position += length;
  }
  return 0;
}
