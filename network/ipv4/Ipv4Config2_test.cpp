// The NIC's settings through EFI_IP4_CONFIG2_PROTOCOL: the status table, the stored variable
// across a reboot, damaged or refused stored settings, interface names, gateways.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emu/core/testing/MachineTest.h"
#include "emu/net/Arp.h"
#include "emu/net/Dhcp4.h"
#include "emu/net/Net.h"
#include "emu/net/Rng.h"
#include "emu/runtime/Runtime.h"
#include "network/ipv4/Ipv4Internal.h"
#include "support/net/Checksum.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/Ip4Config2.h"

namespace {

using namespace emu::net;

// Every NIC here that keeps the default NicConfig gets this MAC, so the variable helpers below
// look only at that NIC's settings.
const std::u16string kVar = u"525400123456";  // the NIC's MAC string names its variable
// UEFI refuses to rewrite an existing variable under different attributes, so these must match
// what the stack uses, since Store also overwrites variables the stack wrote on an earlier boot.
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

std::vector<uint8_t> Be(std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); }

// One counter for the events of all data types; a test sets it to zero before the call it watches.
int gSignals;
VOID EFIAPI CountSignal(EFI_EVENT, VOID*) { ++gSignals; }

// A stored variable as the stack lays it out: records in order, data packed from the end.
std::vector<uint8_t> StoredVariable(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& records) {
  // The header is 4 bytes (checksum, then count) and each record 12. A policy and one address give
  // 4 + 12 + 4 + 12 + 8 = 40 bytes, with the table ending at 28, the address data at 28 and the
  // policy data at 36.
  size_t size = 4;
  for (auto& r : records) size += 12 + r.second.size();
  std::vector<uint8_t> v(size);
  const uint16_t count = uint16_t(records.size());
  std::memcpy(&v[2], &count, 2);
  size_t end = size;
  for (size_t i = 0; i < records.size(); ++i) {
    // Data moves down from the end while the records move up, so the first record's data lies
    // last. Offsets count from the start of the variable and are 16 bits wide, so the whole must
    // stay below 64 KiB.
    end -= records[i].second.size();
    std::memcpy(&v[end], records[i].second.data(), records[i].second.size());
    const uint16_t offset = uint16_t(end);
    const uint32_t dataSize = uint32_t(records[i].second.size()), type = records[i].first;
    // A record holds its offset at +0, its size at +4 and its type at +8. Bytes +2 and +3 stay
    // zero, and they matter because tests compare whole variables byte for byte.
    std::memcpy(&v[4 + 12 * i], &offset, 2);
    std::memcpy(&v[4 + 12 * i + 4], &dataSize, 4);
    std::memcpy(&v[4 + 12 * i + 8], &type, 4);
  }
  // The sum is taken while bytes 0 and 1 are still zero. A test that edits a finished variable has
  // to clear them before it seals it again.
  const uint16_t sum = uint16_t(~BlockChecksum(v.data(), v.size()));
  std::memcpy(&v[0], &sum, 2);
  return v;
}

