/*
 * Encodes firmware volumes in memory: sections, the files holding them, padding, checksums and the
 * volume header. Every file is first encoded into a Stream, which gives its header size and
 * alignment. The files are then laid out in order behind space reserved for the volume header, and
 * images that execute in place are rebased once their address is known. The volume header comes
 * last, since it records the final length, alignment and extended header offset. Failures travel
 * up as false with the reason in the error string.
 */
#include "tools/fv/FvBuilder.h"

#include <algorithm>
#include <cstring>

#include "tools/fv/Guid.h"
#include "tools/fv/UefiCompress.h"
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/FirmwareVolume.h"
#include "uefi/Pi/Section.h"

namespace fv {
namespace {

// The header struct already holds one block map entry; the extra entry is the terminator that
// WriteHeader zeroes.
constexpr uint32_t kHeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
// Used when the spec gives attributes as 0. Alignment and erase polarity are absent because
// WriteHeader derives both.
constexpr uint32_t kDefaultAttributes =
    EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_WRITE_DISABLED_CAP |
    EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS | EFI_FVB2_LOCK_CAP | EFI_FVB2_LOCK_STATUS |
    EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_READ_LOCK_CAP | EFI_FVB2_READ_LOCK_STATUS |
    EFI_FVB2_WRITE_LOCK_CAP | EFI_FVB2_WRITE_LOCK_STATUS;

bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// The Put helpers store little-endian byte by byte, so p needs no alignment.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put24(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 3; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Append(std::vector<uint8_t>& v, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  v.insert(v.end(), b, b + n);
}
void AlignVector(std::vector<uint8_t>& v, size_t a, uint8_t fill) {
  while (v.size() % a) v.push_back(fill);
}
uint8_t Sum8(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
  return s;
}
// Works for any nonzero a, not just powers of two: AlignUp(73, 8) is 80 / 8 * 8 = 80.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
bool IsPowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

// An XIP image inside a stream, rebased once the stream's address is known.
struct Deferred {
  // Where the image's data starts in Stream::bytes, past its section header.
  size_t offset;
  // Borrowed from the caller's SectionSpec, which must outlive the stream.
  const PreparedImage* image;
};

struct Stream {
  std::vector<uint8_t> bytes;
  std::vector<Deferred> xip;
  uint32_t alignment = 1;  // data alignment the stream needs from its file
};

// Header of a leaf or encapsulation section: the common header (large form at 16 MB),
// then the kind's own fields.
bool AppendHeader(Stream& s, uint8_t type, const std::vector<uint8_t>& extra, size_t payload, bool ffs3,
                  std::string* error) {
  uint64_t size = 4 + extra.size() + payload;
  uint8_t h[8];
  if (size < EFI_SECTION_LARGE_SIZE) {
    Put24(h, uint32_t(size));
    h[3] = type;
    Append(s.bytes, h, 4);
  } else {
    if (!ffs3) return Fail(error, "a section of 16 MB or more needs an FFS3 volume");
    // The large form puts 0xFFFFFF in the 24-bit size and the real size in 4 more bytes, which
    // count towards that size.
    size += 4;
    if (size > UINT32_MAX) return Fail(error, "section too large");
    Put24(h, EFI_SECTION_LARGE_SIZE);
    h[3] = type;
    Put32(h + 4, uint32_t(size));
    Append(s.bytes, h, 8);
  }
  Append(s.bytes, extra.data(), extra.size());
  return true;
}

// Size of the common header alone, without extra. It must choose between the forms exactly as
// AppendHeader does, or padding and data offsets computed from it would be wrong.
size_t HeaderSize(size_t extra, size_t payload) { return 4 + extra + payload < EFI_SECTION_LARGE_SIZE ? 4 : 8; }

// A raw section of padding so that the next section's data, after a header of headerSize,
// starts at phase modulo alignment (offsets relative to the file data, which the file
// aligns to at least alignment).
void PadForAlignment(Stream& s, size_t headerSize, uint32_t alignment, uint32_t phase) {
  if (alignment <= 4) return;
  // With an empty stream, a 4-byte header, alignment 32 and phase 0, need is 28: the padding
  // section fills 0 to 27, the next header 28 to 31, and the data starts at 32.
  size_t need = (phase + alignment - (s.bytes.size() + headerSize) % alignment) % alignment;
  if (need == 0) return;
  // A section cannot be shorter than its own 4-byte header; adding one whole alignment step keeps
  // the phase.
  if (need < 4) need += alignment;
  uint8_t h[4];
  Put24(h, uint32_t(need));
  h[3] = EFI_SECTION_RAW;
  Append(s.bytes, h, 4);
  s.bytes.resize(s.bytes.size() + need - 4, 0);
}

// Reads the alignment exponent from the inner volume's attributes, so 4 means 16 bytes. Data too
// short for a header, or an exponent above 24 (16 MB), counts as no requirement.
uint32_t VolumeAlignment(const std::vector<uint8_t>& fv) {
  if (fv.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return 1;
  uint32_t attributes;
  std::memcpy(&attributes, fv.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes), 4);
  uint32_t log2 = (attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT;
  return log2 <= 24 ? 1u << log2 : 1;
}

// Declared early because EncodeOne and EncodeList call each other for nested sections.
bool EncodeList(const std::vector<SectionSpec>& list, bool ffs3, bool topLevel, Stream* s, std::string* error);

// Appends one section to s. The switch picks the type, the extra header fields and the payload;
// the common tail then pads, writes the header and copies the payload. topLevel is true just for
// sections lying directly in a file, where offsets can be turned into addresses.
bool EncodeOne(const SectionSpec& sec, bool ffs3, bool topLevel, Stream* s, std::string* error) {
  // Sections start on 4-byte boundaries. These filler bytes belong to no section's size.
  AlignVector(s->bytes, 4, 0);
  std::vector<uint8_t> extra;
  const std::vector<uint8_t>* payload = &sec.data;
  std::vector<uint8_t> built;
  uint8_t type = 0;
  uint32_t alignment = 1, phase = 0;
  switch (sec.kind) {
    case SectionKind::Raw: type = EFI_SECTION_RAW; break;
    case SectionKind::PeiDepex: type = EFI_SECTION_PEI_DEPEX; break;
    case SectionKind::DxeDepex: type = EFI_SECTION_DXE_DEPEX; break;
    case SectionKind::Ui:
      type = EFI_SECTION_USER_INTERFACE;
      built = Utf16z(sec.text);
      payload = &built;
      break;
    case SectionKind::Version: {
      type = EFI_SECTION_VERSION;
      extra.resize(2);
      Put16(extra.data(), sec.build);
      built = Utf16z(sec.text);
      payload = &built;
      break;
    }
    case SectionKind::FreeformGuid:
      type = EFI_SECTION_FREEFORM_SUBTYPE_GUID;
      Append(extra, &sec.guid, sizeof sec.guid);
      break;
    case SectionKind::FvImage:
      type = EFI_SECTION_FIRMWARE_VOLUME_IMAGE;
      // Aligned as the inner volume asks, so it can be used where it lies.
      if (topLevel) alignment = VolumeAlignment(sec.data);
      break;
    case SectionKind::Pe32:
    case SectionKind::Te:
      type = sec.kind == SectionKind::Te ? EFI_SECTION_TE : EFI_SECTION_PE32;
      if (sec.image.te != (sec.kind == SectionKind::Te)) return Fail(error, "image form does not match its section");
      payload = &sec.image.bytes;
      if (sec.image.xip) {
        // Inside an encapsulation the image has no fixed address to be rebased to, and the inner
        // stream's xip list is not carried outwards.
        if (!topLevel) return Fail(error, "an image executing in place cannot be encapsulated");
        alignment = sec.image.sectionAlignment;
        phase = sec.image.AddressPhase();
        // Sections start at multiples of 4 and their headers take 4 or 8 bytes here, so no padding
        // could reach another phase.
        if (phase % 4) return Fail(error, "TE headers leave the image off a 4-byte phase");
      }
      break;
    case SectionKind::Compression:
    case SectionKind::Guided: {
      // Children are encoded into a stream of their own, so their offsets restart at 0.
      Stream inner;
      if (!EncodeList(sec.children, ffs3, false, &inner, error)) return false;
      if (sec.kind == SectionKind::Compression) {
        if (sec.compression > EFI_STANDARD_COMPRESSION) return Fail(error, "unknown compression type");
        type = EFI_SECTION_COMPRESSION;
        extra.resize(5);
        // The length before compression. The payload's own length is already covered by the
        // section size.
        Put32(extra.data(), uint32_t(inner.bytes.size()));
        extra[4] = sec.compression;
        // Type 0 stores the bytes as they are, even if an encoder is set; otherwise the section's
        // own encoder takes precedence over Compress.
        built = !sec.compression ? inner.bytes
                : sec.encoder    ? sec.encoder(inner.bytes.data(), inner.bytes.size())
                                 : Compress(inner.bytes.data(), inner.bytes.size());
      } else {
        type = EFI_SECTION_GUID_DEFINED;
        bool crc = sec.guid == EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID;
        size_t fields = 16 + 2 + 2 + (crc ? 4 : 0);
        // Counted from the start of the section. A small CRC32 section has 24 bytes of fields, so
        // its data starts at 4 + 24 = 28; in the large form it is 32.
        size_t dataOffset = HeaderSize(fields, inner.bytes.size()) + fields;
        extra.resize(fields);
        std::memcpy(extra.data(), &sec.guid, 16);
        Put16(extra.data() + 16, uint16_t(dataOffset));
        Put16(extra.data() + 18, sec.guidedAttributes);
        if (crc) Put32(extra.data() + 20, Crc32(inner.bytes.data(), inner.bytes.size()));
        // Moved last, because the size and the CRC above still read inner.bytes.
        built = std::move(inner.bytes);
      }
      payload = &built;
      break;
    }
  }
  size_t headerSize = HeaderSize(extra.size(), payload->size()) + extra.size();
  // Alignments up to 4 are already met by the filler at the top. For larger ones the padding is
  // relative to the file data, so the file must be aligned at least as strictly; s->alignment
  // passes that on to PrepareFile.
  if (alignment > 4) {
    PadForAlignment(*s, headerSize, alignment, phase);
    s->alignment = std::max(s->alignment, alignment);
  }
  if (!AppendHeader(*s, type, extra, payload->size(), ffs3, error)) return false;
  // Recorded between header and payload, when the stream's length is exactly the offset of the
  // image.
  if ((sec.kind == SectionKind::Pe32 || sec.kind == SectionKind::Te) && sec.image.xip)
    s->xip.push_back({s->bytes.size(), &sec.image});
  Append(s->bytes, payload->data(), payload->size());
  return true;
}

bool EncodeList(const std::vector<SectionSpec>& list, bool ffs3, bool topLevel, Stream* s, std::string* error) {
  for (const SectionSpec& sec : list)
    if (!EncodeOne(sec, ffs3, topLevel, s, error)) return false;
  return true;
}

// The smallest FFS alignment code covering alignment: bits 3-5 and the ALIGNMENT_2 flag.
bool AlignmentAttributes(uint32_t alignment, uint8_t* attributes, uint32_t* actual) {
  // The result can be stricter than the request: 32 is covered by the 128-byte code. The reported
  // alignment is at least 8, since files start on 8-byte boundaries anyway.
  for (uint8_t code = 0; code < 8; ++code)
    if (FFS_DATA_ALIGNMENT_TABLE[code] >= alignment) {
      *attributes = uint8_t(code << 3);
      *actual = std::max<uint32_t>(FFS_DATA_ALIGNMENT_TABLE[code], 8);
      return true;
    }
  for (uint8_t code = 0; code < 8; ++code)
    if (FFS_DATA_ALIGNMENT_2_TABLE[code] >= alignment) {
      *attributes = uint8_t(code << 3 | FFS_ATTRIB_DATA_ALIGNMENT_2);
      *actual = FFS_DATA_ALIGNMENT_2_TABLE[code];
      return true;
    }
  return false;
}

// A file encoded by PrepareFile but not yet given a position. It points into the caller's spec for
// its name, type and images.
struct FileImage {
  const FileSpec* spec;
  Stream body;
  uint8_t attributes = 0;
  uint32_t alignment = 8;
  size_t headerSize = 24;
  uint64_t Size() const { return headerSize + body.bytes.size(); }
};

// Writes one volume straight into the caller's vector. Offsets in v_ are offsets in the volume, so
// adding spec_.base gives addresses.
class VolumeWriter {
 public:
  VolumeWriter(const VolumeSpec& spec, std::vector<uint8_t>* out, std::vector<PlacedFile>* placed)
      : spec_(spec), v_(*out), placed_(placed) {}

  bool Write(std::string* error) {
    error_ = error;
    erase_ = spec_.erasePolarity ? 0xFF : 0x00;
    // Testing blockSize first avoids a division by zero. A size of 0 passes and means that the
    // volume is sized to its contents.
    if (!spec_.blockSize || spec_.size % spec_.blockSize) return Fail(error, "volume size is not a whole number of blocks");
    std::vector<FileImage> files;
    uint32_t alignment = 8;
    for (const FileSpec& f : spec_.files) {
      FileImage fi;
      if (!PrepareFile(f, &fi)) return false;
      alignment = std::max(alignment, fi.alignment);
      files.push_back(std::move(fi));
    }
    if (spec_.alignment) {
      if (!IsPowerOfTwo(spec_.alignment) || spec_.alignment < alignment)
        return Fail(error, "volume alignment is not a power of two covering its files");
      alignment = spec_.alignment;
    }
    // Files are aligned relative to the volume's start, which yields aligned addresses only if the
    // base is a multiple of the strictest alignment.
    if (spec_.hasBase && spec_.base % alignment)
      return Fail(error, "volume base is not aligned to " + std::to_string(alignment));
    alignment_ = alignment;

    // Drops any earlier contents and reserves the header, so the first file lands behind it.
    v_.assign(kHeaderLength, 0);
    if (spec_.hasName) WriteExtendedHeader();
    for (size_t i = 0; i < files.size(); ++i) {
      bool top = files[i].spec->name == EFI_FFS_VOLUME_TOP_FILE_GUID;
      if (top && i + 1 != files.size()) return Fail(error, "the volume-top file must be the last file");
      if (!Place(files[i], top)) return false;
    }
    // Without a fixed size, the contents are rounded up to whole blocks: 5000 bytes with 4096-byte
    // blocks give 8192.
    uint64_t size = spec_.size ? spec_.size : AlignUp(std::max<uint64_t>(v_.size(), kHeaderLength), spec_.blockSize);
    if (v_.size() > size) return Fail(error, "files need " + std::to_string(v_.size()) + " bytes, the volume has " + std::to_string(size));
    v_.resize(size, erase_);
    WriteHeader(size);
    return true;
  }

 private:
  bool PrepareFile(const FileSpec& f, FileImage* fi) {
    fi->spec = &f;
    bool rawBody = f.type == EFI_FV_FILETYPE_RAW || f.type == EFI_FV_FILETYPE_FFS_PAD;
    if (rawBody) {
      if (!f.sections.empty()) return Fail(error_, "raw and pad files hold bytes, not sections");
      // A pad file takes just its length from raw; the bytes become the erase value.
      fi->body.bytes = f.type == EFI_FV_FILETYPE_FFS_PAD ? std::vector<uint8_t>(f.raw.size(), erase_) : f.raw;
    } else if (!EncodeList(f.sections, spec_.ffs3, true, &fi->body, error_)) {
      return Fail(error_, FormatGuid(f.name) + ": " + *error_);
    }
    uint64_t small = 24 + fi->body.bytes.size();
    // The large flag forces the 32-byte header on a small file too, and needs FFS3 just the same.
    if (f.large || small > FFS_MAX_SMALL_FILE_SIZE) {
      if (!spec_.ffs3) return Fail(error_, FormatGuid(f.name) + ": files of 16 MB or more need an FFS3 volume");
      fi->headerSize = 32;
    }
    // The spec may ask for more than the sections need, but cannot lower it.
    uint32_t want = std::max(f.alignment, fi->body.alignment);
    uint8_t alignAttributes = 0;
    if (!AlignmentAttributes(want, &alignAttributes, &fi->alignment))
      return Fail(error_, FormatGuid(f.name) + ": alignment above 16 MB");
    fi->attributes = uint8_t(alignAttributes | (f.checksum ? FFS_ATTRIB_CHECKSUM : 0) | (f.fixed ? FFS_ATTRIB_FIXED : 0) |
                             (fi->headerSize == 32 ? FFS_ATTRIB_LARGE_FILE : 0));
    return true;
  }

  // Header, body and checksums of one file at the end of the volume so far.
  void Emit(const EFI_GUID& name, uint8_t type, uint8_t attributes, size_t headerSize, const std::vector<uint8_t>& body,
            const std::vector<Deferred>& xip, bool pad) {
    size_t at = v_.size();
    uint64_t size = headerSize + body.size();
    v_.resize(at + headerSize, 0);
    Append(v_, body.data(), body.size());
    // Taken after the appends, since growing the vector may move its storage.
    uint8_t* h = v_.data() + at;
    std::memcpy(h, &name, 16);
    h[18] = type;
    h[19] = attributes;
    // In a large file the 24-bit size stays 0 and the 64-bit size follows the normal 24-byte
    // header.
    if (headerSize == 32) {
      for (int i = 0; i < 8; ++i) h[24 + i] = uint8_t(size >> (8 * i));
    } else {
      Put24(h + 20, uint32_t(size));
    }
    // Must precede the checksum, which covers the rebased bytes. With base 0xFFF00000, a file at
    // 0x48, a 24-byte header and offset 4, the address is 0xFFF00064.
    for (const Deferred& d : xip) RebaseImage(*d.image, h + headerSize + d.offset, spec_.base + at + headerSize + d.offset);
    // Checksums with State and the file checksum counted as 0; then the real values.
    h[17] = attributes & FFS_ATTRIB_CHECKSUM ? uint8_t(-Sum8(h + headerSize, body.size())) : FFS_FIXED_CHECKSUM;
    uint8_t fileChecksum = h[17];
    h[17] = 0;
    // Makes the header bytes sum to 0 modulo 256. State is still 0 here and must be set
    // afterwards.
    h[16] = uint8_t(-Sum8(h, headerSize));
    h[17] = fileChecksum;
    uint8_t state = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
    // With erase polarity 1 a state bit counts as set when it is 0, so the three bits are stored
    // inverted, as 0xF8.
    h[23] = spec_.erasePolarity ? uint8_t(~state) : state;
    if (placed_) placed_->push_back({name, type, at, size, pad});
  }

  // A nonzero size must be at least 24, the length of a file header.
  void EmitPad(uint64_t size) {
    EFI_GUID name;
    std::memset(&name, 0xFF, sizeof name);
    // A pad's 24-bit Size caps it below 16 MB: a longer gap takes several pads.
    constexpr uint64_t kMaxPad = FFS_MAX_SMALL_FILE_SIZE & ~7u;
    while (size) {
      uint64_t n = std::min(size, kMaxPad);
      // A remainder under 24 could not hold a header. If 8 bytes would be left over, this pad
      // gives up 24 and the next one is 32 bytes long.
      if (size - n && size - n < 24) n -= 24;
      Emit(name, EFI_FV_FILETYPE_FFS_PAD, 0, 24, std::vector<uint8_t>(n - 24, erase_), {}, true);
      size -= n;
    }
  }

  void Gap() {
    while (v_.size() % 8) v_.push_back(erase_);
  }

  // Pads up to the file's position, then emits it. Any gap must be 0 or at least 24 bytes, because
  // a pad file needs its header.
  bool Place(const FileImage& f, bool top) {
    Gap();
    uint64_t at = v_.size();
    if (top) {
      if (!spec_.size) return Fail(error_, "a volume-top file needs a fixed volume size");
      // The size comparison comes first so that the unsigned subtractions cannot wrap.
      if (f.Size() > spec_.size || (spec_.size - f.Size()) % 8 || spec_.size - f.Size() < at)
        return Fail(error_, "the volume-top file does not fit at the top of the volume");
      // Its place is fixed, so its data alignment cannot be made up with a pad.
      if ((spec_.size - f.Size() + f.headerSize) % f.alignment)
        return Fail(error_, "the volume-top file's data cannot be aligned to " + std::to_string(f.alignment));
      uint64_t gap = spec_.size - f.Size() - at;
      if (gap && gap < 24) return Fail(error_, "no room for a pad file before the volume-top file");
      if (gap) EmitPad(gap);
    } else if ((at + f.headerSize) % f.alignment) {
      uint64_t dataAt = AlignUp(at + f.headerSize, f.alignment);
      // At offset 72 with a 24-byte header and alignment 128, the gap is 128 - 24 - 72 = 32. At
      // offset 88 it would be 16, too short, so it grows to 144 and the data starts at 256.
      uint64_t gap = dataAt - f.headerSize - at;
      while (gap < 24) gap += f.alignment;
      EmitPad(gap);
      Gap();
    }
    if (!spec_.hasBase && !f.body.xip.empty())
      return Fail(error_, FormatGuid(f.spec->name) + ": executing in place needs a volume base");
    Emit(f.spec->name, f.spec->type, f.attributes, f.headerSize, f.body.bytes, f.body.xip, false);
    return true;
  }

  // The extended header lives in a pad file right after the volume header, so a file walk
  // from HeaderLength steps over it.
  void WriteExtendedHeader() {
    std::vector<uint8_t> ext(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER));
    std::memcpy(ext.data(), &spec_.name, 16);
    Put32(ext.data() + 16, uint32_t(ext.size()));
    // Points past the pad's 24-byte file header to the extended header itself; it must be computed
    // before Emit lengthens v_.
    extOffset_ = uint16_t(v_.size() + 24);
    EFI_GUID name;
    std::memset(&name, 0xFF, sizeof name);
    Emit(name, EFI_FV_FILETYPE_FFS_PAD, 0, 24, ext, {}, true);
  }

  void WriteHeader(uint64_t size) {
    EFI_FIRMWARE_VOLUME_HEADER h{};
    h.FileSystemGuid = spec_.ffs3 ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID;
    h.FvLength = size;
    h.Signature = EFI_FVH_SIGNATURE;
    uint32_t log2 = 0;
    while ((1u << log2) < alignment_) ++log2;
    // Both fields are masked out of the caller's attributes as well, so the header states the
    // alignment and polarity really used.
    h.Attributes = (spec_.attributes ? spec_.attributes : kDefaultAttributes) & ~(EFI_FVB2_ALIGNMENT | EFI_FVB2_ERASE_POLARITY);
    h.Attributes |= log2 << EFI_FVB2_ALIGNMENT_SHIFT | (spec_.erasePolarity ? EFI_FVB2_ERASE_POLARITY : 0);
    h.HeaderLength = kHeaderLength;
    h.ExtHeaderOffset = extOffset_;
    h.Revision = EFI_FVH_REVISION;
    // One run of equal blocks covers the volume; Write has made size a multiple of blockSize.
    h.BlockMap[0] = {uint32_t(size / spec_.blockSize), spec_.blockSize};
    std::memcpy(v_.data(), &h, sizeof h);
    std::memset(v_.data() + sizeof h, 0, sizeof(EFI_FV_BLOCK_MAP_ENTRY));  // the {0, 0} terminator
    // The checksum field is still 0 while summing, so storing the negated sum makes all 16-bit
    // words of the header, terminator included, add up to 0.
    uint16_t sum = 0;
    for (size_t i = 0; i < kHeaderLength; i += 2) sum = uint16_t(sum + (v_[i] | v_[i + 1] << 8));
    Put16(v_.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), uint16_t(-sum));
  }

