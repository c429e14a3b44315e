// The driver-stage configuration database: serves the pre-memory image (in place, from its
// HOB) and its own image (a pool copy of its raw section) under one numbering, 1 .. P for the
// first and P + 1 .. P + D for the second, through the four token protocols.
#include "configdb/core/ConfigDbCore.h"
#include "configdb/core/TokenMembers.h"
#include "configdb/service/ConfigDbGuids.h"
#include "support/base/Guid.h"
#include "support/base/List.h"
#include "support/base/Memory.h"
#include "support/base/ScopeGuard.h"
#include "support/formats/Hob.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Pi/Hob.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/VariableWriteLock.h"

namespace {

// The list walks cast a link straight to its node, and CancelCallback frees the node through the
// link's address. Both hold only while Link is at offset 0.
struct CallbackNode {
  ListLink Link;  // first: a link is its node
  PCD_SET_CALLBACK Function;
};

// The whole state of the service. Pre.Base points into the HOB list or, without a HOB, at a pool
// header; Dxe.Base is a pool copy. The GUID pointers in SpaceGuidList are borrowed from the images
// and not freed one by one.
struct Database {
  ConfigDbImage Pre;
  ConfigDbImage Dxe;
  // PlainP and PlainD count the tokens that belong to no space, which come first in their image.
  // With P = 10, PlainP = 8, D = 6 and PlainD = 5, the plain numbers are 1 to 8 and 11 to 15.
  UINTN P, D, PlainP, PlainD;
  ListLink* CallbackHeads;       // head n - 1 for token n
  const EFI_GUID** SpaceGuidList;
  UINTN SpaceGuidCount;
  BOOLEAN SpaceGuidListBuilt;
  EFI_HANDLE Handle;
  VOID* LockRegistration;
};

Database gDb;
// TPL_CALLBACK, not higher: gets and sets of variable-bound tokens call the variable services
// under the lock, and those may not be called above TPL_CALLBACK.
TplLock gLock = TplLockMake(TPL_CALLBACK);

// Both images are resolved with the driver-stage header's SKU. The entry point copies the
// pre-memory choice there once, and SetSku changes that header alone.
UINT64 Sku() { return gDb.Dxe.Header()->CurrentSkuId; }

// The image and number within it of a system token number; NULL outside 1 .. P + D.
ConfigDbImage* ImageOf(UINTN Token, UINTN* Local) {
  if (Token >= 1 && Token <= gDb.P) {
    *Local = Token;
    return &gDb.Pre;
  }
  if (Token > gDb.P && Token <= gDb.P + gDb.D) {
    *Local = Token - gDb.P;
    return &gDb.Dxe;
  }
  return nullptr;
}

UINTN MapSpaceToken(const EFI_GUID* Space, UINTN Number) {
  // The pre-memory image is asked first, so it wins if both images hold the same space and number.
  // The result is a system number that ImageOf takes; 0 means that neither knows it.
  UINTN Token = gDb.P != 0 ? ConfigDbMapSpaceToken(gDb.Pre, Space, Number) : 0;
  return Token != 0 ? Token : ConfigDbMapSpaceToken(gDb.Dxe, Space, Number);
}

// ---- Variables ----

EFI_STATUS ReadVariable(VOID*, const CHAR16* Name, const EFI_GUID* Guid, UINT8** Data, UINTN* Size) {
  EFI_RUNTIME_SERVICES* Rt = gImage.RuntimeServices;
  UINTN Needed = 0;
  // A call with size 0 asks for the length. Success here would mean that there is no data, which
  // the next line turns into not found.
  EFI_STATUS Status = Rt->GetVariable(Name, Guid, nullptr, &Needed, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status == EFI_SUCCESS ? EFI_NOT_FOUND : Status;
  auto* Buffer = static_cast<UINT8*>(PoolAllocate(Needed));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = Rt->GetVariable(Name, Guid, nullptr, &Needed, Buffer);
  if (Status != EFI_SUCCESS) {
    PoolFree(Buffer);
    return Status;
  }
  *Data = Buffer;
  *Size = Needed;
  return EFI_SUCCESS;
}

// Frees what ReadVariable allocated; the two travel together in kReader, so a change of allocator
// has to reach both.
VOID ReleaseVariable(VOID*, UINT8* Data, UINTN) { PoolFree(Data); }

const ConfigDbVariableReader kReader = {ReadVariable, ReleaseVariable, nullptr};

// The characters are compared before the end test, so a name that is a prefix of the other differs
// at its terminator, and neither string is read past its end.
BOOLEAN SameName(const CHAR16* A, const CHAR16* B) {
  for (;; ++A, ++B) {
    if (*A != *B) return FALSE;
    if (*A == 0) return TRUE;
  }
}

// The defaults of every HII token bound to the variable, each at its offset: the size needed,
// and with a buffer the bytes.
UINTN BuildHiiVariableDefaults(const EFI_GUID* Guid, const CHAR16* Name, UINT8* Buffer) {
  // Called twice when a variable has to be created: first without a buffer for the size, then with
  // one of at least that size. Both passes must see the same tokens and SKU, or the copies could
  // run past the buffer.
  UINTN Size = 0;
  for (UINTN Token = 1; Token <= gDb.P + gDb.D; ++Token) {
    UINTN Local = 0;
    ConfigDbImage* Image = ImageOf(Token, &Local);
    const UINT32 Resolved = ResolveTokenDescriptor(*Image, Local, Sku());
    const TokenKind Kind = TokenKindOf(Resolved);
    if (Kind != TokenKind::Hii && Kind != TokenKind::HiiString) continue;
    const HiiBindingView View = HiiBindingOf(*Image, Resolved);
    // Name and GUID must both match, since variables of different owners may share a name.
    if (!GuidEqual(View.Guid, Guid) || !SameName(View.Name, Name)) continue;
    const UINTN Length = GetSizeByNumber(*Image, Local, Sku());
    const UINTN End = View.Binding.ValueOffset + Length;
    // The size is the furthest end, not the sum. Tokens of 1 byte at offset 0 and 4 bytes at
    // offset 4 give 8, and the gap between them keeps the zeros of the caller's buffer.
    if (End > Size) Size = End;
    if (Buffer != nullptr) MemCopy(Buffer + View.Binding.ValueOffset, View.Default, Length);
  }
  return Size;
}

// Variables are written whole, so setting one token means reading the present bytes, or building
// them from defaults, laying the new value over them and writing the lot back.
EFI_STATUS WriteHii(VOID*, ConfigDbImage& Image, UINTN Local, UINT32 Resolved, const VOID* Data, UINTN* Size,
                    BOOLEAN IsPtr) {
  // A pointer token without size bits in its descriptor has its size recorded separately. This
  // comes first, so that a size that does not fit is refused before the variable is touched.
  if (IsPtr && (TokenDescriptorOf(Image, Local) & TOKEN_SIZE_MASK) == 0 && !WritePointerTokenSize(Image, Local, Sku(), Size)) {
    return EFI_INVALID_PARAMETER;
  }
  const HiiBindingView View = HiiBindingOf(Image, Resolved);
  const CHAR16* Name = View.Name;
  const EFI_GUID* Guid = View.Guid;
  EFI_RUNTIME_SERVICES* Rt = gImage.RuntimeServices;
  const UINTN Offset = View.Binding.ValueOffset;
  UINTN Existing = 0;
  UINT32 Attributes = 0;
  UINT8* Buffer = nullptr;
  UINTN BufferSize = 0;
  EFI_STATUS Status = Rt->GetVariable(Name, Guid, nullptr, &Existing, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // Room for whichever reaches further. A 6-byte variable and a 4-byte value at offset 4 need 8
    // bytes; a longer variable keeps its full length, so its other fields survive the write.
    BufferSize = Existing > Offset + *Size ? Existing : Offset + *Size;
    Buffer = static_cast<UINT8*>(PoolAllocateZeroed(BufferSize));
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = Rt->GetVariable(Name, Guid, &Attributes, &Existing, Buffer);
    if (Status == EFI_SUCCESS) {
      // The binding's attributes win when it names some; otherwise the variable keeps those it was
      // stored with.
      if (View.Binding.Attributes != 0) Attributes = View.Binding.Attributes;
    }
  } else if (Status == EFI_NOT_FOUND) {
    // The variable does not exist yet, so it starts with the defaults of all tokens bound to it.
    // Writing just this value would leave its neighbours reading zeros in place of their defaults.
    BufferSize = BuildHiiVariableDefaults(Guid, Name, nullptr);
    // The value being set may reach past the end of the defaults, and the copy further down needs
    // that room.
    if (BufferSize < Offset + *Size) BufferSize = Offset + *Size;
    Buffer = static_cast<UINT8*>(PoolAllocateZeroed(BufferSize));
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    BuildHiiVariableDefaults(Guid, Name, Buffer);
    Attributes = View.Binding.Attributes != 0 ? View.Binding.Attributes
                                              : EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    Status = EFI_SUCCESS;
  } else {
    // Another error ends the set here; no buffer has been allocated at this point.
    return Status;
  }
  if (Status == EFI_SUCCESS) {
    MemCopy(Buffer + Offset, Data, *Size);
    Status = Rt->SetVariable(Name, Guid, Attributes, BufferSize, Buffer);
  }
  // Reached after a failed read as well as after the write, so the buffer is released on both
  // paths.
  PoolFree(Buffer);
  return Status;
}

const ConfigDbHiiWriter kHiiWriter = {WriteHii, nullptr};

// ---- Gets and sets ----

UINT64 GetValue(UINTN Token, UINTN Width) {
  UINTN Local = 0;
  ConfigDbImage* Image = ImageOf(Token, &Local);
  // An unknown number reads as 0, which a caller cannot tell from a stored 0.
  if (Image == nullptr) return 0;
  LockAcquire(&gLock);
  const UINT64 Value = ConfigDbReadValue(*Image, Local, Sku(), Width, &kReader);
  LockRelease(&gLock);
  return Value;
}

VOID* GetPtr(UINTN Token) {
  UINTN Local = 0;
  ConfigDbImage* Image = ImageOf(Token, &Local);
  if (Image == nullptr) return nullptr;
  LockAcquire(&gLock);
  // The lock covers finding the address, not the caller's later use of it; a set in between can
  // change what is read there.
  VOID* At = ConfigDbValueAddress(*Image, Local, Sku(), 0, &kReader);
  LockRelease(&gLock);
  return At;
}

UINTN GetSize(UINTN Token) {
  UINTN Local = 0;
  ConfigDbImage* Image = ImageOf(Token, &Local);
  if (Image == nullptr) return 0;
  LockAcquire(&gLock);
  const UINTN Size = GetSizeByNumber(*Image, Local, Sku());
  LockRelease(&gLock);
  return Size;
}

// Callbacks run without the lock, so they may get and set tokens (and cancel themselves).
VOID RunCallbacks(UINTN Token, const EFI_GUID* Space, UINTN Number, VOID* Data, UINTN Size) {
  ListLink* Head = &gDb.CallbackHeads[Token - 1];
  // An empty list is a head that points at itself, so the loop ends at once. The next link is
  // fetched before the call because a callback may cancel itself, which frees the node just used.
  for (ListLink* Link = Head->ForwardLink; Link != Head;) {
    ListLink* Next = Link->ForwardLink;
    reinterpret_cast<CallbackNode*>(Link)->Function(Space, Number, Data, Size);
    Link = Next;
  }
}

// The order is fixed: check the size, run the callbacks, then write under the lock. A set of a
// plain token refused for its size therefore runs no callback. The callbacks get the same Data
// pointer that is written afterwards, so a change they make to it is what gets stored.
EFI_STATUS SetTokenValue(UINTN Token, VOID* Data, UINTN* Size, BOOLEAN IsPtr) {
  UINTN Local = 0;
  ConfigDbImage* Image = ImageOf(Token, &Local);
  // An unknown token is reported ahead of bad arguments. A null Data passes only together with a
  // size of 0.
  if (Image == nullptr || Size == nullptr || (Data == nullptr && *Size != 0)) {
    return Image == nullptr ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = ConfigDbCheckSetSize(*Image, Local, Sku(), Size, IsPtr);
  if (EFI_ERROR(Status)) return Status;
  // Callbacks of space-qualified tokens are left to SetInSpaceValue, which knows the space and
  // number they expect. Running them here too would call them twice for one set.
  if (Image->IsPlain(Local)) RunCallbacks(Token, nullptr, Token, Data, *Size);
  LockAcquire(&gLock);
  Status = ConfigDbWriteValue(*Image, Local, Sku(), Data, Size, IsPtr, &kHiiWriter);
  LockRelease(&gLock);
  return Status;
}

EFI_STATUS SetInSpaceValue(const EFI_GUID* Space, UINTN Number, VOID* Data, UINTN* Size, BOOLEAN IsPtr) {
  const UINTN Token = MapSpaceToken(Space, Number);
  if (Token == 0) return EFI_NOT_FOUND;
  // These run before SetTokenValue checks anything, so a callback sees a set that may then be
  // refused. A null Size is passed to them as 0 and rejected afterwards.
  RunCallbacks(Token, Space, Number, Data, Size != nullptr ? *Size : 0);
  return SetTokenValue(Token, Data, Size, IsPtr);
}

// ---- Members ----

VOID EFIAPI SetSku(UINTN SkuId) { ConfigDbSetSku(gDb.Dxe, SkuId); }
UINTN EFIAPI GetSku() { return Sku(); }

// Gives the TokenMembers template the stage's own gets and sets under the names it calls. The
// leading :: matters: without it a member such as GetValue would find itself instead of the
// function above.
struct ServiceStage {
  static UINT64 GetValue(UINTN T, UINTN Width) { return ::GetValue(T, Width); }
  static VOID* GetPointer(UINTN T) { return ::GetPtr(T); }
  static UINTN GetSize(UINTN T) { return ::GetSize(T); }
  static UINTN MapSpaceToken(const EFI_GUID* G, UINTN N) { return ::MapSpaceToken(G, N); }
  static EFI_STATUS SetValue(UINTN T, VOID* Data, UINTN* Size, BOOLEAN IsPtr) { return SetTokenValue(T, Data, Size, IsPtr); }
  static EFI_STATUS SetInSpace(const EFI_GUID* G, UINTN N, VOID* Data, UINTN* Size, BOOLEAN IsPtr) {
    return SetInSpaceValue(G, N, Data, Size, IsPtr);
  }
};
using M = TokenMembers<ServiceStage>;

// The list head of (GUID or NULL, number); NULL when no token answers.
ListLink* CallbackHeadOf(const EFI_GUID* Space, UINTN Number) {
  const UINTN Token = Space != nullptr ? MapSpaceToken(Space, Number) : Number;
  UINTN Local = 0;
  // A space lookup that failed gives token 0, which ImageOf refuses, so one test covers both ways
  // of naming a token.
  return ImageOf(Token, &Local) != nullptr ? &gDb.CallbackHeads[Token - 1] : nullptr;
}

EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID* Space, UINTN Number, PCD_SET_CALLBACK Function) {
  if (Function == nullptr) return EFI_INVALID_PARAMETER;
  LockAcquire(&gLock);
  EFI_STATUS Status = EFI_SUCCESS;
  ListLink* Head = CallbackHeadOf(Space, Number);
  if (Head == nullptr) {
    Status = EFI_NOT_FOUND;
    goto Exit;
  }
  for (ListLink* L = Head->ForwardLink; L != Head; L = L->ForwardLink) {
    // A function already registered for this token is left as it is and the call succeeds, so
    // registering twice still gives one call per set and needs one cancel.
    if (reinterpret_cast<CallbackNode*>(L)->Function == Function) goto Exit;
  }
  {
    // The braces around this part are needed: C++ does not allow the goto above to jump over an
    // initialised variable into its scope.
    auto* Node = static_cast<CallbackNode*>(PoolAllocate(sizeof(CallbackNode)));
    if (Node == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      goto Exit;
    }
    Node->Function = Function;
    // Added at the tail, so callbacks run in the order in which they were registered.
    ListInsertTail(Head, &Node->Link);
  }
Exit:
  LockRelease(&gLock);
  return Status;
}

EFI_STATUS EFIAPI CancelCallback(const EFI_GUID* Space, UINTN Number, PCD_SET_CALLBACK Function) {
  if (Function == nullptr) return EFI_INVALID_PARAMETER;
  LockAcquire(&gLock);
  // This status stands when the token exists but the function was not registered for it.
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  ListLink* Head = CallbackHeadOf(Space, Number);
  if (Head == nullptr) {
    Status = EFI_NOT_FOUND;
  } else {
    for (ListLink* L = Head->ForwardLink; L != Head; L = L->ForwardLink) {
      if (reinterpret_cast<CallbackNode*>(L)->Function != Function) continue;
      // Unlinked before it is freed, and the loop is left right after, because its step would read
      // the freed link.
      ListUnlink(L);
      PoolFree(L);
      Status = EFI_SUCCESS;
      break;
    }
  }
  LockRelease(&gLock);
  return Status;
}

EFI_STATUS EFIAPI GetNextToken(const EFI_GUID* Space, UINTN* Number) {
  if (Number == nullptr) return EFI_INVALID_PARAMETER;
  if (Space != nullptr) {
    // A space may have tokens in both images; the driver-stage image is asked when the pre-memory
    // one has no space tokens or gives no next one.
    if (gDb.Pre.Header()->SpaceTokenCount != 0 && ConfigDbNextInSpace(gDb.Pre, Space, Number) == EFI_SUCCESS) {
      return EFI_SUCCESS;
    }
    return ConfigDbNextInSpace(gDb.Dxe, Space, Number);
  }
  const UINTN N = *Number, FirstDxe = gDb.P + 1, LastDxe = gDb.P + gDb.PlainD;
  // Moves from the last plain pre-memory token to the first driver-stage one, past the pre-memory
  // tokens that belong to a space. With P = 10 and PlainP = 8, the number after 8 is 11. Without
  // plain driver-stage tokens the walk ends and the number returns to 0.
  auto AfterPre = [&]() {
    *Number = gDb.PlainD != 0 ? FirstDxe : 0;
    return gDb.PlainD != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  };
  if (N == 0) {
    if (gDb.PlainP != 0) {
      *Number = 1;
      return EFI_SUCCESS;
    }
    return AfterPre();
  }
  if (N < gDb.PlainP) {
    *Number = N + 1;
    return EFI_SUCCESS;
  }
  if (N == gDb.PlainP) return AfterPre();
  if (N > gDb.P && N < LastDxe) {
    *Number = N + 1;
    return EFI_SUCCESS;
  }
  // The end of the walk resets the number to 0, so the same variable can start again.
  if (N > gDb.P && N == LastDxe) {
    *Number = 0;
    return EFI_NOT_FOUND;
  }
  // What is left are numbers of space-qualified tokens and numbers out of range; these are refused
  // with the caller's value unchanged.
  return EFI_NOT_FOUND;
}

VOID BuildSpaceGuidList() {
  UINTN Count = 0;
  for (const EFI_GUID* G; (G = ConfigDbNthSpace(gDb.Pre, Count)) != nullptr;) gDb.SpaceGuidList[Count++] = G;
  for (UINTN I = 0;; ++I) {
    const EFI_GUID* G = ConfigDbNthSpace(gDb.Dxe, I);
    if (G == nullptr) break;
    bool Listed = false;
    // A space present in both images is listed once, at its pre-memory place. GUIDs are compared
    // by value, since the two images hold separate copies.
    for (UINTN K = 0; K < Count && !Listed; ++K) Listed = GuidEqual(gDb.SpaceGuidList[K], G);
    if (!Listed) gDb.SpaceGuidList[Count++] = G;
  }
  gDb.SpaceGuidCount = Count;
  gDb.SpaceGuidListBuilt = TRUE;
}

EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID** Space) {
  if (Space == nullptr) return EFI_INVALID_PARAMETER;
  // Built at the first call and kept from then on; its memory was already allocated at the start,
  // so building it cannot fail here.
  if (!gDb.SpaceGuidListBuilt) BuildSpaceGuidList();
  if (gDb.SpaceGuidCount == 0) return EFI_NOT_FOUND;
  if (*Space == nullptr) {
    *Space = gDb.SpaceGuidList[0];
    return EFI_SUCCESS;
  }
  for (UINTN I = 0; I < gDb.SpaceGuidCount; ++I) {
    // The caller's GUID is matched by value, so it may pass its own copy and need not return the
    // pointer it was given.
    if (!GuidEqual(gDb.SpaceGuidList[I], *Space)) continue;
    if (I + 1 < gDb.SpaceGuidCount) {
      *Space = gDb.SpaceGuidList[I + 1];
      return EFI_SUCCESS;
    }
    *Space = nullptr;
    return EFI_NOT_FOUND;
  }
  // A GUID that is not in the list leaves the caller's pointer alone, while the end of the walk
  // sets it to null.
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetInfoInSpace(const EFI_GUID* Space, UINTN Number, EFI_PCD_INFO* Info) {
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  if (Space == nullptr) {
    // Number 0 without a space is a valid question and gets an empty answer, not an error.
    if (Number == 0) {
      *Info = EFI_PCD_INFO{0, 0, nullptr};
      return EFI_SUCCESS;
    }
    UINTN Local = 0;
    ConfigDbImage* Image = ImageOf(Number, &Local);
    // Tokens that belong to a space must be asked for through it; by plain number they count as
    // not found.
    if (Image == nullptr || !Image->IsPlain(Local)) return EFI_NOT_FOUND;
    ConfigDbTokenInfo(*Image, Local, Sku(), PoolAllocate, Info);
    return EFI_SUCCESS;
  }
  if (gDb.Pre.Header()->SpaceTokenCount != 0 &&
      ConfigDbInfoInSpace(gDb.Pre, Space, Number, Sku(), PoolAllocate, Info) == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  return ConfigDbInfoInSpace(gDb.Dxe, Space, Number, Sku(), PoolAllocate, Info);
}

EFI_STATUS EFIAPI GetInfoByNumber(UINTN Number, EFI_PCD_INFO* Info) { return GetInfoInSpace(nullptr, Number, Info); }

// The entries are matched to the protocol's members by position, so their order must follow its
// declaration. The names ending in S are the forms that take a space.
PCD_TOKEN_PROTOCOL gTokenProtocol = {
    SetSku, M::Get8, M::Get16, M::Get32, M::Get64, M::GetPtr, M::GetBool, M::GetSize,
    M::Get8S, M::Get16S, M::Get32S, M::Get64S, M::GetPtrS, M::GetBoolS, M::GetSizeS,
    M::Set8, M::Set16, M::Set32, M::Set64, M::SetPtr, M::SetBool,
    M::Set8S, M::Set16S, M::Set32S, M::Set64S, M::SetPtrS, M::SetBoolS,
    CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace,
};
// This protocol has no access by plain number: its gets and sets all take a space.
EFI_PCD_PROTOCOL gPcdProtocol = {
    SetSku, M::Get8S, M::Get16S, M::Get32S, M::Get64S, M::GetPtrS, M::GetBoolS, M::GetSizeS,
    M::Set8S, M::Set16S, M::Set32S, M::Set64S, M::SetPtrS, M::SetBoolS,
    CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace,
};
PCD_TOKEN_INFO_PROTOCOL gTokenInfoProtocol = {GetInfoByNumber, GetInfoInSpace, GetSku};
EFI_GET_PCD_INFO_PROTOCOL gGetInfoProtocol = {GetInfoInSpace, GetSku};

// ---- Variable locks ----

VOID LockImageVariables(ConfigDbImage& Image, VARIABLE_WRITE_LOCK_PROTOCOL* Lock) {
  for (UINTN Local = 1; Local <= Image.TokenCount(); ++Local) {
    // The binding depends on the SKU in force at this moment, so the variables locked are those
    // the present SKU uses.
    const UINT32 Resolved = ResolveTokenDescriptor(Image, Local, Sku());
    const TokenKind Kind = TokenKindOf(Resolved);
    if (Kind != TokenKind::Hii && Kind != TokenKind::HiiString) continue;
    const HiiBindingView View = HiiBindingOf(Image, Resolved);
    if ((View.Binding.Property & HII_PROPERTY_LOCK) == 0) continue;
    (void)Lock->LockVariable(Lock, View.Name, View.Guid);  // a refused lock changes nothing here
  }
}

VOID EFIAPI VariableLockNotify(EFI_EVENT, VOID*) {
  auto* Lock = ProtocolFind<VARIABLE_WRITE_LOCK_PROTOCOL>();
  // The notification can come before the protocol exists, as when the event is signalled at its
  // creation; it then does nothing and waits for the next one.
  if (Lock == nullptr) return;
  LockImageVariables(gDb.Pre, Lock);
  LockImageVariables(gDb.Dxe, Lock);
}

// ---- Entry ----

// The payload of the first GUID HOB named Guid, and its size.
UINT8* GuidHobPayload(const EFI_GUID* Guid, UINTN* Size) {
  const EFI_HOB_GUID_TYPE* Hob = formats::FindGuidHob(HobListPointer(), *Guid);
  if (Hob == nullptr) return nullptr;
  *Size = Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  // The const is cast away because the image is used where it lies: sets write straight into the
  // HOB.
  return reinterpret_cast<UINT8*>(const_cast<EFI_HOB_GUID_TYPE*>(Hob + 1));
}

EFI_STATUS ReadOwnImage(EFI_HANDLE ImageHandle, VOID** Section, UINTN* Size) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_STATUS Status = HandleProtocol(ImageHandle, &Loaded);
  if (EFI_ERROR(Status)) return Status;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv = nullptr;
  if (EFI_ERROR(HandleProtocol(Loaded->DeviceHandle, &Fv))) return EFI_NOT_FOUND;
  UINT32 Authentication = 0;
  *Section = nullptr;
  // A null Section asks the firmware volume to allocate the buffer from pool; the caller has to
  // free it. The section is looked up by the service's own file name on the device it was loaded
  // from.
  return Fv->ReadSection(Fv, &CONFIG_DB_DXE_FILE_GUID, EFI_SECTION_RAW, 0, Section, Size, &Authentication);
}

// A start that fails gives back what it took: the service is not resident to own it.
EFI_STATUS FailStart(EFI_STATUS Status, BOOLEAN FromHob) {
  // An image that came from the HOB list is not pool memory and must not be freed.
  if (!FromHob) PoolFree(gDb.Pre.Base);
  PoolFree(gDb.Dxe.Base);
  PoolFree(const_cast<EFI_GUID**>(gDb.SpaceGuidList));
  PoolFree(gDb.CallbackHeads);
  // Clears the pointers just freed, and with them the counts that would still let a token number
  // through.
  gDb = Database{};
  return Status;
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable, &CONFIG_DB_DXE_FILE_GUID);
  gDb = Database{};
  gLock = TplLockMake(TPL_CALLBACK);

  // The pre-memory image first: the driver-stage map's numbers depend on its count.
  UINTN HobSize = 0;
  UINT8* Pre = GuidHobPayload(&PEI_CONFIG_DB_HOB_GUID, &HobSize);
  // A HOB that is present but damaged stops the start and is not treated as missing. Nothing has
  // been allocated yet, so there is nothing to give back.
  if (Pre != nullptr && ConfigDbImageCheck(Pre, HobSize, HobSize, 0) != EFI_SUCCESS) return EFI_VOLUME_CORRUPTED;
  const BOOLEAN FromHob = Pre != nullptr;
  // Without a HOB, a zeroed header acts as an image of no tokens. P becomes 0 and the rest of the
  // code can read Pre.Header() without a null test.
  if (Pre == nullptr) Pre = static_cast<UINT8*>(PoolAllocateZeroed(sizeof(PcdDatabaseHeader)));
  if (Pre == nullptr) return EFI_OUT_OF_RESOURCES;
  gDb.Pre = ConfigDbImage{Pre, 0};
  gDb.P = gDb.Pre.TokenCount();

  VOID* Section = nullptr;
  UINTN SectionSize = 0;
  EFI_STATUS Status = ReadOwnImage(ImageHandle, &Section, &SectionSize);
  if (EFI_ERROR(Status)) return FailStart(Status, FromHob);
  // An image larger than its section, or otherwise insane, is refused whole.
  Status = ConfigDbImageCheck(Section, SectionSize, 0, gDb.P);
  UINT8* Dxe = nullptr;
  if (!EFI_ERROR(Status)) {
    const auto* H = static_cast<const PcdDatabaseHeader*>(Section);
    // The section carries ImageLength bytes; the uninitialized part behind them exists only in
    // this copy and must start as zeros.
    Dxe = static_cast<UINT8*>(PoolAllocateZeroed(H->ImageLength + H->UninitializedSize));
    if (Dxe != nullptr) MemCopy(Dxe, Section, H->ImageLength);
    else Status = EFI_OUT_OF_RESOURCES;
  }
  // Freed on success and failure alike; by now the image has been copied and the header is no
  // longer read.
  PoolFree(Section);
  if (EFI_ERROR(Status)) return FailStart(Status, FromHob);
  // The base is P, so local token 1 of this image answers to system number P + 1.
  gDb.Dxe = ConfigDbImage{Dxe, gDb.P};
  // Without a pre-memory stage there is no SKU to carry over: the image's own stands.
  if (FromHob) gDb.Dxe.Header()->CurrentSkuId = gDb.Pre.Header()->CurrentSkuId;
  gDb.D = gDb.Dxe.TokenCount();
  gDb.PlainP = gDb.Pre.PlainCount();
  gDb.PlainD = gDb.Dxe.PlainCount();

  gDb.SpaceGuidList = static_cast<const EFI_GUID**>(
      PoolAllocateZeroed((gDb.Pre.Header()->SpaceTokenCount + gDb.Dxe.Header()->SpaceTokenCount + 1) * sizeof(EFI_GUID*)));
  // The extra element keeps the request above zero bytes when neither image has a token.
  gDb.CallbackHeads = static_cast<ListLink*>(PoolAllocate((gDb.P + gDb.D + 1) * sizeof(ListLink)));
  if (gDb.SpaceGuidList == nullptr || gDb.CallbackHeads == nullptr) return FailStart(EFI_OUT_OF_RESOURCES, FromHob);
  // The pool memory is not zeroed, and a list is empty only when its head points at itself, so
  // this must come before the protocols are installed and callers arrive.
  for (UINTN I = 0; I < gDb.P + gDb.D; ++I) ListInitHead(&gDb.CallbackHeads[I]);

  EFI_BOOT_SERVICES* Bs = gImage.BootServices;
  // The handle is null on entry, so this creates it; the info protocols below go onto the same
  // handle.
  Status = Bs->InstallMultipleProtocolInterfaces(&gDb.Handle, &PCD_TOKEN_PROTOCOL_GUID, &gTokenProtocol,
                                                 &EFI_PCD_PROTOCOL_GUID, &gPcdProtocol, nullptr);
  if (EFI_ERROR(Status)) return FailStart(Status, FromHob);
  // The image is unloaded after a failed start: nothing of it may stay installed.
  ScopeGuard UninstallFirst([Bs, Handle = gDb.Handle] {
    (void)Bs->UninstallMultipleProtocolInterfaces(Handle, &PCD_TOKEN_PROTOCOL_GUID, &gTokenProtocol,
                                                  &EFI_PCD_PROTOCOL_GUID, &gPcdProtocol, nullptr);
  });
  Status = Bs->InstallMultipleProtocolInterfaces(&gDb.Handle, &PCD_TOKEN_INFO_PROTOCOL_GUID, &gTokenInfoProtocol,
                                                 &EFI_GET_PCD_INFO_PROTOCOL_GUID, &gGetInfoProtocol, nullptr);
  // Returning here also runs the guard, which removes the first two protocols. It holds its own
  // copy of the handle because FailStart clears gDb before the guard runs.
  if (EFI_ERROR(Status)) return FailStart(Status, FromHob);
  UninstallFirst.Dismiss();
  // Registered last, when no failing return is left, so a start that fails leaves no event behind
  // that would call into an unloaded image.
  ProtocolNotifyEventCreate(&VARIABLE_WRITE_LOCK_PROTOCOL_GUID, TPL_CALLBACK, VariableLockNotify, nullptr,
                            &gDb.LockRegistration);
  return Status;
}
