/*
 * Takes over the processor's exception vectors and reports faults on the serial port.
 * ExceptionHandlersInit writes a stub per vector, points IDT gates at the stubs and publishes a
 * set-up record's address in a HOB. A fault runs from its stub through the assembly entry to
 * CommonExceptionHandler; ExceptionDispatch then finds the record through that HOB and picks
 * reporting, chaining to the old handler, or both. The processors share the record, so a display
 * lock and per-vector locks keep their reports and saved frames apart.
 */
#include "premem/platform/apstartup/ExceptionHandlers.h"

#include "premem/platform/apic/LocalApic.h"
#include "support/base/Memory.h"
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"
#include "support/formats/PeImage.h"
#include "support/premem/PreMemLib.h"
#include "support/print/Print.h"
#include "uefi/Pi/Hob.h"
#include "uefi/Ppi/VectorHandoffInfo.h"

namespace {

// Indexed by vector number, so the order is fixed: the "Reserved" at 15 keeps #MF at 16.
constexpr const CHAR8* kNames[] = {
    "#DE - Divide Error",
    "#DB - Debug",
    "NMI Interrupt",
    "#BP - Breakpoint",
    "#OF - Overflow",
    "#BR - BOUND Range Exceeded",
    "#UD - Invalid Opcode",
    "#NM - Device Not Available",
    "#DF - Double Fault",
    "Coprocessor Segment Overrun",
    "#TS - Invalid TSS",
    "#NP - Segment Not Present",
    "#SS - Stack Fault Fault",
    "#GP - General Protection",
    "#PF - Page-Fault",
    "Reserved",
    "#MF - x87 FPU Floating-Point Error",
    "#AC - Alignment Check",
    "#MC - Machine-Check",
    "#XM - SIMD floating-point",
    "#VE - Virtualization",
};

constexpr UINT16 kSerialData = 0x3F8, kSerialLineStatus = 0x3FD;
constexpr UINT8 kTransmitEmpty = 1u << 5;
// A TE image is recognised by a two-byte signature, which ordinary code can contain by chance; the
// scan therefore also asks for one of these machine types after it.
constexpr UINT16 kTeMachines[] = {0x014C, 0x0200, 0x0EBC, 0x8664, 0xAA64, 0x01C2};
constexpr UINT32 kNameMax = 255;

// The range test comes first because a shift by 32 or more is undefined. The answer has to agree
// with the bit mask in ExceptionCommonEntry, which decides where a zero error code is pushed.
BOOLEAN HasErrorCode(UINT64 Vector) {
  return Vector < 32 && (EXCEPTION_ERROR_CODE_MASK & (1u << Vector)) != 0 ? TRUE : FALSE;
}

// The HOB holds the record's address, not the record, so each caller works on the same locks and
// vector entries. Null means the set-up has not been published.
ExceptionSetupRecord* SetupRecordGet() {
  const EFI_HOB_GUID_TYPE* hob = GuidHobFindFirst(&EXCEPTION_SETUP_HOB_GUID);
  if (hob == nullptr || hob->Header.HobLength < sizeof(*hob) + sizeof(UINT64)) return nullptr;
  UINT64 address = 0;
  MemCopy(&address, hob + 1, sizeof(address));
  return reinterpret_cast<ExceptionSetupRecord*>(UINTN(address));
}

// The memory between two addresses, as the processor sees it.
formats::ByteView Memory(UINT64 From, UINT64 To) {
  // A range that ends at or before its start gives an empty view; the subtraction would otherwise
  // wrap to a huge size.
  return To > From ? formats::ByteView(reinterpret_cast<const VOID*>(UINTN(From)), To - From) : formats::ByteView();
}

// Locks the report against other processors; a processor that faults while it prints (the
// lock is its own) goes on without waiting. TRUE when this call took the lock.
BOOLEAN DisplayTake(ExceptionSetupRecord* Record, UINT32 ApicId) {
  auto* lock = reinterpret_cast<SPIN_LOCK*>(const_cast<UINT64*>(&Record->DisplayLock));
  for (;;) {
    if (SpinLockTryTake(lock) != FALSE) {
      // Written while holding the lock, so a nested fault on this processor can recognise itself
      // below instead of waiting for a lock it will never release.
      Record->DisplayOwner = ApicId;
      return TRUE;
    }
    if (Record->DisplayOwner == ApicId) return FALSE;
    CpuPause();
  }
}

}  // namespace

