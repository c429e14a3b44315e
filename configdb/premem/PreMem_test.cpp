// The pre-memory database module loaded as the core would load it and entered on the bench's
// services table: its HOBs, the four PPIs over them, callbacks, SKUs and HII reads through a
// read-only variable PPI of the test's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configdb/core/ConfigDbCore.h"
#include "configdb/service/ConfigDbGuids.h"
#include "configdb/testing/TestImages.h"
#include "emu/cpu/CpuModel.h"
#include "emu/pei/PeiBench.h"
#include "support/uefi/ConfigDbToken.h"
#include "uefi/Pi/Section.h"
#include "uefi/Ppi/ReadOnlyVariable2.h"
#include "uefi/Protocol/Pcd.h"

namespace {

using namespace cfgdbtest;

// The module's file: one raw section, found through FfsFindSectionData.
std::vector<uint8_t> gSection;  // header, then the data
// Its address serves as the file handle; the value is not used.
int gFile;

// Stands in the services table for the core's own lookup. It returns the data behind the 4-byte
// section header, so the module has to step back to that header to learn the section's size.
EFI_STATUS EFIAPI FindSection(EFI_PEI_SERVICES_PP, EFI_SECTION_TYPE type, EFI_PEI_FILE_HANDLE file, VOID** data) {
  // An empty gSection plays a file without a raw section; the handle test shows that the module
  // passes on the file it was entered with.
  if (file != &gFile || type != EFI_SECTION_RAW || gSection.empty()) return EFI_NOT_FOUND;
  *data = gSection.data() + 4;
  return EFI_SUCCESS;
}

std::vector<uint8_t> RawSection(const std::vector<uint8_t>& data) {
  const size_t size = data.size() + 4;
  // A common section header: the size in three little-endian bytes, counting the header itself,
  // then the type. For 600 bytes of data the size is 604, 0x25C, stored as 5C 02 00.
  std::vector<uint8_t> s = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), EFI_SECTION_RAW};
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

// The variable store the bench's read-only variable PPI serves.
std::map<std::u16string, std::vector<uint8_t>> gVariables;
EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16* name, const EFI_GUID* guid,
                              UINT32* attributes, UINTN* size, VOID* data) {
  auto it = gVariables.find(reinterpret_cast<const char16_t*>(name));
  if (it == gVariables.end() || std::memcmp(guid, &kVarGuid, 16) != 0) return EFI_NOT_FOUND;
  if (attributes != nullptr) *attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // Compared before *size is overwritten, so the caller learns the needed size even when its
  // buffer is too small.
  const bool fits = *size >= it->second.size();
  *size = it->second.size();
  if (!fits) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(data, it->second.data(), it->second.size());
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, UINTN*, CHAR16*, EFI_GUID*) {
  return EFI_NOT_FOUND;
}
EFI_PEI_READ_ONLY_VARIABLE2_PPI gVariablePpi = {GetVariable, NextVariableName};
EFI_PEI_PPI_DESCRIPTOR gVariableDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              const_cast<EFI_GUID*>(&EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID), &gVariablePpi};

// The space is kept as the pointer that was passed, so a test can check that the caller's own GUID
// pointer reached the callback.
struct Call {
  const EFI_GUID* space;
  UINTN number;
  std::vector<uint8_t> data;
};
std::vector<Call> gCalls;
VOID EFIAPI Recorder(const EFI_GUID* space, UINTN number, VOID* data, UINTN size) {
  auto* bytes = static_cast<const uint8_t*>(data);
  // The bytes are copied during the call, because the data pointer belongs to the setter and may
  // be gone when the test looks.
  gCalls.push_back({space, number, std::vector<uint8_t>(bytes, bytes + size)});
}
// Adds 1000 to the number so that its calls can be told from Recorder's in the same list: token 3
// would show as 1003.
VOID EFIAPI Other(const EFI_GUID* space, UINTN number, VOID*, UINTN) { gCalls.push_back({space, number + 1000, {}}); }

