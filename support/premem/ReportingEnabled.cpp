// On its own so that an image linking the driver-stage helpers too takes one definition.
#include "support/premem/PreMemLib.h"

BOOLEAN StatusCodeReportingEnabled() { return TRUE; }
