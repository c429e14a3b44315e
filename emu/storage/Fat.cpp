// The bench's read-only FAT driver.
#include "emu/storage/Fat.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace emu {
namespace {

// One decoded directory record. The root has no record of its own on the medium, so root marks an
// entry made up for it, whose cluster is not used.
struct Entry {
  std::u16string name;
  uint8_t attributes = 0;
  uint32_t cluster = 0;
  uint32_t size = 0;
  bool root = false;
};

// A mounted volume. Its starts and totals count FAT sectors of bytesPerSector bytes, which need
// not be the block size of the Block I/O below; ReadBytes converts between the two.
struct Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs;  // first: This finds the volume
  EFI_HANDLE handle = nullptr;
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  // Clusters is a count, while cluster numbers begin at 2, so the valid numbers run from 2 to
  // clusters + 1.
  uint32_t bytesPerSector = 0, sectorsPerCluster = 0, rootEntries = 0, clusters = 0, rootCluster = 0;
  int type = 0;  // 12, 16 or 32
  uint64_t fatStart = 0, rootStart = 0, dataStart = 0, totalSectors = 0;
  std::vector<uint8_t> fat;
  // Raised by NewFile and lowered by FileClose; Stop uses it to decide whether the record may be
  // freed.
  size_t openFiles = 0;
  bool gone = false;  // stopped while files were open: they fail from now on
};

// An open file or directory. Everything is loaded when it is opened, so reads work from memory and
// do not touch the medium.
struct File {
  EFI_FILE_PROTOCOL protocol;  // first: This finds the file
  Volume* volume = nullptr;
  std::vector<Entry> path;  // from the root (the root alone for the root)
  std::vector<uint8_t> data;  // the whole file, or the directory's entries
  std::vector<Entry> listing;  // a directory's entries, "." and ".." included below the root
  // A byte offset in a file, but an index into listing for a directory.
  uint64_t position = 0;
};

struct Driver {
  EFI_DRIVER_BINDING_PROTOCOL binding;
};
Driver gDriver;
// Callers hold pointers into these objects. Holding them by unique_ptr keeps their addresses fixed
// when the vectors grow or a record moves from one list to another.
std::vector<std::unique_ptr<Volume>> gVolumes;
std::vector<std::unique_ptr<Volume>> gGoneVolumes;  // stopped with files open
std::vector<std::unique_ptr<File>> gFiles;

// Built byte by byte, so the fields can lie at odd addresses and the host's byte order does not
// matter.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }

// Reads the whole blocks that cover the range and copies the wanted part out. With 512-byte
// blocks, offset 1000 and size 100 touch blocks 1 and 2, and the copy starts at byte 488 of the
// buffer.
bool ReadBytes(const Volume& v, uint64_t offset, size_t size, uint8_t* out) {
  EFI_BLOCK_IO_PROTOCOL* b = v.blockIo;
  const uint32_t block = b->Media->BlockSize;
  // An empty range succeeds without a read; it must not reach the size - 1 in the next line.
  if (block == 0 || size == 0) return size == 0;
  uint64_t first = offset / block, last = (offset + size - 1) / block;
  std::vector<uint8_t> buffer((last - first + 1) * block);
  if (b->ReadBlocks(b, b->Media->MediaId, first, buffer.size(), buffer.data()) != EFI_SUCCESS) return false;
  std::memcpy(out, buffer.data() + (offset - first * block), size);
  return true;
}