struct Module {
  // RTLD_NOW resolves the symbols here, so a missing one fails the load and not a later call.
  // RTLD_LOCAL keeps the module's efi_main out of the global symbol scope.
  void* handle = dlopen(FW_IMAGE_DIR "/ConfigDbPreMem.so", RTLD_NOW | RTLD_LOCAL);
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
  EFI_PEIM_ENTRY_POINT2 Entry() const { return reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(dlsym(handle, "efi_main")); }
};

// Tests call Enter, or EnterEveryKind for the common image, before they use the bench or pcd_. The
// file's globals are shared by the tests, so SetUp empties the variable store and the recorded
// calls.
class PreMem : public testing::Test {
 protected:
  void SetUp() override {
    emu::CpuModel::Current().Reset();
    gVariables.clear();
    gCalls.clear();
    const UINT32 vpd = 0xD00DF00D;
    // The VPD token's value lives in this area outside the image, so it has to be planted before a
    // test reads it; reads of kVpd expect 0xD00DF00D.
    std::memcpy(VpdArea(), &vpd, 4);
    ASSERT_NE(module_.handle, nullptr) << dlerror();
  }
  void TearDown() override { gSection.clear(); }

  // Enters the module as the core does, on a bench that has moved once (the module must
  // follow the services slot).
  EFI_STATUS Enter(const std::vector<uint8_t>& image, size_t region = 64 * 1024) {
    bench_.reset();  // one bench at a time
    bench_ = std::make_unique<emu::PeiBench>(region);
    // The replacement must be in the table before the entry point runs, since the module looks for
    // its image right then.
    bench_->Table()->FfsFindSectionData = FindSection;
    bench_->Migrate();
    // An empty image leaves the section empty too. Wrapping it would give a header with no data,
    // which FindSection would report as found.
    gSection = image.empty() ? image : RawSection(image);
    return module_.Entry()(&gFile, bench_->Services());
  }
  void EnterEveryKind(size_t region = 64 * 1024) {
    ASSERT_EQ(Enter(Build(EveryKind()), region), EFI_SUCCESS);
    // Assigns pcd_ inside the check. A failed ASSERT in a helper leaves the helper alone, so the
    // test body would still go on.
    ASSERT_NE(pcd_ = Find<PCD_TOKEN_PPI>(PCD_TOKEN_PPI_GUID), nullptr);
  }
  void InstallVariablePpi() {
    ASSERT_EQ((*bench_->Services())->InstallPpi(bench_->Services(), &gVariableDescriptor), EFI_SUCCESS);
  }

  // The caller must name the T that belongs to the GUID, as the cast is unchecked. Null means that
  // no such PPI is installed.
  template <class T>
  T* Find(const EFI_GUID& guid) {
    VOID* ppi = nullptr;
    return (*bench_->Services())->LocatePpi(bench_->Services(), &guid, 0, nullptr, &ppi) == EFI_SUCCESS
               ? static_cast<T*>(ppi)
               : nullptr;
  }

  // The payload of the GUID HOB named guid, and its length.
  uint8_t* HobPayload(const EFI_GUID& guid, size_t* size = nullptr) {
    // Starts at the hand-off table, which is the first HOB, and steps by each header's length. The
    // end marker is tested before anything else, so a missing GUID ends in null.
    for (auto* h = reinterpret_cast<uint8_t*>(bench_->HobList());;) {
      auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h);
      if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
      auto* g = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
      if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && std::memcmp(&g->Name, &guid, 16) == 0) {
        // HOB lengths are rounded up to 8 bytes, so this can exceed what was asked for: a 30-byte
        // payload reports 32.
        if (size != nullptr) *size = header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
        return h + sizeof(EFI_HOB_GUID_TYPE);
      }
      h += header->HobLength;
    }
  }
  std::vector<UINT16> HobTypes() {
    std::vector<UINT16> types;
    for (auto* h = reinterpret_cast<uint8_t*>(bench_->HobList());;) {
      auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h);
      types.push_back(header->HobType);
      if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return types;
      h += header->HobLength;
    }
  }
  std::vector<uint8_t> HobBytes() {
    auto* start = reinterpret_cast<uint8_t*>(bench_->HobList());
    // EfiEndOfHobList points at the end marker; the 8 added bytes take in that marker's own
    // header, so a comparison covers the whole list.
    return std::vector<uint8_t>(start, start + (bench_->HobList()->EfiEndOfHobList - reinterpret_cast<UINTN>(start)) + 8);
  }

  // Declared before bench_ and so destroyed after it: the bench is torn down while the module's
  // code is still mapped.
  Module module_;
  std::unique_ptr<emu::PeiBench> bench_;
  PCD_TOKEN_PPI* pcd_ = nullptr;
};

