#include "premem/platform/apstartup/ExceptionHandlers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emu/cpu/CpuModel.h"
#include "emu/cpu/LocalApicModel.h"
#include "emu/pei/PeiBench.h"
#include "premem/platform/apic/LocalApic.h"
#include "support/cpu/CpuLib.h"
#include "support/premem/PreMemLib.h"
#include "tools/testlib/Command.h"
#include "uefi/Pi/Hob.h"
#include "uefi/Ppi/VectorHandoffInfo.h"

namespace {

emu::CpuModel& cpu() { return emu::CpuModel::Current(); }

// COM1 as the bench's UART: always ready, every byte kept.
class ExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu().Reset();
    cpu().AttachPort(0x3FD, {[](UINT16, UINT32) -> UINT32 { return 0x60; }, nullptr});
    cpu().AttachPort(0x3F8, {nullptr, [this](UINT16, UINT32, UINT32 V) { com1 += char(V); }});
    bench = std::make_unique<emu::PeiBench>(1024 * 1024);
    Processors(1);
  }
  // Count processors, each with its local APIC; processor k has APIC id 7 * k.
  void Processors(UINT32 Count) {
    apic.reset();
    cpu().SetProcessorCount(Count);
    for (UINT32 k = 0; k < Count; ++k)
      cpu().WithProcessor(k, [&] { cpu().SetMsr(MSR_IA32_APIC_BASE, APIC_DEFAULT_BASE | 0x800 | (k == 0 ? 0x100 : 0)); });
    apic.emplace(cpu(), APIC_DEFAULT_BASE);
    for (UINT32 k = 0; k < Count; ++k) apic->SetApicId(k, 7 * k);
  }
  void TearDown() override {
    apic.reset();
    bench.reset();
    cpu().Reset();
  }
  // What COM1 got since the last call, each line end ("\r\n" on the wire) as "\n".
  std::string Take() {
    std::string s;
    for (size_t k = 0; k < com1.size(); ++k)
      if (!(com1[k] == '\r' && k + 1 < com1.size() && com1[k + 1] == '\n')) s += com1[k];
    com1.clear();
    return s;
  }
  std::string com1;
  std::unique_ptr<emu::PeiBench> bench;
  std::optional<emu::LocalApicModel> apic;
};

template <class T>
void Put(std::vector<UINT8>& B, size_t Offset, T Value) {
  std::memcpy(B.data() + Offset, &Value, sizeof(T));
}

// A PE32+ image in memory layout (file and section alignment 0x200): entry at 0x210, a debug
// directory at 0x300 with a CodeView record at CodeView.
std::vector<UINT8> Pe32Plus(const std::string& Record, UINT32 CodeView = 0x320, UINT32 Size = 0x600) {
  std::vector<UINT8> b(Size, 0);
  Put<UINT16>(b, 0, 0x5A4D);
  Put<UINT32>(b, 0x3C, 0x40);
  Put<UINT32>(b, 0x40, 0x00004550);
  Put<UINT16>(b, 0x44, 0x8664);
  Put<UINT16>(b, 0x46, 1);
  Put<UINT16>(b, 0x54, 0xF0);
  Put<UINT16>(b, 0x56, 0x22);
  const size_t o = 0x58;
  Put<UINT16>(b, o, 0x20B);
  Put<UINT32>(b, o + 16, 0x210);
  Put<UINT64>(b, o + 24, 0x10000000);
  Put<UINT32>(b, o + 32, 0x200);
  Put<UINT32>(b, o + 36, 0x200);
  Put<UINT32>(b, o + 56, Size);
  Put<UINT32>(b, o + 60, 0x200);
  Put<UINT16>(b, o + 68, 10);
  Put<UINT32>(b, o + 108, 16);
  Put<UINT32>(b, o + 112 + 6 * 8, 0x300);
  Put<UINT32>(b, o + 112 + 6 * 8 + 4, 28);
  const size_t s = o + 0xF0;
  std::memcpy(b.data() + s, ".text", 5);
  Put<UINT32>(b, s + 8, Size - 0x200);
  Put<UINT32>(b, s + 12, 0x200);
  Put<UINT32>(b, s + 16, Size - 0x200);
  Put<UINT32>(b, s + 20, 0x200);
  Put<UINT32>(b, s + 36, 0x60000020);
  Put<UINT32>(b, 0x300 + 12, 2);  // CodeView
  Put<UINT32>(b, 0x300 + 16, UINT32(Record.size()));
  Put<UINT32>(b, 0x300 + 20, CodeView);
  Put<UINT32>(b, 0x300 + 24, CodeView);
  std::memcpy(b.data() + CodeView, Record.data(), std::min<size_t>(Record.size(), Size - CodeView));
  return b;
}

