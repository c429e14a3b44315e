// The protocols the HII helpers keep once found.
#pragma once

#include "uefi/Protocol/FormBrowser2.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/HiiString.h"

struct HiiLibState {
  EFI_HII_DATABASE_PROTOCOL* Database;
  EFI_HII_STRING_PROTOCOL* String;
  EFI_FORM_BROWSER2_PROTOCOL* Browser;  // found on first use
};
extern HiiLibState gHiiLib;