TEST_F(PreMem, EntryBuildsBothHobsAndInstallsTheFourPpis) {
  auto def = EveryKind();
  // Asks for 24 bytes behind the image that the section does not carry; the module has to add them
  // to the HOB and zero them.
  def.Uninitialized = 24;
  const auto image = Build(def);
  ASSERT_EQ(Enter(image), EFI_SUCCESS);
  size_t size = 0;
  const uint8_t* db = HobPayload(PEI_CONFIG_DB_HOB_GUID, &size);
  ASSERT_NE(db, nullptr);
  // At least, not exactly, because the HOB's length may include padding up to a multiple of 8.
  ASSERT_GE(size, image.size() + 24);
  EXPECT_EQ(std::memcmp(db, image.data(), image.size()), 0);
  EXPECT_EQ(std::vector<uint8_t>(db + image.size(), db + image.size() + 24), std::vector<uint8_t>(24, 0));
  const uint8_t* slots = HobPayload(PCD_CALLBACK_HOB_GUID, &size);
  ASSERT_NE(slots, nullptr);
  // A token takes 64 bytes: eight slots of one 8-byte function pointer. That is a multiple of 8
  // already, so the size matches exactly.
  EXPECT_EQ(size, kEveryKindCount * 64u);
  EXPECT_EQ(std::vector<uint8_t>(slots, slots + size), std::vector<uint8_t>(size, 0));

  // Two lists: the token PPIs, then the info PPIs.
  ASSERT_EQ(bench_->Ppis().size(), 4u);
  const EFI_GUID* order[] = {&PCD_TOKEN_PPI_GUID, &EFI_PEI_PCD_PPI_GUID, &PCD_TOKEN_INFO_PPI_GUID, &EFI_GET_PCD_INFO_PPI_GUID};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*bench_->Ppis()[i]->Guid, *order[i]) << i;
  // The first descriptor has no terminate flag and the second has it, which makes the two one list
  // for a single install call.
  EXPECT_EQ(bench_->Ppis()[0]->Flags, EFI_PEI_PPI_DESCRIPTOR_PPI);
  EXPECT_EQ(bench_->Ppis()[1]->Flags, EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  auto* token = Find<PCD_TOKEN_PPI>(PCD_TOKEN_PPI_GUID);
  auto* pcd = Find<EFI_PEI_PCD_PPI>(EFI_PEI_PCD_PPI_GUID);
  ASSERT_TRUE(token && pcd);
  EXPECT_EQ(pcd->Get32(&kSpaceA, 1), 0x77u);
  EXPECT_EQ(pcd->Set16(&kSpaceB, 7, 1), EFI_INVALID_PARAMETER);  // HII
  EXPECT_EQ(token->Get8ByNumber(kU8), 0x11);
}

