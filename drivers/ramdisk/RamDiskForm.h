// The form's ids, shared by the form package and the callback.
#pragma once

#include "RamDiskStrings.h"
#include "uefi/Hii.h"

inline constexpr EFI_FORM_ID kRamDiskMainForm = 0x1000;
inline constexpr EFI_FORM_ID kRamDiskRawForm = 0x2000;
inline constexpr EFI_QUESTION_ID kQuestionCreateRaw = 0x0001;
inline constexpr EFI_QUESTION_ID kQuestionCreateFromFile = 0x1001;
inline constexpr EFI_QUESTION_ID kQuestionRemove = 0x1002;
inline constexpr EFI_QUESTION_ID kQuestionSize = 0x2001;
inline constexpr EFI_QUESTION_ID kQuestionCreate = 0x2002;
inline constexpr EFI_QUESTION_ID kQuestionDiscard = 0x2003;
inline constexpr EFI_QUESTION_ID kQuestionMemoryType = 0x2004;
inline constexpr EFI_QUESTION_ID kQuestionListFirst = 0x1100;
inline constexpr EFI_QUESTION_ID kQuestionListLast = 0x1FFF;
inline constexpr UINT16 kLabelListStart = 0x1003;
inline constexpr UINT16 kLabelListEnd = 0x1004;

// The form package behind a 32-bit length that counts itself.
extern const UINT8* const kRamDiskForms;
