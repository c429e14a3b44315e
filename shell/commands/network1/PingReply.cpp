// ping's reading of an echo reply, apart so that it can be fuzzed on its own.
#include "shell/commands/network1/Network1.h"
#include "support/base/BaseLib.h"

namespace {

// The echo header the request carries and a reply must show in its first fragment.
constexpr UINT32 kEchoHeaderSize = 12;

BOOLEAN IsIpv4Multicast(const UINT8* Address) { return (Address[0] & 0xF0) == 0xE0; }

}  // namespace

BOOLEAN PingReadEchoReply(const EFI_IP4_RECEIVE_DATA* Rx, const UINT8* Destination, UINT32 Length, UINT16* Sequence,
                          UINT32* Stamp) {
  // The echo header is read from the first fragment alone: one too short to hold it is no reply.
  if (Rx == nullptr || Rx->Header == nullptr || Rx->FragmentCount == 0 || Rx->FragmentTable[0].FragmentBuffer == nullptr ||
      Rx->FragmentTable[0].FragmentLength < kEchoHeaderSize || Rx->DataLength != Length)
    return FALSE;
  if (!IsIpv4Multicast(Destination) && MemCompare(Rx->Header->SourceAddress.Addr, Destination, 4) != 0) return FALSE;
  const UINT8* echo = static_cast<const UINT8*>(Rx->FragmentTable[0].FragmentBuffer);
  if (echo[0] != 0 || echo[1] != 0) return FALSE;
  *Sequence = static_cast<UINT16>(echo[6] | (echo[7] << 8));
  *Stamp = UINT32(echo[8]) | (UINT32(echo[9]) << 8) | (UINT32(echo[10]) << 16) | (UINT32(echo[11]) << 24);
  return TRUE;
}

BOOLEAN PingReadEcho6Reply(const EFI_IP6_RECEIVE_DATA* Rx, const UINT8* Destination, UINT32 Length, UINT16* Sequence,
                           UINT32* Stamp) {
  if (Rx == nullptr || Rx->Header == nullptr || Rx->Header->NextHeader != 58 || Rx->FragmentCount == 0 ||
      Rx->FragmentTable[0].FragmentBuffer == nullptr || Rx->FragmentTable[0].FragmentLength < kEchoHeaderSize ||
      Rx->DataLength != Length)
    return FALSE;
  if (Destination[0] != 0xFF && MemCompare(Rx->Header->SourceAddress.Addr, Destination, 16) != 0) return FALSE;
  const UINT8* echo = static_cast<const UINT8*>(Rx->FragmentTable[0].FragmentBuffer);
  if (echo[0] != 129 || echo[1] != 0) return FALSE;
  *Sequence = static_cast<UINT16>(echo[6] | (echo[7] << 8));
  *Stamp = UINT32(echo[8]) | (UINT32(echo[9]) << 8) | (UINT32(echo[10]) << 16) | (UINT32(echo[11]) << 24);
  return TRUE;
}