// Holds one emulated machine with one NIC. A test calls Bring, prepares the variable or a DHCP4
// service if it needs one, and only then Connect, because the stored settings are replayed when
// the driver starts on the NIC.
class Ipv4Config2Test : public emu::testing::MachineTest {
 protected:
  // The path goes into config_ before the base class sets up the machine, and Reboot passes the
  // same config_ to emu::Boot; that is how variables outlive a power cycle.
  void SetUp() override {
    char path[] = "/tmp/ipv4vars.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // mkstemp has created an empty file. Only its unique name is wanted, so that the first boot
    // finds no store at all instead of an empty one.
    std::remove(path);
    varsFile = path;
    config_.varsFile = varsFile;
    MachineTest::SetUp();
  }
  // Builds the NIC and the services on its handle, then loads and starts the driver image without
  // connecting it. A failed ASSERT in here leaves only this function, not the calling test.
  void Bring(NicConfig config = NicConfig{}) {
    nic = std::make_unique<Nic>(config, &wire);
    mnp = std::make_unique<ManagedNetworkService>(nic->Handle(), nic->Snp());
    arp = std::make_unique<ArpService>(nic->Handle());
    dpc = std::make_unique<DeferredCallService>();
    rng = std::make_unique<RngService>(11);
    ASSERT_EQ(emu::LoadImageFromHostFile(FW_IMAGE_DIR "/Ipv4Stack.so", emu::BenchImageHandle(), &image), EFI_SUCCESS);
    ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  }
  // The image is unloaded first, while the services it uses are still there. A second call does
  // nothing, as image is null and the pointers are empty by then, so a test may call it before
  // TearDown does.
  void Drop() {
    if (image) bs->UnloadImage(image);
    image = nullptr;
    arp.reset();
    mnp.reset();
    nic.reset();
    dpc.reset();
    rng.reset();
  }
  // Power off and on with the same variable store.
  void Reboot() {
    // Everything built on the old machine has to go before Shutdown. The boot services table is
    // then fetched again, because the old pointer belongs to the machine that was switched off.
    Drop();
    emu::Shutdown();
    emu::Boot(config_);
    bs = emu::BootServices();
    Bring();
  }
  void TearDown() override {
    Drop();
    MachineTest::TearDown();
    std::remove(varsFile.c_str());
  }
  EFI_STATUS Connect() { return bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE); }
  // Looked up afresh on every call, so a stopped driver shows up as null and not as a stale
  // pointer. Several tests use that null as the proof that the stack has left the NIC.
  EFI_IP4_CONFIG2_PROTOCOL* Config2() {
    VOID* p = nullptr;
    if (bs->HandleProtocol(nic->Handle(), &EFI_IP4_CONFIG2_PROTOCOL_GUID, &p) != EFI_SUCCESS) return nullptr;
    return static_cast<EFI_IP4_CONFIG2_PROTOCOL*>(p);
  }
  // An empty vector is passed as size 0 with a null pointer, the form that clears a setting. The
  // protocol must be present, since the result of Config2 is used unchecked.
  EFI_STATUS Set(EFI_IP4_CONFIG2_DATA_TYPE type, std::vector<uint8_t> data) {
    return Config2()->SetData(Config2(), type, data.size(), data.empty() ? nullptr : data.data());
  }
  // Asks for the size with a null buffer, then reads. Any first answer other than
  // EFI_BUFFER_TOO_SMALL is the final status, and on failure the result is empty.
  std::vector<uint8_t> Get(EFI_IP4_CONFIG2_DATA_TYPE type, EFI_STATUS* status = nullptr) {
    UINTN size = 0;
    EFI_STATUS s = Config2()->GetData(Config2(), type, &size, nullptr);
    std::vector<uint8_t> out(size);
    if (s == EFI_BUFFER_TOO_SMALL) s = Config2()->GetData(Config2(), type, &size, out.data());
    if (status) *status = s;
    if (s != EFI_SUCCESS) out.clear();
    return out;
  }
  // Reads the raw variable in the same two steps. An absent variable gives an empty vector, which
  // cannot equal any StoredVariable result, as those have at least the 4 header bytes.
  std::vector<uint8_t> Stored(EFI_STATUS* status = nullptr) {
    UINTN size = 0;
    EFI_STATUS s = emu::RuntimeServices()->GetVariable(kVar.c_str(), &EFI_IP4_CONFIG2_PROTOCOL_GUID, nullptr, &size,
                                                        nullptr);
    std::vector<uint8_t> v(size);
    if (s == EFI_BUFFER_TOO_SMALL)
      s = emu::RuntimeServices()->GetVariable(kVar.c_str(), &EFI_IP4_CONFIG2_PROTOCOL_GUID, nullptr, &size, v.data());
    if (status) *status = s;
    return s == EFI_SUCCESS ? v : std::vector<uint8_t>{};
  }
  // Call it between Bring or Reboot and Connect: a variable planted after the start would not be
  // replayed.
  void Store(const std::vector<uint8_t>& v) {
    ASSERT_EQ(emu::RuntimeServices()->SetVariable(kVar.c_str(), &EFI_IP4_CONFIG2_PROTOCOL_GUID, kNv, v.size(),
                                                  const_cast<uint8_t*>(v.data())),
              EFI_SUCCESS);
  }
  struct Info {
    std::u16string name;
    std::vector<uint8_t> station, mask;
    std::vector<std::vector<uint8_t>> routes;  // destination, mask, gateway: 12 bytes each
  };
  // Splits the raw answer into values that tests can compare, and checks the layout on the way. If
  // the answer is shorter than the fixed structure, all fields come back empty.
  Info InterfaceInfo() {
    std::vector<uint8_t> raw = Get(Ip4Config2DataTypeInterfaceInfo);
    Info out;
    if (raw.size() < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) return out;
    EFI_IP4_CONFIG2_INTERFACE_INFO i;
    std::memcpy(&i, raw.data(), sizeof i);
    out.name = i.Name;
    out.station.assign(i.StationAddress.Addr, i.StationAddress.Addr + 4);
    out.mask.assign(i.SubnetMask.Addr, i.SubnetMask.Addr + 4);
    // The routes follow the fixed part without a gap: two routes on the 128-byte structure make
    // 152 bytes.
    EXPECT_EQ(raw.size(), sizeof i + 12 * i.RouteTableSize);
    // The route pointer must point into the caller's own buffer. The comparison holds although Get
    // returned the vector by value, because returning it keeps the same heap storage.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(i.RouteTable), raw.data() + sizeof i);
    for (UINT32 r = 0; r < i.RouteTableSize; ++r)
      out.routes.emplace_back(raw.begin() + sizeof i + 12 * r, raw.begin() + sizeof i + 12 * r + 12);
    return out;
  }
  // Creates an IP4 child through the service binding and configures it for the default address.
  // The status is handed back unchecked, because EFI_NO_MAPPING is the expected answer while DHCP
  // has no lease. The child is not destroyed here.
  EFI_IP4_PROTOCOL* DefaultChild(EFI_HANDLE* h, EFI_STATUS* configured) {
    VOID* p = nullptr;
    EXPECT_EQ(bs->HandleProtocol(nic->Handle(), &EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, &p), EFI_SUCCESS);
    auto* sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(p);
    *h = nullptr;
    EXPECT_EQ(sb->CreateChild(sb, h), EFI_SUCCESS);
    EXPECT_EQ(bs->HandleProtocol(*h, &EFI_IP4_PROTOCOL_GUID, &p), EFI_SUCCESS);
    auto* ip = static_cast<EFI_IP4_PROTOCOL*>(p);
    EFI_IP4_CONFIG_DATA c{};
    c.DefaultProtocol = 17;
    c.UseDefaultAddress = TRUE;
    c.TimeToLive = 64;
    *configured = ip->Configure(ip, &c);
    return ip;
  }

  std::string varsFile;
  // Declared before nic, which is built with its address, so that it is destroyed after it. Tests
  // with several NICs put them all on this wire.
  MemoryWire wire;
  std::unique_ptr<Nic> nic;
  std::unique_ptr<ManagedNetworkService> mnp;
  std::unique_ptr<ArpService> arp;
  std::unique_ptr<DeferredCallService> dpc;
  std::unique_ptr<RngService> rng;
  // Null means that there is nothing to unload. A test that unloads the image itself must set this
  // back to null, or Drop would unload it twice.
  EFI_HANDLE image = nullptr;
};

// The policy travels as a 32-bit little-endian number, 0 for static and 1 for DHCP.
const std::vector<uint8_t> kStatic = Be({0, 0, 0, 0}), kDhcp = Be({1, 0, 0, 0});
// A manual address is 4 bytes of address followed by 4 of mask. The DNS list holds two servers,
// the same two that FakeDhcp4 offers in its reply.
const std::vector<uint8_t> kAddress = Be({10, 77, 0, 2, 255, 255, 255, 0}), kGateway = Be({10, 77, 0, 1}),
                           kDns = Be({10, 77, 0, 53, 10, 77, 0, 54});

