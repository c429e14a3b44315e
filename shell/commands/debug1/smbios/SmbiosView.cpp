// smbiosview: the entry points of the 2.x and 3.x tables, then their structures (all, of one
// type, or the one of a handle) as dumps and decoded fields, or one statistics line each. The
// tables are copied out of memory through the processor seam, so every later read is bounded
// by the copy; one pass builds a handle index that the walks follow instead of searching.
#include "shell/commands/debug1/smbios/Smbios.h"
#include "support/cpu/CpuOps.h"
#include "support/uefi/Pool.h"
#include "support/uefi/UefiLib.h"

namespace smbios {

const CHAR16* DetailLevelName(UINT8 Level) {
  switch (Level) {
    case ShowNone: return u"SHOW_NONE";
    case ShowOutline: return u"SHOW_OUTLINE";
    case ShowNormal: return u"SHOW_NORMAL";
    case ShowDetail: return u"SHOW_DETAIL";
    case ShowAll: return u"SHOW_ALL";
    default: return u"Undefined type";
  }
}

}  // namespace smbios

namespace {

using namespace smbios;

constexpr EFI_GUID kSmbiosGuid = {0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID kSmbios3Guid = {0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};

constexpr OptionTableEntry kOptions[] = {
    {u"-t", OptionWithValue}, {u"-h", OptionWithValue}, {u"-s", OptionSwitch}, {u"-a", OptionSwitch},
    {nullptr, OptionSwitch}};

// These sizes reach the last field read: the byte at 0x1E in the 2.x entry point and the 64-bit
// address ending at 0x17 in the 3.x one.
constexpr UINTN kEps2Size = 0x1F;
constexpr UINTN kEps3Size = 0x18;

// Unlike Table, these readers do not check the offset; callers pass constants that stay inside
// Bytes. Fields are assembled low byte first, so alignment does not matter.
struct Eps {
  UINT8 Bytes[0x20];
  UINT8 U8(UINTN O) const { return Bytes[O]; }
  UINT16 U16(UINTN O) const { return UINT16(Bytes[O] | (Bytes[O + 1] << 8)); }
  UINT32 U32(UINTN O) const { return U16(O) | (UINT32(U16(O + 2)) << 16); }
  UINT64 U64(UINTN O) const { return U32(O) | (UINT64(U32(O + 4)) << 32); }
};

// The anchor bytes with a NUL after them.
VOID AnchorTextCopy(char* Dest, const UINT8* Src, UINTN N) {
  // Dest needs N + 1 bytes: the 5-byte anchors fill the callers' six-byte arrays exactly.
  for (UINTN i = 0; i < N; ++i) Dest[i] = char(Src[i]);
  Dest[N] = 0;
}

VOID Separator(UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) SMBIOS_TEXT(u"=");
  SMBIOS_TEXT(u"\n");
}

VOID EntryPointDump(const Eps* E, UINT8 Level) {
  if (E == nullptr) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_TABLE_NULL);
    return;
  }
  if (Level == ShowNone) return;
  if (Level == ShowOutline) {
    SMBIOS_TEXT(u"\n");
    return;
  }
  char anchor[6];
  SMBIOS_PRINT(STR_SMBIOSVIEW_EPS);
  AnchorTextCopy(anchor, E->Bytes, 4);
  SMBIOS_PRINT(STR_SMBIOSVIEW_ANCHOR, anchor);
  SMBIOS_PRINT(STR_SMBIOSVIEW_EPS_CHECKSUM, E->U8(4));
  SMBIOS_PRINT(STR_SMBIOSVIEW_EPS_LENGTH, E->U8(5));
  SMBIOS_PRINT(STR_SMBIOSVIEW_VERSION, E->U8(6), E->U8(7));
  SMBIOS_PRINT(STR_SMBIOSVIEW_NUM_STRUCTURES, E->U16(0x1C));
  SMBIOS_PRINT(STR_SMBIOSVIEW_MAX_STRUCT_SIZE, E->U16(8));
  SMBIOS_PRINT(STR_SMBIOSVIEW_TABLE_ADDRESS, UINTN(E->U32(0x18)));
  SMBIOS_PRINT(STR_SMBIOSVIEW_TABLE_LENGTH, E->U16(0x16));
  if (Level >= ShowDetail) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_EPS_REVISION, E->U8(0x0A));
    SMBIOS_PRINT(STR_SMBIOSVIEW_BCD_REVISION, E->U8(0x1E));
    AnchorTextCopy(anchor, E->Bytes + 0x10, 5);
    SMBIOS_PRINT(STR_SMBIOSVIEW_INTER_ANCHOR, anchor);
    SMBIOS_PRINT(STR_SMBIOSVIEW_INTER_CHECKSUM, E->U8(0x15));
    SMBIOS_PRINT(STR_SMBIOSVIEW_FORMATTED_AREA);
    PrintHexDump(2, 0, 5, E->Bytes + 0x0B);
  }
  SMBIOS_TEXT(u"\n");
}

