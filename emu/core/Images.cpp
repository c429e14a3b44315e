// Images: loading PE32+ files and host shared objects, starting them, Exit and unloading.
//
// A host shared object has no subsystem field. It may export `const uint16_t efi_subsystem`
// (10 application, 11 boot-service driver, 12 runtime driver); without it the image counts
// as an application, except that one returning success while protocol interfaces or events
// it created are still around stays resident like a driver (unloading it would leave them
// pointing at unmapped code).
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "emu/core/internal/State.h"
#include "emu/core/PeLoader.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace emu {
namespace core {
namespace {

// The three values are consecutive, and both loaders accept the range from kApplication to
// kRuntimeDriver, so a value outside it also needs those range checks changed.
constexpr uint16_t kApplication = 10;
constexpr uint16_t kBootServiceDriver = 11;
constexpr uint16_t kRuntimeDriver = 12;
// One GiB. It bounds both the size a volume reports and the bytes read from a host file.
constexpr uint64_t kLargestImage = 1ULL << 30;

// Owns the images: LoadFromBuffer appends an image once its code is mapped, and Forget erases and
// deletes it.
std::vector<Image*> gImages;  // in load order
// What UnloadPe needs later. Shared objects have no entry here, so ReleaseCode tells the two kinds
// apart by looking an image up.
std::unordered_map<Image*, LoadedPe> gPeImages;

// Encodes each 16-bit unit by itself in one, two or three bytes. For example 0x00E9 gives 0xC0|3
// and 0x80|0x29, the bytes C3 A9.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Copies the nodes and closes them with an end node of its own. A null path gives an empty vector,
// which LoadFromBuffer turns back into a null pointer.
std::vector<uint8_t> CopyPath(const EFI_DEVICE_PATH_PROTOCOL* dp) {
  if (!dp) return {};
  const size_t size = DevicePathSize(dp, false);
  std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(dp), reinterpret_cast<const uint8_t*>(dp) + size);
  // The length field is 16 bits, low byte first: an end node is just its 4-byte header.
  const uint8_t end[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  out.insert(out.end(), end, end + 4);
  return out;
}

// The file name a path's file-path nodes spell; false if it has other nodes or none.
bool FileNameOf(const EFI_DEVICE_PATH_PROTOCOL* dp, std::u16string* name) {
  name->clear();
  const auto* p = reinterpret_cast<const uint8_t*>(dp);
  // The size must leave out the end node, because that node would fail the type test below and
  // make the result false.
  const size_t size = DevicePathSize(dp, true);
  bool any = false;
  for (size_t at = 0; at < size;) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + at);
    const UINT16 len = DevicePathNodeLength(node);
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP) return false;
    // A node is a 4-byte header followed by 16-bit characters. Terminators are stripped afterwards
    // so that none ends up inside the joined name.
    std::u16string piece((len - 4) / 2, u'\0');
    std::memcpy(piece.data(), p + at + 4, piece.size() * 2);  // nodes are byte-packed
    while (!piece.empty() && piece.back() == u'\0') piece.pop_back();
    // Adds a separator when neither side brings one: "\EFI" followed by "counter.so" becomes
    // "\EFI\counter.so", while "\EFI" followed by "\counter.so" gets no second backslash.
    if (!name->empty() && name->back() != u'\\' && (piece.empty() || piece.front() != u'\\')) name->push_back(u'\\');
    *name += piece;
    any = true;
    at += len;
  }
  return any && !name->empty();
}