std::string Rsds(const std::string& Name) {
  std::string r = "RSDS";
  r += std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x10\x32\x54\x76\x98\xBA\xDC\xFE", 16);
  r += std::string("\x01\0\0\0", 4);
  return r + Name + std::string(1, '\0');
}

// A TE image: stripped size 0x1C8 (RVAs lie 0x1A0 past offsets), entry RVA 0x250, debug
// directory at RVA 0x200 naming an NB10 record at RVA 0x220.
std::vector<UINT8> Te() {
  std::vector<UINT8> b(0x200, 0);
  Put<UINT16>(b, 0, 0x5A56);
  Put<UINT16>(b, 2, 0x8664);
  b[4] = 1;
  b[5] = 11;
  Put<UINT16>(b, 6, 0x1C8);
  Put<UINT32>(b, 8, 0x250);
  Put<UINT64>(b, 16, 0x820000);
  Put<UINT32>(b, 0x20, 0x200);
  Put<UINT32>(b, 0x24, 28);
  Put<UINT32>(b, 0x60 + 12, 2);
  Put<UINT32>(b, 0x60 + 16, 0x20);
  Put<UINT32>(b, 0x60 + 20, 0x220);
  const std::string nb10 = std::string("NB10") + std::string(12, '\0') + "te.pdb";
  std::memcpy(b.data() + 0x80, nb10.data(), nb10.size());
  return b;
}

std::string Hex(UINT64 V) {
  char s[17];
  std::snprintf(s, sizeof s, "%016llX", static_cast<unsigned long long>(V));
  return s;
}

TEST_F(ExceptionTest, TheReportTextsExactly) {
  ExceptionContext c{};
  EFI_SYSTEM_CONTEXT_X64& s = c.System;
  UINT64* words = &s.Dr0;
  for (UINT64* w = words; w <= &s.R15; ++w) *w = 0x1000 + UINT64(w - words);
  s.ExceptionData = 0x8007;
  ExceptionRegistersPrint(14, &c, 3);
  EXPECT_NE(com1.find(" !!!!\r\nExceptionData"), std::string::npos);  // the engine's line ends
  const std::string fx = Hex(UINT64(UINTN(&s.FxSaveState)));
  const std::string expected =
      "!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000003 !!!!\n"
      "ExceptionData - 0000000000008007  I:0 R:0 U:1 W:1 P:1 PK:0 S:1\n"
      "RIP  - 0000000000001013, CS  - 0000000000001018, RFLAGS - 000000000000100C\n"
      "RAX  - 0000000000001021, RCX - 0000000000001020, RDX - 000000000000101F\n"
      "RBX  - 000000000000101E, RSP - 000000000000101D, RBP - 000000000000101C\n"
      "RSI  - 000000000000101B, RDI - 000000000000101A\n"
      "R8   - 0000000000001022, R9  - 0000000000001023, R10 - 0000000000001024\n"
      "R11  - 0000000000001025, R12 - 0000000000001026, R13 - 0000000000001027\n"
      "R14  - 0000000000001028, R15 - 0000000000001029\n"
      "DS   - 0000000000001017, ES  - 0000000000001016, FS  - 0000000000001015\n"
      "GS   - 0000000000001014, SS  - 0000000000001019\n"
      "CR0  - 0000000000001006, CR2 - 0000000000001008, CR3 - 0000000000001009\n"
      "CR4  - 000000000000100A, CR8 - 000000000000100B\n"
      "DR0  - 0000000000001000, DR1 - 0000000000001001, DR2 - 0000000000001002\n"
      "DR3  - 0000000000001003, DR6 - 0000000000001004, DR7 - 0000000000001005\n"
      "GDTR - 000000000000100F 0000000000001010, LDTR - 000000000000100D\n"
      "IDTR - 0000000000001011 0000000000001012,   TR - 000000000000100E\n"
      "FXSAVE_STATE - " + fx + "\n";
  EXPECT_EQ(Take(), expected);

  // A vector without an error code has no data line; past 20 every vector is "Reserved".
  ExceptionRegistersPrint(6, &c, 0);
  std::string ud = Take();
  EXPECT_EQ(ud.substr(0, ud.find('\n', 0) + 1),
            "!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!\n");
  EXPECT_EQ(ud.compare(ud.find('\n') + 1, 4, "RIP "), 0);
  ExceptionRegistersPrint(25, &c, 0x25);
  EXPECT_EQ(Take().substr(0, 75), "!!!! X64 Exception Type - 19(Reserved)  CPU Apic ID - 00000025 !!!!\nRIP  - ");
  EXPECT_STREQ(ExceptionName(15), "Reserved");
  EXPECT_STREQ(ExceptionName(20), "#VE - Virtualization");
}

