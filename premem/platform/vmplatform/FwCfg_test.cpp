/*
 * Runs the fw_cfg layer against an emulated device and an emulated processor, and checks both the
 * bytes returned and the way they were fetched. The fixture gives each test a fresh device, a
 * zeroed gFwCfgState and a guest without SEV; a test then adds items, runs FwCfgProbe and calls
 * the readers or lookups. Clearing the device's record or the processor's events after the probe
 * limits later checks to the step under test. Several tests overwrite FwCfgDmaUsable after the
 * probe to send the same reads down the DMA and the port path.
 */
#include "premem/platform/vmplatform/FwCfg.h"

#include <cstring>
#include <string>

#include "emu/fwcfg/FwCfgDevice.h"
#include "support/cpu/testing/CpuTesting.h"

namespace {

using emu::CpuOp;
using emu::FwCfgDevice;

// Takes a std::string so that contents holding a NUL byte, as one FlagFiles case has, keep their
// full length.
std::vector<UINT8> Bytes(const std::string& S) { return {S.begin(), S.end()}; }

class FwCfgTest : public cputest::CpuTest {
 protected:
  // Tests with case loops call this again for each case, so it has to be a full restart: zeroing
  // gFwCfgState forgets the cached SEV answer as well as the probe's result.
  void SetUp() override {
    CpuTest::SetUp();
    gFwCfgState = {};
    ApplySev(kPlainGuest);
    // Assigning the new device directly would construct it while the old one still held the ports.
    dev_.reset();  // detaches its ports
    dev_ = std::make_unique<FwCfgDevice>();
  }
  void TearDown() override {
    EXPECT_TRUE(dev_->Faults().empty()) << dev_->Faults().front();
    dev_.reset();
  }
  FwCfgDevice& dev() { return *dev_; }
  bool TouchedDma() const {
    return dev_->PortsTouched().count(FW_CFG_PORT_DMA_HIGH) + dev_->PortsTouched().count(FW_CFG_PORT_DMA_LOW) != 0;
  }
  // The whole file by name, through the layer.
  std::vector<UINT8> ReadFile(const char* Name) {
    UINT16 sel = 0;
    UINT64 size = 0;
    EXPECT_EQ(LookupFwCfgFile(Name, &sel, &size), EFI_SUCCESS) << Name;
    // The 0xAA fill makes bytes that the read failed to write show up in the caller's comparison.
    std::vector<UINT8> out(size, 0xAA);
    FwCfgSelectItem(sel);
    ReadFwCfgItem(size, out.data());
    return out;
  }
  std::unique_ptr<FwCfgDevice> dev_;
};

// Presence needs both the right signature and nonzero feature bits; DMA needs the feature bit and
// no active SEV as well. Even the case that ends with DMA usable must show no DMA transfer, since
// the probe's own reads go by port.
TEST_F(FwCfgTest, ProbeDecidesPresenceAndDmaByPortOnly) {
  struct Case {
    const char* name;
    std::vector<UINT8> signature;  // empty: the device's own
    std::vector<UINT8> features;
    bool dmaDevice;
    bool sev;
    bool absent;
    BOOLEAN present;
    BOOLEAN dma;
  } cases[] = {
      {"QEMU with DMA", {}, {}, true, false, false, TRUE, TRUE},
      {"QEMU without DMA", {}, {}, false, false, false, TRUE, FALSE},
      {"DMA under active SEV", {}, {}, true, true, false, TRUE, FALSE},
      {"feature bits 0", {}, {0, 0, 0, 0}, true, false, false, FALSE, FALSE},
      {"wrong signature", Bytes("QEMV"), {}, true, false, false, FALSE, FALSE},
      {"no device", {}, {}, true, false, true, FALSE, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.signature.empty()) dev().SetItem(FW_CFG_SIGNATURE, c.signature);
    if (!c.features.empty()) dev().SetItem(FW_CFG_ID, c.features);
    dev().SetDmaEnabled(c.dmaDevice);
    dev().SetAbsent(c.absent);
    // Comes after SetUp, which puts the plain guest back, and before the probe, which caches the
    // SEV answer.
    if (c.sev) ApplySev({false, 0x8000001F, true, 0x3});
    FwCfgProbe();
    EXPECT_EQ(gFwCfgState.FwCfgPresent, c.present);
    EXPECT_EQ(gFwCfgState.FwCfgDmaUsable, c.dma);
    EXPECT_FALSE(TouchedDma());
    EXPECT_EQ(dev().DmaTransfers(), 0u);
  }
}

TEST_F(FwCfgTest, AbsentDeviceReadsZerosAndRefusesLookups) {
  // Zero feature bits make the probe report absence although the emulated device is still there to
  // record any port access.
  dev().SetItem(FW_CFG_ID, {0, 0, 0, 0});
  dev().AddFile("etc/e820", {1});
  FwCfgProbe();
  dev().ClearRecord();
  UINT8 buf[6];
  std::memset(buf, 0xAA, sizeof(buf));
  FwCfgSelectItem(FW_CFG_SIGNATURE);
  ReadFwCfgItem(sizeof(buf), buf);
  EXPECT_TRUE(MemIsZero(buf, sizeof(buf)));
  UINT16 sel = 7;
  UINT64 size = 7;
  EXPECT_EQ(LookupFwCfgFile("etc/e820", &sel, &size), EFI_UNSUPPORTED);
  BOOLEAN flag = TRUE;
  EXPECT_EQ(DecodeFwCfgFlag("etc/e820", &flag), EFI_UNSUPPORTED);
  const CHAR8* names[] = {"etc/e820"};
  // Starts as found, so the check below proves that the lookup clears it even when it refuses.
  FwCfgFileLocation found = {TRUE, 7, 7};
  EXPECT_EQ(LookupFwCfgFiles(1, names, &found), EFI_UNSUPPORTED);
  EXPECT_FALSE(found.Found);
  EXPECT_EQ(sel, 7);
  EXPECT_EQ(flag, TRUE);
  // Selecting still writes the selector port without a device, but no read or lookup goes on to
  // the data or DMA ports.
  EXPECT_EQ(dev().PortsTouched(), (std::set<UINT16>{FW_CFG_PORT_SELECTOR}));
}

// The same bytes by DMA and by port, and by DMA one transfer per directory entry.
TEST_F(FwCfgTest, DmaAndPortReadTheSameBytes) {
  std::vector<UINT8> e820(40);
  // Multiplying by 7 gives 40 different byte values, so a lost, repeated or shifted byte cannot go
  // unnoticed.
  for (size_t i = 0; i < e820.size(); ++i) e820[i] = UINT8(i * 7 + 1);
  dev().AddFile("bootorder", Bytes("/pci@i0cf8/x\n"));
  dev().AddFile("etc/e820", e820);
  dev().AddFile("etc/system-states", {0, 0, 0, 0, 0, 0x80});
  dev().SetCpuCount(4);

  FwCfgProbe();
  ASSERT_EQ(gFwCfgState.FwCfgDmaUsable, TRUE);
  dev().ClearRecord();
  cpu().ClearEvents();
  EXPECT_EQ(ReadFile("etc/system-states"), (std::vector<UINT8>{0, 0, 0, 0, 0, 0x80}));
  // The lookup stops at the matching entry, so three entry reads mean that this file is the last
  // of the three.
  EXPECT_EQ(dev().DmaTransfers(), 1u + 3u + 1u);  // count, three entries, the file
  EXPECT_EQ(ReadFile("etc/e820"), e820);
  FwCfgSelectItem(FW_CFG_NB_CPUS);
  UINT16 cpus = 0;
  ReadFwCfgItem(sizeof(cpus), &cpus);
  EXPECT_EQ(cpus, 4);
  EXPECT_TRUE(EventsOf({CpuOp::InString}).empty());

  // Switches the same device and files to the port path without a new probe.
  gFwCfgState.FwCfgDmaUsable = FALSE;
  dev().ClearRecord();
  EXPECT_EQ(ReadFile("etc/e820"), e820);
  EXPECT_EQ(ReadFile("etc/system-states"), (std::vector<UINT8>{0, 0, 0, 0, 0, 0x80}));
  EXPECT_EQ(dev().DmaTransfers(), 0u);
  EXPECT_FALSE(TouchedDma());
}

// The device offers DMA by default, as the test above relies on, so FwCfgDmaUsable stays FALSE
// here because of SEV alone.
TEST_F(FwCfgTest, ActiveSevReadsByPortOneByteAtATime) {
  dev().AddFile("etc/e820", {5, 6, 7});
  ApplySev(kSevGuest);  // SEV without SEV-ES: no string instructions either
  FwCfgProbe();
  ASSERT_EQ(gFwCfgState.FwCfgDmaUsable, FALSE);
  EXPECT_EQ(ReadFile("etc/e820"), (std::vector<UINT8>{5, 6, 7}));
  EXPECT_FALSE(TouchedDma());
  EXPECT_TRUE(EventsOf({CpuOp::InString}).empty());
}

// With DMA usable, a zero size must return before a request record is built or any port is
// written. On the port path only the untouched buffer is checked.
TEST_F(FwCfgTest, ZeroByteReadTouchesNothing) {
  FwCfgProbe();
  for (BOOLEAN dma : {TRUE, FALSE}) {
    gFwCfgState.FwCfgDmaUsable = dma;
    dev().ClearRecord();
    cpu().ClearEvents();
    UINT8 b = 0xAA;
    ReadFwCfgItem(0, &b);
    EXPECT_EQ(b, 0xAA);
    if (dma) {
      EXPECT_TRUE(dev().PortsTouched().empty());
      EXPECT_TRUE(EventsOf({CpuOp::In, CpuOp::Out, CpuOp::InString}).empty());
    }
  }
}

// A failed transfer leaves zeros, never the buffer's stale bytes.
TEST_F(FwCfgTest, DmaErrorLeavesZeros) {
  dev().AddFile("etc/e820", {1, 2, 3, 4});
  FwCfgProbe();
  UINT16 sel = 0;
  UINT64 size = 0;
  // The lookup has to succeed before errors are switched on, because it reads the directory by DMA
  // too.
  ASSERT_EQ(LookupFwCfgFile("etc/e820", &sel, &size), EFI_SUCCESS);
  dev().SetDmaError(true);
  UINT8 buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  FwCfgSelectItem(sel);
  ReadFwCfgItem(size, buf);
  EXPECT_TRUE(MemIsZero(buf, sizeof(buf)));
  // A directory that cannot be read finds nothing.
  EXPECT_EQ(LookupFwCfgFile("etc/e820", &sel, &size), EFI_NOT_FOUND);
}

TEST_F(FwCfgTest, LookupsAreExact) {
  std::string longName(56, 'a');  // fills the field, no NUL
  // The directory starts with its entry count, big-endian like the entry fields: four entries
  // follow.
  std::vector<UINT8> dir = {0, 0, 0, 4};
  auto entry = [&](UINT32 size, UINT16 sel, const std::string& name) {
    UINT8 e[64] = {};
    e[0] = UINT8(size >> 24), e[1] = UINT8(size >> 16), e[2] = UINT8(size >> 8), e[3] = UINT8(size);
    e[4] = UINT8(sel >> 8), e[5] = UINT8(sel);
    e[6] = 0xEE, e[7] = 0xEE;  // reserved: ignored
    std::memcpy(e + 8, name.data(), std::min<size_t>(name.size(), 56));
    dir.insert(dir.end(), e, e + 64);
  };
  // Four different size bytes expose a missing swap, which would give 0x04030201. The name differs
  // from a later entry only in case.
  entry(0x01020304, 0x0123, "etc/E820");
  entry(0x14, 0x0124, longName);
  entry(0x28, 0x0125, "etc/e820");
  entry(0x3C, 0x0126, "etc/e820");  // a second entry of a name: the first one counts
  dev().SetItem(FW_CFG_FILE_DIR, dir);
  FwCfgProbe();

  struct Case {
    std::string name;
    EFI_STATUS status;
    UINT16 sel;
    UINT64 size;
  } cases[] = {
      {"etc/E820", EFI_SUCCESS, 0x0123, 0x01020304},
      {"etc/e820", EFI_SUCCESS, 0x0125, 0x28},
      {"etc/e82", EFI_NOT_FOUND, 0, 0},
      {"etc/e8200", EFI_NOT_FOUND, 0, 0},
      {longName, EFI_SUCCESS, 0x0124, 0x14},
      {longName + "a", EFI_NOT_FOUND, 0, 0},
  };
  // Besides case, the names try a prefix, a longer name, one that fills all 56 bytes, and that one
  // with a 57th character, which must not match its first 56.
  for (BOOLEAN dma : {TRUE, FALSE})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      gFwCfgState.FwCfgDmaUsable = dma;
      UINT16 sel = 0;
      UINT64 size = 0;
      EXPECT_EQ(LookupFwCfgFile(c.name.c_str(), &sel, &size), c.status);
      EXPECT_EQ(sel, c.sel);
      EXPECT_EQ(size, c.size);
    }