// Opens the file named by the rest of the path and reads it whole. A path with nodes other than
// file names, a missing file and a directory all come back as EFI_NOT_FOUND.
EFI_STATUS ReadFromVolume(EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL* rest, std::vector<uint8_t>* file) {
  std::u16string path;
  if (!FileNameOf(rest, &path)) return EFI_NOT_FOUND;
  Interface* fsi = FindInterface(ToHandle(device), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  auto* fs = fsi ? static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(fsi->iface) : nullptr;
  if (!fs) return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL* root = nullptr;
  EFI_STATUS s = fs->OpenVolume(fs, &root);
  // Missing media and device errors reach the caller unchanged; other failures to open the volume
  // count as not found.
  if (EFI_ERROR(s)) return s == EFI_NO_MEDIA || s == EFI_DEVICE_ERROR ? s : EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL* f = nullptr;
  s = root->Open(root, &f, path.c_str(), EFI_FILE_MODE_READ, 0);
  // Closed before the result is checked, so the root is released on both outcomes. The opened file
  // is a handle of its own and stays usable.
  root->Close(root);
  if (EFI_ERROR(s)) return EFI_NOT_FOUND;
  UINTN infoSize = 0;
  std::vector<uint64_t> info;  // 8-byte aligned storage for the record
  // The record ends in a file name of varying length, so the first call asks for the size with no
  // buffer. If that call succeeds, info stays empty and the file is treated as unreadable.
  s = f->GetInfo(f, &EFI_FILE_INFO_ID, &infoSize, nullptr);
  if (s == EFI_BUFFER_TOO_SMALL && infoSize >= SIZE_OF_EFI_FILE_INFO) {
    // Rounds up to whole 8-byte words: 82 bytes need (82 + 7) / 8 = 11 words. infoSize still holds
    // the byte count for the second call.
    info.resize((infoSize + 7) / 8);
    s = f->GetInfo(f, &EFI_FILE_INFO_ID, &infoSize, info.data());
  }
  if (EFI_ERROR(s) || info.empty()) {
    f->Close(f);
    return EFI_DEVICE_ERROR;
  }
  const auto* fi = reinterpret_cast<const EFI_FILE_INFO*>(info.data());
  if (fi->Attribute & EFI_FILE_DIRECTORY) {
    f->Close(f);
    return EFI_NOT_FOUND;
  }
  // Checked before the resize, so a huge reported size does not turn into a huge allocation.
  if (fi->FileSize > kLargestImage) {
    f->Close(f);
    return EFI_OUT_OF_RESOURCES;
  }
  file->resize(fi->FileSize);
  // Read replaces got with the number of bytes delivered; shrinking the buffer to it keeps the
  // zero fill of a short read out of the image data.
  UINTN got = file->size();
  s = f->Read(f, &got, file->data());
  f->Close(f);
  if (EFI_ERROR(s)) return EFI_DEVICE_ERROR;
  file->resize(got);
  return EFI_SUCCESS;
}

struct ObjectRange {
  uintptr_t bias;
  uint64_t size;
};

// Callback for dl_iterate_phdr: 0 continues with the next object, 1 stops the walk. The object is
// recognised by its load bias, the same value the link map holds in l_addr.
int FindObjectRange(dl_phdr_info* info, size_t, void* data) {
  auto* r = static_cast<ObjectRange*>(data);
  if (info->dlpi_addr != r->bias) return 0;
  // The size runs from the bias to the end of the highest loaded segment. A last segment at 0x3000
  // with p_memsz 0x500 gives 0x3500; p_memsz also covers zero-initialised data that is not in the
  // file.
  uint64_t top = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD)
      top = std::max<uint64_t>(top, info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz);
  r->size = top;
  return 1;
}