TEST_F(PreMem, EntryRefusesWhatItCannotServeAndInstallsNothing) {
  const auto good = Build(EveryKind());
  cfgdb::ImageDef wide;
  for (int i = 0; i < 1024; ++i) wide.Tokens.push_back(Token("T", 1, {}));  // 64 KB of slots
  // An image HOB that leaves less than the slots need of an 8 KB region.
  auto crowded = EveryKind();
  // Image and uninitialized bytes together come to 7600 whatever the image's own length, which
  // leaves 592 of the region's 8192 bytes for the HOB headers, the slots and the rest of the list.
  crowded.Uninitialized = 7600 - static_cast<uint32_t>(good.size());
  auto outside = good;  // the descriptor table past the end: found only by the full check
  const UINT32 end = static_cast<UINT32>(outside.size());
  // Points the table just past the last byte. The header still looks plausible by itself, so the
  // refusal has to come from checking the table against the image's length.
  std::memcpy(&outside[offsetof(PcdDatabaseHeader, DescriptorTableOffset)], &end, 4);
  cfgdb::ImageDef tall;
  tall.Tokens.push_back(Token("T", 4, {}));
  // HobLength is 16 bits wide and a multiple of 8, so 0xFFF8 is its limit and 24 bytes of that are
  // the GUID HOB's header. The image's own bytes then push the total over.
  tall.Uninitialized = 0xFFF8 - 24;  // the largest GUID HOB payload, before the image
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    size_t cut;  // bytes the section holds fewer than the image
    size_t region;
    EFI_STATUS status;
    bool imageHob;
  } cases[] = {
      {"no raw section", {}, 0, 64 * 1024, EFI_NOT_FOUND, false},
      {"image larger than its section", good, 1, 64 * 1024, EFI_VOLUME_CORRUPTED, false},
      {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 40), 0, 64 * 1024, EFI_VOLUME_CORRUPTED, false},
      {"a table outside the image", outside, 0, 64 * 1024, EFI_VOLUME_CORRUPTED, false},
      {"slots beyond a HOB", Build(wide), 0, 256 * 1024, EFI_OUT_OF_RESOURCES, false},
      {"image beyond a HOB", Build(tall), 0, 256 * 1024, EFI_OUT_OF_RESOURCES, false},
      // Room for the image but not its slots: the image stays for the driver stage.
      {"no room for the slots", Build(crowded), 0, 8192, EFI_OUT_OF_RESOURCES, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = c.image;
    // Shortens the section while the image's header still states the full length, which is how the
    // second case gets an image one byte larger than its section.
    image.resize(image.size() - c.cut);
    EXPECT_EQ(Enter(image, c.region), c.status);
    EXPECT_TRUE(bench_->Ppis().empty());
    // Whether the image HOB stays depends on how far the entry got: the cases refused by a check
    // leave none, the one that runs out of room for the slots does.
    EXPECT_EQ(HobPayload(PEI_CONFIG_DB_HOB_GUID) != nullptr, c.imageHob);
    EXPECT_EQ(HobPayload(PCD_CALLBACK_HOB_GUID), nullptr);
    bench_.reset();
  }
}