  // Every case in one pass: the same answers, the directory read once.
  std::vector<const CHAR8*> names;
  // The pointers refer to the strings inside cases, which outlive the lookup; iterating by value
  // would leave them dangling.
  for (const Case& c : cases) names.push_back(c.name.c_str());
  std::vector<FwCfgFileLocation> found(names.size());
  gFwCfgState.FwCfgDmaUsable = TRUE;
  dev().ClearRecord();
  EXPECT_EQ(LookupFwCfgFiles(names.size(), names.data(), found.data()), EFI_SUCCESS);
  // One transfer for the count and one for each of the four entries, although six names are
  // searched. Looking them up singly would restart the directory for each name.
  EXPECT_EQ(dev().DmaTransfers(), 1u + 4u);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(found[i].Found, cases[i].status == EFI_SUCCESS);
    EXPECT_EQ(found[i].Selector, cases[i].sel);
    EXPECT_EQ(found[i].Size, cases[i].size);
  }

  // With a count of 0 no entry is compared, so even the empty name is not found.
  dev().SetItem(FW_CFG_FILE_DIR, {0, 0, 0, 0});
  UINT16 sel = 0;
  UINT64 size = 0;
  EXPECT_EQ(LookupFwCfgFile("etc/e820", &sel, &size), EFI_NOT_FOUND);
  EXPECT_EQ(LookupFwCfgFile("", &sel, &size), EFI_NOT_FOUND);
}