// The boot sector's layout, every field checked; false for anything that is not FAT.
bool Mount(Volume* v) {
  uint8_t sector[512];
  if (v->blockIo->Media->BlockSize < 512 || !ReadBytes(*v, 0, sizeof(sector), sector)) return false;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  v->bytesPerSector = Le16(sector + 11);
  v->sectorsPerCluster = sector[13];
  uint32_t reserved = Le16(sector + 14), fats = sector[16];
  v->rootEntries = Le16(sector + 17);
  // A zero in the 16-bit field means that the count is in the 32-bit one. The FAT size below
  // follows the same rule.
  v->totalSectors = Le16(sector + 19) != 0 ? Le16(sector + 19) : Le32(sector + 32);
  uint32_t fatSize = Le16(sector + 22) != 0 ? Le16(sector + 22) : Le32(sector + 36);
  // x & (x - 1) is zero only for zero and powers of two; the other tests rule zero out, which also
  // keeps the divisions below valid.
  if (v->bytesPerSector < 512 || v->bytesPerSector > 4096 || (v->bytesPerSector & (v->bytesPerSector - 1)) != 0 ||
      v->sectorsPerCluster == 0 || (v->sectorsPerCluster & (v->sectorsPerCluster - 1)) != 0 || reserved == 0 ||
      fats == 0 || fatSize == 0 || v->totalSectors == 0)
    return false;
  // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512 bytes. On FAT32
  // the result is zero and the data follows the FATs at once.
  uint64_t rootSectors = (uint64_t(v->rootEntries) * 32 + v->bytesPerSector - 1) / v->bytesPerSector;
  v->fatStart = reserved;
  v->rootStart = reserved + uint64_t(fats) * fatSize;
  v->dataStart = v->rootStart + rootSectors;
  // Also keeps the subtraction in the cluster count from wrapping.
  if (v->dataStart >= v->totalSectors) return false;
  uint64_t mediumBytes = (v->blockIo->Media->LastBlock + 1) * v->blockIo->Media->BlockSize;
  if (v->totalSectors * v->bytesPerSector > mediumBytes) return false;
  v->clusters = static_cast<uint32_t>((v->totalSectors - v->dataStart) / v->sectorsPerCluster);
  // The cluster count alone decides the type: 4084 clusters make FAT12, 4085 make FAT16.
  v->type = v->clusters < 4085 ? 12 : v->clusters < 65525 ? 16 : 32;
  if (v->type == 32) {
    // FAT32 keeps its root in a cluster chain and must have no fixed root area; the other two
    // types cannot do without one.
    if (v->rootEntries != 0) return false;
    v->rootCluster = Le32(sector + 44);
  } else if (v->rootEntries == 0) {
    return false;
  }
  uint64_t fatBytes = uint64_t(fatSize) * v->bytesPerSector;
  // The two extra entries are the reserved numbers 0 and 1. FAT12 packs an entry into one and a
  // half bytes: 100 clusters need 154 bytes, and the last entry, 101, is read from bytes 151 and
  // 152.
  uint64_t needed = v->type == 12 ? (uint64_t(v->clusters) + 2) * 3 / 2 + 1 : (uint64_t(v->clusters) + 2) * (v->type / 8);
  // NextCluster indexes the table without a bounds check and relies on this test.
  if (fatBytes < needed) return false;
  v->fat.resize(fatBytes);
  // Only the first copy of the FAT is loaded.
  return ReadBytes(*v, v->fatStart * v->bytesPerSector, v->fat.size(), v->fat.data());
}

// The next cluster of the chain, 0 at its end (or at anything out of range).
uint32_t NextCluster(const Volume& v, uint32_t cluster) {
  // The cluster passed in must already be in range, as ReadChain makes sure.
  uint32_t next = 0;
  if (v.type == 12) {
    // Two entries share three bytes. Cluster 4 starts at byte 6 and uses the low 12 bits of the
    // pair; cluster 5 starts at byte 7 and uses the high 12 bits.
    size_t at = cluster + cluster / 2;
    uint16_t pair = Le16(&v.fat[at]);
    next = (cluster & 1) ? pair >> 4 : pair & 0xFFF;
    if (next >= 0xFF8) return 0;
  } else if (v.type == 16) {
    next = Le16(&v.fat[size_t(cluster) * 2]);
    if (next >= 0xFFF8) return 0;
  } else {
    // A FAT32 entry uses 28 bits; the upper four are reserved and must be ignored.
    next = Le32(&v.fat[size_t(cluster) * 4]) & 0x0FFFFFFF;
    if (next >= 0x0FFFFFF8) return 0;
  }
  // A free entry, or a number outside the data area, ends the chain like a proper end mark.
  return next >= 2 && next < v.clusters + 2 ? next : 0;
}

// The bytes of a chain (at most Limit of them); a chain that loops ends where it would.
bool ReadChain(const Volume& v, uint32_t cluster, uint64_t limit, std::vector<uint8_t>* out) {
  const uint64_t clusterBytes = uint64_t(v.sectorsPerCluster) * v.bytesPerSector;
  out->clear();
  // No sound chain has more links than the volume has clusters, so the step count stops one that
  // runs in a circle. A start cluster of 0, as an empty file has, gives no bytes and still
  // succeeds.
  for (uint32_t steps = 0; cluster >= 2 && cluster < v.clusters + 2 && out->size() < limit && steps <= v.clusters;
       ++steps) {
    size_t at = out->size();
    out->resize(at + clusterBytes);
    // The data area begins with cluster 2. With dataStart 100 and 4 sectors per cluster, cluster 5
    // starts at sector 112.
    uint64_t offset = (v.dataStart + uint64_t(cluster - 2) * v.sectorsPerCluster) * v.bytesPerSector;
    if (!ReadBytes(v, offset, clusterBytes, out->data() + at)) return false;
    cluster = NextCluster(v, cluster);
  }
  // Cuts off the unused tail of the last cluster. A chain that is too short is not an error here;
  // NewFile compares the sizes.
  if (out->size() > limit) out->resize(limit);
  return true;
}