TEST_F(Ipv4Config2Test, AStaticAddressIsInForceAtOnceAndStoredByteForByteAcrossAReboot) {
  Bring();
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  // With nothing stored the defaults are written once: the static policy alone.
  EXPECT_EQ(Stored(), StoredVariable({{1, kStatic}}));
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, kAddress), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, kGateway), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, kDns), EFI_SUCCESS);
  const std::vector<uint8_t> stored = Stored();
  EXPECT_EQ(stored, StoredVariable({{1, kStatic}, {2, kAddress}, {3, kGateway}, {4, kDns}}));
  // Offsets: 4 records end at 52; the policy's data is last.
  ASSERT_EQ(stored.size(), 4u + 48 + 4 + 8 + 4 + 8);
  // Reads the first record's 16-bit offset, low byte first. The variable is 76 bytes long and the
  // policy's data takes the last 4, so the offset is 72.
  EXPECT_EQ(stored[4] | stored[5] << 8, int(stored.size() - 4));

  const Info before = InterfaceInfo();
  EXPECT_EQ(before.name, u"eth0");
  EXPECT_EQ(before.station, Be({10, 77, 0, 2}));
  EXPECT_EQ(before.mask, Be({255, 255, 255, 0}));
  ASSERT_EQ(before.routes.size(), 2u);  // longest prefix first
  // The subnet's own route has a zero gateway, since its hosts are reached directly. The default
  // route with its /0 mask sorts behind it.
  EXPECT_EQ(before.routes[0], Be({10, 77, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0}));
  EXPECT_EQ(before.routes[1], Be({0, 0, 0, 0, 0, 0, 0, 0, 10, 77, 0, 1}));

  Reboot();
  // Counted after the reboot and before Connect, so any difference comes from the replay at start
  // alone.
  const uint64_t writes = emu::VariableWriteCount(kVar);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EXPECT_EQ(emu::VariableWriteCount(kVar), writes) << "the replay at start rewrote the stored settings";
  EXPECT_EQ(Stored(), stored);
  const Info after = InterfaceInfo();
  EXPECT_EQ(after.station, before.station);
  EXPECT_EQ(after.routes, before.routes);
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer), kDns);
  EFI_HANDLE h;
  EFI_STATUS configured = EFI_NOT_READY;
  // Reading the settings back does not show that they are in use; a child that can configure
  // itself on the default address does.
  DefaultChild(&h, &configured);
  EXPECT_EQ(configured, EFI_SUCCESS) << "a child of the default address finds the stored one";
}

// One SetData call with its expected status, whether any watcher hears of it, and whether the
// variable is written.
struct SetCase {
  const char* what;
  EFI_IP4_CONFIG2_DATA_TYPE type;
  std::vector<uint8_t> data;
  EFI_STATUS status;
  bool notified, rewritten;
};