// Failing cases expect value to keep its initial 2, which is neither TRUE nor FALSE. The four
// bytes of "true" are refused by size before any read, while "yes" fits in three bytes and fails
// on its line ending.
TEST_F(FwCfgTest, FlagFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    EFI_STATUS status;
    BOOLEAN value;
  } cases[] = {
      {"1", "1", EFI_SUCCESS, TRUE},
      {"y LF", "y\n", EFI_SUCCESS, TRUE},
      {"Y CR LF", "Y\r\n", EFI_SUCCESS, TRUE},
      {"0", "0", EFI_SUCCESS, FALSE},
      {"n LF", "n\n", EFI_SUCCESS, FALSE},
      {"N CR LF", "N\r\n", EFI_SUCCESS, FALSE},
      {"yes", "yes", EFI_PROTOCOL_ERROR, 2},
      {"empty", "", EFI_PROTOCOL_ERROR, 2},
      {"true", "true", EFI_BAD_BUFFER_SIZE, 2},
      {"y CR", "y\r", EFI_PROTOCOL_ERROR, 2},
      {"LF CR", "1\n\r", EFI_PROTOCOL_ERROR, 2},
      {"t", "t", EFI_PROTOCOL_ERROR, 2},
      {"NUL", std::string(1, '\0'), EFI_PROTOCOL_ERROR, 2},
  };
  for (BOOLEAN dma : {TRUE, FALSE})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SetUp();
      dev().AddFile("opt/flag", Bytes(c.bytes));
      FwCfgProbe();
      gFwCfgState.FwCfgDmaUsable = dma;
      BOOLEAN value = 2;  // untouched on failure
      EXPECT_EQ(DecodeFwCfgFlag("opt/flag", &value), c.status);
      EXPECT_EQ(value, c.value);
    }
  // The last case's device is still in place and holds only opt/flag, so the lookup's own error
  // must come through unchanged.
  BOOLEAN value = 2;
  EXPECT_EQ(DecodeFwCfgFlag("opt/other", &value), EFI_NOT_FOUND);
  EXPECT_EQ(value, 2);
}

