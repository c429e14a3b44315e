// Firmware volumes on the bench; see FirmwareVolume.h.
#include "emu/fv/FirmwareVolume.h"

#include <cstring>
#include <memory>

#include "emu/core/Machine.h"
#include "support/formats/Decompress.h"
#include "support/formats/Volume.h"
#include "uefi/Protocol/DevicePath.h"

namespace emu {
namespace {

// Publishes firmware volume images held in memory through UEFI protocols and finds sections inside
// their files. InstallFirmwareVolume copies an image, has ReadVolumeFiles index its files, and
// puts a device path and the volume protocol on a new handle. The protocol calls turn their
// interface pointer back into the volume's record and answer from that index. ReadSection and
// StartVolumeDrivers both use FindSection, which also looks inside encapsulating sections. The
// records stay in gVolumes until RemoveFirmwareVolumes, and StartVolumeDrivers needs a handle that
// was installed before.
constexpr size_t kMaxDepth = 8;  // encapsulations inside encapsulations

// Depth-first search in stream order. All levels count down the same instance, so matches inside
// an encapsulation count before those that follow it: for instance 1, a PE32 inside a compressed
// section lowers it to 0 and the next PE32 outside is returned. A false result means no match or a
// malformed encapsulation; a caller one level up then goes on with its next section.
bool Sections(formats::ByteView stream, EFI_SECTION_TYPE type, size_t* instance, std::vector<uint8_t>* data,
              size_t depth) {
  formats::FvSectionWalk walk(stream);
  formats::FvSectionView section;
  while (walk.Next(&section)) {
    const formats::ByteView body = section.Data();
    // Depths 0 to 7 open encapsulations. At depth 8 one falls through to the last branch and is
    // treated like a plain section, which bounds the recursion.
    if (section.Type == EFI_SECTION_COMPRESSION && depth < kMaxDepth) {
      formats::FvCompression c;
      if (!formats::FvCompressionOf(section, &c)) return false;
      const formats::ByteView packed = body.From(formats::kFvCompressionFields);
      std::vector<uint8_t> out;
      if (c.CompressionType == EFI_NOT_COMPRESSED) {
        // The stored data may be longer than the stated length, and only that length is taken; a
        // longer claim would read past the section.
        if (c.UncompressedLength > packed.Size()) return false;
        out.assign(packed.Data(), packed.Data() + c.UncompressedLength);
      } else if (c.CompressionType == EFI_STANDARD_COMPRESSION) {
        // The size in the packed data's own header must agree with the section's before the output
        // buffer is sized from it.
        UINT32 original = 0;
        if (!formats::DecompressGetInfo(packed.Data(), packed.Size(), &original) ||
            original != c.UncompressedLength)
          return false;
        out.resize(original);
        if (!formats::Decompress(packed.Data(), packed.Size(), out.data(), out.size(), nullptr)) return false;
      } else {
        return false;
      }
      // The nested stream lives in a local buffer; this works because a match is copied into data
      // before the buffer goes away.
      if (Sections(formats::ByteView(out.data(), out.size()), type, instance, data, depth + 1)) return true;
    } else if (section.Type == EFI_SECTION_GUID_DEFINED && depth < kMaxDepth) {
      formats::FvGuidDefined g;
      if (!formats::FvGuidDefinedOf(section, &g)) return false;
      const bool crc = g.SectionDefinitionGuid == EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID;
      // Only what needs no processing (or a CRC32 check) can be opened here.
      if (g.DataOffset < section.HeaderSize + formats::kFvGuidDefinedFields || g.DataOffset > section.Size)
        return false;
      // DataOffset counts from the start of the section, so the nested stream is cut from the
      // whole section and not from body. A section that needs other processing is passed over and
      // the walk continues.
      if ((crc || !(g.Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) &&
          Sections(section.Whole().From(g.DataOffset), type, instance, data, depth + 1))
        return true;
    } else if (type == EFI_SECTION_ALL || section.Type == type) {
      // The instance is zero-based: with 2, two matches are passed over and the third is copied
      // out.
      if (*instance == 0) {
        data->assign(body.Data(), body.Data() + body.Size());
        return true;
      }
      --*instance;
    }
  }
  return false;
}


#pragma pack(push, 1)
// Packed because a device path is walked by adding node lengths: 4 + 16 bytes must lead straight
// to End.
struct VolumePath {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Name;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

constexpr UINT8 kMediaFvFile = 0x06;
constexpr UINT8 kMediaFvVolume = 0x07;

// The offsets in files point into bytes, so bytes must not change once the index is built. The
// protocol and path are installed by address, so a record must not move while its handle is in
// use.
struct Volume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol{};  // first: the protocol pointer is the record's
  std::vector<uint8_t> bytes;
  std::vector<FvFileView> files;
  EFI_FV_ATTRIBUTES attributes = 0;
  VolumePath path{};
  EFI_HANDLE handle = nullptr;
};

// Held by pointer so that the records keep their addresses when the vector grows.
std::vector<std::unique_ptr<Volume>> gVolumes;

const Volume* Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This) { return reinterpret_cast<const Volume*>(This); }

// With duplicate names the first file in volume order wins.
const FvFileView* FindFile(const Volume* v, const EFI_GUID* name) {
  for (const FvFileView& f : v->files)
    if (std::memcmp(&f.name, name, sizeof(EFI_GUID)) == 0) return &f;
  return nullptr;
}

// Copies Data to the caller's buffer or to new pool, as both read calls do.
EFI_STATUS Deliver(const uint8_t* data, size_t size, VOID** Buffer, UINTN* BufferSize) {
  if (*Buffer == nullptr) {
    // A null *Buffer asks for pool memory, which the caller then has to free. Empty data still
    // allocates one byte, so success comes with a real pointer.
    if (BootServices()->AllocatePool(EfiBootServicesData, size ? size : 1, Buffer) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    std::memcpy(*Buffer, data, size);
    *BufferSize = size;
    return EFI_SUCCESS;
  }
  // On entry *BufferSize is the room available, on return the full size. For 100 bytes and room
  // for 40, 40 are copied, the size becomes 100 and the result is a warning, which EFI_ERROR does
  // not count as an error.
  size_t copied = size < *BufferSize ? size : *BufferSize;
  std::memcpy(*Buffer, data, copied);
  bool truncated = copied < size;
  *BufferSize = size;
  return truncated ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

// Reads may allocate the caller's buffer from pool: no higher than the pool's own ceiling.
constexpr EFI_TPL kFvCeiling = TPL_NOTIFY;

EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* Attributes) {
  EnterService("FirmwareVolume2.GetVolumeAttributes", kFvCeiling);
  if (This == nullptr || Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = Of(This)->attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) {
  EnterService("FirmwareVolume2.SetVolumeAttributes", kFvCeiling);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* Name, VOID** Buffer,
                           UINTN* BufferSize, EFI_FV_FILETYPE* FoundType, EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                           UINT32* Authentication) {
  EnterService("FirmwareVolume2.ReadFile", kFvCeiling);
  if (This == nullptr || Name == nullptr || BufferSize == nullptr || FoundType == nullptr || FileAttributes == nullptr ||
      Authentication == nullptr)
    return EFI_INVALID_PARAMETER;
  const Volume* v = Of(This);
  const FvFileView* f = FindFile(v, Name);
  if (f == nullptr) return EFI_NOT_FOUND;
  *FoundType = f->type;
  *FileAttributes = f->attributes;
  *Authentication = 0;
  // A null Buffer asks only for size, type and attributes; it differs from a null *Buffer, which
  // makes Deliver allocate.
  if (Buffer == nullptr) {
    *BufferSize = f->dataSize;
    return EFI_SUCCESS;
  }
  return Deliver(v->bytes.data() + f->dataOffset, f->dataSize, Buffer, BufferSize);
}

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* Name, EFI_SECTION_TYPE Type,
                              UINTN Instance, VOID** Buffer, UINTN* BufferSize, UINT32* Authentication) {
  EnterService("FirmwareVolume2.ReadSection", kFvCeiling);
  if (This == nullptr || Name == nullptr || Buffer == nullptr || BufferSize == nullptr || Authentication == nullptr)
    return EFI_INVALID_PARAMETER;
  const Volume* v = Of(This);
  const FvFileView* f = FindFile(v, Name);
  if (f == nullptr) return EFI_NOT_FOUND;
  *Authentication = 0;
  // The whole file body is returned here without a section walk, and Instance is ignored.
  if (Type == EFI_SECTION_ALL) return Deliver(v->bytes.data() + f->dataOffset, f->dataSize, Buffer, BufferSize);
  std::vector<uint8_t> data;
  if (!FindSection(v->bytes.data() + f->dataOffset, f->dataSize, Type, Instance, &data)) return EFI_NOT_FOUND;
  return Deliver(data.data(), data.size(), Buffer, BufferSize);
}

EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key, EFI_FV_FILETYPE* FileType,
                              EFI_GUID* Name, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size) {
  EnterService("FirmwareVolume2.GetNextFile", kFvCeiling);
  if (This == nullptr || Key == nullptr || FileType == nullptr || Name == nullptr || Attributes == nullptr ||
      Size == nullptr)
    return EFI_INVALID_PARAMETER;
  const Volume* v = Of(This);
  UINT64 next = 0;  // the caller's key buffer need not be aligned
  std::memcpy(&next, Key, sizeof(next));
  // The key is the index of the next file to examine, so a zeroed key starts at the first. With
  // driver, application, driver and a driver filter, the calls return files 0 and 2, leaving keys
  // 1 and 3, and then not found.
  for (; next < v->files.size(); ++next) {
    const FvFileView& f = v->files[next];
    // FileType is both filter and result: a caller asking for all types must set it again before
    // each call, or the type just found becomes the filter.
    if (*FileType != EFI_FV_FILETYPE_ALL && f.type != *FileType) continue;
    *FileType = f.type;
    *Name = f.name;
    *Attributes = f.attributes;
    *Size = f.dataSize;
    ++next;
    std::memcpy(Key, &next, sizeof(next));
    return EFI_SUCCESS;
  }
  // Storing the end index makes a repeated call report not found again.
  std::memcpy(Key, &next, sizeof(next));
  return EFI_NOT_FOUND;
}

}  // namespace

// The by-value instance serves as the search's counter, so the caller's number is untouched.
// Without a match, data keeps its old contents.
bool FindSection(const uint8_t* stream, size_t size, EFI_SECTION_TYPE type, size_t instance, std::vector<uint8_t>* data) {
  return Sections(formats::ByteView(stream, size), type, &instance, data, 0);
}

// Writes error only on failure. By then files may hold entries read before the damage, so they
// count only when the result is true.
bool ReadVolumeFiles(const std::vector<uint8_t>& volume, std::vector<FvFileView>* files, EFI_GUID* name,
                     std::string* error) {
  files->clear();
  auto fail = [&](const char* why) {
    *error = why;
    return false;
  };
  // The size check has to come first, since the signature is read straight from the buffer.
  if (volume.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return fail("too short for a volume header");
  if (reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(volume.data())->Signature != EFI_FVH_SIGNATURE)
    return fail("no volume signature");
  formats::FvVolumeView v;
  if (!v.Open(volume.data(), volume.size())) return fail("volume length, header length or extended header out of range");
  if (!v.HeaderChecksumGood()) return fail("volume header checksum");
  // The file system GUID unless the volume names itself in its extended header.
  *name = v.Header()->FileSystemGuid;
  // The extended header begins with the volume's name, so a GUID read at its offset is enough.
  if (v.ExtHeaderOffset != 0) v.Bytes.Read(v.ExtHeaderOffset, name);
  for (UINT64 at = v.FirstFile; at + sizeof(EFI_FFS_FILE_HEADER) <= v.Bytes.Size();) {
    if (v.Erased(at, sizeof(EFI_FFS_FILE_HEADER))) break;  // free space
    formats::FvFileView f;
    if (!f.OpenHeader(v, at) || !f.SizeFits(v)) return fail("file header or size out of range");
    // The highest state bit set is the file's state; only valid data counts.
    const UINT8 state = f.HighestState(v.ErasePolarity);
    // Pad files and files in other states are left out of the index but still stepped over by
    // their size, which is why the size was checked before the state.
    if ((state == EFI_FILE_DATA_VALID || state == EFI_FILE_MARKED_FOR_UPDATE) &&
        f.Header->Type != EFI_FV_FILETYPE_FFS_PAD) {
      FvFileView file;
      file.name = f.Header->Name;
      file.type = f.Header->Type;
      file.attributes = f.Header->Attributes;
      file.dataOffset = f.Offset + f.HeaderSize;
      file.dataSize = f.Size - f.HeaderSize;
      files->push_back(file);
    }
    at = f.Next();
  }
  return true;
}

EFI_HANDLE InstallFirmwareVolume(const std::vector<uint8_t>& bytes, std::string* error) {
  auto v = std::make_unique<Volume>();
  // The copy is made before indexing, so the offsets refer to the record's own bytes and the
  // caller may drop its vector.
  v->bytes = bytes;
  EFI_GUID name{};
  if (!ReadVolumeFiles(v->bytes, &v->files, &name, error)) return nullptr;
  v->attributes = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(v->bytes.data())->Attributes;
  // The sizeof is the key size told to callers, and must match the bytes GetNextFile reads and
  // writes.
  v->protocol = {GetVolumeAttributes, SetVolumeAttributes, ReadFile, ReadSection, nullptr, GetNextFile,
                 sizeof(UINT64),      nullptr,             nullptr,  nullptr};
  v->path = {{MEDIA_DEVICE_PATH, kMediaFvVolume, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}}, name,
             {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  // The null handle in the record makes this call create a new one. On failure neither interface
  // stays installed, so the record can be destroyed on return.
  if (BootServices()->InstallMultipleProtocolInterfaces(&v->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &v->path,
                                                        &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &v->protocol,
                                                        nullptr) != EFI_SUCCESS) {
    *error = "cannot install the volume's protocols";
    return nullptr;
  }
  gVolumes.push_back(std::move(v));
  return gVolumes.back()->handle;
}

// Starts drivers in volume order and stops at the first error, leaving those already started as
// they are. A volume without drivers succeeds.
bool StartVolumeDrivers(EFI_HANDLE handle, std::string* error) {
  for (const auto& v : gVolumes) {
    if (v->handle != handle) continue;
    for (const FvFileView& f : v->files) {
      if (f.type != EFI_FV_FILETYPE_DRIVER) continue;
      std::vector<uint8_t> image;
      // A driver file without a PE32 section is skipped and is not a failure.
      if (!FindSection(v->bytes.data() + f.dataOffset, f.dataSize, EFI_SECTION_PE32, 0, &image)) continue;
      // FvVol(volume)/FvFile(file): the loaded image's device is the volume, its path the file.
      uint8_t bytes[sizeof(EFI_DEVICE_PATH_PROTOCOL) * 3 + sizeof(EFI_GUID) * 2];
      // Copies the volume's node without its end node, so the file node can follow: 20 + 20 + 4
      // bytes fill the 44-byte buffer.
      std::memcpy(bytes, &v->path, sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID));
      uint8_t* node = bytes + sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID);
      const EFI_DEVICE_PATH_PROTOCOL fileHeader = {MEDIA_DEVICE_PATH, kMediaFvFile,
                                                   {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}};
      std::memcpy(node, &fileHeader, sizeof(fileHeader));
      std::memcpy(node + sizeof(fileHeader), &f.name, sizeof(EFI_GUID));
      const EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
      std::memcpy(node + sizeof(fileHeader) + sizeof(EFI_GUID), &end, sizeof(end));
      EFI_HANDLE loaded = nullptr;
      EFI_STATUS s = BootServices()->LoadImage(FALSE, BenchImageHandle(),
                                               reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes), image.data(),
                                               image.size(), &loaded);
      if (s == EFI_SUCCESS) s = BootServices()->StartImage(loaded, nullptr, nullptr);
      // Covers a failed load as well as an error returned by the driver's entry point.
      if (EFI_ERROR(s)) {
        *error = "a driver of the volume did not start";
        return false;
      }
    }
    return true;
  }
  *error = "no such volume";
  return false;
}

// Frees the records that own the protocols, paths and image copies, so no interface pointer into
// them may be used afterwards.
void RemoveFirmwareVolumes() { gVolumes.clear(); }

}  // namespace emu
