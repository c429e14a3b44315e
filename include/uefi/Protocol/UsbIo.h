// EFI_USB_IO_PROTOCOL (UEFI, section 17.2) and the USB 2.0 standard descriptors
// it hands out.
#pragma once

#include "uefi/Base.h"

// Declares how a UEFI driver talks to a USB device: a table of transfer and descriptor calls, with
// the packed structures that match the bytes on the bus. A driver usually reads the interface
// descriptor to see whether it supports the device, walks the endpoint descriptors to find
// addresses, then passes those addresses to the transfer calls. Control transfers carry a request
// packet instead of an endpoint address. Multi-byte descriptor fields are little-endian.
inline constexpr EFI_GUID EFI_USB_IO_PROTOCOL_GUID = {0x2b2f68d6, 0x0cd2, 0x44cf, {0x8e, 0x8b, 0xbb, 0xa2, 0x0b, 0x1b, 0x5b, 0x75}};

enum EFI_USB_DATA_DIRECTION : UINT32 { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData };

// The 8-byte setup packet of a control transfer. Bit 7 of RequestType gives the direction of the
// data and must agree with the Direction argument; Length is the size of the data stage.
struct __attribute__((packed)) EFI_USB_DEVICE_REQUEST {
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  UINT16 Index;
  UINT16 Length;
};
static_assert(sizeof(EFI_USB_DEVICE_REQUEST) == 8);

struct __attribute__((packed)) EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
};
static_assert(offsetof(EFI_USB_DEVICE_DESCRIPTOR, IdVendor) == 8);
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18);

struct __attribute__((packed)) EFI_USB_CONFIG_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Covers this descriptor and the interface and endpoint descriptors that follow it in the full
  // configuration, so it normally exceeds the 9 bytes held here.
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  UINT8 ConfigurationValue;
  // A string descriptor index, with 0 for no string; ConfigurationValue is the number that selects
  // the configuration.
  UINT8 Configuration;
  UINT8 Attributes;
  // In units of 2 mA under USB 2.0: 50 stands for 100 mA.
  UINT8 MaxPower;
};
// Nine bytes only because the structure is packed; the UINT16 field would otherwise pad it to 10
// and break reading descriptors that lie back to back.
static_assert(sizeof(EFI_USB_CONFIG_DESCRIPTOR) == 9);

struct __attribute__((packed)) EFI_USB_INTERFACE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
};
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9);

struct __attribute__((packed)) EFI_USB_ENDPOINT_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Bit 7 is the direction and the low four bits the number: 0x81 is IN endpoint 1. Transfer calls
  // take this whole byte as DeviceEndpoint.
  UINT8 EndpointAddress;
  UINT8 Attributes;
  UINT16 MaxPacketSize;
  UINT8 Interval;
};
static_assert(sizeof(EFI_USB_ENDPOINT_DESCRIPTOR) == 7);

using EFI_ASYNC_USB_TRANSFER_CALLBACK = EFI_STATUS(EFIAPI*)(VOID* Data, UINTN DataLength, VOID* Context,
                                                            UINT32 Status);

struct EFI_USB_IO_PROTOCOL {
  // Timeout is in milliseconds, and 0 waits without limit. Status receives the USB transfer
  // result, which adds detail when the call returns EFI_DEVICE_ERROR.
  EFI_STATUS(EFIAPI* UsbControlTransfer)(EFI_USB_IO_PROTOCOL* This, EFI_USB_DEVICE_REQUEST* Request,
                                         EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout, VOID* Data,
                                         UINTN DataLength, UINT32* Status);
  // DataLength is in and out: the buffer size on entry, the bytes moved on return, which may be
  // fewer.
  EFI_STATUS(EFIAPI* UsbBulkTransfer)(EFI_USB_IO_PROTOCOL* This, UINT8 DeviceEndpoint, VOID* Data,
                                      UINTN* DataLength, UINTN Timeout, UINT32* Status);
  // IsNewTransfer TRUE starts periodic polling, with PollingInterval in milliseconds; FALSE
  // cancels it for that endpoint. Cancel before freeing whatever Context points to, as the
  // callback still receives it until then.
  EFI_STATUS(EFIAPI* UsbAsyncInterruptTransfer)(EFI_USB_IO_PROTOCOL* This, UINT8 DeviceEndpoint,
                                                BOOLEAN IsNewTransfer, UINTN PollingInterval, UINTN DataLength,
                                                EFI_ASYNC_USB_TRANSFER_CALLBACK InterruptCallBack, VOID* Context);
  EFI_STATUS(EFIAPI* UsbSyncInterruptTransfer)(EFI_USB_IO_PROTOCOL* This, UINT8 DeviceEndpoint, VOID* Data,
                                               UINTN* DataLength, UINTN Timeout, UINT32* Status);
  EFI_STATUS(EFIAPI* UsbIsochronousTransfer)(EFI_USB_IO_PROTOCOL* This, UINT8 DeviceEndpoint, VOID* Data,
                                             UINTN DataLength, UINT32* Status);
  EFI_STATUS(EFIAPI* UsbAsyncIsochronousTransfer)(EFI_USB_IO_PROTOCOL* This, UINT8 DeviceEndpoint, VOID* Data,
                                                  UINTN DataLength,
                                                  EFI_ASYNC_USB_TRANSFER_CALLBACK IsochronousCallBack,
                                                  VOID* Context);
  EFI_STATUS(EFIAPI* UsbGetDeviceDescriptor)(EFI_USB_IO_PROTOCOL* This, EFI_USB_DEVICE_DESCRIPTOR* DeviceDescriptor);
  EFI_STATUS(EFIAPI* UsbGetConfigDescriptor)(EFI_USB_IO_PROTOCOL* This,
                                             EFI_USB_CONFIG_DESCRIPTOR* ConfigurationDescriptor);
  EFI_STATUS(EFIAPI* UsbGetInterfaceDescriptor)(EFI_USB_IO_PROTOCOL* This,
                                                EFI_USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor);
  // EndpointIndex counts from 0 to NumEndpoints - 1 and is not an endpoint address.
  EFI_STATUS(EFIAPI* UsbGetEndpointDescriptor)(EFI_USB_IO_PROTOCOL* This, UINT8 EndpointIndex,
                                               EFI_USB_ENDPOINT_DESCRIPTOR* EndpointDescriptor);
  // *String is a pool buffer the caller frees.
  EFI_STATUS(EFIAPI* UsbGetStringDescriptor)(EFI_USB_IO_PROTOCOL* This, UINT16 LangID, UINT8 StringID,
                                             CHAR16** String);
  // TableSize is in bytes, so 4 means two language IDs. The table belongs to the USB bus driver
  // and the caller must not free it, unlike the string above.
  EFI_STATUS(EFIAPI* UsbGetSupportedLanguages)(EFI_USB_IO_PROTOCOL* This, UINT16** LangIDTable, UINT16* TableSize);
  EFI_STATUS(EFIAPI* UsbPortReset)(EFI_USB_IO_PROTOCOL* This);
};
// Eight pointers of 8 bytes come before this slot, so the check catches a call inserted or dropped
// among them.
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbGetInterfaceDescriptor) == 64);
static_assert(sizeof(EFI_USB_IO_PROTOCOL) == 104);
EFI_GUID_OF(EFI_USB_IO_PROTOCOL, EFI_USB_IO_PROTOCOL_GUID);
