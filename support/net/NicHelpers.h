// Service-binding children, the NIC behind a controller (its SNP, MAC, VLAN id, media), the
// deferred-call queue, and the unload routine of the network drivers. They reach the machine
// through the image context of the UEFI support library (UefiImageInit first).
#pragma once

#include "uefi/Protocol/SimpleNetwork.h"
#include "uefi/SystemTable.h"

// Opens the service binding on Controller (GET_PROTOCOL, Image as agent) and creates a child:
// the first failure (EFI_UNSUPPORTED without the binding) or CreateChild's status.
EFI_STATUS OpenServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID* ServiceBindingGuid,
                            EFI_HANDLE* ChildHandle);
// The same open, then DestroyChild.
EFI_STATUS CloseServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID* ServiceBindingGuid,
                             EFI_HANDLE ChildHandle);
// The controller recorded by the first BY_DRIVER opening of Protocol on Handle; NULL when none.
EFI_HANDLE FindDriverControllerHandle(EFI_HANDLE Handle, const EFI_GUID* Protocol);

// The handle carrying EFI_SIMPLE_NETWORK_PROTOCOL for the NIC: the handle itself, or the
// nearest one along its device path; NULL when none. *Snp (optional) gets the interface.
EFI_HANDLE SnpHandleOfNic(EFI_HANDLE Nic, EFI_SIMPLE_NETWORK_PROTOCOL** Snp);
// The current MAC address from the NIC's SNP, else from the mode data of a temporary
// managed-network child that Image creates (and always destroys).
EFI_STATUS QueryNicMacAddress(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_MAC_ADDRESS* Mac, UINTN* MacSize);
// The id of the first VLAN node of the handle's device path; 0 when none.
UINT16 QueryNicVlanId(EFI_HANDLE Controller);
// New pool text: two upper-case hex digits per MAC byte, then "\" and four digits of a VLAN id
// other than 0.
EFI_STATUS FormatNicMacString(EFI_HANDLE Controller, EFI_HANDLE Image, CHAR16** String);
// "52-54-00-12-34-56", then "\0005" for VLAN 5, into Buffer of BufferSize characters.
// EFI_BUFFER_TOO_SMALL (nothing written) when it does not fit.
EFI_STATUS IscsiMacString(CHAR16* Buffer, UINTN BufferSize, const UINT8* Mac, UINTN MacLength, UINT16 VlanId);
// Whether a cable is plugged in. EFI_INVALID_PARAMETER without SNP, EFI_UNSUPPORTED when the
// NIC cannot tell (*MediaPresent kept in both cases). A NIC without media that is initialised
// is restarted (filters and multicast list restored) before it is asked again; a stopped or
// started NIC is brought up for the question and put back as it was.
EFI_STATUS ProbeNicMedia(EFI_HANDLE Nic, BOOLEAN* MediaPresent);

// Runs the calls queued on DEFERRED_CALL_PROTOCOL; EFI_NOT_FOUND without it.
EFI_STATUS DispatchDeferredCalls();

// The unload routine of a driver-model driver: disconnects every driver binding of Image from
// every controller and uninstalls it with the component-name protocols on its handle. The
// first failure is returned, and nothing more is removed, so the image stays loaded.
EFI_STATUS EFIAPI UnloadDriverImage(EFI_HANDLE Image);
