// The VM platform module on the bench machine: the chipset, fw_cfg, the CPU model with MTRRs,
// the bench's services table with a recording token PPI. Each scenario checks the ordered HOB
// list, the token writes, the CMOS, PCI and port 0x92 writes and the permanent memory.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emu/chipset/Chipset.h"
#include "emu/cpu/CpuModel.h"
#include "emu/fwcfg/FwCfgDevice.h"
#include "emu/pei/PeiBench.h"
#include "emu/pei/TokenRecorder.h"
#include "premem/platform/mtrr/Mtrr.h"
#include "premem/platform/mtrr/testing/MtrrOracle.h"
#include "uefi/Pi/Hob.h"
#include "uefi/Ppi/FirmwareVolumeInfo.h"
#include "uefi/Ppi/MasterBootMode.h"
#include "uefi/Ppi/MpServices.h"
#include "uefi/Protocol/StatusCode.h"

namespace {

using emu::CpuModel;
using emu::HostBridgeKind;

constexpr UINT64 GB = 0x40000000, MB = 0x100000;

std::string Hex(UINT64 v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// No NUL is appended, as a fw_cfg file has none; the module has to end the text itself.
std::vector<UINT8> Bytes(const std::string& text) { return std::vector<UINT8>(text.begin(), text.end()); }

// Packs the entries by hand at offsets 0, 8 and 16, so the tests do not lean on the module's own
// structure for the 20-byte layout.
std::vector<UINT8> E820(std::initializer_list<std::tuple<UINT64, UINT64, UINT32>> entries) {
  std::vector<UINT8> out;
  for (auto [base, length, type] : entries) {
    UINT8 e[20];
    std::memcpy(e, &base, 8);
    std::memcpy(e + 8, &length, 8);
    std::memcpy(e + 16, &type, 4);
    out.insert(out.end(), e, e + 20);
  }
  return out;
}

// NoSignature still has Xen's CPUID leaves, but its HVM block is all zeros. That separates
// detecting Xen from learning its RAM.
enum class Xen { None, Signature, NoSignature };

// One machine as the module meets it.
struct Machine {
  HostBridgeKind kind = HostBridgeKind::I440fx;
  UINT64 lowTop = 2 * GB;
  UINT64 highSize = 0;
  bool fwCfg = true;
  // Switched off when a test puts its own "etc/e820" into files.
  bool e820 = true;  // QEMU's table (RAM above 4 GB from highSize)
  bool s3 = false;   // "etc/system-states" with S3 enabled
  // 0xFE here is the resume marker.
  UINT8 cmos0f = 0;
  UINT16 cpus = 1;
  Xen xen = Xen::None;
  bool sev = false;
  // The PM block is already enabled when the module starts, as it would be when firmware ran
  // before.
  bool pmAsBefore = false;
  UINT32 fvAttributes = 0x00100000 | 0xFEFF;  // 64 KB alignment
  std::map<std::string, std::vector<UINT8>> files;
};

// The stand-in MP services PPI: StartupAllAPs runs the procedure as "the APs" once, keeps
// the MSR value it wrote there, and answers what the test says.
struct MpStandIn {
  EFI_PEI_MP_SERVICES_PPI ppi{};
  EFI_PEI_PPI_DESCRIPTOR descriptor{};
  // Also decides whether the procedure runs: any answer but success leaves the processors idle.
  EFI_STATUS answer = EFI_SUCCESS;
  int calls = 0;
  // Stays empty when the procedure did not run, which is different from a written zero.
  std::optional<UINT64> apValue;
};
// The PPI function is a plain function, so it reaches the test's record through this pointer. The
// test sets it before the callback can fire.
MpStandIn* gMp = nullptr;

EFI_STATUS EFIAPI StartupAllAPs(const EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, EFI_AP_PROCEDURE Procedure,
                                BOOLEAN SingleThread, UINTN Timeout, VOID* Argument) {
  ++gMp->calls;
  EXPECT_FALSE(SingleThread);
  EXPECT_EQ(Timeout, 0u);
  EXPECT_EQ(Argument, nullptr);
  if (gMp->answer == EFI_SUCCESS) {
    // The CPU model has one register 0x3A for both roles. It is cleared before the procedure, read
    // after it and cleared again, so a value found later can only be the boot processor's own
    // write.
    CpuModel::Current().SetMsr(0x3A, 0);
    Procedure(nullptr);
    gMp->apValue = CpuModel::Current().Msr(0x3A);
    CpuModel::Current().SetMsr(0x3A, 0);
  }
  return gMp->answer;
}

class VmPlatformInit : public ::testing::Test {
 protected:
  // The bench goes before the module is unloaded, because it holds pointers to descriptors inside
  // the module. The CPU model is shared by the whole process and is reset last.
  void TearDown() override {
    tokens_.reset();
    bench_.reset();
    fwcfg_.reset();
    chipset_.reset();
    if (module_ != nullptr) dlclose(module_);
    module_ = nullptr;
    CpuModel::Current().Reset();
  }

  // Builds the machine and loads a fresh copy of the module (its globals zero).
  void Build(const Machine& m) {
    // Lets a test build several machines in turn without state from the previous one.
    TearDown();
    machine_ = m;
    CpuModel& cpu = CpuModel::Current();
    cpu.Reset();
    // Bit 12 of EDX announces MTRRs, without which the module skips the cache setup. Bit 31 of ECX
    // announces a hypervisor and is set for the SEV machine.
    cpu.SetCpuid(1, {0x000806F8, 0, m.sev ? 0x80000000u : 0u, 1u << 12});
    // The highest extended leaf reaches the memory-encryption leaf just for the SEV machine.
    cpu.SetCpuid(0x80000000, {m.sev ? 0x8000001Fu : 0x80000008u, 0, 0, 0});
    cpu.SetCpuid(0x80000008, {40, 0, 0, 0});
    if (m.sev) {
      // EBX holds 47, the position of the encryption bit, so token 1 is expected to be 1 << 47.
      cpu.SetCpuid(0x8000001F, {0x0000000B, 47, 0, 0});
      cpu.SetMsr(0xC0010131, 1);
    }
    // Eight variable ranges, with fixed ranges and write-combining supported; CacheMap reads the
    // same eight pairs back.
    cpu.SetMsr(MSR_IA32_MTRRCAP, 0x508);
    if (m.xen != Xen::None) {
      // Placed at the second candidate leaf, so the module has to step past 0x40000000 to find it.
      cpu.SetCpuid(0x40000100, {0x40000105, 0x566E6558, 0x65584D4D, 0x4D4D566E});
      cpu.SetCpuid(0x40000101, {0x0004000D, 0, 0, 0});
      // Two hypercall pages, registered through MSR 0x40000000; the scenario test looks for writes
      // to that number.
      cpu.SetCpuid(0x40000102, {2, 0x40000000, 0, 0});
    }
    chipset_ = std::make_unique<emu::VmChipset>(m.kind);
    chipset_->SetMemory(m.lowTop, m.highSize);
    chipset_->Cmos()[0x0F] = m.cmos0f;
    if (m.pmAsBefore) chipset_->EnablePmAsBefore();
    if (m.fwCfg) {
      fwcfg_ = std::make_unique<emu::FwCfgDevice>();
      fwcfg_->SetCpuCount(m.cpus);
      if (m.e820) {
        // The entries below 4 GB are there to be ignored: the module takes low RAM from the CMOS,
        // and a HOB from one of these would show as an extra line.
        std::vector<UINT8> e = E820({{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {MB, m.lowTop - MB, 1}});
        if (m.highSize != 0) {
          std::vector<UINT8> high = E820({{4 * GB, m.highSize, 1}});
          e.insert(e.end(), high.begin(), high.end());
        }
        fwcfg_->AddFile("etc/e820", e);
      }
      // Six bytes, with the S3 flag in the top bit of byte 3.
      if (m.s3) fwcfg_->AddFile("etc/system-states", {0x80, 0, 0, 0x80, 0, 0x80});
      for (const auto& [name, bytes] : m.files) fwcfg_->AddFile(name, bytes);
    }
    // Fixed ranges: the S3 store page (junk, to see it cleared), the driver-stage volume's
    // header with 64 KB alignment, and Xen's HVM block with its E820 table.
    std::memset(store_, 0xA5, sizeof(store_));
    cpu.MapPhysical(0x806000, sizeof(store_), store_);
    std::memset(fvHeader_, 0, sizeof(fvHeader_));
    // The attributes belong at 0x2C of the volume header. The rest stays zero, as the module reads
    // nothing else there.
    std::memcpy(fvHeader_ + 0x2C, &m.fvAttributes, 4);
    cpu.MapPhysical(0x900000, sizeof(fvHeader_), fvHeader_);
    if (m.xen != Xen::None) {
      std::memset(xenBlock_, 0, sizeof(xenBlock_));
      // Eleven bytes, so the NUL that the module compares as well is copied.
      if (m.xen == Xen::Signature) std::memcpy(xenBlock_, "XenHVMQARV", 11);
      const UINT64 table = 0x2000;
      const UINT32 count = 3;
      std::memcpy(xenBlock_ + 0x1C, &table, 8);
      std::memcpy(xenBlock_ + 0x24, &count, 4);
      cpu.MapPhysical(0x1000, sizeof(xenBlock_), xenBlock_);
      xenE820_ = E820({{0, 0x9F000, 1}, {0xF0000, 0x10000, 2}, {MB, m.lowTop - MB, 1}});
      // Filled up with zero entries to the module's limit of 128. Their type is 0, not RAM, so
      // they add nothing, and a read past the limit leaves the mapped range.
      xenE820_.resize(128 * 20);
      cpu.MapPhysical(0x2000, xenE820_.size(), xenE820_.data());
    }
    bench_ = std::make_unique<emu::PeiBench>(2 * MB);
    bench_->Migrate();
    // Token number to width in bytes and starting value. The defaults that matter are 32 GB for
    // token 9, one processor for 16 and 50000 for 17. Writes of another width are recorded as
    // refused, which Enter checks.
    tokens_ = std::make_unique<emu::TokenRecorder>(std::map<UINTN, emu::TokenRecorder::Token>{
        {1, {8, 0}},  {2, {1, 0}},  {3, {2, 0}},  {4, {8, 0}},  {5, {8, 0}},  {6, {8, 0}},
        {7, {8, 0}},  {8, {8, 0}},  {9, {8, 0x800000000}},      {10, {8, 0}}, {11, {8, 0}},
        {12, {1, 0}}, {13, {1, 0}}, {14, {1, 0}}, {15, {4, 0}}, {16, {4, 1}}, {17, {4, 50000}}});
    ASSERT_EQ(tokens_->Install(*bench_), EFI_SUCCESS);
    // A copy of its own each time: a library the loader keeps gives its old globals back.
    static int loads = 0;
    // The process ID and a counter make the name unique across test processes and across loads in
    // one process.
    const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                       ("VmPlatformInit-" + std::to_string(getpid()) + "-" + std::to_string(++loads) + ".so");
    std::filesystem::copy_file(FW_IMAGE_DIR "/VmPlatformInit.so", copy, std::filesystem::copy_options::overwrite_existing);
    module_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The loaded library stays mapped after its file is gone, so nothing is left behind even when
    // a later check fails.
    std::filesystem::remove(copy);
    ASSERT_NE(module_, nullptr) << dlerror();
    // Dropped last, so the records hold what the module does and not the setup above.
    chipset_->ClearRecord();
    cpu.ClearEvents();
  }

  // Runs the entry point and then makes the checks common to the tests: no chipset or fw_cfg
  // fault, no token write of the wrong width, no access to unmapped memory.
  EFI_STATUS Enter() {
    auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(dlsym(module_, "efi_main"));
    EFI_STATUS s = entry(nullptr, bench_->Services());
    EXPECT_TRUE(chipset_->Faults().empty()) << chipset_->Faults()[0];
    EXPECT_TRUE(tokens_->Refused().empty()) << "token " << tokens_->Refused()[0].Number << " of width "
                                            << tokens_->Refused()[0].Width;
    if (fwcfg_) {
      EXPECT_TRUE(fwcfg_->Faults().empty());
    }
    EXPECT_TRUE(CpuModel::Current().PhysicalMisses().empty());
    // Interrupts are off on entry here, so a configuration access that switched them on, and did
    // not restore them, shows up.
    EXPECT_FALSE(CpuModel::Current().InterruptFlag());
    return s;
  }

  // Allocations come from host memory and differ from run to run. Address prints those inside the
  // bench as "*", so the expected strings can be fixed text.
  bool InBench(UINT64 a) const {
    return a >= bench_->HobList()->EfiMemoryBottom && a < bench_->HobList()->EfiMemoryTop;
  }
  std::string Address(UINT64 a) const { return InBench(a) ? "*" : Hex(a); }

  // The HOBs the module built, one line each (pool HOBs left out).
  std::vector<std::string> Hobs() const {
    static const std::map<UINT32, std::string> kResources = {
        {EFI_RESOURCE_SYSTEM_MEMORY, "ram"}, {EFI_RESOURCE_MEMORY_MAPPED_IO, "mmio"},
        {EFI_RESOURCE_MEMORY_RESERVED, "resv"}, {EFI_RESOURCE_IO, "io"}};
    static const std::map<UINT32, UINT32> kAttributes = {
        {EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07}, {EFI_RESOURCE_MEMORY_MAPPED_IO, 0x407},
        {EFI_RESOURCE_MEMORY_RESERVED, 0x407}, {EFI_RESOURCE_IO, 3}};
    static const std::map<UINT32, std::string> kTypes = {
        {EfiACPIMemoryNVS, "nvs"}, {EfiBootServicesData, "bsdata"}, {EfiReservedMemoryType, "reserved"},
        {EfiRuntimeServicesData, "rtdata"}};
    std::vector<std::string> out;
    const auto* h = reinterpret_cast<const UINT8*>(bench_->HobList());
    for (;;) {
      auto* g = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(h);
      if (g->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
      std::string line;
      switch (g->HobType) {
        case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: {
          auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
          line = kResources.at(r->ResourceType) + " " + Hex(r->PhysicalStart) + "+" + Hex(r->ResourceLength);
          // Attributes and owner are printed just when they differ from the expected ones. This
          // keeps the scenario lists short, yet a wrong value still breaks the comparison.
          if (r->ResourceAttribute != kAttributes.at(r->ResourceType) || !(r->Owner == EFI_GUID{}))
            line += " attributes " + Hex(r->ResourceAttribute);
          break;
        }
        case EFI_HOB_TYPE_MEMORY_ALLOCATION: {
          auto& a = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h)->AllocDescriptor;
          line = "alloc " + kTypes.at(a.MemoryType) + " " + Address(a.MemoryBaseAddress) + "+" + Hex(a.MemoryLength);
          if (!(a.Name == EFI_GUID{})) line += " named";
          break;
        }
        case EFI_HOB_TYPE_FV: {
          auto* f = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(h);
          line = "fv " + Hex(f->BaseAddress) + "+" + Hex(f->Length);
          break;
        }
        case EFI_HOB_TYPE_CPU: {
          auto* c = reinterpret_cast<const EFI_HOB_CPU*>(h);
          line = "cpu " + std::to_string(c->SizeOfMemorySpace) + " " + std::to_string(c->SizeOfIoSpace);
          for (UINT8 b : c->Reserved)
            if (b != 0) line += " reserved-not-zero";
          break;
        }
        case EFI_HOB_TYPE_GUID_EXTENSION: {
          auto* e = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
          const UINT8* data = h + sizeof(EFI_HOB_GUID_TYPE);
          const size_t size = g->HobLength - sizeof(EFI_HOB_GUID_TYPE);
          if (e->Name.Data1 == 0x4c19049f) {
            // Type and page count in turn, as plain numbers, so a change to the module's table has
            // to be repeated here on purpose.
            static const UINT32 kPages[16] = {10, 4, 9, 8, 0, 4, 6, 0x24, 5, 0x30, 3, 0x180, 4, 0xF00, 15, 0};
            line = size == 64 && std::memcmp(data, kPages, 64) == 0 ? "pages" : "pages?";
          } else if (e->Name.Data1 == 0xd3b46f3b) {
            UINT64 area;
            UINT16 major, minor;
            // Offsets 0, 16 and 18 are the layout of the module's Xen data; the version prints as
            // "4.13".
            std::memcpy(&area, data, 8);
            std::memcpy(&major, data + 16, 2);
            std::memcpy(&minor, data + 18, 2);
            line = "xen " + Address(area) + " " + std::to_string(major) + "." + std::to_string(minor);
          } else {
            line = "guid " + Hex(e->Name.Data1);
          }
          break;
        }
        case EFI_HOB_TYPE_HANDOFF:
        case EFI_HOB_TYPE_MEMORY_POOL:
          break;
        default:
          line = "type " + Hex(g->HobType);
      }
      if (!line.empty()) out.push_back(line);
      // Steps by the length in the header, so the walk also passes HOBs it does not know; those
      // were printed as "type".
      h += g->HobLength;
    }
    return out;
  }

  // Writes in the order they were made, as number=value. Scenarios therefore fix the order of
  // token writes as well as the values; 11 is masked when it lies in the bench.
  std::string TokenWrites() const {
    std::string out;
    for (const emu::TokenWrite& w : tokens_->Writes())
      out += (out.empty() ? "" : " ") + std::to_string(w.Number) + "=" +
             (w.Number == 11 && InBench(w.Value) ? "*" : Hex(w.Value));
    return out;
  }
  // One write reads device.function:register/width=value, so "1.3:40/4=0xb001" is a 4-byte write
  // of register 0x40.
  std::string PciWrites() const {
    std::string out;
    for (const emu::ConfigWriteRecord& w : chipset_->ConfigWrites()) {
      char text[48];
      std::snprintf(text, sizeof(text), "%s%u.%u:%02x/%u=%s", out.empty() ? "" : " ", w.Device, w.Function, w.Register,
                    w.Width, Hex(w.Value).c_str());
      out += text;
    }
    return out;
  }
  bool PpiInstalled(const EFI_GUID& guid) const {
    for (const EFI_PEI_PPI_DESCRIPTOR* d : bench_->Ppis())
      if (*d->Guid == guid) return true;
    return false;
  }
  // The cache type of every address from the MSRs the module left.
  std::vector<mtrroracle::Span> CacheMap() const {
    mtrroracle::MsrImage m;
    // The same 40 bits that the CPUID leaf reports in Build.
    m.Width = 40;
    CpuModel& cpu = CpuModel::Current();
    m.DefType = cpu.Msr(MSR_IA32_MTRR_DEF_TYPE);
    for (UINT32 k = 0; k < 11; ++k) m.Fixed[k] = cpu.Msr(kMtrrFixedRanges[k].Msr);
    // Base and mask registers alternate, so pair n sits at offsets 2n and 2n + 1.
    for (UINT32 n = 0; n < 8; ++n)
      m.Variable.push_back({cpu.Msr(MSR_IA32_MTRR_PHYSBASE0 + 2 * n), cpu.Msr(MSR_IA32_MTRR_PHYSBASE0 + 2 * n + 1)});
    return m.Map();
  }

  Machine machine_;
  std::unique_ptr<emu::VmChipset> chipset_;
  std::unique_ptr<emu::FwCfgDevice> fwcfg_;
  std::unique_ptr<emu::PeiBench> bench_;
  std::unique_ptr<emu::TokenRecorder> tokens_;
  void* module_ = nullptr;
  // These buffers stand in for physical memory and are read by the module during Enter, so they
  // live as long as the fixture.
  alignas(8) UINT8 store_[0x1000];
  alignas(8) UINT8 fvHeader_[0x48];
  // Ends right after the entry count: 0x24 + 4 = 0x28, the length the module maps.
  alignas(8) UINT8 xenBlock_[0x28];
  std::vector<UINT8> xenE820_;
};

// The normal-boot tail every non-Xen i440FX machine shares after its RAM.
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const std::vector<std::string> kVolumes = {"alloc rtdata *+0x84000", "alloc bsdata 0x820000+0xe0000",
                                           "fv 0x900000+0xa00000", "alloc bsdata 0x900000+0xa00000", "pages",
                                           "mmio 0xa0000+0x60000"};
// With S3 supported the pre-memory volume becomes NVS, as a resume needs it again; the
// driver-stage volume stays boot-services data.
const std::vector<std::string> kVolumesS3 = {"alloc rtdata *+0x84000", "alloc nvs 0x820000+0xe0000",
                                             "fv 0x900000+0xa00000", "alloc bsdata 0x900000+0xa00000", "pages",
                                             "mmio 0xa0000+0x60000"};
const std::vector<std::string> kLegacyMmio = {"mmio 0xfec00000+0x1000", "mmio 0xfed00000+0x400",
                                              "mmio 0xfee00000+0x100000"};
// The base written is 0xB000. Bit 0 of 0xb001 comes from the register itself, because the module
// keeps the low six bits it read.
const std::string kPiix4Enable = "1.3:40/4=0xb001 1.3:04/1=0x1 1.3:80/1=0x1";
const std::string kIch9Enable = "31.0:40/4=0x600 31.0:04/1=0x1 31.0:44/1=0x80";
// Expected on Q35 whether or not the PM block was enabled before. The zero write first switches
// PCIEXBAR off while its base changes.
const std::string kQ35Always = "31.0:f0/4=0xfed1c001 0.0:60/4=0x0 0.0:64/4=0x0 0.0:60/4=0x80000001";

struct Scenario {
  const char* name;
  Machine machine;
  std::vector<std::string> hobs;
  std::string tokens;
  std::string pci;
  // The base and size given to InstallPeiMemory. For 36 bits the size is 0x4042000, so the base is
  // the low top minus that; with S3 the reservation is taken off the top first.
  std::vector<emu::PeiMemoryRecord> peiMemory;
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
};

Machine With(std::function<void(Machine&)> f) {
  Machine m;
  f(m);
  return m;
}

TEST_F(VmPlatformInit, ScenariosOnTheBenchMachine) {
  // The S3 cases use two processors: 2 * 0x8000 + 0x80000 = 0x90000 bytes are reserved at
  // 0x7FF70000. A normal boot puts its memory below that at 0x7BF2E000, and a resume runs inside
  // it.
  const std::vector<Scenario> scenarios = {
      {"i440FX 2 GB", {},
       Join({{"ram 0x0+0xa0000", "ram 0x100000+0x7ff00000", "alloc bsdata 0x806000+0x1000"}, kVolumes,
             {"mmio 0x80000000+0x7c000000"}, kLegacyMmio, {"io 0xc000+0x4000", "cpu 36 16"}}),
       "8=0x800000000 9=0x800000000 16=0x1 17=0xffffffff 11=* 6=0x80000000 7=0x7c000000 4=0xc000 5=0x4000 3=0x1237",
       kPiix4Enable, {{0x7BFBE000, 0x4042000}}},
      {"i440FX 6 GB", With([](Machine& m) { m.lowTop = 3 * GB, m.highSize = 3 * GB, m.cpus = 4; }),
       Join({{"ram 0x0+0xa0000", "ram 0x100000+0xbff00000", "ram 0x100000000+0xc0000000",
              "alloc bsdata 0x806000+0x1000"},
             kVolumes, {"mmio 0xc0000000+0x3c000000"}, kLegacyMmio, {"io 0xc000+0x4000", "cpu 36 16"}}),
       "8=0x800000000 9=0x800000000 16=0x4 17=0xffffffff 11=* 6=0xc0000000 7=0x3c000000 4=0xc000 5=0x4000 3=0x1237",
       kPiix4Enable, {{0xBBFBE000, 0x4042000}}},
      {"Q35 2 GB", With([](Machine& m) { m.kind = HostBridgeKind::Q35; }),
       Join({{"ram 0x0+0xa0000", "ram 0x100000+0x7ff00000", "alloc bsdata 0x806000+0x1000"}, kVolumes,
             {"mmio 0x90000000+0x6c000000", "mmio 0xfec00000+0x1000", "mmio 0xfed00000+0x400",
              "mmio 0xfed1c000+0x4000", "resv 0x80000000+0x10000000", "alloc reserved 0x80000000+0x10000000",
              "mmio 0xfee00000+0x100000", "io 0x6000+0xa000", "cpu 36 16"}}),
       "8=0x800000000 9=0x800000000 16=0x1 17=0xffffffff 11=* 6=0x90000000 7=0x6c000000 4=0x6000 5=0xa000 3=0x29c0",
       kIch9Enable + " " + kQ35Always, {{0x7BFBE000, 0x4042000}}},
      {"fw_cfg absent, 1 GB", With([](Machine& m) { m.fwCfg = false, m.lowTop = GB; }),
       Join({{"ram 0x0+0xa0000", "ram 0x100000+0x3ff00000", "alloc bsdata 0x806000+0x1000"}, kVolumes,
             {"mmio 0x80000000+0x7c000000"}, kLegacyMmio, {"io 0xc000+0x4000", "cpu 36 16"}}),
       "8=0x800000000 9=0x800000000 11=* 6=0x80000000 7=0x7c000000 4=0xc000 5=0x4000 3=0x1237", kPiix4Enable,
       {{0x3BFBE000, 0x4042000}}},
      {"S3 on a normal boot", With([](Machine& m) { m.s3 = true, m.cpus = 2; }),
       Join({{"ram 0x0+0xa0000", "ram 0x100000+0x7ff00000", "alloc nvs 0x7ff70000+0x90000",
              "alloc nvs 0x810000+0x10000", "alloc nvs 0x807000+0x1000", "alloc nvs 0x800000+0x6000",
              "alloc nvs 0x806000+0x1000"},
             kVolumesS3, {"mmio 0x80000000+0x7c000000"}, kLegacyMmio, {"io 0xc000+0x4000", "cpu 36 16"}}),
       "14=0x1 8=0x800000000 9=0x800000000 16=0x2 17=0xffffffff 11=* 6=0x80000000 7=0x7c000000 4=0xc000 5=0x4000 "
       "3=0x1237",
       kPiix4Enable, {{0x7BF2E000, 0x4042000}}},
      {"S3 resume", With([](Machine& m) { m.s3 = true, m.cpus = 2, m.cmos0f = 0xFE, m.pmAsBefore = true; }),
       {"ram 0x0+0xa0000", "cpu 36 16"}, "14=0x1 16=0x2 17=0xffffffff 3=0x1237", "", {{0x7FF70000, 0x90000}},
       BOOT_ON_S3_RESUME},
      {"resume marker without S3 support", With([](Machine& m) { m.cmos0f = 0xFE; }),
       Join({{"ram 0x0+0xa0000", "ram 0x100000+0x7ff00000", "alloc bsdata 0x806000+0x1000"}, kVolumes,
             {"mmio 0x80000000+0x7c000000"}, kLegacyMmio, {"io 0xc000+0x4000", "cpu 36 16"}}),
       "8=0x800000000 9=0x800000000 16=0x1 17=0xffffffff 11=* 6=0x80000000 7=0x7c000000 4=0xc000 5=0x4000 3=0x1237",
       kPiix4Enable, {{0x7BFBE000, 0x4042000}}},
      {"Xen with the HVM signature", With([](Machine& m) { m.fwCfg = false, m.xen = Xen::Signature; }),
       Join({{"ram 0x0+0x9f000", "ram 0x100000+0x7ff00000", "alloc bsdata 0x806000+0x1000", "alloc bsdata *+0x2000",
              "xen * 4.13", "resv 0xfc000000+0x1000000"},
             kVolumes, {"io 0xc000+0x4000", "cpu 36 16"}}),
       "8=0x800000000 9=0x800000000 12=0x1 11=* 4=0xc000 5=0x4000 3=0x1237", kPiix4Enable, {{0x7BFBE000, 0x4042000}}},
      {"Xen without the HVM signature", With([](Machine& m) { m.fwCfg = false, m.xen = Xen::NoSignature; }),
       Join({{"alloc bsdata 0x806000+0x1000", "alloc bsdata *+0x2000", "xen * 4.13", "resv 0xfc000000+0x1000000"},
             kVolumes, {"io 0xc000+0x4000", "cpu 36 16"}}),
       "8=0x800000000 9=0x800000000 12=0x1 11=* 4=0xc000 5=0x4000 3=0x1237", kPiix4Enable, {{0x7BFBE000, 0x4042000}}},
      {"SEV active", With([](Machine& m) { m.sev = true; }),
       Join({{"ram 0x0+0xa0000", "ram 0x100000+0x7ff00000", "alloc bsdata 0x806000+0x1000"}, kVolumes,
             {"mmio 0x80000000+0x7c000000"}, kLegacyMmio, {"io 0xc000+0x4000", "cpu 36 16"}}),
       "8=0x800000000 9=0x800000000 16=0x1 17=0xffffffff 11=* 6=0x80000000 7=0x7c000000 4=0xc000 5=0x4000 "
       "1=0x800000000000 15=0x4 3=0x1237",
       kPiix4Enable, {{0x7BFBE000, 0x4042000}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Build(s.machine);
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    EXPECT_EQ(Hobs(), s.hobs);
    EXPECT_EQ(TokenWrites(), s.tokens);
    EXPECT_EQ(PciWrites(), s.pci);
    EXPECT_EQ(bench_->PeiMemory(), s.peiMemory);
    EXPECT_EQ(bench_->HobList()->BootMode, s.bootMode);
    // The master boot-mode PPI right after the boot mode is set: next to the token PPI, no
    // interface.
    ASSERT_GE(bench_->Ppis().size(), 2u);
    EXPECT_EQ(*bench_->Ppis()[1]->Guid, EFI_PEI_MASTER_BOOT_MODE_PPI_GUID);
    // The PPI flag together with the end-of-list flag.
    EXPECT_EQ(bench_->Ppis()[1]->Flags, 0x80000010u);
    EXPECT_EQ(bench_->Ppis()[1]->Ppi, nullptr);
    const bool resume = s.bootMode == BOOT_ON_S3_RESUME;
    // The driver-stage volume is announced on normal boots; a resume does not go on to that stage.
    EXPECT_EQ(PpiInstalled(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID), !resume);
    // The resume marker is consumed on every boot; port 0x92's fast A20 bit set.
    EXPECT_EQ(chipset_->CmosWrites(), (std::vector<std::pair<UINT8, UINT8>>{{0x0F, 0}}));
    EXPECT_EQ(chipset_->Port92Writes(), std::vector<UINT8>{0x02});
    // The S3 store page is cleared off the resume path only.
    EXPECT_EQ(store_[0] == 0 && store_[0xFFF] == 0, !resume);
    // Holds on a resume as well, where the module writes no PCI register, because that machine
    // starts with the block enabled.
    EXPECT_NE(chipset_->PmBase(), 0);
    if (s.machine.xen != Xen::None) {
      // Both hypercall pages registered at their address + index.
      std::vector<UINT64> registered;
      for (const emu::CpuEvent& e : CpuModel::Current().Events())
        if (e.Op == emu::CpuOp::MsrWrite && e.Target == 0x40000000) registered.push_back(e.Value);
      // The MSR has to be written once for each page; the second value is one page further plus
      // the index 1.
      ASSERT_EQ(registered.size(), 2u);
      EXPECT_TRUE(InBench(registered[0]));
      EXPECT_EQ(registered[1], registered[0] + 0x1000 + 1);
    } else {
      const UINT64 low = s.machine.lowTop;
      // Type 6 is write-back and 0 uncacheable. The map is checked off Xen, where the module sets
      // up the whole address space and not just the listed RAM.
      EXPECT_EQ(CacheMap(), (std::vector<mtrroracle::Span>{{0, 0xA0000, 6},
                                                            {0xA0000, MB, 0},
                                                            {MB, low, 6},
                                                            {low, 4 * GB, 0},
                                                            {4 * GB, UINT64(1) << 40, 6}}));
    }
  }
}

// The aperture file's text and its rounding, and the address width from the top.
TEST_F(VmPlatformInit, ApertureAndWidth) {
  struct Case {
    const char* name;
    std::optional<std::string> aperture;  // "opt/qarv/X-PciMmio64Mb"
    UINT64 highSize;                      // RAM above 4 GB (e820)
    std::optional<UINT64> reservedEnd;    // "etc/reserved-memory-end"
    // Empty means the module must not write token 8, which is the case when the aperture is
    // disabled.
    std::optional<UINT64> base;           // token 8, when written
    UINT64 size;                          // token 9
    UINT8 width;
  };
  // Seven digits, traced: 9999999 MB round up to 9766 GB, the next lower power of two is 8192 GB,
  // so the base is 0x80000000000. The top, 17958 GB, lies above 2^44, which makes the width 45.
  const Case cases[] = {
      {"the digit 0 disables it", "0", 0, std::nullopt, std::nullopt, 0, 36},
      {"32 GB over 6 GB of RAM", "32768", 2 * GB, std::nullopt, 32 * GB, 32 * GB, 36},
      {"32 GB over 40 GB of RAM", "32768", 36 * GB, std::nullopt, 64 * GB, 32 * GB, 37},
      {"no file: the token's default", std::nullopt, 2 * GB, std::nullopt, 32 * GB, 32 * GB, 36},
      {"blanks, tabs and zeros skipped, 7 MB rounds to 1 GB", " \t007", 0, std::nullopt, 4 * GB, GB, 36},
      {"digits up to the first other character", "1536MB", 0, std::nullopt, 4 * GB, 2 * GB, 36},
      {"an empty number is 0", " \tx", 0, std::nullopt, std::nullopt, 0, 36},
      {"seven digits", "9999999", 0, std::nullopt, 0x80000000000, 0x98980000000, 45},
      {"over 7 bytes: the default stays", "00032768", 0, std::nullopt, 32 * GB, 32 * GB, 36},
      {"7 bytes end the number", "1024000", 0, std::nullopt, 512 * GB, 1000 * GB, 41},
      {"reserved memory end moves the base", "32768", 0, 33 * GB, 64 * GB, 32 * GB, 37},
      {"a top of exactly 2^36", "0", 60 * GB, std::nullopt, std::nullopt, 0, 36},
      {"one byte past 2^36", "0", 60 * GB + 4096, std::nullopt, std::nullopt, 0, 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.highSize = c.highSize;
    if (c.aperture) m.files["opt/qarv/X-PciMmio64Mb"] = Bytes(*c.aperture);
    if (c.reservedEnd) {
      std::vector<UINT8> end(8);
      std::memcpy(end.data(), &*c.reservedEnd, 8);
      m.files["etc/reserved-memory-end"] = end;
    }
    Build(m);
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    // Gathered from the writes and not from the stored value, because a token left alone and a
    // token set to 0 look the same in the database.
    std::optional<UINT64> base;
    for (const emu::TokenWrite& w : tokens_->Writes())
      if (w.Number == 8) base = w.Value;
    EXPECT_EQ(base, c.base);
    // The stored value is right here: where the module keeps the default, this still reads 32 GB.
    EXPECT_EQ(tokens_->Value(9), c.size);
    const std::vector<std::string> hobs = Hobs();
    EXPECT_EQ(hobs.back(), "cpu " + std::to_string(c.width) + " 16");
  }
}

// fw_cfg files of another shape than stated change nothing but their own effect.
TEST_F(VmPlatformInit, BadFwCfgFilesTakeTheDefault) {
  Machine m;
  // 61 GB above 4 GB end at 65 GB, just past 2^36. If the CMOS fallback failed, the width would
  // drop back to 36.
  m.highSize = 61 * GB;
  m.e820 = false;
  m.files["etc/e820"] = std::vector<UINT8>(21, 0);  // not a multiple of 20: the CMOS size
  // A well-formed file that switches the aperture off, so the width follows from RAM alone.
  m.files["opt/qarv/X-PciMmio64Mb"] = Bytes("0");
  m.files["opt/qarv/PcdSetNxForStack"] = Bytes("yes");
  // The one flag file here that does decode: a line ending after the digit is accepted, and token
  // 13 becomes 1.
  m.files["opt/qarv/PcdPropertiesTableEnable"] = Bytes("1\r\n");
  m.files["etc/system-states"] = {0x80, 0, 0, 0x80, 0};  // 5 bytes: no S3
  m.files["etc/msr_feature_control"] = {1, 2, 3, 4};     // 4 bytes: no notification
  Build(m);
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  const std::vector<std::string> hobs = Hobs();
  EXPECT_EQ(hobs[2], "ram 0x100000000+0xf40000000") << "RAM above 4 GB from the CMOS";
  EXPECT_EQ(hobs.back(), "cpu 37 16");
  EXPECT_EQ(tokens_->Value(13), 1u);
  // Neither the unreadable flag file nor the short system-states file may lead to a write, not
  // even one of the default.
  for (const emu::TokenWrite& w : tokens_->Writes()) EXPECT_TRUE(w.Number != 2 && w.Number != 14) << w.Number;
  // Boot-services data and not NVS is the visible sign that S3 stayed off.
  EXPECT_EQ(hobs[3], "alloc bsdata 0x806000+0x1000");
  // 37 bits need 128 + 1 page-table pages: 0x81000 + 0x4001000 = 0x4082000, taken from the end of
  // 2 GB.
  EXPECT_EQ(bench_->PeiMemory()[0], (emu::PeiMemoryRecord{0x7BF7E000, 0x4082000})) << "the cap of width 37";
}

// PM I/O is enabled only when the enable bit is clear; Q35's RCBA and PCIEXBAR are written
// in any case.
TEST_F(VmPlatformInit, PmEnableOnlyWhenTheBitIsClear) {
  for (HostBridgeKind kind : {HostBridgeKind::I440fx, HostBridgeKind::Q35, HostBridgeKind::Other}) {
    for (bool before : {false, true}) {
      SCOPED_TRACE(testing::Message() << int(kind) << (before ? " enabled before" : " clear"));
      Machine m;
      m.kind = kind;
      m.pmAsBefore = before;
      Build(m);
      ASSERT_EQ(Enter(), EFI_SUCCESS);
      // Stays empty for an unknown host bridge and for an i440FX that was enabled before: no
      // configuration write is expected there.
      std::string expected;
      if (kind == HostBridgeKind::I440fx && !before) expected = kPiix4Enable;
      if (kind == HostBridgeKind::Q35) expected = before ? kQ35Always : kIch9Enable + " " + kQ35Always;
      EXPECT_EQ(PciWrites(), expected);
      EXPECT_EQ(chipset_->PmBase(), kind == HostBridgeKind::Other ? 0 : kind == HostBridgeKind::Q35 ? 0x600 : 0xB000);
      bool token3 = false;
      for (const emu::TokenWrite& w : tokens_->Writes()) token3 |= w.Number == 3;
      // The host bridge token is written even when the block was already enabled; an unknown
      // bridge leaves it alone.
      EXPECT_EQ(token3, kind != HostBridgeKind::Other);
    }
  }
}

// 0xCF8 is given back as it was around every configuration access, with interrupts off.
TEST_F(VmPlatformInit, ConfigurationAccessRestoresTheAddressPort) {
  Machine m;
  m.kind = HostBridgeKind::Q35;
  Build(m);
  CpuModel& cpu = CpuModel::Current();
  // A value the module would not write itself, so that finding it again proves a restore.
  cpu.Out(0xCF8, 4, 0x80001234);
  cpu.SetInterruptFlag(true);
  cpu.ClearEvents();
  // Called directly because Enter expects interrupts to be off afterwards, while this test turns
  // them on first.
  auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(dlsym(module_, "efi_main"));
  ASSERT_EQ(entry(nullptr, bench_->Services()), EFI_SUCCESS);
  EXPECT_TRUE(chipset_->Faults().empty()) << chipset_->Faults()[0];
  EXPECT_TRUE(cpu.InterruptFlag());
  EXPECT_EQ(cpu.In(0xCF8, 4), 0x80001234u);
  // Every data access sits between an address write and the restore.
  int open = 0, accesses = 0;
  for (const emu::CpuEvent& e : cpu.Events()) {
    // Follows the address port: another value opens an access, the marker value closes it. A data
    // access while closed would have used the earlier owner's address.
    if (e.Op == emu::CpuOp::Out && e.Target == 0xCF8) open = e.Value == 0x80001234 ? 0 : 1;
    if ((e.Op == emu::CpuOp::In || e.Op == emu::CpuOp::Out) && e.Target >= 0xCFC && e.Target <= 0xCFF) {
      EXPECT_EQ(open, 1);
      ++accesses;
    }
  }
  // Keeps the loop from passing with nothing to check.
  EXPECT_GT(accesses, 10);
}

// The feature-control MSR through the MP services PPI, whether the PPI comes first or later.
TEST_F(VmPlatformInit, FeatureControlOnEveryProcessor) {
  struct Case {
    bool ppiFirst;
    EFI_STATUS answer;
    std::optional<UINT64> ap;
    UINT64 bsp;
  };
  // The last two rows separate the errors: without other processors the boot processor still gets
  // the value, while a real failure leaves its register at 0.
  const Case cases[] = {
      {true, EFI_SUCCESS, 0x5, 0x5},
      {false, EFI_SUCCESS, 0x5, 0x5},
      {false, EFI_NOT_STARTED, std::nullopt, 0x5},
      {true, EFI_DEVICE_ERROR, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ppiFirst << " " << c.answer);
    Machine m;
    // Eight bytes, low byte first: the value 5. Another length would mean no notification at all.
    m.files["etc/msr_feature_control"] = {5, 0, 0, 0, 0, 0, 0, 0};
    Build(m);
    MpStandIn mp;
    gMp = &mp;
    mp.answer = c.answer;
    mp.ppi.StartupAllAPs = StartupAllAPs;
    mp.descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                     const_cast<EFI_GUID*>(&EFI_PEI_MP_SERVICES_PPI_GUID), &mp.ppi};
    if (c.ppiFirst) {
      ASSERT_EQ(bench_->Table()->InstallPpi(bench_->Services(), &mp.descriptor), EFI_SUCCESS);
    }
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    // With the PPI in place the callback runs inside the entry point. Otherwise it has to wait,
    // and the installation below sets it off.
    EXPECT_EQ(mp.calls, c.ppiFirst ? 1 : 0) << "fired only once the PPI is there";
    if (!c.ppiFirst) {
      ASSERT_EQ(bench_->Table()->InstallPpi(bench_->Services(), &mp.descriptor), EFI_SUCCESS);
    }
    EXPECT_EQ(mp.calls, 1);
    EXPECT_EQ(mp.apValue, c.ap);
    EXPECT_EQ(CpuModel::Current().Msr(0x3A), c.bsp);
    // The record goes out of scope here, so the pointer must not outlive it.
    gMp = nullptr;
  }
}

// A low top that leaves no room above 0x1300000 (with the S3 reservation) installs no memory
// and reports the error instead of a wrapped size.
TEST_F(VmPlatformInit, LowTopWithoutRoomStops) {
  struct Case {
    UINT64 lowTop;
    bool s3;
  };
  // The first value is the exact limit and must fail too. The second is the least the CMOS can
  // express. The third would do without S3, but one processor's reservation of 0x88000 raises the
  // limit to 0x1388000.
  for (const Case& c : {Case{0x1300000, false}, Case{0x1000000, false}, Case{0x1380000, true}}) {
    SCOPED_TRACE(Hex(c.lowTop));
    Machine m;
    m.lowTop = c.lowTop;
    m.s3 = c.s3;
    Build(m);
    EXPECT_EQ(Enter(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(bench_->PeiMemory().empty());
    ASSERT_EQ(bench_->StatusCodes().size(), 1u);
    EXPECT_EQ(bench_->StatusCodes()[0].Type, EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED);
    EXPECT_EQ(bench_->StatusCodes()[0].Value, 0x0005100Au);
    // The check comes before the first HOB, so stopping leaves no half-finished description.
    EXPECT_TRUE(Hobs().empty());
  }
}

// Failed HOB creations are skipped, one at a time, and nothing else changes.
TEST_F(VmPlatformInit, EveryHobFailureIsSkipped) {
  // S3 makes for more allocation HOBs, so more creation sites are covered. This first run without
  // failures is the yardstick.
  Build(With([](Machine& m) { m.s3 = true; }));
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  const std::vector<std::string> all = Hobs();
  const std::string tokens = TokenWrites();
  // Page allocations record their own HOB, which is not the module's to make.
  size_t made = 0;
  // Counts the HOBs the module creates itself, which sets how many failures to try.
  for (const std::string& h : all) made += h.rfind("alloc rtdata", 0) != 0;
  for (unsigned n = 1; n <= made; ++n) {
    SCOPED_TRACE(n);
    Build(With([](Machine& m) { m.s3 = true; }));
    bench_->FailNth(emu::PeiFailure::CreateHob, n);
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    // Exactly one line is missing, so a failure neither stops the rest nor takes another HOB with
    // it.
    EXPECT_EQ(Hobs().size(), all.size() - 1);
    EXPECT_EQ(TokenWrites(), tokens);
  }
}

// Out of pages: token 11 is 0; out of pool for the FV-info PPI: none installed, the rest done.
TEST_F(VmPlatformInit, AllocationFailures) {
  Build({});
  // Off Xen the first page allocation is the one for the runtime pages.
  bench_->FailNth(emu::PeiFailure::Pages, 1);
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  EXPECT_EQ(tokens_->Value(11), 0u);
  // Failing either of the first two pool allocations must leave the PPI out, so a descriptor
  // without its interface is not installed.
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE(n);
    Build({});
    bench_->FailNth(emu::PeiFailure::Pool, n);
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    EXPECT_FALSE(PpiInstalled(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID));
    // The CPU HOB comes after the volume's publication, so it shows that the module carried on.
    EXPECT_EQ(Hobs().back(), "cpu 36 16");
  }
}

// The driver-stage volume's FV HOB only where its alignment attribute allows 0x900000.
TEST_F(VmPlatformInit, DriverVolumeAlignment) {
  struct Case {
    UINT32 attributes;
    bool hob;
  };
  // The alignments in turn are 64 KB, 1 MB, 2 MB, 2 MB waived by bit 31, 1 byte raised to 8, and 2
  // GB. 0x900000 is 9 MB, a multiple of 1 MB but not of 2 MB.
  for (const Case& c : {Case{0x00100000, true}, Case{0x00140000, true}, Case{0x00150000, false},
                        Case{0x80150000, true}, Case{0x00000000, true}, Case{0x001F0000, false}}) {
    SCOPED_TRACE(Hex(c.attributes));
    Build(With([&](Machine& m) { m.fvAttributes = c.attributes; }));
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    const std::vector<std::string> hobs = Hobs();
    EXPECT_EQ(std::count(hobs.begin(), hobs.end(), "fv 0x900000+0xa00000"), c.hob ? 1 : 0);
    // The allocation and the PPI do not depend on the alignment; just the FV HOB does.
    EXPECT_EQ(std::count(hobs.begin(), hobs.end(), "alloc bsdata 0x900000+0xa00000"), 1);
    EXPECT_TRUE(PpiInstalled(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID));
  }
}

// Xen's E820 count is taken up to 128 entries: a damaged count reads no further.
TEST_F(VmPlatformInit, XenE820CountIsBounded) {
  Build(With([](Machine& m) { m.fwCfg = false, m.xen = Xen::Signature; }));
  // Written into the mapped block after Build, so the module reads this count instead of 3.
  const UINT32 count = 100000;
  std::memcpy(xenBlock_ + 0x24, &count, 4);
  const std::vector<UINT8> last = E820({{0x200000000, 0x10000000, 1}});
  // Index 127 is the last entry within the limit. Finding it proves that the full 128 are read,
  // and Enter's check for unmapped accesses proves that no more are.
  std::memcpy(xenE820_.data() + 127 * 20, last.data(), 20);
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  const std::vector<std::string> hobs = Hobs();
  ASSERT_GE(hobs.size(), 3u);
  EXPECT_EQ(hobs[0], "ram 0x0+0x9f000");
  EXPECT_EQ(hobs[1], "ram 0x100000+0x7ff00000");
  // Directly third, because the zero entries between have no RAM type.
  EXPECT_EQ(hobs[2], "ram 0x200000000+0x10000000");
}

}  // namespace
