/*
 * Registers small hand-built forms, updates them between labels and compares the exported opcodes
 * byte for byte. Helper functions spell each opcode as bytes, the FormUpdate fixture holds the
 * start and end buffers and the registered handle, and a fake database serves lists that the
 * bench's own would refuse. A typical test calls Register, then Content to fill the start buffer,
 * then UpdateFormLabels, and reads the outcome back through Forms.
 */
#include <gtest/gtest.h>

#include "support/hii/testing/HiiFixture.h"

namespace {

using namespace hiitest;

constexpr EFI_GUID kListGuid = {0x2b4f7c11, 0x6a0e, 0x4d3b, {0x8e, 0x51, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
constexpr EFI_GUID kFormSet = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
// Differs from kFormSet in the first field only.
constexpr EFI_GUID kOtherSet = {0x99999999, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
constexpr UINT16 kStartLabel = 0x1000;

Bytes Label(UINT16 number) {
  // The length is 2 header bytes, 16 of GUID, 1 for the record kind and 2 for the number.
  Bytes b = {EFI_IFR_GUID_OP, 21};
  b.insert(b.end(), reinterpret_cast<const UINT8*>(&IFR_EXTENSION_GUID),
           reinterpret_cast<const UINT8*>(&IFR_EXTENSION_GUID) + 16);
  b.push_back(kIfrExtendLabel);
  PutLe(&b, number, 2);
  return b;
}
Bytes FormSet(const EFI_GUID& guid) {
  // 0x80 is the scope bit; the length 23 is 2 + 16 + the 5 bytes added below.
  Bytes b = {EFI_IFR_FORM_SET_OP, 0x80 | 23};
  b.insert(b.end(), reinterpret_cast<const UINT8*>(&guid), reinterpret_cast<const UINT8*>(&guid) + 16);
  return Concat({b, {1, 0, 2, 0, 0}});
}
Bytes Form(UINT16 id) { return {EFI_IFR_FORM_OP, 0x80 | 6, UINT8(id), UINT8(id >> 8), 1, 0}; }
Bytes Text(UINT16 prompt) { return {EFI_IFR_TEXT_OP, 8, UINT8(prompt), UINT8(prompt >> 8), 0, 0, 0, 0}; }
const Bytes kEnd = {EFI_IFR_END_OP, 2};

// Form 1 of kFormSet with a start and an end label around one text.
Bytes StandardForm() {
  // The two end opcodes close the scopes opened by the form and the form set. In all this is 83
  // bytes, or 87 with the package header.
  return Concat({FormSet(kFormSet), Form(1), Label(kStartLabel), Text(7), Label(kLabelEnd), kEnd, kEnd});
}

class FormUpdate : public HiiTest {
 protected:
  void SetUp() override {
    HiiTest::SetUp();
    start_ = OpcodeBufferCreate();
    end_ = OpcodeBufferCreate();
    // The tests use both buffers unchecked, so set-up stops here if either is missing.
    ASSERT_TRUE(start_ && end_);
    SetLabel(end_, kLabelEnd);
  }
  void TearDown() override {
    OpcodeBufferFree(start_);
    OpcodeBufferFree(end_);
    // A test that removed its list itself must reset handle_ to null, or it would be removed
    // twice.
    if (handle_ != nullptr) HiiRemovePackageList(handle_);
    HiiTest::TearDown();
  }
  static void SetLabel(OpcodeBuffer* b, UINT16 number) {
    // Dropping the used bytes makes the label the first opcode again, which is where
    // UpdateFormLabels looks for it.
    b->Used = 0;
    auto* label = reinterpret_cast<GuidLabelOpcode*>(LabelOpcodeCreate(b));
    ASSERT_NE(label, nullptr);
    label->ExtendOpCode = kIfrExtendLabel;
    label->Number = number;
  }
  // Start label followed by TEXT opcodes with the given prompts.
  void Content(std::initializer_list<UINT16> prompts) {
    // Starts the buffer afresh, so each call replaces earlier prompts instead of adding to them.
    SetLabel(start_, kStartLabel);
    for (UINT16 p : prompts) {
      EFI_IFR_TEXT text{};
      text.Statement.Prompt = p;
      OpcodeAppendPlain(start_, &text, EFI_IFR_TEXT_OP, sizeof(text));
    }
  }
  void Register(const Bytes& packages) {
    Bytes blob = Blob(packages);
    handle_ = HiiAddPackageLists(&kListGuid, nullptr, blob.data(), nullptr);
    ASSERT_NE(handle_, nullptr);
  }
  // The opcodes of the list's forms packages, in order.
  Bytes Forms() {
    Bytes list = Export(handle_), forms;
    // The list header takes 20 bytes, a 16-byte GUID and a 32-bit length; each package then starts
    // with its 4-byte header.
    for (size_t at = 20; at + 4 <= list.size();) {
      size_t length = list[at] | (list[at + 1] << 8) | (list[at + 2] << 16);
      // Only the opcodes are kept, without package headers, so several forms packages run together
      // in the result.
      if (list[at + 3] == EFI_HII_PACKAGE_FORMS) forms.insert(forms.end(), list.begin() + at + 4, list.begin() + at + length);
      at += length;
    }
    return forms;
  }
  OpcodeBuffer* start_ = nullptr;
  OpcodeBuffer* end_ = nullptr;
  EFI_HII_HANDLE handle_ = nullptr;
};

TEST_F(FormUpdate, ReplacesWhatLiesBetweenTheLabelsEachTime) {
  Bytes strings = StringPackage("en-US", {u"Title", u"Help"});
  Register(Concat({strings, FormsPackage(StandardForm())}));
  Content({21, 22});
  ASSERT_EQ(UpdateFormLabels(handle_, &kFormSet, 1, start_, end_), EFI_SUCCESS);
  Content({31});
  // The second update finds the labels that the first one kept, and replaces both 21 and 22 with
  // 31. The null GUID accepts any form set.
  ASSERT_EQ(UpdateFormLabels(handle_, nullptr, 1, start_, end_), EFI_SUCCESS);
  EXPECT_EQ(Forms(), Concat({FormSet(kFormSet), Form(1), Label(kStartLabel), Text(31), Label(kLabelEnd), kEnd, kEnd}));
  Bytes list = Export(handle_);
  // The string package comes first in the list, right after the 20-byte header, and must be copied
  // unchanged.
  EXPECT_EQ(Bytes(list.begin() + 20, list.begin() + 20 + strings.size()), strings);  // untouched
}

TEST_F(FormUpdate, WithoutAnEndLabelTheNewestContentComesFirst) {
  Register(FormsPackage(StandardForm()));
  Content({21});
  ASSERT_EQ(UpdateFormLabels(handle_, &kFormSet, 1, start_, nullptr), EFI_SUCCESS);
  Content({31});
  ASSERT_EQ(UpdateFormLabels(handle_, &kFormSet, 1, start_, nullptr), EFI_SUCCESS);
  // Each insertion lands directly after the start label, so 31 pushes 21 down and the original
  // text 7 comes last.
  EXPECT_EQ(Forms(), Concat({FormSet(kFormSet), Form(1), Label(kStartLabel), Text(31), Text(21), Text(7),
                             Label(kLabelEnd), kEnd, kEnd}));
}

// Each case leaves the registered forms as they were.
struct Unchanged {
  const char* name;
  Bytes forms;
  const EFI_GUID* formSet;
  UINT16 formId;
  EFI_STATUS status;
};

TEST_F(FormUpdate, LeavesTheFormsAloneWhenNothingMatches) {
  // The start label is present here, so this case reaches the search for the end label and fails
  // there.
  const Bytes noEndLabel = Concat({FormSet(kFormSet), Form(1), Label(kStartLabel), Text(7), kEnd, kEnd});
  const Unchanged cases[] = {
      {"other form set", StandardForm(), &kOtherSet, 1, EFI_NOT_FOUND},
      {"other form", StandardForm(), &kFormSet, 2, EFI_NOT_FOUND},
      {"no end label", noEndLabel, &kFormSet, 1, EFI_NOT_FOUND},
  };
  Content({21});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Register(FormsPackage(c.forms));
    EXPECT_EQ(UpdateFormLabels(handle_, c.formSet, c.formId, start_, end_), c.status);
    // The status alone would not show a partial write, so the opcodes are compared as well.
    EXPECT_EQ(Forms(), c.forms);
    HiiRemovePackageList(handle_);
    // Keeps TearDown from removing the list a second time.
    handle_ = nullptr;
  }
}

TEST_F(FormUpdate, SplicesOnlyOncePerListWhenSeveralPackagesMatch) {
  // Both packages hold form 1 with the labels; the output has room for one splice only.
  Register(Concat({FormsPackage(StandardForm()), FormsPackage(StandardForm())}));
  Content({});
  // Each round restarts the buffer, so only the prompts of the last one remain: 119, 219 and 319.
  for (UINT16 i = 0; i < 20; ++i) Content({UINT16(100 + i), UINT16(200 + i), UINT16(300 + i)});
  ASSERT_EQ(UpdateFormLabels(handle_, nullptr, 1, start_, end_), EFI_SUCCESS);
  // Skips the 21-byte label, which leaves three text opcodes of 8 bytes each.
  Bytes content(start_->Data + 21, start_->Data + start_->Used);
  // The second package matches too but must keep its original text.
  EXPECT_EQ(Forms(), Concat({FormSet(kFormSet), Form(1), Label(kStartLabel), content, Label(kLabelEnd), kEnd, kEnd,
                             StandardForm()}));
}

TEST_F(FormUpdate, RefusesBuffersWithoutALabel) {
  Register(FormsPackage(StandardForm()));
  // With no used bytes there is no whole opcode header, so the buffer is refused before the
  // database is asked.
  start_->Used = 0;
  EXPECT_EQ(UpdateFormLabels(handle_, nullptr, 1, start_, end_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UpdateFormLabels(handle_, nullptr, 1, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FormUpdate, OutOfMemoryLeavesTheFormsAlone) {
  Register(FormsPackage(StandardForm()));
  Content({21});
  // The three rounds correspond to the three buffers of UpdateFormLabels: the export, the output
  // and the scratch. In the second round the scratch buffer can still be obtained and has to be
  // freed on the way out.
  for (int n = 1; n <= 3; ++n) {
    emu::FailNthAllocation(n);
    EXPECT_EQ(UpdateFormLabels(handle_, nullptr, 1, start_, end_), EFI_OUT_OF_RESOURCES) << n;
    EXPECT_EQ(Forms(), StandardForm());
  }
}

// The bench's database refuses malformed forms, so a stand-in exports them as if a registered
// list had gone bad.
struct FakeDatabase {
  EFI_HII_DATABASE_PROTOCOL protocol{};
  // Static because the protocol's functions are plain pointers and receive no FakeDatabase object.
  static inline Bytes list;
  static inline int updates = 0;
  static EFI_STATUS EFIAPI ExportList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE, UINTN* size,
                                      EFI_HII_PACKAGE_LIST_HEADER* buffer) {
    // The first call passes size 0 and gets the needed size; the second then receives the list.
    if (*size < list.size()) {
      *size = list.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, list.data(), list.size());
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Update(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE, const EFI_HII_PACKAGE_LIST_HEADER*) {
    // Counting calls lets the test show that no malformed list was written back.
    ++updates;
    return EFI_SUCCESS;
  }
};

class MalformedForms : public uefitest::BenchTest {};

TEST_F(MalformedForms, AreRefusedWithoutAnUpdate) {
  FakeDatabase db;
  db.protocol.ExportPackageLists = FakeDatabase::ExportList;
  db.protocol.UpdatePackageList = FakeDatabase::Update;
  // HiiLibInit fails unless a string protocol exists too, so an empty one is enough.
  EFI_HII_STRING_PROTOCOL strings{};
  Install(EFI_HII_DATABASE_PROTOCOL_GUID, &db.protocol);
  Install(EFI_HII_STRING_PROTOCOL_GUID, &strings);
  // Must follow both installs, as this call is what stores the fake database for UpdateFormLabels.
  ASSERT_EQ(HiiLibInit(), EFI_SUCCESS);
  OpcodeBuffer* start = OpcodeBufferCreate();
  ASSERT_NE(start, nullptr);
  auto* label = reinterpret_cast<GuidLabelOpcode*>(LabelOpcodeCreate(start));
  // ExtendOpCode needs no assignment here: the new record is zero-filled and kIfrExtendLabel is 0.
  label->Number = kStartLabel;
  EndOpcodeCreate(start);

  // Form and start label match the request, so the refusal must come from the bad opcode after
  // them and not from a failed search.
  const Bytes head = Concat({FormSet(kFormSet), Form(1), Label(kStartLabel)});
  const Bytes cases[] = {
      Concat({head, {EFI_IFR_TEXT_OP, 0}, kEnd}),   // length 0: a walk would never move
      Concat({head, {EFI_IFR_TEXT_OP, 1}, kEnd}),   // shorter than a header
      Concat({head, {EFI_IFR_TEXT_OP, 40}}),        // past the package
      Concat({head, {EFI_IFR_END_OP}}),             // half a header at the end
  };
  for (const auto& forms : cases) {
    Bytes package = FormsPackage(forms);
    // A zeroed 20-byte list header, the bad package, then an end package of length 4.
    FakeDatabase::list = Concat({Bytes(20, 0), package, {4, 0, 0, 0xDF}});
    UINT32 total = UINT32(FakeDatabase::list.size());
    // The list's total length sits at offset 16, after the GUID. It is set correctly so that only
    // the opcodes are at fault.
    std::memcpy(FakeDatabase::list.data() + 16, &total, 4);
    // The handle only has to be non-null, since the fake ignores it.
    EXPECT_EQ(UpdateFormLabels(reinterpret_cast<EFI_HII_HANDLE>(1), nullptr, 1, start, nullptr),
              EFI_VOLUME_CORRUPTED);
  }
  EXPECT_EQ(FakeDatabase::updates, 0);
  OpcodeBufferFree(start);
}

}  // namespace