TEST_F(Ipv4Config2Test, SetDataAnswersAsItsTableAndNotifiesAndWritesOnlyWhatChanged) {
  Bring();
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EFI_IP4_CONFIG2_PROTOCOL* c = Config2();
  // Arguments first.
  UINTN size = 0;
  uint8_t buffer[8];
  EXPECT_EQ(c->GetData(nullptr, Ip4Config2DataTypePolicy, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->GetData(c, Ip4Config2DataTypePolicy, nullptr, buffer), EFI_INVALID_PARAMETER);
  // A null buffer is an error only when the size claims room for data. With size 0, as in the
  // interface info query below, it is a question about the size.
  size = 4;
  EXPECT_EQ(c->GetData(c, Ip4Config2DataTypePolicy, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->GetData(c, Ip4Config2DataTypeMaximum, &size, buffer), EFI_NOT_FOUND);
  // Nothing has set a gateway yet, so a valid type with no data answers like an unknown one.
  EXPECT_EQ(c->GetData(c, Ip4Config2DataTypeGateway, &size, buffer), EFI_NOT_FOUND);
  size = 0;
  EXPECT_EQ(c->GetData(c, Ip4Config2DataTypeInterfaceInfo, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // Only the fixed structure, since without an address there are no routes to append.
  EXPECT_EQ(size, 128u);
  // Size and pointer must agree: bytes without a pointer are refused, and so is a pointer without
  // bytes. Clearing a list takes both as zero.
  EXPECT_EQ(c->SetData(c, Ip4Config2DataTypePolicy, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->SetData(c, Ip4Config2DataTypePolicy, 0, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->SetData(c, Ip4Config2DataTypeMaximum, 4, buffer), EFI_UNSUPPORTED);
  EFI_EVENT e[Ip4Config2DataTypeMaximum];
  for (UINT32 t = 0; t < Ip4Config2DataTypeMaximum; ++t) {
    // The notification runs above application level, so signals have been counted by the time Set
    // returns to the test.
    ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, nullptr, &e[t]), EFI_SUCCESS);
    ASSERT_EQ(c->RegisterDataNotify(c, EFI_IP4_CONFIG2_DATA_TYPE(t), e[t]), EFI_SUCCESS);
  }
  // The index is the data type, so e[1] is already registered for the policy and a second
  // registration is denied. The same event is unknown to the gateway type, hence EFI_NOT_FOUND
  // further down.
  EXPECT_EQ(c->RegisterDataNotify(c, Ip4Config2DataTypePolicy, e[1]), EFI_ACCESS_DENIED);
  EXPECT_EQ(c->RegisterDataNotify(c, Ip4Config2DataTypeMaximum, e[1]), EFI_UNSUPPORTED);
  EXPECT_EQ(c->RegisterDataNotify(c, Ip4Config2DataTypePolicy, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(c->UnregisterDataNotify(c, Ip4Config2DataTypeGateway, e[1]), EFI_NOT_FOUND);

  const SetCase cases[] = {
      {"info", Ip4Config2DataTypeInterfaceInfo, Be({1}), EFI_WRITE_PROTECTED, false, false},
      {"static again", Ip4Config2DataTypePolicy, kStatic, EFI_SUCCESS, true, false},
      {"policy size", Ip4Config2DataTypePolicy, Be({0, 0}), EFI_BAD_BUFFER_SIZE, false, false},
      {"policy 2", Ip4Config2DataTypePolicy, Be({2, 0, 0, 0}), EFI_INVALID_PARAMETER, false, false},
      {"address 12 bytes", Ip4Config2DataTypeManualAddress, Be({10, 77, 0, 2, 255, 255, 255, 0, 0, 0, 0, 0}),
       EFI_BAD_BUFFER_SIZE, false, false},
      {"mask with a hole", Ip4Config2DataTypeManualAddress, Be({10, 77, 0, 2, 255, 0, 255, 0}), EFI_INVALID_PARAMETER,
       false, false},
      {"address", Ip4Config2DataTypeManualAddress, kAddress, EFI_SUCCESS, true, true},
      {"gateway twice", Ip4Config2DataTypeGateway, Be({10, 77, 0, 1, 10, 77, 0, 1}), EFI_INVALID_PARAMETER, false,
       false},
      {"gateway a broadcast", Ip4Config2DataTypeGateway, Be({10, 77, 0, 255}), EFI_INVALID_PARAMETER, false, false},
      {"gateway", Ip4Config2DataTypeGateway, kGateway, EFI_SUCCESS, true, true},
      {"dns 0.0.0.0", Ip4Config2DataTypeDnsServer, Be({10, 77, 0, 53, 0, 0, 0, 0}), EFI_INVALID_PARAMETER, false,
       false},
      {"dns size", Ip4Config2DataTypeDnsServer, Be({10, 77, 0}), EFI_BAD_BUFFER_SIZE, false, false},
      {"dns", Ip4Config2DataTypeDnsServer, kDns, EFI_SUCCESS, true, true},
      {"dns again, other order", Ip4Config2DataTypeDnsServer, Be({10, 77, 0, 54, 10, 77, 0, 53}), EFI_SUCCESS, true,
       false},
      {"dhcp", Ip4Config2DataTypePolicy, kDhcp, EFI_SUCCESS, true, true},
      {"address under dhcp", Ip4Config2DataTypeManualAddress, kAddress, EFI_WRITE_PROTECTED, false, false},
      {"gateway under dhcp", Ip4Config2DataTypeGateway, kGateway, EFI_WRITE_PROTECTED, false, false},
      {"dns under dhcp", Ip4Config2DataTypeDnsServer, kDns, EFI_WRITE_PROTECTED, false, false},
      {"static", Ip4Config2DataTypePolicy, kStatic, EFI_SUCCESS, true, true},
  };
  for (const SetCase& k : cases) {
    // Both counts are taken anew for each row, so a signal or write is charged to the call that
    // caused it.
    gSignals = 0;
    const uint64_t writes = emu::VariableWriteCount(kVar);
    EXPECT_EQ(Set(k.type, k.data), k.status) << k.what;
    // A change of policy also clears the three lists, each telling its own watchers.
    EXPECT_EQ(gSignals > 0, k.notified) << k.what;
    // Checks that there was a write, not how many, so a change may take more than one.
    EXPECT_EQ(emu::VariableWriteCount(kVar) > writes, k.rewritten) << k.what;
  }
  // The policy's change dropped the address, the gateways and the DNS servers.
  EFI_STATUS s;
  // The lists went with the switch to DHCP, and going back to static does not bring them back.
  Get(Ip4Config2DataTypeManualAddress, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
  EXPECT_EQ(InterfaceInfo().station, Be({0, 0, 0, 0}));
  EXPECT_EQ(Stored(), StoredVariable({{1, kStatic}}));
  for (UINT32 t = 0; t < Ip4Config2DataTypeMaximum; ++t) {
    // Unregistered before it is closed, so the stack does not keep an event that no longer exists.
    EXPECT_EQ(c->UnregisterDataNotify(c, EFI_IP4_CONFIG2_DATA_TYPE(t), e[t]), EFI_SUCCESS);
    bs->CloseEvent(e[t]);
  }
}

TEST_F(Ipv4Config2Test, ARefusedGatewayListKeepsTheOldGatewaysAndTheirRoutes) {
  Bring();
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, kAddress), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, kGateway), EFI_SUCCESS);
  // The subnet's route and the default route through 10.77.0.1.
  const auto routes = InterfaceInfo().routes;
  ASSERT_EQ(routes.size(), 2u);
  // Each address would be acceptable alone; the repetition makes the list invalid. The data and
  // the routes are then checked separately, because either could be changed before the refusal.
  EXPECT_EQ(Set(Ip4Config2DataTypeGateway, Be({10, 77, 0, 9, 10, 77, 0, 9})), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway), kGateway);
  EXPECT_EQ(InterfaceInfo().routes, routes) << "the old default route went with the refused list";
  // An accepted list replaces the old routes; an empty one removes them.
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Be({10, 77, 0, 9})), EFI_SUCCESS);
  ASSERT_EQ(InterfaceInfo().routes.size(), 2u);
  EXPECT_EQ(InterfaceInfo().routes[1], Be({0, 0, 0, 0, 0, 0, 0, 0, 10, 77, 0, 9}));
  ASSERT_EQ(Config2()->SetData(Config2(), Ip4Config2DataTypeGateway, 0, nullptr), EFI_SUCCESS);
  // Only the subnet's route is left, since it comes from the address and not from the gateway
  // list.
  EXPECT_EQ(InterfaceInfo().routes.size(), 1u);
}

// A variable planted before start and the address expected afterwards. When rewrittenAsDefaults is
// false, the test makes no check of the variable, so false does not claim that it was left alone.
struct StoredCase {
  const char* what;
  std::vector<uint8_t> variable;
  std::vector<uint8_t> station;  // in force after start
  bool rewrittenAsDefaults;
};

TEST_F(Ipv4Config2Test, StoredSettingsThatCannotBeUsedGiveWayToTheDefaultsAndStartGoesOn) {
  std::vector<uint8_t> flipped = StoredVariable({{1, kStatic}, {2, kAddress}});
  // The variable is 40 bytes, so this is byte 37, the second byte of the policy's data. The
  // checksum is left as it was and no longer fits.
  flipped[flipped.size() - 3] ^= 1;
  std::vector<uint8_t> info(128, 0x41);
  // The count becomes 255, whose table would need 4 + 255 * 12 = 3064 bytes in a variable of 40. A
  // third entry at byte 28 would be read out of the address and policy data. The two real records
  // are still expected to apply.
  std::vector<uint8_t> longCount = StoredVariable({{1, kStatic}, {2, kAddress}});
  longCount[2] = 0xFF;  // more records than the variable holds
  longCount[0] = longCount[1] = 0;
  // Sealed again, so the variable passes the checksum and it is the count itself that gets tested.
  const uint16_t sum = uint16_t(~BlockChecksum(longCount.data(), longCount.size()));
  std::memcpy(longCount.data(), &sum, 2);
  const StoredCase cases[] = {
      {"valid", StoredVariable({{1, kStatic}, {2, kAddress}}), Be({10, 77, 0, 2}), false},
      {"one byte changed", flipped, Be({0, 0, 0, 0}), true},
      // A refused address would keep the NIC from ever starting.
      {"address refused at replay", StoredVariable({{1, kStatic}, {2, Be({10, 77, 0, 255, 255, 255, 255, 0})}}),
       Be({0, 0, 0, 0}), true},
      {"interface info is never read back", StoredVariable({{0, info}, {1, kStatic}, {2, kAddress}}),
       Be({10, 77, 0, 2}), false},
      {"record table past the end", longCount, Be({10, 77, 0, 2}), false},
      {"data past the end", [] {
         auto v = StoredVariable({{1, kStatic}, {2, kAddress}});
         // The second record starts at byte 16, so byte 20 is the low byte of its size. The size
         // goes from 8 to 64, more than the 40 bytes of the whole variable.
         v[4 + 12 + 4] = 0x40;  // the address's size
         v[0] = v[1] = 0;
         // The checksum is made valid again for the same reason as above: otherwise this row would
         // only repeat the checksum case.
         const uint16_t s2 = uint16_t(~BlockChecksum(v.data(), v.size()));
         std::memcpy(v.data(), &s2, 2);
         return v;
       }(), Be({0, 0, 0, 0}), false},
  };
  bool first = true;
  // Each row needs a machine of its own, because stored settings are read at start. Reboot keeps
  // the variable of the row before, which Store replaces before Connect can see it.
  for (const StoredCase& k : cases) {
    if (first) {
      Bring();
      first = false;
    } else {
      Reboot();
    }
    Store(k.variable);
    ASSERT_EQ(Connect(), EFI_SUCCESS) << k.what;
    ASSERT_NE(Config2(), nullptr) << k.what;
    const Info i = InterfaceInfo();
    EXPECT_EQ(i.name, u"eth0") << k.what;
    EXPECT_EQ(i.station, k.station) << k.what;
    if (k.rewrittenAsDefaults) {
      EXPECT_EQ(Stored(), StoredVariable({{1, kStatic}})) << k.what;
    }
  }
}

TEST_F(Ipv4Config2Test, InterfacesAreNamedByTheLowestFreeIndex) {
  Bring();
  std::vector<std::unique_ptr<Nic>> more;
  std::vector<std::unique_ptr<ManagedNetworkService>> mnps;
  std::vector<std::unique_ptr<ArpService>> arps;
  for (uint8_t n = 1; n <= 2; ++n) {
    NicConfig k;
    // Gives MACs ending in 57 and 58 beside the first NIC's 56, so each NIC has its own settings
    // variable.
    k.mac[5] = uint8_t(0x56 + n);
    more.push_back(std::make_unique<Nic>(k, &wire));
    mnps.push_back(std::make_unique<ManagedNetworkService>(more.back()->Handle(), more.back()->Snp()));
    arps.push_back(std::make_unique<ArpService>(more.back()->Handle()));
  }
  // Reads the name in one call. 512 bytes hold the 128-byte structure and up to 32 routes of 12
  // bytes. Failure gives an empty string, which matches no expected name.
  auto name = [&](EFI_HANDLE h) {
    VOID* p = nullptr;
    if (bs->HandleProtocol(h, &EFI_IP4_CONFIG2_PROTOCOL_GUID, &p) != EFI_SUCCESS) return std::u16string();
    auto* c = static_cast<EFI_IP4_CONFIG2_PROTOCOL*>(p);
    std::vector<uint8_t> raw(512);
    UINTN size = raw.size();
    if (c->GetData(c, Ip4Config2DataTypeInterfaceInfo, &size, raw.data()) != EFI_SUCCESS) return std::u16string();
    return std::u16string(reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(raw.data())->Name);
  };
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(bs->ConnectController(more[0]->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(name(nic->Handle()), u"eth0");
  EXPECT_EQ(name(more[0]->Handle()), u"eth1");
  mnp.reset();  // its service going stops the stack on it
  ASSERT_EQ(Config2(), nullptr);
  // eth1 is still taken and eth0 has just become free, so the third NIC must get eth0 and not
  // eth2.
  ASSERT_EQ(bs->ConnectController(more[1]->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(name(more[1]->Handle()), u"eth0");
  // The extra NICs are locals, destroyed before TearDown runs. The image is therefore unloaded
  // here by Drop, while their handles and ARP services still exist.
  mnps.clear();
  Drop();
  arps.clear();
  more.clear();
}

// The names start from eth0 again for the driver loaded anew, in the order it meets the NICs.
TEST_F(Ipv4Config2Test, ADriverUnloadedAndLoadedAgainNamesTheNicsAfresh) {
  Bring();
  NicConfig k;
  k.mac[5] = 0x57;
  auto second = std::make_unique<Nic>(k, &wire);
  auto secondMnp = std::make_unique<ManagedNetworkService>(second->Handle(), second->Snp());
  auto secondArp = std::make_unique<ArpService>(second->Handle());
  auto name = [&](EFI_HANDLE h) {
    VOID* p = nullptr;
    if (bs->HandleProtocol(h, &EFI_IP4_CONFIG2_PROTOCOL_GUID, &p) != EFI_SUCCESS) return std::u16string();
    auto* c = static_cast<EFI_IP4_CONFIG2_PROTOCOL*>(p);
    std::vector<uint8_t> raw(512);
    UINTN size = raw.size();
    if (c->GetData(c, Ip4Config2DataTypeInterfaceInfo, &size, raw.data()) != EFI_SUCCESS) return std::u16string();
    return std::u16string(reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(raw.data())->Name);
  };
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(bs->ConnectController(second->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(name(nic->Handle()), u"eth0");
  EXPECT_EQ(name(second->Handle()), u"eth1");
  ASSERT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
  // Cleared before the next load, so that if loading fails TearDown does not unload the old handle
  // again.
  image = nullptr;
  EXPECT_EQ(Config2(), nullptr);
  ASSERT_EQ(emu::LoadImageFromHostFile(FW_IMAGE_DIR "/Ipv4Stack.so", emu::BenchImageHandle(), &image), EFI_SUCCESS);
  ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  // Connected in the opposite order to the first time, so names carried over from the earlier run
  // would show.
  ASSERT_EQ(bs->ConnectController(second->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EXPECT_EQ(name(second->Handle()), u"eth0");
  EXPECT_EQ(name(nic->Handle()), u"eth1");
  // Unloads the driver while the second NIC and its services, which are locals of this test, are
  // still in place.
  Drop();
  secondArp.reset();
  secondMnp.reset();
  second.reset();
}

}  // namespace

namespace {

// A DHCP4 service on the NIC whose lease the test hands out: at once, later, or never.
struct FakeDhcp4 {
  // Only AtOnce changes what the fake does, by making GetModeData report a bound lease from the
  // start. Later and Never behave alike inside it; the difference is whether the test calls Bind.
  enum When { AtOnce, Later, Never };
  struct Child {
    // Must stay the first member, because Of turns a pointer to it straight into a pointer to the
    // Child.
    EFI_DHCP4_PROTOCOL proto;
    FakeDhcp4* owner;
    EFI_HANDLE handle;
  };
  EFI_DHCP4_SERVICE_BINDING_PROTOCOL binding{};
  EFI_HANDLE nic = nullptr;
  When when = Later;
  // The event from the latest Start, null once Stop has been called.
  EFI_EVENT done = nullptr;
  std::vector<uint8_t> asked;  // option 55 as configured
  std::vector<Child*> live;
  uint32_t starts = 0;
  // Shared by all children and set back to stopped by CreateChild, so the fake suits one exchange
  // at a time.
  EFI_DHCP4_STATE state = Dhcp4Stopped;
  // Read through EFI_DHCP4_PACKET pointers, hence the alignment. The options begin at byte 248 and
  // take 23 bytes, which leaves room to spare.
  alignas(8) uint8_t reply[400] = {};

  static FakeDhcp4* Of(EFI_DHCP4_PROTOCOL* p) { return reinterpret_cast<Child*>(p)->owner; }
  // The service binding functions receive no pointer to the fake, so they find it here. Install
  // sets it, which means that only the fake installed last is served.
  static FakeDhcp4* gThe;

  static EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL* p, EFI_DHCP4_MODE_DATA* m) {
    FakeDhcp4* f = Of(p);
    std::memset(m, 0, sizeof *m);
    m->State = f->when == AtOnce ? Dhcp4Bound : f->state;
    if (m->State == Dhcp4Bound) {
      m->ClientAddress = EFI_IPv4_ADDRESS{{10, 77, 0, 50}};
      m->SubnetMask = EFI_IPv4_ADDRESS{{255, 255, 255, 0}};
      m->RouterAddress = EFI_IPv4_ADDRESS{{10, 77, 0, 1}};
      // Address, mask and router are given directly, but the DNS servers can be found only by
      // parsing this packet. It points into the fake, which must outlive its use.
      m->ReplyPacket = reinterpret_cast<EFI_DHCP4_PACKET*>(f->reply);
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL* p, EFI_DHCP4_CONFIG_DATA* c) {
    // A null configuration is the protocol's way to reset a child. The recorded option list is
    // kept for the test to inspect.
    if (c == nullptr) return EFI_SUCCESS;
    for (UINT32 i = 0; i < c->OptionCount; ++i)
      if (c->OptionList[i]->OpCode == 55)
        Of(p)->asked.assign(c->OptionList[i]->Data, c->OptionList[i]->Data + c->OptionList[i]->Length);
    return EFI_SUCCESS;
  }
  // Returns at once and keeps the event, as an asynchronous start does. The lease comes only when
  // Bind signals it.
  static EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL* p, EFI_EVENT e) {
    Of(p)->done = e;
    ++Of(p)->starts;
    Of(p)->state = Dhcp4Selecting;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL* p) {
    // Forgetting the event makes a later Bind fail its assertion instead of signalling something
    // the stack may have closed.
    Of(p)->done = nullptr;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Unused() { return EFI_UNSUPPORTED; }
  // Options 1, 3 and 6 of the reply in the packet's option area.
  static EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL*, EFI_DHCP4_PACKET* pkt, UINT32* count,
                                 EFI_DHCP4_PACKET_OPTION** list) {
    // With too little room the caller learns the number of entries and calls again with a list of
    // that size.
    if (*count < 3) {
      *count = 3;
      return EFI_BUFFER_TOO_SMALL;
    }
    UINT8* at = pkt->Dhcp4.Option;
    for (int i = 0; i < 3; ++i) {
      list[i] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(at);
      // An option is a code byte, a length byte and its data. Lengths 4 and 4 put the three
      // options at bytes 0, 6 and 12. The pointers refer into the packet and nothing is copied.
      at += 2 + at[1];
    }
    *count = 3;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE* h) {
    auto* c = new Child{};
    c->owner = gThe;
    c->proto.GetModeData = GetModeData;
    c->proto.Configure = Configure;
    c->proto.Start = Start;
    c->proto.Stop = Stop;
    c->proto.Parse = Parse;
    // The new Child is zeroed, and a null handle makes the install create a fresh one.
    EFI_STATUS s = emu::BootServices()->InstallProtocolInterface(&c->handle, &EFI_DHCP4_PROTOCOL_GUID,
                                                                 EFI_NATIVE_INTERFACE, &c->proto);
    *h = c->handle;
    gThe->live.push_back(c);
    gThe->state = Dhcp4Stopped;  // each child runs its own exchange
    return s;
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE h) {
    for (size_t i = 0; i < gThe->live.size(); ++i) {
      Child* c = gThe->live[i];
      if (c->handle != h) continue;
      // Like a real service: whoever holds the child BY_DRIVER is disconnected first.
      EFI_STATUS s = emu::BootServices()->UninstallProtocolInterface(h, &EFI_DHCP4_PROTOCOL_GUID, &c->proto);
      // If the uninstall is refused, the child stays in live and is not freed, since its interface
      // is still published.
      if (s != EFI_SUCCESS) return s;
      gThe->live.erase(gThe->live.begin() + long(i));
      delete c;
      return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
  }
  void Install(EFI_HANDLE handle) {
    gThe = this;
    nic = handle;
    // Subnet mask, router and two DNS servers, then the end mark. They agree with GetModeData and
    // with kDns.
    const uint8_t options[] = {1, 4, 255, 255, 255, 0, 3, 4, 10, 77, 0, 1, 6, 8, 10, 77, 0, 53, 10, 77, 0, 54, 255};
    std::memcpy(reinterpret_cast<EFI_DHCP4_PACKET*>(reply)->Dhcp4.Option, options, sizeof options);
    binding.CreateChild = CreateChild;
    binding.DestroyChild = DestroyChild;
    // Everything above must be ready first: a stack already waiting for this service calls
    // CreateChild and Start during the install.
    ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(&nic, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID,
                                                            EFI_NATIVE_INTERFACE, &binding),
              EFI_SUCCESS);
  }
  void Bind() {
    // Set before the signal, because the stack answers the event by reading GetModeData and must
    // find the lease bound there.
    state = Dhcp4Bound;
    ASSERT_NE(done, nullptr);
    emu::BootServices()->SignalEvent(done);
  }
};
FakeDhcp4* FakeDhcp4::gThe;

TEST_F(Ipv4Config2Test, ADefaultAddressChildSwitchesToDhcpAndFindsTheLeaseAtOnceLaterOrNever) {
  const struct {
    const char* what;
    FakeDhcp4::When when;
    bool installLate, installAfterStop;
  } cases[] = {{"at once", FakeDhcp4::AtOnce, false, false},
               {"later", FakeDhcp4::Later, false, false},
               {"never", FakeDhcp4::Never, false, false},
               {"service installed late", FakeDhcp4::Later, true, false},
               {"service installed after the stack stopped", FakeDhcp4::Never, true, true}};
  bool first = true;
  for (const auto& k : cases) {
    if (first) {
      Bring();
      first = false;
    } else {
      Reboot();
    }
    // Lives for one round while the protocol database points into it, so each path out of the
    // round uninstalls the binding first.
    FakeDhcp4 dhcp;
    dhcp.when = k.when;
    if (!k.installLate) dhcp.Install(nic->Handle());
    ASSERT_EQ(Connect(), EFI_SUCCESS);
    EFI_HANDLE h;
    EFI_STATUS configured;
    // Asking for the default address with none set is what moves the policy from static to DHCP;
    // no test code sets it here.
    EFI_IP4_PROTOCOL* ip = DefaultChild(&h, &configured);
    EXPECT_EQ(configured, k.when == FakeDhcp4::AtOnce ? EFI_SUCCESS : EFI_NO_MAPPING) << k.what;
    // The switch is stored; the DNS servers a lease brings are not.
    EXPECT_EQ(Stored(), StoredVariable({{1, kDhcp}})) << k.what;
    if (k.installLate) {
      EXPECT_EQ(dhcp.starts, 0u);
    }
    if (k.installAfterStop) {
      // The stack's wait for the service must end with it, or the arrival calls into freed memory.
      mnp.reset();
      // If the stopped stack were still waiting for the service, this arrival would make it create
      // a child and start it.
      dhcp.Install(nic->Handle());
      EXPECT_EQ(dhcp.starts, 0u);
      EXPECT_TRUE(dhcp.live.empty());
      bs->UninstallProtocolInterface(nic->Handle(), &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &dhcp.binding);
      continue;
    }
    // The arrival alone must set the exchange going; nothing calls Configure again.
    if (k.installLate) dhcp.Install(nic->Handle());
    if (k.when != FakeDhcp4::AtOnce) {
      EXPECT_EQ(dhcp.starts, 1u) << k.what;
      EXPECT_EQ(dhcp.asked, Be({1, 3, 6})) << k.what;
      EXPECT_EQ(dhcp.live.size(), 1u) << k.what;
    }
    if (k.when == FakeDhcp4::Later) dhcp.Bind();
    EFI_IP4_MODE_DATA mode;
    // The child configured at the top of the round is asked, to show that a lease arriving later
    // completes it without a second Configure.
    ASSERT_EQ(ip->GetModeData(ip, &mode, nullptr, nullptr), EFI_SUCCESS);
    const Info i = InterfaceInfo();
    if (k.when == FakeDhcp4::Never) {
      EXPECT_FALSE(mode.IsConfigured) << k.what;
      EXPECT_EQ(i.station, Be({0, 0, 0, 0})) << k.what;
    } else {
      EXPECT_TRUE(mode.IsConfigured) << k.what;
      EXPECT_EQ(i.station, Be({10, 77, 0, 50})) << k.what;
      EXPECT_EQ(i.mask, Be({255, 255, 255, 0})) << k.what;
      ASSERT_EQ(i.routes.size(), 2u) << k.what;
      EXPECT_EQ(i.routes[1], Be({0, 0, 0, 0, 0, 0, 0, 0, 10, 77, 0, 1})) << k.what;
      EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer), kDns) << k.what;
      EXPECT_EQ(dhcp.live.size(), 0u) << "the DHCP4 child stays after the lease: " << k.what;
      EXPECT_EQ(Stored(), StoredVariable({{1, kDhcp}})) << k.what;
    }
    // Teardown takes the running DHCP4 child and its events with it.
    mnp.reset();
    EXPECT_EQ(dhcp.live.size(), 0u) << k.what;
    // Frees what is left if the expectation above has failed; otherwise the list is empty.
    for (auto* c : dhcp.live) delete c;
    bs->UninstallProtocolInterface(nic->Handle(), &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &dhcp.binding);
  }
}

}  // namespace

namespace {

// The cable coming back starts DHCP again under that policy; a static address stays as it is.
TEST_F(Ipv4Config2Test, TheCableComingBackLeasesAgainUnderDhcpOnly) {
  Bring();
  FakeDhcp4 dhcp;
  dhcp.Install(nic->Handle());
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  // Changes the media state, has the SNP refresh it through GetStatus, and lets 2.1 simulated
  // seconds pass so that the stack can notice. AdvanceTime takes nanoseconds.
  auto cable = [&](bool present) {
    nic->SetMediaPresent(present);
    UINT32 interrupts = 0;
    nic->Snp()->GetStatus(nic->Snp(), &interrupts, nullptr);
    emu::AdvanceTime(2100000000ull);
  };
  const struct {
    const char* what;
    std::vector<uint8_t> policy;
    // Two starts under DHCP: one when the policy is set and one when the cable returns. Under
    // static the count stays at zero through both.
    uint32_t startsAfter;
  } cases[] = {{"dhcp", kDhcp, 2}, {"static", kStatic, 0}};
  for (const auto& k : cases) {
    dhcp.starts = 0;
    ASSERT_EQ(Set(Ip4Config2DataTypePolicy, k.policy), EFI_SUCCESS) << k.what;
    if (k.policy == kDhcp) {
      dhcp.Bind();
    } else {
      ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, kAddress), EFI_SUCCESS);
    }
    const std::vector<uint8_t> before = InterfaceInfo().station;
    cable(false);
    cable(true);
    EXPECT_EQ(dhcp.starts, k.startsAfter) << k.what;
    if (k.policy == kDhcp) {
      // The second exchange needs its own lease, as the new child began in the stopped state.
      dhcp.Bind();
      EXPECT_EQ(InterfaceInfo().station, Be({10, 77, 0, 50})) << k.what;
    } else {
      EXPECT_EQ(InterfaceInfo().station, before) << k.what;
    }
    EXPECT_TRUE(dhcp.live.empty()) << k.what;
  }
  // The stack is stopped before the binding goes, because the fake is a local and does not live
  // until TearDown.
  mnp.reset();
  bs->UninstallProtocolInterface(nic->Handle(), &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &dhcp.binding);
}

}  // namespace

namespace {

// The DHCP4 service going stops the stack's use of its child, and the stack carries on.
TEST_F(Ipv4Config2Test, TheDhcp4ServiceGoingTakesOnlyTheDhcpChildWithIt) {
  Bring();
  // The emulated service is used here instead of the fake, so a real exchange with its own timers
  // is under way when the service disappears.
  auto dhcp = std::make_unique<Dhcp4Service>(nic->Handle());
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, kDhcp), EFI_SUCCESS);
  emu::AdvanceTime(100000000);
  ASSERT_EQ(dhcp->LiveChildren(), 1u);
  EXPECT_GE(dhcp->Counters().discovers, 1u);
  dhcp.reset();  // its child's uninstall stops the stack's hold on it
  ASSERT_NE(Config2(), nullptr);
  // Losing the service is no change of settings, so the policy stays DHCP.
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy), kDhcp);
  emu::AdvanceTime(10000000000ull);  // nothing of the old exchange fires
  // Static again works as before.
  ASSERT_EQ(Set(Ip4Config2DataTypePolicy, kStatic), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, kAddress), EFI_SUCCESS);
  EXPECT_EQ(InterfaceInfo().station, Be({10, 77, 0, 2}));
}

