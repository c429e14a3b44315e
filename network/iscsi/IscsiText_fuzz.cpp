// Login text from a target: key lists, the operational negotiation, CHAP's checks and hex
// values, and redirection addresses, over one input split at its first byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emu/core/Machine.h"
#include "network/iscsi/IscsiInternal.h"
#include "support/uefi/UefiLib.h"

namespace {

constexpr EFI_GUID kFileGuid = {0x6d1f0c3a, 0x4b2e, 0x4a97, {0x8c, 0x55, 0x13, 0xe7, 0x90, 0x2a, 0x6b, 0x4d}};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = false;
  if (!booted) {
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(nullptr, emu::SystemTable(), &kFileGuid);
    booted = true;
  }
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  // An exact-size copy: any read past the segment shows under the sanitizer.
  std::vector<char> text(data + 1, data + size);
  IscsiKeyValueList* keys = IscsiTextKeysParse(text.data(), UINT32(text.size()));
  if (keys != nullptr) {
    for (ListLink* l = keys->Head.ForwardLink; l != &keys->Head; l = l->ForwardLink) {
      auto* e = ListRecord<IscsiKeyValue>(l, offsetof(IscsiKeyValue, Link));
      Check(e->Key >= text.data() && e->Value < text.data() + text.size());
    }
    IscsiSession session{};
    IscsiSessionSetDefaults(&session, FALSE);
    std::strcpy(session.AuthConfig.CHAPSecret, "initiator-secret");
    std::strcpy(session.AuthConfig.ReverseCHAPSecret, "target-secret1");
    session.AuthConfig.CHAPType = UINT8(mode % 3);
    IscsiConnection connection{};
    connection.Session = &session;
    connection.MaxRecvDataSegmentLength = 8192;
    switch ((mode >> 2) % 3) {
      case 0:
        if (IscsiNegotiate(&connection, keys) == EFI_SUCCESS) {
          Check(session.ErrorRecoveryLevel <= 2 && session.MaxConnections >= 1 && session.MaxOutstandingR2T >= 1);
          Check(session.MaxBurstLength <= 262144 && session.FirstBurstLength <= 65536);
        }
        break;
      case 1: {
        connection.AuthStep = UINT8((mode >> 4) % 5);
        session.Chap.OutChallengeLength = 16;
        IscsiChapCheck(&connection, keys);
        Check(session.Chap.InChallengeLength <= ISCSI_CHAP_CHALLENGE_MAX);
        break;
      }
      default: {
        const EFI_STATUS s = IscsiRedirect(&session, keys);
        Check(s == EFI_MEDIA_CHANGED || EFI_ERROR(s));
        break;
      }
    }
    IscsiTextKeysFree(keys);
  }
  // The whole input as one hex value, into a small and a full-size buffer.
  std::vector<char> hex(data + 1, data + size);
  hex.push_back('\0');
  UINT8 small[16], large[ISCSI_CHAP_CHALLENGE_MAX];
  UINT32 n = sizeof small;
  IscsiHexToBinary(small, &n, hex.data());
  Check(n <= sizeof small);
  n = sizeof large;
  IscsiHexToBinary(large, &n, hex.data());
  Check(n <= sizeof large);
  UINT8 ip[4];
  IscsiStringToIpv4(hex.data(), ip);
  return 0;
}
