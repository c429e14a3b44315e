// Dependency expressions from text. Two forms are accepted:
//   infix    "PUSH a AND (b OR NOT c)", with TRUE, FALSE, parentheses, optional PUSH before a
//            GUID and an optional trailing END; "BEFORE g", "AFTER g" and "SOR expr" at top;
//   postfix  the opcodes in stream order, "PUSH a PUSH b AND END".
// GUIDs are in registry form or names from a description. Keywords are case-insensitive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fv/Guid.h"

namespace fv {

enum class DepexFlavor { Pei, Dxe };

// The opcode stream, always ending in END and checked to leave exactly one value. The PEI
// flavor refuses BEFORE, AFTER and SOR, which a pre-memory dispatcher evaluates as FALSE.
bool CompileDepex(const std::string& text, DepexFlavor flavor, const GuidNames* names, std::vector<uint8_t>* out,
                  std::string* error);

}  // namespace fv
