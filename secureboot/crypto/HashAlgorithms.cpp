/*
 * Puts the SHA-2 routines of OpenSSL behind one table of function pointers, so that callers choose
 * an algorithm by row number. The wrappers take untyped contexts, reject null arguments and turn
 * the library's result of 1 into TRUE. A caller allocates ContextSize bytes and then runs Init,
 * any number of Updates and Final in that order, which HashAll does in one call. SHA-384 shares
 * the context type, Update and Final of SHA-512 and differs in its Init.
 */
#include "secureboot/crypto/HashAlgorithms.h"

#define OPENSSL_SUPPRESS_DEPRECATED  // the SHA-2 context routines are what the table wraps
#include <openssl/sha.h>

#include "secureboot/crypto/CrtRuntime.h"

// The contexts the driver allocates by ContextSize, as the library defines them.
static_assert(sizeof(SHA256_CTX) == 112);
static_assert(sizeof(SHA512_CTX) == 216);

namespace {

// The four identifiers differ only in their last byte.
constexpr UINT8 kOidSha224[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04};
constexpr UINT8 kOidSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr UINT8 kOidSha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr UINT8 kOidSha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};

}  // namespace

UINTN Sha256ContextSize() { return sizeof(SHA256_CTX); }

BOOLEAN Sha256Init(VOID* Context) { return Context != nullptr && SHA256_Init(static_cast<SHA256_CTX*>(Context)) == 1; }

BOOLEAN Sha256Update(VOID* Context, const VOID* Data, UINTN Size) {
  if (Context == nullptr || (Data == nullptr && Size != 0)) return FALSE;
  // An empty update succeeds without reaching the library, so Data may be null here and the
  // context stays as it was.
  if (Size == 0) return TRUE;
  return SHA256_Update(static_cast<SHA256_CTX*>(Context), Data, Size) == 1;
}

BOOLEAN Sha256Final(VOID* Context, UINT8* Digest) {
  return Context != nullptr && Digest != nullptr && SHA256_Final(Digest, static_cast<SHA256_CTX*>(Context)) == 1;
}

UINTN Sha384ContextSize() { return sizeof(SHA512_CTX); }

// This choice of Init is what makes the digest 48 bytes long: it is recorded in the context, and
// the shared Final goes by it.
BOOLEAN Sha384Init(VOID* Context) { return Context != nullptr && SHA384_Init(static_cast<SHA512_CTX*>(Context)) == 1; }

BOOLEAN Sha384Update(VOID* Context, const VOID* Data, UINTN Size) { return Sha512Update(Context, Data, Size); }

UINTN Sha512ContextSize() { return sizeof(SHA512_CTX); }

BOOLEAN Sha512Init(VOID* Context) { return Context != nullptr && SHA512_Init(static_cast<SHA512_CTX*>(Context)) == 1; }

BOOLEAN Sha512Update(VOID* Context, const VOID* Data, UINTN Size) {
  if (Context == nullptr || (Data == nullptr && Size != 0)) return FALSE;
  if (Size == 0) return TRUE;
  return SHA512_Update(static_cast<SHA512_CTX*>(Context), Data, Size) == 1;
}

// Digest needs room for 64 bytes, or 48 when the context was started by Sha384Init.
BOOLEAN Sha512Final(VOID* Context, UINT8* Digest) {
  return Context != nullptr && Digest != nullptr && SHA512_Final(Digest, static_cast<SHA512_CTX*>(Context)) == 1;
}

// The order must follow the kHash constants, which serve as indexes into this table.
const HashAlgorithmEntry HashAlgorithmTable[kHashAlgorithmCount] = {
    {u"SHA224", 28, kOidSha224, sizeof kOidSha224, nullptr, nullptr, nullptr, nullptr},
    {u"SHA256", 32, kOidSha256, sizeof kOidSha256, Sha256ContextSize, Sha256Init, Sha256Update, Sha256Final},
    {u"SHA384", 48, kOidSha384, sizeof kOidSha384, Sha384ContextSize, Sha384Init, Sha384Update, Sha384Final},
    {u"SHA512", 64, kOidSha512, sizeof kOidSha512, Sha512ContextSize, Sha512Init, Sha512Update, Sha512Final},
};

BOOLEAN HashAll(UINTN Algorithm, const VOID* Data, UINTN Size, UINT8* Digest) {
  // Row 0 has to be refused before its null function pointers are called.
  if (Algorithm == kHashSha224 || Algorithm >= kHashAlgorithmCount || Digest == nullptr) return FALSE;
  const HashAlgorithmEntry& Row = HashAlgorithmTable[Algorithm];
  VOID* Context = CrtMalloc(Row.ContextSize());
  if (Context == nullptr) return FALSE;
  // The first step to fail skips the others, and the context is freed either way. Null Data with a
  // nonzero Size is caught by Update, before anything is written to Digest.
  const BOOLEAN Ok = Row.Init(Context) && Row.Update(Context, Data, Size) && Row.Final(Context, Digest);
  CrtFree(Context);
  return Ok;
}
