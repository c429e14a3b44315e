// The security stage: the keys of each request and the checks of the target's answers, with
// one-way or mutual CHAP (RFC 1994 as RFC 3720 applies it, MD5 only).
#include "network/iscsi/IscsiInternal.h"
#include "network/iscsi/Md5.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/print/Print.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Protocols.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/Rng.h"

namespace {

// Drives the login security exchange as a state machine on Connection->AuthStep: IscsiChapStep
// writes the keys of the next request and IscsiChapCheck reads the answer to it. With CHAP the
// step runs 0, 1, 2, 3, and on to 4 when mutual; both functions move it, so they must be called in
// turn. What one round computes for a later one, such as our response or our own challenge, waits
// in Session->Chap.
constexpr UINTN kHexTextSize = 2 + 2 * ISCSI_CHAP_RESPONSE_SIZE + 1;  // 0x, digits, terminator
constexpr UINTN kChallengeSize = 16;

// Generator state kept between calls, so the fallback in ChapRandomBytes goes on from its last
// value instead of restarting.
UINT32 gLcg;

}  // namespace

// Hashes identifier, secret and challenge in the order CHAP fixes, so both ends reach the same
// digest. It serves both directions: our answer to the target in step 2, and the value expected
// from the target in step 4. A secret below ISCSI_CHAP_SECRET_MIN is refused before Response is
// written.
EFI_STATUS IscsiChapResponse(UINT32 Identifier, const CHAR8* Secret, UINTN SecretLength, const UINT8* Challenge,
                             UINTN ChallengeLength, UINT8* Response) {
  if (SecretLength < ISCSI_CHAP_SECRET_MIN) return EFI_PROTOCOL_ERROR;
  Md5Context Md5;
  Md5Init(&Md5);
  // The identifier enters the hash as one byte, so just the low 8 bits count: 0x105 hashes as
  // 0x05.
  const UINT8 Id = UINT8(Identifier);
  Md5Update(&Md5, &Id, 1);
  Md5Update(&Md5, Secret, SecretLength);
  Md5Update(&Md5, Challenge, ChallengeLength);
  Md5Final(&Md5, Response);
  return EFI_SUCCESS;
}

EFI_STATUS ChapRandomBytes(UINT8* Buffer, UINTN Count) {
  // A challenge others can predict lets a rogue target answer it: ask the platform's
  // generator first; the clock-seeded generator is the last resort.
  EFI_RNG_PROTOCOL* Rng = ProtocolFind<EFI_RNG_PROTOCOL>();
  if (Rng != nullptr && !EFI_ERROR(Rng->GetRNG(Rng, nullptr, Count, Buffer))) return EFI_SUCCESS;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_TIME Now{};
    if (gImage.RuntimeServices != nullptr) gImage.RuntimeServices->GetTime(&Now, nullptr);
    // The count moves on with each call, so the mix changes from byte to byte even while the clock
    // stands still.
    UINT64 Mono = 0;
    if (gImage.BootServices != nullptr) gImage.BootServices->GetNextMonotonicCount(&Mono);
    const UINT32 Mixed = (UINT32(Now.Year) << 20) ^ (UINT32(Now.Month) << 16) ^ (UINT32(Now.Day) << 11) ^
                         (UINT32(Now.Hour) << 6) ^ (UINT32(Now.Minute) << 3) ^ Now.Second ^ Now.Nanosecond ^
                         UINT32(Mono);
    gLcg = (gLcg ^ Mixed) * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the lowest bits of such a generator repeat after short
    // periods.
    Buffer[I] = UINT8(gLcg >> 16);
  }
  return EFI_SUCCESS;
}