// The five-byte anchor puts checksum, length and version one byte further than in EntryPointDump.
// The size is a maximum and no structure count is read, so Show3 has to find both the end and the
// count itself.
VOID Entry3PointDump(const Eps* E, UINT8 Level) {
  if (E == nullptr) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_TABLE_NULL);
    return;
  }
  if (Level == ShowNone) return;
  if (Level == ShowOutline) {
    SMBIOS_TEXT(u"\n");
    return;
  }
  char anchor[6];
  SMBIOS_PRINT(STR_SMBIOSVIEW_EPS3);
  AnchorTextCopy(anchor, E->Bytes, 5);
  SMBIOS_PRINT(STR_SMBIOSVIEW_ANCHOR, anchor);
  SMBIOS_PRINT(STR_SMBIOSVIEW_EPS_CHECKSUM, E->U8(5));
  SMBIOS_PRINT(STR_SMBIOSVIEW_EPS_LENGTH, E->U8(6));
  SMBIOS_PRINT(STR_SMBIOSVIEW_VERSION, E->U8(7), E->U8(8));
  SMBIOS_PRINT(STR_SMBIOSVIEW_DOCREV, E->U8(9));
  SMBIOS_PRINT(STR_SMBIOSVIEW_TABLE_MAX_SIZE, E->U32(0x0C));
  SMBIOS_PRINT(STR_SMBIOSVIEW_TABLE_ADDRESS, UINTN(E->U64(0x10)));
  if (Level >= ShowDetail) SMBIOS_PRINT(STR_SMBIOSVIEW_EPS_REVISION, E->U8(0x0A));
  SMBIOS_TEXT(u"\n");
}

struct StatisticsRecord {
  UINT16 Index;
  UINT8 Type;
  UINT16 Handle;
  UINT16 Offset;
  UINT16 Length;
};

struct Query {
  // Because 0xFE marks the absence of a filter, -t 254 selects the same as no -t.
  UINT8 Type = 0xFE;  // 0xFE: every type
  BOOLEAN HasHandle = FALSE;
  UINT16 Handle = 0;
  BOOLEAN Statistics = FALSE;
};

// One table's run: its copy, its structures in table order and their handle index.
struct Run {
  // T.Base points into Copy, so the view lasts as long as the Run. The destructor covers the early
  // returns in Show2 and Show3; a Run copied by value would free the buffers twice, so pass it by
  // pointer or reference.
  Table T;
  UINT8* Copy = nullptr;
  Entry* Entries = nullptr;
  UINT64 Count = 0;   // structures in table order (the walks' "next structure")
  UINT64* First = nullptr;
  UINT64 Steps = 0;   // the walks' bound: announced (2.x) or counted (3.x) structures
  ~Run() {
    PoolFree(Copy);
    PoolFree(Entries);
    PoolFree(First);
  }

  // The first structure with the handle, or Count.
  UINT64 Find(UINT16 Handle) const {
    for (UINT64 i = 0; i < Count; ++i)
      if (Entries[i].Handle == Handle) return i;
    return Count;
  }
  // The handle of the structure after position Pos, or 0xFFFF at the end.
  UINT16 NextHandle(UINT64 Pos, UINT64* NextPos) const {
    // Repeated handles send the walk back: for handles 1, 2, 1, 3 First is 0, 1, 0, 3, so four
    // steps visit positions 0, 1, 0, 1, and Steps is what ends the walk. Pos is a copy, so callers
    // may pass the same variable for NextPos; at the end it is left unchanged.
    if (Pos + 1 >= Count) return kNoHandle;
    *NextPos = First[Pos + 1];
    return Entries[Pos + 1].Handle;
  }
};