// The table ends at vector 20; from 21 on the answer is "Reserved".
const CHAR8* ExceptionName(UINT64 Vector) {
  return Vector < sizeof(kNames) / sizeof(kNames[0]) ? kNames[Vector] : "Reserved";
}

// Formats into a stack buffer and polls the port, so it needs neither the pool nor interrupts
// while a fault is handled. One call sends at most what fits in the 256 bytes.
VOID EFIAPI SerialPrint(const CHAR8* Format, ...) {
  CHAR8 buffer[256];
  PrintVaList list;
  PRINT_VA_START(list, Format);
  PrintArgs args(list);
  const UINTN n = PrintFormatEngine(Format, 0, args, sizeof(buffer), buffer);
  PRINT_VA_END(list);
  for (UINTN i = 0; i < n && buffer[i] != 0; ++i) {
    while ((CpuIn8(kSerialLineStatus) & kTransmitEmpty) == 0) {
    }
    CpuOut8(kSerialData, UINT8(buffer[i]));
  }
}

// Prints the saved context, not the live registers, so values that ExceptionDispatch put back into
// the frame beforehand are the ones shown.
VOID ExceptionRegistersPrint(UINT64 Vector, const ExceptionContext* Context, UINT32 ApicId) {
  const EFI_SYSTEM_CONTEXT_X64& c = Context->System;
  SerialPrint("!!!! X64 Exception Type - %02x(%a)  CPU Apic ID - %08x !!!!\n", Vector, ExceptionName(Vector), ApicId);
  if (HasErrorCode(Vector) != FALSE) {
    const UINT64 e = c.ExceptionData;
    SerialPrint("ExceptionData - %016lx", e);
    // Page-fault code bits, lowest first: present, write, user, reserved bit, instruction fetch,
    // protection key, and SGX at bit 15. A code of 0x2 prints W:1 P:0, a write to a page that is
    // not present.
    if (Vector == 14)
      SerialPrint("  I:%x R:%x U:%x W:%x P:%x PK:%x S:%x", UINT32(e >> 4) & 1, UINT32(e >> 3) & 1, UINT32(e >> 2) & 1,
                  UINT32(e >> 1) & 1, UINT32(e) & 1, UINT32(e >> 5) & 1, UINT32(e >> 15) & 1);
    SerialPrint("\n");
  }
  SerialPrint("RIP  - %016lx, CS  - %016lx, RFLAGS - %016lx\n", c.Rip, c.Cs, c.Rflags);
  SerialPrint("RAX  - %016lx, RCX - %016lx, RDX - %016lx\n", c.Rax, c.Rcx, c.Rdx);
  SerialPrint("RBX  - %016lx, RSP - %016lx, RBP - %016lx\n", c.Rbx, c.Rsp, c.Rbp);
  SerialPrint("RSI  - %016lx, RDI - %016lx\n", c.Rsi, c.Rdi);
  SerialPrint("R8   - %016lx, R9  - %016lx, R10 - %016lx\n", c.R8, c.R9, c.R10);
  SerialPrint("R11  - %016lx, R12 - %016lx, R13 - %016lx\n", c.R11, c.R12, c.R13);
  SerialPrint("R14  - %016lx, R15 - %016lx\n", c.R14, c.R15);
  SerialPrint("DS   - %016lx, ES  - %016lx, FS  - %016lx\n", c.Ds, c.Es, c.Fs);
  SerialPrint("GS   - %016lx, SS  - %016lx\n", c.Gs, c.Ss);
  SerialPrint("CR0  - %016lx, CR2 - %016lx, CR3 - %016lx\n", c.Cr0, c.Cr2, c.Cr3);
  SerialPrint("CR4  - %016lx, CR8 - %016lx\n", c.Cr4, c.Cr8);
  SerialPrint("DR0  - %016lx, DR1 - %016lx, DR2 - %016lx\n", c.Dr0, c.Dr1, c.Dr2);
  SerialPrint("DR3  - %016lx, DR6 - %016lx, DR7 - %016lx\n", c.Dr3, c.Dr6, c.Dr7);
  SerialPrint("GDTR - %016lx %016lx, LDTR - %016lx\n", c.Gdtr[0], c.Gdtr[1], c.Ldtr);
  SerialPrint("IDTR - %016lx %016lx,   TR - %016lx\n", c.Idtr[0], c.Idtr[1], c.Tr);
  // Prints where the FXSAVE area lies, not its contents.
  SerialPrint("FXSAVE_STATE - %016lx\n", UINT64(UINTN(&c.FxSaveState)));
}

