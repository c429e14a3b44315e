// The configuration form: its store, its questions, and the port list kept in step with the
// started NICs.
#pragma once

#include <stddef.h>

#include "network/iscsi/IscsiInternal.h"
#include "uefi/Hii.h"
#include "uefi/Protocol/HiiConfigAccess.h"

// Gives the configuration form one memory layout, a set of numbers for its forms and questions,
// and the entry points that publish it. The form package binds each stored question to a field by
// its byte offset in ISCSI_CONFIG_IFR_NVDATA, so the structure and the package must change
// together. The form set is published once for the image, and ports are then added or removed per
// controller while it stands.
inline constexpr EFI_FORM_ID ISCSI_FORM_MAIN = 1, ISCSI_FORM_PORT = 2;
inline constexpr UINT16 kIscsiPortLabel = 0x1234;
// Ids must be unique within the form set. In the package, questions 1 to 5 carry no callback flag,
// while those from 0x101 to 0x10E do. The port base lies above all of them.
inline constexpr EFI_QUESTION_ID kIscsiQuestionEnabled = 0x0001, kIscsiQuestionTargetDhcp = 0x0002,
                                 kIscsiQuestionTargetPort = 0x0003, kIscsiQuestionChapType = 0x0004,
                                 kIscsiQuestionBack = 0x0005, kIscsiQuestionInitiatorName = 0x101,
                                 kIscsiQuestionDhcp = 0x102, kIscsiQuestionLocalIp = 0x103, kIscsiQuestionMask = 0x104,
                                 kIscsiQuestionGateway = 0x105, kIscsiQuestionTargetIp = 0x106,
                                 kIscsiQuestionChapName = 0x107, kIscsiQuestionChapSecret = 0x108,
                                 kIscsiQuestionReverseName = 0x109, kIscsiQuestionReverseSecret = 0x10A,
                                 kIscsiQuestionSave = 0x10B, kIscsiQuestionTargetName = 0x10C, kIscsiQuestionLun = 0x10D,
                                 kIscsiQuestionIsid = 0x10E, kIscsiQuestionPortBase = 0x1000;

// The form's store: texts are UTF-16 with their terminator.
struct ISCSI_CONFIG_IFR_NVDATA {
  CHAR16 InitiatorNameText[ISCSI_NAME_MAX_SIZE];
  // One-byte fields come in pairs, here and at CHAPType, so the 16-bit fields after them stay
  // aligned and the compiler adds no padding.
  UINT8 Enabled;
  UINT8 InitiatorInfoFromDhcp;
  CHAR16 LocalIpText[ISCSI_IPV4_TEXT_SIZE];
  CHAR16 SubnetMaskText[ISCSI_IPV4_TEXT_SIZE];
  CHAR16 GatewayText[ISCSI_IPV4_TEXT_SIZE];
  CHAR16 TargetNameText[ISCSI_NAME_MAX_SIZE];
  CHAR16 TargetIpText[ISCSI_IPV4_TEXT_SIZE];
  UINT16 TargetPort;
  CHAR16 BootLunText[ISCSI_LUN_TEXT_SIZE];
  UINT8 TargetInfoFromDhcp;
  UINT8 CHAPType;
  CHAR16 CHAPNameText[ISCSI_CHAP_NAME_SIZE];
  CHAR16 CHAPSecretText[ISCSI_CHAP_SECRET_SIZE];
  CHAR16 ReverseCHAPNameText[ISCSI_CHAP_NAME_SIZE];
  CHAR16 ReverseCHAPSecretText[ISCSI_CHAP_SECRET_SIZE];
  CHAR16 IsIdText[ISCSI_ISID_TEXT_SIZE];
};
// The last field starts at 1648 and holds 13 characters of 2 bytes, which gives 1648 + 26 = 1674.
// A changed text size stops the build here instead of silently moving the fields behind it.
static_assert(sizeof(ISCSI_CONFIG_IFR_NVDATA) == 1674);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, Enabled) == 448);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, LocalIpText) == 450);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetNameText) == 546);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetPort) == 1026);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, BootLunText) == 1028);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetInfoFromDhcp) == 1070);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, CHAPNameText) == 1072);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, CHAPSecretText) == 1326);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, ReverseCHAPNameText) == 1360);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, ReverseCHAPSecretText) == 1614);
static_assert(offsetof(ISCSI_CONFIG_IFR_NVDATA, IsIdText) == 1648);

extern const UINT8* const kIscsiFormPackage;
extern const UINT8* const kIscsiFormStrings;

// Publishes the form set (at image entry) and removes it with every port (at unload).
EFI_STATUS IscsiFormPublish(EFI_HANDLE Image);
VOID IscsiFormUnpublish();
// Adds the started NIC to the port list, or removes it; the references of form 1 follow.
EFI_STATUS IscsiFormPortUpdate(EFI_HANDLE Image, EFI_HANDLE Controller, BOOLEAN Add);