  const VolumeSpec& spec_;
  std::vector<uint8_t>& v_;
  std::vector<PlacedFile>* placed_;
  std::string* error_ = nullptr;
  uint8_t erase_ = 0xFF;
  uint32_t alignment_ = 8;
  // Stays 0 when the volume has no name and so no extended header.
  uint16_t extOffset_ = 0;
};

}  // namespace

// Widens each byte to a little-endian 16-bit unit and adds a terminator: "AB" becomes 41 00 42 00
// 00 00.
std::vector<uint8_t> Utf16z(const std::string& text) {
  // Descriptions are ASCII; other bytes pass through as Latin-1.
  std::vector<uint8_t> out;
  for (unsigned char c : text) {
    out.push_back(c);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Encodes as if nested, so images executing in place are refused and inner volumes get no
// alignment padding. out is replaced only on success.
bool BuildSections(const std::vector<SectionSpec>& sections, bool ffs3, std::vector<uint8_t>* out, std::string* error) {
  Stream s;
  if (!EncodeList(sections, ffs3, false, &s, error)) return false;
  *out = std::move(s.bytes);
  return true;
}

// The GUIDs are packed back to back, 16 bytes each, in the given order. The caller decides where
// the file goes in the volume.
FileSpec AprioriFile(const std::vector<EFI_GUID>& order) {
  FileSpec f;
  f.name = EFI_PEI_APRIORI_FILE_NAME_GUID;
  f.type = EFI_FV_FILETYPE_FREEFORM;
  SectionSpec raw;
  for (const EFI_GUID& g : order) Append(raw.data, &g, sizeof g);
  f.sections.push_back(std::move(raw));
  return f;
}

// placed may be null. After a failure, out may hold a partly written volume and must not be used.
bool BuildVolume(const VolumeSpec& spec, std::vector<uint8_t>* out, std::vector<PlacedFile>* placed,
                 std::string* error) {
  if (placed) placed->clear();
  return VolumeWriter(spec, out, placed).Write(error);
}

}  // namespace fv