// Searches downwards from Rip in 4-byte steps for the nearest image header, so headers must be
// 4-byte aligned: Rip 0x10001236 starts at 0x10001234. The p != 0 test keeps the subtraction from
// wrapping when Floor is 0. The whole window must be readable.
VOID ExceptionImagePrint(UINT64 Rip, UINT64 Floor, UINT64 Ceiling) {
  UINT64 base = 0;
  BOOLEAN te = FALSE;
  for (UINT64 p = Rip & ~UINT64(3); p != 0 && p >= Floor; p -= 4) {
    const formats::ByteView at = Memory(p, Ceiling);
    const UINT16 signature = at.U16(0);
    if (signature == formats::kPeDosSignature) {
      const UINT64 header = p + at.U16(formats::kPeDosLfanew);
      // The DOS signature alone may be chance bytes, so its header offset must lead forward, stay
      // below Rip and reach a PE signature; otherwise the search goes on.
      if (header > p && header < Rip && Memory(header, Ceiling).U32(0) == formats::kPeSignature) {
        base = p;
        break;
      }
    } else if (signature == formats::kPeTeSignature) {
      const UINT16 machine = at.U16(2);
      for (UINT16 m : kTeMachines)
        if (machine == m) te = TRUE;
      if (te != FALSE) {
        base = p;
        break;
      }
    }
  }
  if (base == 0) {
    SerialPrint("!!!! Can't find image information. !!!!\n");
    return;
  }
  const formats::ByteView image = Memory(base, Ceiling);
  formats::PeView pe;
  const BOOLEAN opened = pe.Open(image) == formats::PeOpen::Ok ? TRUE : FALSE;
  UINT64 entry = 0, shift = 0, end = Ceiling;
  if (te != FALSE) {
    // Field 6 is the number of bytes stripped from the original headers, 0x28 the size of the TE
    // header put in their place. With 0x1A8 stripped the shift is 0x180, and an entry RVA of 0x400
    // lies at base + 0x280.
    shift = image.U16(6) - UINT64(0x28);  // RVAs lie this far past the stripped image's start
    entry = base + image.U32(8) - shift;
  } else {
    const UINT64 header = base + image.U16(formats::kPeDosLfanew);
    // 0x28 is the entry point's offset from the PE signature: 4 signature bytes, 20 of file header
    // and 16 into the optional header. It is read directly, so it can be shown even when pe.Open
    // failed.
    entry = base + Memory(header, Ceiling).U32(0x28);
    // Narrows the debug lookups to the image itself; a TE image keeps the window's ceiling.
    if (opened != FALSE && pe.SizeOfImage != 0 && base + pe.SizeOfImage < end) end = base + pe.SizeOfImage;
  }

  CHAR8 name[kNameMax + 1] = {};
  if (opened != FALSE) {
    const formats::PeDirectory dir = pe.Directory(formats::kPeDirDebug);
    const formats::ByteView debug = Memory(base, end).Sub(dir.VirtualAddress - shift, dir.Size);
    formats::PeDebugEntry d{};
    for (UINT64 k = 0; k < formats::PeDebugEntryCount(debug) && name[0] == 0; ++k) {
      if (formats::PeDebugEntryAt(debug, k, &d) == FALSE || d.Type != formats::kPeDebugTypeCodeView || d.SizeOfData == 0)
        continue;
      // The record as far as it lies inside the image.
      formats::ByteView record = Memory(base, end).From(d.AddressOfRawData - shift);
      if (record.Size() > d.SizeOfData) record = record.Sub(0, d.SizeOfData);
      const UINT32 offset = formats::PeCodeViewNameOffset(record.U32(0));
      // An unrecognised CodeView format ends the search, and "(No PDB)" is printed.
      if (offset == 0) break;
      // The name ends at its NUL, the record's end or the image's, whichever comes first.
      for (UINT32 i = 0; i < kNameMax && record.U8(offset + i) != 0; ++i) name[i] = CHAR8(record.U8(offset + i));
      break;
    }
  }
  SerialPrint("!!!! Find image ");
  // Printed by a call of its own because a 255-character name with its NUL already fills
  // SerialPrint's buffer.
  SerialPrint("%a", name[0] != 0 ? name : "(No PDB) ");
  SerialPrint(" (ImageBase=%016lp, EntryPoint=%016p) !!!!\n", base, entry);
}

