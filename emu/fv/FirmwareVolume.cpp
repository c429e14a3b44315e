// Firmware volumes on the bench; see FirmwareVolume.h.
#include "emu/fv/FirmwareVolume.h"

#include <cstring>
#include <memory>

#include "emu/core/Machine.h"
#include "tools/fv/UefiCompress.h"
#include "uefi/Protocol/DevicePath.h"

namespace emu {
namespace {

uint32_t Le24(const uint8_t* p) { return p[0] | p[1] << 8 | uint32_t(p[2]) << 16; }
template <class T>
T Read(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

constexpr size_t kMaxDepth = 8;  // encapsulations inside encapsulations

bool Sections(const uint8_t* stream, size_t size, EFI_SECTION_TYPE type, size_t* instance,
              std::vector<uint8_t>* data, size_t depth) {
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t* h = stream + at;
    size_t length = Le24(h);
    size_t header = 4;
    if (length == EFI_SECTION_LARGE_SIZE) {
      if (size - at < 8) return false;
      length = Read<uint32_t>(h + 4);
      header = 8;
    }
    if (length < header || length > size - at) return false;
    EFI_SECTION_TYPE t = h[3];
    const uint8_t* body = h + header;
    size_t bodySize = length - header;
    if (t == EFI_SECTION_COMPRESSION && depth < kMaxDepth) {
      if (bodySize < 5) return false;
      uint32_t original = Read<uint32_t>(body);
      uint8_t kind = body[4];
      std::vector<uint8_t> out;
      if (kind == 0) {
        if (original > bodySize - 5) return false;
        out.assign(body + 5, body + 5 + original);
      } else if (kind == 1) {
        std::string why;
        if (!fv::Decompress(body + 5, bodySize - 5, &out, original, &why) || out.size() != original) return false;
      } else {
        return false;
      }
      if (Sections(out.data(), out.size(), type, instance, data, depth + 1)) return true;
    } else if (t == EFI_SECTION_GUID_DEFINED && depth < kMaxDepth) {
      if (bodySize < 20) return false;
      uint16_t dataOffset = Read<uint16_t>(body + 16);
      uint16_t attributes = Read<uint16_t>(body + 18);
      bool crc = std::memcmp(body, &EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID, sizeof(EFI_GUID)) == 0;
      // Only what needs no processing (or a CRC32 check) can be opened here.
      if (dataOffset < header + 20 || dataOffset > length) return false;
      if ((crc || !(attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) &&
          Sections(h + dataOffset, length - dataOffset, type, instance, data, depth + 1))
        return true;
    } else if (type == EFI_SECTION_ALL || t == type) {
      if (*instance == 0) {
        data->assign(body, body + bodySize);
        return true;
      }
      --*instance;
    }
    at += (length + 3) & ~size_t(3);
  }
  return false;
}

#pragma pack(push, 1)
struct VolumePath {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Name;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

constexpr UINT8 kMediaFvFile = 0x06;
constexpr UINT8 kMediaFvVolume = 0x07;

struct Volume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol{};  // first: the protocol pointer is the record's
  std::vector<uint8_t> bytes;
  std::vector<FvFileView> files;
  EFI_FV_ATTRIBUTES attributes = 0;
  VolumePath path{};
  EFI_HANDLE handle = nullptr;
};

std::vector<std::unique_ptr<Volume>> gVolumes;

const Volume* Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This) { return reinterpret_cast<const Volume*>(This); }

const FvFileView* FindFile(const Volume* v, const EFI_GUID* name) {
  for (const FvFileView& f : v->files)
    if (std::memcmp(&f.name, name, sizeof(EFI_GUID)) == 0) return &f;
  return nullptr;
}

// Copies Data to the caller's buffer or to new pool, as both read calls do.
EFI_STATUS Deliver(const uint8_t* data, size_t size, VOID** Buffer, UINTN* BufferSize) {
  if (*Buffer == nullptr) {
    if (BootServices()->AllocatePool(EfiBootServicesData, size ? size : 1, Buffer) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    std::memcpy(*Buffer, data, size);
    *BufferSize = size;
    return EFI_SUCCESS;
  }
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
  UINT64 next = Read<UINT64>(static_cast<const uint8_t*>(Key));
  for (; next < v->files.size(); ++next) {
    const FvFileView& f = v->files[next];
    if (*FileType != EFI_FV_FILETYPE_ALL && f.type != *FileType) continue;
    *FileType = f.type;
    *Name = f.name;
    *Attributes = f.attributes;
    *Size = f.dataSize;
    ++next;
    std::memcpy(Key, &next, sizeof(next));
    return EFI_SUCCESS;
  }
  std::memcpy(Key, &next, sizeof(next));
  return EFI_NOT_FOUND;
}

}  // namespace

bool FindSection(const uint8_t* stream, size_t size, EFI_SECTION_TYPE type, size_t instance, std::vector<uint8_t>* data) {
  return Sections(stream, size, type, &instance, data, 0);
}

bool ReadVolumeFiles(const std::vector<uint8_t>& volume, std::vector<FvFileView>* files, EFI_GUID* name,
                     std::string* error) {
  files->clear();
  auto fail = [&](const char* why) {
    *error = why;
    return false;
  };
  if (volume.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return fail("too short for a volume header");
  const uint8_t* b = volume.data();
  if (Read<uint32_t>(b + 40) != EFI_FVH_SIGNATURE) return fail("no volume signature");
  uint64_t length = Read<uint64_t>(b + 32);
  uint16_t headerLength = Read<uint16_t>(b + 48);
  uint16_t extOffset = Read<uint16_t>(b + 52);
  uint32_t attributes = Read<uint32_t>(b + 44);
  if (length > volume.size() || length < headerLength || headerLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER))
    return fail("volume length or header length out of range");
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2) sum = uint16_t(sum + Read<uint16_t>(b + i));
  if (sum != 0) return fail("volume header checksum");
  size_t at = headerLength;
  *name = {};
  std::memcpy(name, b + 16, sizeof(EFI_GUID));  // the file system GUID unless the volume names itself
  if (extOffset != 0) {
    if (extOffset > length || length - extOffset < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER))
      return fail("extended header out of range");
    uint32_t extSize = Read<uint32_t>(b + extOffset + 16);
    if (extSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || extSize > length - extOffset)
      return fail("extended header size out of range");
    std::memcpy(name, b + extOffset, sizeof(EFI_GUID));
    at = extOffset + extSize;
  }
  bool erased1 = (attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  for (at = (at + 7) & ~size_t(7); at + sizeof(EFI_FFS_FILE_HEADER) <= length; at = (at + 7) & ~size_t(7)) {
    const uint8_t* h = b + at;
    bool blank = true;
    for (size_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER) && blank; ++i) blank = h[i] == (erased1 ? 0xFF : 0x00);
    if (blank) break;  // free space
    uint8_t fileAttributes = h[19];
    size_t size = Le24(h + 20);
    size_t header = sizeof(EFI_FFS_FILE_HEADER);
    if (fileAttributes & FFS_ATTRIB_LARGE_FILE) {
      if (length - at < sizeof(EFI_FFS_FILE_HEADER2)) return fail("large file header out of range");
      size = static_cast<size_t>(Read<uint64_t>(h + 24));
      header = sizeof(EFI_FFS_FILE_HEADER2);
    }
    if (size < header || size > length - at) return fail("file size out of range");
    uint8_t state = erased1 ? uint8_t(~h[23]) : h[23];
    // The highest state bit set is the file's state; only valid data counts.
    bool valid = (state & EFI_FILE_DATA_VALID) && !(state & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID));
    if (valid && h[18] != EFI_FV_FILETYPE_FFS_PAD) {
      FvFileView f;
      std::memcpy(&f.name, h, sizeof(EFI_GUID));
      f.type = h[18];
      f.attributes = fileAttributes;
      f.dataOffset = at + header;
      f.dataSize = size - header;
      files->push_back(f);
    }
    at += size;
  }
  return true;
}

