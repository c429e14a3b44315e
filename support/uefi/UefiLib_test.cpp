/*
 * Exercises the driver-stage helpers against an emulated set of boot and runtime services reached
 * through BenchTest. Most groups follow one path: put a table, protocol or variable in place, call
 * the helper, then check its status, its output and who has to free the result. Helpers that look
 * something up are also called before it exists, which shows that a miss is not remembered.
 * Allocation failures are provoked with emu::FailNthAllocation, armed anew before each call that
 * should fail. Fakes reached through plain function pointers keep their state in static members,
 * which outlive a single test and so have to be reset.
 */
#include "support/uefi/UefiLib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/uefi/testing/BenchFixture.h"
#include "uefi/Guid/HobList.h"

namespace {

using uefitest::BenchTest;
using uefitest::kImageFileGuid;

constexpr EFI_GUID kTableGuid = {0x1a2b3c4d, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// Serves as a variable namespace, a protocol GUID and a status-code caller id, in separate tests.
constexpr EFI_GUID kVendorGuid = {0x0badf00d, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};

// ---- Pool ----

class PoolHelpers : public BenchTest {};

TEST_F(PoolHelpers, ResizeKeepsLeadingBytesAndZeroFillsGrowth) {
  auto* buffer = static_cast<UINT8*>(PoolDuplicate(4, "\x11\x22\x33\x44"));
  ASSERT_NE(buffer, nullptr);

  // The arguments are the old size, the new size and the buffer. After a resize that works, the
  // test drops the old pointer and frees only the newest buffer.
  auto* smaller = static_cast<UINT8*>(PoolResize(4, 2, buffer));
  ASSERT_NE(smaller, nullptr);
  EXPECT_EQ(smaller[0], 0x11);
  EXPECT_EQ(smaller[1], 0x22);

  // The old size is now 2, so the former bytes 0x33 and 0x44 must not come back: the four added
  // bytes read as zero.
  auto* larger = static_cast<UINT8*>(PoolResize(2, 6, smaller));
  ASSERT_NE(larger, nullptr);
  const UINT8 expected[6] = {0x11, 0x22, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(larger, expected, 6), 0);
  PoolFree(larger);

  // Without an old buffer a resize acts as a zeroed allocation.
  auto* fresh = static_cast<UINT8*>(PoolResize(0, 3, nullptr));
  ASSERT_NE(fresh, nullptr);
  // The OR is zero only when all three bytes are.
  EXPECT_EQ(fresh[0] | fresh[1] | fresh[2], 0);
  PoolFree(fresh);
}

TEST_F(PoolHelpers, FailedAllocationsGiveNullAndResizeKeepsTheOldBuffer) {
  auto* old = static_cast<UINT8*>(PoolDuplicate(3, "abc"));
  ASSERT_NE(old, nullptr);
  emu::FailNthAllocation(1);
  // A failed resize must not free its input, or the caller would lose the data along with the only
  // pointer to it.
  EXPECT_EQ(PoolResize(3, 10, old), nullptr);
  EXPECT_EQ(std::memcmp(old, "abc", 3), 0);  // still ours and intact
  PoolFree(old);

  emu::FailNthAllocation(1);
  EXPECT_EQ(PoolAllocate(16), nullptr);
  emu::FailNthAllocation(1);
  EXPECT_EQ(PoolAllocateZeroed(16), nullptr);
  emu::FailNthAllocation(1);
  EXPECT_EQ(PoolDuplicate(3, "abc"), nullptr);
  // Freeing NULL has to be harmless; StatusCodeReportEx relies on it when its record was built on
  // the stack.
  PoolFree(nullptr);
}

TEST_F(PoolHelpers, ZeroedAndDuplicate) {
  auto* zeroed = static_cast<UINT8*>(PoolAllocateZeroed(64));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0);
  PoolFree(zeroed);
  // A NULL source gives NULL rather than a copy of nothing.
  EXPECT_EQ(PoolDuplicate(4, nullptr), nullptr);
}

// ---- Configuration tables and the HOB list ----

class ConfigTables : public BenchTest {};

TEST_F(ConfigTables, FindsTheTableUnderItsGuid) {
  // Starts as a non-NULL value, so the check below proves that a failed search clears the output.
  VOID* table = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(SystemConfigTableFind(&kTableGuid, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);

  // Static, because the configuration table holds the address and not a copy, and may outlive this
  // function.
  static UINT64 data = 0x1234;
  ASSERT_EQ(Bs()->InstallConfigurationTable(&kTableGuid, &data), EFI_SUCCESS);
  ASSERT_EQ(SystemConfigTableFind(&kTableGuid, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &data);
  EXPECT_EQ(SystemConfigTableFind(nullptr, &table), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigTables, HobListIsLookedForUntilFoundThenKept) {
  VOID* boot = nullptr;
  // The emulated machine may already publish a HOB list. In that case the check for NULL is
  // skipped, and HobListPointer is not called here before the install, since it would keep the
  // machine's list.
  bool hadOne = !EFI_ERROR(SystemConfigTableFind(&EFI_HOB_LIST_GUID, &boot));
  static UINT64 first[4] = {}, second[4] = {};
  if (!hadOne) {
    EXPECT_EQ(HobListPointer(), nullptr);
  }
  ASSERT_EQ(Bs()->InstallConfigurationTable(&EFI_HOB_LIST_GUID, first), EFI_SUCCESS);
  EXPECT_EQ(HobListPointer(), first);
  ASSERT_EQ(Bs()->InstallConfigurationTable(&EFI_HOB_LIST_GUID, second), EFI_SUCCESS);
  // The configuration table now leads to second, but the pointer found first is kept, so replacing
  // the table has no effect on later callers.
  EXPECT_EQ(HobListPointer(), first);
}

// ---- Protocols and configuration tokens ----

struct FakeTokens {
  // The protocol's members are plain function pointers without a context, so what the setter
  // received can be handed to the test only through statics.
  static inline UINT32 lastSetNumber = 0, lastSetValue = 0;
  static inline EFI_STATUS setStatus = EFI_SUCCESS;
  // The result carries the token number and the width of the getter: token 3 gives 0x1603 here,
  // and token 17 gives 0x32000011 from Get32.
  static UINT16 EFIAPI Get16(UINTN n) { return UINT16(0x1600 + n); }
  static UINT32 EFIAPI Get32(UINTN n) { return UINT32(0x32000000 + n); }
  static EFI_STATUS EFIAPI Set32(UINTN n, UINT32 v) {
    lastSetNumber = UINT32(n);
    lastSetValue = v;
    return setStatus;
  }
  static PCD_TOKEN_PROTOCOL Make() {
    // Value-initialised, so members that are not assigned below stay NULL and the fake supports
    // just these three calls.
    PCD_TOKEN_PROTOCOL p{};
    p.Get16ByNumber = Get16;
    p.Get32ByNumber = Get32;
    p.Set32ByNumber = Set32;
    return p;
  }
};

class ConfigTokens : public BenchTest {};

TEST_F(ConfigTokens, WithoutTheServiceGettersGiveZeroAndTheSetterSaysNotFound) {
  EXPECT_EQ(PcdInterfaceCached(), nullptr);
  EXPECT_EQ(TokenGet16(5), 0);
  EXPECT_EQ(TokenGet32(5), 0u);
  EXPECT_EQ(TokenSet32(5, 9), EFI_NOT_FOUND);
}

TEST_F(ConfigTokens, ServiceStartedLaterIsFoundAndItsStatusPassedBack) {
  // This miss comes before the install on purpose of the check: were absence cached, the lookups
  // below would still fail.
  EXPECT_EQ(TokenGet32(1), 0u);  // not there yet
  static PCD_TOKEN_PROTOCOL tokens = FakeTokens::Make();
  Install(PCD_TOKEN_PROTOCOL_GUID, &tokens);
  EXPECT_EQ(PcdInterfaceCached(), &tokens);
  EXPECT_EQ(TokenGet16(3), 0x1603);
  EXPECT_EQ(TokenGet32(17), 0x32000011u);
  // An error from the service must reach the caller unchanged and not turn into the EFI_NOT_FOUND
  // that stands for a missing protocol.
  FakeTokens::setStatus = EFI_INVALID_PARAMETER;
  EXPECT_EQ(TokenSet32(7, 0xCAFE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FakeTokens::lastSetNumber, 7u);
  EXPECT_EQ(FakeTokens::lastSetValue, 0xCAFEu);
  // Put back because the static outlives this test and would make later setters fail.
  FakeTokens::setStatus = EFI_SUCCESS;
  EXPECT_EQ(TokenSet32(7, 1), EFI_SUCCESS);
}

TEST_F(ConfigTokens, ProtocolFindGivesTheInterfaceOrNull) {
  static UINT64 iface = 0;
  EXPECT_EQ(ProtocolFind(&kVendorGuid), nullptr);
  Install(kVendorGuid, &iface);
  EXPECT_EQ(ProtocolFind(&kVendorGuid), &iface);
  EXPECT_EQ(ProtocolFind(nullptr), nullptr);
}

// ---- Variables ----

class VariableRead : public BenchTest {
 protected:
  // Stores exactly the bytes of the string without a terminator, so "hello" has size 5 and readers
  // must not treat the value as a C string.
  void Set(const CHAR16* name, const EFI_GUID& guid, const std::string& bytes) {
    // Global variables take the attributes the standard gives them.
    UINT32 attributes = guid == EFI_GLOBAL_VARIABLE ? EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                          EFI_VARIABLE_RUNTIME_ACCESS
                                                    : EFI_VARIABLE_BOOTSERVICE_ACCESS;
    ASSERT_EQ(emu::RuntimeServices()->SetVariable(name, &guid, attributes, bytes.size(), bytes.data()), EFI_SUCCESS);
  }
};

TEST_F(VariableRead, AbsentVariableGivesNotFoundWithNullBufferAndZeroSize) {
  // Both outputs start with values that cannot be results, so the checks show that they were
  // written even though the read failed.
  VOID* value = reinterpret_cast<VOID*>(1);
  UINTN size = 99;
  EXPECT_EQ(VariableReadPool(u"Nothing", &kVendorGuid, &value, &size), EFI_NOT_FOUND);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(VariableRead, PresentVariableIsCopiedWithItsSize) {
  Set(u"Thing", kVendorGuid, "hello");
  VOID* value = nullptr;
  UINTN size = 0;
  ASSERT_EQ(VariableReadPool(u"Thing", &kVendorGuid, &value, &size), EFI_SUCCESS);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(value, "hello", 5), 0);
  // The buffer belongs to the caller once the read has worked.
  PoolFree(value);

  // The size is optional, and the global form uses the global-variable GUID.
  Set(u"Lang", EFI_GLOBAL_VARIABLE, "abc");
  ASSERT_EQ(GlobalVariableReadPool(u"Lang", &value, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(value, "abc", 3), 0);
  PoolFree(value);
}

TEST_F(VariableRead, AllocationFailureGivesOutOfResources) {
  Set(u"Thing", kVendorGuid, "hello");
  VOID* value = reinterpret_cast<VOID*>(1);
  emu::FailNthAllocation(1);
  // The variable exists, so the failure can come only from the buffer; the output must still be
  // NULL and not the starting value.
  EXPECT_EQ(VariableReadPool(u"Thing", &kVendorGuid, &value, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(VariableReadPool(nullptr, &kVendorGuid, &value, nullptr), EFI_INVALID_PARAMETER);
}

// ---- Languages ----

class LanguageMatch : public BenchTest {};

// Each case gives the supported list, its format and the candidates in order of preference. The
// result is the supported tag and not the candidate that found it, so "fr" yields "fr-FR". For
// "zh-Hant-TW" the search tries "zh-Hant" and "zh" before it moves on to "fr-CA", which is cut to
// "fr" and matches.
TEST_F(LanguageMatch, MatchBestLanguageTable) {
  struct Case {
    const char* supported;
    bool iso;
    std::vector<const char*> candidates;
    const char* expected;  // nullptr: no match
  } cases[] = {
      {"en-US;fr-FR", false, {"fr"}, "fr-FR"},
      {"en-US;fr-FR", false, {"de-DE", "en"}, "en-US"},
      {"en;fr", false, {"en-GB"}, "en"},                 // cut back at the "-"
      {"en;fr", false, {"zh-Hant-TW", "fr-CA"}, "fr"},   // several cut-backs, then the next candidate
      {";;en-US;;fr-FR", false, {"fr-FR"}, "fr-FR"},     // leading and doubled separators
      {"en-US;fr-FR", false, {"", "fr-FR"}, "fr-FR"},    // an empty candidate is passed over
      {"en-US;fr-FR", false, {"fr-FR;en-US"}, "fr-FR"},  // a candidate ends at its ";"
      {"en-US", false, {"de"}, nullptr},
      {"", false, {"en"}, nullptr},
      {"engfra", true, {"fra"}, "fra"},
      {"engfra", true, {"deu", "eng"}, "eng"},
      {"engfra", true, {"fraXYZ"}, "fra"},  // only three letters count
      {"engfr", true, {"fr"}, nullptr},     // a partial code at the end never matches
      {"engfra", true, {""}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.supported << " / " << (c.candidates.empty() ? "" : c.candidates[0]));
    // The count is passed explicitly, as these vectors have no NULL at their end.
    CHAR8* got = MatchBestLanguageOf(c.supported, c.iso, c.candidates.data(), c.candidates.size());
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Fatal, so that a missing match is not handed on to the string comparison.
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.expected);
    }
    PoolFree(got);
  }
}

TEST_F(LanguageMatch, VariadicFormEndsAtNull) {
  // The template counts the closing nullptr as a third candidate; the search stops there, which
  // makes the terminator optional.
  CHAR8* got = MatchBestLanguage("en-US;fr-FR", FALSE, "de", "fr", nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, "fr-FR");
  PoolFree(got);
  EXPECT_EQ(MatchBestLanguage("en-US", FALSE, nullptr), nullptr);
  emu::FailNthAllocation(1);
  // "en" does match "en-US", so NULL here means that the copy could not be allocated. Callers
  // cannot tell this from no match.
  EXPECT_EQ(MatchBestLanguage("en-US", FALSE, "en", nullptr), nullptr);
}

// Works from the last fallback to the first: no hint at all, then the variable, then an explicit
// language with the variable still set.
TEST_F(LanguageMatch, PlatformLanguageMatchFallsBackInOrder) {
  CHAR8* got = PlatformLanguageMatch("en-US;fr-FR", nullptr);  // nothing set: first supported
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, "en-US");
  PoolFree(got);

  // The variable holds "fr-FR" without a terminator.
  ASSERT_EQ(emu::RuntimeServices()->SetVariable(u"PlatformLang", &EFI_GLOBAL_VARIABLE,
                                                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                    EFI_VARIABLE_RUNTIME_ACCESS,
                                                5, "fr-FR"),
            EFI_SUCCESS);
  got = PlatformLanguageMatch("en-US;fr-FR", nullptr);
  ASSERT_NE(got, nullptr);
  // "fr-FR" is not the first supported tag, so it can only have come from the variable, read by
  // its size of 5 bytes.
  EXPECT_STREQ(got, "fr-FR");
  PoolFree(got);

  got = PlatformLanguageMatch("en-US;fr-FR", "en");  // the explicit language comes first
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, "en-US");
  PoolFree(got);
}

// ---- Component-name tables ----

class ComponentNameTable : public BenchTest {
 protected:
  // Runs even when a fatal check ends the test early, and frees the table ahead of the base
  // class's own teardown. A table that was never started is NULL, which must also free with
  // success.
  void TearDown() override {
    EXPECT_EQ(ComponentNameTableFree(table_), EFI_SUCCESS);
    BenchTest::TearDown();
  }
  // NULL starts a table. A successful add may move the array, so the address of this member is
  // passed and no copy of it should be kept across adds.
  ComponentNameEntry* table_ = nullptr;
};

TEST_F(ComponentNameTable, AddAndLookUp) {
  const char* supported = "en-US;fr;en";
  ASSERT_EQ(ComponentNameTableAdd("en", supported, &table_, u"Disk driver", FALSE), EFI_SUCCESS);
  ASSERT_EQ(ComponentNameTableAdd("fr", supported, &table_, u"Pilote de disque", FALSE), EFI_SUCCESS);
  // The "en" entry already serves "en-US" because its code begins that tag, although the two
  // strings differ and both are supported.
  EXPECT_EQ(ComponentNameTableAdd("en-US", supported, &table_, u"again", FALSE), EFI_ALREADY_STARTED);
  EXPECT_EQ(ComponentNameTableAdd("de", supported, &table_, u"Treiber", FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(ComponentNameTableAdd(nullptr, supported, &table_, u"x", FALSE), EFI_INVALID_PARAMETER);

  struct Case {
    const char* language;
    EFI_STATUS status;
    const char16_t* name;
  } cases[] = {
      {"en-US", EFI_SUCCESS, u"Disk driver"},  // the code "en" serves "en-US"
      {"fr", EFI_SUCCESS, u"Pilote de disque"},
      {"en-GB", EFI_UNSUPPORTED, nullptr},  // not a supported entry exactly
      {"e", EFI_UNSUPPORTED, nullptr},
  };
  // The language must first equal a supported entry. "en-GB" fails there even though the stored
  // code "en" begins it, and "e" fails although it begins "en".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    CHAR16* name = nullptr;
    EXPECT_EQ(ComponentNameTableLookup(c.language, supported, table_, &name, FALSE), c.status);
    // The name is read only where success is expected, as this test sets no rule for the output of
    // a failed lookup.
    if (c.name != nullptr) {
      EXPECT_EQ(std::u16string(name), c.name);
    }
  }
}

// The code has to begin the requested language and not the reverse: "eng" does not begin "en", so
// the lookup must go on to the second code in the entry.
TEST_F(ComponentNameTable, SecondCodeOfAnEntryServes) {
  ASSERT_EQ(ComponentNameTableAdd("eng;en", "eng;en", &table_, u"Name", FALSE), EFI_SUCCESS);
  CHAR16* name = nullptr;
  ASSERT_EQ(ComponentNameTableLookup("en", "eng;en", table_, &name, FALSE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Name");
}

TEST_F(ComponentNameTable, Iso639Codes) {
  ASSERT_EQ(ComponentNameTableAdd("fra", "engfra", &table_, u"Nom", TRUE), EFI_SUCCESS);
  EXPECT_EQ(ComponentNameTableAdd("deu", "engfra", &table_, u"x", TRUE), EFI_UNSUPPORTED);
  CHAR16* name = nullptr;
  ASSERT_EQ(ComponentNameTableLookup("fra", "engfra", table_, &name, TRUE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Nom");
  // "eng" is in the supported list but no entry was added for it; the status is the same as for an
  // unsupported language.
  EXPECT_EQ(ComponentNameTableLookup("eng", "engfra", table_, &name, TRUE), EFI_UNSUPPORTED);
}

TEST_F(ComponentNameTable, TableStaysIntactWhenAnyAllocationFails) {
  ASSERT_EQ(ComponentNameTableAdd("en", "en;fr", &table_, u"English", FALSE), EFI_SUCCESS);
  ComponentNameEntry* before = table_;
  // Makes the first, second and third allocation of one add fail in turn. Failure is expected at n
  // = 3 too, so an add must make at least three allocations, for two string copies and the larger
  // array.
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    emu::FailNthAllocation(n);
    EXPECT_EQ(ComponentNameTableAdd("fr", "en;fr", &table_, u"Français", FALSE), EFI_OUT_OF_RESOURCES);
    // The same address shows that the new array is not published before the add is complete.
    EXPECT_EQ(table_, before);
    CHAR16* name = nullptr;
    // "fr" is supported, so this status shows that no half-made entry was left behind.
    EXPECT_EQ(ComponentNameTableLookup("fr", "en;fr", table_, &name, FALSE), EFI_UNSUPPORTED);
    ASSERT_EQ(ComponentNameTableLookup("en", "en;fr", table_, &name, FALSE), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"English");
  }
}

// ---- Status codes ----

struct Report {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  // Zero when the caller passed NULL.
  EFI_GUID caller;
  bool hasData;
  // A copy, because StatusCodeReportEx builds its record on pool or on its own stack and both are
  // gone once it returns.
  EFI_STATUS_CODE_DATA header;
  std::string data;
  const VOID* where;
};

class StatusCodeReports : public BenchTest {
 protected:
  // Static because Capture is called through a plain function pointer and has no fixture object to
  // write to.
  static inline std::vector<Report> reports;
  static EFI_STATUS EFIAPI Capture(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                   const EFI_GUID* caller, const EFI_STATUS_CODE_DATA* data) {
    Report r{type, value, instance, caller != nullptr ? *caller : EFI_GUID{}, data != nullptr, {}, {}, data};
    if (data != nullptr) {
      r.header = *data;
      // The data begins HeaderSize bytes after the start of the record and runs for Size bytes;
      // neither count includes the other.
      r.data.assign(reinterpret_cast<const char*>(data) + data->HeaderSize, data->Size);
    }
    reports.push_back(r);
    return EFI_SUCCESS;
  }
  // Kept out of SetUp so that a test can send a report while the protocol is still absent.
  void InstallReporter() {
    static EFI_STATUS_CODE_PROTOCOL protocol = {Capture};
    Install(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &protocol);
  }
  void SetUp() override {
    BenchTest::SetUp();
    // The static vector still holds the reports of earlier tests, which would upset the counts and
    // indexes used below.
    reports.clear();
  }
};

TEST_F(StatusCodeReports, WithoutTheProtocolUnsupportedAndFoundOnALaterCall) {
  EXPECT_EQ(StatusCodeReport(EFI_PROGRESS_CODE, 0x1234), EFI_UNSUPPORTED);
  InstallReporter();
  EXPECT_EQ(StatusCodeReport(EFI_PROGRESS_CODE, 0x1234), EFI_SUCCESS);
  ASSERT_EQ(reports.size(), 1u);
  // The short form passes the type and value through and fills in instance 0, the image's file
  // GUID and no data.
  EXPECT_EQ(reports[0].type, EFI_PROGRESS_CODE);
  EXPECT_EQ(reports[0].value, 0x1234u);
  EXPECT_EQ(reports[0].instance, 0u);
  EXPECT_EQ(reports[0].caller, kImageFileGuid);
  EXPECT_FALSE(reports[0].hasData);
}

// The switch in the code under test looks at the low byte alone. EFI_ERROR_MAJOR by itself has 0
// there and is refused, whereas an error code combined with a severity is accepted.
TEST_F(StatusCodeReports, KindIsTheTypesLowByteSoSeverityBitsPass) {
  InstallReporter();
  struct Case {
    EFI_STATUS_CODE_TYPE type;
    EFI_STATUS status;
  } cases[] = {
      {EFI_PROGRESS_CODE, EFI_SUCCESS},
      {EFI_ERROR_CODE, EFI_SUCCESS},
      {EFI_DEBUG_CODE, EFI_SUCCESS},
      {EFI_ERROR_CODE | EFI_ERROR_MINOR, EFI_SUCCESS},  // boot errors are reported this way
      {EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, EFI_SUCCESS},
      {0, EFI_UNSUPPORTED},
      {4, EFI_UNSUPPORTED},
      {EFI_ERROR_MAJOR, EFI_UNSUPPORTED},
      {EFI_ERROR_MAJOR | 4, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type);
    // A refused type must not reach the protocol at all, so the number of captured reports is
    // checked along with the status.
    size_t before = reports.size();
    EXPECT_EQ(StatusCodeReport(c.type, 7), c.status);
    EXPECT_EQ(reports.size(), before + (c.status == EFI_SUCCESS ? 1 : 0));
    if (c.status == EFI_SUCCESS) {
      // The mask is used only to decide; the severity bits still arrive at the reporter.
      EXPECT_EQ(reports.back().type, c.type);
    }
  }
}

TEST_F(StatusCodeReports, ExtendedDataRecordOnPoolAndOnTheStack) {
  InstallReporter();
  std::string data(100, 'd');
  ASSERT_EQ(StatusCodeReportEx(EFI_ERROR_CODE, 0x55, 0, nullptr, nullptr, data.data(), data.size()), EFI_SUCCESS);
  ASSERT_EQ(reports.size(), 1u);
  // Two 16-bit fields and a 16-byte GUID make the header 2 + 2 + 16 = 20 bytes.
  EXPECT_EQ(reports[0].header.HeaderSize, 20);
  EXPECT_EQ(reports[0].header.Size, 100);
  EXPECT_EQ(reports[0].header.Type, VARIABLE_WRITE_FAILURE_DATA_GUID);
  EXPECT_EQ(reports[0].data, data);
  EXPECT_EQ(reports[0].caller, kImageFileGuid);

  // Above TPL_NOTIFY the record lives on the stack, which holds 492 bytes of data.
  std::string big(492, 'b');
  // The results are held in locals and checked after the level is restored, so that the gtest
  // checks do not run at TPL_HIGH_LEVEL.
  EFI_TPL old = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
  EFI_STATUS fits = StatusCodeReportEx(EFI_ERROR_CODE, 1, 2, &kVendorGuid, &kTableGuid, big.data(), big.size());
  // One byte too many: 20 + 493 = 513 does not fit the 512-byte stack record, whereas 20 + 492
  // fills it exactly.
  EFI_STATUS tooBig = StatusCodeReportEx(EFI_ERROR_CODE, 1, 2, nullptr, nullptr, big.data(), big.size() + 1);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(fits, EFI_SUCCESS);
  EXPECT_EQ(tooBig, EFI_OUT_OF_RESOURCES);
  // Two and not three, since the oversized record was refused before the protocol was called.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].data, big);
  EXPECT_EQ(reports[1].instance, 2u);
  EXPECT_EQ(reports[1].caller, kVendorGuid);
  EXPECT_EQ(reports[1].header.Type, kTableGuid);

  // When pool fails the stack serves too.
  emu::FailNthAllocation(1);
  EXPECT_EQ(StatusCodeReportEx(EFI_ERROR_CODE, 3, 0, nullptr, nullptr, "xy", 2), EFI_SUCCESS);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].data, "xy");
  // NULL data with a nonzero size is refused before a record is built, so nothing is copied from
  // NULL.
  EXPECT_EQ(StatusCodeReportEx(EFI_ERROR_CODE, 3, 0, nullptr, nullptr, nullptr, 2), EFI_INVALID_PARAMETER);
}

// ---- Locks and events ----

class TplLocksAndEvents : public BenchTest {
 protected:
  // Boot services have no call that reads the level, so it is raised to the top, which is allowed
  // from any level, and the previous level returned by that call is restored at once.
  EFI_TPL CurrentTpl() {
    EFI_TPL tpl = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
    Bs()->RestoreTPL(tpl);
    return tpl;
  }
  static inline int notified = 0;
  // Adds the value behind the context instead of 1, so the count also shows that the context
  // pointer was passed on.
  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) { notified += *static_cast<int*>(context); }
};

TEST_F(TplLocksAndEvents, LockRaisesAndRestoresTheTaskPriority) {
  TplLock lock = TplLockMake(TPL_NOTIFY);
  EFI_TPL before = CurrentTpl();
  ASSERT_EQ(LockAcquire(&lock), EFI_SUCCESS);
  EXPECT_EQ(CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(lock.State, TplLockAcquired);
  // A second acquire must not save the level again: OwnerTpl would become TPL_NOTIFY, and the
  // release below would not return to the level in before.
  EXPECT_EQ(LockAcquire(&lock), EFI_ACCESS_DENIED);  // not re-entrant; nothing changes
  EXPECT_EQ(CurrentTpl(), TPL_NOTIFY);
  ASSERT_EQ(LockRelease(&lock), EFI_SUCCESS);
  EXPECT_EQ(CurrentTpl(), before);
  EXPECT_EQ(lock.State, TplLockReleased);
  // Releasing twice is reported and not carried out, so a stale saved level is not restored.
  EXPECT_EQ(LockRelease(&lock), EFI_NOT_STARTED);
}

TEST_F(TplLocksAndEvents, NotifySeesInterfacesInstalledBeforeAndAfter) {
  static UINT64 iface = 0;
  int step = 1;
  // Static, so it has to start from zero here for the counts below to hold.
  notified = 0;
  Install(kVendorGuid, &iface);
  VOID* registration = nullptr;
  EFI_EVENT event = ProtocolNotifyEventCreate(&kVendorGuid, TPL_CALLBACK, Notify, &step, &registration);
  ASSERT_NE(event, nullptr);
  EXPECT_NE(registration, nullptr);
  // The interface was installed before the event existed, so only the signal at creation can make
  // the routine look for it.
  EXPECT_EQ(notified, 1);  // the signal at creation
  Install(kVendorGuid, &iface);
  EXPECT_EQ(notified, 2);
  // Closed before step goes out of scope, because the event holds its address as the context.
  EXPECT_EQ(Bs()->CloseEvent(event), EFI_SUCCESS);

  // A notify-signal event needs a routine, so creation fails and the helper returns NULL.
  EXPECT_EQ(ProtocolNotifyEventCreate(&kVendorGuid, TPL_CALLBACK, nullptr, &step, &registration), nullptr);
}

// A plain TEST, as this property is read without the emulated services.
TEST(DebugPathsBuild, ActiveInThisSystem) { EXPECT_EQ(DebugPathsActive(), TRUE); }

}  // namespace