// Looks for a described range holding Rip and limits how far below it the image search may go. On
// FALSE the outputs are left unset.
BOOLEAN ExceptionScanWindow(UINT64 Rip, UINT64* Floor, UINT64* Ceiling) {
  for (const VOID* h = HobFirstOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR); h != nullptr;
       h = HobNextOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                         static_cast<const UINT8*>(h) + static_cast<const EFI_HOB_GENERIC_HEADER*>(h)->HobLength)) {
    const auto* r = static_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
    if (r->ResourceType != EFI_RESOURCE_SYSTEM_MEMORY && r->ResourceType != EFI_RESOURCE_FIRMWARE_DEVICE &&
        r->ResourceType != EFI_RESOURCE_MEMORY_RESERVED)
      continue;
    // Compares by subtraction so that start + length cannot overflow. For start 0x1000 and length
    // 0x1000, 0x1FFF is inside and 0x2000 is not.
    if (Rip < r->PhysicalStart || Rip - r->PhysicalStart >= r->ResourceLength) continue;
    *Floor = Rip - r->PhysicalStart > EXCEPTION_SCAN_LIMIT ? Rip - EXCEPTION_SCAN_LIMIT : r->PhysicalStart;
    *Ceiling = r->PhysicalStart + r->ResourceLength;
    return TRUE;
  }
  // Catches code running from a firmware volume that no accepted resource descriptor covers.
  for (const VOID* h = HobFirstOfType(EFI_HOB_TYPE_FV); h != nullptr;
       h = HobNextOfType(EFI_HOB_TYPE_FV,
                         static_cast<const UINT8*>(h) + static_cast<const EFI_HOB_GENERIC_HEADER*>(h)->HobLength)) {
    const auto* fv = static_cast<const EFI_HOB_FIRMWARE_VOLUME*>(h);
    if (Rip < fv->BaseAddress || Rip - fv->BaseAddress >= fv->Length) continue;
    *Floor = Rip - fv->BaseAddress > EXCEPTION_SCAN_LIMIT ? Rip - EXCEPTION_SCAN_LIMIT : fv->BaseAddress;
    *Ceiling = fv->BaseAddress + fv->Length;
    return TRUE;
  }
  return FALSE;
}

// Return lets the assembly entry chain to OldIdtHandler, or use IRETQ when that is zero; Stop
// halts this processor for good. A vector beyond the table returns at once if a record exists,
// since it has no entry to consult.
ExceptionAction ExceptionDispatch(UINT64 Vector, ExceptionContext* Context) {
  EFI_SYSTEM_CONTEXT_X64& c = Context->System;
  const UINT32 apicId = ApicIdGet();
  ExceptionSetupRecord* record = SetupRecordGet();
  if (record == nullptr || Vector >= EXCEPTION_VECTORS) {
    // Taken before the set-up was published: the banner alone, then stop.
    if (Vector >= EXCEPTION_VECTORS && record != nullptr) return ExceptionAction::Return;
    SerialPrint("!!!! X64 Exception Type - %02x(%a)  CPU Apic ID - %08x !!!!\n", Vector, ExceptionName(Vector), apicId);
    return ExceptionAction::Stop;
  }
  ReservedVectorEntry& entry = record->ReservedVectors[Vector];
  const UINT32 attribute = entry.Attribute;
  // Hook-after takes two passes. The first saves the frame, redirects RIP to the vector's
  // hook-after stub and chains to the old handler, whose IRETQ lands in that stub and brings the
  // same vector back here. The second finds the lock held under its own APIC id, restores the
  // frame, then reports and stops. Other processors spin in between.
  if (attribute == EFI_VECTOR_HANDOFF_HOOK_AFTER) {
    auto* lock = reinterpret_cast<SPIN_LOCK*>(&entry.Lock);
    for (;;) {
      if (SpinLockTryTake(lock) != FALSE) {
        entry.ApicId = apicId;
        entry.Frame[0] = c.Ss;
        entry.Frame[1] = c.Rsp;
        entry.Frame[2] = c.Rflags;
        entry.Frame[3] = c.Cs;
        entry.Frame[4] = c.Rip;
        entry.Frame[5] = c.ExceptionData;
        c.Rip = UINT64(UINTN(entry.HookAfterStub));
        // Clears the interrupt flag (0x202 becomes 0x002), so that no maskable interrupt arrives
        // between the old handler's return and the stub.
        c.Rflags &= ~UINT64(1u << 9);
        Context->ExceptionDataFlag = HasErrorCode(Vector) != FALSE ? 1 : 0;
        Context->OldIdtHandler = entry.OldHandler;
        return ExceptionAction::Return;
      }
      if (__atomic_load_n(&entry.ApicId, __ATOMIC_SEQ_CST) == apicId) {
        c.Ss = entry.Frame[0];
        c.Rsp = entry.Frame[1];
        c.Rflags = entry.Frame[2];
        c.Cs = entry.Frame[3];
        c.Rip = entry.Frame[4];
        c.ExceptionData = entry.Frame[5];
        // The id is cleared before the release; afterwards the store could wipe out the id of the
        // next holder.
        __atomic_store_n(&entry.ApicId, ~0u, __ATOMIC_SEQ_CST);
        SpinLockRelease(lock);
        break;
      }
      CpuPause();
    }
  } else if (attribute == EFI_VECTOR_HANDOFF_HOOK_BEFORE) {
    // Only an error-code vector leaves a word for the chained handler to take.
    Context->ExceptionDataFlag = HasErrorCode(Vector) != FALSE ? 1 : 0;
    Context->OldIdtHandler = entry.OldHandler;
  } else if (attribute == EFI_VECTOR_HANDOFF_DO_NOT_HOOK) {
    // The set-up leaves this vector's handler address in place; should it arrive here all the
    // same, the processor stops without a report.
    return ExceptionAction::Stop;
  }

  const BOOLEAN took = DisplayTake(record, apicId);
  ExceptionRegistersPrint(Vector, Context, apicId);
  UINT64 floor = 0, ceiling = 0;
  if (ExceptionScanWindow(c.Rip, &floor, &ceiling) != FALSE)
    ExceptionImagePrint(c.Rip, floor, ceiling);
  else
    SerialPrint("!!!! Can't find image information. !!!!\n");
  // A nested report did not take the lock and must leave it to the outer one. The owner is reset
  // before the release so that it cannot overwrite the next owner.
  if (took != FALSE) {
    record->DisplayOwner = ~0u;
    SpinLockRelease(reinterpret_cast<SPIN_LOCK*>(const_cast<UINT64*>(&record->DisplayLock)));
  }
  return attribute == EFI_VECTOR_HANDOFF_HOOK_BEFORE ? ExceptionAction::Return : ExceptionAction::Stop;
}

