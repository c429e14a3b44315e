// The settings of every deliverable that does not define its own. Kept alone in its archive
// member so that a deliverable's own definition replaces it at link time.
#include "support/base/Settings.h"

extern const SupportSettings gSupportSettings = kDefaultSupportSettings;