// Copies Size bytes at Address; FALSE with the out-of-memory message.
BOOLEAN CopyTable(Run* R, UINT64 Address, UINT64 Size) {
  // At least one byte is requested, so null means failure and not an empty table. Show2 prints the
  // message on FALSE.
  R->Copy = static_cast<UINT8*>(PoolAllocateZeroed(UINTN(Size ? Size : 1)));
  if (R->Copy == nullptr) return FALSE;
  CpuMemReadBlock(UINTN(Address), UINTN(Size), R->Copy);
  R->T = {R->Copy, Size, Address};
  return TRUE;
}

BOOLEAN IndexTable(Run* R, BOOLEAN StopAtEnd) {
  // A listed structure has at least its 4 header bytes in the table, so this limit cannot cut the
  // list short: 100 bytes give 26, while 25 headers fit. The first pass counts, the second fills
  // arrays of that size from the same copy.
  UINT64 most = R->T.Size / kHeaderSize + 1;
  R->Count = ListStructures(R->T, nullptr, most, StopAtEnd);
  R->Entries = static_cast<Entry*>(PoolAllocateZeroed(UINTN((R->Count ? R->Count : 1) * sizeof(Entry))));
  R->First = static_cast<UINT64*>(PoolAllocateZeroed(UINTN((R->Count ? R->Count : 1) * sizeof(UINT64))));
  auto* scratch = static_cast<UINT64*>(PoolAllocateZeroed(0x10000 * sizeof(UINT64)));
  BOOLEAN ok = R->Entries != nullptr && R->First != nullptr && scratch != nullptr;
  if (ok) {
    ListStructures(R->T, R->Entries, R->Count, StopAtEnd);
    IndexHandles(R->Entries, R->Count, R->First, scratch);
  }
  PoolFree(scratch);
  return ok;
}

// Statistics of the walk from the first structure, one record per step; records the walk does
// not reach stay zero. FALSE with the message when the array cannot be had.
SHELL_STATUS Statistics(const Run& R, StatisticsRecord** Out) {
  *Out = nullptr;
  if (R.Steps == 0) return SHELL_SUCCESS;  // nothing announced: an empty array
  auto* records = static_cast<StatisticsRecord*>(PoolAllocateZeroed(UINTN(R.Steps * sizeof(StatisticsRecord))));
  if (records == nullptr) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_OUT_OF_MEMORY);
    return SHELL_NOT_FOUND;
  }
  // An empty table starts with the no-handle mark, so the loop does not run and no entry is read.
  UINT16 handle = R.Count ? R.Entries[0].Handle : kNoHandle;
  UINT64 pos = 0;
  UINT16 offset = 0;
  for (UINT64 index = 1; index <= R.Steps && handle != kNoHandle; ++index) {
    const Entry& e = R.Entries[pos];
    records[index - 1] = {UINT16(index), e.Type, e.Handle, offset, UINT16(e.Length)};
    // This is the 16-bit sum of the lengths walked so far, not Entry.Offset; the two differ once a
    // repeated handle sends the walk back.
    offset = UINT16(offset + e.Length);
    handle = R.NextHandle(pos, &pos);
  }
  *Out = records;
  return SHELL_SUCCESS;
}

VOID PrintStatistics(const StatisticsRecord* Records, UINT64 Count) {
  // Count is the run's Steps: if a 2.x table announces 10 structures and the walk reaches 7, the
  // last three lines show zeros.
  for (UINT64 i = 0; i < Count; ++i) {
    const StatisticsRecord& r = Records[i];
    SMBIOS_PRINT(STR_SMBIOSVIEW_STAT_INDEX, r.Index);
    SMBIOS_PRINT(STR_SMBIOSVIEW_STAT_TYPE, r.Type);
    SMBIOS_PRINT(STR_SMBIOSVIEW_STAT_HANDLE, r.Handle);
    SMBIOS_PRINT(STR_SMBIOSVIEW_STAT_OFFSET, r.Offset);
    SMBIOS_PRINT(STR_SMBIOSVIEW_STAT_LENGTH, r.Length);
    SMBIOS_TEXT(u"\n");
  }
}