// On success the image holds the dlopen handle and ReleaseCode closes it. The failures after
// dlopen close it here, because the caller then just deletes the image.
EFI_STATUS LoadSharedObject(const uint8_t* data, size_t size, Image* im) {
  // A fresh file per load: the dynamic loader then maps a fresh copy, with its own globals.
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/emu-image-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return EFI_OUT_OF_RESOURCES;
  size_t written = 0;
  // write may accept fewer bytes than asked, so the loop goes on from where it stopped. An error
  // or a zero count leaves written short, and the dlopen is then skipped.
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += size_t(n);
  }
  close(fd);
  // RTLD_NOW makes an unresolved function fail the load instead of a later call. RTLD_LOCAL keeps
  // one copy's symbols from satisfying another's.
  void* dl = written == size ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  // The mapping outlives the directory entry, so the file can go at once, whether or not the load
  // worked. Setting EMU_KEEP_IMAGES leaves it on disk.
  if (!std::getenv("EMU_KEEP_IMAGES")) unlink(path.c_str());
  if (!dl) {
    Complain("cannot load image %s: %s", im->name.c_str(), written == size ? dlerror() : "short write");
    return EFI_LOAD_ERROR;
  }
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(dl, "efi_main"));
  if (!entry) {
    Complain("image %s has no efi_main", im->name.c_str());
    dlclose(dl);
    return EFI_LOAD_ERROR;
  }
  // Without the symbol subsystemKnown is not set here, and StaysResident judges by what the image
  // leaves behind.
  if (const auto* sub = static_cast<const uint16_t*>(dlsym(dl, "efi_subsystem"))) {
    if (*sub < kApplication || *sub > kRuntimeDriver) {
      dlclose(dl);
      return EFI_UNSUPPORTED;
    }
    im->subsystem = *sub;
    im->subsystemKnown = true;
  }
  im->dl = dl;
  im->entry = entry;
  link_map* lm = nullptr;
  // ImageOfCodeImpl uses these bounds to tell which image an address belongs to.
  if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) == 0 && lm) {
    ObjectRange r{lm->l_addr, 0};
    dl_iterate_phdr(FindObjectRange, &r);
    im->loaded.ImageBase = reinterpret_cast<void*>(lm->l_addr);
    im->loaded.ImageSize = r.size;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoadPe(const uint8_t* data, size_t size, Image* im) {
  LoadedPe li;
  std::string error;
  // Qualified to reach the loader in emu, since this function has the same name.
  if (!emu::LoadPe(data, size, &li, &error)) {
    Complain("cannot load image %s: %s", im->name.c_str(), error.c_str());
    return EFI_LOAD_ERROR;
  }
  // The file is already mapped at this point, so a refusal has to unmap it.
  if (li.subsystem < kApplication || li.subsystem > kRuntimeDriver) {
    UnloadPe(&li);
    return EFI_UNSUPPORTED;
  }
  im->isPe = true;
  im->subsystem = li.subsystem;
  im->subsystemKnown = true;
  im->entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(li.entry);
  im->loaded.ImageBase = li.base;
  im->loaded.ImageSize = li.size;
  gPeImages[im] = li;
  return EFI_SUCCESS;
}

// Works for both kinds of image. Clearing dl and erasing the map entry make a second call do
// nothing.
void ReleaseCode(Image* im) {
  if (im->dl) dlclose(im->dl);
  auto it = gPeImages.find(im);
  if (it != gPeImages.end()) {
    UnloadPe(&it->second);
    gPeImages.erase(it);
  }
  im->dl = nullptr;
}

// Takes the image off its handle and out of memory. Unless the machine is going down, code
// that something still points at (its interfaces, its events) stays mapped, and we say so.
void Forget(Image* im, bool shuttingDown) {
  Handle* h = im->handle;
  CloseOpensByAgent(h);
  // Counted before the image's own two protocols come off. Those do not count as leftovers,
  // because LoadFromBuffer cleared their owner.
  const size_t interfaces = InterfacesOwnedBy(h), events = EventsOwnedBy(h);
  const size_t leftovers = interfaces + events;
  if (ToHandle(h)) {
    if (Interface* dp = FindInterface(h, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID))
      UninstallOne(h, dp->guid, dp->iface, true);
    UninstallOne(h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &im->loaded, true);
    // h is still used below for the leak report and the image field, so a handle's record has to
    // outlive its removal here.
    DropIfEmpty(h);
  }
  // A resident image still owns what it allocated when the machine goes down.
  if (!shuttingDown) ReportLeaksOf(h, im->name.c_str());
  if (leftovers && !shuttingDown)
    RuleBrokenBy(im->name, "unload with protocols installed",
                 "unloaded with %zu protocol interface(s) and %zu event(s) of its own still in place; its code stays "
                 "mapped",
                 interfaces, events);
  else
    ReleaseCode(im);
  // From here ImageOf gives null for this handle, which is how StartImage, Exit and UnloadImage
  // recognise a stale one.
  h->image = nullptr;
  gImages.erase(std::find(gImages.begin(), gImages.end(), im));
  delete im;
}

// A failed start is always unloaded. A known driver stays even if it installed nothing, and a
// known application goes even if it left protocols behind.
bool StaysResident(Image* im, EFI_STATUS status) {
  if (EFI_ERROR(status)) return false;
  if (im->subsystemKnown) return im->subsystem != kApplication;
  return InterfacesOwnedBy(im->handle) + EventsOwnedBy(im->handle) > 0;
}

// Runs the entry point; Exit comes back here through longjmp.
void RunEntry(Image* im) {
  Image* volatile self = im;
  // The first pass gets 0 and stores what the entry point returns. After Exit's longjmp setjmp
  // gives 1, the call is skipped, and the status Exit stored stands.
  if (setjmp(im->exitJump) == 0) self->exitStatus = self->entry(self->handle, &g->st);
}

// Common end of LoadImage and LoadImageFromHostFile. *out is written once the image is mapped and
// installed, so it keeps its old value on failure, except for EFI_SECURITY_VIOLATION, which comes
// with a valid handle.
EFI_STATUS LoadFromBuffer(const uint8_t* data, size_t size, EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL* filePath,
                          const EFI_DEVICE_PATH_PROTOCOL* fullPath, EFI_HANDLE parent, const std::string& name,
                          EFI_HANDLE* out) {
  if (!data || size == 0) return EFI_LOAD_ERROR;
  // Asked before anything is mapped. A verdict other than these two is returned as it is, with no
  // image created.
  const EFI_STATUS verdict = gPolicy ? gPolicy(name.c_str(), data, size) : EFI_SUCCESS;
  if (verdict != EFI_SUCCESS && verdict != EFI_SECURITY_VIOLATION) return verdict;
  auto* im = new Image;
  im->name = name;
  EFI_STATUS s = EFI_LOAD_ERROR;
  // The leading bytes choose the loader, and the size tests come first so that a one-byte "M" is
  // not read past its end. The ELF literal is split because "\x7fE" would take the E as a hex
  // digit.
  if (size >= 2 && data[0] == 'M' && data[1] == 'Z')
    s = LoadPe(data, size, im);
  else if (size >= 4 && std::memcmp(data, "\x7f" "ELF", 4) == 0)
    s = LoadSharedObject(data, size, im);
  if (EFI_ERROR(s)) {
    delete im;
    return s;
  }
  // Copied because the caller's paths may be gone after the load. li.FilePath and the installed
  // device path point into these vectors, so they must not be resized later.
  im->filePath = CopyPath(filePath);
  im->fullPath = CopyPath(fullPath);
  EFI_LOADED_IMAGE_PROTOCOL& li = im->loaded;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = &g->st;
  li.DeviceHandle = device;
  li.FilePath = im->filePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(im->filePath.data());
  const bool rt = im->subsystem == kRuntimeDriver, bsd = im->subsystem == kBootServiceDriver;
  li.ImageCodeType = rt ? EfiRuntimeServicesCode : bsd ? EfiBootServicesCode : EfiLoaderCode;
  li.ImageDataType = rt ? EfiRuntimeServicesData : bsd ? EfiBootServicesData : EfiLoaderData;
  Handle* h = NewHandle();
  im->handle = h;
  h->image = im;
  gImages.push_back(im);
  InstallOne(&h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &im->loaded);
  InstallOne(&h, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, im->fullPath.empty() ? nullptr : im->fullPath.data());
  // The machine's own records: the image that called LoadImage may end before this one.
  for (Interface* i :
       {FindInterface(h, EFI_LOADED_IMAGE_PROTOCOL_GUID), FindInterface(h, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID)})
    if (i) i->owner = nullptr;
  *out = h;
  // Refused by policy: loaded, so the caller can look at it or unload it, but it cannot start.
  im->refusal = verdict;
  // Comes after *out and refusal are set, so the caller gets the handle. The hooks are not told
  // about a refused image.
  if (verdict == EFI_SECURITY_VIOLATION) return verdict;
  // Hooks receive the file's bytes as loaded, not the mapped image.
  for (ImageLoadedHook hook : gLoadedHooks) hook(h, data, size);
  return EFI_SUCCESS;
}

}  // namespace