// The image is found down from RIP: a PE32+ with its CodeView name (the fixture also read by
// objdump), a TE with its entry point moved by the stripped size, nothing at all, and an
// image below the scan's floor; a name is read no further than the image's end.
TEST_F(ExceptionTest, TheImageAroundRipByItsHeaders) {
  const std::vector<UINT8> pe = Pe32Plus(Rsds("ApStartup.pdb"));
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("cv-" + std::to_string(getpid()) + ".efi");
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(pe.data(), 1, pe.size(), f);
    std::fclose(f);
  }
  const std::string dump = testlib::CommandOutput("objdump -p " + file.string() + " 2>&1");
  std::filesystem::remove(file);
  EXPECT_NE(dump.find("RSDS"), std::string::npos) << dump;
  EXPECT_NE(dump.find("ApStartup.pdb"), std::string::npos) << dump;

  std::vector<UINT8> memory(0x2000, 0);
  const UINT64 at = (UINT64(UINTN(memory.data())) + 0xFFF) & ~UINT64(0xFFF);
  const UINT64 end = UINT64(UINTN(memory.data())) + memory.size();
  auto place = [&](const std::vector<UINT8>& Image) {
    std::fill(memory.begin(), memory.end(), 0);
    if (!Image.empty()) std::memcpy(reinterpret_cast<void*>(UINTN(at)), Image.data(), Image.size());
  };
  const std::string tail = " !!!!\n";
  place(pe);
  ExceptionImagePrint(at + 0x401, at - 0x100, end);
  EXPECT_EQ(Take(), "!!!! Find image ApStartup.pdb (ImageBase=" + Hex(at) + ", EntryPoint=" + Hex(at + 0x210) + ")" + tail);

  place(Te());
  ExceptionImagePrint(at + 0xC0, at - 0x100, end);
  EXPECT_EQ(Take(), "!!!! Find image te.pdb (ImageBase=" + Hex(at) + ", EntryPoint=" + Hex(at + 0xB0) + ")" + tail);

  std::vector<UINT8> noName = Pe32Plus("XXXX");
  place(noName);
  ExceptionImagePrint(at + 0x400, at - 0x100, end);
  EXPECT_EQ(Take(), "!!!! Find image (No PDB)  (ImageBase=" + Hex(at) + ", EntryPoint=" + Hex(at + 0x210) + ")" + tail);

  place(pe);
  ExceptionImagePrint(at + 0x400, at + 4, end);  // the headers lie below the floor
  EXPECT_EQ(Take(), "!!!! Can't find image information. !!!!\n");
  place({});
  ExceptionImagePrint(at + 0x400, at - 0x100, end);
  EXPECT_EQ(Take(), "!!!! Can't find image information. !!!!\n");

  // The record at the image's last bytes: its name stops at the image's end.
  std::vector<UINT8> cut = Pe32Plus(Rsds("LONGNAME").substr(0, 32), 0x5E0, 0x600);
  Put<UINT32>(cut, 0x300 + 16, 0x100);
  place(cut);
  std::memset(reinterpret_cast<void*>(UINTN(at + 0x600)), 'X', 0x100);
  ExceptionImagePrint(at + 0x400, at - 0x100, end);
  EXPECT_EQ(Take(), "!!!! Find image LONGNAME (ImageBase=" + Hex(at) + ", EntryPoint=" + Hex(at + 0x210) + ")" + tail);
}