// The query display: the structures the filters select, each dumped and decoded.
SHELL_STATUS QueryWalk(const Run& R, const Query& Q) {
  Separator(57);
  SMBIOS_PRINT(STR_SMBIOSVIEW_QUERY);
  if (Q.Type == 0xFE) SMBIOS_PRINT(STR_SMBIOSVIEW_QUERY_TYPE_RANDOM);
  else SMBIOS_PRINT(STR_SMBIOSVIEW_QUERY_TYPE, Q.Type);
  if (Q.HasHandle) SMBIOS_PRINT(STR_SMBIOSVIEW_QUERY_HANDLE, Q.Handle);
  else SMBIOS_PRINT(STR_SMBIOSVIEW_QUERY_HANDLE_RANDOM);
  SMBIOS_PRINT(STR_SMBIOSVIEW_SHOW_TYPE);
  SMBIOS_TEXT(u"%s\n\n", DetailLevelName(gDetailLevel));

  UINT16 handle = Q.HasHandle ? Q.Handle : (R.Count ? R.Entries[0].Handle : kNoHandle);
  // Find gives Count for a handle the table lacks; the loop is then skipped and the query still
  // ends with success.
  UINT64 pos = handle == kNoHandle ? R.Count : R.Find(handle);
  for (UINT64 counter = 0; counter < R.Steps && handle != kNoHandle && pos < R.Count;) {
    const Entry& e = R.Entries[pos];
    // The step is taken before the type filter, so that continue still advances. e stays bound to
    // the current entry although pos moves. At the last entry handle becomes 0xFFFF, and the loop
    // ends after this pass.
    handle = R.NextHandle(pos, &pos);
    if (Q.Type != 0xFE && e.Type != Q.Type) {
      // Skipped structures use up steps too, so the printed index is the place in the walk, not
      // the number of matches.
      ++counter;
      continue;
    }
    SMBIOS_TEXT(u"\n");
    Separator(57);
    SMBIOS_PRINT(STR_SMBIOSVIEW_STRUCTURE_HEAD, e.Type, e.Handle);
    SMBIOS_PRINT(STR_SMBIOSVIEW_INDEX_LENGTH, UINTN(counter), UINTN(e.Length));
    SMBIOS_PRINT(STR_SMBIOSVIEW_ADDR, UINTN(R.T.Address + e.Offset));
    PrintHexDump(0, 0, UINTN(e.Length), R.T.Base + e.Offset);
    if (gDetailLevel != ShowNone) {
      RecordDump(R.T, e, gDetailLevel);
      SMBIOS_TEXT(u"\n");
    }
    if (Q.HasHandle) break;
    // The error status also keeps SmbiosviewCommand from going on to the 3.x table.
    if (ExecutionBreakPending()) return SHELL_NOT_FOUND;
    ++counter;
  }
  SMBIOS_TEXT(u"\n");
  Separator(57);
  return SHELL_SUCCESS;
}

SHELL_STATUS ShowTable(Run* R, const Eps* E, BOOLEAN Three, const Query& Q) {
  StatisticsRecord* records = nullptr;
  // The records are built in both modes, so a failed allocation ends a plain query too.
  SHELL_STATUS s = Statistics(*R, &records);
  if (s != SHELL_SUCCESS) return s;
  if (Q.Statistics) {
    SMBIOS_TEXT(u"\n");
    Separator(60);
    if (Three) Entry3PointDump(E, ShowDetail);
    else EntryPointDump(E, ShowDetail);
    Separator(60);
    PrintStatistics(records, R->Steps);
  } else {
    if (Three) Entry3PointDump(E, gDetailLevel);
    else EntryPointDump(E, gDetailLevel);
    // The version must be set before QueryWalk, whose RecordDump calls decode the structures.
    gMajor = E->U8(Three ? 7 : 6);
    gMinor = E->U8(Three ? 8 : 7);
    s = QueryWalk(*R, Q);
  }
  PoolFree(records);
  return s;
}

