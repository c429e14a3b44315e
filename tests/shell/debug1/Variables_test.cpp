// setvar and dmpstore on a running shell instance, against the bench's variable store.
#include <pthread.h>

#include <cstring>
#include <vector>

#include "emu/runtime/Runtime.h"
#include "tests/shell/debug1/Debug1Fixture.h"

namespace debug1test {
namespace {

using Bytes = std::vector<uint8_t>;

// Each GUID is kept twice, as the structure passed to the variable services and as the text typed
// in commands and expected in output. The two spellings must be changed together, or the commands
// would look for variables the tests never set.
constexpr EFI_GUID kVendor = {0x2a4cc2d6, 0x8a9d, 0x4a43, {0x92, 0xa1, 0x0d, 0x9a, 0x4c, 0x6d, 0x5f, 0x1e}};
constexpr const char* kVendorText = "2A4CC2D6-8A9D-4A43-92A1-0D9A4C6D5F1E";
constexpr EFI_GUID kOther = {0x7d1b0f3e, 0x55aa, 0x4c3b, {0x8e, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
constexpr const char* kOtherText = "7D1B0F3E-55AA-4C3B-8E01-112233445566";
// No test sets a variable under this GUID, so a filter on it matches nothing.
constexpr const char* kUnusedText = "00C0FFEE-0000-4000-8000-000000000001";
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

std::u16string W(const std::string& s) { return Wide(s); }

class Debug1VariablesTest : public Debug1Test {
 protected:
  // Goes straight to the runtime table instead of through a shell command, so a test can prepare
  // the store without relying on setvar. Empty data gives a size of 0, which deletes the variable;
  // several tests use that.
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, const Bytes& data, UINT32 attributes = kNvBs) {
    return emu::RuntimeServices()->SetVariable(name.c_str(), &guid, attributes, data.size(),
                                               const_cast<uint8_t*>(data.data()));
  }
  // The variable's data, or nullopt-like empty with found false.
  bool Get(const std::u16string& name, const EFI_GUID& guid, Bytes* data, UINT32* attributes = nullptr) {
    // The first call passes no buffer and a size of 0, so an existing variable with data answers
    // EFI_BUFFER_TOO_SMALL and its size. Every other status counts as absent, a read error
    // included, so the real GetVariable must be in place when absence is what a test wants to
    // prove.
    UINTN size = 0;
    UINT32 a = 0;
    if (emu::RuntimeServices()->GetVariable(name.c_str(), &guid, &a, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return false;
    data->resize(size);
    EXPECT_EQ(emu::RuntimeServices()->GetVariable(name.c_str(), &guid, &a, &size, data->data()), EFI_SUCCESS);
    if (attributes) *attributes = a;
    return true;
  }
  bool Exists(const std::u16string& name, const EFI_GUID& guid) {
    Bytes d;
    return Get(name, guid, &d);
  }
  // Three variables of kVendor, created in this order, and one of kOther.
  void Three() {
    // The mix is deliberate input for the tests below: beta3 starts in lower case, which shows
    // whether patterns ignore case, and lacks the non-volatile bit, which makes its attribute text
    // differ. An ASSERT failing here leaves this helper but not the test that called it.
    ASSERT_EQ(Set(u"Alpha1", kVendor, {0x01}), EFI_SUCCESS);
    ASSERT_EQ(Set(u"Beta2", kVendor, {0x02, 0x22}), EFI_SUCCESS);
    ASSERT_EQ(Set(u"beta3", kVendor, {0x03}, EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
    ASSERT_EQ(Set(u"Other", kOther, {0x04}), EFI_SUCCESS);
  }
  std::string G() { return kVendorText; }
};

// A missing part records a failure but does not stop the test; the npos returned then takes part
// in the caller's order comparison.
size_t At(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << part << "\n" << text;
  return at;
}

TEST_F(Debug1VariablesTest, DataItemsAsBytes) {
  // Numbers are little-endian and widened to 1, 2, 4 or 8 bytes: 0x123456 needs three bytes and
  // takes four, 0x123456789 takes eight, and seventeen digits do not fit. Without a prefix, an
  // even count of hex digits is read as hex, so 1234 is 12 34, while 123 is kept as the text 31 32
  // 33.
  struct Case {
    const char16_t* text;
    EFI_STATUS status;
    Bytes bytes;
  } cases[] = {
      {u"0x1234", EFI_SUCCESS, {0x34, 0x12}},
      {u"0X5", EFI_SUCCESS, {0x05}},
      {u"0x123456", EFI_SUCCESS, {0x56, 0x34, 0x12, 0x00}},
      {u"0x123456789", EFI_SUCCESS, {0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0}},
      {u"0x", EFI_SUCCESS, {}},
      {u"0x12345678901234567", EFI_INVALID_PARAMETER, {}},
      {u"0x12g4", EFI_INVALID_PARAMETER, {}},
      {u"H0A0B", EFI_SUCCESS, {0x0A, 0x0B}},
      {u"H0A0", EFI_INVALID_PARAMETER, {}},
      {u"H0G", EFI_INVALID_PARAMETER, {}},
      {u"Lab", EFI_SUCCESS, {0x61, 0x00, 0x62, 0x00}},
      {u"Sab", EFI_SUCCESS, {0x61, 0x62}},
      {u"1234", EFI_SUCCESS, {0x12, 0x34}},
      {u"123", EFI_SUCCESS, {0x31, 0x32, 0x33}},
      {u"h0a", EFI_SUCCESS, {'h', '0', 'a'}},  // prefixes are upper case only
      {u"", EFI_SUCCESS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.text)));
    UINTN size = 0;
    // Sizing call: with no buffer the function still parses the whole text, so bad input is
    // reported here and those cases need no second call.
    const EFI_STATUS sized = SetvarDataItemToBytes(reinterpret_cast<const CHAR16*>(c.text), nullptr, &size);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(sized, c.status);
      continue;
    }
    // Expected even for the empty results of "0x" and "", where the size needed is 0.
    EXPECT_EQ(sized, EFI_BUFFER_TOO_SMALL);
    ASSERT_EQ(size, c.bytes.size());
    // One byte more than needed, filled with 0xEE, so a write past the announced size shows up in
    // the check of out[size].
    Bytes out(size + 1, 0xEE);
    size = c.bytes.size();
    EXPECT_EQ(SetvarDataItemToBytes(reinterpret_cast<const CHAR16*>(c.text), out.data(), &size), EFI_SUCCESS);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(size)), c.bytes);
    EXPECT_EQ(out[size], 0xEE);
    // An empty result is left out because size is unsigned and subtracting 1 from 0 would wrap to
    // a huge buffer size.
    if (size != 0) {
      size -= 1;
      EXPECT_EQ(SetvarDataItemToBytes(reinterpret_cast<const CHAR16*>(c.text), out.data(), &size), EFI_BUFFER_TOO_SMALL);
      // The short call must put the full size back, so that a caller can allocate and try again.
      EXPECT_EQ(size, c.bytes.size());
    }
  }
  UINTN size = 0;
  EXPECT_EQ(SetvarDataItemToBytes(nullptr, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetvarDataItemToBytes(u"0x1", nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Device paths: "P" and "--" alike, end node included.
  Bytes p(64), dashes(64);
  UINTN ps = p.size(), ds = dashes.size();
  ASSERT_EQ(SetvarDataItemToBytes(u"PPciRoot(0x0)/Pci(0x1,0x0)", p.data(), &ps), EFI_SUCCESS);
  ASSERT_EQ(SetvarDataItemToBytes(u"--PciRoot(0x0)/Pci(0x1,0x0)", dashes.data(), &ds), EFI_SUCCESS);
  // 12 bytes for the PciRoot node, 6 for the Pci node and 4 for the end node.
  ASSERT_EQ(ps, 12u + 6u + 4u);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + long(ps)), Bytes(dashes.begin(), dashes.begin() + long(ds)));
  // The end node is type 7F, subtype FF and its own length, 4, in little-endian order.
  EXPECT_EQ(Bytes(p.begin() + long(ps) - 4, p.begin() + long(ps)), (Bytes{0x7F, 0xFF, 0x04, 0x00}));
  EXPECT_TRUE(AllHexDigits(u"09afAF"));
  EXPECT_TRUE(AllHexDigits(u""));
  EXPECT_FALSE(AllHexDigits(u"0x1"));
}

// The bits are NV 1, BS 2, RT 4, HR 8, AW 0x10 and AT 0x20. Runtime access implies boot-service
// access in the text, so 0x04 alone reads "RT+BS". A value with none of the six bits, such as 0 or
// 0x40, reads "Invalid".
TEST_F(Debug1VariablesTest, AttributeTexts) {
  struct Case {
    UINT32 attributes;
    const char* text;
  } cases[] = {{0x07, "NV+RT+BS"}, {0x27, "NV+RT+BS+AT"}, {0x02, "BS"},          {0x04, "RT+BS"},
               {0x00, "Invalid"},  {0x40, "Invalid"},    {0x3F, "NV+RT+BS+HR+AW+AT"}, {0x11, "NV+AW"}};
  for (const Case& c : cases) {
    CHAR16* text = VariableAttributeText(c.attributes);
    EXPECT_EQ(shelltest::Narrow(text), c.text) << c.attributes;
    // The text comes from the pool and belongs to the caller.
    PoolFree(text);
  }
}

TEST_F(Debug1VariablesTest, SetvarShowsSetsKeepsAndDeletes) {
  const std::u16string g = W(G());
  Ran made = Run(u"setvar Fresh -guid " + g + u" -nv -bs =0x1234 =H0A0B =Lab");
  EXPECT_EQ(made.status, SHELL_SUCCESS) << made.output;
  Bytes data;
  UINT32 attributes = 0;
  ASSERT_TRUE(Get(u"Fresh", kVendor, &data, &attributes));
  EXPECT_EQ(data, (Bytes{0x34, 0x12, 0x0A, 0x0B, 0x61, 0x00, 0x62, 0x00}));
  EXPECT_EQ(attributes, 0x03u);
  // An existing variable keeps its attributes whatever the switches say.
  EXPECT_EQ(Run(u"setvar Fresh -guid " + g + u" -rt =123").status, SHELL_SUCCESS);
  ASSERT_TRUE(Get(u"Fresh", kVendor, &data, &attributes));
  EXPECT_EQ(data, (Bytes{0x31, 0x32, 0x33}));
  EXPECT_EQ(attributes, 0x03u);
  Ran shown = Run(u"setvar Fresh -guid " + g);
  EXPECT_EQ(shown.status, SHELL_SUCCESS);
  EXPECT_TRUE(Has(shown.output, G() + " - Fresh - 0003 Bytes\n31 32 33 \n")) << shown.output;
  // -rt alone gives a new variable runtime and boot-service access.
  EXPECT_EQ(Run(u"setvar Runtime -guid " + g + u" -rt =01").status, SHELL_SUCCESS);
  // 0x06 is boot-service access (2) plus runtime access (4).
  ASSERT_TRUE(Get(u"Runtime", kVendor, &data, &attributes));
  EXPECT_EQ(attributes, 0x06u);
  // A lone "=" deletes.
  EXPECT_EQ(Run(u"setvar Fresh -guid " + g + u" =").status, SHELL_SUCCESS);
  EXPECT_FALSE(Exists(u"Fresh", kVendor));
  ASSERT_EQ(Set(u"Lang", EFI_GLOBAL_VARIABLE, {'x'}, 0x07), EFI_SUCCESS);
  EXPECT_EQ(Run(u"setvar Lang =").status, SHELL_SUCCESS) << "the global variable GUID by default";
  EXPECT_FALSE(Exists(u"Lang", EFI_GLOBAL_VARIABLE));

  // Writes to this one name fail until the status is set back to EFI_SUCCESS after the loop.
  emu::FailVariableWrites(u"Refused", EFI_DEVICE_ERROR);
  // The first row relies on Fresh having been deleted above. Malformed command lines return
  // SHELL_INVALID_PARAMETER, whereas data that cannot be converted or stored returns
  // SHELL_ACCESS_DENIED. Rows with two messages expect them in that order with nothing between.
  struct Case {
    std::u16string line;
    UINT64 status;
    std::string shows;
  } cases[] = {
      {u"setvar Fresh -guid " + g, SHELL_ACCESS_DENIED, "setvar: Unable to get - " + G() + " - Fresh"},
      {u"setvar", SHELL_INVALID_PARAMETER, "setvar: Too few arguments."},
      {u"setvar X -bs -bs =1", SHELL_INVALID_PARAMETER, "setvar: Duplicate flag - '-bs'"},
      {u"setvar X -q", SHELL_INVALID_PARAMETER, "setvar: Unknown flag - '-q'"},
      {u"setvar X -guid 1234", SHELL_INVALID_PARAMETER, "setvar: Invalid argument - '1234'"},
      {u"setvar X -guid " + g + u"0 =1", SHELL_INVALID_PARAMETER, "setvar: Invalid argument - '" + G() + "0'"},
      {u"setvar X -guid " + g + u" -bs =0x12345678901234567", SHELL_ACCESS_DENIED,
       "setvar: Invalid argument - '0x12345678901234567'\nsetvar: Unable to set - " + G() + " - X"},
      {u"setvar X -guid " + g + u" -bs =H123", SHELL_ACCESS_DENIED,
       "setvar: Invalid argument - 'H123'\nsetvar: Unable to set - " + G() + " - X"},
      {u"setvar X -guid " + g + u" -bs 12", SHELL_ACCESS_DENIED,
       "setvar: Invalid argument - '12'\nsetvar: Unable to set - " + G() + " - X"},
      {u"setvar X -guid " + g + u" -bs =PVlan(65536)", SHELL_ACCESS_DENIED,
       "setvar: DevicePathFromText conversion was not successful."},
      {u"setvar Refused -guid " + g + u" -bs =01", SHELL_ACCESS_DENIED, "setvar: Unable to set - " + G() + " - Refused"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line.c_str()));
    EXPECT_TRUE(Has(r.output, c.shows)) << r.output;
  }
  emu::FailVariableWrites(u"Refused", EFI_SUCCESS);
  // Every failing row that names X must have left it unset, including those where the name, GUID
  // and attributes were valid and only the data was bad.
  EXPECT_FALSE(Exists(u"X", kVendor));
}

// SetVariable calls as the shell makes them, for the faults below.
struct SetCall {
  std::u16string name;
  UINT32 attributes;
  UINTN size;
  bool data;
};
// Shared by the replacement services below, which are plain function pointers and so have nowhere
// else to keep state. It records every SetVariable call made through the table, so tests clear it
// just before the command they examine.
std::vector<SetCall> gSetCalls;
decltype(EFI_RUNTIME_SERVICES::SetVariable) gRealSet = nullptr;
decltype(EFI_RUNTIME_SERVICES::GetVariable) gRealGet = nullptr;
EFI_STATUS EFIAPI RecordingSet(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN Size,
                               const VOID* Data) {
  // Notes whether a data pointer was given, without reading through it, and then passes the call
  // on, so the store changes as usual.
  gSetCalls.push_back({reinterpret_cast<const char16_t*>(Name), Attributes, Size, Data != nullptr});
  return gRealSet(Name, Guid, Attributes, Size, Data);
}
// "Unreadable" cannot be read, as a variable behind a failing store.
EFI_STATUS EFIAPI FailingGet(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* Size, VOID* Data) {
  if (std::u16string(reinterpret_cast<const char16_t*>(Name)) == u"Unreadable") {
    if (Attributes) *Attributes = 0x5A5A5A5A;  // what a careless caller would pass on
    return EFI_DEVICE_ERROR;
  }
  return gRealGet(Name, Guid, Attributes, Size, Data);
}

// Swaps SetVariable in the runtime table for the recorder, for every test of this class. The base
// SetUp must run first so that the real pointers can be saved, and TearDown puts both back before
// the base class takes its turn. GetVariable is only saved here; a test that wants it to fail
// installs FailingGet itself.
class Debug1VariableFaultsTest : public Debug1VariablesTest {
 protected:
  void SetUp() override {
    Debug1VariablesTest::SetUp();
    gSetCalls.clear();
    gRealSet = emu::RuntimeServices()->SetVariable;
    gRealGet = emu::RuntimeServices()->GetVariable;
    emu::RuntimeServices()->SetVariable = RecordingSet;
  }
  void TearDown() override {
    emu::RuntimeServices()->SetVariable = gRealSet;
    emu::RuntimeServices()->GetVariable = gRealGet;
    Debug1VariablesTest::TearDown();
  }
};

// Without memory for the data setvar reports it; it never hands SetVariable a size with no data.
TEST_F(Debug1VariableFaultsTest, SetvarWithoutMemoryReportsIt) {
  const std::u16string line = u"setvar Starved -guid " + W(G()) + u" -bs =0x1234 =Sabc";
  bool reported = false;
  // Runs the command again and again, failing its first allocation, then its second, and so on, so
  // each allocation gets a turn at failing. The loop ends at the first run in which nothing was
  // injected; 200 is only a backstop.
  for (uint64_t n = 1; n < 200; ++n) {
    gSetCalls.clear();
    const uint64_t before = emu::CountAllocations().injected;
    emu::FailNthAllocation(n);
    Ran r = Run(line);
    // Disarmed straight after the command, so the clean-up command at the end of the round is not
    // the one to fail.
    emu::FailNthAllocation(0);
    // Size 0 without data is a legitimate delete; a size above 0 without data is what must not
    // happen.
    for (const SetCall& c : gSetCalls) EXPECT_TRUE(c.size == 0 || c.data) << "allocation " << n;
    if (r.status == SHELL_OUT_OF_RESOURCES && Has(r.output, "setvar: Memory allocation was not successful.")) {
      reported = true;
      // Once the shortage has been reported, the variable must not have been touched at all, not
      // even with part of its data.
      for (const SetCall& c : gSetCalls) EXPECT_NE(c.name, u"Starved");
    }
    if (emu::CountAllocations().injected == before) break;  // past the command's last allocation
    // A run whose injected failure did no harm may have created the variable; deleting it makes
    // the next round start from a new one again.
    Run(u"setvar Starved -guid " + W(G()) + u" =");
  }
  // Without this the test would pass even if no round had ever reached the failure it is about.
  EXPECT_TRUE(reported);
}

// A variable that cannot be read is deleted with attributes 0, not with what the read left.
TEST_F(Debug1VariableFaultsTest, DeleteOfAnUnreadableVariablePassesNoAttributes) {
  ASSERT_EQ(Set(u"Unreadable", kVendor, {0x01}), EFI_SUCCESS);
  // Installed after the variable is created, so it really exists in the store and the delete has
  // something to remove.
  emu::RuntimeServices()->GetVariable = FailingGet;
  gSetCalls.clear();
  Ran r = Run(u"dmpstore Unreadable -guid " + W(G()) + u" -d");
  EXPECT_TRUE(Has(r.output, "Delete variable '" + G() + ":Unreadable': Success")) << r.output;
  EXPECT_EQ(r.status, SHELL_DEVICE_ERROR) << "the failed read is the result";
  ASSERT_FALSE(gSetCalls.empty());
  EXPECT_EQ(gSetCalls[0].name, u"Unreadable");
  // FailingGet leaves 0x5A5A5A5A in the attributes before it fails, so a 0 here shows that the
  // command did not pass that value on.
  EXPECT_EQ(gSetCalls[0].attributes, 0u);
  EXPECT_EQ(gSetCalls[0].size, 0u);
  // Needed before the check below: through FailingGet the variable would look absent whether or
  // not it had been deleted.
  emu::RuntimeServices()->GetVariable = gRealGet;
  EXPECT_FALSE(Exists(u"Unreadable", kVendor));
}

// Answers the first request for a name as the end of the list, which is how a store without
// variables looks to a caller.
EFI_STATUS EFIAPI EmptyStore(UINTN*, CHAR16*, EFI_GUID*) { return EFI_NOT_FOUND; }

// A break (Ctrl-C) arrives while the store is being walked.
decltype(EFI_RUNTIME_SERVICES::GetNextVariableName) gRealNext = nullptr;
// Counts calls down to the break: with 2, the second request for a name signals the event and
// still returns its name. After that the count goes negative, so the signal is sent once.
int gNamesBeforeBreak = 0;
EFI_STATUS EFIAPI BreakingNext(UINTN* Size, CHAR16* Name, EFI_GUID* Guid) {
  if (--gNamesBeforeBreak == 0) emu::BootServices()->SignalEvent(gShell->Protocol.ExecutionBreak);
  return gRealNext(Size, Name, Guid);
}

// Some names have already been handed out when the break arrives, so a walk that deleted as it
// went could have removed variables by then. The variables still being there, and no delete line
// in the output, show that deleting waits for the walk to finish.
TEST_F(Debug1VariableFaultsTest, BreakDuringTheWalkAbortsBeforeAnyDelete) {
  Three();
  gRealNext = emu::RuntimeServices()->GetNextVariableName;
  emu::RuntimeServices()->GetNextVariableName = BreakingNext;
  gNamesBeforeBreak = 2;
  Ran r = Run(u"dmpstore -all -d");
  emu::RuntimeServices()->GetNextVariableName = gRealNext;
  EXPECT_EQ(r.status, SHELL_ABORTED) << r.output;
  EXPECT_FALSE(Has(r.output, "Delete variable")) << r.output;
  EXPECT_TRUE(Exists(u"Alpha1", kVendor));
  EXPECT_TRUE(Exists(u"Other", kOther));
}

// The rows of the not-found table without a pattern or GUID need a store with nothing in it
// (the shell itself keeps variables).
TEST_F(Debug1VariableFaultsTest, DmpstoreOfAnEmptyStore) {
  // Both commands run while the replacement is in place, and the real function is put back before
  // anything is checked.
  auto real = emu::RuntimeServices()->GetNextVariableName;
  emu::RuntimeServices()->GetNextVariableName = EmptyStore;
  Ran none = Run(u"dmpstore -all");
  Ran sfo = Run(u"dmpstore -all -sfo");
  emu::RuntimeServices()->GetNextVariableName = real;
  EXPECT_EQ(none.status, SHELL_NOT_FOUND);
  EXPECT_TRUE(Has(none.output, "dmpstore: No matching variables found.\n")) << none.output;
  // With no name and no GUID to report, the standard-format row still appears, with all five
  // fields empty.
  EXPECT_TRUE(Has(sfo.output, "ShellCommand,\"dmpstore\"\nVariableInfo,\"\",\"\",\"\",\"\",\"\"\n")) << sfo.output;
}

TEST_F(Debug1VariablesTest, DmpstoreShowsInReverseEnumerationOrderWithFilters) {
  Three();
  const std::u16string g = W(G());
  Ran all = Run(u"dmpstore -guid " + g);
  EXPECT_EQ(all.status, SHELL_SUCCESS);
  // Each searched text joins the heading to the start of its hex dump, so a dump printed under the
  // wrong variable would not match.
  const size_t b3 = At(all.output, "Variable BS '" + G() + ":beta3' DataSize = 0x01\n  00000000: 03");
  const size_t b2 = At(all.output, "Variable NV+BS '" + G() + ":Beta2' DataSize = 0x02\n  00000000: 02 22");
  const size_t a1 = At(all.output, "Variable NV+BS '" + G() + ":Alpha1' DataSize = 0x01");
  EXPECT_LT(b3, b2);
  EXPECT_LT(b2, a1);
  EXPECT_FALSE(Has(all.output, ":Other'"));
  // B* must find beta3 as well as Beta2, so patterns ignore case. In ?eta* the question mark
  // stands for exactly one character. An empty shows or hides list means that side is not checked
  // for the row.
  struct Case {
    std::u16string line;
    std::vector<std::string> shows, hides;
  } cases[] = {
      {u"dmpstore B* -guid " + g, {":beta3'", ":Beta2'"}, {":Alpha1'"}},
      {u"dmpstore -all ?eta*", {":beta3'", ":Beta2'"}, {":Alpha1'", ":Other'"}},
      {u"dmpstore -all", {":beta3'", ":Other'"}, {}},
      {u"dmpstore -guid " + W(kOtherText), {":Other'"}, {":Alpha1'"}},
      {u"dmpstore", {}, {":Alpha1'", ":Other'"}},  // the global variable GUID by default
      {u"dmpstore Alpha1 -guid " + g + u" -sfo",
       {"ShellCommand,\"dmpstore\"\nVariableInfo,\"Alpha1\",\"" + G() + "\",\"0x3\",\"0x1\",\"01\"\n"},
       {}},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    for (const std::string& s : c.shows) EXPECT_TRUE(Has(r.output, s)) << s << "\n" << r.output;
    for (const std::string& s : c.hides) EXPECT_FALSE(Has(r.output, s)) << s << "\n" << r.output;
  }
}

TEST_F(Debug1VariablesTest, DmpstoreNotFoundTableAndConflicts) {
  Three();
  const std::string u = kUnusedText;
  // The not-found text names whichever filters were given: name, GUID, both or neither. With -sfo
  // a single filter gives a VariableInfo row with just that field filled, but a name together with
  // a GUID gives the plain message even then. The conflict rows need no files, as the flags are
  // refused first.
  struct Case {
    std::u16string line;
    UINT64 status;
    std::string shows;
  } cases[] = {
      {u"dmpstore Zz* -all", SHELL_NOT_FOUND, "dmpstore: No matching variables found. Name Zz*\n"},
      {u"dmpstore Zz* -all -sfo", SHELL_NOT_FOUND, "VariableInfo,\"Zz*\",\"\",\"\",\"\",\"\"\n"},
      {u"dmpstore Zz* -guid " + W(G()), SHELL_NOT_FOUND,
       "dmpstore: No matching variables found. Guid " + G() + ", Name Zz*\n"},
      {u"dmpstore Zz* -guid " + W(G()) + u" -sfo", SHELL_NOT_FOUND,
       "dmpstore: No matching variables found. Guid " + G() + ", Name Zz*\n"},
      {u"dmpstore -guid " + W(u), SHELL_NOT_FOUND, "dmpstore: No matching variables found. Guid " + u + "\n"},
      {u"dmpstore -guid " + W(u) + u" -sfo", SHELL_NOT_FOUND, "VariableInfo,\"\",\"" + u + "\",\"\",\"\",\"\"\n"},
      {u"dmpstore -all -guid " + W(G()), SHELL_INVALID_PARAMETER,
       "dmpstore: Flags conflict with - '-all' and '-guid'"},
      {u"dmpstore -l a.bin -s b.bin", SHELL_INVALID_PARAMETER, "dmpstore: Flags conflict with - '-l' and '-s'"},
      {u"dmpstore -s b.bin -d", SHELL_INVALID_PARAMETER, "dmpstore: Flags conflict with - '-l or -s' and '-d'"},
      {u"dmpstore -l a.bin -sfo", SHELL_INVALID_PARAMETER, "dmpstore: Flags conflict with - '-l or -s' and '-sfo'"},
      {u"dmpstore a b", SHELL_INVALID_PARAMETER, "dmpstore: Too many arguments."},
      {u"dmpstore -guid nonsense", SHELL_INVALID_PARAMETER, "dmpstore: Invalid argument - 'nonsense'"},
      {u"dmpstore -l missing.bin", SHELL_INVALID_PARAMETER, "dmpstore: Cannot open file - 'missing.bin'"},
      {u"dmpstore -l sub", SHELL_INVALID_PARAMETER, "dmpstore: The file 'sub' is a directory."},
      {u"dmpstore -s sub", SHELL_INVALID_PARAMETER, "dmpstore: The file 'sub' is a directory."},
  };
  // Creating a file inside it makes "sub" a directory, which the last two rows need.
  Write("sub/x", "");
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line.c_str()));
    EXPECT_TRUE(Has(r.output, c.shows)) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line.c_str())) << "\n"
                                        << r.output;
  }
}