// The scan reads only inside the memory or flash resource holding RIP, at most 16 MB down.
TEST_F(ExceptionTest, TheScanStaysInsideKnownMemory) {
  ASSERT_NE(ResourceDescriptorHobBuild(EFI_RESOURCE_SYSTEM_MEMORY, 0x7, 0, 0x80000000), nullptr);
  ASSERT_NE(ResourceDescriptorHobBuild(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x1, 0xFEC00000, 0x1000000), nullptr);
  ASSERT_NE(ResourceDescriptorHobBuild(EFI_RESOURCE_FIRMWARE_DEVICE, 0x7, 0xFF000000, 0x1000000), nullptr);
  struct Case {
    UINT64 rip;
    bool found;
    UINT64 floor, ceiling;
  };
  const Case cases[] = {
      {0x820123, true, 0, 0x80000000},
      {0x7F000000, true, 0x7E000000, 0x80000000},
      {0xFFFFFFF0, true, 0xFF000000, 0x100000000},
      {0xFEC00010, false, 0, 0},  // MMIO
      {0x100000000, false, 0, 0},  // above the map
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rip);
    UINT64 floor = 1, ceiling = 1;
    EXPECT_EQ(ExceptionScanWindow(c.rip, &floor, &ceiling), c.found ? TRUE : FALSE);
    if (c.found) {
      EXPECT_EQ(floor, c.floor);
      EXPECT_EQ(ceiling, c.ceiling);
    }
  }
}

struct Gate {
  UINT16 low, selector;
  UINT8 ist, type;
  UINT16 middle;
  UINT32 high, reserved;
};
UINT64 Handler(const Gate& G) { return G.low | UINT64(G.middle) << 16 | UINT64(G.high) << 32; }

EFI_VECTOR_HANDOFF_INFO gHandoff[8];
EFI_PEI_VECTOR_HANDOFF_INFO_PPI gHandoffPpi = {gHandoff};
const EFI_PEI_PPI_DESCRIPTOR gHandoffDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                   const_cast<EFI_GUID*>(&EFI_PEI_VECTOR_HANDOFF_INFO_PPI_GUID),
                                                   &gHandoffPpi};

class ExceptionSetup : public ExceptionTest {
 protected:
  // The bench's IDT with every gate pointing at 0xABCD0000 + vector, at the given limit.
  Gate* Idt(UINT16 Limit) {
    const IA32_DESCRIPTOR idtr = cpu().Idtr();
    auto* idt = reinterpret_cast<Gate*>(idtr.Base);
    for (UINT32 k = 0; k < 64; ++k) idt[k] = {UINT16(k), 0x28, 0, 0x8F, 0xABCD, 0, 0};
    cpu().SetIdtr(idtr.Base, Limit);
    return idt;
  }
  void Handoff(std::vector<std::pair<UINT32, UINT32>> Entries) {
    size_t k = 0;
    for (auto& e : Entries) gHandoff[k++] = {e.first, e.second, {}};
    gHandoff[k] = {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}};
    ASSERT_EQ(bench->Table()->InstallPpi(bench->Services(), &gHandoffDescriptor), EFI_SUCCESS);
  }
  ExceptionSetupRecord* Record() {
    const EFI_HOB_GUID_TYPE* hob = GuidHobFindFirst(&EXCEPTION_SETUP_HOB_GUID);
    if (hob == nullptr) return nullptr;
    UINT64 a = 0;
    std::memcpy(&a, hob + 1, 8);
    return reinterpret_cast<ExceptionSetupRecord*>(UINTN(a));
  }
};

