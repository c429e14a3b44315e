// tftp: downloads one file through MTFTP4, trying the interfaces in turn (or only the one named
// with "-i") until a download is stored, with a progress bar while the data arrives.
#include "shell/commands/tftp/Tftp.h"

#include "TftpStrings.h"
#include "shell/commands/network1/Network1.h"
#include "shell/core/library/Typed.h"
#include "support/base/BaseLib.h"
#include "support/net/NicHelpers.h"
#include "support/print/Print.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/Ip4Config2.h"
#include "uefi/Protocol/ManagedNetwork.h"

namespace {

// Each option takes a value; the entry with the null name ends the table.
constexpr OptionTableEntry kTftpOptions[] = {{u"-i", OptionWithValue}, {u"-l", OptionWithValue},
                                             {u"-r", OptionWithValue}, {u"-c", OptionWithValue},
                                             {u"-t", OptionWithValue}, {u"-s", OptionWithValue},
                                             {nullptr, OptionSwitch}};

// 512 is the size TFTP uses when none is negotiated; 8 and 65464 are the limits of the blksize
// option.
constexpr UINT16 kDefaultBlockSize = 512, kMinBlockSize = 8, kMaxBlockSize = 65464;
constexpr UINTN kBarCells = 40;
// TransferProgressBar backs up by exactly this many characters, so it has to match the format in
// TftpProgressText: 42 for the bar plus 11 for the counter. That holds while the counter has at
// most seven digits.
constexpr UINTN kBarWidth = 53;  // "[", 40 cells, "]", " %7d Kb"
// Counts characters, terminator included. InterfaceName uses it both for the caller's buffer and
// for the name array in the IPv4 interface data.
constexpr UINTN kNameSize = 32;

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// Prints its own message on failure and leaves *Value untouched, so the caller's default survives.
// 65535 is accepted and 65536 refused.
BOOLEAN ParseUint16Option(const CHAR16* Text, UINT16* Value) {
  UINT64 n = 0;
  if (Text == nullptr || !IsNumericArgument(Text, FALSE) || ParseNumberString(Text, &n, FALSE, FALSE) != EFI_SUCCESS ||
      n > 0xFFFF) {
    TFTP_PRINT(STR_GEN_PARAM_INV, u"tftp", Text != nullptr ? Text : u"");
    return FALSE;
  }
  *Value = static_cast<UINT16>(n);
  return TRUE;
}

// Folds A to Z by adding 32, so 'T' (84) becomes 't' (116); other bytes must match exactly.
BOOLEAN AsciiEqualNoCase(const UINT8* A, const char* B) {
  for (; *A != 0 && *B != 0; ++A, ++B) {
    UINT8 a = *A, b = static_cast<UINT8>(*B);
    if (a >= 'A' && a <= 'Z') a = static_cast<UINT8>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<UINT8>(b + 32);
    if (a != b) return FALSE;
  }
  // The loop stops at the end of the shorter string, so both have to end here; otherwise "tsize"
  // would equal "tsize2".
  return *A == 0 && *B == 0;
}

// Decimal digits after blanks, tabs and zeros; the largest value on overflow.
UINT64 AsciiDecimal(const UINT8* Text) {
  while (*Text == ' ' || *Text == '\t' || *Text == '0') ++Text;
  UINT64 value = 0;
  for (; *Text >= '0' && *Text <= '9'; ++Text) {
    UINT64 digit = static_cast<UINT64>(*Text - '0');
    // Tests before multiplying, so the product cannot wrap. With value 1844674407370955161 a
    // following 5 still fits and gives the largest 64-bit number, while a following 6 returns the
    // saturated value, which DownloadOn then refuses as too large.
    if (value > (~UINT64(0) - digit) / 10) return ~UINT64(0);
    value = value * 10 + digit;
  }
  // Text without digits gives 0, the same as an announced size of zero.
  return value;
}

// The interface's name: the IPv4 stack's, so ifconfig, ping and tftp agree on it; without the
// stack "eth%d" (Ethernet) or "unk%d" by the handle's place among the managed-network handles.
EFI_STATUS InterfaceName(EFI_HANDLE Nic, UINTN Position, CHAR16* Name) {
  if (auto* cfg = ShellHandleProtocol<EFI_IP4_CONFIG2_PROTOCOL>(Nic)) {
    UINTN size = 0;
    // The call with size 0 asks for the needed size. Any answer other than EFI_BUFFER_TOO_SMALL
    // means no usable name here, and the managed-network path below is tried.
    if (cfg->GetData(cfg, Ip4Config2DataTypeInterfaceInfo, &size, nullptr) == EFI_BUFFER_TOO_SMALL) {
      auto* info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(PoolAllocateZeroed(size));
      BOOLEAN got = info != nullptr && cfg->GetData(cfg, Ip4Config2DataTypeInterfaceInfo, &size, info) == EFI_SUCCESS;
      if (got) {
        // Terminated in place before the copy, so a name filling the whole array cannot run on.
        info->Name[kNameSize - 1] = 0;
        WideCopyBounded(Name, kNameSize, info->Name);
      }
      PoolFree(info);
      if (got) return EFI_SUCCESS;
    }
  }
  EFI_HANDLE child = nullptr;
  EFI_STATUS s = OpenServiceChild(Nic, gImage.ImageHandle, &ProtocolGuid<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>, &child);
  if (s != EFI_SUCCESS) {
    // The child can exist although opening it failed, so it is closed on this path as well.
    if (child != nullptr)
      CloseServiceChild(Nic, gImage.ImageHandle, &ProtocolGuid<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>, child);
    return s;
  }
  // Zeroed so that an interface type left unfilled reads as 0 and gives an "unk" name.
  EFI_SIMPLE_NETWORK_MODE mode = {};
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = nullptr;
  s = ShellOpenProtocolGet(child, gImage.ImageHandle, &mnp);
  if (s == EFI_SUCCESS) {
    s = mnp->GetModeData(mnp, nullptr, &mode);
    // The protocol is closed before its child handle is destroyed.
    Bs()->CloseProtocol(child, &ProtocolGuid<EFI_MANAGED_NETWORK_PROTOCOL>, gImage.ImageHandle, nullptr);
  }
  CloseServiceChild(Nic, gImage.ImageHandle, &ProtocolGuid<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>, child);
  // The child was created a moment ago and never configured, which GetModeData reports as
  // EFI_NOT_STARTED; that is no failure here.
  if (s != EFI_SUCCESS && s != EFI_NOT_STARTED) return s;
  // Type 1 is Ethernet, so the third handle (Position 2) becomes "eth2". The size is passed in
  // bytes, not characters.
  FormatWide(Name, kNameSize * sizeof(CHAR16), mode.IfType == 1 ? u"eth%d" : u"unk%d", static_cast<UINT32>(Position));
  return EFI_SUCCESS;
}

// The file size from the "tsize" option of the server's answer to a request asking for it.
EFI_STATUS QueryFileSize(EFI_MTFTP4_PROTOCOL* Mtftp, UINT8* Remote, UINT64* Size) {
  // A read request carries "tsize" with the value 0, and the server puts the real size in its
  // answer. The arrays are writable because the option structure takes non-const pointers.
  UINT8 name[] = "tsize", zero[] = "0";
  EFI_MTFTP4_OPTION ask = {name, zero};
  UINT32 length = 0;
  EFI_MTFTP4_PACKET* packet = nullptr;
  EFI_STATUS s = Mtftp->GetInfo(Mtftp, nullptr, Remote, nullptr, 1, &ask, &length, &packet);
  if (s == EFI_SUCCESS) {
    UINT32 count = 0;
    EFI_MTFTP4_OPTION* list = nullptr;
    s = Mtftp->ParseOptions(Mtftp, length, packet, &count, &list);
    if (s == EFI_SUCCESS) {
      // Holds unless the loop finds the option. A server that answers without tsize therefore
      // makes DownloadOn give up on this interface before reading any data.
      s = EFI_UNSUPPORTED;
      // Option names are case-insensitive (RFC 2347): "TSIZE" is the same option.
      for (UINT32 i = 0; i < count; ++i) {
        if (!AsciiEqualNoCase(list[i].OptionStr, "tsize")) continue;
        *Size = AsciiDecimal(list[i].ValueStr);
        s = EFI_SUCCESS;
        break;
      }
    }
    // Both buffers come from the boot services pool and belong to the caller. They are freed only
    // after the value has been read, and also when parsing failed.
    if (list != nullptr) Bs()->FreePool(list);
  }
  if (packet != nullptr) Bs()->FreePool(packet);
  return s;
}

// Returns a pointer into Path, not a copy: "fs0:\dir/a.bin" gives "a.bin". A path ending in a
// separator gives an empty string, which TftpCommand refuses as a local name.
const CHAR16* LeafOf(const CHAR16* Path) {
  const CHAR16* leaf = Path;
  for (const CHAR16* p = Path; *p != 0; ++p)
    if (*p == u'\\' || *p == u'/' || *p == u':') leaf = p + 1;
  return leaf;
}

// Stores Size bytes as Local. An existing file is kept until the new one is written whole: the
// data goes to a name beside it first, which then takes its place.
SHELL_STATUS StoreFile(const CHAR16* Local, const VOID* Data, UINTN Size) {
  // The suffix is appended to the whole path, so "big.bin" is written as "big.bin.tftp~" in the
  // same directory and a rename is enough to put it in place.
  CHAR16* temporary = ConcatStrings(Local, u".tftp~");
  if (temporary == nullptr) return SHELL_OUT_OF_RESOURCES;
  const BOOLEAN existed = PathExists(Local) == EFI_SUCCESS;
  SHELL_FILE_HANDLE file = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  // Something already standing under the temporary name is never overwritten; the store is refused
  // instead. When Local does not exist yet, the data is written straight to it and no rename
  // follows.
  if (PathExists(temporary) == EFI_SUCCESS ||
      gShellLib.Shell->OpenFileByName(existed ? temporary : Local, &file,
                                      EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE) != EFI_SUCCESS) {
    TFTP_PRINT(STR_GEN_FILE_OPEN_FAIL, u"tftp", Local);
    PoolFree(temporary);
    return SHELL_ACCESS_DENIED;
  }
  UINTN written = Size;
  EFI_STATUS s = CmdFileWrite(file, &written, const_cast<VOID*>(Data));
  // A write that reports success but took fewer bytes counts as a full volume.
  if (s == EFI_SUCCESS && written != Size) s = EFI_VOLUME_FULL;
  // The old file is deleted before the rename because its name must be free by then. LeafOf drops
  // the directory part, since the new file already lies in the right directory.
  if (s == EFI_SUCCESS && existed) {
    SHELL_FILE_HANDLE old = nullptr;
    s = gShellLib.Shell->OpenFileByName(Local, &old, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    if (s == EFI_SUCCESS) s = gShellLib.Shell->DeleteFile(old);
    if (s == EFI_SUCCESS) s = CmdFileRename(file, LeafOf(Local));
  }
  if (s != EFI_SUCCESS) {
    TFTP_PRINT(STR_TFTP_ERR_WRITE, Local, s);
    gShellLib.Shell->DeleteFile(file);  // the partial file; the old one is still there
    result = SHELL_ACCESS_DENIED;
  } else {
    // Only the success path closes the file; on failure DeleteFile has already consumed the
    // handle.
    CmdFileClose(&file);
  }
  PoolFree(temporary);
  return result;
}

// Filled once by TftpCommand and used for each interface tried. Remote8 is a pool copy that
// TftpCommand frees; Remote and Local point into the parsed arguments, so the package must outlive
// the request.
struct TftpRequest {
  EFI_MTFTP4_CONFIG_DATA Config;
  UINT16 BlockSize;
  UINT8* Remote8;
  const CHAR16* Remote;
  const CHAR16* Local;
};

// One interface's download and store; SHELL_SUCCESS once the file is stored.
SHELL_STATUS DownloadOn(EFI_HANDLE Nic, const CHAR16* Name, TftpRequest* Request) {
  EFI_HANDLE child = nullptr;
  EFI_MTFTP4_PROTOCOL* mtftp = nullptr;
  const EFI_GUID* sb = &ProtocolGuid<EFI_MTFTP4_SERVICE_BINDING_PROTOCOL>;
  EFI_STATUS s = OpenServiceChild(Nic, gImage.ImageHandle, sb, &child);
  if (s == EFI_SUCCESS) {
    VOID* p = nullptr;
    s = Bs()->OpenProtocol(child, &ProtocolGuid<EFI_MTFTP4_PROTOCOL>, &p, gImage.ImageHandle, Nic,
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    mtftp = static_cast<EFI_MTFTP4_PROTOCOL*>(p);
  }
  if (s != EFI_SUCCESS) {
    if (child != nullptr) CloseServiceChild(Nic, gImage.ImageHandle, sb, child);
    TFTP_PRINT(STR_TFTP_ERR_OPEN_PROTOCOL, Name, s);
    return SHELL_NOT_FOUND;
  }
  // Each failure below prints its message and leaves this value, which makes TftpCommand go on to
  // the next interface.
  SHELL_STATUS result = SHELL_NOT_FOUND;
  UINT64 fileSize = 0;
  EFI_PHYSICAL_ADDRESS pages = 0;
  UINTN pageCount = 0;
  // The child has to be configured before it can send the size request or the read request.
  s = mtftp->Configure(mtftp, &Request->Config);
  if (s != EFI_SUCCESS) {
    TFTP_PRINT(STR_TFTP_ERR_CONFIGURE, Name, s);
  } else if ((s = QueryFileSize(mtftp, Request->Remote8, &fileSize)) != EFI_SUCCESS) {
    TFTP_PRINT(STR_TFTP_ERR_FILE_SIZE, Request->Remote, Name, s);
  } else if (fileSize > ~UINT64(0) - EFI_PAGE_SIZE) {
    // Its page count does not fit: no allocation could hold it.
    TFTP_PRINT(STR_TFTP_ERR_DOWNLOAD, Request->Remote, Name, EFI_BAD_BUFFER_SIZE);
  } else {
    // At least one page, so an empty file (or one announced as empty) still has a buffer.
    pageCount = fileSize == 0 ? 1 : EFI_SIZE_TO_PAGES(static_cast<UINTN>(fileSize));
    // The buffer is whole pages: a file of 5000 bytes gets 2 pages, 8192 bytes.
    s = Bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, pageCount, &pages);
    if (s != EFI_SUCCESS) {
      // Back to 0 so that the cleanup below does not free pages that were never allocated.
      pageCount = 0;
      TFTP_PRINT(STR_TFTP_ERR_DOWNLOAD, Request->Remote, Name, s);
    } else {
      // Lives on this stack frame. That is enough because the token has no event, so ReadFile
      // returns only when the transfer is over.
      DownloadContext context = {fileSize, 0, 0};
      UINT8 blkName[] = "blksize";
      // Room for the longest value, the five digits of 65464, and its terminator.
      CHAR8 blkValue[8] = {};
      FormatAscii(blkValue, sizeof blkValue, "%d", static_cast<UINT32>(Request->BlockSize));
      EFI_MTFTP4_OPTION blk = {blkName, reinterpret_cast<UINT8*>(blkValue)};
      EFI_MTFTP4_TOKEN token = {};
      token.Filename = Request->Remote8;
      token.BufferSize = static_cast<UINT64>(pageCount) * EFI_PAGE_SIZE;
      token.Buffer = reinterpret_cast<VOID*>(static_cast<UINTN>(pages));
      token.Context = &context;
      token.CheckPacket = TransferProgressBar;
      // 512 needs no negotiation, so the option is sent only for another size, which also suits
      // servers without option support.
      if (Request->BlockSize != kDefaultBlockSize) {
        token.OptionCount = 1;
        token.OptionList = &blk;
      }
      TFTP_PRINT(STR_TFTP_DOWNLOADING, Request->Remote);
      // Runs the whole transfer and calls TransferProgressBar for arriving packets. Afterwards
      // token.BufferSize holds the number of bytes received instead of the buffer's size.
      s = mtftp->ReadFile(mtftp, &token);
      // The bar leaves the cursor on its own line; this ends that line before any message.
      TFTP_PRINT(STR_GEN_CRLF);
      if (s != EFI_SUCCESS) {
        TFTP_PRINT(STR_TFTP_ERR_DOWNLOAD, Request->Remote, Name, s);
      } else {
        // What arrived, never more than the buffer holds.
        UINT64 size = token.BufferSize <= UINT64(pageCount) * EFI_PAGE_SIZE ? token.BufferSize : 0;
        // Whatever kept StoreFile from finishing, the caller sees SHELL_NOT_FOUND and tries the
        // next interface.
        result = StoreFile(Request->Local, token.Buffer, static_cast<UINTN>(size)) == SHELL_SUCCESS ? SHELL_SUCCESS
                                                                                                      : SHELL_NOT_FOUND;
      }
    }
  }
  // Must come after StoreFile, which reads straight from these pages.
  if (pageCount != 0) Bs()->FreePages(pages, pageCount);
  Bs()->CloseProtocol(child, &ProtocolGuid<EFI_MTFTP4_PROTOCOL>, gImage.ImageHandle, Nic);
  CloseServiceChild(Nic, gImage.ImageHandle, sb, child);
  return result;
}

}  // namespace

const CHAR16* TftpManualName() { return u"ShellCommand"; }

VOID TftpProgressText(UINT64 Downloaded, UINT64 FileSize, CHAR16* Text, UINTN TextSize) {
  // 40 cells, two brackets and the terminator.
  CHAR16 bar[kBarCells + 3];
  bar[0] = u'[';
  UINT64 cell = FileSize == 0 ? 0 : Downloaded * kBarCells / FileSize;
  if (FileSize != 0 && Downloaded > FileSize) cell = kBarCells;  // more than announced
  if (cell > kBarCells) cell = kBarCells;
  // With 30 of 100 bytes cell is 30 * 40 / 100 = 12: cells 1 to 11 are '=', cell 12 is '>' and the
  // rest blank. With nothing downloaded cell is 0, which no position matches, so the bar is empty.
  for (UINTN i = 1; i <= kBarCells; ++i) bar[i] = i < cell ? u'=' : (i == cell ? u'>' : u' ');
  bar[kBarCells + 1] = u']';
  bar[kBarCells + 2] = 0;
  // TextSize counts characters while FormatWide takes bytes.
  FormatWide(Text, TextSize * sizeof(CHAR16), u"%s %7d Kb", bar, static_cast<UINT32>(Downloaded / 1024));
}

EFI_STATUS EFIAPI TransferProgressBar(EFI_MTFTP4_PROTOCOL*, EFI_MTFTP4_TOKEN* Token, UINT16 PacketLength,
                                      EFI_MTFTP4_PACKET* Packet) {
  // A DATA packet starts with a two-byte opcode and a two-byte block number, so anything shorter
  // than 4 bytes has no payload to count. EFI_SUCCESS lets the transfer continue; an error status
  // would stop it.
  if (Token == nullptr || Packet == nullptr || PacketLength < 4) return EFI_SUCCESS;
  const auto* bytes = reinterpret_cast<const UINT8*>(Packet);
  // The opcode is in network byte order: the bytes 0 and 3 mean DATA. Other packets, such as the
  // option acknowledgement, do not move the bar.
  if (((bytes[0] << 8) | bytes[1]) != EFI_MTFTP4_OPCODE_DATA) return EFI_SUCCESS;
  auto* c = static_cast<DownloadContext*>(Token->Context);
  CHAR16 text[kBarWidth + 8];
  // The first DATA packet draws the empty bar, which gives the backspaces further down something
  // to go back over.
  if (c->DownloadedBytes == 0) {
    TftpProgressText(0, c->FileSize, text, sizeof text / sizeof text[0]);
    PrintFormatted(-1, -1, u"%s", text);
  }
  // Adds the payload without the 4 header bytes: a packet of 1472 bytes counts as 1468.
  c->DownloadedBytes += PacketLength - 4u;
  // With no size announced there are no cells to fill: the counter alone moves, per 1 KiB.
  const BOOLEAN moved = c->FileSize == 0
                            ? c->DownloadedBytes / 1024 != c->LastReportedBytes / 1024
                            : ((c->DownloadedBytes > c->FileSize ? kBarCells : c->DownloadedBytes * kBarCells / c->FileSize) >
                               (c->LastReportedBytes > c->FileSize ? kBarCells : c->LastReportedBytes * kBarCells / c->FileSize));
  // With a known size the bar is redrawn at most once per cell. For 16 MiB in blocks of 1468 a
  // cell is about 286 packets, so the console is written some 40 times rather than 11429.
  if (!moved) return EFI_SUCCESS;
  CHAR16 back[kBarWidth + 1];
  // Backspaces move the cursor to the start of the bar, and the new text then overwrites the old
  // one.
  for (UINTN i = 0; i < kBarWidth; ++i) back[i] = 0x0008;
  back[kBarWidth] = 0;
  PrintFormatted(-1, -1, u"%s", back);
  TftpProgressText(c->DownloadedBytes, c->FileSize, text, sizeof text / sizeof text[0]);
  PrintFormatted(-1, -1, u"%s", text);
  // Updated only after a redraw, so small packets add up until together they cross the next cell
  // or kilobyte.
  c->LastReportedBytes = c->DownloadedBytes;
  return EFI_SUCCESS;
}

SHELL_STATUS TftpCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  if (ShellLibraryReinit() != EFI_SUCCESS) return SHELL_ABORTED;
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS parsed = ParseCommandArguments(kTftpOptions, &package, &problem, TRUE, FALSE);
  if (parsed != EFI_SUCCESS) {
    // Only this status comes with an offending argument to name; other parse failures end without
    // a message from here.
    if (parsed == EFI_VOLUME_CORRUPTED && problem != nullptr) TFTP_PRINT(STR_GEN_PROBLEM, u"tftp", problem);
    PoolFree(problem);
    ParameterPackageFree(package);
    return SHELL_INVALID_PARAMETER;
  }
  // The result for bad arguments: the checks below print, clear ok and leave it as it is.
  SHELL_STATUS result = SHELL_INVALID_PARAMETER;
  TftpRequest request = {};
  // The station address comes from the interface's default configuration. Server port 69 is the
  // standard TFTP port; the tries, the timeout in seconds and both ports can be changed by the
  // options below.
  request.Config.UseDefaultSetting = TRUE;
  request.Config.InitialServerPort = 69;
  request.Config.TryCount = 6;
  request.Config.TimeoutValue = 4;
  request.BlockSize = kDefaultBlockSize;
  // The count includes the command name at index 0, so host and remote file make 3 and an optional
  // local name makes 4.
  const UINTN positional = ParamPositionalCount(package);
  const CHAR16* host = ParamPositionalValue(package, 1);
  request.Remote = ParamPositionalValue(package, 2);
  const CHAR16* given = ParamOptionValue(package, u"-i");
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  BOOLEAN ok = FALSE;
  if (positional > 4) {
    TFTP_PRINT(STR_GEN_TOO_MANY, u"tftp");
  } else if (positional < 3) {
    TFTP_PRINT(STR_GEN_TOO_FEW, u"tftp");
  } else if (TextToIpv4Address(host, request.Config.ServerIp.Addr) != EFI_SUCCESS) {
    TFTP_PRINT(STR_GEN_PARAM_INV, u"tftp", host);
  } else {
    ok = TRUE;
    // The protocol takes 8-bit names: a character outside ASCII has no faithful byte.
    for (const CHAR16* p = request.Remote; *p != 0 && ok; ++p) ok = *p < 0x80;
    if (!ok) TFTP_PRINT(STR_GEN_PARAM_INV, u"tftp", request.Remote);
  }
  if (ok) {
    // One byte per character is enough because the ASCII check has passed; the extra zeroed byte
    // is the terminator.
    request.Remote8 = static_cast<UINT8*>(PoolAllocateZeroed(WideLength(request.Remote) + 1));
    if (request.Remote8 == nullptr) {
      result = SHELL_OUT_OF_RESOURCES;
      ok = FALSE;
    } else {
      for (UINTN i = 0; request.Remote[i] != 0; ++i) request.Remote8[i] = static_cast<UINT8>(request.Remote[i]);
    }
  }
  if (ok) {
    request.Local = positional == 4 ? ParamPositionalValue(package, 3) : LeafOf(request.Remote);
    // Pairs each numeric option with the request field it sets, so one loop parses them all and
    // absent options keep their defaults.
    struct {
      const CHAR16* Name;
      UINT16* Value;
    } numbers[] = {{u"-l", &request.Config.LocalPort}, {u"-r", &request.Config.InitialServerPort},
                   {u"-c", &request.Config.TryCount},  {u"-t", &request.Config.TimeoutValue},
                   {u"-s", &request.BlockSize}};
    for (auto& n : numbers) {
      const CHAR16* text = ParamOptionValue(package, n.Name);
      // Once an option has failed the others are skipped, so one message is printed.
      if (text == nullptr || !ok) continue;
      ok = ParseUint16Option(text, n.Value);
      // Range checks beyond 16 bits exist for two fields: a timeout of 0 is refused, and so is a
      // block size such as 7 or 65465.
      if (ok && ((n.Value == &request.Config.TimeoutValue && *n.Value == 0) ||
                 (n.Value == &request.BlockSize && (*n.Value < kMinBlockSize || *n.Value > kMaxBlockSize)))) {
        TFTP_PRINT(STR_GEN_PARAM_INV, u"tftp", text);
        ok = FALSE;
      }
    }
  }
  // Happens for a remote path like "dir/" without a local name, where LeafOf finds nothing after
  // the last separator.
  if (ok && request.Local[0] == 0) {
    TFTP_PRINT(STR_GEN_PARAM_INV, u"tftp", request.Remote);  // nothing to name the local file after
    ok = FALSE;
  }
  if (ok) {
    // The arguments are good from here on, so a failure now means that no interface delivered the
    // file.
    result = SHELL_NOT_FOUND;
    if (Bs()->LocateHandleBuffer(ByProtocol, &ProtocolGuid<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>, nullptr,
                                 &count, &handles) != EFI_SUCCESS ||
        count == 0) {
      TFTP_PRINT(STR_TFTP_ERR_NO_NIC);
    } else {
      BOOLEAN matched = FALSE;
      // Stops at the first interface that stores the file. The index is also the number in the
      // fallback names, so the handle order matters.
      for (UINTN i = 0; i < count && result != SHELL_SUCCESS; ++i) {
        CHAR16 name[kNameSize] = {};
        EFI_STATUS s = InterfaceName(handles[i], i, name);
        if (s != EFI_SUCCESS) {
          TFTP_PRINT(STR_TFTP_ERR_NIC_NAME, static_cast<UINT32>(i), s);
          continue;
        }
        if (given != nullptr && WideCompare(given, name) != 0) continue;
        // Set before the download, so a failed transfer on the named interface is not also
        // reported as an unknown interface.
        matched = TRUE;
        result = DownloadOn(handles[i], name, &request);
      }
      if (given != nullptr && !matched) TFTP_PRINT(STR_TFTP_ERR_NIC_NOT_FOUND, given);
    }
  }
  // Reached from each path after parsing. The package goes last because request.Remote and
  // request.Local point into it.
  if (handles != nullptr) Bs()->FreePool(handles);
  PoolFree(request.Remote8);
  ParameterPackageFree(package);
  return result;
}
