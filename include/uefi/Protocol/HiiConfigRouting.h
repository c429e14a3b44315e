// EFI_HII_CONFIG_ROUTING_PROTOCOL (UEFI specification, section 35.4). Strings follow the
// configuration syntax of section 35.2: <ConfigHdr> is "GUID=...&NAME=...&PATH=...", blocks
// are "&OFFSET=...&WIDTH=..." with "&VALUE=..." in responses, all hex digits lower case.
#pragma once

#include "uefi/Hii.h"
#include "uefi/Protocol/DevicePath.h"

struct EFI_HII_CONFIG_ROUTING_PROTOCOL;

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  // Request: one or more <ConfigRequest>s joined by "&"; Results: new pool <MultiConfigAltResp>.
  EFI_STATUS(EFIAPI* ExtractConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* Request,
                                    EFI_STRING* Progress, EFI_STRING* Results);
  // Every store of every driver as a new pool <MultiConfigAltResp>.
  EFI_STATUS(EFIAPI* ExportConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, EFI_STRING* Results);
  EFI_STATUS(EFIAPI* RouteConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* Configuration,
                                  EFI_STRING* Progress);
  // ConfigRequest's OFFSET/WIDTH blocks filled from Block: new pool <ConfigResp> in Config.
  EFI_STATUS(EFIAPI* BlockToConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* ConfigRequest,
                                    const UINT8* Block, UINTN BlockSize, EFI_STRING* Config,
                                    EFI_STRING* Progress);
  // ConfigResp's OFFSET/WIDTH/VALUE blocks written into Block; BlockSize in/out.
  EFI_STATUS(EFIAPI* ConfigToBlock)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* ConfigResp,
                                    UINT8* Block, UINTN* BlockSize, EFI_STRING* Progress);
  // The ALTCFG=AltCfgId section of the store named by Guid, Name and DevicePath (each may be
  // NULL to match any), or the store's own values when AltCfgId is NULL.
  EFI_STATUS(EFIAPI* GetAltConfig)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* ConfigResp,
                                   const EFI_GUID* Guid, const CHAR16* Name,
                                   const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const UINT16* AltCfgId,
                                   EFI_STRING* AltCfgResp);
};
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 6 * 8);

inline constexpr EFI_GUID EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID = {0x587e72d7, 0xcc50, 0x4f79, {0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f}};
EFI_GUID_OF(EFI_HII_CONFIG_ROUTING_PROTOCOL, EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID);