SHELL_STATUS Show2(UINT64 EpsAddress, const Query& Q) {
  Eps e = {};
  CpuMemReadBlock(UINTN(EpsAddress), kEps2Size, e.Bytes);
  if (__builtin_memcmp(e.Bytes, "_SM_", 4) != 0) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_DAMAGED);
    return SHELL_NOT_FOUND;
  }
  Run r;
  // CopyTable has to come first, because IndexTable reads the view it sets. This walk does not
  // stop at type 127; the announced length bounds it.
  if (!CopyTable(&r, e.U32(0x18), e.U16(0x16)) || !IndexTable(&r, FALSE)) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_OUT_OF_MEMORY);
    return SHELL_NOT_FOUND;
  }
  // The announced count may differ from r.Count: a smaller one cuts the walk short, a larger one
  // leaves it to end at the last structure.
  r.Steps = e.U16(0x1C);
  return ShowTable(&r, &e, FALSE, Q);
}

// TooBig also covers a malformed or cut-off table, where reading on would not help. After More the
// caller reads further and sizes again from offset 0.
enum class Sizing { Done, TooBig, More };

// The sizing pass over the part of the table read so far (Whole: all of the maximum size): the
// end structure counts its 4 header bytes. More when a structure runs past what was read.
Sizing SizeTable(const Table& T, UINT64 MaxSize, BOOLEAN Whole) {
  UINT64 total = 0;
  for (UINT64 offset = 0;;) {
    // A complete header with a Length below 4 gives TooBig; an incomplete one gives More unless
    // all was read. With Whole set neither this line nor the next test returns More, which is what
    // ends Show3's loop.
    if (!T.StructureAt(offset)) return Whole || offset + kHeaderSize <= T.Size ? Sizing::TooBig : Sizing::More;
    const UINT64 end = T.StructureEnd(offset);
    // StructureEnd returns T.Size both for a double NUL in the last two bytes and for strings that
    // run out, so that case is checked here. The sum keeps zeros in the formatted area from
    // counting: for Length 4 at offset 0, NULs at 4 and 5 pass with size 6, while size 5 is
    // unterminated.
    const BOOLEAN terminated = end < T.Size || (end >= offset + T.U8(offset + 1) + 2 && T.Base[end - 1] == 0 &&
                                                T.Base[end - 2] == 0);
    if (!terminated && !Whole) return Sizing::More;
    // With a maximum of 100 and the end structure at 96, 96 + 4 fits and gives Done, though its
    // two NULs would lie past the maximum; the Whole test above lets it through.
    if (T.Base[offset] == kEndOfTable) return total + kHeaderSize > MaxSize ? Sizing::TooBig : Sizing::Done;
    total += end - offset;
    if (total > MaxSize) return Sizing::TooBig;
    offset = end;
  }
}

