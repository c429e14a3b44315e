// The services as one call finds them: the pointer the services receive, and the table.
#pragma once

#include "uefi/Pi/PeiServices.h"

namespace premem {

struct PeiTable {
  const EFI_PEI_SERVICES** Services;
  const EFI_PEI_SERVICES* Table;
  explicit operator bool() const { return Table != nullptr; }
  const EFI_PEI_SERVICES* operator->() const { return Table; }
};

// Empty while nothing is published below the IDT.
PeiTable CurrentTable();

}  // namespace premem
