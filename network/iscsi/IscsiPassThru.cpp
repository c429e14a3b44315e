// The SCSI pass-thru members of a started controller: one target (id 0) with one LUN (the
// NIC's boot LUN), its device-path node, and PassThru, which logs in again once when a
// command fails on the way.
#include "network/iscsi/IscsiInternal.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/DevicePathNodes.h"

namespace {

// A target id of all 0xFF is how a UEFI caller asks for the first target.
BOOLEAN AllOnes(const UINT8* Target) {
  for (UINTN I = 0; I < TARGET_MAX_BYTES; ++I)
    if (Target[I] != 0xFF) return FALSE;
  return TRUE;
}

// Compares the eight bytes as they lie in memory. BootLun copies them out the same way, so a LUN
// handed to a caller compares equal when it comes back.
BOOLEAN IsBootLun(IscsiSession* S, UINT64 Lun) { return MemCompare(&Lun, S->Config.BootLun, 8) == 0; }

UINT64 BootLun(IscsiSession* S) {
  UINT64 Lun = 0;
  MemCopy(&Lun, S->Config.BootLun, 8);
  return Lun;
}

}  // namespace

// Only byte 0 of the target id is examined, which suits the form the enumeration returns. A
// command is issued at most twice, with one new login in between.
EFI_STATUS EFIAPI IscsiPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, EFI_EVENT) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IscsiDriverContext* Context = ContextFromPassThru(This);
  IscsiSession* S = &Context->Session;
  if (Target == nullptr || Target[0] != 0 || !IsBootLun(S, Lun) || Packet == nullptr || Packet->Cdb == nullptr)
    return EFI_INVALID_PARAMETER;
  // The caller's own lengths: a failed attempt may have changed them, and a retry must run
  // over the caller's buffers as they are.
  const UINT32 In = Packet->InTransferLength, Out = Packet->OutTransferLength;
  const UINT8 Sense = Packet->SenseDataLength;
  EFI_STATUS St = IscsiIssueCommand(This, Target, Lun, Packet);
  // An overflow is a completed command: the target said how much it had, and running the
  // command again could only end the same way.
  if (St == EFI_SUCCESS || St == EFI_NOT_READY || St == EFI_BAD_BUFFER_SIZE) return St;

  // The order matters: the old connection goes first, then the session values are reset, and the
  // login negotiates from those.
  IscsiSessionDrop(S);
  IscsiSessionSetDefaults(S, TRUE);
  St = IscsiLoginRun(Context);
  // The caller sees EFI_DEVICE_ERROR here, whatever the first attempt or the login reported.
  if (EFI_ERROR(St) || S->State != SessionLoggedIn) return EFI_DEVICE_ERROR;
  Packet->InTransferLength = In;
  Packet->OutTransferLength = Out;
  Packet->SenseDataLength = Sense;
  // The second result is final, whether good or bad.
  return IscsiIssueCommand(This, Target, Lun, Packet);
}

// All 0xFF yields the one target and LUN, passing that pair back yields EFI_NOT_FOUND as the end
// of the list, and anything else is invalid.
EFI_STATUS EFIAPI IscsiGetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target, UINT64* Lun) {
  if (This == nullptr || Target == nullptr || *Target == nullptr || Lun == nullptr) return EFI_INVALID_PARAMETER;
  IscsiSession* S = &ContextFromPassThru(This)->Session;
  // Only byte 0 is changed, so the id handed out is 0 followed by 0xFF bytes.
  if (AllOnes(*Target)) {
    (*Target)[0] = 0;
    *Lun = BootLun(S);
    return EFI_SUCCESS;
  }
  if ((*Target)[0] == 0 && IsBootLun(S, *Lun)) return EFI_NOT_FOUND;
  return EFI_INVALID_PARAMETER;
}

