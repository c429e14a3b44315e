/*
 * Builds IFR opcodes at run time in a growing byte buffer. The creators fill a zeroed template
 * structure and pass it to OpcodeAppend, which completes the header and copies the bytes into
 * space from OpcodeBufferReserve. Questions that can hold other opcodes go through AppendScoped,
 * which adds the nested bytes and a closing END or takes the whole opcode back. Creators return
 * the start of the new opcode or null, and such a pointer holds only until the buffer next grows.
 */
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/Pool.h"

namespace {

// Also the spare room added whenever the buffer grows.
constexpr UINTN kInitialSize = 512;
constexpr UINTN kMaxOpcodeLength = 0x7F;  // the length byte's low seven bits

#pragma pack(push, 1)
// The one-of opcode up to its three values, which follow at the value size.
struct OneOfPrefix {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
// The option opcode up to its value, whose width depends on Type.
struct OneOfOptionPrefix {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
};
#pragma pack(pop)
// Opcode lengths are computed from these sizes, so padding would corrupt them. The first is 2
// header bytes, 11 of question and 1 of flags; the second is 2 + 2 + 1 + 1.
static_assert(sizeof(OneOfPrefix) == 14 && sizeof(OneOfOptionPrefix) == 6);

// Appends another buffer's bytes as they are; TRUE when there were none to append.
BOOLEAN AppendBytes(OpcodeBuffer* Buffer, const OpcodeBuffer* Source) {
  if (Source == nullptr || Source->Used == 0) return TRUE;
  // Source must be another buffer than Buffer, since reserving changes Used and may free the old
  // Data.
  UINT8* at = OpcodeBufferReserve(Buffer, Source->Used);
  if (at == nullptr) return FALSE;
  MemCopy(at, Source->Data, Source->Used);
  return TRUE;
}

// Fills the header that question opcodes share. Questions without storage pass 0 for both the
// variable store and the offset.
EFI_IFR_QUESTION_HEADER Question(EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                                 EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags) {
  EFI_IFR_QUESTION_HEADER q{};
  q.Header.Prompt = Prompt;
  q.Header.Help = Help;
  q.QuestionId = QuestionId;
  q.VarStoreId = VarStoreId;
  q.VarStoreInfo.VarOffset = VarOffset;
  q.Flags = Flags;
  return q;
}

// A question opcode whose scope holds Inner (when given) and then Trailer, closed by END. On
// any failure the buffer is cut back to where it was, so no half opcode stays behind.
UINT8* AppendScoped(OpcodeBuffer* Buffer, VOID* Template, UINT8 OpCode, UINTN Length, const OpcodeBuffer* Inner,
                    const OpcodeBuffer* Trailer, BOOLEAN AlwaysScope) {
  // An opcode with nothing inside gets neither the scope bit nor an END, unless the caller insists
  // on a scope.
  BOOLEAN scope = AlwaysScope || (Inner != nullptr && Inner->Used > 0) || (Trailer != nullptr && Trailer->Used > 0);
  // An offset, not a pointer, because the appends below may move Data.
  UINTN mark = Buffer->Used;
  if (OpcodeAppend(Buffer, Template, OpCode, Length, 0, scope) == nullptr) return nullptr;
  if (scope && (!AppendBytes(Buffer, Inner) || !AppendBytes(Buffer, Trailer) || EndOpcodeCreate(Buffer) == nullptr)) {
    // Only Used goes back. A larger allocation is kept, and the abandoned bytes stay in memory
    // beyond Used.
    Buffer->Used = mark;
    return nullptr;
  }
  return Buffer->Data + mark;
}

}  // namespace

// Returns an empty buffer to be released with OpcodeBufferFree, or null with nothing left
// allocated.
OpcodeBuffer* OpcodeBufferCreate() {
  auto* buffer = static_cast<OpcodeBuffer*>(PoolAllocateZeroed(sizeof(OpcodeBuffer)));
  if (buffer == nullptr) return nullptr;
  buffer->Data = static_cast<UINT8*>(PoolAllocateZeroed(kInitialSize));
  if (buffer->Data == nullptr) {
    PoolFree(buffer);
    return nullptr;
  }
  buffer->Allocated = kInitialSize;
  return buffer;
}

VOID OpcodeBufferFree(OpcodeBuffer* Buffer) {
  if (Buffer == nullptr) return;
  PoolFree(Buffer->Data);
  PoolFree(Buffer);
}

// Claims Size bytes at the end and returns where they start, growing the buffer when needed. On
// failure the buffer is unchanged. The claimed bytes are not cleared and may hold leftovers of an
// opcode that was taken back.
UINT8* OpcodeBufferReserve(OpcodeBuffer* Buffer, UINTN Size) {
  // Keeps Allocated + Size within a quarter of the UINTN range, so neither the sums nor the
  // doubling below can wrap.
  if (Buffer == nullptr || Size > ~UINTN(0) / 4 - Buffer->Allocated) return nullptr;
  if (Buffer->Used + Size > Buffer->Allocated) {
    // At least doubling keeps appending one opcode at a time linear overall.
    UINTN grown = Buffer->Allocated + Size + kInitialSize;
    // A full 512-byte buffer that needs 15 more grows to 512 + 15 + 512 = 1039. When that is full,
    // 1566 would be less than double, so it grows to 2078.
    if (grown < 2 * Buffer->Allocated) grown = 2 * Buffer->Allocated;
    auto* data = static_cast<UINT8*>(PoolAllocateZeroed(grown));
    if (data == nullptr) return nullptr;
    // The old block is given up only after the new one exists and holds its bytes.
    MemCopy(data, Buffer->Data, Buffer->Used);
    PoolFree(Buffer->Data);
    Buffer->Data = data;
    Buffer->Allocated = grown;
  }
  UINT8* at = Buffer->Data + Buffer->Used;
  Buffer->Used += Size;
  return at;
}

// Completes the header inside Template, which is why Template is not const, then appends it
// followed by ExtraLength zero bytes.
UINT8* OpcodeAppend(OpcodeBuffer* Buffer, VOID* Template, UINT8 OpCode, UINTN TemplateLength, UINTN ExtraLength,
                    BOOLEAN Scope) {
  // The template must at least hold the two-byte header, and the whole opcode must fit the
  // seven-bit length.
  if (Template == nullptr || TemplateLength < sizeof(EFI_IFR_OP_HEADER) || ExtraLength > kMaxOpcodeLength ||
      TemplateLength + ExtraLength > kMaxOpcodeLength)
    return nullptr;
  auto* header = static_cast<EFI_IFR_OP_HEADER*>(Template);
  header->OpCode = OpCode;
  header->Length = UINT8(TemplateLength + ExtraLength);
  // Scope is the top bit of the length byte: a 7-byte opcode that opens a scope has 0x87 there.
  header->Scope = Scope ? 1 : 0;
  UINT8* at = OpcodeBufferReserve(Buffer, TemplateLength + ExtraLength);
  if (at == nullptr) return nullptr;
  MemCopy(at, Template, TemplateLength);
  // Reserved space may hold old bytes, so the extra part has to be cleared explicitly.
  MemZero(at + TemplateLength, ExtraLength);
  return at;
}

UINT8* OpcodeAppendPlain(OpcodeBuffer* Buffer, VOID* Template, UINT8 OpCode, UINTN Length) {
  return OpcodeAppend(Buffer, Template, OpCode, Length, 0, FALSE);
}

// Length counts the whole opcode, so Data must supply Length minus the 18 bytes of header and
// GUID. For a length of 21 that is 3 bytes, and they stay zero when Data is null.
UINT8* LabelOpcodeCreate(OpcodeBuffer* Buffer, const EFI_GUID* Guid, const VOID* Data, UINTN Length) {
  if (Guid == nullptr || Length < sizeof(EFI_IFR_GUID) || Length > kMaxOpcodeLength) return nullptr;
  UINT8 opcode[kMaxOpcodeLength] = {};
  auto* guidOp = reinterpret_cast<EFI_IFR_GUID*>(opcode);
  guidOp->Guid = *Guid;
  if (Data != nullptr) MemCopy(opcode + sizeof(EFI_IFR_GUID), Data, Length - sizeof(EFI_IFR_GUID));
  return OpcodeAppendPlain(Buffer, opcode, EFI_IFR_GUID_OP, Length);
}

// Closes the innermost open scope. Whoever opens one by hand, as with a scoped subtitle, must call
// this after the nested opcodes.
UINT8* EndOpcodeCreate(OpcodeBuffer* Buffer) {
  EFI_IFR_END end{};
  return OpcodeAppendPlain(Buffer, &end, EFI_IFR_END_OP, sizeof(end));
}

UINT8* SubtitleOpcodeCreate(OpcodeBuffer* Buffer, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags, BOOLEAN Scope) {
  EFI_IFR_SUBTITLE op{};
  op.Statement.Prompt = Prompt;
  op.Statement.Help = Help;
  op.Flags = Flags;
  return OpcodeAppend(Buffer, &op, EFI_IFR_SUBTITLE_OP, sizeof(op), 0, Scope);
}

UINT8* ActionOpcodeCreate(OpcodeBuffer* Buffer, EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                          UINT8 QuestionFlags, EFI_STRING_ID QuestionConfig) {
  EFI_IFR_ACTION op{};
  op.Question = Question(QuestionId, 0, 0, Prompt, Help, QuestionFlags);
  op.QuestionConfig = QuestionConfig;
  return OpcodeAppendPlain(Buffer, &op, EFI_IFR_ACTION_OP, sizeof(op));
}

UINT8* GotoOpcodeCreate(OpcodeBuffer* Buffer, EFI_FORM_ID FormId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                        UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId) {
  EFI_IFR_REF op{};
  op.Question = Question(QuestionId, 0, 0, Prompt, Help, QuestionFlags);
  op.FormId = FormId;
  return OpcodeAppendPlain(Buffer, &op, EFI_IFR_REF_OP, sizeof(op));
}

// Appends the shortest REF form that reaches the last target field given.
UINT8* GotoFormSetOpcodeCreate(OpcodeBuffer* Buffer, EFI_FORM_ID FormId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                               UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId, EFI_QUESTION_ID RefQuestionId,
                               const EFI_GUID* FormSetGuid, EFI_STRING_ID DevicePath) {
  // The REF forms share their leading fields, so the widest one serves as the template.
  EFI_IFR_REF4 op{};
  op.Question = Question(QuestionId, 0, 0, Prompt, Help, QuestionFlags);
  op.FormId = FormId;
  // The question on the target form, unlike the id in op.Question, which names this opcode itself.
  op.QuestionId = RefQuestionId;
  if (FormSetGuid != nullptr) op.FormSetId = *FormSetGuid;
  op.DevicePath = DevicePath;
  // Checked from the last field back, since a longer form includes the earlier fields. A device
  // path gives 35 bytes even without a GUID, which then stays zero; a GUID alone gives 33, and no
  // target beyond the form gives 15.
  UINTN length = DevicePath != 0             ? sizeof(EFI_IFR_REF4)
                 : FormSetGuid != nullptr    ? sizeof(EFI_IFR_REF3)
                 : RefQuestionId != 0        ? sizeof(EFI_IFR_REF2)
                                             : sizeof(EFI_IFR_REF);
  return OpcodeAppendPlain(Buffer, &op, EFI_IFR_REF_OP, length);
}

UINT8* CheckboxOpcodeCreate(OpcodeBuffer* Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                            UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                            UINT8 CheckboxFlags, const OpcodeBuffer* Defaults) {
  // AppendScoped reads Buffer->Used before anything else could reject a null buffer.
  if (Buffer == nullptr) return nullptr;
  EFI_IFR_CHECKBOX op{};
  op.Question = Question(QuestionId, VarStoreId, VarOffset, Prompt, Help, QuestionFlags);
  op.Flags = CheckboxFlags;
  return AppendScoped(Buffer, &op, EFI_IFR_CHECKBOX_OP, sizeof(op), Defaults, nullptr, FALSE);
}

// Appends the question, then Options, then Defaults, then END. Both inner buffers are copied and
// stay with the caller.
UINT8* OneOfOpcodeCreate(OpcodeBuffer* Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                         UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                         UINT8 OneOfFlags, const OpcodeBuffer* Options, const OpcodeBuffer* Defaults) {
  if (Buffer == nullptr) return nullptr;
  EFI_IFR_ONE_OF op{};  // minimum, maximum and step stay 0
  op.Question = Question(QuestionId, VarStoreId, VarOffset, Prompt, Help, QuestionFlags);
  op.Flags = OneOfFlags;
  // The low flag bits choose the width of minimum, maximum and step. One-byte values give 14 + 3 =
  // 17 bytes, eight-byte values 14 + 24 = 38.
  UINTN length = sizeof(OneOfPrefix) + 3 * kIfrValueSize[OneOfFlags & EFI_IFR_NUMERIC_SIZE];
  // The scope is forced, so a one-of without options still ends with its own END.
  return AppendScoped(Buffer, &op, EFI_IFR_ONE_OF_OP, length, Options, Defaults, TRUE);
}

UINT8* OneOfOptionOpcodeCreate(OpcodeBuffer* Buffer, EFI_STRING_ID Option, UINT8 Flags, UINT8 Type, UINT64 Value) {
  // A type beyond the table has no known width, so it is refused before the table is read.
  if (Type >= sizeof(kIfrValueSize)) return nullptr;
  EFI_IFR_ONE_OF_OPTION op{};
  op.Option = Option;
  // Other flag bits are dropped: 0xFF is stored as 0x30.
  op.Flags = Flags & (EFI_IFR_OPTION_DEFAULT | EFI_IFR_OPTION_DEFAULT_MFG);
  op.Type = Type;
  MemCopy(&op.Value, &Value, kIfrValueSize[Type]);  // little-endian: the value's low bytes
  // Only the used part of the value is appended, so a 16-bit option takes 6 + 2 = 8 bytes.
  return OpcodeAppendPlain(Buffer, &op, EFI_IFR_ONE_OF_OPTION_OP, sizeof(OneOfOptionPrefix) + kIfrValueSize[Type]);
}