// The default interface's ARP child going (its service stopped) rebuilds the default interface:
// the service, its settings protocol and the children not on that interface stay (those on it,
// openers of the ARP child, go with it as the driver model has it), and once ARP is back an
// address set is in force on the rebuilt interface.
TEST_F(Ipv4Config2Test, TheDefaultInterfacesArpChildGoingRebuildsIt) {
  Bring();
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, kAddress), EFI_SUCCESS);
  // One child is configured and so sits on the default interface. The other is never configured
  // and belongs to no interface, which is why it must survive. onDefault is not used again once
  // ARP has gone.
  EFI_HANDLE onDefault = nullptr, idle = nullptr;
  EFI_STATUS configured = EFI_NOT_STARTED;
  DefaultChild(&onDefault, &configured);
  ASSERT_EQ(configured, EFI_SUCCESS);
  VOID* p = nullptr;
  ASSERT_EQ(bs->HandleProtocol(nic->Handle(), &EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, &p), EFI_SUCCESS);
  auto* sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(p);
  ASSERT_EQ(sb->CreateChild(sb, &idle), EFI_SUCCESS);
  ASSERT_GE(arp->LiveChildren(), 1u);

  arp.reset();
  EXPECT_EQ(bs->HandleProtocol(nic->Handle(), &EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, &p), EFI_SUCCESS);
  EXPECT_EQ(bs->HandleProtocol(idle, &EFI_IP4_PROTOCOL_GUID, &p), EFI_SUCCESS) << "a child on no interface stays";
  ASSERT_NE(Config2(), nullptr);
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress), kAddress) << "the settings are kept";

  arp = std::make_unique<ArpService>(nic->Handle());
  // A different address from the first one, so the station check cannot pass on what was in force
  // before.
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Be({10, 77, 0, 3, 255, 255, 255, 0})), EFI_SUCCESS);
  EXPECT_EQ(InterfaceInfo().station, Be({10, 77, 0, 3}));
  EXPECT_GE(arp->LiveChildren(), 1u) << "the rebuilt interface resolves through the new service";
}

}  // namespace

#include "network/ipv4/testing/Config2Conformance.h"

namespace {

TEST_F(Ipv4Config2Test, TheStackPassesTheShellsConformanceSuite) {
  Bring();
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  // The suite gets its way of passing time as a function, in nanoseconds; here it moves the
  // emulated clock.
  ipv4::testing::CheckConfig2Conformance(bs, Config2(), [](uint64_t ns) { emu::AdvanceTime(ns); });
}

}  // namespace
