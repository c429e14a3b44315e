// What the shell's ifconfig and ping rely on from EFI_IP4_CONFIG2_PROTOCOL, as one suite that
// runs on any implementation: the real stack, or a double that stands in for it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "uefi/Protocol/Ip4Config2.h"
#include "uefi/SystemTable.h"

namespace ipv4::testing {

// Expects a NIC under the static policy with no DNS servers. Leaves it static with
// 10.77.0.2/24 applied. Advance lets machine time pass (for an address applied later).
template <class AdvanceFn>
void CheckConfig2Conformance(EFI_BOOT_SERVICES* bs, EFI_IP4_CONFIG2_PROTOCOL* c, AdvanceFn Advance) {
  // The size probe, then the info in one buffer with its routes.
  UINTN size = 0;
  ASSERT_EQ(c->GetData(c, Ip4Config2DataTypeInterfaceInfo, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_GE(size, sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO));
  std::vector<uint8_t> info(size);
  ASSERT_EQ(c->GetData(c, Ip4Config2DataTypeInterfaceInfo, &size, info.data()), EFI_SUCCESS);
  const auto* i = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO*>(info.data());
  EXPECT_NE(i->Name[0], 0);
  EXPECT_EQ(i->HwAddressSize, 6u);
  EXPECT_EQ(size, sizeof *i + sizeof(EFI_IP4_ROUTE_TABLE) * i->RouteTableSize);
  // No DNS servers: not found at the size probe.
  size = 0;
  EXPECT_EQ(c->GetData(c, Ip4Config2DataTypeDnsServer, &size, nullptr), EFI_NOT_FOUND);
  // The policy both ways.
  for (UINT32 want : {UINT32(Ip4Config2PolicyDhcp), UINT32(Ip4Config2PolicyStatic)}) {
    ASSERT_EQ(c->SetData(c, Ip4Config2DataTypePolicy, sizeof want, &want), EFI_SUCCESS) << want;
    UINT32 got = 9;
    size = sizeof got;
    ASSERT_EQ(c->GetData(c, Ip4Config2DataTypePolicy, &size, &got), EFI_SUCCESS);
    EXPECT_EQ(got, want);
    EXPECT_EQ(size, 4u);
  }
  // The manual address signals the event registered for it, now or within 5 s.
  EFI_EVENT applied = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &applied), EFI_SUCCESS);
  ASSERT_EQ(c->RegisterDataNotify(c, Ip4Config2DataTypeManualAddress, applied), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS manual{{{10, 77, 0, 2}}, {{255, 255, 255, 0}}};
  const EFI_STATUS s = c->SetData(c, Ip4Config2DataTypeManualAddress, sizeof manual, &manual);
  EXPECT_TRUE(s == EFI_SUCCESS || s == EFI_NOT_READY) << s;
  bool signalled = bs->CheckEvent(applied) == EFI_SUCCESS;  // the check clears the signal
  for (int waited = 0; waited < 50 && !signalled; ++waited) {
    Advance(100000000ull);
    signalled = bs->CheckEvent(applied) == EFI_SUCCESS;
  }
  EXPECT_TRUE(signalled) << "the manual address's event";
  EXPECT_EQ(c->UnregisterDataNotify(c, Ip4Config2DataTypeManualAddress, applied), EFI_SUCCESS);
  bs->CloseEvent(applied);
  EFI_IPv4_ADDRESS gateway{{10, 77, 0, 1}}, dns{{10, 77, 0, 53}};
  EXPECT_EQ(c->SetData(c, Ip4Config2DataTypeGateway, sizeof gateway, &gateway), EFI_SUCCESS);
  EXPECT_EQ(c->SetData(c, Ip4Config2DataTypeDnsServer, sizeof dns, &dns), EFI_SUCCESS);
  size = 0;
  EXPECT_EQ(c->GetData(c, Ip4Config2DataTypeDnsServer, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  size = 0;
  ASSERT_EQ(c->GetData(c, Ip4Config2DataTypeInterfaceInfo, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  info.assign(size, 0);
  ASSERT_EQ(c->GetData(c, Ip4Config2DataTypeInterfaceInfo, &size, info.data()), EFI_SUCCESS);
  i = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO*>(info.data());
  EXPECT_EQ(std::memcmp(i->StationAddress.Addr, manual.Address.Addr, 4), 0);
  EXPECT_EQ(std::memcmp(i->SubnetMask.Addr, manual.SubnetMask.Addr, 4), 0);
  EXPECT_GE(i->RouteTableSize, 2u);
}

}  // namespace ipv4::testing