// SEV counts as active only if the leaf is available, its SEV bit is set and bit 0 of the status
// is set: status 3 passes, while status 2 has only bit 1 and does not.
TEST_F(FwCfgTest, SevActiveOverCpuidAndMsrIsCached) {
  struct Case {
    const char* name;
    UINT32 maxExtended;
    bool sevBit;
    UINT64 status;
    BOOLEAN active;
  } cases[] = {
      {"leaf below 0x8000001F", 0x8000001E, true, 1, FALSE},
      {"no SEV bit", 0x8000001F, false, 1, FALSE},
      {"status 0", 0x8000001F, true, 0, FALSE},
      {"SEV", 0x8000001F, true, 1, TRUE},
      {"SEV-ES", 0x80000021, true, 3, TRUE},
      {"status 2", 0x80000021, true, 2, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ApplySev({false, c.maxExtended, c.sevBit, c.status});
    EXPECT_EQ(SevActive(), c.active);
    // Cached: a later change of the processor's answers is not seen.
    ApplySev({false, 0x8000001F, true, c.active ? 0u : 1u});
    cpu().ClearEvents();
    EXPECT_EQ(SevActive(), c.active);
    // An empty event list shows that the second call asked the processor nothing; the settings
    // changed above would have given the opposite answer.
    EXPECT_TRUE(cpu().Events().empty());
  }
}

}  // namespace
