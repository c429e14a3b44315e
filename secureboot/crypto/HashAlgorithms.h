// The hash algorithms of the image and certificate digests and of the signature-type checks:
// SHA-256, SHA-384 and SHA-512 from the crypto library behind one table. Row 0 (SHA-224) has
// no operations and is never selected.
#pragma once

#include "uefi/Base.h"

using HashContextSize = UINTN (*)();
using HashInit = BOOLEAN (*)(VOID* Context);
using HashUpdate = BOOLEAN (*)(VOID* Context, const VOID* Data, UINTN Size);
using HashFinal = BOOLEAN (*)(VOID* Context, UINT8* Digest);

struct HashAlgorithmEntry {
  const CHAR16* Name;
  UINTN DigestSize;
  const UINT8* Oid;  // DER value bytes of the algorithm's object identifier
  UINTN OidSize;
  HashContextSize ContextSize;
  HashInit Init;
  HashUpdate Update;
  HashFinal Final;
};

inline constexpr UINTN kHashSha224 = 0, kHashSha256 = 1, kHashSha384 = 2, kHashSha512 = 3;
inline constexpr UINTN kHashAlgorithmCount = 4;
inline constexpr UINTN kHashMaxDigestSize = 64;
extern const HashAlgorithmEntry HashAlgorithmTable[kHashAlgorithmCount];

// Init, Update and Final give FALSE for a NULL context, NULL data with a nonzero size, or a NULL
// digest. The SHA-384 and SHA-512 contexts are one type: one Final writes 48 or 64 bytes as
// the context's Init chose.
UINTN Sha256ContextSize();
BOOLEAN Sha256Init(VOID* Context);
BOOLEAN Sha256Update(VOID* Context, const VOID* Data, UINTN Size);
BOOLEAN Sha256Final(VOID* Context, UINT8* Digest);
UINTN Sha384ContextSize();
BOOLEAN Sha384Init(VOID* Context);
BOOLEAN Sha384Update(VOID* Context, const VOID* Data, UINTN Size);
UINTN Sha512ContextSize();
BOOLEAN Sha512Init(VOID* Context);
BOOLEAN Sha512Update(VOID* Context, const VOID* Data, UINTN Size);
BOOLEAN Sha512Final(VOID* Context, UINT8* Digest);
inline constexpr HashFinal Sha384Final = Sha512Final;

// One whole digest of Size bytes into Digest with table row Algorithm (1 to 3); FALSE for
// another row or when the context cannot be allocated.
BOOLEAN HashAll(UINTN Algorithm, const VOID* Data, UINTN Size, UINT8* Digest);
