// The C library routines the crypto library calls besides the driver's run-time routines:
// memory and string routines over the support library, and OpenSSL's error-queue entry
// points, which keep nothing (the library's callers learn of failures from its results).
#include "support/base/Memory.h"
#include "support/base/String.h"

extern "C" {

void* CrtMemcpy(void* Destination, const void* Source, UINTN Count) { return MemCopy(Destination, Source, Count); }
void* CrtMemmove(void* Destination, const void* Source, UINTN Count) { return MemCopy(Destination, Source, Count); }
int CrtMemcmp(const void* A, const void* B, UINTN Count) {
  const INTN Difference = MemCompare(A, B, Count);
  return Difference < 0 ? -1 : (Difference > 0 ? 1 : 0);
}
void* CrtMemchr(const void* Buffer, int Value, UINTN Count) { return MemFindByte(Buffer, Count, UINT8(Value)); }
UINTN CrtStrlen(const char* Text) { return AsciiLength(Text); }
int CrtStrcmp(const char* A, const char* B) {
  const INTN Difference = AsciiCompare(A, B);
  return Difference < 0 ? -1 : (Difference > 0 ? 1 : 0);
}
int CrtStrncmp(const char* A, const char* B, UINTN Count) {
  const INTN Difference = AsciiCompareN(A, B, Count);
  return Difference < 0 ? -1 : (Difference > 0 ? 1 : 0);
}
char* CrtStrchr(const char* Text, int Char) {
  for (;; ++Text) {
    if (*Text == char(Char)) return const_cast<char*>(Text);
    if (*Text == '\0') return nullptr;
  }
}
char* CrtStrrchr(const char* Text, int Char) {
  const char* Last = nullptr;
  for (;; ++Text) {
    if (*Text == char(Char)) Last = Text;
    if (*Text == '\0') return const_cast<char*>(Last);
  }
}
// Copies up to Count characters and pads with NULs to Count, as C's strncpy does.
char* CrtStrncpy(char* Destination, const char* Source, UINTN Count) {
  UINTN I = 0;
  for (; I < Count && Source[I] != '\0'; ++I) Destination[I] = Source[I];
  for (; I < Count; ++I) Destination[I] = '\0';
  return Destination;
}

void ERR_new(void) {}
void ERR_set_debug(const char*, int, const char*) {}
void ERR_set_error(int, int, const char*, ...) {}

}  // extern "C"