TEST_F(Debug1VariablesTest, DmpstoreDeletesWithStandardFormat) {
  Three();
  // Beta2 sits between the other two in the order of handling, so Alpha1 being deleted shows that
  // the command carries on after a refusal.
  emu::FailVariableWrites(u"Beta2", EFI_WRITE_PROTECTED);
  Ran sfo = Run(u"dmpstore -guid " + W(G()) + u" -d -sfo");
  EXPECT_EQ(sfo.status, SHELL_SUCCESS) << "a failed delete does not change the result";
  // The beta3 and Alpha1 rows are expected back to back, so anything printed for Beta2 between
  // them would break the match. Rows for deletes leave attributes, size and data empty.
  EXPECT_TRUE(Has(sfo.output, "ShellCommand,\"dmpstore\"\nVariableInfo,\"beta3\",\"" + G() +
                                  "\",\"\",\"\",\"\"\nVariableInfo,\"Alpha1\",\"" + G() + "\",\"\",\"\",\"\"\n"))
      << sfo.output;
  EXPECT_FALSE(Has(sfo.output, "Beta2")) << "only successful deletes in standard format";
  EXPECT_FALSE(Exists(u"Alpha1", kVendor));
  EXPECT_TRUE(Exists(u"Beta2", kVendor));
  // Beta2 is the one variable left under this GUID and is still refused; the plain format, unlike
  // the standard one, reports the failure.
  Ran plain = Run(u"dmpstore -guid " + W(G()) + u" -d");
  EXPECT_TRUE(Has(plain.output, "Delete variable '" + G() + ":Beta2': Write Protected")) << plain.output;
  emu::FailVariableWrites(u"Beta2", EFI_SUCCESS);
  EXPECT_TRUE(Exists(u"Other", kOther));
}