EFI_HANDLE InstallFirmwareVolume(const std::vector<uint8_t>& bytes, std::string* error) {
  auto v = std::make_unique<Volume>();
  v->bytes = bytes;
  EFI_GUID name{};
  if (!ReadVolumeFiles(v->bytes, &v->files, &name, error)) return nullptr;
  v->attributes = Read<uint32_t>(v->bytes.data() + 44);
  v->protocol = {GetVolumeAttributes, SetVolumeAttributes, ReadFile, ReadSection, nullptr, GetNextFile,
                 sizeof(UINT64),      nullptr,             nullptr,  nullptr};
  v->path = {{MEDIA_DEVICE_PATH, kMediaFvVolume, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}}, name,
             {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  if (BootServices()->InstallMultipleProtocolInterfaces(&v->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &v->path,
                                                        &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &v->protocol,
                                                        nullptr) != EFI_SUCCESS) {
    *error = "cannot install the volume's protocols";
    return nullptr;
  }
  gVolumes.push_back(std::move(v));
  return gVolumes.back()->handle;
}

bool StartVolumeDrivers(EFI_HANDLE handle, std::string* error) {
  for (const auto& v : gVolumes) {
    if (v->handle != handle) continue;
    for (const FvFileView& f : v->files) {
      if (f.type != EFI_FV_FILETYPE_DRIVER) continue;
      std::vector<uint8_t> image;
      if (!FindSection(v->bytes.data() + f.dataOffset, f.dataSize, EFI_SECTION_PE32, 0, &image)) continue;
      // FvVol(volume)/FvFile(file): the loaded image's device is the volume, its path the file.
      uint8_t bytes[sizeof(EFI_DEVICE_PATH_PROTOCOL) * 3 + sizeof(EFI_GUID) * 2];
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

void RemoveFirmwareVolumes() { gVolumes.clear(); }

}  // namespace emu
