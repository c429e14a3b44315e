// A synchronous TCP connection over one child of the platform's EFI_TCP4_PROTOCOL: whole
// packet buffers out, exactly a buffer's room in, an abortive close and the teardown. Every
// operation posts one token and polls TCP4 until the token's notify routine has set the
// channel's done flag; nothing here waits on an event.
//
// Configure and Connect are the owner's business (through Tcp4 and ConnectToken).
#pragma once

#include "support/net/PacketBuffer.h"
#include "uefi/Protocol/Tcp4.h"

struct TcpChannel {
  EFI_HANDLE Image;        // agent of the opened protocols
  EFI_HANDLE Controller;   // the NIC
  EFI_HANDLE ChildHandle;  // made through the controller's TCP4 service binding
  EFI_TCP4_PROTOCOL* Tcp4; // opened BY_DRIVER on the child
  EFI_TCP4_CONNECTION_TOKEN ConnectToken;
  EFI_TCP4_IO_TOKEN TransmitToken;
  EFI_TCP4_IO_TOKEN ReceiveToken;
  EFI_TCP4_CLOSE_TOKEN CloseToken;
  // Set by the token events' notify routine (TPL_NOTIFY), read by the polling loops. The
  // loops re-read them after every call into TCP4, which the compiler cannot see through.
  BOOLEAN ConnectDone;
  BOOLEAN TransmitDone;
  BOOLEAN ReceiveDone;
  BOOLEAN CloseDone;
};
static_assert(offsetof(TcpChannel, ConnectToken) == 32);
static_assert(offsetof(TcpChannel, ConnectDone) == 120);

// Notify routine of the token events: stores TRUE in the BOOLEAN given as context.
VOID EFIAPI TcpChannelTokenDone(EFI_EVENT Event, VOID* Context);

// Sets the channel up: a TCP4 child of Controller opened BY_DRIVER for Image, and the four
// token events (notify-signal, TPL_NOTIFY) with cleared flags. On failure nothing is left.
EFI_STATUS TcpChannelOpen(TcpChannel* Channel, EFI_HANDLE Image, EFI_HANDLE Controller);

// Sends the buffer's data as one push transmit. Without a timeout event it waits as long as
// TCP4 takes; when Timeout is signalled first the token is withdrawn and EFI_TIMEOUT returned.
// Otherwise the transmit token's status.
EFI_STATUS TcpChannelTransmit(TcpChannel* Channel, PacketBuffer* Buffer, EFI_EVENT Timeout = nullptr);

// Fills the buffer's data bytes (the room its owner reserved) from the stream, segment by
// segment, taking short arrivals as they come. EFI_TIMEOUT when Timeout (optional) is
// signalled first; the first failed token's status; EFI_SUCCESS once every byte is filled.
// Either way no token is left posted, so the next receive starts clean.
EFI_STATUS TcpChannelReceive(TcpChannel* Channel, PacketBuffer* Buffer, EFI_EVENT Timeout);

// Aborts the connection (reset, buffered data dropped) and returns once the close has
// completed or could not be started.
VOID TcpChannelClose(TcpChannel* Channel);

// Undoes TcpChannelOpen: resets the child, closes the four token events and the protocol and
// destroys the child. The channel's fields are cleared.
VOID TcpChannelRelease(TcpChannel* Channel);

// Tears down a connection record that embeds the channel: TcpChannelRelease, then flushes its
// receive queue (counters zeroed), closes its own event (may be NULL) and frees the record.
VOID TcpChannelDestroy(TcpChannel* Channel, PacketBufferQueue* ReceiveQueue, EFI_EVENT OwnerEvent, VOID* Record);
