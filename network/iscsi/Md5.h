// MD5 (RFC 1321), for CHAP responses only: init, update over any byte range, final.
#pragma once

#include "uefi/Base.h"

struct Md5Context {
  UINT32 State[4];
  UINT64 Length;  // bytes taken so far
  UINT8 Block[64];
};

VOID Md5Init(Md5Context* Context);
VOID Md5Update(Md5Context* Context, const VOID* Data, UINTN Size);
// Writes the 16-byte digest and clears the context.
VOID Md5Final(Md5Context* Context, UINT8* Digest);
