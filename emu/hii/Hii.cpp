// The protocol entry points over one database per boot, and the image hook.
#include "emu/hii/Hii.h"

#include <map>
#include <memory>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/hii/internal/Database.h"

namespace emu {
namespace {

// Replaced at every InstallHiiServices. The protocol tables below are static and reach the
// database through this pointer, so they need no change when it is swapped.
std::unique_ptr<hii::Database> gDb;
// Each carried list is copied at load time: the file bytes are gone once the load returns.
std::map<EFI_HANDLE, std::vector<uint8_t>> gCarried;

// The database's way to the machine. Both callbacks test Booted() before touching boot services,
// so a database used without a running machine gets null instead of calling into it.
hii::Platform MachinePlatform() {
  hii::Platform p;
  p.devicePath = [](EFI_HANDLE h) -> const EFI_DEVICE_PATH_PROTOCOL* {
    void* path = nullptr;
    if (!Booted() || BootServices()->HandleProtocol(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path) != EFI_SUCCESS)
      return nullptr;
    return static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path);
  };
  // The memory is ordinary boot services pool, so whoever receives it from a protocol call can
  // release it with FreePool.
  p.allocatePool = [](size_t n) -> void* {
    void* b = nullptr;
    if (!Booted() || BootServices()->AllocatePool(EfiBootServicesData, n, &b) != EFI_SUCCESS) return nullptr;
    return b;
  };
  return p;
}

// Creates a database on demand, because the accessors at the end hand out the protocols even
// before InstallHiiServices has run.
hii::Database& Db() {
  if (!gDb) gDb = std::make_unique<hii::Database>(MachinePlatform());
  return *gDb;
}

// The database as the protocols' members reach it: each call is a service entry.
hii::Database& Served() {
  EnterService("HII database or string protocol", TPL_HIGH_LEVEL);
  return Db();
}

using DB = const EFI_HII_DATABASE_PROTOCOL*;
using SP = const EFI_HII_STRING_PROTOCOL*;

// The initialisers are matched by position, so their order must follow the members of the protocol
// structure. The lambdas capture nothing, which lets them convert to plain function pointers, and
// they ignore the instance argument because a single database serves every caller.
EFI_HII_DATABASE_PROTOCOL gDatabase = {
    [](DB, const EFI_HII_PACKAGE_LIST_HEADER* l, EFI_HANDLE d, EFI_HII_HANDLE* h) EFIAPI {
      return Served().NewPackageList(l, d, h);
    },
    [](DB, EFI_HII_HANDLE h) EFIAPI { return Served().RemovePackageList(h); },
    [](DB, EFI_HII_HANDLE h, const EFI_HII_PACKAGE_LIST_HEADER* l) EFIAPI { return Served().UpdatePackageList(h, l); },
    [](DB, UINT8 t, const EFI_GUID* g, UINTN* n, EFI_HII_HANDLE* b) EFIAPI { return Served().ListPackageLists(t, g, n, b); },
    [](DB, EFI_HII_HANDLE h, UINTN* n, EFI_HII_PACKAGE_LIST_HEADER* b) EFIAPI {
      return Served().ExportPackageLists(h, n, b);
    },
    [](DB, UINT8 t, const EFI_GUID* g, EFI_HII_DATABASE_NOTIFY f, EFI_HII_DATABASE_NOTIFY_TYPE k, EFI_HANDLE* h)
        EFIAPI { return Served().RegisterPackageNotify(t, g, f, k, h); },
    [](DB, EFI_HANDLE h) EFIAPI { return Served().UnregisterPackageNotify(h); },
    [](DB, UINT16* n, EFI_GUID* b) EFIAPI { return Served().FindKeyboardLayouts(n, b); },
    [](DB, const EFI_GUID* g, UINT16* n, EFI_HII_KEYBOARD_LAYOUT* l) EFIAPI { return Served().GetKeyboardLayout(g, n, l); },
    [](DB, const EFI_GUID* g) EFIAPI { return Served().SetKeyboardLayout(g); },
    [](DB, EFI_HII_HANDLE h, EFI_HANDLE* d) EFIAPI { return Served().GetPackageListHandle(h, d); },
};

// Argument orders differ between the protocol and the database: GetString, for one, receives the
// language before the handle but passes the handle first. Check both signatures when changing an
// entry.
EFI_HII_STRING_PROTOCOL gString = {
    [](SP, EFI_HII_HANDLE h, EFI_STRING_ID* id, const CHAR8* l, const CHAR16* n, const CHAR16* s,
       const EFI_FONT_INFO* f) EFIAPI { return Served().NewString(h, id, l, n, s, f); },
    [](SP, const CHAR8* l, EFI_HII_HANDLE h, EFI_STRING_ID id, EFI_STRING s, UINTN* n, EFI_FONT_INFO** f) EFIAPI {
      return Served().GetString(l, h, id, s, n, f);
    },
    [](SP, EFI_HII_HANDLE h, EFI_STRING_ID id, const CHAR8* l, const CHAR16* s, const EFI_FONT_INFO* f) EFIAPI {
      return Served().SetString(h, id, l, s, f);
    },
    [](SP, EFI_HII_HANDLE h, CHAR8* l, UINTN* n) EFIAPI { return Served().GetLanguages(h, l, n); },
    [](SP, EFI_HII_HANDLE h, const CHAR8* p, CHAR8* l, UINTN* n) EFIAPI {
      return Served().GetSecondaryLanguages(h, p, l, n);
    },
};

// Runs for a loaded image while its file bytes are still there. An image without a carried list is
// left alone.
void OnImageLoaded(EFI_HANDLE image, const uint8_t* file, size_t size) {
  const uint8_t* list = nullptr;
  size_t n = 0;
  if (!FindCarriedPackageList(file, size, &list, &n)) return;
  // A map entry stays where it is when other images are added, and so does its vector's storage,
  // so the pointer installed below remains valid as long as this entry is neither reassigned nor
  // erased.
  std::vector<uint8_t>& copy = gCarried[image];
  copy.assign(list, list + n);
  // A handle that already has one keeps it (an image installing its own list first wins).
  BootServices()->InstallProtocolInterface(&image, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                           copy.data());
}

}  // namespace

// Starts over with an empty database and drops the lists copied for images of an earlier boot.
// Boot services are used straight away, so the machine must already be running.
void InstallHiiServices() {
  gDb = std::make_unique<hii::Database>(MachinePlatform());
  gCarried.clear();
  EFI_BOOT_SERVICES* bs = BootServices();
  // A null handle asks InstallProtocolInterface to create a new one, which is how each protocol
  // ends up on a handle of its own.
  EFI_HANDLE db = nullptr, strings = nullptr;
  bs->InstallProtocolInterface(&db, &EFI_HII_DATABASE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gDatabase);
  bs->InstallProtocolInterface(&strings, &EFI_HII_STRING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gString);
  AddImageLoadedHook(OnImageLoaded);
}

// The address is that of a static table, so it stays the same across boots.
EFI_HII_DATABASE_PROTOCOL* HiiDatabaseProtocol() { return &gDatabase; }
EFI_HII_STRING_PROTOCOL* HiiStringProtocol() { return &gString; }

}  // namespace emu
