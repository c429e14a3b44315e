// The stack's input from an untrusted wire: records of [control][length, 2 bytes][bytes], each
// made a frame for our MAC. With FUZZ_PROTOCOL 0 the bytes are a whole IPv4 datagram (header
// and options, or fragments for the reassembler); with 1 (ICMP) or 2 (IGMP) they are the
// message, put behind a right header. Control bit 0 makes the checksum right (the header's, or
// the message's), so mutations reach past it. Afterwards: every delivered datagram lies in
// what was received, time empties the reassembly table, and every frame is given back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/net/Arp.h"
#include "emu/net/Net.h"
#include "network/ipv4/Ipv4Internal.h"
#include "support/net/Checksum.h"
#include "uefi/Protocol/Ip4.h"

#ifndef FUZZ_PROTOCOL
// Left undefined by the build, the target takes raw datagrams; a value given on the command line
// wins.
#define FUZZ_PROTOCOL 0
#endif

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

using namespace emu::net;

namespace {

// Aborts in every build, also where NDEBUG would turn assert off, so a broken rule is a crash the
// fuzzer records.
void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr Mac kUs{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, kPeer{0x02, 0, 0, 0, 0, 1};
constexpr EFI_GUID kFuzzImage = {0x5e1f0a11, 0x4b2c, 0x4d3e, {0x9f, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};

// The checksum field at lies inside the summed range, so it is cleared before summing. The
// complement is then copied as it stands, with no byte swap; a block filled this way sums to
// 0xFFFF.
void PutSum(uint8_t* at, const uint8_t* from, size_t n) {
  at[0] = at[1] = 0;
  const uint16_t sum = uint16_t(~BlockChecksum(from, n));
  std::memcpy(at, &sum, 2);
}

std::vector<uint8_t> Datagram(uint8_t control, const uint8_t* bytes, size_t n) {
  std::vector<uint8_t> d;
  if (FUZZ_PROTOCOL == 0) {
    d.assign(bytes, bytes + n);
    if ((control & 1) && d.size() >= 20) {
      // The low four bits count 32-bit words: 0x45 gives 20 bytes and 0x4F gives 60, cut to what
      // the datagram really holds.
      const size_t hl = std::min<size_t>((d[0] & 0x0F) * 4u, d.size());
      // The checksum is bytes 10 and 11, so 12 is the shortest header that contains it. A nibble
      // of 2 gives 8 bytes and is left alone.
      if (hl >= 12) PutSum(&d[10], d.data(), hl);
    }
    return d;
  }
  const uint8_t dst[4] = {uint8_t(control & 2 ? 224 : 10), uint8_t(control & 2 ? 0 : 77), 0, uint8_t(control & 2 ? 1 : 2)};
  // The total length goes in high byte first: a message of 300 bytes makes 320, stored as 1 and
  // 64.
  d = {0x45, 0, uint8_t((20 + n) >> 8), uint8_t(20 + n), 0, 1, 0, 0, 64, FUZZ_PROTOCOL, 0, 0, 10, 77, 0, 1,
       dst[0], dst[1], dst[2], dst[3]};
  d.insert(d.end(), bytes, bytes + n);
  PutSum(&d[10], d.data(), 20);
  // Both ICMP and IGMP keep their checksum in bytes 2 and 3 of the message, bytes 22 and 23 here.
  // A message under 4 bytes has no room for it.
  if ((control & 1) && n >= 4) PutSum(&d[22], d.data() + 20, n);
  return d;
}

}  // namespace

// Each input boots and shuts down its own machine. The inner block makes the services' destructors
// run before Shutdown.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  emu::Boot(emu::MachineConfig{});
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  {
    DeferredCallService dpc;  // the last to go: the stack stops when the NIC's services do
    MemoryWire wire;
    Nic nic(NicConfig{}, &wire);
    ManagedNetworkService mnp(nic.Handle(), nic.Snp());
    ArpService arp(nic.Handle());
    EFI_HANDLE image = nullptr;
    // Installing on a null handle creates one, which then serves as the image handle for the
    // directly linked entry point.
    Check(bs->InstallProtocolInterface(&image, &kFuzzImage, EFI_NATIVE_INTERFACE, nullptr) == EFI_SUCCESS);
    Check(efi_main(image, emu::SystemTable()) == EFI_SUCCESS);
    Check(bs->ConnectController(nic.Handle(), nullptr, nullptr, TRUE) == EFI_SUCCESS);
    VOID* p = nullptr;
    Check(bs->HandleProtocol(nic.Handle(), &EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, &p) == EFI_SUCCESS);
    auto* sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(p);
    EFI_HANDLE kids[2] = {};
    EFI_IP4_PROTOCOL* ip[2] = {};
    // The second child takes raw data, so both forms of delivery are read back.
    for (int k = 0; k < 2; ++k) {
      Check(sb->CreateChild(sb, &kids[k]) == EFI_SUCCESS);
      Check(bs->HandleProtocol(kids[k], &EFI_IP4_PROTOCOL_GUID, &p) == EFI_SUCCESS);
      ip[k] = static_cast<EFI_IP4_PROTOCOL*>(p);
      EFI_IP4_CONFIG_DATA c{};
      c.DefaultProtocol = 17;
      c.AcceptAnyProtocol = c.AcceptIcmpErrors = c.AcceptBroadcast = TRUE;
      c.RawData = k == 1;
      c.StationAddress = EFI_IPv4_ADDRESS{{10, 77, 0, 2}};
      c.SubnetMask = EFI_IPv4_ADDRESS{{255, 255, 255, 0}};
      c.TimeToLive = 64;
      Check(ip[k]->Configure(ip[k], &c) == EFI_SUCCESS);
    }
    EFI_IPv4_ADDRESS group{{239, 1, 2, 3}};
    Check(ip[0]->Groups(ip[0], TRUE, &group) == EFI_SUCCESS);
    auto drain = [&] {
      for (EFI_IP4_PROTOCOL* c : ip)
        for (;;) {
          EFI_IP4_COMPLETION_TOKEN t{};
          Check(bs->CreateEvent(0, 0, nullptr, nullptr, &t.Event) == EFI_SUCCESS);
          Check(c->Receive(c, &t) == EFI_SUCCESS);
          const bool got = bs->CheckEvent(t.Event) == EFI_SUCCESS;
          // The token is a local of this pass, so a receive that stays posted would point at dead
          // stack memory.
          if (!got) c->Cancel(c, &t);
          bs->CloseEvent(t.Event);
          if (!got) break;
          EFI_IP4_RECEIVE_DATA* r = t.Packet.RxData;
          Check(r != nullptr && r->DataLength <= 65535 + 60);
          UINT32 sum = 0;
          // Volatile keeps the reads from being optimised away. Touching each byte lets a
          // sanitizer catch a fragment that points outside its buffer.
          volatile uint8_t all = 0;
          for (UINT32 i = 0; i < r->FragmentCount; ++i) {
            sum += r->FragmentTable[i].FragmentLength;
            for (UINT32 b = 0; b < r->FragmentTable[i].FragmentLength; ++b)
              all = all + static_cast<uint8_t*>(r->FragmentTable[i].FragmentBuffer)[b];
          }
          Check(sum == r->DataLength);
          bs->SignalEvent(r->RecycleSignal);
        }
    };
    size_t at = 0, frames = 0;
    // A record needs its three leading bytes, and the frame limit bounds the time one input can
    // take.
    while (at + 3 <= size && frames < 4096) {
      const uint8_t control = data[at];
      // A length past the end of the input is cut to what is left: 256 claimed with 10 bytes
      // remaining gives 10, so at never passes size.
      const size_t n = std::min<size_t>(size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
      const std::vector<uint8_t> d = Datagram(control, data + at + 3, n);
      at += 3 + n;
      wire.Inject(EthernetFrame(control & 4 ? Mac{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03} : kUs, kPeer, 0x0800, d));
      // Thirty virtual milliseconds after every eighth frame let the stack empty the NIC's queue.
      if (++frames % 8 == 0) emu::AdvanceTime(30000000);
    }
    emu::AdvanceTime(30000000);
    drain();
    // 121 seconds is just past the 120 an unfinished datagram may be held.
    emu::AdvanceTime(121000000000ull);
    drain();
    Check(ServiceFromBinding(sb)->ReassemblyCount == 0 && ServiceFromBinding(sb)->ReassemblyBytes == 0);
    for (EFI_HANDLE k : kids) Check(sb->DestroyChild(sb, k) == EFI_SUCCESS);
    Check(mnp.Counters().framesRecycled == mnp.Counters().framesDelivered);
    bs->DisconnectController(nic.Handle(), nullptr, nullptr);
  }
  emu::Shutdown();
  return 0;
}