// The 3.x table is read a page at a time until the sizing pass finds its end, so nothing past
// the page holding the table's last byte is touched, whatever maximum size is announced.
SHELL_STATUS Show3(UINT64 EpsAddress, const Query& Q) {
  Eps e = {};
  CpuMemReadBlock(UINTN(EpsAddress), kEps3Size, e.Bytes);
  if (__builtin_memcmp(e.Bytes, "_SM3_", 5) != 0) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_DAMAGED);
    return SHELL_NOT_FOUND;
  }
  Run r;
  const UINT64 base = e.U64(0x10), maxSize = e.U32(0x0C);
  UINT64 have = 0, capacity = 0;
  for (;;) {
    // Pages are those of the source address, not of the buffer: a base of 0x1F80 reads 0x80 bytes
    // first, then up to 0x1080 in total.
    UINT64 next = ((base + have) | 0xFFF) + 1 - base;
    if (next > maxSize) next = maxSize;
    if (next > capacity) {
      // Doubling keeps repeated copying down: totals of 0x80, 0x1080 and 0x2080 give capacities of
      // 0x80, 0x1080 and 0x2100. The clamp cannot go below next, which is already within maxSize.
      capacity = capacity * 2 > next ? capacity * 2 : next;
      if (capacity > maxSize) capacity = maxSize;
      auto* bigger = static_cast<UINT8*>(PoolAllocateZeroed(UINTN(capacity ? capacity : 1)));
      if (bigger == nullptr) {
        SMBIOS_PRINT(STR_SMBIOSVIEW_OUT_OF_MEMORY);
        return SHELL_NOT_FOUND;
      }
      if (have != 0) __builtin_memcpy(bigger, r.Copy, UINTN(have));
      PoolFree(r.Copy);
      // Copy is replaced at once, so the destructor frees the current buffer on a later return.
      // Since the buffer can move, r.T is set after the loop.
      r.Copy = bigger;
    }
    CpuMemReadBlock(UINTN(base + have), UINTN(next - have), r.Copy + have);
    have = next;
    const Sizing sized = SizeTable({r.Copy, have, base}, maxSize, have == maxSize);
    if (sized == Sizing::TooBig) return SHELL_NOT_FOUND;
    if (sized == Sizing::Done) break;
  }
  r.T = {r.Copy, have, base};
  // The copy can hold bytes after the end structure, up to the page's end. The walk must stop at
  // type 127 or it could list them as structures.
  if (!IndexTable(&r, TRUE)) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_OUT_OF_MEMORY);
    return SHELL_NOT_FOUND;
  }
  r.Steps = r.Count;
  return ShowTable(&r, &e, TRUE, Q);
}

}  // namespace

SHELL_STATUS SmbiosviewCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"smbiosview", kOptions, FALSE, &package, &result)) return result;
  if (ParamPositionalCount(package) > 1) {
    SMBIOS_PRINT(STR_GEN_TOO_MANY, u"smbiosview");
    ParameterPackageFree(package);
    return SHELL_INVALID_PARAMETER;
  }
  static constexpr const CHAR16* kValued[] = {u"-t", u"-h"};
  static constexpr const CHAR16* kAll[] = {u"-t", u"-h", u"-s", u"-a"};
  for (const CHAR16* flag : kValued) {
    if (ParamOptionPresent(package, flag) && ParamOptionValue(package, flag) == nullptr) {
      SMBIOS_PRINT(STR_GEN_NO_VALUE, u"smbiosview", flag);
      ParameterPackageFree(package);
      return SHELL_INVALID_PARAMETER;
    }
  }
  UINTN options = 0;
  // At most one of the four options is accepted, so QueryWalk does not meet a type filter together
  // with a handle.
  for (const CHAR16* flag : kAll) options += ParamOptionPresent(package, flag) ? 1 : 0;
  if (options > 1) {
    SMBIOS_PRINT(STR_GEN_TOO_MANY, u"smbiosview");
    ParameterPackageFree(package);
    return SHELL_INVALID_PARAMETER;
  }
  VOID* eps2 = nullptr;
  VOID* eps3 = nullptr;
  BOOLEAN has2 = SystemConfigTableFind(&kSmbiosGuid, &eps2) == EFI_SUCCESS && eps2 != nullptr;
  BOOLEAN has3 = SystemConfigTableFind(&kSmbios3Guid, &eps3) == EFI_SUCCESS && eps3 != nullptr;
  if (!has2 && !has3) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_CANNOT_GET_TABLE);
    ParameterPackageFree(package);
    return SHELL_NOT_FOUND;
  }
  Query q;
  if (const CHAR16* t = ParamOptionValue(package, u"-t")) q.Type = UINT8(TextToUintn(t));
  if (const CHAR16* h = ParamOptionValue(package, u"-h")) {
    q.HasHandle = TRUE;
    q.Handle = UINT16(TextToUintn(h));
  }
  q.Statistics = ParamOptionPresent(package, u"-s");
  if (ParamOptionPresent(package, u"-a")) gDetailLevel = ShowAll;
  // From here on q holds plain numbers and flags, so nothing refers to the package any more.
  ParameterPackageFree(package);
  if (has2) result = Show2(reinterpret_cast<UINT64>(eps2), q);
  // A damaged anchor, a failed allocation or a break in the 2.x part ends the command with that
  // status, and the 3.x table is not shown.
  if (result == SHELL_SUCCESS && has3) result = Show3(reinterpret_cast<UINT64>(eps3), q);
  return result;
}