// The IDT's limit bounds the vectors; every stub gate has the current CS and type 0x8E; the
// hand-off list decides which old handlers are kept, and entries past 31 are passed over.
TEST_F(ExceptionSetup, StubsForTheVectorsTheIdtHolds) {
  Handoff({{2, EFI_VECTOR_HANDOFF_DO_NOT_HOOK}, {3, EFI_VECTOR_HANDOFF_HOOK_BEFORE},
           {13, EFI_VECTOR_HANDOFF_HOOK_AFTER}, {40, EFI_VECTOR_HANDOFF_DO_NOT_HOOK}});
  cpu().SetSegments(0x38, 0x30);
  Gate* idt = Idt(0xFF);
  ExceptionHandlersInit();
  ExceptionSetupRecord* r = Record();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->VectorCount, 16u);
  EXPECT_EQ(r->DisplayLock, 1u);
  for (UINT32 k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const bool stub = k < 16 && k != 2;
    EXPECT_EQ(Handler(idt[k]), stub ? ExceptionStubAddress(k) : 0xABCD0000u + k);
    EXPECT_EQ(idt[k].selector, k < 16 ? 0x38 : 0x28);
    EXPECT_EQ(idt[k].type, stub ? 0x8E : 0x8F);
  }
  const UINT8* stub0 = reinterpret_cast<const UINT8*>(UINTN(ExceptionStubAddress(5)));
  EXPECT_EQ(stub0[0], 0x6A);
  EXPECT_EQ(stub0[1], 5);
  ReservedVectorEntry* v = r->ReservedVectors;
  EXPECT_EQ(v[3].OldHandler, 0xABCD0003u);
  EXPECT_EQ(v[13].OldHandler, 0xABCD000Du);
  EXPECT_EQ(v[13].Lock, 1u);
  EXPECT_EQ(v[13].HookAfterStub[1], 13);
  UINT64 target = 0;
  std::memcpy(&target, &v[13].HookAfterStub[5], 8);
  EXPECT_EQ(target, ExceptionHookAfterEntryAddress());
  EXPECT_EQ(v[0].Attribute, VECTOR_NOT_HANDED_OFF);
  EXPECT_EQ(v[2].Attribute, EFI_VECTOR_HANDOFF_DO_NOT_HOOK);
}

TEST_F(ExceptionSetup, AnUnknownAttributeLeavesTheIdtAlone) {
  Handoff({{3, EFI_VECTOR_HANDOFF_HOOK_BEFORE}, {4, 3}});
  Gate* idt = Idt(0x1FF);
  ExceptionHandlersInit();
  EXPECT_EQ(Record(), nullptr);
  for (UINT32 k = 0; k < 32; ++k) EXPECT_EQ(Handler(idt[k]), 0xABCD0000u + k) << k;
}

// Hook-before: the report, then back to run the old handler, which takes the error code only
// for a vector that has one. Without the set-up HOB: the banner and a stop.
TEST_F(ExceptionSetup, HookBeforeChainsWithTheErrorCodeOnlyWhereThereIsOne) {
  ExceptionContext c{};
  c.System.Rip = 0xFEC00010;
  EXPECT_EQ(ExceptionDispatch(3, &c), ExceptionAction::Stop);
  EXPECT_EQ(Take(), "!!!! X64 Exception Type - 03(#BP - Breakpoint)  CPU Apic ID - 00000000 !!!!\n");

  Handoff({{3, EFI_VECTOR_HANDOFF_HOOK_BEFORE}, {13, EFI_VECTOR_HANDOFF_HOOK_BEFORE}});
  Idt(0x1FF);
  ExceptionHandlersInit();
  struct Case {
    UINT64 vector;
    UINT64 flag;
  };
  for (const Case& k : {Case{3, 0}, Case{13, 1}}) {
    SCOPED_TRACE(k.vector);
    c = {};
    c.System.Rip = 0xFEC00010;
    EXPECT_EQ(ExceptionDispatch(k.vector, &c), ExceptionAction::Return);
    EXPECT_EQ(c.ExceptionDataFlag, k.flag);
    EXPECT_EQ(c.OldIdtHandler, 0xABCD0000u + k.vector);
    const std::string report = Take();
    EXPECT_EQ(report.rfind("!!!! Can't find image information. !!!!\n"), report.size() - 40);
  }
  c = {};
  EXPECT_EQ(ExceptionDispatch(6, &c), ExceptionAction::Stop);
  EXPECT_EQ(c.OldIdtHandler, 0u);
}

