// The driver model: which driver gets a controller, children before parents on the way down,
// and protocols that drivers hold.
#include <string>
#include <vector>

#include "emu/core/testing/MachineTest.h"
#include "uefi/Protocol/DriverBinding.h"

namespace emu::testing {
namespace {

// A driver that consumes one protocol BY_DRIVER; as a bus driver it makes one child carrying
// another protocol.
struct FakeDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding;  // first, so This leads back here
  std::string name;
  EFI_GUID consumes;
  bool bus = false;
  EFI_GUID produces{};
  // Makes Stop fail before it closes anything or writes to the log, so the driver keeps its
  // protocol.
  bool refuseStop = false;
  // Shared by a test's drivers, so the entries show the order of events across them.
  std::vector<std::string>* log = nullptr;
  // Holds just the latest child, and keeps the old handle value after Stop has removed the child.
  EFI_HANDLE child = nullptr;

  static FakeDriver* Of(EFI_DRIVER_BINDING_PROTOCOL* b) { return reinterpret_cast<FakeDriver*>(b); }

  // Probes by taking the protocol BY_DRIVER and giving it back at once. A controller already held
  // by a driver therefore fails here, and a successful probe leaves no open behind to block Start.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
    FakeDriver* d = Of(This);
    void* iface;
    EFI_STATUS s = BootServices()->OpenProtocol(c, &d->consumes, &iface, This->DriverBindingHandle, c,
                                                EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (s != EFI_SUCCESS) return s;
    BootServices()->CloseProtocol(c, &d->consumes, This->DriverBindingHandle, c);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
    FakeDriver* d = Of(This);
    EFI_BOOT_SERVICES* bs = BootServices();
    void* iface;
    // This open stays until Stop is called with no children; its record is how
    // DisconnectController finds the driver.
    EFI_STATUS s = bs->OpenProtocol(c, &d->consumes, &iface, This->DriverBindingHandle, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (s != EFI_SUCCESS) return s;
    d->log->push_back("start " + d->name);
    if (d->bus) {
      // A null handle asks InstallProtocolInterface to create a new one, which becomes the child.
      d->child = nullptr;
      bs->InstallProtocolInterface(&d->child, &d->produces, EFI_NATIVE_INTERFACE, nullptr);
      // Records the child as a user of the parent's protocol. ChildrenOf reads these records, so
      // without this open neither a recursive connect nor a disconnect would reach the child.
      bs->OpenProtocol(c, &d->consumes, &iface, This->DriverBindingHandle, d->child,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
    return EFI_SUCCESS;
  }
  // Works in two phases, matching DisconnectControllerImpl: a call with children removes only
  // those, and a later call with n equal to 0 releases the controller itself.
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, UINTN n, EFI_HANDLE* children) {
    FakeDriver* d = Of(This);
    EFI_BOOT_SERVICES* bs = BootServices();
    if (d->refuseStop) return EFI_DEVICE_ERROR;
    for (UINTN i = 0; i < n; ++i) {
      bs->CloseProtocol(c, &d->consumes, This->DriverBindingHandle, children[i]);
      // The child carries only this protocol, so its handle disappears along with it.
      EFI_STATUS s = bs->UninstallProtocolInterface(children[i], &d->produces, nullptr);
      if (s != EFI_SUCCESS) return s;
      d->log->push_back("stop child of " + d->name);
    }
    if (n == 0) {
      bs->CloseProtocol(c, &d->consumes, This->DriverBindingHandle, c);
      d->log->push_back("stop " + d->name);
    }
    return EFI_SUCCESS;
  }

  void Install(EFI_BOOT_SERVICES* bs, UINT32 version) {
    // The handles stay null here because the handle does not exist until the install below creates
    // it.
    binding = {Supported, Start, Stop, version, nullptr, nullptr};
    EFI_HANDLE h = nullptr;
    // The address of the binding is what gets registered, so the FakeDriver must stay where it is
    // from here on.
    ASSERT_EQ(bs->InstallProtocolInterface(&h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &binding),
              EFI_SUCCESS);
    // Start and Stop name this handle as agent in their opens, and DisconnectController looks up
    // the binding on that agent. Using one handle for both fields also lets a caller's driver list
    // match either.
    binding.ImageHandle = binding.DriverBindingHandle = h;
  }
};

class DriversTest : public MachineTest {
 protected:
  // Returns an uninstalled driver by value; call Install only once it is in its final variable.
  FakeDriver Driver(const std::string& name, const EFI_GUID& consumes) {
    FakeDriver d{};
    d.name = name;
    d.consumes = consumes;
    d.log = &log;
    return d;
  }
  std::vector<std::string> log;
  const EFI_GUID device = TestGuid(100), childProtocol = TestGuid(101);
};

TEST_F(DriversTest, HighestVersionWinsUnlessTheCallerNamesADriver) {
  FakeDriver low = Driver("low", device), high = Driver("high", device);
  low.Install(bs, 0x10);
  high.Install(bs, 0x20);
  EFI_HANDLE dev = NewHandle(device);
  EXPECT_EQ(bs->ConnectController(dev, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // 0x20 comes before 0x10, so "high" is asked first. The list is then gone through again, but
  // "low" finds the protocol held and its Supported fails.
  EXPECT_EQ(log, std::vector<std::string>{"start high"});
  // Frees the protocol; otherwise "low" could not take it in the next step, whatever the order.
  EXPECT_EQ(bs->DisconnectController(dev, nullptr, nullptr), EFI_SUCCESS);

  log.clear();
  // The list ends at the null handle. Drivers named in it go ahead of the version order.
  EFI_HANDLE preferred[] = {low.binding.ImageHandle, nullptr};
  EXPECT_EQ(bs->ConnectController(dev, preferred, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"start low"}));

  // Carries a protocol that neither driver consumes, so no Start is reached.
  EFI_HANDLE lonely = NewHandle(TestGuid(102));
  EXPECT_EQ(bs->ConnectController(lonely, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  // An end node asks for the controller alone: no driver taking it is then no failure.
  std::vector<uint8_t> end = PathBuilder().Build();
  EXPECT_EQ(bs->ConnectController(lonely, nullptr, AsPath(end), FALSE), EFI_SUCCESS);
  EXPECT_EQ(bs->ConnectController(nullptr, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
}

TEST_F(DriversTest, DisconnectStopsChildrenFirst) {
  FakeDriver bus = Driver("bus", device), leaf = Driver("leaf", childProtocol);
  bus.bus = true;
  bus.produces = childProtocol;
  bus.Install(bs, 1);
  leaf.Install(bs, 1);
  EFI_HANDLE dev = NewHandle(device);
  // The recursive flag is what brings in "leaf": once "bus" has made its child, the child is
  // connected in turn.
  ASSERT_EQ(bs->ConnectController(dev, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"start bus", "start leaf"}));

  log.clear();
  EXPECT_EQ(bs->DisconnectController(dev, nullptr, nullptr), EFI_SUCCESS);
  // The child is disconnected first, which stops "leaf"; then "bus" is stopped twice, once for its
  // child and once for the device.
  EXPECT_EQ(log, (std::vector<std::string>{"stop leaf", "stop child of bus", "stop bus"}));
  void* out;
  // The status is for a bad handle, not a missing protocol: the child handle itself is gone.
  EXPECT_EQ(bs->HandleProtocol(bus.child, &childProtocol, &out), EFI_INVALID_PARAMETER);
}

TEST_F(DriversTest, UninstallTakesTheProtocolFromItsDriverOrIsDenied) {
  FakeDriver d = Driver("d", device);
  d.Install(bs, 1);
  EFI_HANDLE dev = NewHandle(device);
  ASSERT_EQ(bs->ConnectController(dev, nullptr, nullptr, FALSE), EFI_SUCCESS);
  d.refuseStop = true;
  // Uninstalling first asks the driver to let go. It refuses, so the call is denied and the lookup
  // below still finds the protocol.
  EXPECT_EQ(bs->UninstallProtocolInterface(dev, &device, nullptr), EFI_ACCESS_DENIED);
  void* out;
  EXPECT_EQ(bs->HandleProtocol(dev, &device, &out), EFI_SUCCESS);
  d.refuseStop = false;
  log.clear();
  EXPECT_EQ(bs->UninstallProtocolInterface(dev, &device, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log, std::vector<std::string>{"stop d"});
}

TEST_F(DriversTest, AnExclusiveOpenDisconnectsTheDriver) {
  FakeDriver d = Driver("d", device);
  d.Install(bs, 1);
  EFI_HANDLE dev = NewHandle(device), agent = NewHandle(TestGuid(103));
  ASSERT_EQ(bs->ConnectController(dev, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log.clear();
  void* out;
  // The exclusive open succeeds by having the driver stopped, with no disconnect call from the
  // test.
  EXPECT_EQ(bs->OpenProtocol(dev, &device, &out, agent, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(log, std::vector<std::string>{"stop d"});
  // While it is held exclusively the driver cannot have it back.
  EXPECT_EQ(bs->ConnectController(dev, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(DriversTest, ReinstallRestartsTheDriverOnTheNewInterface) {
  FakeDriver d = Driver("d", device);
  d.Install(bs, 1);
  // Only the addresses matter: they serve as two distinct interface pointers.
  int v1 = 0, v2 = 0;
  EFI_HANDLE dev = NewHandle(device, &v1);
  ASSERT_EQ(bs->ConnectController(dev, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log.clear();
  EXPECT_EQ(bs->ReinstallProtocolInterface(dev, &device, &v1, &v2), EFI_SUCCESS);
  // The driver leaves the old interface before it is started again, and the restart comes from the
  // reinstall itself, not from a second connect here.
  EXPECT_EQ(log, (std::vector<std::string>{"stop d", "start d"}));
}

}  // namespace
}  // namespace emu::testing
