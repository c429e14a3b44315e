// What setvar and dmpstore share: the attribute text, the -guid option, the repeated-flag check
// and the two-call variable read.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/base/Guid.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"

namespace {

struct AttributePart {
  UINT32 Bits;
  const CHAR16* Text;
};
// In the order the text lists them; RT+BS stands for both bits, BS alone only without RT.
constexpr AttributePart kParts[] = {
    {EFI_VARIABLE_NON_VOLATILE, u"+NV"},
    {EFI_VARIABLE_RUNTIME_ACCESS, u"+RT+BS"},
    {EFI_VARIABLE_BOOTSERVICE_ACCESS, u"+BS"},
    {EFI_VARIABLE_HARDWARE_ERROR_RECORD, u"+HR"},
    {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, u"+AW"},
    {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, u"+AT"},
};

}  // namespace

CHAR16* VariableAttributeText(UINT32 Attributes) {
  CHAR16 text[40] = u"";
  for (const AttributePart& part : kParts) {
    if ((Attributes & part.Bits) == 0) continue;
    if (part.Bits == EFI_VARIABLE_BOOTSERVICE_ACCESS && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) continue;
    WideAppendBounded(text, sizeof(text), part.Text);
  }
  return WideDuplicate(text[0] != 0 ? text + 1 : u"Invalid");
}

// The -guid value or the global variable GUID; FALSE (530 printed) for a bad one.
BOOLEAN Debug1VariableGuid(const CHAR16* Command, ParameterPackage* Package, EFI_GUID* Guid) {
  *Guid = EFI_GLOBAL_VARIABLE;
  const CHAR16* text = ParamOptionValue(Package, u"-guid");
  if (!ParamOptionPresent(Package, u"-guid")) return TRUE;
  if (text == nullptr || WideLength(text) > 36 || TextToGuid(text, Guid) != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_GEN_PARAM_INV, Command, text != nullptr ? text : u"");
    return FALSE;
  }
  return TRUE;
}

// Two options of the same name given twice; NULL when none is.
const CHAR16* Debug1RepeatedOption(const ParameterPackage* Package) {
  for (const ListLink* a = Package->ForwardLink; a != Package; a = a->ForwardLink) {
    const auto* first = reinterpret_cast<const ParamEntry*>(a);
    if (first->Name == nullptr) continue;
    for (const ListLink* b = a->ForwardLink; b != Package; b = b->ForwardLink) {
      const auto* second = reinterpret_cast<const ParamEntry*>(b);
      if (second->Name != nullptr && WideCompare(first->Name, second->Name) == 0) return first->Name;
    }
  }
  return nullptr;
}

EFI_STATUS Debug1ReadVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINT8** Data, UINTN* Size) {
  *Data = nullptr;
  *Size = 0;
  *Attributes = 0;
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  EFI_STATUS s = rt->GetVariable(Name, Guid, Attributes, Size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) return s;
  *Data = static_cast<UINT8*>(PoolAllocateZeroed(*Size != 0 ? *Size : 1));
  if (*Data == nullptr) return EFI_OUT_OF_RESOURCES;
  s = rt->GetVariable(Name, Guid, Attributes, Size, *Data);
  if (s != EFI_SUCCESS) {
    PoolFree(*Data);
    *Data = nullptr;
  }
  return s;
}
