// Choosing a supported language for a list of candidates.
#include "support/base/Memory.h"
#include "support/uefi/UefiLib.h"

namespace {

UINTN TextLength(const CHAR8* Text) {
  UINTN n = 0;
  while (Text[n] != 0) ++n;
  return n;
}

// The first Length characters of A and B are equal (neither ends before them).
bool SamePrefix(const CHAR8* A, const CHAR8* B, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i)
    if (A[i] != B[i] || A[i] == 0) return false;
  return true;
}

CHAR8* CopyOf(const CHAR8* Text, UINTN Length) {
  auto* copy = static_cast<CHAR8*>(PoolAllocate(Length + 1));
  if (copy == nullptr) return nullptr;
  MemCopy(copy, Text, Length);
  copy[Length] = 0;
  return copy;
}

// The supported code equal to the candidate's first min(3, length) letters.
const CHAR8* FindIso639(const CHAR8* Supported, const CHAR8* Candidate, UINTN CandidateLength) {
  UINTN compared = CandidateLength < 3 ? CandidateLength : 3;
  for (const CHAR8* code = Supported; *code != 0;) {
    UINTN codeLength = 0;
    while (codeLength < 3 && code[codeLength] != 0) ++codeLength;
    if (codeLength == 3 && SamePrefix(code, Candidate, compared)) return code;
    code += codeLength;
  }
  return nullptr;
}

// The first supported tag that begins with the candidate's first Length characters; its
// length goes to *TagLength.
const CHAR8* FindRfc4646(const CHAR8* Supported, const CHAR8* Candidate, UINTN Length, UINTN* TagLength) {
  for (const CHAR8* tag = Supported; *tag != 0;) {
    if (*tag == ';') {
      ++tag;
      continue;
    }
    UINTN n = 0;
    while (tag[n] != 0 && tag[n] != ';') ++n;
    if (n >= Length && SamePrefix(tag, Candidate, Length)) {
      *TagLength = n;
      return tag;
    }
    tag += n;
  }
  return nullptr;
}

}  // namespace

CHAR8* MatchBestLanguageOf(const CHAR8* SupportedLanguages, BOOLEAN Iso639, const CHAR8* const* Candidates,
                           UINTN CandidateCount) {
  if (SupportedLanguages == nullptr || Candidates == nullptr) return nullptr;
  for (UINTN c = 0; c < CandidateCount; ++c) {
    const CHAR8* candidate = Candidates[c];
    if (candidate == nullptr) break;
    if (Iso639) {
      UINTN length = TextLength(candidate);
      if (length == 0) continue;
      if (const CHAR8* code = FindIso639(SupportedLanguages, candidate, length)) return CopyOf(code, 3);
      continue;
    }
    UINTN length = 0;
    while (candidate[length] != 0 && candidate[length] != ';') ++length;
    while (length > 0) {
      UINTN tagLength = 0;
      if (const CHAR8* tag = FindRfc4646(SupportedLanguages, candidate, length, &tagLength))
        return CopyOf(tag, tagLength);
      // The next shorter prefix ends at the last "-" before the current length.
      do {
        --length;
      } while (length > 0 && candidate[length] != '-');
    }
  }
  return nullptr;
}

CHAR8* PlatformLanguageMatch(const CHAR8* SupportedLanguages, const CHAR8* Language) {
  if (SupportedLanguages == nullptr) return nullptr;
  VOID* value = nullptr;
  UINTN size = 0;
  CHAR8* platform = nullptr;
  if (!EFI_ERROR(GlobalVariableReadPool(u"PlatformLang", &value, &size))) {
    // The variable's bytes need not end with a terminator.
    platform = CopyOf(static_cast<const CHAR8*>(value), size);
    PoolFree(value);
  }
  const CHAR8* candidates[] = {Language != nullptr ? Language : "", platform != nullptr ? platform : "",
                               SupportedLanguages};
  CHAR8* match = MatchBestLanguageOf(SupportedLanguages, FALSE, candidates, 3);
  PoolFree(platform);
  return match;
}