// The hex string of a long variable is shown whole, past the print buffer's 16,000 bytes.
TEST_F(Debug1VariablesTest, DmpstoreStandardFormatKeepsLongData) {
  // 6,000 bytes become 12,000 hex digits, or 24,000 bytes of CHAR16 text, well past the limit. The
  // size field must read 0x1770, which is 6,000.
  Bytes big(6000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + 1);
  ASSERT_EQ(Set(u"Big", kVendor, big), EFI_SUCCESS);
  Ran r = Run(u"dmpstore Big -guid " + W(G()) + u" -sfo");
  std::string hex;
  for (uint8_t b : big) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_TRUE(Has(r.output, "VariableInfo,\"Big\",\"" + G() + "\",\"0x3\",\"0x1770\",\"" + hex + "\"\n"))
      << r.output.size();
}

// One record as the format lays it out, CRC-32 included; the name as raw bytes, its size
// taken as NameSize whatever it is.
Bytes RawRecord(const Bytes& nameBytes, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
  // The layout is NameSize, DataSize, name, GUID, attributes, data and CRC, with integers
  // little-endian. The fixed parts take 4 + 4 + 16 + 4 + 4 = 32 bytes, so a record is 32 plus name
  // plus data. The CRC covers everything before it, both sizes included, and so must be added
  // last.
  Bytes r;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) r.push_back(uint8_t(v >> (8 * i)));
  };
  put32(uint32_t(nameBytes.size()));
  put32(uint32_t(data.size()));
  r.insert(r.end(), nameBytes.begin(), nameBytes.end());
  const auto* g = reinterpret_cast<const uint8_t*>(&guid);
  r.insert(r.end(), g, g + 16);
  put32(attributes);
  r.insert(r.end(), data.begin(), data.end());
  put32(emu::Crc32(r.data(), r.size()));
  return r;
}
// UTF-16 in little-endian order, with the terminator counted in the size: "beta3" gives 12 bytes.
// Passing false for nul builds the unterminated name that a loader has to refuse.
Bytes NameBytes(const std::u16string& name, bool nul = true) {
  Bytes b;
  for (char16_t c : name) b.push_back(uint8_t(c)), b.push_back(uint8_t(c >> 8));
  if (nul) b.push_back(0), b.push_back(0);
  return b;
}
Bytes Record(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
  return RawRecord(NameBytes(name), guid, attributes, data);
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Goes round in full: save, compare the file byte for byte with records built here, delete, load
// and look at the store. Later steps rely on earlier ones; beta3 is removed before the second
// save, so vars.bin holds Beta2 and then Alpha1 for every load.
TEST_F(Debug1VariablesTest, SaveThenLoadSetsTheSameVariables) {
  Three();
  Ran saved = Run(u"dmpstore -guid " + W(G()) + u" -s vars.bin");
  EXPECT_EQ(saved.status, SHELL_SUCCESS) << saved.output;
  EXPECT_TRUE(Has(saved.output, "Save variable to file: vars.bin.\nVariable BS '" + G() + ":beta3' DataSize = 0x01\n"))
      << saved.output;
  // The records in the order they were handled: the reverse of the store's.
  EXPECT_EQ(Read("vars.bin"), Str(Record(u"beta3", kVendor, 0x02, {0x03})) + Str(Record(u"Beta2", kVendor, 0x03, {2, 0x22})) +
                                  Str(Record(u"Alpha1", kVendor, 0x03, {0x01})));
  // Saving again replaces the file.
  ASSERT_EQ(Set(u"beta3", kVendor, {}, EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
  EXPECT_EQ(Run(u"dmpstore -guid " + W(G()) + u" -s vars.bin").status, SHELL_SUCCESS);
  // Two records, 46 bytes for Beta2 and 47 for Alpha1. Had the second save been added to the
  // first, or left an old tail, the file would be longer than 93.
  EXPECT_EQ(Read("vars.bin").size(), Record(u"Beta2", kVendor, 3, {2, 0x22}).size() + Record(u"Alpha1", kVendor, 3, {1}).size());
  EXPECT_EQ(Run(u"dmpstore -guid " + W(G()) + u" -d").status, SHELL_SUCCESS);
  EXPECT_FALSE(Exists(u"Alpha1", kVendor));

  Ran loaded = Run(u"dmpstore -l vars.bin");
  // Filters apply to loading too: every record in the file has kVendor, so without -all or -guid
  // none of them matches.
  EXPECT_EQ(loaded.status, SHELL_NOT_FOUND) << "the default filter is the global GUID";
  loaded = Run(u"dmpstore -all -l vars.bin");
  EXPECT_EQ(loaded.status, SHELL_SUCCESS) << loaded.output;
  // Loading follows the order of the records in the file, so Beta2 comes first.
  EXPECT_LT(At(loaded.output, "Variable NV+BS '" + G() + ":Beta2' DataSize = 0x02"),
            At(loaded.output, "Variable NV+BS '" + G() + ":Alpha1' DataSize = 0x01"));
  Bytes data;
  UINT32 attributes = 0;
  ASSERT_TRUE(Get(u"Beta2", kVendor, &data, &attributes));
  EXPECT_EQ(data, (Bytes{0x02, 0x22}));
  EXPECT_EQ(attributes, kNvBs);
  ASSERT_TRUE(Get(u"Alpha1", kVendor, &data));
  // A refused variable is reported and the rest still set.
  ASSERT_EQ(Set(u"Alpha1", kVendor, {}), EFI_SUCCESS);
  emu::FailVariableWrites(u"Beta2", EFI_WRITE_PROTECTED);
  loaded = Run(u"dmpstore -all -l vars.bin");
  emu::FailVariableWrites(u"Beta2", EFI_SUCCESS);
  EXPECT_EQ(loaded.status, SHELL_SUCCESS);
  EXPECT_TRUE(Has(loaded.output, "dmpstore: Failed to set variable Beta2: Write Protected.")) << loaded.output;
  // Alpha1 was deleted before this load and its record comes after the refused one, so it can
  // exist only if the load went on.
  EXPECT_TRUE(Exists(u"Alpha1", kVendor));
}

// The largest pool block asked for while a shim is in place.
decltype(EFI_BOOT_SERVICES::AllocatePool) gRealAllocatePool = nullptr;
// Set to 0 before each command; the shim raises it to the largest size requested, whether or not
// the allocation then succeeds.
UINTN gLargestAsked = 0;
EFI_STATUS EFIAPI MeasuringAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  if (Size > gLargestAsked) gLargestAsked = Size;
  return gRealAllocatePool(Type, Size, Buffer);
}

// A damaged file sets nothing: one flipped byte, a cut record, and records whose sizes or name
// could not be sound even with a matching CRC. Nothing of a size a record announces beyond the
// file is ever asked for.
TEST_F(Debug1VariablesTest, DamagedSaveFileSetsNothing) {
  // In the cases that damage or cut the second record, the first is still perfectly good. First
  // must stay unset all the same, which shows that the file is checked to its end before anything
  // is set.
  const Bytes good = Record(u"First", kVendor, kNvBs, {1, 2, 3});
  const Bytes second = Record(u"Second", kVendor, kNvBs, {4});
  Bytes whole = good;
  whole.insert(whole.end(), second.begin(), second.end());
  // Rewrites a header field and the CRC, so only the field is wrong.
  auto forged = [](Bytes r, size_t at, uint32_t v) {
    // Offset 0 is NameSize and offset 4 is DataSize. The CRC is then computed again over all but
    // the last four bytes, so the checksum cannot be what gets the record refused.
    for (int i = 0; i < 4; ++i) r[at + size_t(i)] = uint8_t(v >> (8 * i));
    const uint32_t crc = emu::Crc32(r.data(), r.size() - 4);
    for (int i = 0; i < 4; ++i) r[r.size() - 4 + size_t(i)] = uint8_t(crc >> (8 * i));
    return r;
  };
  // Records laid out consistently, with matching CRCs, whose names cannot be sound.
  Bytes oddName = NameBytes(u"First");
  // One extra byte makes the name 13 bytes long, which cannot be a whole number of 2-byte
  // characters.
  oddName.push_back(0);
  const Bytes oddNameRecord = RawRecord(oddName, kVendor, kNvBs, {1, 2, 3});
  // Six characters without a terminator take 12 bytes, the same as "First" with one, so the size
  // looks right and the missing NUL is the sole defect.
  const Bytes noNul = RawRecord(NameBytes(u"Firstx", false), kVendor, kNvBs, {1, 2, 3});
  const Bytes noName = RawRecord({}, kVendor, kNvBs, {1, 2, 3});
  // Offset 12 lies in the first record's name, which starts at 8 after the two sizes. Six bytes
  // from the end lies in the second record's attributes, before its one data byte and four CRC
  // bytes. The record cut in its header keeps 5 of the second record's bytes: NameSize and a
  // single byte of DataSize.
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"a flipped byte in the first record", [&] { Bytes b = whole; b[12] ^= 0x20; return b; }()},
      {"a flipped byte in the last record", [&] { Bytes b = whole; b[whole.size() - 6] ^= 1; return b; }()},
      {"a flipped CRC", [&] { Bytes b = whole; b.back() ^= 0x80; return b; }()},
      {"a cut record", Bytes(whole.begin(), whole.end() - 1)},
      {"a record cut in its header", Bytes(whole.begin(), whole.begin() + long(good.size()) + 5)},
      {"bytes after the last record", [&] { Bytes b = whole; b.push_back(0); return b; }()},
      {"a NameSize beyond the file", forged(good, 0, 0xFFFFFFF0u)},
      {"a DataSize beyond the file", forged(good, 4, 0xFFFFFF00u)},
      {"an odd NameSize", oddNameRecord},
      {"a NameSize of 0", noName},
      {"a name without its NUL", noNul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("bad.bin", Str(c.file));
    gLargestAsked = 0;
    gRealAllocatePool = emu::BootServices()->AllocatePool;
    // In place for the command alone, and the real function is put back before the checks.
    emu::BootServices()->AllocatePool = MeasuringAllocatePool;
    Ran r = Run(u"dmpstore -all -l bad.bin");
    emu::BootServices()->AllocatePool = gRealAllocatePool;
    // 1 MiB leaves ample room for ordinary work, while the forged sizes are close to 4 GiB, so an
    // allocation made from an unchecked size would stand out.
    EXPECT_LT(gLargestAsked, UINTN(1) << 20);
    EXPECT_EQ(r.status, SHELL_NOT_FOUND);
    EXPECT_TRUE(Has(r.output, "Load and set variables from file: bad.bin.\ndmpstore: Incorrect file format.\n"
                              "dmpstore: No matching variables found.\n"))
        << r.output;
    EXPECT_FALSE(Exists(u"First", kVendor));
    EXPECT_FALSE(Exists(u"Second", kVendor));
  }
  // The same two records undamaged must load, which shows that the refusals above came from the
  // damage and not from how the test builds its files.
  Write("good.bin", Str(whole));
  EXPECT_EQ(Run(u"dmpstore -all -l good.bin").status, SHELL_SUCCESS);
  EXPECT_TRUE(Exists(u"Second", kVendor));
}

class Debug1LargeStoreTest : public Debug1VariablesTest {
 protected:
  // Raises the store's limit to 4 MiB so that all the variables of the test below fit.
  emu::MachineConfig Machine() override {
    emu::MachineConfig c;
    c.variableStoreLimit = 4u << 20;
    return c;
  }
  // The command on a thread with a firmware-sized stack (the test waits for it), so a nested
  // call per variable would overflow where the machine's own stack would not.
  Ran RunOnSmallStack(const std::u16string& line) {
    // Carries the arguments in and the result out, since a thread body takes one pointer. It lives
    // on this function's stack and points to the caller's line, which holds because the thread is
    // joined before returning.
    struct Job {
      Debug1LargeStoreTest* test;
      const std::u16string* line;
      Ran ran;
    } job{this, &line, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    auto body = [](void* p) -> void* {
      auto* j = static_cast<Job*>(p);
      j->ran = j->test->Run(*j->line);
      return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    // The join must come before job.ran is read: until then the other thread may still be writing
    // it.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return job.ran;
  }
};

// A store of 10,000 variables is walked, saved and loaded back without a nested call per
// variable.
TEST_F(Debug1LargeStoreTest, TenThousandVariablesAreWalkedAndSaved) {
  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "V%05d", i);
    // The data is the low byte of the index, so values repeat every 256 variables and the name is
    // what tells them apart.
    ASSERT_EQ(Set(Wide(name), kVendor, {uint8_t(i)}, EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS) << i;
  }
  Ran saved = RunOnSmallStack(u"dmpstore -guid " + W(G()) + u" -s big.bin");
  EXPECT_EQ(saved.status, SHELL_SUCCESS);
  const std::string file = Read("big.bin");
  // Each name is six characters and a NUL, 14 bytes; with 1 data byte and the 32 fixed bytes a
  // record takes 47, so the file is 470,000 bytes. An exact size rules out lost or repeated
  // records.
  ASSERT_EQ(file.size(), size_t(kCount) * (14 + 1 + 32));
  // The last variable created is saved first. Its data is 9999 modulo 256, which is 15.
  EXPECT_EQ(file.substr(0, 47), Str(Record(u"V09999", kVendor, 2, {uint8_t(9999)})));
  // Loaded back over the store (a delete of all first would only time the bench's store).
  ASSERT_EQ(Set(u"V04321", kVendor, {}, EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
  // The other variables are still in the store, so V04321, deleted just above, is the one whose
  // return proves that the file was applied. Its data must be 4321 modulo 256, or 0xE1.
  EXPECT_EQ(Run(u"dmpstore -guid " + W(G()) + u" -l big.bin").status, SHELL_SUCCESS);
  Bytes d;
  ASSERT_TRUE(Get(u"V04321", kVendor, &d));
  EXPECT_EQ(d, Bytes{uint8_t(4321)});
}

}  // namespace
}  // namespace debug1test
