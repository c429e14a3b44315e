// Writes configuration-database images from token definitions, and reads the token list text
// the firmware build keeps them in. Host code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "uefi/Base.h"

namespace cfgdb {

enum class Kind { Data, String, Vpd, Hii };

struct TokenDef {
  std::string Name;
  std::string Space;          // token-space name
  EFI_GUID SpaceGuid{};
  bool Qualified = false;     // reachable by (space GUID, SpaceNumber); listed after plain tokens
  uint32_t SpaceNumber = 0;
  Kind kind = Kind::Data;
  unsigned Size = 4;          // 1, 2, 4, 8; 0 for a buffer
  bool Boolean = false;
  unsigned MaxSize = 0;       // buffers
  std::vector<uint8_t> Default;
  // SKU-enabled when not empty: (SKU id, value); the first is SKU 0. Data, String, Hii defaults.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> SkuValues;
  uint32_t VpdAddress = 0;
  std::u16string VarName;     // Hii
  EFI_GUID VarGuid{};
  uint16_t VarOffset = 0;
  uint32_t VarAttributes = 0;
  bool LockVariable = false;
};

struct ImageDef {
  std::vector<TokenDef> Tokens;
  std::vector<uint64_t> Skus{0};  // the ids SetSku accepts; 0 always first
  bool Names = true;
  uint32_t Uninitialized = 0;
  bool PreMemory = false;         // held in a GUID HOB: the HOB limits apply
};

// The image; empty with *Error set when the definitions break the format or the HOB limits.
// NumberBase is the system number of token 0 (P for the driver-stage image).
std::vector<uint8_t> BuildImage(const ImageDef& Def, unsigned NumberBase, std::string* Error);

// The token list text: see configdb.tokens. Fills both images; false with *Error ("line N: ...").
bool ParseTokenList(const std::string& Text, ImageDef* PreMem, ImageDef* Dxe, std::string* Error);

}  // namespace cfgdb
