// Arbitrary frames from the wire to managed-network children (one taking everything, one
// filtering by a type and a multicast group from the input), and arbitrary transmit requests:
// what a child receives describes bytes inside the frame it came from, every frame is given
// back, and a transmit either goes on the wire as described or is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/net/Net.h"

using namespace emu::net;

namespace {

// Aborting makes the fuzzer report the input as a crash, and unlike assert it still works in
// builds with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

EFI_MANAGED_NETWORK_PROTOCOL* NewChild(EFI_SERVICE_BINDING_PROTOCOL* binding, EFI_HANDLE* handle) {
  *handle = nullptr;
  Check(binding->CreateChild(binding, handle) == EFI_SUCCESS);
  VOID* p = nullptr;
  Check(emu::BootServices()->HandleProtocol(*handle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &p) == EFI_SUCCESS);
  return static_cast<EFI_MANAGED_NETWORK_PROTOCOL*>(p);
}

// Takes what a completed receive token holds, checks it, gives the frame back and posts again.
void Drain(EFI_MANAGED_NETWORK_PROTOCOL* child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token, size_t longest) {
  // EFI_NOT_READY is this harness's own mark for a token still waiting. The service overwrites the
  // status on completion.
  if (token->Status == EFI_NOT_READY) return;
  if (token->Status == EFI_SUCCESS) {
    const EFI_MANAGED_NETWORK_RECEIVE_DATA* rx = token->Packet.RxData;
    Check(rx != nullptr);
    // Lengths must add up, as in 60 = 14 + 46. The limit is the longest frame injected so far, not
    // the latest, because a queued frame may be delivered some rounds later.
    Check(rx->PacketLength == rx->HeaderLength + rx->DataLength && rx->PacketLength <= longest);
    Check(rx->AddressLength == 6 && rx->HeaderLength == 14);
    const auto* header = static_cast<const uint8_t*>(rx->MediaHeader);
    Check(static_cast<const uint8_t*>(rx->PacketData) == header + rx->HeaderLength);
    // Volatile keeps the compiler from removing the reads, so a sanitizer can catch a byte outside
    // the frame.
    volatile uint8_t sum = 0;
    for (UINT32 i = 0; i < rx->PacketLength; ++i) sum = sum + header[i];  // every byte readable
    Check(std::memcmp(rx->DestinationAddress, header, 6) == 0 && std::memcmp(rx->SourceAddress, header + 6, 6) == 0);
    // Comes after the last use of rx, since the service frees it at a following poll.
    emu::BootServices()->SignalEvent(rx->RecycleEvent);
  }
  // Reset before posting, because Receive can complete the token at once with a queued frame. That
  // result must survive until the next Drain.
  token->Status = EFI_NOT_READY;
  token->Packet.RxData = nullptr;
  child->Receive(child, token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  emu::Boot(emu::MachineConfig{});
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  {
    // The inner scope destroys the service, then the NIC, then the wire, all while the machine is
    // still booted; Shutdown comes after.
    MemoryWire wire;
    NicConfig nicConfig;
    nicConfig.maxPacketSize = in.ConsumeBool() ? 1500 : in.ConsumeIntegralInRange<uint32_t>(64, 9000);
    Nic nic(nicConfig, &wire);
    ManagedNetworkService service(nic.Handle(), nic.Snp());
    VOID* sb = nullptr;
    Check(bs->HandleProtocol(nic.Handle(), &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &sb) == EFI_SUCCESS);
    auto* binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(sb);

    EFI_HANDLE ha, hb;
    EFI_MANAGED_NETWORK_PROTOCOL* a = NewChild(binding, &ha);
    EFI_MANAGED_NETWORK_PROTOCOL* b = NewChild(binding, &hb);
    EFI_MANAGED_NETWORK_CONFIG_DATA all{};
    all.EnableUnicastReceive = all.EnableMulticastReceive = all.EnableBroadcastReceive = TRUE;
    all.EnablePromiscuousReceive = in.ConsumeBool();
    // Background polling is off for both children, so the timer moves no frames and the same input
    // gives the same run.
    all.DisableBackgroundPolling = TRUE;
    EFI_MANAGED_NETWORK_CONFIG_DATA some{};
    some.ProtocolTypeFilter = in.ConsumeIntegral<uint16_t>();
    some.EnableUnicastReceive = in.ConsumeBool();
    some.EnableMulticastReceive = TRUE;
    some.EnableBroadcastReceive = in.ConsumeBool();
    some.DisableBackgroundPolling = TRUE;
    Check(a->Configure(a, &all) == EFI_SUCCESS);
    Check(b->Configure(b, &some) == EFI_SUCCESS);
    EFI_MAC_ADDRESS group{};
    // If the input runs short, the remaining bytes stay zero. A zero first byte is not a multicast
    // address, so the join is then refused.
    in.ConsumeData(group.Addr, 6);
    b->Groups(b, TRUE, &group);  // refused unless it is a multicast address

    EFI_MANAGED_NETWORK_COMPLETION_TOKEN ta{}, tb{};
    auto notify = [](EFI_EVENT, VOID*) EFIAPI {};
    Check(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &ta.Event) == EFI_SUCCESS);
    Check(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &tb.Event) == EFI_SUCCESS);
    ta.Status = tb.Status = EFI_NOT_READY;
    Check(a->Receive(a, &ta) == EFI_SUCCESS);
    Check(b->Receive(b, &tb) == EFI_SUCCESS);

    size_t longest = 0;
    // Each round uses up input, starting with the choice between receive and transmit, so the loop
    // ends.
    while (in.remaining_bytes() > 0) {
      if (in.ConsumeBool()) {
        Frame frame = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1600));
        // Measured before the frame is moved into the wire, which may leave it empty.
        longest = std::max(longest, frame.size());
        wire.Inject(std::move(frame));
        // One poll serves both children, as the service offers each frame to all of them.
        a->Poll(a);
        Drain(a, &ta, longest);
        Drain(b, &tb, longest);
        continue;
      }
      // A transmit: header built by the service or given in the first fragment.
      std::vector<std::vector<uint8_t>> pieces(in.ConsumeIntegralInRange<size_t>(0, 3));
      for (auto& p : pieces) p = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
      // Space for three fragment entries beyond the structure itself, matching the most pieces
      // drawn above. The vector starts zeroed.
      std::vector<uint8_t> txStorage(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) +
                                     3 * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA));
      auto* tx = reinterpret_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA*>(txStorage.data());
      EFI_MAC_ADDRESS dst{}, src{};
      in.ConsumeData(dst.Addr, 6);
      in.ConsumeData(src.Addr, 6);
      tx->DestinationAddress = in.ConsumeBool() ? &dst : nullptr;
      tx->SourceAddress = in.ConsumeBool() ? &src : nullptr;
      tx->ProtocolType = in.ConsumeIntegral<uint16_t>();
      // Half the draws give the valid length of 14. The others range from 0, where the service
      // builds the header, to lengths it must refuse.
      tx->HeaderLength = in.ConsumeBool() ? 14 : in.ConsumeIntegralInRange<uint16_t>(0, 20);
      tx->DataLength = in.ConsumeIntegralInRange<uint32_t>(0, 256);
      tx->FragmentCount = uint16_t(pieces.size());
      for (size_t i = 0; i < pieces.size(); ++i)
        tx->FragmentTable[i] = {UINT32(pieces[i].size()), pieces[i].empty() ? nullptr : pieces[i].data()};
      EFI_MANAGED_NETWORK_COMPLETION_TOKEN tt{};
      Check(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &tt.Event) == EFI_SUCCESS);
      tt.Status = EFI_NOT_READY;
      tt.Packet.TxData = tx;
      const size_t before = wire.SentCount();
      if (a->Transmit(a, &tt) == EFI_SUCCESS) {
        for (int i = 0; i < 3 && tt.Status == EFI_NOT_READY; ++i) a->Poll(a);
        if (tt.Status == EFI_NOT_READY) a->Cancel(a, &tt);
        Frame sent;
        // A length of 0 adds the 14 bytes built by the service: 100 bytes of data make 114 on the
        // wire, while 20 make 34 and are padded to 60.
        const size_t want = size_t(tx->HeaderLength ? 0 : 14) + tx->HeaderLength + tx->DataLength;
        if (wire.SentCount() > before && wire.TakeSent(&sent))
          Check(sent.size() == std::max<size_t>(want, 60));  // short frames padded, as hardware does
      }
      // Empties the wire, so the next transmit is checked against its own frame and not one left
      // from this round.
      for (Frame junk; wire.TakeSent(&junk);) {
      }
      bs->CloseEvent(tt.Event);
    }
    // Destroying a child aborts its waiting token and signals the event, so ta and tb must keep
    // their events until both children are gone.
    Check(binding->DestroyChild(binding, ha) == EFI_SUCCESS);
    Check(binding->DestroyChild(binding, hb) == EFI_SUCCESS);
    bs->CloseEvent(ta.Event);
    bs->CloseEvent(tb.Event);
  }
  emu::Shutdown();
  return 0;
}