TEST_F(PreMem, ReadsAndSetsEveryKindInTheHob) {
  EnterEveryKind();
  EXPECT_EQ(pcd_->Get8ByNumber(kU8), 0x11);
  EXPECT_EQ(pcd_->Get16ByNumber(kU16), 0x2222);
  EXPECT_EQ(pcd_->Get64ByNumber(kU64), 0x4444444455555555ull);
  // A narrower get of a wider token returns its low bytes: 0x4444444455555555 read as 32 bits is
  // 0x55555555.
  EXPECT_EQ(pcd_->Get32ByNumber(kU64), 0x55555555u);
  EXPECT_EQ(pcd_->Get64ByNumber(kU8), 0x11u);  // never the neighbour's bytes
  EXPECT_TRUE(pcd_->GetBoolByNumber(kBool));
  EXPECT_EQ(pcd_->GetSizeByNumber(kPtr), 3u);
  EXPECT_EQ(pcd_->Get32ByNumber(kVpd), 0xD00DF00Du);
  EXPECT_EQ(pcd_->Get32InSpace(&kSpaceA, 1), 0x77u);
  EXPECT_EQ(pcd_->GetSizeInSpace(&kSpaceB, 7), 2u);

  EXPECT_EQ(pcd_->Set32ByNumber(kU32, 0x12345678), EFI_SUCCESS);
  EXPECT_EQ(pcd_->Set64ByNumber(kU64, 1), EFI_SUCCESS);
  // A set, unlike a get, must match the token's width exactly; 16 bits into a 32-bit token is
  // refused.
  EXPECT_EQ(pcd_->Set16ByNumber(kU32, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd_->Set32ByNumber(kVpd, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd_->SetBoolByNumber(kBool, FALSE), EFI_SUCCESS);
  UINTN size = 9;
  EXPECT_EQ(pcd_->SetPtrByNumber(kPtr, &size, const_cast<char*>("abcdefghi")), EFI_INVALID_PARAMETER);
  // A refused pointer set reports the largest size the token takes: 9 came in and 8 comes back,
  // which the next call then uses as it is.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(pcd_->SetPtrByNumber(kPtr, &size, const_cast<char*>("abcdefgh")), EFI_SUCCESS);
  // One character and its terminator, two bytes each.
  size = 4;
  EXPECT_EQ(pcd_->SetPtrByNumber(kString, &size, const_cast<char16_t*>(u"z")), EFI_SUCCESS);
  EXPECT_EQ(pcd_->Set32InSpace(&kSpaceA, 1, 0x99), EFI_SUCCESS);
  EXPECT_EQ(pcd_->Set32InSpace(&kSpaceA, 2, 1), EFI_INVALID_PARAMETER);  // VPD
  EXPECT_EQ(pcd_->Set32InSpace(&kSpaceA, 9, 1), EFI_NOT_FOUND);

  // After the core has moved again, the values are read back from the HOB itself.
  bench_->Migrate();
  // Looked up after the move, since the HOB list has a new address; the pointer check below needs
  // the bounds of the moved image.
  const uint8_t* db = HobPayload(PEI_CONFIG_DB_HOB_GUID);
  EXPECT_EQ(pcd_->Get32ByNumber(kU32), 0x12345678u);
  EXPECT_EQ(pcd_->Get64ByNumber(kU64), 1u);
  EXPECT_FALSE(pcd_->GetBoolByNumber(kBool));
  EXPECT_EQ(pcd_->GetSizeByNumber(kPtr), 8u);
  auto* ptr = static_cast<const uint8_t*>(pcd_->GetPtrByNumber(kPtr));
  EXPECT_EQ(std::memcmp(ptr, "abcdefgh", 8), 0);
  // The pointer lies inside the moved HOB, so the module works out addresses from the present list
  // and does not hold on to those from its entry.
  EXPECT_TRUE(ptr > db && ptr < db + Build(EveryKind()).size());
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(pcd_->GetPtrByNumber(kString))), u"z");
  EXPECT_EQ(pcd_->Get32ByNumber(kQualU32), 0x99u);
}

