// The module dispatcher. Modules are found only through a volume record's format PPI, and no
// record has one yet, so a pass finds nothing to start and runs no notifies.
#include "premem/core/Core.h"

namespace core {

VOID Dispatch(CoreStateBlock*) {}

}  // namespace core