// The same walk as IscsiGetNextTargetLun without the LUN, and so without needing the session.
EFI_STATUS EFIAPI IscsiGetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL*, UINT8** Target) {
  if (Target == nullptr || *Target == nullptr) return EFI_INVALID_PARAMETER;
  if (AllOnes(*Target)) {
    (*Target)[0] = 0;
    return EFI_SUCCESS;
  }
  return (*Target)[0] == 0 ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

// The node is allocated from pool and passes to the caller, who frees it.
EFI_STATUS EFIAPI IscsiBuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                       EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
  if (This == nullptr || DevicePath == nullptr || Target == nullptr) return EFI_INVALID_PARAMETER;
  IscsiSession* S = &ContextFromPassThru(This)->Session;
  if (Target[0] != 0 || !IsBootLun(S, Lun)) return EFI_NOT_FOUND;
  const UINTN NameLength = AsciiLength(S->Config.TargetName);
  // The target name follows the fixed part together with its terminator; a 30-character name adds
  // 31 bytes.
  const UINTN Size = sizeof(ISCSI_DEVICE_PATH) + NameLength + 1;
  auto* Node = static_cast<UINT8*>(PoolAllocateZeroed(Size));
  if (Node == nullptr) return EFI_OUT_OF_RESOURCES;
  ISCSI_DEVICE_PATH Fixed{};
  Fixed.Header.Type = MESSAGING_DEVICE_PATH;
  Fixed.Header.SubType = MSG_ISCSI_DP;
  // The length is stored low byte first: a Size of 0x0123 becomes 0x23, 0x01.
  Fixed.Header.Length[0] = UINT8(Size);
  Fixed.Header.Length[1] = UINT8(Size >> 8);
  Fixed.NetworkProtocol = 0;
  const UINT8 Chap = S->AuthConfig.CHAPType;
  // Any type other than none or one-way is described as mutual CHAP.
  Fixed.LoginOption = Chap == ISCSI_CHAP_NONE  ? ISCSI_LOGIN_OPTION_AUTHMETHOD_NON
                      : Chap == ISCSI_CHAP_UNI ? ISCSI_LOGIN_OPTION_CHAP_UNI
                                               : ISCSI_LOGIN_OPTION_CHAP_BI;
  Fixed.Lun = Lun;
  Fixed.TargetPortalGroupTag = S->TargetPortalGroupTag;
  MemCopy(Node, &Fixed, sizeof Fixed);
  // The name is copied without its terminator, which the zeroed allocation already supplies.
  MemCopy(Node + sizeof Fixed, S->Config.TargetName, NameLength);
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Node);
  return EFI_SUCCESS;
}

// The reverse of IscsiBuildDevicePath: it accepts only an iSCSI node that names our own target,
// and answers with the boot LUN from the configuration rather than the one in the node.
EFI_STATUS EFIAPI IscsiGetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                    UINT8** Target, UINT64* Lun) {
  if (This == nullptr || Target == nullptr || *Target == nullptr || Lun == nullptr || DevicePath == nullptr)
    return EFI_INVALID_PARAMETER;
  IscsiSession* S = &ContextFromPassThru(This)->Session;
  const UINTN Length = UINTN(DevicePath->Length[0]) | UINTN(DevicePath->Length[1]) << 8;
  // A node no longer than the fixed part has no name to compare.
  if (DevicePath->Type != MESSAGING_DEVICE_PATH || DevicePath->SubType != MSG_ISCSI_DP ||
      Length <= sizeof(ISCSI_DEVICE_PATH))
    return EFI_UNSUPPORTED;
  // Produces the same id form as the enumeration, 0 followed by 0xFF bytes.
  MemFill(*Target, TARGET_MAX_BYTES, 0xFF);
  (*Target)[0] = 0;
  // The name is compared within the node: a name without its terminator never matches.
  const auto* Name = reinterpret_cast<const CHAR8*>(DevicePath) + sizeof(ISCSI_DEVICE_PATH);
  const UINTN NameRoom = Length - sizeof(ISCSI_DEVICE_PATH);
  const UINTN Ours = AsciiLength(S->Config.TargetName);
  // Room is checked first so the comparison stays inside the node: with a 10-character name, 10
  // bytes are refused and 11 are compared. Including the terminator rejects a longer name that
  // merely begins with ours.
  if (NameRoom < Ours + 1 || MemCompare(Name, S->Config.TargetName, Ours + 1) != 0) return EFI_UNSUPPORTED;
  *Lun = BootLun(S);
  return EFI_SUCCESS;
}

// Neither reset is offered; recovery happens through the new login in IscsiPassThru.
EFI_STATUS EFIAPI IscsiResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI IscsiResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL*, UINT8*, UINT64) { return EFI_UNSUPPORTED; }