extern "C" VOID EFIAPI CommonExceptionHandler(UINT64 Vector, ExceptionContext* Context) {
  if (ExceptionDispatch(Vector, Context) == ExceptionAction::Return) return;
  CpuCli();
  // An NMI can end HLT even with interrupts disabled, hence the loop.
  for (;;) CpuHlt();
}

namespace {

// Every stub pushes its vector and RAX, loads the common entry's address and jumps there:
// push imm8; push rax; mov rax, imm64; jmp rax.
UINT8 gStubs[EXCEPTION_VECTORS * EXCEPTION_STUB_SIZE];

// Fills 15 bytes: 5 of opcodes, the 8-byte target, 2 for the jump. The processor sign-extends the
// pushed byte, so Vector has to stay below 0x80.
VOID StubWrite(UINT8* Stub, UINT8 Vector, UINT64 Target) {
  const UINT8 head[5] = {0x6A, Vector, 0x50, 0x48, 0xB8};
  MemCopy(Stub, head, sizeof(head));
  MemCopy(Stub + 5, &Target, sizeof(Target));
  Stub[13] = 0xFF;
  Stub[14] = 0xE0;
}

// The processor's own 16-byte gate layout, laid over the live IDT, with the handler address split
// in three.
struct IdtGate {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Type;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(IdtGate) == 16);

// Low 0x5678, middle 0x1234 and high 0x1 give 0x112345678.
UINT64 GateHandler(const IdtGate& G) {
  return UINT64(G.OffsetLow) | UINT64(G.OffsetMiddle) << 16 | UINT64(G.OffsetHigh) << 32;
}
// Leaves Selector and Ist as they are; the caller sets the selector.
VOID GateInstall(IdtGate& G, UINT64 Handler) {
  G.OffsetLow = UINT16(Handler);
  G.OffsetMiddle = UINT16(Handler >> 16);
  G.OffsetHigh = UINT32(Handler >> 32);
  G.Type = 0x8E;  // present, ring 0, 64-bit interrupt gate
}

}  // namespace

// Vector is not checked and must be below EXCEPTION_VECTORS.
UINT64 ExceptionStubAddress(UINT32 Vector) { return UINT64(UINTN(&gStubs[Vector * EXCEPTION_STUB_SIZE])); }