// Calls by the bench have no account. Otherwise the image whose code contains the caller's address
// is charged; an address outside them all, or a null one, falls to CurrentImage.
EFI_HANDLE AccountOf(const void* caller) {
  if (g->benchCalls) return nullptr;
  if (Handle* image = caller != nullptr ? ImageOfCodeImpl(caller) : nullptr) return image;
  return CurrentImage();
}

Image* ImageOf(EFI_HANDLE h) {
  Handle* hd = ToHandle(h);
  return hd ? hd->image : nullptr;
}

// Drops the innermost entries until depth remain: with three images running and depth 1, two go.
// They are marked as not running but stay loaded.
void UnwindImagesTo(size_t depth) {
  while (g->imageStack.size() > depth) {
    g->imageStack.back()->running = false;
    g->imageStack.pop_back();
  }
}

Handle* ImageOfCodeImpl(const void* address) {
  const auto* a = static_cast<const uint8_t*>(address);
  for (Image* im : gImages) {
    const auto* base = static_cast<const uint8_t*>(im->loaded.ImageBase);
    // The range is half open: base + ImageSize already lies outside the image.
    if (base && a >= base && a < base + im->loaded.ImageSize) return im->handle;
  }
  return nullptr;
}

// Newest first. Each Forget removes its image from the list, which is what ends the loop.
void UnloadAllImages() {
  while (!gImages.empty()) Forget(gImages.back(), true);
}

EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                            VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle) {
  EnterService("LoadImage", TPL_CALLBACK, ServiceKind::Boot);
  if (!ImageHandle) return EFI_INVALID_PARAMETER;
  Handle* parent = ToHandle(ParentImageHandle);
  if (!parent || !FindInterface(parent, EFI_LOADED_IMAGE_PROTOCOL_GUID)) return EFI_INVALID_PARAMETER;
  if (!SourceBuffer && !DevicePath) return EFI_NOT_FOUND;
  std::vector<uint8_t> file;
  EFI_HANDLE device = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* filePath = nullptr;
  std::string name = "memory";
  if (DevicePath) {
    EFI_DEVICE_PATH_PROTOCOL* rest = DevicePath;
    // On success rest has moved past the device's own nodes, so what remains is the file's path on
    // that volume.
    if (LocateDevicePathImpl(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device) == EFI_SUCCESS) {
      filePath = rest;
      if (!SourceBuffer) {
        const EFI_STATUS s = ReadFromVolume(device, rest, &file);
        if (EFI_ERROR(s)) return s;
      }
    } else {
      if (!SourceBuffer) return EFI_NOT_FOUND;
      // With a buffer the path merely describes the image, so any handle with a device path will
      // do. If none matches, the whole path is kept as the file path.
      rest = DevicePath;
      device = nullptr;
      filePath = LocateDevicePathImpl(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &device) == EFI_SUCCESS ? rest : DevicePath;
    }
    std::u16string text;
    if (filePath && FileNameOf(filePath, &text)) name = Utf8(text);
  }
  // A buffer wins over the path. One with size 0 ends as EFI_LOAD_ERROR in LoadFromBuffer.
  const uint8_t* data = SourceBuffer ? static_cast<const uint8_t*>(SourceBuffer) : file.data();
  const size_t size = SourceBuffer ? SourceSize : file.size();
  return LoadFromBuffer(data, size, device, filePath, DevicePath, ParentImageHandle, name, ImageHandle);
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData) {
  EnterService("StartImage", TPL_CALLBACK, ServiceKind::Boot);
  Image* im = ImageOf(ImageHandle);
  // started is not cleared when the image returns, so even a resident driver cannot be started
  // twice.
  if (!im || im->started) return EFI_INVALID_PARAMETER;
  if (im->refusal == EFI_SECURITY_VIOLATION) return EFI_SECURITY_VIOLATION;
  im->started = true;
  im->running = true;
  im->tplAtStart = g->tpl;
  im->exitData = nullptr;
  im->exitDataSize = 0;
  // Exit accepts just the image on top of this stack, so the push has to come before the entry
  // point runs.
  g->imageStack.push_back(im);
  RunEntry(im);
  // Popped before the exit data is dealt with, so that CurrentImage below means the caller and no
  // longer this image.
  g->imageStack.pop_back();
  im->running = false;
  if (g->tpl != im->tplAtStart) {
    RuleBrokenBy(im->name, "TPL not restored", "returned at TPL %llu, started at TPL %llu",
                 static_cast<unsigned long long>(g->tpl), static_cast<unsigned long long>(im->tplAtStart));
    // Restoring can only lower the TPL. An image that returned below its starting level is
    // reported and the level left alone.
    if (g->tpl > im->tplAtStart) RestoreTplImpl(im->tplAtStart);
  }
  // Kept in a local because Forget deletes the image before the return.
  const EFI_STATUS status = im->exitStatus;
  // The exit data's pool block passes to our caller (and to its account); data that is not a
  // pool block is copied into one.
  if (ExitDataSize) *ExitDataSize = 0;
  if (ExitData) *ExitData = nullptr;
  if (im->exitData && im->exitDataSize) {
    PoolBlock* block = g->pool.Find(im->exitData);
    const bool pooled = block && block->size >= im->exitDataSize;
    if (!pooled)
      RuleBrokenBy(im->name, "exit data not pool memory", "exit data of %llu bytes at %p is not a pool block of that size",
                   static_cast<unsigned long long>(im->exitDataSize), static_cast<void*>(im->exitData));
    void* handed = nullptr;
    if (pooled) {
      block->owner = CurrentImage();
      handed = im->exitData;
    } else if (!EFI_ERROR(AllocatePoolFor(EfiBootServicesData, im->exitDataSize, &handed))) {
      std::memcpy(handed, im->exitData, im->exitDataSize);
    }
    // A caller that passed no ExitData has no way to free the block, so it is freed here.
    if (handed && ExitData) {
      *ExitData = static_cast<CHAR16*>(handed);
      if (ExitDataSize) *ExitDataSize = im->exitDataSize;
    } else if (handed) {
      FreePoolImpl(handed);
    }
  }
  // Must come last: the exit data may lie inside the image, and Forget can unmap it.
  if (!StaysResident(im, status)) Forget(im, false);
  return status;
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData) {
  EnterService("Exit", TPL_CALLBACK, ServiceKind::Boot);
  Image* im = ImageOf(ImageHandle);
  if (!im) return EFI_INVALID_PARAMETER;
  // An image that has not been started has no frame to jump back to, so Exit simply unloads it.
  if (!im->started) {
    Forget(im, false);
    return EFI_SUCCESS;
  }
  // Jumping to an outer image would skip the inner StartImage calls along with their pops and
  // unloads; a finished image's jump buffer refers to a frame that is gone.
  if (g->imageStack.empty() || g->imageStack.back() != im) return EFI_INVALID_PARAMETER;
  im->exitStatus = ExitStatus;
  // Data and size are kept together or not at all, so a null pointer with a size, or a pointer
  // with size 0, means no exit data.
  im->exitData = ExitDataSize ? ExitData : nullptr;
  im->exitDataSize = ExitData ? ExitDataSize : 0;
  std::longjmp(im->exitJump, 1);
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  EnterService("UnloadImage", TPL_CALLBACK, ServiceKind::Boot);
  Image* im = ImageOf(ImageHandle);
  if (!im) return EFI_INVALID_PARAMETER;
  if (im->started) {
    // Its code is on the stack: unmapping it now would pull the floor from under it.
    if (im->running) return EFI_ACCESS_DENIED;
    if (!im->loaded.Unload) return EFI_UNSUPPORTED;
    const EFI_STATUS s = im->loaded.Unload(ImageHandle);
    if (EFI_ERROR(s)) return s;
    // The handler may have unloaded the image itself, leaving im dangling, so it is looked up
    // again through the handle.
    if (!(im = ImageOf(ImageHandle))) return EFI_SUCCESS;
  }
  Forget(im, false);
  return EFI_SUCCESS;
}

}  // namespace core

