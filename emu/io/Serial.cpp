/*
 * Emulates serial ports for the Serial I/O protocol, backing each with a pseudo-terminal.
 * InstallSerialPort opens both ends, fills a Port record, publishes its protocol on a new handle
 * and keeps the record in gPorts; the protocol functions turn the interface pointer back into that
 * record. Data goes through the master end, while line settings are applied to the slave. A shared
 * failure counter lets a caller make coming SetAttributes calls fail, and RemoveSerialPorts takes
 * the ports down and clears that counter.
 */
#include "emu/io/Serial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "emu/core/Machine.h"

namespace emu {
namespace {

struct Port {
  EFI_SERIAL_IO_PROTOCOL protocol;  // first: the protocol pointer is the record's
  SERIAL_IO_MODE mode;
  // Both stay open for the port's life. Holding the slave also keeps Linux from failing master
  // reads with EIO while no other program has the terminal open.
  int master = -1, slave = -1;
  std::string path;
  EFI_HANDLE handle = nullptr;
};

// Held by pointer because the installed interface is &protocol and its last field points at mode:
// growing the vector must not move a record.
std::vector<std::unique_ptr<Port>> gPorts;
EFI_STATUS gFailStatus = EFI_SUCCESS;
unsigned gFailCount = 0;

Port* Of(EFI_SERIAL_IO_PROTOCOL* This) { return reinterpret_cast<Port*>(This); }

// B0 doubles as the answer for an unlisted rate: 14400 gives B0, and SetAttributes then returns
// EFI_INVALID_PARAMETER.
speed_t Speed(UINT64 baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

EFI_STATUS EFIAPI SetAttributes(EFI_SERIAL_IO_PROTOCOL* This, UINT64 BaudRate, UINT32 ReceiveFifoDepth, UINT32 Timeout,
                                EFI_PARITY_TYPE Parity, UINT8 DataBits, EFI_STOP_BITS_TYPE StopBits) {
  EnterService("SerialIo.SetAttributes", TPL_NOTIFY);
  // The injected failure comes before the argument checks, so even a call with a null This uses up
  // one count.
  if (gFailCount != 0) {
    --gFailCount;
    return gFailStatus;
  }
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // 0 asks for the device's default.
  if (BaudRate == 0) BaudRate = 115200;
  if (ReceiveFifoDepth == 0) ReceiveFifoDepth = 16;
  if (Timeout == 0) Timeout = 1000000;
  if (Parity == DefaultParity) Parity = NoParity;
  if (DataBits == 0) DataBits = 8;
  if (StopBits == DefaultStopBits) StopBits = OneStopBit;
  // What the line can carry: the terminal's rates, 5 to 8 data bits, 1 or 2 stop bits.
  const speed_t speed = Speed(BaudRate);
  // Runs after the defaults are filled in and before the terminal is touched, so a rejected call
  // changes neither the line nor mode.
  if (speed == B0 || ReceiveFifoDepth > 16 || Timeout > 100000000 || Parity > SpaceParity || DataBits < 5 ||
      DataBits > 8 || (StopBits != OneStopBit && StopBits != TwoStopBits))
    return EFI_INVALID_PARAMETER;
  Port* p = Of(This);
  termios t{};
  if (tcgetattr(p->slave, &t) != 0) return EFI_DEVICE_ERROR;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  // The character size is a multi-bit field, so it must be cleared first: going from 8 to 7 bits
  // by OR alone would leave CS8 in place.
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  t.c_cflag |= DataBits == 5 ? CS5 : DataBits == 6 ? CS6 : DataBits == 7 ? CS7 : CS8;
  // PARENB alone is even parity and PARODD makes it odd. CMSPAR fixes the bit instead: mark with
  // PARODD, space without.
  if (Parity != NoParity) t.c_cflag |= PARENB;
  if (Parity == OddParity || Parity == MarkParity) t.c_cflag |= PARODD;
  if (Parity == MarkParity || Parity == SpaceParity) t.c_cflag |= CMSPAR;
  if (StopBits == TwoStopBits) t.c_cflag |= CSTOPB;
  if (tcsetattr(p->slave, TCSANOW, &t) != 0) return EFI_DEVICE_ERROR;
  // Updated only after the terminal took the settings, so a failed call leaves mode as it was.
  p->mode.BaudRate = BaudRate;
  p->mode.ReceiveFifoDepth = ReceiveFifoDepth;
  p->mode.Timeout = Timeout;
  p->mode.Parity = Parity;
  p->mode.DataBits = DataBits;
  p->mode.StopBits = StopBits;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Reset(EFI_SERIAL_IO_PROTOCOL* This) {
  EnterService("SerialIo.Reset", TPL_NOTIFY);
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetControl(EFI_SERIAL_IO_PROTOCOL* This, UINT32) {
  EnterService("SerialIo.SetControl", TPL_NOTIFY);
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetControl(EFI_SERIAL_IO_PROTOCOL* This, UINT32* Control) {
  EnterService("SerialIo.GetControl", TPL_NOTIFY);
  if (This == nullptr || Control == nullptr) return EFI_INVALID_PARAMETER;
  *Control = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Write(EFI_SERIAL_IO_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
  EnterService("SerialIo.Write", TPL_NOTIFY);
  if (This == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  // A short write still succeeds; the caller learns from *BufferSize how much was taken.
  const ssize_t n = *BufferSize ? ::write(Of(This)->master, Buffer, *BufferSize) : 0;
  *BufferSize = n > 0 ? UINTN(n) : 0;
  return n < 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}
EFI_STATUS EFIAPI Read(EFI_SERIAL_IO_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
  EnterService("SerialIo.Read", TPL_NOTIFY);
  if (This == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  const ssize_t n = *BufferSize ? ::read(Of(This)->master, Buffer, *BufferSize) : 0;
  // The request size is saved before *BufferSize becomes the count read. The master does not
  // block, so asking for 16 bytes with 5 waiting gives 5 and EFI_TIMEOUT, and an idle line gives 0
  // and EFI_TIMEOUT.
  const UINTN asked = *BufferSize;
  *BufferSize = n > 0 ? UINTN(n) : 0;
  return *BufferSize < asked ? EFI_TIMEOUT : EFI_SUCCESS;
}

}  // namespace

EFI_HANDLE InstallSerialPort() {
  auto p = std::make_unique<Port>();
  p->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0 || ptsname(p->master) == nullptr) {
    if (p->master >= 0) close(p->master);
    return nullptr;
  }
  p->path = ptsname(p->master);
  p->slave = open(p->path.c_str(), O_RDWR | O_NOCTTY);
  if (p->slave < 0) {
    close(p->master);
    return nullptr;
  }
  termios t{};
  tcgetattr(p->slave, &t);
  // Raw mode turns off echo, line editing and newline translation, so bytes pass through
  // unchanged.
  cfmakeraw(&t);
  tcsetattr(p->slave, TCSANOW, &t);
  p->mode = SERIAL_IO_MODE{0, 1000000, 115200, 16, 8, NoParity, OneStopBit};
  p->protocol = {EFI_SERIAL_IO_PROTOCOL_REVISION, Reset, SetAttributes, SetControl, GetControl, Write, Read, &p->mode};
  SetAttributes(&p->protocol, 115200, 16, 1000000, NoParity, 8, OneStopBit);
  BenchCalls bench;
  EFI_HANDLE h = nullptr;
  if (BootServices()->InstallProtocolInterface(&h, &EFI_SERIAL_IO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &p->protocol) !=
      EFI_SUCCESS) {
    close(p->slave);
    close(p->master);
    return nullptr;
  }
  p->handle = h;
  gPorts.push_back(std::move(p));
  return h;
}

void RemoveSerialPorts() {
  BenchCalls bench;
  for (auto& p : gPorts) {
    // Uninstalling comes before the record is freed, since the handle's interface points into it.
    if (Booted()) BootServices()->UninstallProtocolInterface(p->handle, &EFI_SERIAL_IO_PROTOCOL_GUID, &p->protocol);
    close(p->slave);
    close(p->master);
  }
  gPorts.clear();
  gFailCount = 0;
}

std::string SerialPortPath(EFI_HANDLE port) {
  for (auto& p : gPorts)
    if (p->handle == port) return p->path;
  return {};
}

void FailSerialSetAttributes(EFI_STATUS status, unsigned count) {
  gFailStatus = status;
  gFailCount = count;
}

}  // namespace emu
