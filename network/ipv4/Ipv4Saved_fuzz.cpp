// The stored settings as the stack finds them at Start: the input is the variable's bytes.
// Start must succeed whatever they hold, every item must read back within its size, and the
// stack must leave nothing behind when it stops.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/net/Arp.h"
#include "emu/net/Net.h"
#include "network/ipv4/Ipv4Internal.h"
#include "uefi/Protocol/Ip4Config2.h"

// The stack's entry point is linked into the fuzzer and called directly below, so no image is
// loaded per input.
EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

using namespace emu::net;

namespace {

void Check(bool ok) {
  // Aborts instead of asserting, so a failed check is a crash the fuzzer records, in builds with
  // NDEBUG too.
  if (!ok) std::abort();
}

constexpr EFI_GUID kFuzzImage = {0x5e1f0a12, 0x4b2c, 0x4d3e, {0x9f, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x77}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh machine for each input, so no variable or handle of the last one can change the
  // outcome.
  emu::Boot(emu::MachineConfig{});
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  {
    DeferredCallService dpc;
    MemoryWire wire;
    Nic nic(NicConfig{}, &wire);
    std::vector<uint8_t> bytes(data, data + size);
    // Stored before the stack starts, since Start is what finds it. The name is the NIC's address
    // in hex, 52:54:00:12:34:56. An empty input sets nothing: a size of zero would mean deletion.
    if (!bytes.empty())
      emu::RuntimeServices()->SetVariable(const_cast<CHAR16*>(u"525400123456"), &EFI_IP4_CONFIG2_PROTOCOL_GUID,
                                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, bytes.size(),
                                          bytes.data());
    {
      // Leaving this block takes ARP and then MNP from under the connected stack, which stops it
      // while the NIC still exists.
      ManagedNetworkService mnp(nic.Handle(), nic.Snp());
      ArpService arp(nic.Handle());
      EFI_HANDLE image = nullptr;
      Check(bs->InstallProtocolInterface(&image, &kFuzzImage, EFI_NATIVE_INTERFACE, nullptr) == EFI_SUCCESS);
      Check(efi_main(image, emu::SystemTable()) == EFI_SUCCESS);
      Check(bs->ConnectController(nic.Handle(), nullptr, nullptr, TRUE) == EFI_SUCCESS);
      VOID* p = nullptr;
      Check(bs->HandleProtocol(nic.Handle(), &EFI_IP4_CONFIG2_PROTOCOL_GUID, &p) == EFI_SUCCESS);
      auto* c = static_cast<EFI_IP4_CONFIG2_PROTOCOL*>(p);
      for (UINT32 t = 0; t < Ip4Config2DataTypeMaximum; ++t) {
        UINTN need = 0;
        // Asks for the size with no buffer; a type that answers anything else has nothing to read
        // back and is skipped.
        EFI_STATUS s = c->GetData(c, EFI_IP4_CONFIG2_DATA_TYPE(t), &need, nullptr);
        if (s != EFI_BUFFER_TOO_SMALL) continue;
        Check(need <= 64 * 1024);
        std::vector<uint8_t> out(need);
        UINTN got = need;
        Check(c->GetData(c, EFI_IP4_CONFIG2_DATA_TYPE(t), &got, out.data()) == EFI_SUCCESS);
        Check(got <= need);
      }
    }
  }
  emu::Shutdown();
  return 0;
}