bool ReadDirectory(const Volume& v, const Entry& dir, std::vector<uint8_t>* out) {
  // The root of FAT12 and FAT16 is a fixed area before the data, not a chain.
  if (dir.root && v.type != 32) {
    out->resize(size_t(v.rootEntries) * 32);
    return ReadBytes(v, v.rootStart * v.bytesPerSector, out->size(), out->data());
  }
  // A directory's length is not taken from its record, so the chain is read to its end.
  return ReadChain(v, dir.root ? v.rootCluster : dir.cluster, UINT64_MAX, out);
}

// Rotates the sum right by one bit before adding each byte, so 0x01 becomes 0x80. Long-name pieces
// carry this sum of the short name they belong to.
uint8_t ShortNameSum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

std::vector<Entry> ParseDirectory(const std::vector<uint8_t>& bytes) {
  std::vector<Entry> entries;
  std::u16string longName;
  uint8_t longSum = 0;
  bool haveLong = false;
  for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
    const uint8_t* e = &bytes[at];
    // A zero first byte means that no used record follows.
    if (e[0] == 0) break;
    if (e[0] == 0xE5) {
      // A long name must stand directly before its short record, so a deleted record in between
      // drops it.
      haveLong = false;
      continue;
    }
    // This test has to come before the volume label's, because long-name pieces have the label bit
    // set too.
    if ((e[11] & 0x3F) == 0x0F) {
      // Long-name pieces come last first; each holds 13 characters.
      static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      std::u16string piece;
      for (int off : kOffsets) {
        char16_t c = Le16(e + off);
        // A zero ends the name, and 0xFFFF fills the rest of the piece.
        if (c == 0 || c == 0xFFFF) break;
        piece.push_back(c);
      }
      // This bit marks the end piece of a name, which is stored first and so starts a new name.
      if (e[0] & 0x40) {
        longName = piece;
        longSum = e[13];
        haveLong = true;
      } else if (haveLong && e[13] == longSum) {
        // Later records hold earlier text: for longfilename.txt, "txt" comes first and
        // "longfilename." is then put in front of it.
        longName = piece + longName;
      } else {
        haveLong = false;
      }
      continue;
    }
    if (e[11] & 0x08) {  // the volume label
      haveLong = false;
      continue;
    }
    Entry entry;
    entry.attributes = e[11];
    entry.cluster = (static_cast<uint32_t>(Le16(e + 20)) << 16) | Le16(e + 26);
    entry.size = Le32(e + 28);
    // If the sum does not match, the pieces belong to some other record, and the short name is
    // used instead.
    if (haveLong && ShortNameSum(e) == longSum) {
      entry.name = longName;
    } else {
      auto part = [&](int from, int count, bool lower) {
        std::u16string s;
        for (int i = from; i < from + count && e[i] != ' '; ++i) {
          // A first byte of 0xE5 would mark the record as deleted, so a name that really begins
          // with it is stored with 0x05.
          char c = static_cast<char>(i == 0 && e[i] == 0x05 ? 0xE5 : e[i]);
          if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          // The cast keeps bytes above 0x7F from being sign-extended into 0xFFxx characters.
          s.push_back(static_cast<unsigned char>(c));
        }
        return s;
      };
      // Two bits of byte 12 say that the base name or the extension is shown in lower case: README
      // and TXT with both set give readme.txt.
      entry.name = part(0, 8, e[12] & 0x08);
      std::u16string ext = part(8, 3, e[12] & 0x10);
      if (!ext.empty()) entry.name += u"." + ext;
    }
    haveLong = false;
    entries.push_back(entry);
  }
  return entries;
}

// Case is ignored for the letters A to Z only; other characters must match exactly.
bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Searches the open files instead of casting, so a pointer that was already closed gives nullptr
// without being followed.
File* FileOf(EFI_FILE_PROTOCOL* p) {
  for (auto& f : gFiles)
    if (&f->protocol == p) return f.get();
  return nullptr;
}