// A processor that faults again while it holds the report's lock prints without waiting.
TEST_F(ExceptionSetup, ANestedReportDoesNotWaitForItself) {
  Idt(0x1FF);
  ExceptionHandlersInit();
  ExceptionSetupRecord* r = Record();
  ASSERT_NE(r, nullptr);
  r->DisplayLock = 2;
  r->DisplayOwner = 0;  // this processor
  ExceptionContext c{};
  EXPECT_EQ(ExceptionDispatch(14, &c), ExceptionAction::Stop);
  EXPECT_NE(Take().find("#PF - Page-Fault"), std::string::npos);
  EXPECT_EQ(r->DisplayLock, 2u);  // still the outer report's
}

// Hook-after on two processors: the first pass of one sends it to the old handler through the
// vector's stub; the other waits until the first one's second pass has put its frame back and
// reported.
TEST_F(ExceptionSetup, HookAfterTiesBothPassesToOneProcessor) {
  Processors(2);
  Handoff({{13, EFI_VECTOR_HANDOFF_HOOK_AFTER}});
  Idt(0x1FF);
  const IA32_DESCRIPTOR idtr = cpu().Idtr();
  cpu().WithProcessor(1, [&] { emu::CpuModel::Current().SetIdtr(idtr.Base, idtr.Limit); });  // the APs share it
  ExceptionHandlersInit();
  ExceptionSetupRecord* r = Record();
  ASSERT_NE(r, nullptr);
  ReservedVectorEntry& v = r->ReservedVectors[13];

  ExceptionContext first{};
  first.System.Rip = 0x1234;
  first.System.Rsp = 0x8000;
  first.System.Rflags = 0x202;
  first.System.ExceptionData = 0x10;
  EXPECT_EQ(ExceptionDispatch(13, &first), ExceptionAction::Return);
  EXPECT_EQ(first.System.Rip, UINT64(UINTN(v.HookAfterStub)));
  EXPECT_EQ(first.System.Rflags, 0x2u);
  EXPECT_EQ(first.ExceptionDataFlag, 1u);
  EXPECT_EQ(first.OldIdtHandler, 0xABCD000Du);
  EXPECT_TRUE(Take().empty());

  // Processor 1 faults on the same vector meanwhile: it waits.
  std::atomic<bool> otherDone{false};
  ExceptionContext other{};
  other.System.Rip = 0x5678;
  std::thread t([&] {
    emu::CpuModel::BindThread(1);
    EXPECT_EQ(ExceptionDispatch(13, &other), ExceptionAction::Return);  // its first pass
    otherDone = true;
  });
  for (int k = 0; k < 50 && !otherDone; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(otherDone);

  ExceptionContext second{};  // back through the stub: a fresh frame
  EXPECT_EQ(ExceptionDispatch(13, &second), ExceptionAction::Stop);
  EXPECT_EQ(second.System.Rip, 0x1234u);
  EXPECT_EQ(second.System.Rsp, 0x8000u);
  EXPECT_EQ(second.System.Rflags, 0x202u);
  EXPECT_EQ(second.System.ExceptionData, 0x10u);
  t.join();
  EXPECT_TRUE(otherDone);
  EXPECT_EQ(other.System.Rip, UINT64(UINTN(v.HookAfterStub)));
  EXPECT_EQ(v.ApicId, 7u);
  const std::string report = Take();
  EXPECT_EQ(report.find("!!!! X64 Exception Type - 0D(#GP - General Protection)  CPU Apic ID - 00000000 !!!!\n"
                        "ExceptionData - 0000000000000010\nRIP  - 0000000000001234"),
            0u);
}

}  // namespace
