// An Execute's environment over the shell variables, and the console's standard output.
#include "emu/runtime/Runtime.h"
#include "tests/shell/ShellCoreFixture.h"
#include "uefi/Protocol/ShellDynamicCommand.h"

namespace shelltest {
namespace {

class ShellEnvironmentTest : public ShellCoreTest {
 protected:
  std::string Get(const CHAR16* name) {
    std::string v = Narrow(shell_->GetEnv(name));
    DeferredFreeDrain(&gShell->DeferredFreeList);
    return v;
  }
};

TEST_F(ShellEnvironmentTest, EnvironmentReplacesVolatileVariablesAndIsPutBack) {
  ASSERT_EQ(shell_->SetEnv(u"kept", u"disk", FALSE), EFI_SUCCESS);
  ASSERT_EQ(shell_->SetEnv(u"gone", u"ram", TRUE), EFI_SUCCESS);
  ASSERT_EQ(shell_->SetEnv(u"over", u"old", TRUE), EFI_SUCCESS);
  ListLink saved;
  ListInitHead(&saved);
  ASSERT_EQ(ShellVariableCacheLoad(&saved), EFI_SUCCESS);

  CHAR16* bad[] = {const_cast<CHAR16*>(u"a=1"), const_cast<CHAR16*>(u"novalue"), nullptr};
  EXPECT_EQ(ShellVariablesFromEnvironment(bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"a"), "<null>") << "nothing changes before every entry is checked";
  EXPECT_EQ(Get(u"gone"), "ram");

  CHAR16* environment[] = {const_cast<CHAR16*>(u"over=new=1"), const_cast<CHAR16*>(u"fresh=x"), nullptr};
  ASSERT_EQ(ShellVariablesFromEnvironment(environment), EFI_SUCCESS);
  struct Expect {
    const CHAR16* name;
    const char* during;
    const char* after;
  } expects[] = {
      {u"over", "new=1", "old"}, {u"fresh", "x", "<null>"}, {u"gone", "<null>", "ram"}, {u"kept", "disk", "disk"}};
  for (const Expect& e : expects) EXPECT_EQ(Get(e.name), e.during) << Narrow(e.name);
  BOOLEAN isVolatile = TRUE;
  ASSERT_EQ(ShellVariableIsVolatile(u"kept", &isVolatile), EFI_SUCCESS);
  EXPECT_FALSE(isVolatile) << "a non-volatile variable is left alone";

  EXPECT_EQ(ShellVariablesReplaceAll(&saved), EFI_SUCCESS);
  ShellVariableCacheFree(&saved);
  for (const Expect& e : expects) EXPECT_EQ(Get(e.name), e.after) << Narrow(e.name);
  ASSERT_EQ(ShellVariableIsVolatile(u"over", &isVolatile), EFI_SUCCESS);
  EXPECT_TRUE(isVolatile);
  shell_->SetEnv(u"kept", u"", FALSE);
}

// StdOut leaves out one U+FEFF at the start of every write; one inside a write is text, and
// StdErr passes everything.
TEST_F(ShellEnvironmentTest, ByteOrderMarkDroppedAtTheStartOfEachStdOutWrite) {
  SHELL_FILE_HANDLE out = ConsoleStdOut();
  emu::FlushConsoleLog();
  size_t before = emu::ConsoleLog().size();
  for (const char16_t* piece : {u"\uFEFFab", u"\uFEFFcd", u"e\uFEFF"}) {
    UINTN size = 6;
    ASSERT_EQ(out->Write(out, &size, piece), EFI_SUCCESS);
    EXPECT_EQ(size, 6u);
  }
  emu::FlushConsoleLog();
  EXPECT_EQ(emu::ConsoleLog().substr(before, 8), "abcde\xEF\xBB\xBF");
}

// Without its memory file a pipe stage would write to the console: the line fails instead,
// before its left side runs.
TEST_F(ShellEnvironmentTest, PipeWithoutItsBufferFails) {
  Write("marker.txt", "x");
  ASSERT_EQ(shell_->SetCurDir(nullptr, u"fs0:\\"), EFI_SUCCESS);
  for (uint64_t nth : {2, 3}) {  // the file's record, then its first buffer
    emu::FlushConsoleLog();
    size_t before = emu::ConsoleLog().size();
    emu::FailNthAllocation(nth);
    EXPECT_EQ(RunPipeline(u"ls | ls", nullptr), EFI_OUT_OF_RESOURCES) << nth;
    emu::FailNthAllocation(0);
    emu::FlushConsoleLog();
    EXPECT_EQ(emu::ConsoleLog().find("marker.txt", before), std::string::npos) << nth;
  }
  EXPECT_EQ(RunPipeline(u"ls | ls", nullptr), EFI_SUCCESS);
  emu::FlushConsoleLog();
  EXPECT_NE(emu::ConsoleLog().find("marker.txt"), std::string::npos) << "the right side lists";
  DeferredFreeDrain(&gShell->DeferredFreeList);
}

// A text handed out through the deferred-free list whose list entry cannot be allocated is
// freed at once: the caller gets NULL and nothing leaks (the fixture counts allocations).
TEST_F(ShellEnvironmentTest, DeferredTextWithoutItsEntryIsFreed) {
  ASSERT_EQ(StoreShellVariable(u"kept", u"1", TRUE), EFI_SUCCESS);
  emu::FailNthAllocation(2);  // the copy is made, its entry is not
  EXPECT_EQ(shell_->GetEnv(u"kept"), nullptr);
  emu::FailNthAllocation(0);
  EXPECT_EQ(Get(u"kept"), "1");
  StoreShellVariable(u"kept", nullptr, TRUE);
}

// What a command saw of the system table while it ran.
struct TableSeen {
  int Runs;
  int ValidChecksums;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
};
TableSeen gTableSeen;

SHELL_STATUS EFIAPI TableProbe(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL*, EFI_SYSTEM_TABLE* Table,
                               EFI_SHELL_PARAMETERS_PROTOCOL*, EFI_SHELL_PROTOCOL*) {
  UINT32 stored = Table->Hdr.CRC32, crc = 0;
  Table->Hdr.CRC32 = 0;
  emu::BootServices()->CalculateCrc32(Table, Table->Hdr.HeaderSize, &crc);
  Table->Hdr.CRC32 = stored;
  ++gTableSeen.Runs;
  gTableSeen.ValidChecksums += crc == stored ? 1 : 0;
  gTableSeen.ConOut = Table->ConOut;
  gTableSeen.ConIn = Table->ConIn;
  return SHELL_SUCCESS;
}

// A redirected command (or a program it starts) sees consoles that are the redirection's, in a
// system table whose checksum holds; afterwards the table is back, and whole again.
TEST_F(ShellEnvironmentTest, RedirectedConsolesKeepTheTableChecksum) {
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL probe = {u"tableprobe", TableProbe, nullptr};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(&handle, &EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID,
                                                           EFI_NATIVE_INTERFACE, &probe),
            EFI_SUCCESS);
  Write("in.txt", "input");
  ASSERT_EQ(shell_->SetCurDir(nullptr, u"fs0:\\"), EFI_SUCCESS);
  EFI_SYSTEM_TABLE* st = emu::SystemTable();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* conOut = st->ConOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* conIn = st->ConIn;
  struct Case {
    const CHAR16* line;
    bool outRedirected;
    bool inRedirected;
  } cases[] = {
      {u"tableprobe > out.txt", true, false},
      {u"tableprobe >v seen", true, false},
      {u"tableprobe < in.txt", false, true},
      {u"tableprobe | tableprobe", false, true},  // both sides run; the right one is seen last
      {u"tableprobe", false, false},
  };
  for (const Case& c : cases) {
    gTableSeen = {};
    EXPECT_EQ(DispatchCommandLine(c.line, nullptr), EFI_SUCCESS) << Narrow(c.line);
    EXPECT_GE(gTableSeen.Runs, 1) << Narrow(c.line);
    EXPECT_EQ(gTableSeen.ValidChecksums, gTableSeen.Runs) << Narrow(c.line);
    EXPECT_EQ(gTableSeen.ConOut != conOut, c.outRedirected) << Narrow(c.line);
    EXPECT_EQ(gTableSeen.ConIn != conIn, c.inRedirected) << Narrow(c.line);
    EXPECT_EQ(st->ConOut, conOut);
    EXPECT_EQ(st->ConIn, conIn);
    UINT32 stored = st->Hdr.CRC32, crc = 0;
    st->Hdr.CRC32 = 0;
    emu::BootServices()->CalculateCrc32(st, st->Hdr.HeaderSize, &crc);
    st->Hdr.CRC32 = stored;
    EXPECT_EQ(crc, stored) << Narrow(c.line);
  }
  emu::BootServices()->UninstallProtocolInterface(handle, &EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID, &probe);
  StoreShellVariable(u"seen", nullptr, TRUE);
  DeferredFreeDrain(&gShell->DeferredFreeList);
}

// A line's variables are replaced in its own room when the result fits (values shorter or
// longer than their reference, many hits, escaped ones), else in a new buffer: the text is the
// same either way, and nothing is freed that was not allocated.
TEST_F(ShellEnvironmentTest, VariablesAreReplacedInPlaceOrInANewBuffer) {
  const std::u16string ten = u"0123456789", forty = ten + ten + ten + ten;
  ASSERT_EQ(shell_->SetEnv(u"s", u"1", TRUE), EFI_SUCCESS);
  ASSERT_EQ(shell_->SetEnv(u"w", ten.c_str(), TRUE), EFI_SUCCESS);
  ASSERT_EQ(shell_->SetEnv(u"l", forty.c_str(), TRUE), EFI_SUCCESS);
  std::u16string seventeen, ones, longLine(150, u'x');
  for (int i = 0; i < 17; ++i) seventeen += u"%s%", ones += u"1";
  struct Case {
    std::u16string text;  // set as one quoted value
    std::u16string shown;
  } cases[] = {
      {u"[%s%|%s%|%s%]", u"[1|1|1]"},                    // shorter: moved toward the front
      {u"%w%-%w%", ten + u"-" + ten},                    // longer, within the room: from the back
      {u"^%w% %w% a^%b", u"%w% " + ten + u" a%b"},       // escaped references stay text
      {seventeen, ones},                                 // more hits than are kept: a new buffer
      {u"%l%%l%", forty + forty},                        // grows past the room: a new buffer
      {longLine + u"%s%", longLine + u"1"},              // a line too long for the stack
      {u"%s%%nothing%%w%", u"1" + ten},                  // an unknown name disappears
  };
  for (const Case& c : cases) {
    std::u16string line = u"set -v r \"" + c.text + u"\"";
    EXPECT_EQ(DispatchCommandLine(line.c_str(), nullptr), EFI_SUCCESS) << Narrow(line.c_str());
    EXPECT_EQ(Get(u"r"), Narrow(c.shown.c_str())) << Narrow(line.c_str());
  }
  for (const CHAR16* name : {u"s", u"w", u"l", u"r"}) shell_->SetEnv(name, u"", TRUE);
}

// A first word that cannot be scanned (an open quote, an empty pipe stage) is reported as an
// empty word: never as whatever the scan buffer held before.
// A stored value that is not whole UTF-16 text, written behind the shell's back, is refused,
// never read past its end; its neighbours are still served.
TEST_F(ShellEnvironmentTest, OddSizedStoredValueIsRefused) {
  EFI_RUNTIME_SERVICES* rt = emu::SystemTable()->RuntimeServices;
  constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  const char odd[] = {'a', 0, 'b'};
  const char16_t even[] = u"ok";
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16*>(u"odd"), const_cast<EFI_GUID*>(&ShellEnvStoreGuid), kNv, sizeof(odd),
                            const_cast<char*>(odd)),
            EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16*>(u"even"), const_cast<EFI_GUID*>(&ShellEnvStoreGuid), kNv, 4,
                            const_cast<char16_t*>(even)),
            EFI_SUCCESS);
  EXPECT_EQ(shell_->GetEnv(const_cast<CHAR16*>(u"odd")), nullptr);
  EXPECT_EQ(Get(u"even"), "ok");
  CHAR16* value = nullptr;
  EXPECT_EQ(ShellVariableRead(u"odd", &value, nullptr, nullptr), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(value, nullptr);
  // A write that would leave half a character in the variable is refused too.
  SHELL_FILE_HANDLE file = nullptr;
  ASSERT_EQ(shell_->OpenFileByName(const_cast<CHAR16*>(u">vpart"), &file, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE),
            EFI_SUCCESS);
  UINTN size = 3;
  EXPECT_EQ(shell_->WriteFile(file, &size, const_cast<char*>(odd)), EFI_INVALID_PARAMETER);
  shell_->CloseFile(file);
  EXPECT_EQ(shell_->GetEnv(const_cast<CHAR16*>(u"part")), nullptr);
  DeferredFreeDrain(&gShell->DeferredFreeList);
}

TEST_F(ShellEnvironmentTest, UnscannableFirstWordIsReportedEmpty) {
  struct Case {
    const CHAR16* line;
    const char* message;
  } cases[] = {
      // A quote never closed is refused before any word is scanned.
      {u"\"open", "never closed; nothing was run"},
      {u" | echo x", "'' is not recognized as an internal or external command"},
  };
  for (const Case& c : cases) {
    emu::FlushConsoleLog();
    size_t before = emu::ConsoleLog().size();
    // The same call just before leaves a word behind in the buffers the next one uses.
    DispatchCommandLine(u"echo", nullptr);
    DispatchCommandLine(c.line, nullptr);
    emu::FlushConsoleLog();
    std::string log = emu::ConsoleLog().substr(before);
    EXPECT_NE(log.find(c.message), std::string::npos) << Narrow(c.line) << "\n" << log;
    EXPECT_EQ(log.find("'echo' is not"), log.rfind("'echo' is not")) << "a stale word\n" << log;
  }
  DeferredFreeDrain(&gShell->DeferredFreeList);
}

}  // namespace
}  // namespace shelltest
