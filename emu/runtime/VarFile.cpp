// The NV variable store file, little-endian throughout:
//   "EMUNVRAM"  u32 version (1)  u32 high monotonic count  u32 variable count
//   per variable: u32 attributes, 16-byte GUID, 16-byte EFI_TIME timestamp,
//                 u32 name length in UTF-16 units (no terminator), u32 data size, name, data
//   u32 CRC-32 (IEEE 802.3) of every byte before it
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "emu/runtime/internal/Runtime.h"

namespace emu::runtime {
namespace {

// Converts a StoreFile to bytes and back, and moves those bytes to and from disk. A write encodes
// the whole store, puts it in a temporary file and renames that over the old one. A read collects
// the whole file, checks the magic and hands the bytes to DecodeStore, so its result separates a
// file to leave alone from a damaged store that SetAsideStoreFile may move away. The functions
// share no state, but the temporary name built when writing must stay the pattern
// RemoveStaleTemporaries parses.
constexpr char kMagic[8] = {'E', 'M', 'U', 'N', 'V', 'R', 'A', 'M'};
constexpr uint32_t kVersion = 1;
// 8 bytes of magic plus three u32 fields: 8 + 3 * 4 = 20.
constexpr size_t kHeaderSize = 20;
// The fixed part of a record: 4 + 16 + 16 + 4 + 4 = 44; the name starts right after it.
constexpr size_t kRecordHeader = 44;
constexpr uint32_t kMaxNameUnits = 4096;
constexpr uint32_t kKnownAttributes = 0x7F;

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// Appends the low bytes of x, lowest first, and drops higher bits: Put(v, 0x1234, 2) appends 34
// 12.
void Put(std::vector<uint8_t>& v, uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
// Does no bounds check; the caller must know that p has that many bytes.
uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t x = 0;
  for (int i = bytes - 1; i >= 0; --i) x = x << 8 | p[i];
  return x;
}

void PutGuid(std::vector<uint8_t>& v, const EFI_GUID& g) {
  Put(v, g.Data1, 4);
  Put(v, g.Data2, 2);
  Put(v, g.Data3, 2);
  v.insert(v.end(), g.Data4, g.Data4 + 8);
}
EFI_GUID GetGuid(const uint8_t* p) {
  EFI_GUID g;
  g.Data1 = uint32_t(Get(p, 4));
  g.Data2 = uint16_t(Get(p + 4, 2));
  g.Data3 = uint16_t(Get(p + 6, 2));
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}

// Fills exactly 16 bytes (2 + 6 + 4 + 2 + 2). The pad bytes are kept too, so that decoding and
// encoding again gives identical bytes.
void PutTime(std::vector<uint8_t>& v, const EFI_TIME& t) {
  Put(v, t.Year, 2);
  v.insert(v.end(), {t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Pad1});
  Put(v, t.Nanosecond, 4);
  Put(v, uint16_t(t.TimeZone), 2);
  v.insert(v.end(), {t.Daylight, t.Pad2});
}
EFI_TIME GetTime(const uint8_t* p) {
  EFI_TIME t;
  t.Year = uint16_t(Get(p, 2));
  t.Month = p[2];
  t.Day = p[3];
  t.Hour = p[4];
  t.Minute = p[5];
  t.Second = p[6];
  t.Pad1 = p[7];
  t.Nanosecond = uint32_t(Get(p + 8, 4));
  // The cast restores the sign: -60 is stored as C4 FF, read as 0xFFC4 and becomes -60 again.
  t.TimeZone = int16_t(Get(p + 12, 2));
  t.Daylight = p[14];
  t.Pad2 = p[15];
  return t;
}

// The constant false lets a bool function fail in one return; ReadStoreFile discards it with a
// comma and returns its own result.
bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

}  // namespace

std::vector<uint8_t> EncodeStore(const StoreFile& store) {
  std::vector<uint8_t> v(kMagic, kMagic + 8);
  Put(v, kVersion, 4);
  Put(v, store.monotonicHigh, 4);
  Put(v, store.variables.size(), 4);
  for (const StoredVariable& var : store.variables) {
    Put(v, var.attributes, 4);
    PutGuid(v, var.guid);
    PutTime(v, var.timestamp);
    Put(v, var.name.size(), 4);
    Put(v, var.data.size(), 4);
    for (char16_t c : var.name) Put(v, c, 2);
    v.insert(v.end(), var.data.begin(), var.data.end());
  }
  Put(v, Crc32(v.data(), v.size()), 4);
  return v;
}

// On failure out may already hold the records before the bad one, so callers must discard it.
bool DecodeStore(const uint8_t* p, size_t size, StoreFile* out, std::string* error) {
  *out = StoreFile{};
  // An empty store is 24 bytes, header and checksum. This also keeps size - 4 below from wrapping.
  if (size < kHeaderSize + 4) return Fail(error, "shorter than the header");
  if (std::memcmp(p, kMagic, 8) != 0) return Fail(error, "not a variable store");
  if (Get(p + 8, 4) != kVersion) return Fail(error, "version " + std::to_string(Get(p + 8, 4)));
  if (Get(p + size - 4, 4) != Crc32(p, size - 4)) return Fail(error, "checksum mismatch");
  out->monotonicHigh = uint32_t(Get(p + 12, 4));
  uint64_t count = Get(p + 16, 4);
  size_t pos = kHeaderSize, end = size - 4;
  for (uint64_t i = 0; i < count; ++i) {
    // pos never passes end, so the subtraction cannot wrap.
    if (end - pos < kRecordHeader) return Fail(error, "variable " + std::to_string(i) + " truncated");
    StoredVariable var;
    var.attributes = uint32_t(Get(p + pos, 4));
    var.guid = GetGuid(p + pos + 4);
    var.timestamp = GetTime(p + pos + 20);
    uint64_t units = Get(p + pos + 36, 4), dataSize = Get(p + pos + 40, 4);
    pos += kRecordHeader;
    // With units capped at 4096 and dataSize below 2^32, the sum cannot overflow 64 bits. Empty
    // data is refused because SetVariable treats an empty write as a deletion or a no-op, never as
    // a stored value.
    if (units == 0 || units > kMaxNameUnits || dataSize == 0 || (end - pos) < units * 2 + dataSize)
      return Fail(error, "variable " + std::to_string(i) + " has a bad size");
    if ((var.attributes & ~kKnownAttributes) || !(var.attributes & EFI_VARIABLE_NON_VOLATILE) ||
        !(var.attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
      return Fail(error, "variable " + std::to_string(i) + " has bad attributes");
    for (uint64_t u = 0; u < units; ++u) {
      char16_t c = char16_t(Get(p + pos + u * 2, 2));
      // Lookups take names as NUL-terminated strings, so a name with a NUL inside could never be
      // found.
      if (c == 0) return Fail(error, "variable " + std::to_string(i) + " has a NUL in its name");
      var.name.push_back(c);
    }
    pos += units * 2;
    var.data.assign(p + pos, p + pos + dataSize);
    pos += dataSize;
    // Identity is name and GUID together; the same name under another GUID is a different
    // variable.
    for (const StoredVariable& other : out->variables)
      if (other.name == var.name && other.guid == var.guid) return Fail(error, "a variable appears twice");
    out->variables.push_back(std::move(var));
  }
  if (pos != end) return Fail(error, "bytes after the last variable");
  return true;
}

StoreRead ReadStoreFile(const std::string& path, StoreFile* out, std::string* error) {
  *out = StoreFile{};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file counts as an empty store, which is what a first start finds.
  if (fd < 0 && errno == ENOENT) return StoreRead::Loaded;
  if (fd < 0) return Fail(error, std::string("cannot open it: ") + strerror(errno)), StoreRead::Refused;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(error, "not a regular file"), StoreRead::Refused;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before close, which may change errno.
      std::string why = std::string("read error: ") + strerror(errno);
      close(fd);
      return Fail(error, why), StoreRead::Refused;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(fd);
  // Without the header the file is someone else's: never set it aside or write over it.
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return Fail(error, "not a variable store (no EMUNVRAM header)"), StoreRead::Refused;
  return DecodeStore(bytes.data(), bytes.size(), out, error) ? StoreRead::Loaded : StoreRead::Damaged;
}

bool SetAsideStoreFile(const std::string& path, std::string* keptAs) {
  // Tries path.corrupt, then path.corrupt.2 up to path.corrupt.9999.
  for (unsigned n = 1; n < 10000; ++n) {
    std::string name = path + ".corrupt" + (n == 1 ? std::string() : "." + std::to_string(n));
    // Never over an earlier copy.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      *keptAs = name;
      return true;
    }
    // Only a taken name is worth another try; for other errors InitVariables reports errno.
    if (errno != EEXIST) return false;
  }
  return false;
}

void RemoveStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Keeps the slash, so "/vars" gives "/" and not an empty directory name.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* digits = name + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long pid = strtol(digits, &end, 10);
    // Skips names with no digits, trailing text or an out-of-range number. Zero and negative
    // values must not reach kill, where they address process groups.
    if (!*digits || *end || errno || pid <= 0) continue;
    // A writer still running keeps its file.
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(d), name, 0);
  }
  closedir(d);
}

// The old store stays untouched until the rename, so a false result means the file still has its
// earlier contents; Commit relies on this to undo a change in memory.
bool WriteStoreFile(const std::string& path, const StoreFile& store, std::string* error) {
  std::vector<uint8_t> bytes = EncodeStore(store);
  // The same directory keeps the rename within one file system, and the pid keeps processes apart.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(error, tmp + ": " + strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero progress counts as failure too, or the loop could spin forever.
    if (n <= 0) {
      std::string why = tmp + ": " + strerror(errno);
      close(fd);
      unlink(tmp.c_str());
      return Fail(error, why);
    }
    done += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete contents.
  int synced = fsync(fd);
  int closed = close(fd);
  if (synced != 0 || closed != 0) {
    std::string why = tmp + ": " + strerror(errno);
    unlink(tmp.c_str());
    return Fail(error, why);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = path + ": " + strerror(errno);
    unlink(tmp.c_str());
    return Fail(error, why);
  }
  return true;
}

}  // namespace emu::runtime
