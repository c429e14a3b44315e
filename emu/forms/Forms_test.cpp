/*
 * Drives the bench's forms browser and configuration routing, partly against a loaded test driver
 * and partly against form sets built in memory, and checks the statuses, strings and stores that
 * come back. In the browser tests a scripted face runs inside SendForm, so its assertions see an
 * open form set, while those after the call see what was left behind. Typed values stay in the
 * browser's working copy until a submit routes them to the driver or writes them as EFI variables.
 * FormsTest boots a machine for each test and reads the driver's shared state record; RoutingTest
 * calls the routing protocol directly.
 */
#include "emu/forms/Forms.h"
#include "emu/forms/PresenterFace.h"

#include <gtest/gtest.h>

#include <cstring>

#include "emu/core/Machine.h"
#include "emu/forms/internal/ConfigText.h"
#include "emu/forms/testing/IfrBuilder.h"
#include "emu/forms/testdriver/FormsTestDriver.h"
#include "emu/hii/Hii.h"
#include "emu/platform/Platform.h"
#include "emu/runtime/Runtime.h"
#include "uefi/Protocol/DevicePath.h"

namespace emu {
namespace {

using forms::FormSession;
using forms::IfrFormSet;
using forms::StatementView;

// FW_IMAGE_DIR has to expand to a string literal, because the path is joined by adjacent-literal
// concatenation.
const char kDriver[] = FW_IMAGE_DIR "/emu_forms_testdriver.so";

// Builds 24 bytes: a vendor node of 20 (a 4-byte header, whose length is stored low byte first as
// 20, 0, plus the 16-byte GUID) and a 4-byte end node. Routing finds a handle by its device path,
// so these bytes must equal the path on the driver's handle or the routing tests get
// EFI_NOT_FOUND.
std::vector<uint8_t> DriverPath() {
  std::vector<uint8_t> p = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  const auto* g = reinterpret_cast<const uint8_t*>(&FORMS_TEST_PATH_GUID);
  p.insert(p.end(), g, g + 16);
  p.insert(p.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}

// Gives the GUID, NAME and PATH part that starts each request or response meant for the driver;
// tests append "&OFFSET=...&WIDTH=..." to it. The path bytes are a local, so the builder has to
// finish with them before this returns.
std::u16string DriverHdr() {
  const std::vector<uint8_t> p = DriverPath();
  return forms::BuildConfigHdr(FORMS_TEST_STORE_GUID, u"FormsData", p.data(), p.size());
}

// Returns the first match, or null when the id is absent. The pointer aims into v, so a result
// taken from a temporary such as s.Statements() may be used within the same full expression but
// not kept.
const StatementView* Find(const std::vector<StatementView>& v, EFI_QUESTION_ID id) {
  for (const StatementView& s : v)
    if (s.questionId == id) return &s;
  return nullptr;
}

// Holds the booted machine, the started driver and its state record for one test. GoogleTest
// builds a new fixture object per test, so nothing stored in the fixture carries over.
class FormsTest : public ::testing::Test {
 protected:
  // The order matters: the forms services need Boot and the HII services first, and the driver's
  // state can be located once StartImage has run. A failed ASSERT leaves this method early with
  // state still null, and GoogleTest then skips the test body.
  void SetUp() override {
    Boot(MachineConfig{});
    InstallHiiServices();
    InstallFormsServices();
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(LoadImageFromHostFile(kDriver, BenchImageHandle(), &image), EFI_SUCCESS);
    ASSERT_EQ(BootServices()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(BootServices()->LocateProtocol(&FORMS_TEST_DRIVER_STATE_GUID, nullptr, reinterpret_cast<void**>(&state)),
              EFI_SUCCESS);
  }
  // The face is held outside the fixture and its lambda captures locals of the test by reference,
  // so it is removed here before those dangling references could be called.
  void TearDown() override {
    forms::SetScriptedFace({});
    Shutdown();
  }

  // Runs SendForm on the driver's form set with the face; returns SendForm's status.
  EFI_STATUS Send(forms::ScriptedFace face, EFI_BROWSER_ACTION_REQUEST* request = nullptr) {
    // The face stays installed after this returns, until the next call replaces it or TearDown
    // removes it. An ASSERT that fails inside a face returns from the lambda alone; SendForm still
    // finishes and the test body goes on.
    forms::SetScriptedFace(std::move(face));
    EFI_HII_HANDLE h = state->Hii;
    EFI_GUID guid = FORMS_TEST_FORMSET_GUID;
    // The odd starting value shows whether SendForm wrote the request: a test that expects
    // EFI_BROWSER_ACTION_REQUEST_NONE would fail if 99 came through untouched.
    EFI_BROWSER_ACTION_REQUEST r = 99;
    EFI_FORM_BROWSER2_PROTOCOL* b = FormBrowserProtocol();
    EFI_STATUS s = b->SendForm(b, &h, 1, &guid, 0, nullptr, &r);
    if (request) *request = r;
    return s;
  }

  // Reduces the driver's call log to action and question, in call order, so that a whole trace can
  // be compared at once. Values and types are left out and have to be read from state->Calls.
  std::vector<std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>> Calls() const {
    std::vector<std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>> out;
    for (UINT32 i = 0; i < state->CallCount; ++i) out.emplace_back(state->Calls[i].Action, state->Calls[i].QuestionId);
    return out;
  }

  // Points at the interface the driver published, so it is not owned here and must not be used
  // after Shutdown. Tests both read it and write to it to steer the driver.
  FORMS_TEST_DRIVER_STATE* state = nullptr;
};

TEST_F(FormsTest, ScriptedChangesReachTheDriverThroughRouteConfigInTheStandardOrder) {
  EFI_BROWSER_ACTION_REQUEST request = 0;
  // Taken before the form set opens, so the comparison after SendForm covers the strings made by
  // extracting and routing as well as the session's own allocations.
  const size_t poolBefore = OutstandingAllocations(nullptr);
  ASSERT_EQ(Send([&](FormSession& s) {
              EXPECT_EQ(s.Depth(), 1);
              EXPECT_EQ(s.Text(s.FormSet().title), u"Test settings");
              const IfrFormSet& fs = s.FormSet();
              // The record's offsets are relative: packageOffset finds the forms package in the
              // list and offset finds the opcode within that package, so both are needed to index
              // PackageList().
              EXPECT_EQ(s.PackageList().at(fs.packageOffset + fs.offset), EFI_IFR_FORM_SET_OP);
              auto forms = s.Forms();
              ASSERT_EQ(forms.size(), 1u);
              EXPECT_EQ(forms[0].second, u"Main");
              auto st = s.Statements();
              ASSERT_NE(Find(st, FORMS_TEST_LEVEL), nullptr);
              EXPECT_TRUE(Find(st, FORMS_TEST_LEVEL)->grayedOut);  // while the checkbox is off
              EXPECT_EQ(Find(st, FORMS_TEST_LEVEL)->value, 10u);    // read through ExtractConfig
              EXPECT_EQ(Find(st, FORMS_TEST_MODE)->value, 2u);

              ASSERT_EQ(s.Choose(u"Turbo level"), EFI_SUCCESS);
              // Choosing a grayed-out question succeeds; it is the typing that is refused. The
              // value 50 is within range, so the status comes from the graying and not from the
              // maximum.
              EXPECT_EQ(s.Type(u"50"), EFI_ACCESS_DENIED);
              ASSERT_EQ(s.Choose(u"Enable turbo"), EFI_SUCCESS);
              ASSERT_EQ(s.Type(u"1"), EFI_SUCCESS);
              // Statements() returns a snapshot, so it has to be fetched again to see the effect
              // of the checkbox; st above still holds the old state.
              EXPECT_FALSE(Find(s.Statements(), FORMS_TEST_LEVEL)->grayedOut);
              ASSERT_EQ(s.ChooseId(FORMS_TEST_LEVEL), EFI_SUCCESS);
              EXPECT_EQ(s.Type(u"101"), EFI_INVALID_PARAMETER);  // above the maximum
              EXPECT_EQ(s.Type(u"x"), EFI_INVALID_PARAMETER);
              ASSERT_EQ(s.Type(u"42"), EFI_SUCCESS);
              // The driver saw the browser's copy in CHANGED, but nothing is routed yet.
              EXPECT_EQ(state->StoreSeenInCallback[2], 42);
              EXPECT_EQ(state->RouteCount, 0u);
              EXPECT_EQ(state->Data.Enable, 0);
              EXPECT_TRUE(s.Changed());
              ASSERT_EQ(s.Submit(), EFI_SUCCESS);
              EXPECT_FALSE(s.Changed());
              s.Exit();
              EXPECT_TRUE(s.Done());
              // Exit marks the session done at once, while the face is still running, so later
              // operations are refused instead of reaching a closed form.
              EXPECT_EQ(s.Choose(u"Enable turbo"), EFI_NOT_READY);
            }, &request),
            EFI_SUCCESS);
  EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_NONE);
  EXPECT_EQ(OutstandingAllocations(nullptr), poolBefore);  // every routed string was freed
  EXPECT_EQ(state->RouteCount, 1u);
  EXPECT_EQ(state->Data.Enable, 1);
  EXPECT_EQ(state->Data.Level, 42);
  EXPECT_EQ(state->Data.Mode, 2);

  using A = std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>;
  // The four questions that get callbacks, in form order. The open, retrieve, submit and close
  // rounds each visit them all before the next round starts, which the separate loops below
  // reproduce.
  const EFI_QUESTION_ID all[] = {FORMS_TEST_ENABLE, FORMS_TEST_LEVEL, FORMS_TEST_MODE, FORMS_TEST_NESTED};
  std::vector<A> expected;
  for (EFI_QUESTION_ID q : all) expected.emplace_back(EFI_BROWSER_ACTION_FORM_OPEN, q);
  for (EFI_QUESTION_ID q : all) expected.emplace_back(EFI_BROWSER_ACTION_RETRIEVE, q);
  // Two changes were accepted, so there are two CHANGING and CHANGED pairs. The refused inputs 50,
  // 101 and "x" leave no entries, which shows they were stopped before the driver's callback.
  expected.insert(expected.end(), {A{EFI_BROWSER_ACTION_CHANGING, FORMS_TEST_ENABLE},
                                   A{EFI_BROWSER_ACTION_CHANGED, FORMS_TEST_ENABLE},
                                   A{EFI_BROWSER_ACTION_CHANGING, FORMS_TEST_LEVEL},
                                   A{EFI_BROWSER_ACTION_CHANGED, FORMS_TEST_LEVEL}});
  for (EFI_QUESTION_ID q : all) expected.emplace_back(EFI_BROWSER_ACTION_SUBMITTED, q);
  for (EFI_QUESTION_ID q : all) expected.emplace_back(EFI_BROWSER_ACTION_FORM_CLOSE, q);
  EXPECT_EQ(Calls(), expected);
  // CHANGING carried the value typed.
  EXPECT_EQ(state->Calls[10].Value, 42u);
  EXPECT_EQ(state->Calls[10].Type, EFI_IFR_TYPE_NUM_SIZE_16);
}

TEST_F(FormsTest, PromptsAreChosenInTheSessionLanguage) {
  ASSERT_EQ(Send([&](FormSession& s) {
              s.SetLanguage("fr-FR");
              EXPECT_EQ(s.Forms().at(0).second, u"Principal");
              // Prompts are matched in the session language alone, with no fall back to English,
              // so the en-US text stops working after SetLanguage.
              EXPECT_EQ(s.Choose(u"Enable turbo"), EFI_NOT_FOUND);
              ASSERT_EQ(s.Choose(u"Activer le turbo"), EFI_SUCCESS);
              ASSERT_EQ(s.Type(u"1"), EFI_SUCCESS);
              ASSERT_EQ(s.Choose(u"Mode"), EFI_SUCCESS);
              // Option texts follow the same language as prompts, which is why "Silencieux" is
              // taken and "Quiet" is refused just after. The refusal of "3" shows that a number
              // must belong to one of the options.
              ASSERT_EQ(s.Type(u"Silencieux"), EFI_SUCCESS);
              EXPECT_EQ(s.Type(u"Quiet"), EFI_INVALID_PARAMETER);
              EXPECT_EQ(s.Type(u"3"), EFI_INVALID_PARAMETER);
              // Unsubmitted: dropped when the face leaves.
            }),
            EFI_SUCCESS);
  EXPECT_EQ(state->RouteCount, 0u);
  EXPECT_EQ(state->Data.Enable, 0);
}

TEST_F(FormsTest, ActionRequestsFromCallbacksAreHonoured) {
  // Each row gives the request the driver's callback hands back and its expected effect. For
  // example, SUBMIT routes once and keeps the set open with nothing changed, while RESET leaves
  // the set without routing and is the one row whose request comes back from SendForm. The changed
  // column counts only where done is false.
  struct Case {
    EFI_BROWSER_ACTION_REQUEST request;
    bool routed, done, changed;
    EFI_BROWSER_ACTION_REQUEST result;
  } cases[] = {
      {EFI_BROWSER_ACTION_REQUEST_NONE, false, false, true, EFI_BROWSER_ACTION_REQUEST_NONE},
      {EFI_BROWSER_ACTION_REQUEST_SUBMIT, true, false, false, EFI_BROWSER_ACTION_REQUEST_NONE},
      {EFI_BROWSER_ACTION_REQUEST_FORM_APPLY, true, false, false, EFI_BROWSER_ACTION_REQUEST_NONE},
      {EFI_BROWSER_ACTION_REQUEST_EXIT, false, true, false, EFI_BROWSER_ACTION_REQUEST_NONE},
      {EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, true, true, false, EFI_BROWSER_ACTION_REQUEST_NONE},
      {EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT, false, true, false, EFI_BROWSER_ACTION_REQUEST_NONE},
      {EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD, false, false, false, EFI_BROWSER_ACTION_REQUEST_NONE},
      {EFI_BROWSER_ACTION_REQUEST_RESET, false, true, false, EFI_BROWSER_ACTION_REQUEST_RESET},
  };
  for (const Case& c : cases) {
    // One driver serves all rows, so the route count and the stored checkbox are cleared each
    // time; otherwise a value routed by an earlier row would pass for the effect of this one.
    state->RouteCount = 0;
    state->Data.Enable = 0;
    state->NextRequest = c.request;
    EFI_BROWSER_ACTION_REQUEST result = 99;
    ASSERT_EQ(Send([&](FormSession& s) {
                ASSERT_EQ(s.Choose(u"Enable turbo"), EFI_SUCCESS);
                ASSERT_EQ(s.Type(u"1"), EFI_SUCCESS);
                EXPECT_EQ(s.Done(), c.done) << c.request;
                // A request that leaves the set ends the session inside Type, so there is no open
                // working copy whose changed state would be worth checking.
                if (!s.Done()) {
                  EXPECT_EQ(s.Changed(), c.changed) << c.request;
                }
              }, &result),
              EFI_SUCCESS);
    // The NONE row ends with an unsubmitted change, so it also checks that leaving the face
    // discards it: the count and the stored value both stay 0.
    EXPECT_EQ(state->RouteCount, c.routed ? 1u : 0u) << c.request;
    EXPECT_EQ(state->Data.Enable, c.routed ? 1 : 0) << c.request;
    EXPECT_EQ(result, c.result) << c.request;
  }
}

TEST_F(FormsTest, ChangingThatRefusesLeavesTheValue) {
  state->RefuseLevel = TRUE;
  ASSERT_EQ(Send([&](FormSession& s) {
              // The level is grayed out until turbo is on, and typing into a grayed question gives
              // EFI_ACCESS_DENIED too. Turning turbo on first makes sure the refusal below comes
              // from the driver's callback.
              ASSERT_EQ(s.Choose(u"Enable turbo"), EFI_SUCCESS);
              ASSERT_EQ(s.Type(u"1"), EFI_SUCCESS);
              ASSERT_EQ(s.Choose(u"Turbo level"), EFI_SUCCESS);
              EXPECT_EQ(s.Type(u"7"), EFI_ACCESS_DENIED);
              uint64_t v = 0;
              ASSERT_TRUE(s.Value(FORMS_TEST_LEVEL, &v));
              EXPECT_EQ(v, 10u);
              // LastError records failed config access calls, so it confirms that the status came
              // from the driver and not from the browser's own checks.
              EXPECT_EQ(s.LastError(), EFI_ACCESS_DENIED);
            }),
            EFI_SUCCESS);
  // CHANGED tells the driver that a value was accepted, so a refused CHANGING must not be followed
  // by it for the same question.
  for (const auto& [action, q] : Calls()) EXPECT_FALSE(action == EFI_BROWSER_ACTION_CHANGED && q == FORMS_TEST_LEVEL);
}

// The same face serves both sessions and tells them apart by Depth(). Choosing "Open again" makes
// the driver's callback call SendForm, so the inner run of the lambda happens while the outer one
// is still inside Choose.
TEST_F(FormsTest, SendFormCanBeEnteredAgainFromACallback) {
  int nestedDepth = 0;
  ASSERT_EQ(Send([&](FormSession& s) {
              if (s.Depth() == 2) {
                nestedDepth = 2;
                ASSERT_EQ(s.Choose(u"Enable turbo"), EFI_SUCCESS);
                ASSERT_EQ(s.Type(u"1"), EFI_SUCCESS);
                s.Exit();  // not submitted
                // Without this return the inner session would go on to choose "Open again" itself
                // and nest further.
                return;
              }
              ASSERT_EQ(s.Choose(u"Open again"), EFI_SUCCESS);
              EXPECT_FALSE(s.Done());
              uint64_t v = 9;
              ASSERT_TRUE(s.Value(FORMS_TEST_ENABLE, &v));
              // Each session has its own working copy. The inner one set the checkbox to 1 and
              // left without submitting, so the outer one still reads the 0 it started with.
              EXPECT_EQ(v, 0u);  // the inner session's change stayed there
              ASSERT_EQ(s.Choose(u"Turbo level"), EFI_SUCCESS);
              // Going to the form already shown closes and reopens it, which checks that the outer
              // session can still change forms after the nested one has gone.
              ASSERT_EQ(s.GoToForm(1), EFI_SUCCESS);
            }),
            EFI_SUCCESS);
  // Set from inside the nested face; if the callback had not reached SendForm, this would still be
  // 0 and the other checks could pass without any nesting.
  EXPECT_EQ(nestedDepth, 2);
  EXPECT_EQ(state->NestedStatus, EFI_SUCCESS);
  EXPECT_EQ(state->RouteCount, 0u);
}

TEST_F(FormsTest, AFormIsReadAgainAfterItsPackageChanges) {
  ASSERT_EQ(Send([&](FormSession& s) {
              auto before = s.Statements();
              ASSERT_EQ(s.Choose(u"Mode"), EFI_SUCCESS);
              ASSERT_EQ(s.Type(u"Fast"), EFI_SUCCESS);  // the driver adds a text in CHANGED
              // Fetched anew because the driver changed the form package during CHANGED; before is
              // an independent copy and keeps the old count for comparison.
              auto after = s.Statements();
              ASSERT_EQ(after.size(), before.size() + 1);
              EXPECT_EQ(after.back().prompt, u"Fast mode is on");
              // The working copy survived the re-read, and the chosen question still types.
              EXPECT_EQ(Find(after, FORMS_TEST_MODE)->value, 1u);
              // No new Choose comes before this, so the chosen question must be carried across the
              // re-read. Leaving "Fast" takes the added text away again, and the count returns to
              // the first one.
              EXPECT_EQ(s.Type(u"Quiet"), EFI_SUCCESS);
              EXPECT_EQ(s.Statements().size(), before.size());
            }),
            EFI_SUCCESS);
}

TEST_F(FormsTest, DefaultsAndBrowserCallbackExchangeTheWorkingCopy) {
  // Both values differ from the form's defaults of 10 and 2, so the checks below can tell an
  // extracted value from one that LoadDefaults put there.
  state->Data.Level = 77;
  state->Data.Mode = 1;
  ASSERT_EQ(Send([&](FormSession& s) {
              uint64_t v = 0;
              ASSERT_TRUE(s.Value(FORMS_TEST_LEVEL, &v));
              EXPECT_EQ(v, 77u);
              ASSERT_EQ(s.LoadDefaults(0), EFI_SUCCESS);
              ASSERT_TRUE(s.Value(FORMS_TEST_LEVEL, &v));
              EXPECT_EQ(v, 10u);
              ASSERT_TRUE(s.Value(FORMS_TEST_MODE, &v));
              EXPECT_EQ(v, 2u);

              EFI_FORM_BROWSER2_PROTOCOL* b = FormBrowserProtocol();
              // Sizing call: with no buffer and a size of 0 the browser answers
              // EFI_BUFFER_TOO_SMALL and sets size to the bytes needed. The string takes half that
              // many characters, since each UTF-16 unit is two bytes.
              UINTN size = 0;
              EXPECT_EQ(b->BrowserCallback(b, &size, nullptr, TRUE, &FORMS_TEST_STORE_GUID, u"FormsData"),
                        EFI_BUFFER_TOO_SMALL);
              std::u16string body(size / 2, u'\0');
              ASSERT_EQ(b->BrowserCallback(b, &size, body.data(), TRUE, nullptr, nullptr), EFI_SUCCESS);
              // VALUE is one hex number with the highest byte first, so the store reads backwards:
              // bytes 0, 0, 0a, 0, 2, 0, 0, 0 become 00000002000a0000. The level 10 is the 0a at
              // offset 2 and the mode is the 2 at offset 4. Going through c_str() drops the
              // terminator that the reported size includes.
              EXPECT_EQ(std::u16string(body.c_str()), u"OFFSET=0&WIDTH=8&VALUE=00000002000a0000");
              // Set: a size of 0 reads up to the terminator.
              char16_t set[] = u"OFFSET=2&WIDTH=2&VALUE=0007";
              size = 0;
              ASSERT_EQ(b->BrowserCallback(b, &size, set, FALSE, &FORMS_TEST_STORE_GUID, u"FormsData"), EFI_SUCCESS);
              ASSERT_TRUE(s.Value(FORMS_TEST_LEVEL, &v));
              EXPECT_EQ(v, 7u);
              // WIDTH=2 calls for four hex digits and this gives eight, so it is refused. The
              // final StoreBytes check shows the level still at 7, so a refused set leaves the
              // store as it was.
              char16_t bad[] = u"OFFSET=2&WIDTH=2&VALUE=00000007";
              EXPECT_EQ(b->BrowserCallback(b, &size, bad, FALSE, nullptr, nullptr), EFI_INVALID_PARAMETER);
              EXPECT_EQ(b->BrowserCallback(b, &size, set, FALSE, &FORMS_TEST_STORE_GUID, u"Other"), EFI_NOT_FOUND);
              EXPECT_EQ(s.StoreBytes(u"FormsData"), (std::vector<uint8_t>{0, 0, 7, 0, 2, 0, 0, 0}));
            }),
            EFI_SUCCESS);
  EFI_FORM_BROWSER2_PROTOCOL* b = FormBrowserProtocol();
  UINTN size = 0;
  // The working copy belongs to the open session, so once SendForm has returned there is nothing
  // to read even with null store arguments.
  EXPECT_EQ(b->BrowserCallback(b, &size, nullptr, TRUE, nullptr, nullptr), EFI_NOT_FOUND);  // no form set open
}

TEST_F(FormsTest, SendFormRefusesBadArguments) {
  EFI_FORM_BROWSER2_PROTOCOL* b = FormBrowserProtocol();
  EFI_HII_HANDLE h = state->Hii;
  // A GUID of the bench that is not a form set in this package list, so the arguments are well
  // formed and the lookup is what fails.
  EFI_GUID other = FORMS_TEST_PATH_GUID;
  EFI_GUID guid = FORMS_TEST_FORMSET_GUID;
  EXPECT_EQ(b->SendForm(b, nullptr, 1, &guid, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(b->SendForm(b, &h, 0, &guid, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(b->SendForm(b, &h, 1, &other, 0, nullptr, nullptr), EFI_NOT_FOUND);
  // The form set exists but has no form 0x77, so an unknown starting form is reported instead of
  // falling back to the first one.
  EXPECT_EQ(b->SendForm(b, &h, 1, &guid, 0x77, nullptr, nullptr), EFI_NOT_FOUND);
  // Without a face the form set opens and closes at once.
  EXPECT_EQ(b->SendForm(b, &h, 1, &guid, 0, nullptr, nullptr), EFI_SUCCESS);
  // Even with no face the driver gets the close callbacks, and they come last.
  EXPECT_EQ(Calls().back().first, EFI_BROWSER_ACTION_FORM_CLOSE);
}

// A form set of the bench's own, without a driver: its EFI variable store is read and
// written through the variable services.
TEST_F(FormsTest, EfiVariableStoresAreReadAndWrittenAsVariables) {
  using forms::testing::IfrBuilder;
  // This GUID serves both as the package list's GUID and as the form set's; the variable has a
  // GUID of its own, which the store opcode must repeat exactly for the browser to find it.
  const EFI_GUID set = FORMS_TEST_PATH_GUID;
  const EFI_GUID var = FORMS_TEST_STORE_GUID;
  const UINT32 attrs = 0x3;  // non-volatile, boot-service access
  // Byte 0 backs the checkbox and byte 1 the numeric. The 5 differs from a zeroed store, so
  // reading it back proves that the variable was loaded.
  const uint8_t initial[2] = {0, 5};
  ASSERT_EQ(RuntimeServices()->SetVariable(u"Setting", &var, attrs, 2, initial), EFI_SUCCESS);
  // Payload of the store opcode after its header: store id 1 in two bytes, the 16-byte GUID, four
  // bytes of attributes, the size 2 in two bytes, then the name in 8-bit characters with its
  // terminator. The opcode carries the name narrow, although the variable services take it as
  // UTF-16.
  IfrBuilder::Bytes store = IfrBuilder::Le(1);
  const IfrBuilder::Bytes g = IfrBuilder::Guid(var);
  store.insert(store.end(), g.begin(), g.end());
  store.insert(store.end(), {uint8_t(attrs), 0, 0, 0, 2, 0, 'S', 'e', 't', 't', 'i', 'n', 'g', 0});
  IfrBuilder b;
  b.FormSet(set, 0).Op(EFI_IFR_VARSTORE_EFI_OP, false, store).Form(1, 0)
      .Checkbox(1, 0, 1, 0, 0).Numeric(EFI_IFR_NUMERIC_OP, 2, 0, 1, 1, 1, 0, 9, 1).End().End();
  // Room for the package list header, a 16-byte GUID and a 4-byte total length. Both are filled in
  // below, because the length is known only after the packages have been appended.
  std::vector<uint8_t> list(20);
  const IfrBuilder::Bytes pkg = b.Package();
  list.insert(list.end(), pkg.begin(), pkg.end());
  // A list ends with an empty package: a 4-byte header whose 24-bit length is 4 and whose type is
  // EFI_HII_PACKAGE_END.
  list.insert(list.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  std::memcpy(list.data(), &set, 16);
  // Writes the low byte of the length alone, which is enough while the list stays under 256 bytes.
  // A larger form set needs the second byte as well, as in RegisterBenchSet.
  list[16] = uint8_t(list.size());
  EFI_HII_DATABASE_PROTOCOL* db = HiiDatabaseProtocol();
  EFI_HII_HANDLE h = nullptr;
  ASSERT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr, &h),
            EFI_SUCCESS);

  forms::SetScriptedFace([&](FormSession& s) {
    uint64_t v = 0;
    ASSERT_TRUE(s.Value(2, &v));
    EXPECT_EQ(v, 5u);
    ASSERT_EQ(s.ChooseId(1), EFI_SUCCESS);
    ASSERT_EQ(s.Type(u"1"), EFI_SUCCESS);
    // Makes the variable write fail on the first submit. The change has to survive that failure,
    // or the second Submit would have nothing left to write.
    RefuseVariableWrites(u"Setting", true);
    EXPECT_EQ(s.Submit(), EFI_WRITE_PROTECTED);
    EXPECT_TRUE(s.Changed());
    RefuseVariableWrites(u"Setting", false);
    EXPECT_EQ(s.Submit(), EFI_SUCCESS);
  });
  EFI_GUID guid = set;
  EFI_FORM_BROWSER2_PROTOCOL* browser = FormBrowserProtocol();
  ASSERT_EQ(browser->SendForm(browser, &h, 1, &guid, 0, nullptr, nullptr), EFI_SUCCESS);
  uint8_t now[2] = {};
  UINTN size = sizeof now;
  ASSERT_EQ(RuntimeServices()->GetVariable(u"Setting", &var, nullptr, &size, now), EFI_SUCCESS);
  EXPECT_EQ(now[0], 1);
  // The numeric was not touched, so its byte must come back unchanged: the store is written as a
  // whole and the working copy has to keep the bytes that were read.
  EXPECT_EQ(now[1], 5);
}

// A bench form set registered without a driver, its strings added afterwards (ids from 1).
EFI_HII_HANDLE RegisterBenchSet(const forms::testing::IfrBuilder& b, const EFI_GUID& guid,
                                const std::vector<std::u16string>& strings) {
  // Same layout as a hand-built list: a 20-byte header, the forms package, then the end package.
  std::vector<uint8_t> list(20);
  const auto pkg = b.Package();
  list.insert(list.end(), pkg.begin(), pkg.end());
  list.insert(list.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  std::memcpy(list.data(), &guid, 16);
  list[16] = uint8_t(list.size());
  // With the second length byte set, lists of up to 65535 bytes are described correctly; the upper
  // two bytes stay 0.
  list[17] = uint8_t(list.size() >> 8);
  EFI_HII_DATABASE_PROTOCOL* db = HiiDatabaseProtocol();
  EFI_HII_HANDLE h = nullptr;
  EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr, &h),
            EFI_SUCCESS);
  EFI_HII_STRING_PROTOCOL* sp = HiiStringProtocol();
  for (size_t i = 0; i < strings.size(); ++i) {
    EFI_STRING_ID id = 0;
    EXPECT_EQ(sp->NewString(sp, h, &id, "en-US", nullptr, strings[i].c_str(), nullptr), EFI_SUCCESS);
    // Callers write prompt ids into the opcodes before the strings exist, so the ids must come out
    // as position plus one: the third string given has to get id 3.
    EXPECT_EQ(id, i + 1);
  }
  return h;
}

TEST_F(FormsTest, RefsOpenOtherFormSetsByGuidAndByDevicePathText) {
  InstallPlatformProtocols();
  using forms::testing::IfrBuilder;
  const EFI_GUID front = FORMS_TEST_PATH_GUID;
  // Builds a REF payload: the question header, the form, the question, the form set's GUID and, if
  // given, the string id of a device path. A path of 0 leaves the last field out altogether, since
  // the length of a REF opcode tells which fields it has.
  auto ref = [](EFI_STRING_ID prompt, EFI_QUESTION_ID qid, const EFI_GUID& set, EFI_STRING_ID path) {
    IfrBuilder::Bytes p = IfrBuilder::Question(prompt, qid, 0, 0, 0);
    IfrBuilder::Add16(p, 1);  // form
    IfrBuilder::Add16(p, 0);  // question
    const auto g = IfrBuilder::Guid(set);
    p.insert(p.end(), g.begin(), g.end());
    if (path) IfrBuilder::Add16(p, path);
    return p;
  };
  // The string ids count through the list registered below: 1, 2 and 4 are the prompts, 3 and 5
  // the device path texts that the second and third REF name.
  IfrBuilder b;
  b.FormSet(front, 0).Form(1, 0)
      .Op(EFI_IFR_REF_OP, false, ref(1, 1, FORMS_TEST_FORMSET_GUID, 0))
      .Op(EFI_IFR_REF_OP, false, ref(2, 2, FORMS_TEST_FORMSET_GUID, 3))
      .Op(EFI_IFR_REF_OP, false, ref(4, 3, FORMS_TEST_FORMSET_GUID, 5))
      .End().End();
  EFI_HII_HANDLE h = RegisterBenchSet(b, front, {u"Go", u"Go by path", u"VenHw(FD0CAD43-64C5-4566-9A53-98E6220A29A7)",
                                                 u"Bad path", u"VenHw(nonsense)"});
  std::vector<std::u16string> seen;
  forms::SetScriptedFace([&](FormSession& s) {
    // Depth 2 is the form set a REF opened. Its title is noted and the return closes it, so the
    // outer Choose can finish.
    if (s.Depth() == 2) {
      seen.push_back(s.Text(s.FormSet().title));
      return;
    }
    EXPECT_EQ(s.Choose(u"Go"), EFI_SUCCESS);
    EXPECT_EQ(s.Choose(u"Go by path"), EFI_SUCCESS);
    // The text cannot be turned into a device path, so the REF fails before a nested session
    // opens; the outer one stays usable, and seen ends with two entries, not three.
    EXPECT_EQ(s.Choose(u"Bad path"), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(s.Done());
  });
  EFI_GUID guid = front;
  EFI_FORM_BROWSER2_PROTOCOL* browser = FormBrowserProtocol();
  ASSERT_EQ(browser->SendForm(browser, &h, 1, &guid, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Test settings", u"Test settings"}));
}

TEST_F(FormsTest, InconsistentAndNoSubmitChecksRefuse) {
  using forms::testing::IfrBuilder;
  const EFI_GUID set = FORMS_TEST_PATH_GUID;
  // Expressions are in postfix order: the first check pushes question 1, then 5, then compares, so
  // typing 6 gives 6 > 5 and is refused, while 4 passes. The 3 and 4 given to the two checks are
  // the ids of their error texts, "Too big" and "Not with 3". Opcodes built with true open a
  // scope, and each needs its own End.
  IfrBuilder b;
  // Question 1 (no storage) is inconsistent above 5; no submit while question 2 is 3.
  b.FormSet(set, 0).Form(1, 0)
      .Numeric(EFI_IFR_NUMERIC_OP, 1, 1, 0, 0, 1, 0, 9, 1, 0, true)
      .Op(EFI_IFR_INCONSISTENT_IF_OP, true, IfrBuilder::Le(3))
      .Op(forms::kIfrQuestionRef1, false, IfrBuilder::Le(1)).Op(forms::kIfrUint8, false, {5})
      .Op(forms::kIfrGreaterThan, false).End()
      .End()
      .Numeric(EFI_IFR_NUMERIC_OP, 2, 2, 0, 0, 1, 0, 9, 1, 0, true)
      .Op(EFI_IFR_NO_SUBMIT_IF_OP, true, IfrBuilder::Le(4)).EqIdVal(2, 3).End()
      .End()
      .End().End();
  EFI_HII_HANDLE h = RegisterBenchSet(b, set, {u"First", u"Second", u"Too big", u"Not with 3"});
  forms::SetScriptedFace([&](FormSession& s) {
    ASSERT_EQ(s.Choose(u"First"), EFI_SUCCESS);
    ASSERT_EQ(s.Type(u"4"), EFI_SUCCESS);
    EXPECT_EQ(s.Type(u"6"), EFI_INVALID_PARAMETER);
    EXPECT_EQ(s.Text(s.FailedCheck()), u"Too big");
    uint64_t v = 0;
    ASSERT_TRUE(s.Value(1, &v));
    // The refused 6 is not kept, and the question goes back to the last accepted value, not to its
    // default.
    EXPECT_EQ(v, 4u);
    ASSERT_EQ(s.Choose(u"Second"), EFI_SUCCESS);
    ASSERT_EQ(s.Type(u"3"), EFI_SUCCESS);
    // Typing 3 was accepted because it is within range; the NO_SUBMIT_IF is looked at when
    // submitting. "Second" is still the chosen question, so the next Type corrects it directly.
    EXPECT_EQ(s.Submit(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(s.Text(s.FailedCheck()), u"Not with 3");
    ASSERT_EQ(s.Type(u"2"), EFI_SUCCESS);
    EXPECT_EQ(s.Submit(), EFI_SUCCESS);
    // A submit that succeeds clears the id of the earlier refusal, so a stale error text is not
    // shown afterwards.
    EXPECT_EQ(s.FailedCheck(), 0);
  });
  EFI_GUID guid = set;
  EFI_FORM_BROWSER2_PROTOCOL* browser = FormBrowserProtocol();
  ASSERT_EQ(browser->SendForm(browser, &h, 1, &guid, 0, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(FormsTest, DatesAndTimesAreTypedAsText) {
  using forms::testing::IfrBuilder;
  const EFI_GUID set = FORMS_TEST_PATH_GUID;
  // Neither question has a store (the zeros after the prompt and question ids), so the values live
  // in the browser alone. The byte pushed onto each payload next is its flags field.
  IfrBuilder::Bytes date = IfrBuilder::Question(1, 1, 0, 0, 0), time = IfrBuilder::Question(2, 2, 0, 0, 0);
  date.push_back(0);
  time.push_back(0);
  IfrBuilder b;
  b.FormSet(set, 0).Form(1, 0).Op(EFI_IFR_DATE_OP, false, date).Op(EFI_IFR_TIME_OP, false, time).End().End();
  EFI_HII_HANDLE h = RegisterBenchSet(b, set, {u"Date", u"Time"});
  // Accepted values are packed as in the date and time records. The date holds the year in bits 0
  // to 15, the month from 16 and the day from 24, so 2024-02-29 is 0x1d0207e8. The time holds
  // hour, minute and second in successive bytes, so 23:59:07 is 0x073b17.
  struct Case {
    const char16_t* prompt;
    const char16_t* text;
    EFI_STATUS status;
    uint64_t value;
  } cases[] = {
      {u"Date", u"2024-02-29", EFI_SUCCESS, 2024 | 2 << 16 | 29u << 24},
      {u"Date", u"2024-13-01", EFI_INVALID_PARAMETER, 0},
      {u"Date", u"2024-1", EFI_INVALID_PARAMETER, 0},
      {u"Date", u"2024--01", EFI_INVALID_PARAMETER, 0},
      {u"Time", u"23:59:07", EFI_SUCCESS, 23 | 59 << 8 | 7 << 16},
      {u"Time", u"24:00:00", EFI_INVALID_PARAMETER, 0},
      {u"Time", u"1:2:3:4", EFI_INVALID_PARAMETER, 0},
  };
  forms::SetScriptedFace([&](FormSession& s) {
    for (const Case& c : cases) {
      ASSERT_EQ(s.Choose(c.prompt), EFI_SUCCESS);
      EXPECT_EQ(s.Type(c.text), c.status) << std::u16string(c.text).size();
      uint64_t v = 0;
      // The prompt's first letter selects question 1 or 2. The value must stay readable after a
      // refused text as well, but it is compared just for accepted ones, so the 0 in the other
      // rows is not checked.
      ASSERT_TRUE(s.Value(c.prompt[0] == u'D' ? 1 : 2, &v));
      if (c.status == EFI_SUCCESS) {
        EXPECT_EQ(v, c.value);
      }
    }
  });
  EFI_GUID guid = set;
  EFI_FORM_BROWSER2_PROTOCOL* browser = FormBrowserProtocol();
  ASSERT_EQ(browser->SendForm(browser, &h, 1, &guid, 0, nullptr, nullptr), EFI_SUCCESS);
}

// ---- routing to the driver

class RoutingTest : public FormsTest {
 protected:
  EFI_HII_CONFIG_ROUTING_PROTOCOL* r = nullptr;
  // The base SetUp has to run first, since it boots the machine and installs the protocol.
  // Locating it by GUID, not through ConfigRoutingProtocol(), also checks that it is published to
  // drivers.
  void SetUp() override {
    FormsTest::SetUp();
    ASSERT_EQ(BootServices()->LocateProtocol(&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&r)),
              EFI_SUCCESS);
  }
  // Takes ownership: copies the string and frees the pool behind it, so the pointer must not be
  // used again. Null gives an empty string, which makes a missing result show up as a plain
  // mismatch.
  std::u16string Take(EFI_STRING s) {
    std::u16string out = s ? std::u16string(s) : u"";
    if (s) {
      EXPECT_EQ(BootServices()->FreePool(s), EFI_SUCCESS);
    }
    return out;
  }
};

TEST_F(RoutingTest, ExtractAndRouteReachTheHandleWhosePathIsPath) {
  const std::u16string hdr = DriverHdr();
  const std::u16string req = hdr + u"&OFFSET=2&WIDTH=2";
  EFI_STRING progress = nullptr, results = nullptr;
  ASSERT_EQ(r->ExtractConfig(r, req.c_str(), &progress, &results), EFI_SUCCESS);
  // On success Progress points at the request's terminator, into the caller's own string, so the
  // address itself is compared and not the text.
  EXPECT_EQ(progress, req.c_str() + req.size());
  // The driver's values, then the form's defaults for the blocks asked for.
  const std::u16string alt = hdr + u"&ALTCFG=0000";
  // The level's default of 10 is 000a: WIDTH=2 means two bytes and so four hex digits. The request
  // comes back whole in front of its value, and the ALTCFG section repeats the same block.
  EXPECT_EQ(Take(results), req + u"&VALUE=000a&" + alt + u"&OFFSET=2&WIDTH=2&VALUE=000a");
  // Two requests joined by '&': two responses joined by '&'.
  const std::u16string two = req + u"&" + hdr + u"&OFFSET=4&WIDTH=1";
  ASSERT_EQ(r->ExtractConfig(r, two.c_str(), &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(Take(results), req + u"&VALUE=000a&" + alt + u"&OFFSET=2&WIDTH=2&VALUE=000a&" + hdr +
                               u"&OFFSET=4&WIDTH=1&VALUE=02&" + alt + u"&OFFSET=4&WIDTH=1&VALUE=02");

  const std::u16string resp = hdr + u"&OFFSET=2&WIDTH=2&VALUE=0033";
  ASSERT_EQ(r->RouteConfig(r, resp.c_str(), &progress), EFI_SUCCESS);
  EXPECT_EQ(progress, resp.c_str() + resp.size());
  // The driver's store is written before RouteConfig returns; no browser session is involved here.
  EXPECT_EQ(state->Data.Level, 0x33);

  ASSERT_EQ(r->ExportConfig(r, &results), EFI_SUCCESS);
  const std::u16string defaults = u"&OFFSET=0&WIDTH=1&VALUE=00&OFFSET=2&WIDTH=2&VALUE=000a&OFFSET=4&WIDTH=1&VALUE=02";
  const std::u16string exported = Take(results);
  // The export shows the whole 8-byte store as one block, highest byte first, so the routed 0x33
  // at offset 2 appears as 0033 ahead of the last two zero bytes. The defaults section instead has
  // one block per question, at offsets 0, 2 and 4.
  EXPECT_EQ(exported, hdr + u"&OFFSET=0&WIDTH=8&VALUE=0000000200330000&" + alt + defaults);
  const UINT16 standard = 0;
  ASSERT_EQ(r->GetAltConfig(r, exported.c_str(), &FORMS_TEST_STORE_GUID, u"FormsData", nullptr, &standard, &results),
            EFI_SUCCESS);
  // Id 0 selects the ALTCFG=0000 section, and the result drops that tag so that it can be routed
  // like an ordinary response. The null device path leaves the path out of the match.
  EXPECT_EQ(Take(results), hdr + defaults);
}

TEST_F(RoutingTest, ProgressPointsAtTheFault) {
  const std::u16string hdr = DriverHdr();
  // Well formed, but its PATH is just an end node (7f, ff, length 4), which matches no handle
  // here. It therefore tests the lookup and not the syntax check.
  const std::u16string nowhere = u"GUID=00000000000000000000000000000000&NAME=0041&PATH=7fff0400";
  // atProgress is the rest of the text from where Progress must point. A section with no handle is
  // reported from its "GUID=", a syntax fault or a driver's refusal from the '&' before the
  // element, and a broken header from its own start.
  struct Case {
    std::u16string text;
    EFI_STATUS status;
    std::u16string atProgress;
  } cases[] = {
      {hdr + u"&OFFSET=0&WIDTH=1&" + nowhere + u"&OFFSET=0&WIDTH=1", EFI_NOT_FOUND, nowhere + u"&OFFSET=0&WIDTH=1"},
      {nowhere, EFI_NOT_FOUND, nowhere},
      {hdr + u"&OFFSET=0&&WIDTH=1", EFI_INVALID_PARAMETER, u"&&WIDTH=1"},
      {u"GUID=1&NAME", EFI_INVALID_PARAMETER, u"GUID=1&NAME"},
      // The driver's own refusal: its Progress is mapped back into our string.
      {hdr + u"&OFFSET=0&WIDTH=9", EFI_DEVICE_ERROR, u"&OFFSET=0&WIDTH=9"},
  };
  for (const Case& c : cases) {
    EFI_STRING progress = nullptr, results = nullptr;
    EXPECT_EQ(r->ExtractConfig(r, c.text.c_str(), &progress, &results), c.status);
    // Holds for the first row too, where the first section was fine: a failed extract gives back
    // no partial result.
    EXPECT_EQ(results, nullptr);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(std::u16string(progress), c.atProgress);
  }
  // Starts as a non-null value so that the check for null proves Progress was written even though
  // there is no request to point into.
  EFI_STRING progress = reinterpret_cast<EFI_STRING>(1), results = nullptr;
  EXPECT_EQ(r->ExtractConfig(r, nullptr, &progress, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, nullptr);
  EXPECT_EQ(r->ExtractConfig(r, hdr.c_str(), nullptr, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(r->RouteConfig(r, nullptr, &progress), EFI_INVALID_PARAMETER);
  const std::u16string route = hdr + u"&OFFSET=0&WIDTH=1&VALUE=01&" + nowhere + u"&OFFSET=0&WIDTH=1&VALUE=01";
  EXPECT_EQ(r->RouteConfig(r, route.c_str(), &progress), EFI_NOT_FOUND);
  EXPECT_EQ(std::u16string(progress), nowhere + u"&OFFSET=0&WIDTH=1&VALUE=01");
  EXPECT_EQ(state->Data.Enable, 1);  // the first section was routed before the fault

  // BlockToConfig and ConfigToBlock through the protocol: null arguments and sizes.
  const UINT8 block[2] = {1, 2};
  EFI_STRING config = nullptr;
  EXPECT_EQ(r->BlockToConfig(r, nullptr, block, 2, &config, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, nullptr);
  const std::u16string blockReq = nowhere + u"&OFFSET=0&WIDTH=2";
  EXPECT_EQ(r->BlockToConfig(r, blockReq.c_str(), nullptr, 2, &config, &progress), EFI_INVALID_PARAMETER);
  ASSERT_EQ(r->BlockToConfig(r, blockReq.c_str(), block, 2, &config, &progress), EFI_SUCCESS);
  const std::u16string resp = Take(config);
  // The two bytes 1, 2 form one little-endian number, so they print as 0201 and not 0102.
  EXPECT_EQ(resp, blockReq + u"&VALUE=0201");
  UINT8 out[1] = {};
  UINTN size = 1;
  // The config describes two bytes and the buffer has one, so the call fails and size changes from
  // 1 to the 2 bytes needed.
  EXPECT_EQ(r->ConfigToBlock(r, resp.c_str(), out, &size, &progress), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(r->ConfigToBlock(r, resp.c_str(), out, nullptr, &progress), EFI_INVALID_PARAMETER);
  // An allocation that fails: no string, Progress at the request's start.
  FailNthAllocation(1);
  EXPECT_EQ(r->BlockToConfig(r, blockReq.c_str(), block, 2, &config, &progress), EFI_OUT_OF_RESOURCES);
  // config still held the pointer that Take freed, so this also shows that a failure overwrites
  // the caller's variable.
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(progress, blockReq.c_str());
}

TEST_F(RoutingTest, GetAltConfigPicksTheDefaultSection) {
  const std::u16string hdr = DriverHdr();
  // The same store twice: the current value 01, then the standard default 00 tagged ALTCFG=0000.
  // The values differ so that the result tells which section was picked.
  const std::u16string cfg = hdr + u"&OFFSET=0&WIDTH=1&VALUE=01&" + hdr + u"&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=00";
  const std::vector<uint8_t> path = DriverPath();
  const auto* dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  const UINT16 standard = 0;
  EFI_STRING out = nullptr;
  ASSERT_EQ(r->GetAltConfig(r, cfg.c_str(), &FORMS_TEST_STORE_GUID, u"FormsData", dp, &standard, &out), EFI_SUCCESS);
  EXPECT_EQ(Take(out), hdr + u"&OFFSET=0&WIDTH=1&VALUE=00");
  // A null id asks for the current settings, so the section without ALTCFG is returned; a pointer
  // to 0 in the call before picked the default.
  ASSERT_EQ(r->GetAltConfig(r, cfg.c_str(), &FORMS_TEST_STORE_GUID, u"FormsData", dp, nullptr, &out), EFI_SUCCESS);
  EXPECT_EQ(Take(out), hdr + u"&OFFSET=0&WIDTH=1&VALUE=01");
  // A null name, path or id does not narrow the match, so the GUID alone rules out both sections
  // here.
  EXPECT_EQ(r->GetAltConfig(r, cfg.c_str(), &FORMS_TEST_PATH_GUID, nullptr, nullptr, nullptr, &out), EFI_NOT_FOUND);
  EXPECT_EQ(r->GetAltConfig(r, nullptr, nullptr, nullptr, nullptr, nullptr, &out), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// One screen's records as a display engine reads them: the display set's first form.
TEST_F(FormsTest, PresenterScreenFillsTheRecordsOfTheCurrentForm) {
  EFI_HII_HANDLE h = state->Hii;
  EFI_GUID guid = FORMS_TEST_DISPLAY_FORMSET_GUID;
  // The assertions sit inside the face, where a failed ASSERT or a face that is not called would
  // skip the rest; the flag shows that they ran to the end.
  bool checked = false;
  forms::SetScriptedFace([&](forms::FormSession& session) {
    forms::PresenterScreen screen;
    EFI_SCREEN_DESCRIPTOR area = {0, 80, 0, 25};
    // The 2 is the place in Statements() of the statement to highlight, checked further down
    // through HighlightedStatement and IndexOf. The status and the text "why" are passed on to the
    // form record unchanged.
    screen.Fill(session, &area, 2, 0x80000003, u"why", nullptr);
    PresenterForm* f = screen.Form();
    EXPECT_EQ(f->HiiHandle, h);
    EXPECT_EQ(f->FormId, 1);
    EXPECT_EQ(f->BrowserStatus, 0x80000003u);
    EXPECT_EQ(std::u16string(f->ErrorString), u"why");
    EXPECT_EQ(f->ScreenDimensions->RightColumn, 80u);
    EXPECT_TRUE(f->FormSetGuid == guid);
    // Form-set level: the FORM_SET opcode itself.
    ASSERT_NE(f->FormSetOpcodeList.ForwardLink, &f->FormSetOpcodeList);
    // A list link sits 16 bytes into its statement record, so stepping back 16 bytes gives the
    // record's start. The number has to follow any change to the fields in front of the link.
    auto record = [](ListLink* l) { return reinterpret_cast<PresenterStatement*>(reinterpret_cast<UINT8*>(l) - 16); };
    EXPECT_EQ(record(f->FormSetOpcodeList.ForwardLink)->OpCode[0], EFI_IFR_FORM_SET_OP);
    // Top level: the label, then the subtitle with the rest nested below it.
    std::vector<UINT8> top, nested;
    // The lists are circular: the walk ends when a link leads back to the head, and an empty list
    // has a head that points to itself. The inner loop goes one level down and no further.
    for (ListLink* l = f->StatementList.ForwardLink; l != &f->StatementList; l = l->ForwardLink) {
      PresenterStatement* s = record(l);
      top.push_back(s->OpCode[0]);
      for (ListLink* n = s->NestedList.ForwardLink; n != &s->NestedList; n = n->ForwardLink)
        nested.push_back(record(n)->OpCode[0]);
    }
    EXPECT_EQ(top, (std::vector<UINT8>{EFI_IFR_GUID_OP, EFI_IFR_SUBTITLE_OP}));
    EXPECT_EQ(nested.size(), 15u);
    EXPECT_EQ(nested.front(), EFI_IFR_TEXT_OP);
    EXPECT_EQ(nested.back(), EFI_IFR_REF_OP);
    // The highlight named by place (the hex numeric, second in the subtitle's scope).
    ASSERT_NE(f->HighlightedStatement, nullptr);
    EXPECT_EQ(f->HighlightedStatement->OpCode[0], EFI_IFR_NUMERIC_OP);
    // The index given to Fill comes back from the record, so a display engine's highlighted
    // statement can be handed on to ChooseIndex.
    EXPECT_EQ(screen.IndexOf(f->HighlightedStatement), 2u);
    EXPECT_EQ(f->HighlightedStatement->Value.Type, EFI_IFR_TYPE_NUM_SIZE_16);
    // The two hot keys the bench was asked for: none here (no display engine loaded).
    EXPECT_EQ(f->HotKeyList.ForwardLink, &f->HotKeyList);
    checked = true;
  });
  EFI_FORM_BROWSER2_PROTOCOL* b = FormBrowserProtocol();
  EXPECT_EQ(b->SendForm(b, &h, 1, &guid, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace emu