// There is no input length: ISCSI_CHAP_RESPONSE_SIZE bytes are read from Binary whatever it holds.
// The outgoing challenge passes through here too, so kChallengeSize has to agree with that size.
EFI_STATUS IscsiBinToHex(const UINT8* Binary, CHAR8* Text, UINTN* TextSize) {
  if (Binary == nullptr || Text == nullptr || TextSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*TextSize < kHexTextSize) {
    *TextSize = kHexTextSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  static const CHAR8 kDigits[] = "0123456789ABCDEF";
  Text[0] = '0';
  Text[1] = 'x';
  for (UINTN I = 0; I < ISCSI_CHAP_RESPONSE_SIZE; ++I) {
    Text[2 + 2 * I] = kDigits[Binary[I] >> 4];
    Text[3 + 2 * I] = kDigits[Binary[I] & 0xF];
  }
  Text[kHexTextSize - 1] = '\0';
  *TextSize = kHexTextSize;
  return EFI_SUCCESS;
}

// Length is the capacity of Binary on entry and the number of bytes written on return. Reading
// ends at the first character that is not a hex digit, the terminator included.
EFI_STATUS IscsiHexToBinary(UINT8* Binary, UINT32* Length, const CHAR8* Text) {
  if (Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) Text += 2;
  const UINT32 Capacity = *Length;
  UINT32 Digits = 0;
  while (IsHexDigitChar(CHAR16(UINT8(Text[Digits])))) ++Digits;
  // Digits beyond the capacity are not stored but are reported: with room for 16 bytes, 40 digits
  // give Usable 32, Length 16 and EFI_BAD_BUFFER_SIZE.
  const UINT32 Usable = Digits < 2 * Capacity ? Digits : 2 * Capacity;
  for (UINT32 I = 0; I < Usable; ++I) {
    const UINT8 Nibble = UINT8(HexDigitValue(CHAR16(UINT8(Text[I]))));
    // The first digit of a pair sets the whole byte, so old contents of Binary do not matter; the
    // second shifts it up: "3F" gives 0x03, then 0x3F.
    if (I % 2 == 0) Binary[I / 2] = Nibble;
    else Binary[I / 2] = UINT8(Binary[I / 2] << 4 | Nibble);
  }
  *Length = (Usable + 1) / 2;
  return Digits > Usable ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
}

EFI_STATUS IscsiChapStep(IscsiConnection* Connection, PacketBuffer* Pdu) {
  IscsiSession* S = Connection->Session;
  UINT8* Header = PduBytes(Pdu);
  if (Header == nullptr) return EFI_PROTOCOL_ERROR;
  const IscsiAuthConfigRecord& Auth = S->AuthConfig;
  CHAR8 Hex[kHexTextSize];
  UINTN HexSize = sizeof Hex;
  EFI_STATUS St = EFI_SUCCESS;
  switch (Connection->AuthStep) {
    case 0:
      St = IscsiTextKeyAppend(Pdu, "InitiatorName", S->InitiatorName);
      if (!EFI_ERROR(St)) St = IscsiTextKeyAppend(Pdu, "SessionType", "Normal");
      if (!EFI_ERROR(St)) St = IscsiTextKeyAppend(Pdu, "TargetName", S->Config.TargetName);
      if (Auth.CHAPType != ISCSI_CHAP_NONE) {
        if (!EFI_ERROR(St)) St = IscsiTextKeyAppend(Pdu, "AuthMethod", "CHAP");
      } else {
        if (!EFI_ERROR(St)) St = IscsiTextKeyAppend(Pdu, "AuthMethod", "None");
        // The transit bit asks to leave the security stage at once, since no CHAP rounds follow.
        Header[1] |= 0x80;
      }
      return St;
    case 1:
      St = IscsiTextKeyAppend(Pdu, "CHAP_A", "5");
      // Step 2 has no request of its own: it marks that the challenge is awaited, and calling
      // IscsiChapStep in it ends in the default error.
      if (!EFI_ERROR(St)) Connection->AuthStep = 2;
      return St;
    case 3: {
      St = IscsiTextKeyAppend(Pdu, "CHAP_N", Auth.CHAPName);
      if (!EFI_ERROR(St)) St = IscsiBinToHex(S->Chap.ChapResponse, Hex, &HexSize);
      if (!EFI_ERROR(St)) St = IscsiTextKeyAppend(Pdu, "CHAP_R", Hex);
      if (EFI_ERROR(St)) return St;
      if (Auth.CHAPType == ISCSI_CHAP_MUTUAL) {
        UINT8 Id = 0;
        ChapRandomBytes(&Id, 1);
        S->Chap.OutIdentifier = Id;
        // Room for the largest identifier, 255, and its terminator.
        CHAR8 Decimal[4];
        FormatAscii(Decimal, sizeof Decimal, "%d", UINT32(Id));
        ChapRandomBytes(S->Chap.OutChallenge, kChallengeSize);
        S->Chap.OutChallengeLength = kChallengeSize;
        HexSize = sizeof Hex;
        St = IscsiTextKeyAppend(Pdu, "CHAP_I", Decimal);
        if (!EFI_ERROR(St)) St = IscsiBinToHex(S->Chap.OutChallenge, Hex, &HexSize);
        if (!EFI_ERROR(St)) St = IscsiTextKeyAppend(Pdu, "CHAP_C", Hex);
        if (EFI_ERROR(St)) return St;
        // Step 4 makes IscsiChapCheck demand the target's response. One-way login stays at 3,
        // where it has no key left to verify.
        Connection->AuthStep = 4;
      }
      Header[1] |= 0x80;
      return EFI_SUCCESS;
    }
    default:
      return EFI_PROTOCOL_ERROR;
  }
}

EFI_STATUS IscsiChapCheck(IscsiConnection* Connection, IscsiKeyValueList* Keys) {
  IscsiSession* S = Connection->Session;
  const IscsiAuthConfigRecord& Auth = S->AuthConfig;
  switch (Connection->AuthStep) {
    case 0: {
      const CHAR8* Tag = IscsiTextKeyTake(Keys, "TargetPortalGroupTag");
      if (Tag == nullptr) return EFI_PROTOCOL_ERROR;
      S->TargetPortalGroupTag = UINT16(AsciiDecimalToUintn(Tag));
      const CHAR8* Method = IscsiTextKeyTake(Keys, "AuthMethod");
      if (Method == nullptr) return EFI_PROTOCOL_ERROR;
      const BOOLEAN Chap = AsciiCompare(Method, "CHAP") == 0;
      // The target's choice must agree with the configuration both ways: it can neither drop a
      // configured CHAP nor ask for one that is not configured.
      if (Chap != (Auth.CHAPType != ISCSI_CHAP_NONE)) return EFI_PROTOCOL_ERROR;
      Connection->AuthStep = 1;
      return EFI_SUCCESS;
    }
    case 2: {
      const CHAR8* A = IscsiTextKeyTake(Keys, "CHAP_A");
      const CHAR8* I = IscsiTextKeyTake(Keys, "CHAP_I");
      const CHAR8* C = IscsiTextKeyTake(Keys, "CHAP_C");
      // Step 1 offered algorithm 5 (MD5) alone, so another choice ends the login.
      if (A == nullptr || AsciiDecimalToUintn(A) != 5 || I == nullptr || C == nullptr) return EFI_PROTOCOL_ERROR;
      S->Chap.InIdentifier = UINT32(AsciiDecimalToUintn(I));
      S->Chap.InChallengeLength = ISCSI_CHAP_CHALLENGE_MAX;
      Connection->AuthStep = 3;
      // A challenge that does not fit, or an empty one, fails rather than being cut.
      if (EFI_ERROR(IscsiHexToBinary(S->Chap.InChallenge, &S->Chap.InChallengeLength, C)) ||
          S->Chap.InChallengeLength == 0)
        return EFI_PROTOCOL_ERROR;
      // A target sending back our own challenge wants us to answer it for it (reflection).
      if (Auth.CHAPType == ISCSI_CHAP_MUTUAL && S->Chap.OutChallengeLength == S->Chap.InChallengeLength &&
          MemCompare(S->Chap.OutChallenge, S->Chap.InChallenge, S->Chap.InChallengeLength) == 0)
        return EFI_SECURITY_VIOLATION;
      // Computed now, while the challenge is at hand; IscsiChapStep sends it in step 3.
      return IscsiChapResponse(S->Chap.InIdentifier, Auth.CHAPSecret,
                               AsciiLengthBounded(Auth.CHAPSecret, ISCSI_CHAP_SECRET_SIZE), S->Chap.InChallenge,
                               S->Chap.InChallengeLength, S->Chap.ChapResponse);
    }
    case 3:
      return EFI_SUCCESS;
    case 4: {
      const CHAR8* N = IscsiTextKeyTake(Keys, "CHAP_N");
      const CHAR8* R = IscsiTextKeyTake(Keys, "CHAP_R");
      if (N == nullptr || R == nullptr) return EFI_PROTOCOL_ERROR;
      UINT8 Got[ISCSI_CHAP_RESPONSE_SIZE] = {};
      UINT32 GotLength = ISCSI_CHAP_RESPONSE_SIZE;
      // A longer answer fails in the conversion and a shorter one lowers GotLength, so the
      // comparison below does not accept a mere prefix.
      if (EFI_ERROR(IscsiHexToBinary(Got, &GotLength, R)) || GotLength != ISCSI_CHAP_RESPONSE_SIZE)
        return EFI_PROTOCOL_ERROR;
      UINT8 Expected[ISCSI_CHAP_RESPONSE_SIZE];
      // The reverse direction has its own secret, hashed with the identifier and challenge that
      // step 3 sent.
      EFI_STATUS St = IscsiChapResponse(S->Chap.OutIdentifier, Auth.ReverseCHAPSecret,
                                        AsciiLengthBounded(Auth.ReverseCHAPSecret, ISCSI_CHAP_SECRET_SIZE),
                                        S->Chap.OutChallenge, S->Chap.OutChallengeLength, Expected);
      if (EFI_ERROR(St)) return St;
      return MemCompare(Got, Expected, sizeof Expected) == 0 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
    }
    default:
      return EFI_PROTOCOL_ERROR;
  }
}