TEST_F(PreMem, NumbersOutsideTheImageAreRefusedOnEveryPath) {
  EnterEveryKind();
  const std::vector<uint8_t> before = HobBytes();
  auto* info = Find<PCD_TOKEN_INFO_PPI>(PCD_TOKEN_INFO_PPI_GUID);
  ASSERT_NE(info, nullptr);
  // The numbers probe the edges: 0 would wrap when 1 is subtracted, the count plus 1 is the first
  // past the end, 0x10000 becomes 0 if cut to 16 bits, and the largest value overflows when 1 is
  // added.
  for (UINTN n : {UINTN{0}, UINTN{kEveryKindCount + 1}, UINTN{0x10000}, ~UINTN{0}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(pcd_->Get32ByNumber(n), 0u);
    EXPECT_EQ(pcd_->Get64ByNumber(n), 0u);
    EXPECT_EQ(pcd_->GetPtrByNumber(n), nullptr);
    EXPECT_EQ(pcd_->GetSizeByNumber(n), 0u);
    EXPECT_EQ(pcd_->Set8ByNumber(n, 1), EFI_NOT_FOUND);
    EXPECT_EQ(pcd_->Set64ByNumber(n, 1), EFI_NOT_FOUND);
    UINTN size = 1;
    EXPECT_EQ(pcd_->SetPtrByNumber(n, &size, const_cast<char*>("x")), EFI_NOT_FOUND);
    EXPECT_EQ(pcd_->CallbackOnSet(nullptr, n, Recorder), EFI_NOT_FOUND);
    EXPECT_EQ(pcd_->CancelCallback(nullptr, n, Recorder), EFI_NOT_FOUND);
    EFI_PCD_INFO i{};
    // Number 0 without a space is accepted by the info call alone; the gets and sets above treat
    // it as unknown.
    EXPECT_EQ(info->GetInfoByNumber(n, &i), n == 0 ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
  EXPECT_EQ(HobBytes(), before);  // not one byte of the HOB list written
}

TEST_F(PreMem, CallbacksTakeEightSlotsPerToken) {
  EnterEveryKind();
  EXPECT_EQ(pcd_->CallbackOnSet(nullptr, kU32, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd_->CancelCallback(nullptr, kU32, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd_->CancelCallback(nullptr, kU32, Recorder), EFI_INVALID_PARAMETER);  // never registered
  // The same function may take several slots in this stage: seven registrations use seven slots.
  // The driver stage differs, as it keeps a function once per token.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(pcd_->CallbackOnSet(nullptr, kU32, Recorder), EFI_SUCCESS);
  EXPECT_EQ(pcd_->CallbackOnSet(nullptr, kU32, Other), EFI_SUCCESS);
  EXPECT_EQ(pcd_->CallbackOnSet(nullptr, kU32, Recorder), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pcd_->CallbackOnSet(nullptr, kU16, Recorder), EFI_SUCCESS);  // the next token's slots are its own
  auto* slots = reinterpret_cast<PCD_SET_CALLBACK*>(HobPayload(PCD_CALLBACK_HOB_GUID));
  // The slots of token n start at index (n - 1) * 8, so the eighth registration is found at offset
  // 7.
  EXPECT_EQ(slots[(kU32 - 1) * 8 + 7], Other);
  EXPECT_EQ(slots[(kU16 - 1) * 8], Recorder);

  // Each slot runs, in order, with the value about to be written.
  EXPECT_EQ(pcd_->Set32ByNumber(kU32, 0x01020304), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 8u);
  EXPECT_EQ(gCalls[0].space, nullptr);
  EXPECT_EQ(gCalls[0].number, kU32);
  // The callback sees the value's bytes in memory order, so 0x01020304 arrives as 4, 3, 2, 1.
  EXPECT_EQ(gCalls[0].data, Bytes({4, 3, 2, 1}));
  EXPECT_EQ(gCalls[7].number, 1000 + kU32);
  gCalls.clear();
  EXPECT_EQ(pcd_->Set16ByNumber(kU32, 5), EFI_INVALID_PARAMETER);  // the size is checked first
  EXPECT_TRUE(gCalls.empty());

  EXPECT_EQ(pcd_->CancelCallback(nullptr, kU32, Recorder), EFI_SUCCESS);
  // Cancelling empties slot 0, and the registration that follows goes into that hole even though
  // the slots were full before.
  EXPECT_EQ(slots[(kU32 - 1) * 8], nullptr);
  EXPECT_EQ(pcd_->CallbackOnSet(nullptr, kU32, Other), EFI_SUCCESS);
  EXPECT_EQ(slots[(kU32 - 1) * 8], Other);

  // Space-qualified: none by number; in the space with (GUID, number in space), even when the
  // set is refused.
  EXPECT_EQ(pcd_->CallbackOnSet(&kSpaceA, 2, Recorder), EFI_SUCCESS);
  EXPECT_EQ(pcd_->CallbackOnSet(&kSpaceA, 1, Recorder), EFI_SUCCESS);
  EXPECT_EQ(pcd_->CallbackOnSet(&kSpaceA, 42, Recorder), EFI_NOT_FOUND);
  EXPECT_EQ(pcd_->CancelCallback(&kSpaceB, 1, Recorder), EFI_NOT_FOUND);
  // Setting a space-qualified token by its number succeeds but runs no callback, though one is
  // registered for it.
  EXPECT_EQ(pcd_->Set32ByNumber(kQualU32, 1), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(pcd_->Set32InSpace(&kSpaceA, 2, 1), EFI_INVALID_PARAMETER);  // VPD
  // One call for a set that was refused: in a space the callbacks run ahead of the check that
  // rejects a VPD token.
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].space, &kSpaceA);
  EXPECT_EQ(gCalls[0].number, 2u);
}

TEST_F(PreMem, SkusAndTheInfoPpis) {
  EnterEveryKind();
  auto* info = Find<PCD_TOKEN_INFO_PPI>(PCD_TOKEN_INFO_PPI_GUID);
  auto* getInfo = Find<EFI_GET_PCD_INFO_PPI>(EFI_GET_PCD_INFO_PPI_GUID);
  ASSERT_TRUE(info && getInfo);
  pcd_->SetSku(5);  // not listed
  EXPECT_EQ(getInfo->GetSku(), 0u);
  EXPECT_EQ(pcd_->Get32ByNumber(kSkuU32), 10u);
  pcd_->SetSku(2);
  pcd_->SetSku(1);  // only from 0
  EXPECT_EQ(info->GetSku(), 2u);
  // The choice is stored in the image's header inside the HOB, which is how it reaches the driver
  // stage.
  EXPECT_EQ(reinterpret_cast<const PcdDatabaseHeader*>(HobPayload(PEI_CONFIG_DB_HOB_GUID))->CurrentSkuId, 2u);
  EXPECT_EQ(pcd_->Get32ByNumber(kSkuU32), 12u);
  EXPECT_EQ(pcd_->GetSizeByNumber(kSkuPtr), 3u);
  EXPECT_STREQ(static_cast<const char*>(pcd_->GetPtrByNumber(kSkuString)), "2");
  // The set changes the value that SKU 2 reads, so the get that follows returns 7 in place of 12.
  EXPECT_EQ(pcd_->Set32ByNumber(kSkuU32, 7), EFI_SUCCESS);
  EXPECT_EQ(pcd_->Get32ByNumber(kSkuU32), 7u);

  EFI_PCD_INFO i{};
  ASSERT_EQ(info->GetInfoByNumber(kU16, &i), EFI_SUCCESS);
  EXPECT_EQ(i.PcdType, EFI_PCD_TYPE_16);
  EXPECT_EQ(i.PcdSize, 2u);
  EXPECT_STREQ(i.PcdName, "Test.U16");
  EXPECT_EQ(info->GetInfoByNumber(kQualU32, &i), EFI_NOT_FOUND);
  ASSERT_EQ(getInfo->GetInfo(&kSpaceB, 7, &i), EFI_SUCCESS);
  EXPECT_STREQ(i.PcdName, "SpaceB.QHii");
  EXPECT_EQ(getInfo->GetInfo(&kSpaceB, 8, &i), EFI_NOT_FOUND);

  std::vector<UINTN> walk;
  UINTN n = 0;
  while (pcd_->GetNextToken(nullptr, &n) == EFI_SUCCESS) walk.push_back(n);
  EXPECT_EQ(walk.size(), size_t{kPlainCount});
  // The walk without a space covers the plain tokens, numbered from 1, and stops before the
  // space-qualified ones that follow them; the failing last step puts the number back to 0.
  EXPECT_EQ(walk.back(), UINTN{kPlainCount});
  EXPECT_EQ(n, 0u);
  n = kQualU32;
  EXPECT_EQ(pcd_->GetNextToken(nullptr, &n), EFI_NOT_FOUND);
  // A number that is no plain token is refused and left as it was, unlike the end of a walk, which
  // resets it.
  EXPECT_EQ(n, UINTN{kQualU32});
  walk.clear();
  n = 0;
  while (pcd_->GetNextToken(&kSpaceA, &n) == EFI_SUCCESS) walk.push_back(n);
  EXPECT_EQ(walk, (std::vector<UINTN>{1, 2}));
  std::vector<EFI_GUID> spaces;
  const EFI_GUID* g = nullptr;
  while (pcd_->GetNextTokenSpace(&g) == EFI_SUCCESS) spaces.push_back(*g);
  // The step past the last space sets the pointer to null, so the same variable can start a new
  // walk.
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(spaces, (std::vector<EFI_GUID>{kSpaceA, kSpaceB}));
  g = &kVarGuid;
  EXPECT_EQ(pcd_->GetNextTokenSpace(&g), EFI_NOT_FOUND);
}

TEST_F(PreMem, HiiTokensReadThroughTheVariablePpiAndRefuseSets) {
  EnterEveryKind();
  // Without the PPI, and without the variable: the defaults.
  EXPECT_EQ(pcd_->Get32ByNumber(kHii32), 0xCAFE0001u);
  // Installed after the module was entered: the PPI is looked up at a read, not once at entry.
  InstallVariablePpi();
  EXPECT_EQ(pcd_->Get32ByNumber(kHii32), 0xCAFE0001u);
  // Hii8 at 0, Hii32 at 4, HiiBuf at 8 (up to 4 bytes), QHii at 12: "Cfg" holds 14 bytes.
  gVariables[u"Cfg"] = Bytes({0x42, 0, 0, 0, 4, 3, 2, 1, 'p', 'q', 'r', 's', 0xEF, 0xBE});
  EXPECT_EQ(pcd_->Get8ByNumber(kHii8), 0x42);
  EXPECT_EQ(pcd_->Get32ByNumber(kHii32), 0x01020304u);
  // The last two bytes, EF BE at offset 12, read as 0xBEEF in little-endian order.
  EXPECT_EQ(pcd_->Get16InSpace(&kSpaceB, 7), 0xBEEF);
  EXPECT_EQ(std::memcmp(pcd_->GetPtrByNumber(kHiiPtr), "pqrs", 4), 0);
  // A variable too short for offset + size leaves the default (the last value read).
  gVariables[u"Cfg"] = Bytes({0x43, 0, 0, 0, 9, 9});
  // The variable now has 6 bytes. Hii8 needs 0 + 1 and is read anew; Hii32 needs 4 + 4 = 8 and
  // keeps the earlier 0x01020304, not the two stray 9s.
  EXPECT_EQ(pcd_->Get8ByNumber(kHii8), 0x43);
  EXPECT_EQ(pcd_->Get32ByNumber(kHii32), 0x01020304u);

  const std::vector<uint8_t> before = HobBytes();
  EXPECT_EQ(pcd_->CallbackOnSet(&kSpaceB, 7, Recorder), EFI_SUCCESS);
  const std::vector<uint8_t> registered = HobBytes();
  EXPECT_EQ(pcd_->Set32InSpace(&kSpaceB, 7, 1), EFI_INVALID_PARAMETER);
  // The refused set still ran the callback, as a set in a space does in this module.
  EXPECT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(pcd_->Set16InSpace(&kSpaceB, 7, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd_->Set32ByNumber(kHii32, 1), EFI_INVALID_PARAMETER);
  UINTN size = 2;
  EXPECT_EQ(pcd_->SetPtrByNumber(kHiiPtr, &size, const_cast<char*>("ab")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HobBytes(), registered);
  // Registering the callback changed the bytes, which shows that the snapshots cover the slot HOB
  // and that the equality above means something.
  EXPECT_NE(before, registered);
}

TEST_F(PreMem, PollingAnHiiTokenLeavesThePoolAlone) {
  // The eight reads below take two pages each, 64 KB in total that the bench does not hand out
  // again, so the default region would be too small.
  EnterEveryKind(256 * 1024);  // the bench never carves freed pages again
  InstallVariablePpi();
  gVariables[u"Cfg"] = std::vector<uint8_t>(5000, 0x5A);  // two pages
  const auto pools = [&] {
    std::vector<UINT16> t = HobTypes();
    return std::count(t.begin(), t.end(), EFI_HOB_TYPE_MEMORY_POOL);
  };
  const auto before = pools();
  for (int i = 0; i < 4; ++i) {
    // With every byte 0x5A, any offset gives a known value, so the test depends on the allocations
    // and not on the layout.
    EXPECT_EQ(pcd_->Get32ByNumber(kHii32), 0x5A5A5A5Au);
    EXPECT_EQ(pcd_->Get8ByNumber(kHii8), 0x5A);
  }
  EXPECT_EQ(pools(), before);
  // Every page range a read took was given back, two pages at a time.
  int ranges = 0;
  for (auto* h = reinterpret_cast<uint8_t*>(bench_->HobList());;) {
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (header->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      const auto& d = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(h)->AllocDescriptor;
      // A range that was given back stays in the list as conventional memory; another type would
      // mean that a read kept its buffer.
      EXPECT_EQ(d.MemoryType, EfiConventionalMemory);
      EXPECT_EQ(d.MemoryLength, 2u * 4096);
      ++ranges;
    }
    h += header->HobLength;
  }
  // Four rounds of two reads, with one range for each read.
  EXPECT_EQ(ranges, 8);
}

}  // namespace
