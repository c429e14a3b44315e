// The lowest support layer every deliverable links: memory, lists, GUIDs and text.
#pragma once

#include "support/base/Settings.h"
#include "support/base/Memory.h"
#include "support/base/List.h"
#include "support/base/String.h"
#include "support/base/Guid.h"
