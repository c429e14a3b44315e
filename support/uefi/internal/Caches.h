// Interfaces the helpers look up on first use and keep for the rest of the image's life.
// UefiImageInit clears them all.
#pragma once

#include "uefi/Base.h"

struct PCD_TOKEN_PROTOCOL;
struct EFI_STATUS_CODE_PROTOCOL;
struct EFI_DEVICE_PATH_UTILITIES_PROTOCOL;
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL;
struct EFI_UNICODE_COLLATION_PROTOCOL;
struct EFI_HII_DATABASE_PROTOCOL;

struct UefiLibCaches {
  PCD_TOKEN_PROTOCOL* Pcd;
  EFI_STATUS_CODE_PROTOCOL* StatusCode;
  VOID* HobList;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* DevicePathUtilities;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* DevicePathToText;
  EFI_UNICODE_COLLATION_PROTOCOL* Collation;
  EFI_HII_DATABASE_PROTOCOL* HiiDatabase;
};

extern UefiLibCaches gUefiLibCaches;