using namespace core;

EFI_STATUS LoadImageFromHostFile(const char* hostPath, EFI_HANDLE parent, EFI_HANDLE* image) {
  // Has to be the first test, because the default parent is read through g.
  if (!g) return EFI_NOT_READY;
  if (!hostPath || !image) return EFI_INVALID_PARAMETER;
  if (!parent) parent = g->coreImage;
  Handle* p = ToHandle(parent);
  if (!p || !FindInterface(p, EFI_LOADED_IMAGE_PROTOCOL_GUID)) return EFI_INVALID_PARAMETER;
  FILE* f = std::fopen(hostPath, "rb");
  if (!f) return EFI_NOT_FOUND;
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), f)) > 0;) {
    data.insert(data.end(), chunk, chunk + n);
    // Stops soon after the limit, so an oversized file costs at most one extra chunk of memory.
    if (data.size() > kLargestImage) break;
  }
  std::fclose(f);
  if (data.size() > kLargestImage) return EFI_OUT_OF_RESOURCES;
  // The image's FilePath: one file-path node with the host file's name.
  std::string name = hostPath;
  if (size_t slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // Room for the node header, filled in once the length is known.
  std::vector<uint8_t> path(4);
  for (char c : name) path.insert(path.end(), {uint8_t(c), 0});
  path.insert(path.end(), {0, 0});
  path[0] = MEDIA_DEVICE_PATH;
  path[1] = MEDIA_FILEPATH_DP;
  // Set before the end node is appended, since it covers this node alone: "counter.so" gives 4 +
  // 20 + 2 = 26, stored as 26, 0.
  path[2] = uint8_t(path.size());
  path[3] = uint8_t(path.size() >> 8);
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  // Taken after the last insert, which may move the buffer. LoadFromBuffer copies the path, so the
  // local vector may go afterwards.
  const auto* dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  return LoadFromBuffer(data.data(), data.size(), nullptr, dp, dp, parent, name, image);
}

// A null policy lets every image through; a change affects later loads, not images already loaded.
void SetImagePolicy(ImagePolicy policy) { gPolicy = policy; }
void AddImageLoadedHook(ImageLoadedHook hook) { gLoadedHooks.push_back(hook); }

}  // namespace emu