// Declared ahead because NewFile puts FileOpen in its table and FileOpen calls NewFile.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, UINT64, UINT64);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL* This) {
  EnterService("File.Close", TPL_CALLBACK);
  for (auto it = gFiles.begin(); it != gFiles.end(); ++it) {
    if (&(*it)->protocol != This) continue;
    // The count goes down before the erase frees the file. The volume still exists even after
    // Stop, since it is kept in gGoneVolumes.
    --(*it)->volume->openFiles;
    gFiles.erase(it);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL* This) {
  EnterService("File.Delete", TPL_CALLBACK);
  // The standard has Delete close the handle even when the file stays, and report that with a
  // warning.
  FileClose(This);
  return EFI_WARN_DELETE_FAILURE;
}

bool IsDirectory(const File& f) { return f.path.back().root || (f.path.back().attributes & 0x10) != 0; }

// The fixed part, the name and its terminator: a.txt adds 12 bytes.
UINTN InfoSize(const Entry& e) { return SIZE_OF_EFI_FILE_INFO + (e.name.size() + 1) * sizeof(CHAR16); }

EFI_STATUS PutInfo(const Volume& v, const Entry& e, UINTN* size, VOID* buffer) {
  UINTN needed = InfoSize(e);
  // A short or missing buffer is left untouched, and the caller gets the size to come back with.
  if (*size < needed || buffer == nullptr) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Starts zeroed, so the fields not set below, such as the times, read as zero.
  std::vector<uint8_t> record(needed, 0);
  auto* info = reinterpret_cast<EFI_FILE_INFO*>(record.data());
  info->Size = needed;
  bool dir = e.root || (e.attributes & 0x10) != 0;
  info->FileSize = dir ? 0 : e.size;
  const uint64_t clusterBytes = uint64_t(v.sectorsPerCluster) * v.bytesPerSector;
  // Rounded up to whole clusters: 5000 bytes in 2048-byte clusters occupy 6144.
  info->PhysicalSize = (info->FileSize + clusterBytes - 1) / clusterBytes * clusterBytes;
  // The mask drops the directory bit, which is set again from dir, so the root gets it too.
  info->Attribute = (e.attributes & 0x27) | EFI_FILE_READ_ONLY | (dir ? EFI_FILE_DIRECTORY : 0);
  std::memcpy(record.data() + SIZE_OF_EFI_FILE_INFO, e.name.c_str(), (e.name.size() + 1) * sizeof(CHAR16));
  std::memcpy(buffer, record.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL* This, UINTN* size, VOID* buffer) {
  EnterService("File.Read", TPL_CALLBACK);
  File* f = FileOf(This);
  if (f == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  if (f->volume->gone) return EFI_DEVICE_ERROR;
  if (IsDirectory(*f)) {
    if (f->position >= f->listing.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    EFI_STATUS s = PutInfo(*f->volume, f->listing[f->position], size, buffer);
    // The position moves only on success, so after EFI_BUFFER_TOO_SMALL the caller gets the same
    // entry again.
    if (s == EFI_SUCCESS) ++f->position;
    return s;
  }
  if (f->position >= f->data.size()) {
    *size = 0;
    return EFI_SUCCESS;
  }
  // A read across the end is shortened. The check above has already dealt with positions at or
  // past the end, so the subtraction cannot wrap.
  UINTN n = std::min<UINTN>(*size, f->data.size() - f->position);
  if (n != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, f->data.data() + f->position, n);
  f->position += n;
  *size = n;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL*, UINTN*, const VOID*) {
  EnterService("File.Write", TPL_CALLBACK);
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL* This, UINT64* position) {
  EnterService("File.GetPosition", TPL_CALLBACK);
  File* f = FileOf(This);
  if (f == nullptr || position == nullptr) return EFI_INVALID_PARAMETER;
  if (IsDirectory(*f)) return EFI_UNSUPPORTED;
  *position = f->position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL* This, UINT64 position) {
  EnterService("File.SetPosition", TPL_CALLBACK);
  File* f = FileOf(This);
  if (f == nullptr) return EFI_INVALID_PARAMETER;
  if (IsDirectory(*f)) {
    // A directory can only be rewound, because its position is an index and not an offset.
    if (position != 0) return EFI_UNSUPPORTED;
    f->position = 0;
    return EFI_SUCCESS;
  }
  // All ones means the end of the file. Other values past the end are accepted, and the next read
  // then returns zero bytes.
  f->position = position == UINT64_MAX ? f->data.size() : position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID* type, UINTN* size, VOID* buffer) {
  EnterService("File.GetInfo", TPL_CALLBACK);
  File* f = FileOf(This);
  if (f == nullptr || type == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  if (std::memcmp(type, &EFI_FILE_INFO_ID, sizeof(EFI_GUID)) == 0) {
    // A copy, so that clearing the root's name does not alter the open file.
    Entry e = f->path.back();
    if (e.root) e.name.clear();
    return PutInfo(*f->volume, e, size, buffer);
  }
  if (std::memcmp(type, &EFI_FILE_SYSTEM_INFO_ID, sizeof(EFI_GUID)) == 0) {
    // The extra character is the terminator of an empty volume label.
    UINTN needed = SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16);
    if (*size < needed || buffer == nullptr) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::vector<uint8_t> record(needed, 0);
    auto* info = reinterpret_cast<EFI_FILE_SYSTEM_INFO*>(record.data());
    info->Size = needed;
    info->ReadOnly = TRUE;
    info->VolumeSize = f->volume->totalSectors * f->volume->bytesPerSector;
    info->FreeSpace = 0;
    info->BlockSize = f->volume->bytesPerSector;
    std::memcpy(buffer, record.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) {
  EnterService("File.SetInfo", TPL_CALLBACK);
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL*) {
  EnterService("File.Flush", TPL_CALLBACK);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OpenEx(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, UINT64, UINT64, EFI_FILE_IO_TOKEN*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TokenIo(EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*) { return EFI_UNSUPPORTED; }

// A new open file at Path (its contents loaded); nullptr when the medium cannot be read.
File* NewFile(Volume* v, const std::vector<Entry>& path) {
  auto f = std::make_unique<File>();
  f->protocol = {EFI_FILE_PROTOCOL_REVISION, FileOpen, FileClose, FileDelete, FileRead, FileWrite,
                 FileGetPosition, FileSetPosition, FileGetInfo, FileSetInfo, FileFlush, OpenEx, TokenIo, TokenIo,
                 TokenIo};
  f->volume = v;
  f->path = path;
  // A file whose chain gives fewer bytes than its recorded size is refused, as is a directory that
  // cannot be read.
  const Entry& e = path.back();
  if (e.root || (e.attributes & 0x10) != 0) {
    std::vector<uint8_t> bytes;
    if (!ReadDirectory(*v, e, &bytes)) return nullptr;
    for (const Entry& child : ParseDirectory(bytes))
      if (!(e.root && (child.name == u"." || child.name == u".."))) f->listing.push_back(child);
  } else if (!ReadChain(*v, e.cluster, e.size, &f->data) || f->data.size() != e.size) {
    return nullptr;
  }
  // Counted only once loading has succeeded, so the failures above have nothing to undo.
  ++v->openFiles;
  gFiles.push_back(std::move(f));
  return gFiles.back().get();
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** out, const CHAR16* name, UINT64 mode,
                           UINT64) {
  EnterService("File.Open", TPL_CALLBACK);
  File* from = FileOf(This);
  if (from == nullptr || out == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
  if (mode != EFI_FILE_MODE_READ) {
    // These are the other mode combinations the standard allows; they are valid but need writing,
    // while the rest are bad parameters.
    if (mode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) ||
        mode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
      return EFI_WRITE_PROTECTED;
    return EFI_INVALID_PARAMETER;
  }
  Volume* v = from->volume;
  if (v->gone) return EFI_DEVICE_ERROR;
  // The path keeps every entry from the root down, so a ".." just drops the last one without
  // reading the medium.
  std::vector<Entry> path = from->path;
  if (!IsDirectory(*from)) path.pop_back();  // relative to the file's directory
  std::u16string text(name);
  size_t at = 0;
  if (!text.empty() && text[0] == u'\\') {
    // A leading separator starts over from the root, which is always the first element.
    path.resize(1);
    at = 1;
  }
  // For \EFI\BOOT, nine characters long, at goes from 1 to 5 and then to 10, which ends the loop.
  while (at <= text.size()) {
    size_t end = text.find(u'\\', at);
    if (end == std::u16string::npos) end = text.size();
    std::u16string part = text.substr(at, end - at);
    at = end + 1;
    // Doubled or trailing separators give empty parts, which change nothing.
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // At the root, ".." stays at the root.
      if (path.size() > 1) path.pop_back();
      continue;
    }
    const Entry& dir = path.back();
    // A file in the middle of the path has nothing below it.
    if (!dir.root && !(dir.attributes & 0x10)) return EFI_NOT_FOUND;
    std::vector<uint8_t> bytes;
    if (!ReadDirectory(*v, dir, &bytes)) return EFI_DEVICE_ERROR;
    bool found = false;
    for (const Entry& child : ParseDirectory(bytes)) {
      if (child.name == u"." || child.name == u".." || !SameName(child.name, part)) continue;
      // This may move the elements of path and leave dir dangling, so dir must not be used after
      // it.
      path.push_back(child);
      found = true;
      break;
    }
    if (!found) return EFI_NOT_FOUND;
  }
  File* f = NewFile(v, path);
  if (f == nullptr) return EFI_DEVICE_ERROR;
  *out = &f->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** root) {
  EnterService("SimpleFileSystem.OpenVolume", TPL_CALLBACK);
  // The cast relies on fs being the first member of Volume.
  auto* v = reinterpret_cast<Volume*>(This);
  if (root == nullptr) return EFI_INVALID_PARAMETER;
  if (v->gone) return EFI_DEVICE_ERROR;
  // The root has no record to parse, so its entry is made here with the directory bit set.
  Entry rootEntry;
  rootEntry.root = true;
  rootEntry.attributes = 0x10;
  File* f = NewFile(v, {rootEntry});
  if (f == nullptr) return EFI_DEVICE_ERROR;
  *root = &f->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
  EFI_BOOT_SERVICES* bs = BootServices();
  VOID* iface = nullptr;
  // Opening by driver fails while another driver holds the protocol, and that status is passed on.
  EFI_STATUS s = bs->OpenProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface, This->DriverBindingHandle, c,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (s != EFI_SUCCESS) return s;
  // A trial mount on a temporary volume, so Supported accepts exactly what Mount in Start would
  // accept.
  Volume probe;
  probe.blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL*>(iface);
  bool fat = probe.blockIo->Media != nullptr && probe.blockIo->Media->MediaPresent && Mount(&probe);
  // Closed whatever the result, because Supported must leave the handle as it found it and Start
  // opens it again.
  bs->CloseProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, This->DriverBindingHandle, c);
  return fat ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
  EFI_BOOT_SERVICES* bs = BootServices();
  VOID* iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface, This->DriverBindingHandle, c,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (s != EFI_SUCCESS) return s;
  auto v = std::make_unique<Volume>();
  v->fs = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  // Set before the install, so the file system goes onto this handle; a null handle would create a
  // new one.
  v->handle = c;
  v->blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL*>(iface);
  if (!Mount(v.get()) ||
      bs->InstallProtocolInterface(&v->handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &v->fs) !=
          EFI_SUCCESS) {
    bs->CloseProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, This->DriverBindingHandle, c);
    return EFI_UNSUPPORTED;
  }
  // The move passes on ownership without moving the Volume, so the installed interface pointer
  // stays valid.
  gVolumes.push_back(std::move(v));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, UINTN, EFI_HANDLE*) {
  EFI_BOOT_SERVICES* bs = BootServices();
  for (auto it = gVolumes.begin(); it != gVolumes.end(); ++it) {
    if ((*it)->handle != c) continue;
    // The interface goes first, while the record it points into still exists.
    bs->UninstallProtocolInterface(c, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &(*it)->fs);
    bs->CloseProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, This->DriverBindingHandle, c);
    // Files still open keep their record, which now answers with device errors.
    if ((*it)->openFiles != 0) {
      (*it)->gone = true;
      gGoneVolumes.push_back(std::move(*it));
    }
    // Frees the volume, or only the emptied slot if it was moved to gGoneVolumes. The iterator is
    // invalid after this, hence the return.
    gVolumes.erase(it);
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

}  // namespace

void InstallFatDriver() {
  BenchCalls bench;
  // Drops whatever is left from before, so file pointers handed out earlier are no longer found.
  gFiles.clear();
  gVolumes.clear();
  gGoneVolumes.clear();
  gDriver.binding = {Supported, Start, Stop, 0x10, nullptr, nullptr};
  EFI_HANDLE h = nullptr;
  BootServices()->InstallProtocolInterface(&h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                           &gDriver.binding);
  // The handle is known only after the install. Supported, Start and Stop pass it on as the agent
  // that opens and closes Block I/O.
  gDriver.binding.ImageHandle = gDriver.binding.DriverBindingHandle = h;
}

// Files on stopped volumes count too until they are closed.
size_t FatOpenFiles() { return gFiles.size(); }

}  // namespace emu
