// Driver-model relations on the bench: a bus driver B takes controller C and makes child K, a
// device driver D takes K; the relation scan, its helpers and device names read that back.
#include <utility>
#include <vector>

#include "tests/shell/ShellCoreFixture.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DriverBinding.h"

namespace shelltest {
namespace {

// kBusIo sits on C and is what the bus driver consumes. Its Start puts kDevIo on K, which is what
// the device driver consumes, so connecting C can reach both drivers.
constexpr EFI_GUID kBusIo = {0x5c0b1e6a, 0x2d4f, 0x4a71, {0x8b, 0x3e, 0x10, 0x6f, 0x22, 0x9d, 0x47, 0xa1}};
constexpr EFI_GUID kDevIo = {0x7e21c9d4, 0x6b0a, 0x4f35, {0x9d, 0x12, 0x44, 0x8c, 0x0e, 0x71, 0x5b, 0x36}};

// One type plays both roles. `consumes` picks the protocol it binds to, and `bus` decides whether
// Start also makes a child.
struct BenchDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding;  // first, so This leads back here
  EFI_GUID consumes;
  bool bus;
  EFI_HANDLE child;

  static BenchDriver* Of(EFI_DRIVER_BINDING_PROTOCOL* b) { return reinterpret_cast<BenchDriver*>(b); }
  // Tests only that the protocol is there. An existing driver does not show up here; the BY_DRIVER
  // open in Start is what can fail for that.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
    VOID* io = nullptr;
    return emu::BootServices()->HandleProtocol(c, &Of(This)->consumes, &io);
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
    BenchDriver* d = Of(This);
    EFI_BOOT_SERVICES* bs = emu::BootServices();
    VOID* io = nullptr;
    // This open is the record that ties driver to controller. The agent is DriverBindingHandle, so
    // Install must have filled it in before anything is connected.
    EFI_STATUS s = bs->OpenProtocol(c, &d->consumes, &io, This->DriverBindingHandle, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (s != EFI_SUCCESS || !d->bus) return s;
    // A null handle makes the install below create a new one. A leftover value would put kDevIo on
    // the earlier child instead.
    d->child = nullptr;
    s = bs->InstallProtocolInterface(&d->child, &kDevIo, EFI_NATIVE_INTERFACE, nullptr);
    // K becomes a child of C only through this second open, which names K as the controller
    // handle. Without it K would be a handle unrelated to C.
    if (s == EFI_SUCCESS)
      s = bs->OpenProtocol(c, &d->consumes, &io, This->DriverBindingHandle, d->child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return s;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) { return EFI_SUCCESS; }
};

// Names: B speaks both component-name versions (version 2 must win) and names its child; D
// only version 1 and names nothing, so K's name comes from its parent's driver.
EFI_HANDLE gChild;
// The digit in the text shows which version answered, as NameB1 differs only there.
EFI_STATUS EFIAPI NameB2(EFI_COMPONENT_NAME2_PROTOCOL*, const CHAR8*, CHAR16** Name) {
  *Name = const_cast<CHAR16*>(u"bus driver 2");
  return EFI_SUCCESS;
}
// A null Child asks for the controller's own name. Any handle other than K gets "?", so a lookup
// that passes the wrong child fails its name check.
EFI_STATUS EFIAPI ControllerB2(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE, EFI_HANDLE Child, const CHAR8*, CHAR16** Name) {
  *Name = const_cast<CHAR16*>(Child == nullptr ? u"bus controller" : Child == gChild ? u"child of the bus" : u"?");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NameB1(EFI_COMPONENT_NAME_PROTOCOL*, const CHAR8*, CHAR16** Name) {
  *Name = const_cast<CHAR16*>(u"bus driver 1");
  return EFI_SUCCESS;
}
// Only the exact code "eng" is accepted. The name is written even when the call is refused, so a
// caller has to go by the status.
EFI_STATUS EFIAPI NameD1(EFI_COMPONENT_NAME_PROTOCOL*, const CHAR8* Language, CHAR16** Name) {
  *Name = const_cast<CHAR16*>(u"device driver");
  return Language != nullptr && std::string(Language) == "eng" ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
// Serves B and D alike: B's controller names can come only from version 2, and D never names K.
EFI_STATUS EFIAPI NoController1(EFI_COMPONENT_NAME_PROTOCOL*, EFI_HANDLE, EFI_HANDLE, const CHAR8*, CHAR16**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoController2(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE, EFI_HANDLE, const CHAR8*, CHAR16**) {
  return EFI_UNSUPPORTED;
}

class ShellRelationsTest : public ShellCoreTest {
 protected:
  // Both drivers and their names are in place before C is connected, because connecting considers
  // only the drivers installed by then.
  void SetUp() override {
    ShellCoreTest::SetUp();
    EFI_BOOT_SERVICES* bs = emu::BootServices();
    Install(&bus_, &b_, kBusIo, true);
    Install(&device_, &d_, kDevIo, false);
    // The name protocols go on the handle that already carries the driver binding. B gets both
    // versions there, so a lookup has to choose.
    ASSERT_EQ(bs->InstallProtocolInterface(&b_, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &b2_), EFI_SUCCESS);
    ASSERT_EQ(bs->InstallProtocolInterface(&b_, &EFI_COMPONENT_NAME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &b1_), EFI_SUCCESS);
    ASSERT_EQ(bs->InstallProtocolInterface(&d_, &EFI_COMPONENT_NAME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &d1_), EFI_SUCCESS);
    // C carries nothing but this protocol, and in particular no device path, so asking for its
    // path name must fail. The address of io_ is only a placeholder that no driver here reads.
    ASSERT_EQ(bs->InstallProtocolInterface(&c_, &kBusIo, EFI_NATIVE_INTERFACE, &io_), EFI_SUCCESS);
    // The final TRUE makes the connect recursive: B starts on C and creates K, then D starts on K.
    // Without it K would stay without a driver.
    ASSERT_EQ(bs->ConnectController(c_, nullptr, nullptr, TRUE), EFI_SUCCESS);
    // K exists only after the connect. The global copy is for ControllerB2, a plain function that
    // cannot see the fixture.
    k_ = gChild = bus_.child;
    ASSERT_NE(k_, nullptr);
  }
  void Install(BenchDriver* d, EFI_HANDLE* h, const EFI_GUID& consumes, bool bus) {
    *d = {{BenchDriver::Supported, BenchDriver::Start, BenchDriver::Stop, 0x10, nullptr, nullptr}, consumes, bus, nullptr};
    ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                            &d->binding),
              EFI_SUCCESS);
    // The handle is known only once the install has created it. Driver and image share one handle
    // on this bench.
    d->binding.ImageHandle = d->binding.DriverBindingHandle = *h;
  }
  std::vector<EFI_HANDLE> Related(EFI_HANDLE driver, EFI_HANDLE controller, UINT64 mask, EFI_STATUS* status) {
    EFI_HANDLE* buffer = nullptr;
    // Starting from null and zero gives an empty vector if the call fails and leaves both
    // untouched.
    UINTN count = 0;
    *status = RelatedHandlesFind(driver, controller, mask, &count, &buffer);
    std::vector<EFI_HANDLE> v(buffer, buffer + count);
    if (buffer != nullptr) {
      // Reads one entry past the count, so a returned buffer must hold count + 1 entries with a
      // null last.
      EXPECT_EQ(buffer[count], nullptr) << "not terminated";
    }
    PoolFree(buffer);
    return v;
  }

  BenchDriver bus_{}, device_{};
  EFI_HANDLE b_ = nullptr, d_ = nullptr, c_ = nullptr, k_ = nullptr;
  int io_ = 0;
  // Version 2 separates its languages with semicolons, while version 1 packs three-letter codes
  // together. "fraeng" is "fra" then "eng", so taking D's first language would get a refusal from
  // NameD1.
  EFI_COMPONENT_NAME2_PROTOCOL b2_ = {NameB2, ControllerB2, "en-US;fr-FR"};
  EFI_COMPONENT_NAME_PROTOCOL b1_ = {NameB1, NoController1, "eng"};
  EFI_COMPONENT_NAME_PROTOCOL d1_ = {NameD1, NoController1, "fraeng"};
};

TEST_F(ShellRelationsTest, RelationTable) {
  using V = std::vector<EFI_HANDLE>;
  constexpr UINT64 kDrivers = RelationDeviceDriver | RelationDriverBinding;
  struct Case {
    const char* what;
    // A null side is the one being asked about. "children of C by D" finds nothing because D
    // opened K and not C, and asking for children with no driver given is an invalid request.
    EFI_HANDLE driver, controller;
    UINT64 mask;
    EFI_STATUS status;
    V handles;
  } cases[] = {
      {"drivers of C", nullptr, c_, kDrivers, EFI_SUCCESS, {b_}},
      {"bus drivers of C", nullptr, c_, RelationBusDriver, EFI_SUCCESS, {b_}},
      {"children of C by B", b_, c_, RelationChild | RelationDevice, EFI_SUCCESS, {k_}},
      {"children of C by D", d_, c_, RelationChild, EFI_NOT_FOUND, {}},
      {"parents of K", nullptr, k_, RelationParent, EFI_SUCCESS, {c_}},
      {"drivers of K", nullptr, k_, kDrivers, EFI_SUCCESS, {d_}},
      {"controllers of B", b_, nullptr, RelationController, EFI_SUCCESS, {c_}},
      {"controllers of D", d_, nullptr, RelationController, EFI_SUCCESS, {k_}},
      {"children of B", b_, nullptr, RelationChild, EFI_SUCCESS, {k_}},
      {"named drivers of C", nullptr, c_, kDrivers | RelationComponentName, EFI_SUCCESS, {b_}},
      {"child without a driver", nullptr, c_, RelationChild, EFI_INVALID_PARAMETER, {}},
      {"bit 0x001", b_, c_, RelationChild | 0x001, EFI_INVALID_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    EFI_STATUS status = EFI_SUCCESS;
    // Related fills in `status`, so this comparison has to come before the one on the status.
    EXPECT_EQ(Related(c.driver, c.controller, c.mask, &status), c.handles) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
  }
}

TEST_F(ShellRelationsTest, ChildHandlesOfAController) {
  // K succeeds with no children because D manages it but made none. The volume has no driver at
  // all, which is reported as not found.
  struct Case {
    EFI_HANDLE controller;
    EFI_STATUS status;
    std::vector<EFI_HANDLE> children;
  } cases[] = {{c_, EFI_SUCCESS, {k_}}, {k_, EFI_SUCCESS, {}}, {volume_, EFI_NOT_FOUND, {}}};
  for (const Case& c : cases) {
    EFI_HANDLE* buffer = nullptr;
    // The odd start value proves that the call sets the count even when it fails. Left at 99 with
    // a null buffer, the vector below would read invalid memory.
    UINTN count = 99;
    EXPECT_EQ(ControllerChildHandles(c.controller, &count, &buffer), c.status);
    EXPECT_EQ(std::vector<EFI_HANDLE>(buffer, buffer + count), c.children);
    if (count == 0) {
      EXPECT_EQ(buffer, nullptr);
    }
    PoolFree(buffer);
  }
}

TEST_F(ShellRelationsTest, DriverAndDeviceNames) {
  EXPECT_EQ(Narrow(DriverNameByComponentName(b_, nullptr)), "bus driver 2");
  // The language is given here because NameD1 refuses a null one.
  EXPECT_EQ(Narrow(DriverNameByComponentName(d_, "eng")), "device driver");
  EXPECT_EQ(Narrow(DriverNameByComponentName(c_, nullptr)), "<null>");

  constexpr EFI_SHELL_DEVICE_NAME_FLAGS kBoth = EFI_DEVICE_NAME_USE_COMPONENT_NAME | EFI_DEVICE_NAME_USE_DEVICE_PATH;
  // The volume appears twice to show the fallback: with both flags the path text answers, with the
  // component name alone nothing does.
  struct Case {
    EFI_HANDLE device;
    EFI_SHELL_DEVICE_NAME_FLAGS flags;
    EFI_STATUS status;
    const char* name;  // a part of it
  } cases[] = {
      {c_, EFI_DEVICE_NAME_USE_COMPONENT_NAME, EFI_SUCCESS, "bus controller"},
      {k_, EFI_DEVICE_NAME_USE_COMPONENT_NAME, EFI_SUCCESS, "child of the bus"},  // from the parent's driver
      {volume_, kBoth, EFI_SUCCESS, "Pci("},                                     // no driver: the path text
      {volume_, EFI_DEVICE_NAME_USE_COMPONENT_NAME, EFI_NOT_FOUND, "<null>"},
      {c_, EFI_DEVICE_NAME_USE_DEVICE_PATH, EFI_NOT_FOUND, "<null>"},
      {c_, 0, EFI_INVALID_PARAMETER, "<null>"},
  };
  for (const Case& c : cases) {
    CHAR16* name = nullptr;
    EXPECT_EQ(shell_->GetDeviceName(c.device, c.flags, nullptr, &name), c.status) << c.name;
    std::string got = Narrow(name);
    EXPECT_NE(got.find(c.name), std::string::npos) << got;
    PoolFree(name);
  }
  // Names are copies: the caller frees them, the driver's strings stay.
  b2_.GetControllerName = NoController2;
  // The installed interface is the member b2_ itself, so the changed pointer takes effect without
  // a reinstall. Now B's two versions and D all refuse, and K has no name left.
  CHAR16* name = nullptr;
  EXPECT_EQ(shell_->GetDeviceName(k_, EFI_DEVICE_NAME_USE_COMPONENT_NAME, nullptr, &name), EFI_NOT_FOUND);
}

// Numbers start at 1 in the firmware's handle order, a vanished handle has none, and numbers
// are never given twice; a list that could not be built is built again on the next use.
TEST_F(ShellRelationsTest, HandleNumbers) {
  EFI_HANDLE* all = HandlesWithProtocol(nullptr);
  ASSERT_NE(all, nullptr);
  EFI_HANDLE first = all[0];
  PoolFree(all);
  // Zero lets every allocation succeed. With 2, for example, the entries cannot be allocated, the
  // first lookup gives 0, and the next one rebuilds the list and gives 1.
  for (uint64_t failing : {0, 1, 2, 3}) {  // the handle buffer, the entries, the hash slots
    HandleNumberListFree();
    emu::FailNthAllocation(failing);
    UINT64 number = HandleToNumber(first);
    // Switched off before the checks, so that the retry below can allocate.
    emu::FailNthAllocation(0);
    EXPECT_EQ(number, failing == 0 ? 1u : 0u) << failing;
    EXPECT_EQ(HandleToNumber(first), 1u) << failing;
    EXPECT_EQ(NumberToHandle(1), first) << failing;
    EXPECT_EQ(NumberToHandle(0), nullptr) << failing;
  }
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  EFI_HANDLE gone = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&gone, &kDevIo, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  UINT64 goneNumber = HandleToNumber(gone);
  ASSERT_NE(goneNumber, 0u);
  // Removing a handle's last protocol destroys the handle, so its number must stop resolving in
  // both directions.
  ASSERT_EQ(bs->UninstallProtocolInterface(gone, &kDevIo, nullptr), EFI_SUCCESS);
  EXPECT_EQ(HandleToNumber(gone), 0u);
  EXPECT_EQ(NumberToHandle(goneNumber), nullptr);
  EFI_HANDLE later = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&later, &kDevIo, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  // The firmware may reuse the old address for the new handle, yet the number must still be a
  // higher one.
  EXPECT_GT(HandleToNumber(later), goneNumber);
  ASSERT_EQ(bs->UninstallProtocolInterface(later, &kDevIo, nullptr), EFI_SUCCESS);
}

// A listing reads the numbers of its snapshot at once, in the database's order or not, and
// numbers nothing: a handle without a number still gets the next one when first asked.
TEST_F(ShellRelationsTest, HandleNumbersOfASnapshot) {
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  std::vector<EFI_HANDLE> handles;
  EFI_HANDLE* all = HandlesWithProtocol(nullptr);
  ASSERT_NE(all, nullptr);
  for (EFI_HANDLE* h = all; *h != nullptr; ++h) handles.push_back(*h);
  PoolFree(all);
  // Builds the list first, so the two handles made next are newcomers to it.
  ASSERT_NE(HandleToNumber(handles[0]), 0u);  // the list is built
  EFI_HANDLE unnumbered = nullptr, numbered = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&unnumbered, &kDevIo, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&numbered, &kDevIo, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  // Only the second newcomer is asked for, so it takes the next number and the one created before
  // it stays without.
  UINT64 last = HandleToNumber(numbered);
  handles.push_back(unnumbered);
  handles.push_back(numbered);
  std::vector<EFI_HANDLE> shuffled(handles.rbegin(), handles.rend());
  // Reversing alone would still leave a regular order. Five handles 0 to 4 become 4 3 2 1 0 and,
  // after the swap, 2 3 4 1 0.
  std::swap(shuffled[0], shuffled[shuffled.size() / 2]);
  for (const std::vector<EFI_HANDLE>* list : {&handles, &shuffled}) {
    // The filler differs from 0, so the unnumbered handle's slot passes only if the call really
    // wrote 0 there.
    std::vector<UINT32> numbers(list->size(), 0xFFFFFFFFu);
    HandleNumbersOfListed(list->data(), list->size(), numbers.data());
    for (size_t i = 0; i < list->size(); ++i)
      EXPECT_EQ(numbers[i], (*list)[i] == unnumbered ? 0u : HandleToNumberOfListed((*list)[i])) << i;
  }
  // If either listing had numbered this handle, or used up a number, the result would not be
  // exactly one above `last`.
  EXPECT_EQ(HandleToNumber(unnumbered), last + 1);
  ASSERT_EQ(bs->UninstallProtocolInterface(unnumbered, &kDevIo, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs->UninstallProtocolInterface(numbered, &kDevIo, nullptr), EFI_SUCCESS);
}

}  // namespace
}  // namespace shelltest