// The allocations and the hand-off list are dealt with before the IDT is touched, so an early
// return leaves the old handlers in force and publishes no HOB.
VOID ExceptionHandlersInit() {
  const EFI_VECTOR_HANDOFF_INFO* list = nullptr;
  EFI_PEI_VECTOR_HANDOFF_INFO_PPI* ppi = nullptr;
  if (PpiLocate(&EFI_PEI_VECTOR_HANDOFF_INFO_PPI_GUID, 0, nullptr, reinterpret_cast<VOID**>(&ppi)) == EFI_SUCCESS &&
      ppi != nullptr)
    list = ppi->Info;

  const UINTN reservedSize = EXCEPTION_VECTORS * sizeof(ReservedVectorEntry);
  auto* reserved = static_cast<ReservedVectorEntry*>(PeiPoolAllocateOrNull(reservedSize));
  auto* record = static_cast<ExceptionSetupRecord*>(PeiPoolAllocateOrNull(sizeof(ExceptionSetupRecord)));
  if (reserved == nullptr || record == nullptr) return;
  // All ones is an attribute matching no hand-off value, so unlisted vectors take the default
  // case, and an APIC id that marks an entry as unowned.
  MemFill(reserved, reservedSize, 0xFF);
  MemZero(record, sizeof(*record));
  record->DisplayLock = SPIN_LOCK_RELEASED;
  record->DisplayOwner = ~0u;
  record->ReservedVectors = reserved;

  // If a vector is listed twice, the later entry wins.
  for (UINTN i = 0; list != nullptr && list[i].Attribute != EFI_VECTOR_HANDOFF_LAST_ENTRY; ++i) {
    if (list[i].Attribute > EFI_VECTOR_HANDOFF_HOOK_AFTER) return;  // a list this module cannot follow
    if (list[i].VectorNumber >= EXCEPTION_VECTORS) continue;
    reserved[list[i].VectorNumber].Attribute = list[i].Attribute;
  }

  IA32_DESCRIPTOR idtr{};
  CpuIdtrRead(&idtr);
  // Limit is the offset of the table's last byte: 0x1FF means 512 bytes, or 32 gates.
  const UINT64 count = (UINT64(idtr.Limit) + 1) / sizeof(IdtGate);
  record->VectorCount = count < EXCEPTION_VECTORS ? count : EXCEPTION_VECTORS;
  const UINT16 cs = CpuCsRead();
  auto* idt = reinterpret_cast<IdtGate*>(UINTN(idtr.Base));
  const UINT64 entryAddress = ExceptionCommonEntryAddress();
  const UINT64 hookAfterAddress = ExceptionHookAfterEntryAddress();
  for (UINT32 i = 0; i < record->VectorCount; ++i) {
    StubWrite(&gStubs[i * EXCEPTION_STUB_SIZE], UINT8(i), entryAddress);
    IdtGate gate{};
    MemCopy(&gate, &idt[i], sizeof(gate));
    // Applies to do-not-hook gates too: their handler stays but runs under the current code
    // selector.
    gate.Selector = cs;
    ReservedVectorEntry& r = reserved[i];
    switch (r.Attribute) {
      case EFI_VECTOR_HANDOFF_DO_NOT_HOOK:
        break;
      case EFI_VECTOR_HANDOFF_HOOK_AFTER:
        // The fill above left all ones here, so the lock needs its released value before the gate
        // goes live.
        r.Lock = SPIN_LOCK_RELEASED;
        StubWrite(r.HookAfterStub, UINT8(i), hookAfterAddress);
        // Must be read before GateInstall overwrites the offsets in the gate.
        r.OldHandler = GateHandler(gate);
        GateInstall(gate, ExceptionStubAddress(i));
        break;
      case EFI_VECTOR_HANDOFF_HOOK_BEFORE:
        r.OldHandler = GateHandler(gate);
        GateInstall(gate, ExceptionStubAddress(i));
        break;
      // The old handler is not kept, as these vectors report and stop.
      default:
        GateInstall(gate, ExceptionStubAddress(i));
        break;
    }
    MemCopy(&idt[i], &gate, sizeof(gate));
  }
  // Published last, once the entries are complete; a fault before this point finds no record and
  // gets just the banner.
  const UINT64 address = UINT64(UINTN(record));
  (VOID) GuidHobBuildWithData(&EXCEPTION_SETUP_HOB_GUID, &address, sizeof(address));
}
