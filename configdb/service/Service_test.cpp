// The driver-stage service started as an image on the bench: its own image read through a
// firmware-volume reader, the pre-memory image from a HOB, variables in the bench's store.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "configdb/core/ConfigDbCore.h"
#include "configdb/service/ConfigDbGuids.h"
#include "configdb/testing/TestImages.h"
#include "emu/core/Machine.h"
#include "emu/runtime/Runtime.h"
#include "support/uefi/ConfigDbToken.h"
#include "uefi/Guid/HobList.h"
#include "uefi/Pi/Hob.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/Pcd.h"
#include "uefi/Protocol/VariableWriteLock.h"

namespace {

using namespace cfgdbtest;

// A firmware-volume reader of the bench's own: one file, one raw section.
struct SectionReader {
  // The service finds this table on its image's device handle. Only ReadSection is filled in, by
  // SetUp, so the other members stay null.
  EFI_FIRMWARE_VOLUME2_PROTOCOL fv{};
  // The service's database image as the next start will read it. Start replaces it each time, so a
  // test can pass in a damaged one.
  std::vector<uint8_t> section;
};
// Global because ReadSection is a plain function that takes its data from here, not from the
// protocol pointer it is given.
SectionReader gReader;

// Hands out a pool copy of gReader.section for one exact request: the service's own file name, a
// raw section, instance 0.
EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID* name, EFI_SECTION_TYPE type,
                              UINTN instance, VOID** buffer, UINTN* size, UINT32* auth) {
  // A request for another file, type or instance fails, so a start succeeds only if the service
  // asks for the right section.
  if (std::memcmp(name, &CONFIG_DB_DXE_FILE_GUID, 16) != 0 || type != EFI_SECTION_RAW || instance != 0) return EFI_NOT_FOUND;
  // The copy comes from the pool because a firmware-volume read with a null buffer leaves the
  // caller to free what it gets. FailedStartsLeaveNothing checks that no such copy stays behind.
  if (emu::BootServices()->AllocatePool(EfiBootServicesData, gReader.section.size(), buffer) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(*buffer, gReader.section.data(), gReader.section.size());
  *size = gReader.section.size();
  *auth = 0;
  return EFI_SUCCESS;
}

// Recorded lock requests.
std::vector<std::u16string> gLocked;
// Records the request and then makes the bench's store refuse writes to that name, so a test sees
// both that the lock was asked for and that it holds. The vendor GUID is ignored; matching is by
// name.
EFI_STATUS EFIAPI LockVariable(const VARIABLE_WRITE_LOCK_PROTOCOL*, const CHAR16* name, const EFI_GUID*) {
  gLocked.push_back(name);
  emu::RefuseVariableWrites(name, true);
  return EFI_SUCCESS;
}
VARIABLE_WRITE_LOCK_PROTOCOL gLock = {LockVariable};

// One callback invocation. The space is kept as a pointer and read after the set has returned, so
// it must point at storage that outlives the call.
struct CallRecord {
  const EFI_GUID* space;
  UINTN number;
  UINTN size;
};
std::vector<CallRecord> gCalls;
// Recorder and Other write to the same list. Other adds 1000 to the number, so one set with both
// registered shows which ran and in what order.
VOID EFIAPI Recorder(const EFI_GUID* space, UINTN number, VOID*, UINTN size) { gCalls.push_back({space, number, size}); }
VOID EFIAPI Other(const EFI_GUID* space, UINTN number, VOID*, UINTN size) { gCalls.push_back({space, number + 1000, size}); }
// Set by Start after each launch, null if the protocol is not found. Global because Reentrant gets
// no context argument through which it could reach the service.
PCD_TOKEN_PROTOCOL* gPcd;
// A callback that reads and sets tokens itself: no deadlock, since the lock is not held.
VOID EFIAPI Reentrant(const EFI_GUID*, UINTN, VOID*, UINTN) {
  // The number field here carries the value read back, not a token number. The one record proves
  // that the callback ran through its nested get.
  gCalls.push_back({nullptr, gPcd->Get32ByNumber(kU32), 0});
  gPcd->Set8ByNumber(kU8, 0x66);
}

// Gives each test a freshly booted bench. A test publishes a pre-memory image if it wants one,
// then calls Start, which loads the service and fills gPcd; the HOB must be in place before the
// start.
class Service : public testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    gLocked.clear();
    gCalls.clear();
    gReader.fv.ReadSection = ReadSection;
    // The value that the VPD tokens of both images read, as Get32ByNumber on kVpd shows. It must
    // be in the area before a test reads one.
    const UINT32 vpd = 0xD00DF00D;
    std::memcpy(VpdArea(), &vpd, 4);
  }
  void TearDown() override {
    // Lifts the refusal that LockVariable may have put on this name, so that it does not carry
    // over into the next test.
    emu::RefuseVariableWrites(u"Cfg", false);
    emu::Shutdown();
  }
  EFI_BOOT_SERVICES* Bs() { return emu::BootServices(); }
  EFI_RUNTIME_SERVICES* Rt() { return emu::RuntimeServices(); }

  // A HOB list holding the pre-memory image, as the pre-memory stage hands it on.
  void PublishPreMemImage(const std::vector<uint8_t>& image) {
    const auto* h = reinterpret_cast<const PcdDatabaseHeader*>(image.data());
    // Room for the image plus the part it declares but does not store, rounded up to 8 so that the
    // end HOB is aligned. For example 100 + 5 = 105 becomes (105 + 7) & ~7 = 112.
    const size_t payload = (h->ImageLength + h->UninitializedSize + 7) & ~size_t{7};
    constexpr size_t kHandOff = sizeof(EFI_HOB_HANDOFF_INFO_TABLE), kGuidHob = sizeof(EFI_HOB_GUID_TYPE);
    // The zero fill matters: it clears the uninitialized part behind the image, which the copy
    // below does not touch. The + 1 makes up for the division rounding down.
    hobs_.assign((kHandOff + kGuidHob + payload + sizeof(EFI_HOB_GENERIC_HEADER)) / 8 + 1, 0);
    auto* bytes = reinterpret_cast<uint8_t*>(hobs_.data());
    auto* handoff = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(bytes);
    handoff->HobType = EFI_HOB_TYPE_HANDOFF;
    handoff->HobLength = kHandOff;
    auto* guid = reinterpret_cast<EFI_HOB_GUID_TYPE*>(bytes + kHandOff);
    guid->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    // HobLength is 16 bits wide, so header and payload together must stay below 64 KiB for the
    // list walk to reach the end HOB.
    guid->Header.HobLength = static_cast<UINT16>(kGuidHob + payload);
    guid->Name = PEI_CONFIG_DB_HOB_GUID;
    // Copies ImageLength bytes, not the whole payload; the uninitialized part has no bytes in the
    // source vector.
    std::memcpy(bytes + kHandOff + kGuidHob, image.data(), h->ImageLength);
    auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(bytes + kHandOff + kGuidHob + payload);
    end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
    end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
    // The table keeps the pointer and not a copy, so hobs_ must not be resized or freed while the
    // service runs.
    ASSERT_EQ(Bs()->InstallConfigurationTable(&EFI_HOB_LIST_GUID, bytes), EFI_SUCCESS);
    preImage_ = bytes + kHandOff + kGuidHob;
  }

  // withVolume false: the image is loaded from a file, with no firmware volume to read itself from.
  EFI_STATUS Start(const std::vector<uint8_t>& dxeImage, bool withVolume = true) {
    // Set before the image starts, since ReadSection copies from here while the service's entry
    // point runs. The load and start results are returned, so a test can expect a failure.
    gReader.section = dxeImage;
    EFI_HANDLE device = nullptr;
    if (withVolume) {
      // A null handle makes the install create a new one, so repeated starts in one test each get
      // their own device. EXPECT is used because ASSERT needs a function returning void.
      EXPECT_EQ(Bs()->InstallProtocolInterface(&device, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gReader.fv), EFI_SUCCESS);
    }
    // An alias of the fixture's member, so the handle is still known after a failed start, when
    // OutstandingAllocations(image_) is asked.
    EFI_HANDLE& image = image_;
    image = nullptr;
    EFI_STATUS s = emu::LoadImageFromHostFile(FW_IMAGE_DIR "/ConfigDbService.so", emu::BenchImageHandle(), &image);
    if (EFI_ERROR(s)) return s;
    EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
    EXPECT_EQ(Bs()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&loaded)), EFI_SUCCESS);
    // An image loaded from a host file has no firmware volume behind it. Pointing its device
    // handle at the reader must come between load and start, because the entry point looks there;
    // without a volume the handle stays null.
    loaded->DeviceHandle = device;
    s = Bs()->StartImage(image, nullptr, nullptr);
    // Cleared first, so a pointer from an earlier start cannot pass for the result of this one.
    // Tests of refused starts rely on finding null here.
    gPcd = nullptr;
    Bs()->LocateProtocol(&PCD_TOKEN_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&gPcd));
    return s;
  }

  // Both images of EveryKind(): P = 17, the driver stage from 18.
  void StartBoth() {
    PublishPreMemImage(Build(EveryKind()));
    ASSERT_EQ(Start(Build(EveryKind(), kEveryKindCount)), EFI_SUCCESS);
    ASSERT_NE(gPcd, nullptr);
  }

  // Returns null when no handle carries the protocol. T must be the interface type that belongs to
  // the GUID, since the cast checks nothing.
  template <class T>
  T* Find(const EFI_GUID& guid) {
    T* p = nullptr;
    Bs()->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&p));
    return p;
  }

  // Returns an empty vector if the variable does not exist. Otherwise the first call, with size 0,
  // fails with EFI_BUFFER_TOO_SMALL and reports the size for the second.
  std::vector<uint8_t> Variable(const char16_t* name, UINT32* attributes = nullptr) {
    UINTN size = 0;
    if (Rt()->GetVariable(name, &kVarGuid, attributes, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
    std::vector<uint8_t> data(size);
    Rt()->GetVariable(name, &kVarGuid, attributes, &size, data.data());
    return data;
  }

  // 64-bit elements give the HOBs the 8-byte alignment they need. It is a fixture member so that
  // the list lasts until after TearDown.
  std::vector<UINT64> hobs_;
  // Start of the image inside hobs_, used to check that pointers the service returns lead into the
  // HOB.
  uint8_t* preImage_ = nullptr;
  EFI_HANDLE image_ = nullptr;
};

// Added to a pre-memory token number it gives the same token in the driver stage: kU8 is in the
// first image, P + kU8 in the second.
constexpr unsigned P = kEveryKindCount;

TEST_F(Service, ReadsAndSetsEveryKindInBothImages) {
  StartBoth();
  // The two images have the same definition, so one set of checks runs with base 0 and then with
  // base 17.
  for (unsigned base : {0u, P}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(gPcd->Get8ByNumber(base + kU8), 0x11);
    EXPECT_EQ(gPcd->Get16ByNumber(base + kU16), 0x2222);
    EXPECT_EQ(gPcd->Get64ByNumber(base + kU64), 0x4444444455555555ull);
    // A narrower get returns the low part of the value: 0x4444444455555555 read as 32 bits is
    // 0x55555555.
    EXPECT_EQ(gPcd->Get32ByNumber(base + kU64), 0x55555555u);
    EXPECT_TRUE(gPcd->GetBoolByNumber(base + kBool));
    EXPECT_EQ(gPcd->GetSizeByNumber(base + kPtr), 3u);
    EXPECT_EQ(gPcd->Get32ByNumber(base + kVpd), 0xD00DF00Du);
    EXPECT_EQ(gPcd->Set32ByNumber(base + kU32, 0x12345678), EFI_SUCCESS);
    EXPECT_EQ(gPcd->Get32ByNumber(base + kU32), 0x12345678u);
    EXPECT_EQ(gPcd->Set32ByNumber(base + kU32, 0), EFI_SUCCESS);
    // A set must match the token's size exactly, unlike a get: 16 bits into a 32-bit token is
    // refused. The VPD token on the next line is refused although its size fits, because VPD is
    // read-only.
    EXPECT_EQ(gPcd->Set16ByNumber(base + kU32, 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(gPcd->Set32ByNumber(base + kVpd, 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(gPcd->SetBoolByNumber(base + kBool, FALSE), EFI_SUCCESS);
    EXPECT_FALSE(gPcd->GetBoolByNumber(base + kBool));
    // One more than the token's maximum of 8. The refused call writes that maximum back into size,
    // and the next call uses it as it stands.
    UINTN size = 9;
    EXPECT_EQ(gPcd->SetPtrByNumber(base + kPtr, &size, const_cast<char*>("abcdefghi")), EFI_INVALID_PARAMETER);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(gPcd->SetPtrByNumber(base + kPtr, &size, const_cast<char*>("abcdefgh")), EFI_SUCCESS);
    EXPECT_EQ(gPcd->GetSizeByNumber(base + kPtr), 8u);
    EXPECT_EQ(std::memcmp(gPcd->GetPtrByNumber(base + kPtr), "abcdefgh", 8), 0);
    // Four bytes are one character and its terminator, so the string read back ends after the z.
    size = 4;
    EXPECT_EQ(gPcd->SetPtrByNumber(base + kString, &size, const_cast<char16_t*>(u"z")), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(static_cast<char16_t*>(gPcd->GetPtrByNumber(base + kString))), u"z");
  }
  // The pre-memory values live in the HOB itself.
  EXPECT_EQ(std::memcmp(gPcd->GetPtrByNumber(kPtr), "abcdefgh", 8), 0);
  // Only the lower bound is checked: the pointer is not before the image in the HOB.
  EXPECT_GE(static_cast<uint8_t*>(gPcd->GetPtrByNumber(kPtr)), preImage_);

  // By token space, across both images: SpaceA 1 and 2 are in both, pre-memory first.
  EXPECT_EQ(gPcd->Set32InSpace(&kSpaceA, 1, 0x99), EFI_SUCCESS);
  // The pair exists in both images and the pre-memory one wins, so number kQualU32 changes while
  // its driver-stage twin keeps its default 0x77.
  EXPECT_EQ(gPcd->Get32ByNumber(kQualU32), 0x99u);
  EXPECT_EQ(gPcd->Get32ByNumber(P + kQualU32), 0x77u);
  EXPECT_EQ(gPcd->Set32InSpace(&kSpaceA, 2, 1), EFI_INVALID_PARAMETER);  // VPD
  EXPECT_EQ(gPcd->Set32InSpace(&kSpaceA, 9, 1), EFI_NOT_FOUND);
  EXPECT_EQ(gPcd->Get32InSpace(&kSpaceA, 9), 0u);
  auto* pcd = Find<EFI_PCD_PROTOCOL>(EFI_PCD_PROTOCOL_GUID);
  ASSERT_NE(pcd, nullptr);
  // The standard protocol reads the same store, so it sees the 0x99 set through the token
  // protocol.
  EXPECT_EQ(pcd->Get32(&kSpaceA, 1), 0x99u);
  EXPECT_EQ(pcd->GetSize(&kSpaceB, 7), 2u);
}

TEST_F(Service, NumbersOutsideBothImagesAreRefusedEverywhere) {
  StartBoth();
  // 0 is no token, and 2 * 17 + 1 = 35 is the first number past the last one, 34. The largest
  // UINTN would catch a range check that wraps around.
  for (UINTN n : {UINTN{0}, UINTN{2 * P + 1}, UINTN{0xFFFF}, ~UINTN{0}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(gPcd->Get32ByNumber(n), 0u);
    EXPECT_EQ(gPcd->GetPtrByNumber(n), nullptr);
    EXPECT_EQ(gPcd->GetSizeByNumber(n), 0u);
    EXPECT_EQ(gPcd->Set32ByNumber(n, 1), EFI_NOT_FOUND);
    UINTN size = 1;
    EXPECT_EQ(gPcd->SetPtrByNumber(n, &size, const_cast<char*>("x")), EFI_NOT_FOUND);
    EXPECT_EQ(gPcd->CallbackOnSet(nullptr, n, Recorder), EFI_NOT_FOUND);
    EXPECT_EQ(gPcd->CancelCallback(nullptr, n, Recorder), EFI_NOT_FOUND);
  }
}

TEST_F(Service, MergedNumberingAndWalks) {
  // 3 plain + 2 space-qualified pre-memory tokens, 4 plain driver-stage tokens.
  cfgdb::ImageDef pre, dxe;
  // Numbers 1 to 3 are plain, 4 and 5 are (SpaceA, 1) and (SpaceB, 1). The driver stage goes on
  // with 6 to 9 plain, 10 as (SpaceB, 2) and 11 as (SpaceA, 3).
  for (int i = 0; i < 3; ++i) pre.Tokens.push_back(Token("P", 4, {}));
  pre.Tokens.push_back(Qualified(Token("Q1", 4, {}), kSpaceA, 1));
  pre.Tokens.push_back(Qualified(Token("Q2", 4, {}), kSpaceB, 1));
  for (int i = 0; i < 4; ++i) dxe.Tokens.push_back(Token("D", 4, {}));
  dxe.Tokens.push_back(Qualified(Token("Q3", 4, {}), kSpaceB, 2));
  dxe.Tokens.push_back(Qualified(Token("Q4", 4, {}), kSpaceA, 3));
  PublishPreMemImage(Build(pre));
  // The 5 is the count of pre-memory tokens, so the first driver-stage token gets number 6.
  ASSERT_EQ(Start(Build(dxe, 5)), EFI_SUCCESS);
  std::vector<UINTN> walk;
  UINTN n = 0;
  while (gPcd->GetNextToken(nullptr, &n) == EFI_SUCCESS) walk.push_back(n);
  // The walk without a space skips the qualified numbers 4 and 5 between the images and stops
  // before 10. Running off the end also resets the number to 0, so the next call would start over.
  EXPECT_EQ(walk, (std::vector<UINTN>{1, 2, 3, 6, 7, 8, 9}));
  EXPECT_EQ(n, 0u);
  // Qualified numbers are not valid places to start a plain walk. Here the number is left as it
  // was, unlike at the end of a walk.
  for (UINTN start : {4, 5, 10, 11}) {
    n = start;
    EXPECT_EQ(gPcd->GetNextToken(nullptr, &n), EFI_NOT_FOUND);
    EXPECT_EQ(n, start);
  }
  // With a GUID the walk crosses from the pre-memory map into the driver-stage one.
  walk.clear();
  n = 0;
  while (gPcd->GetNextToken(&kSpaceA, &n) == EFI_SUCCESS) walk.push_back(n);
  EXPECT_EQ(walk, (std::vector<UINTN>{1, 3}));
  std::vector<EFI_GUID> spaces;
  for (const EFI_GUID* g = nullptr; gPcd->GetNextTokenSpace(&g) == EFI_SUCCESS;) spaces.push_back(*g);
  // Both images use both spaces, yet each space is listed once.
  ASSERT_EQ(spaces.size(), 2u);
  EXPECT_EQ(std::memcmp(&spaces[0], &kSpaceA, 16), 0);
  EXPECT_EQ(std::memcmp(&spaces[1], &kSpaceB, 16), 0);
  EXPECT_EQ(gPcd->Set32InSpace(&kSpaceB, 2, 5), EFI_SUCCESS);
  EXPECT_EQ(gPcd->Get32ByNumber(10), 5u);

  auto* info = Find<PCD_TOKEN_INFO_PROTOCOL>(PCD_TOKEN_INFO_PROTOCOL_GUID);
  ASSERT_NE(info, nullptr);
  EFI_PCD_INFO i{};
  EXPECT_EQ(info->GetInfoByNumber(4, &i), EFI_NOT_FOUND);  // space-qualified
  ASSERT_EQ(info->GetInfoByNumber(7, &i), EFI_SUCCESS);
  EXPECT_EQ(i.PcdType, EFI_PCD_TYPE_32);
  EXPECT_STREQ(i.PcdName, "Test.D");
  // The name is a pool string that belongs to the caller, so each successful query is followed by
  // a free.
  Bs()->FreePool(i.PcdName);
  ASSERT_EQ(info->GetInfoInSpace(&kSpaceA, 3, &i), EFI_SUCCESS);
  EXPECT_STREQ(i.PcdName, "SpaceA.Q4");
  Bs()->FreePool(i.PcdName);
}

TEST_F(Service, CallbacksOnSet) {
  StartBoth();
  EXPECT_EQ(gPcd->CallbackOnSet(nullptr, kU32, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gPcd->CallbackOnSet(nullptr, P + kU32, Recorder), EFI_SUCCESS);
  // Registering the same function again succeeds but changes nothing, which is why the set below
  // gives two records and not three.
  EXPECT_EQ(gPcd->CallbackOnSet(nullptr, P + kU32, Recorder), EFI_SUCCESS);  // no second node
  EXPECT_EQ(gPcd->CallbackOnSet(nullptr, P + kU32, Other), EFI_SUCCESS);
  EXPECT_EQ(gPcd->Set32ByNumber(P + kU32, 5), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].space, nullptr);
  // Callbacks run in the order they were registered: Recorder's plain number first, then Other's
  // with 1000 added.
  EXPECT_EQ(gCalls[0].number, P + kU32);
  EXPECT_EQ(gCalls[1].number, 1000 + P + kU32);
  gCalls.clear();
  EXPECT_EQ(gPcd->Set16ByNumber(P + kU32, 5), EFI_INVALID_PARAMETER);  // size checked first
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(gPcd->CancelCallback(nullptr, P + kU32, Recorder), EFI_SUCCESS);
  // The token exists but the function is no longer registered, hence a different status from the
  // EFI_NOT_FOUND of an unknown number.
  EXPECT_EQ(gPcd->CancelCallback(nullptr, P + kU32, Recorder), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gPcd->CancelCallback(nullptr, P + kU32, Other), EFI_SUCCESS);

  // Space-qualified: none by number, (GUID, number in space) in the space, even when refused.
  EXPECT_EQ(gPcd->CallbackOnSet(&kSpaceA, 2, Recorder), EFI_SUCCESS);
  EXPECT_EQ(gPcd->CallbackOnSet(&kSpaceA, 1, Recorder), EFI_SUCCESS);
  EXPECT_EQ(gPcd->Set32ByNumber(kQualU32, 1), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  // Token 2 of SpaceA is VPD, so the set fails, but its callback has already run by then. A
  // callback therefore cannot take its call as proof that the value changed.
  EXPECT_EQ(gPcd->Set32InSpace(&kSpaceA, 2, 1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(std::memcmp(gCalls[0].space, &kSpaceA, 16), 0);
  EXPECT_EQ(gCalls[0].number, 2u);
  EXPECT_EQ(gPcd->CallbackOnSet(&kSpaceA, 42, Recorder), EFI_NOT_FOUND);
  EXPECT_EQ(gPcd->CancelCallback(&kSpaceA, 2, Recorder), EFI_SUCCESS);
  EXPECT_EQ(gPcd->CancelCallback(&kSpaceA, 1, Recorder), EFI_SUCCESS);

  gCalls.clear();
  EXPECT_EQ(gPcd->CallbackOnSet(nullptr, kU16, Reentrant), EFI_SUCCESS);
  EXPECT_EQ(gPcd->Set16ByNumber(kU16, 3), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 1u);
  // The nested set went through: 0x66 was written by Reentrant while the set of kU16 was still
  // under way.
  EXPECT_EQ(gPcd->Get8ByNumber(kU8), 0x66);
  EXPECT_EQ(gPcd->CancelCallback(nullptr, kU16, Reentrant), EFI_SUCCESS);
}

TEST_F(Service, SkuComesFromThePreMemoryImageAndServesBoth) {
  auto pre = Build(EveryKind());
  // Patched before publishing, because PublishPreMemImage copies the bytes.
  reinterpret_cast<PcdDatabaseHeader*>(pre.data())->CurrentSkuId = 2;
  PublishPreMemImage(pre);
  ASSERT_EQ(Start(Build(EveryKind(), P)), EFI_SUCCESS);
  auto* info = Find<EFI_GET_PCD_INFO_PROTOCOL>(EFI_GET_PCD_INFO_PROTOCOL_GUID);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetSku(), 2u);
  EXPECT_EQ(gPcd->Get32ByNumber(kSkuU32), 12u);
  // The token holds 10, 11 and 12 for SKUs 0, 1 and 2. The driver-stage image answers 12 as well,
  // so it follows the SKU of the pre-memory one.
  EXPECT_EQ(gPcd->Get32ByNumber(P + kSkuU32), 12u);
  EXPECT_EQ(gPcd->GetSizeByNumber(P + kSkuPtr), 3u);
  gPcd->SetSku(1);  // only from 0
  EXPECT_EQ(info->GetSku(), 2u);
}

TEST_F(Service, SkuSetOnceFromZero) {
  StartBoth();
  // The images have no SKU 5, so the call is ignored and the default 10 is still read. It does not
  // use up the one change allowed, as SetSku(1) then works.
  gPcd->SetSku(5);
  EXPECT_EQ(gPcd->Get32ByNumber(P + kSkuU32), 10u);
  gPcd->SetSku(1);
  EXPECT_EQ(gPcd->Get32ByNumber(kSkuU32), 11u);
  EXPECT_EQ(gPcd->Get32ByNumber(P + kSkuU32), 11u);
}

TEST_F(Service, HiiTokensRoundTripThroughVariables) {
  StartBoth();
  // Hii8 (offset 0), Hii32 (4) and HiiBuf (8) of both images, and QHii (12), share "Cfg".
  EXPECT_EQ(gPcd->Get32ByNumber(P + kHii32), 0xCAFE0001u);
  EXPECT_TRUE(Variable(u"Cfg").empty());
  EXPECT_EQ(gPcd->Set32ByNumber(P + kHii32, 0x01020304), EFI_SUCCESS);
  UINT32 attributes = 0;
  auto var = Variable(u"Cfg", &attributes);
  EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  // The first set creates the variable from the defaults of all tokens that share it, with the new
  // value laid over them. 0x01020304 stands at offset 4 as 4, 3, 2, 1, and 0xBEEF at offset 12, 14
  // bytes in all.
  EXPECT_EQ(var, Bytes({0x5A, 0, 0, 0, 4, 3, 2, 1, 'x', 'y', 0, 0, 0xEF, 0xBE}));
  EXPECT_EQ(gPcd->Get32ByNumber(P + kHii32), 0x01020304u);
  EXPECT_EQ(gPcd->Get32ByNumber(kHii32), 0x01020304u);  // same variable, other image
  // An existing variable is merged, keeping its own attributes.
  ASSERT_EQ(Rt()->SetVariable(u"Cfg", &kVarGuid, 0, 0, nullptr), EFI_SUCCESS);
  // The variable had to be deleted first, since a store refuses to rewrite one with other
  // attributes. 16 bytes is two more than the tokens cover, to show that the surplus survives.
  EXPECT_EQ(Rt()->SetVariable(u"Cfg", &kVarGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 16, std::vector<uint8_t>(16, 0xEE).data()), EFI_SUCCESS);
  EXPECT_EQ(gPcd->Set8ByNumber(kHii8, 0x42), EFI_SUCCESS);
  var = Variable(u"Cfg", &attributes);
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(var.size(), 16u);
  EXPECT_EQ(var[0], 0x42);
  // The set of the one-byte token at offset 0 leaves its neighbours alone; offset 12 likewise
  // still reads 0xEEEE.
  EXPECT_EQ(var[1], 0xEE);
  EXPECT_EQ(gPcd->Get16InSpace(&kSpaceB, 7), 0xEEEE);
  // A failed write is returned.
  emu::FailVariableWrites(u"Cfg", EFI_DEVICE_ERROR);
  EXPECT_EQ(gPcd->Set8ByNumber(kHii8, 1), EFI_DEVICE_ERROR);
  // Passing EFI_SUCCESS ends the forced failure.
  emu::FailVariableWrites(u"Cfg", EFI_SUCCESS);
  // A wide getter never writes past the token's default.
  const UINT32 next = gPcd->Get32ByNumber(kHii32);
  // One byte widened with zeros. It is still 0x42 because the failed write of 1 did not reach the
  // variable.
  EXPECT_EQ(gPcd->Get64ByNumber(kHii8), 0x42u);
  EXPECT_EQ(gPcd->Get32ByNumber(kHii32), next);
}

TEST_F(Service, VariableLocksReachLockProtocolsBeforeAndAfter) {
  auto def = EveryKind();
  // Token numbers start at 1 and the vector at 0, hence the - 1. Only the pre-memory definition
  // gets the flag.
  def.Tokens[kHii32 - 1].LockVariable = true;
  EFI_HANDLE lockHandle = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&lockHandle, &VARIABLE_WRITE_LOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gLock), EFI_SUCCESS);
  PublishPreMemImage(Build(def));
  ASSERT_EQ(Start(Build(EveryKind(), P)), EFI_SUCCESS);
  EXPECT_EQ(gLocked, (std::vector<std::u16string>{u"Cfg"}));
  // The lock applies to the whole variable, so the driver-stage token is refused too, although its
  // own image asks for no lock.
  EXPECT_EQ(gPcd->Set32ByNumber(P + kHii32, 1), EFI_WRITE_PROTECTED);  // the store enforces it
  EFI_HANDLE again = nullptr;
  // A lock protocol that appears after the start gets the same request again, which makes the
  // second entry in gLocked.
  ASSERT_EQ(Bs()->InstallProtocolInterface(&again, &VARIABLE_WRITE_LOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gLock), EFI_SUCCESS);
  EXPECT_EQ(gLocked.size(), 2u);
}

TEST_F(Service, WithoutTheHobThePreMemoryImageIsEmpty) {
  // Built without an offset, so its tokens are numbered from 1, as they must be when no pre-memory
  // tokens come before them.
  auto dxe = Build(EveryKind());
  reinterpret_cast<PcdDatabaseHeader*>(dxe.data())->CurrentSkuId = 1;
  ASSERT_EQ(Start(dxe), EFI_SUCCESS);
  EXPECT_EQ(gPcd->Get8ByNumber(kU8), 0x11);  // the driver-stage image from 1
  UINTN n = 0;
  EXPECT_EQ(gPcd->GetNextToken(nullptr, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 1u);
  // No pre-memory SKU to copy: the driver-stage image keeps its own.
  auto* info = Find<EFI_GET_PCD_INFO_PROTOCOL>(EFI_GET_PCD_INFO_PROTOCOL_GUID);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetSku(), 1u);
  EXPECT_EQ(gPcd->Get32ByNumber(kSkuU32), 11u);
}

TEST_F(Service, RefusesImagesThatDoNotFit) {
  auto image = Build(EveryKind());
  // cut is how many bytes to drop from the end; length is the header offset of a field to
  // overwrite, with 0 for none.
  struct Case { const char* what; size_t cut; uint32_t length; } cases[] = {
      {"section shorter than the image", 8, 0},
      {"descriptor table outside", 0, 0x24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = image;
    bad.resize(bad.size() - c.cut);
    if (c.length != 0) {
      // The section's size used as an offset is the first position past its end, the smallest
      // value that lies outside.
      const UINT32 outside = static_cast<UINT32>(bad.size());
      std::memcpy(&bad[c.length], &outside, 4);
    }
    EXPECT_EQ(Start(bad), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(gPcd, nullptr);
  }
}

// A start whose second install fails leaves nothing behind: the bench takes the first pair's
// handle at its install and puts an interface of the second pair's on it first.
VOID EFIAPI TakeSecondGuid(EFI_EVENT, VOID*) {
  emu::BenchCalls bench;
  // Static because the handle database keeps the address of the interface after this function
  // returns.
  static UINT8 squatter;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // The event may be signalled when no such protocol is installed; then there is no handle to take
  // and nothing to do.
  if (emu::BootServices()->LocateHandleBuffer(ByProtocol, &PCD_TOKEN_PROTOCOL_GUID, nullptr, &count, &handles) !=
      EFI_SUCCESS)
    return;
  // The service's later install of the same GUID on this handle then fails, as a handle carries a
  // protocol at most once.
  EFI_HANDLE h = handles[0];
  emu::BootServices()->FreePool(handles);
  (void)emu::BootServices()->InstallProtocolInterface(&h, &PCD_TOKEN_INFO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                      &squatter);
}

TEST_F(Service, FailedSecondInstallTakesTheFirstBack) {
  EFI_EVENT event = nullptr;
  VOID* registration = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TakeSecondGuid, nullptr, &event), EFI_SUCCESS);
  // Registered before the start, so that the event fires between the service's first install and
  // its second.
  ASSERT_EQ(Bs()->RegisterProtocolNotify(&PCD_TOKEN_PROTOCOL_GUID, event, &registration), EFI_SUCCESS);
  PublishPreMemImage(Build(EveryKind()));
  EXPECT_EQ(Start(Build(EveryKind(), kEveryKindCount)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gPcd, nullptr);
  // Both protocols of the first install must be gone again, not just the one that gPcd was looked
  // up by.
  EXPECT_EQ(Find<EFI_PCD_PROTOCOL>(EFI_PCD_PROTOCOL_GUID), nullptr);
  EXPECT_TRUE(emu::RulesBroken().empty());
  Bs()->CloseEvent(event);
}

// A start that fails gives back what it allocated, whichever step failed.
TEST_F(Service, FailedStartsLeaveNothing) {
  auto image = Build(EveryKind());
  auto cut = image;
  // The header still states the full length, so the section ends 8 bytes too early.
  cut.resize(cut.size() - 8);
  struct Case {
    const char* what;
    std::vector<uint8_t> section;
    bool withVolume;
    EFI_STATUS status;
  } cases[] = {
      {"loaded from a file: no volume to read", image, false, EFI_NOT_FOUND},
      {"its section shorter than the image", cut, true, EFI_VOLUME_CORRUPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Start(c.section, c.withVolume), c.status);
    // Counts what the service's image handle still holds, which covers the section buffer that
    // ReadSection allocated for it.
    EXPECT_EQ(emu::OutstandingAllocations(image_), 0u);
  }
}

}  // namespace
