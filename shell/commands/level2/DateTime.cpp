// date, time and timezone: the firmware clock, shown and set.
#include "Level2Strings.h"
#include "shell/commands/level2/Level2.h"
#include "shell/core/library/ShellLib.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// __VA_OPT__ drops the comma when a message takes no arguments, as in TIME_PRINT(e.Text); with a
// plain comma those calls would not compile.
#define TIME_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetLevel2) __VA_OPT__(, ) __VA_ARGS__)

constexpr OptionTableEntry kDateOptions[] = {{u"-sfo", OptionSwitch}, {nullptr, OptionSwitch}};
// Each option table ends with an entry whose name is nullptr, which marks its length. The Level2
// variants leave out the option that sets a zone, so the parser is not offered it at that support
// level.
constexpr OptionTableEntry kTimeOptions[] = {{u"-d", OptionWithValue}, {u"-tz", OptionWithValue}, {nullptr, OptionSwitch}};
constexpr OptionTableEntry kTimeOptionsLevel2[] = {{u"-d", OptionWithValue}, {nullptr, OptionSwitch}};
constexpr OptionTableEntry kTimezoneOptions[] = {
    {u"-l", OptionSwitch}, {u"-f", OptionSwitch}, {u"-s", OptionSignedValue}, {nullptr, OptionSwitch}};
constexpr OptionTableEntry kTimezoneOptionsLevel2[] = {{u"-l", OptionSwitch}, {u"-f", OptionSwitch}, {nullptr, OptionSwitch}};

// TimeZone is in minutes and counts the way EFI_TIME does: UTC is local time plus TimeZone. Zones
// east of Greenwich are therefore negative, so -330 goes with the P0530 text.
struct TimeZoneEntry {
  INT16 TimeZone;
  EFI_STRING_ID Text;
};
// Serves three uses: "timezone -l" prints it in this order, "-f" looks up the long text here, and
// "timezone -s" accepts an offset only if it has a row here. Adding or removing a row changes what
// can be set as well as what is shown. The last value, 2047, equals EFI_UNSPECIFIED_TIMEZONE and
// stands for local time.
constexpr TimeZoneEntry TimeZoneTable[] = {
    {720, STR_TIMEZONE_M1200},
    {660, STR_TIMEZONE_M1100},
    {600, STR_TIMEZONE_M1000},
    {540, STR_TIMEZONE_M0900},
    {480, STR_TIMEZONE_M0800},
    {420, STR_TIMEZONE_M0700},
    {360, STR_TIMEZONE_M0600},
    {300, STR_TIMEZONE_M0500},
    {270, STR_TIMEZONE_M0430},
    {240, STR_TIMEZONE_M0400},
    {210, STR_TIMEZONE_M0330},
    {180, STR_TIMEZONE_M0300},
    {120, STR_TIMEZONE_M0200},
    {60, STR_TIMEZONE_M0100},
    {0, STR_TIMEZONE_UTC},
    {-60, STR_TIMEZONE_P0100},
    {-120, STR_TIMEZONE_P0200},
    {-180, STR_TIMEZONE_P0300},
    {-210, STR_TIMEZONE_P0330},
    {-240, STR_TIMEZONE_P0400},
    {-270, STR_TIMEZONE_P0430},
    {-300, STR_TIMEZONE_P0500},
    {-330, STR_TIMEZONE_P0530},
    {-345, STR_TIMEZONE_P0545},
    {-360, STR_TIMEZONE_P0600},
    {-390, STR_TIMEZONE_P0630},
    {-420, STR_TIMEZONE_P0700},
    {-480, STR_TIMEZONE_P0800},
    {-540, STR_TIMEZONE_P0900},
    {-570, STR_TIMEZONE_P0930},
    {-600, STR_TIMEZONE_P1000},
    {-660, STR_TIMEZONE_P1100},
    {-720, STR_TIMEZONE_P1200},
    {-780, STR_TIMEZONE_P1300},
    {-840, STR_TIMEZONE_P1400},
    {2047, STR_TIMEZONE_LOCAL},
};

// Indexed directly by EFI_TIME.Daylight, whose two defined bits give the values 0 to 3. The order
// must stay as it is, and readers must check the range first.
constexpr EFI_STRING_ID kDaylightTexts[] = {STR_TIME_DST0, STR_TIME_DST1, STR_TIME_DST2, STR_TIME_DST3};

// In minutes, so 24 hours either way, the range UEFI allows for TimeZone. The "-tz" option
// compares against it directly, "timezone -s" against its hours (1440 / 60 = 24).
constexpr INT64 kMaxOffset = 1440;

// A shell of support level 2 shows the clock but sets nothing; the shell publishes its level.
BOOLEAN LevelTwoOnly() {
  // An unset variable counts as not level 2, so setting stays possible in that case.
  const CHAR16* level = QueryShellVariable(u"uefishellsupport");
  return level != nullptr && WideCompare(level, u"2") == 0;
}

BOOLEAN IsDigit(CHAR16 C) { return C >= u'0' && C <= u'9'; }

const TimeZoneEntry* FindZone(INT16 TimeZone) {
  for (const TimeZoneEntry& e : TimeZoneTable)
    if (e.TimeZone == TimeZone) return &e;
  return nullptr;
}

// A leading part of "_local" in any case ("_l" counts) means local time.
BOOLEAN MeansLocal(const CHAR16* Value) {
  // Copies as many characters of "_local" as Value has and compares the two whole texts: "_LO" has
  // 3, so it is held against "_lo" and matches. The length test refuses an empty text, which would
  // otherwise match, and keeps the copy and its terminator inside head.
  constexpr const CHAR16* kLocal = u"_local";
  UINTN n = WideLength(Value);
  if (n == 0 || n > WideLength(kLocal)) return FALSE;
  CHAR16 head[8] = {};
  WideCopyNBounded(head, sizeof(head) / sizeof(head[0]), kLocal, n);
  return ShellLibCompareNoCase(Value, head) == 0;
}

// Shown offsets: local time is UTC minus TimeZone, so a positive zone shows "-".
const CHAR16* OffsetSign(INT16 TimeZone) { return TimeZone > 0 ? u"-" : u"+"; }
// Works on the magnitude because OffsetSign supplies the sign: -330 gives 5 here and 30 from
// OffsetMinutes, shown as +05:30.
UINT64 OffsetHours(INT16 TimeZone) { return static_cast<UINT64>(TimeZone < 0 ? -TimeZone : TimeZone) / 60; }
UINT64 OffsetMinutes(INT16 TimeZone) { return static_cast<UINT64>(TimeZone < 0 ? -TimeZone : TimeZone) % 60; }

// Splits Text at Separator in place: the part at Text, and *Rest after the separator (NULL
// when there is none).
CHAR16* NextPart(CHAR16* Text, CHAR16 Separator, CHAR16** Rest) {
  *Rest = nullptr;
  // Accepting NULL lets callers chain NextPart(rest, ..., &rest) without a test in between; once
  // the text has run out, both the part and the rest are NULL.
  if (Text == nullptr) return nullptr;
  // The separator is overwritten with a terminator, so Text must be a writable copy and not the
  // argument itself. Splitting stops at the first separator: "10:30:15" gives "10" and leaves
  // "30:15" for the next call.
  for (CHAR16* p = Text; *p != 0; ++p)
    if (*p == Separator) {
      *p = 0;
      *Rest = p + 1;
      break;
    }
  return Text;
}

BOOLEAN ReadClock(const CHAR16* Command, EFI_TIME* Time) {
  // Prints the firmware's status itself, so a caller has just its own exit code to choose. The
  // setters also start from this reading: SetTime takes a complete EFI_TIME, and fields the user
  // did not name must go back as they were.
  EFI_STATUS s = gImage.RuntimeServices->GetTime(Time, nullptr);
  if (s == EFI_SUCCESS) return TRUE;
  TIME_PRINT(STR_GEN_UEFI_FUNC_WARN, Command, u"gRT->GetTime", s);
  return FALSE;
}

// Parses the arguments; FALSE with *Result set when the command ends here.
BOOLEAN ParseArguments(const CHAR16* Command, const OptionTableEntry* Table, BOOLEAN Numbers, ParameterPackage** Package,
                       SHELL_STATUS* Result) {
  *Result = SHELL_SUCCESS;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(Table, Package, &problem, TRUE, Numbers);
  // This status means an argument was not accepted; problem then holds the offending text, which
  // belongs to this function and is freed once printed.
  if (s == EFI_VOLUME_CORRUPTED) {
    TIME_PRINT(STR_GEN_PROBLEM, Command, problem);
    PoolFree(problem);
    *Result = SHELL_INVALID_PARAMETER;
    return FALSE;
  }
  if (s != EFI_SUCCESS || *Package == nullptr) {
    ParameterPackageFree(*Package);
    *Package = nullptr;
    return FALSE;
  }
  return TRUE;
}

SHELL_STATUS SetDate(const CHAR16* Text) {
  // Demands digits with exactly two '/', but lets empty parts through: "5//24" passes here and is
  // dealt with by the start values set below.
  if (!IsDigitsWithSeparators(Text, u'/', 2, 2, FALSE)) {
    TIME_PRINT(STR_GEN_PARAM_INV, u"date", Text);
    return SHELL_INVALID_PARAMETER;
  }
  EFI_TIME t = {};
  if (!ReadClock(u"date", &t)) {
    TIME_PRINT(STR_GEN_PARAM_INV, u"date", Text);
    return SHELL_INVALID_PARAMETER;
  }
  CHAR16* copy = WideDuplicate(Text);
  if (copy == nullptr) {
    TIME_PRINT(STR_GEN_PARAM_INV, u"date", Text);
    return SHELL_INVALID_PARAMETER;
  }
  // Values outside the range UEFI allows, so that a part left empty makes SetTime refuse the date
  // instead of quietly keeping today's. With "5//24" the month becomes 5, the empty day ends the
  // parsing, and Day stays 255 and Year 65535.
  t.Month = 255;
  t.Day = 255;
  t.Year = 65535;
  CHAR16* rest = nullptr;
  CHAR16* part = NextPart(copy, u'/', &rest);
  if (*part != 0) {
    t.Month = static_cast<UINT8>(TextToUintn(part));
    part = NextPart(rest, u'/', &rest);
    if (part != nullptr && *part != 0) {
      t.Day = static_cast<UINT8>(TextToUintn(part));
      if (rest != nullptr && *rest != 0) t.Year = static_cast<UINT16>(TextToUintn(rest));
    }
  }
  PoolFree(copy);
  // Short years: 0 to 97 become 2000 to 2097, while 98 and 99 become 1998 and 1999. Anything from
  // 100 up is taken as written, so the 65535 of an absent year also passes through unchanged.
  if (t.Year <= 97)
    t.Year = static_cast<UINT16>(2000 + t.Year);
  else if (t.Year <= 99)
    t.Year = static_cast<UINT16>(1900 + t.Year);
  if (gImage.RuntimeServices->SetTime(&t) != EFI_SUCCESS) {
    TIME_PRINT(STR_GEN_PARAM_INV, u"date", Text);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

VOID PrintTime(const EFI_TIME& T) {
  // The unspecified zone needs a format without an offset, because 2047 put through the offset
  // helpers would show as -34:07. No line end is added here; TimeCommand prints one itself when it
  // shows the time alone.
  if (T.TimeZone == EFI_UNSPECIFIED_TIMEZONE)
    TIME_PRINT(STR_TIME_FORMAT_LOCAL, static_cast<UINT64>(T.Hour), static_cast<UINT64>(T.Minute),
               static_cast<UINT64>(T.Second));
  else
    TIME_PRINT(STR_TIME_FORMAT, static_cast<UINT64>(T.Hour), static_cast<UINT64>(T.Minute),
               static_cast<UINT64>(T.Second), OffsetSign(T.TimeZone), OffsetHours(T.TimeZone),
               OffsetMinutes(T.TimeZone));
}

// "-tz": minutes, stored negated (60 stores -60, shown "UTC+01:00"), or local time. FALSE
// after the bad-value message.
BOOLEAN ParseZoneOffset(const CHAR16* Value, INT16* Zone) {
  // Tested before the number because "_local" has no digits to convert. It stores the unspecified
  // zone, which is a marker and not an offset.
  if (MeansLocal(Value)) {
    *Zone = EFI_UNSPECIFIED_TIMEZONE;
    return TRUE;
  }
  // The sign is taken off first, since the conversion yields an unsigned number, and put back
  // after the range check. "-90" becomes number 90, offset -90 and TimeZone 90, which is shown as
  // -01:30.
  BOOLEAN negative = *Value == u'-';
  const CHAR16* digits = (*Value == u'-' || *Value == u'+') ? Value + 1 : Value;
  UINTN number = TextToUintn(digits);
  // The bound applies to the magnitude, so 1440 and -1440 are both accepted and 1441 is not.
  // Within it the later cast to INT16 cannot lose anything.
  if (number == ~0ULL || number > static_cast<UINTN>(kMaxOffset)) {
    TIME_PRINT(STR_GEN_PROBLEM_VAL_FLAG, u"time", digits, u"-tz");
    return FALSE;
  }
  INT64 offset = negative ? -static_cast<INT64>(number) : static_cast<INT64>(number);
  *Zone = static_cast<INT16>(-offset);
  return TRUE;
}

// The hours:minutes of timezone "-s" as a TimeZone value; FALSE when the text is no offset.
BOOLEAN ParseZoneText(const CHAR16* Text, INT16* Zone) {
  // Exactly one ':' is required and a leading '-' is the one sign accepted.
  if (!IsDigitsWithSeparators(Text, u':', 1, 1, TRUE)) return FALSE;
  CHAR16* copy = WideDuplicate(Text);
  if (copy == nullptr) return FALSE;
  BOOLEAN negative = copy[0] == u'-';
  CHAR16* minutes = nullptr;
  CHAR16* hours = NextPart(negative ? copy + 1 : copy, u':', &minutes);
  UINTN h = TextToUintn(hours);
  BOOLEAN ok = h <= static_cast<UINTN>(kMaxOffset / 60);
  // Hours are turned into minutes with the sign reversed, and the minutes below are then added
  // away from zero. "5:30" gives -300 and then -330; "-4:30" gives 240 and then 270.
  INT64 zone = negative ? static_cast<INT64>(h) * 60 : static_cast<INT64>(h) * -60;
  if (ok && minutes != nullptr && *minutes != 0) {
    UINT8 m = static_cast<UINT8>(TextToUintn(minutes));
    zone = zone < 0 ? zone - m : zone + m;
  }
  PoolFree(copy);
  // Stricter than "time -tz", which takes any minute within the limit: "5:20" comes to -320, has
  // no row in TimeZoneTable and is refused. *Zone is written on success alone, and TimezoneCommand
  // relies on that for its default.
  if (!ok || FindZone(static_cast<INT16>(zone)) == nullptr) return FALSE;
  *Zone = static_cast<INT16>(zone);
  return TRUE;
}

}  // namespace

BOOLEAN IsDigitsWithSeparators(const CHAR16* Text, CHAR16 Separator, UINTN Minimum, UINTN Maximum,
                               BOOLEAN MinusAllowed) {
  // Checks the shape of a text, not its values. The first character after an optional '-' must be
  // a digit, which also refuses an empty text. Later separators may stand side by side or at the
  // end: "10:" and "1::2" both pass with one or two separators allowed, so callers must cope with
  // empty parts.
  if (Text == nullptr) return FALSE;
  if (MinusAllowed && *Text == u'-') ++Text;
  if (!IsDigit(*Text)) return FALSE;
  UINTN count = 0;
  for (++Text; *Text != 0; ++Text) {
    if (*Text == Separator) {
      // Stops as soon as there is one too many: with a maximum of 2, "1:2:3:4" fails at its third
      // ':'.
      if (++count > Maximum) return FALSE;
    } else if (!IsDigit(*Text)) {
      return FALSE;
    }
  }
  return count >= Minimum;
}

SHELL_STATUS DateCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  if (EnsureUnicodeCollation() != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!ParseArguments(u"date", kDateOptions, FALSE, &package, &result)) return result;
  const CHAR16* text = ParamPositionalValue(package, 1);
  // Position 1 holds the date to set, so a value at position 2 is one too many. At support level 2
  // no date is accepted at all, and even one argument gets the same message.
  if (ParamPositionalValue(package, 2) != nullptr || (text != nullptr && LevelTwoOnly())) {
    TIME_PRINT(STR_GEN_TOO_MANY, u"date");
    result = SHELL_INVALID_PARAMETER;
  } else if (text != nullptr) {
    result = SetDate(text);
  } else {
    EFI_TIME t = {};
    if (!ReadClock(u"date", &t)) {
      result = SHELL_DEVICE_ERROR;
    } else if (ParamOptionPresent(package, u"-sfo")) {
      TIME_PRINT(STR_GEN_SFO_HEADER, u"date");
      // The two layouts differ in order: the -sfo row takes day, month, year, the plain text
      // month, day, year.
      TIME_PRINT(STR_DATE_SFO_FORMAT, static_cast<UINT64>(t.Day), static_cast<UINT64>(t.Month),
                 static_cast<UINT64>(t.Year));
    } else {
      TIME_PRINT(STR_DATE_FORMAT, static_cast<UINT64>(t.Month), static_cast<UINT64>(t.Day),
                 static_cast<UINT64>(t.Year));
    }
  }
  ParameterPackageFree(package);
  return result;
}

SHELL_STATUS TimeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  if (EnsureUnicodeCollation() != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!ParseArguments(u"time", LevelTwoOnly() ? kTimeOptionsLevel2 : kTimeOptions, TRUE, &package, &result))
    return result;
  const CHAR16* text = ParamPositionalValue(package, 1);
  BOOLEAN daylight = ParamOptionPresent(package, u"-d");
  // Presence and value are asked for separately because a bare "-d" is a request to show the
  // daylight setting, while "-d" with a value sets it. A bare "-tz" is an error.
  const CHAR16* daylightValue = ParamOptionValue(package, u"-d");
  BOOLEAN zone = ParamOptionPresent(package, u"-tz");
  const CHAR16* zoneValue = ParamOptionValue(package, u"-tz");
  EFI_TIME t = {};
  // Read before the arguments are judged, so a failing clock is reported ahead of a wrong
  // argument.
  if (!ReadClock(u"time", &t)) {
    result = SHELL_DEVICE_ERROR;
    goto Exit;
  }
  if (ParamPositionalValue(package, 2) != nullptr) {
    TIME_PRINT(STR_GEN_TOO_MANY, u"time");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  if (text == nullptr && !daylight && !zone) {
    PrintTime(t);
    PrintFormatted(-1, -1, u"\r\n");
    goto Exit;
  }
  if (daylight && daylightValue == nullptr) {
    PrintTime(t);
    // The value comes from the firmware, so it is checked against the array before it is used as
    // an index; 4 or more is reported by number.
    if (t.Daylight < sizeof(kDaylightTexts) / sizeof(kDaylightTexts[0]))
      TIME_PRINT(kDaylightTexts[t.Daylight]);
    else
      TIME_PRINT(STR_GEN_UEFI_FUNC_ERROR, u"time", u"gRT->GetTime", u"TheTime.Daylight",
                 static_cast<UINT64>(t.Daylight));
    goto Exit;
  }
  // Whatever gets this far wants to change the clock, which level 2 does not offer.
  if (LevelTwoOnly()) {
    TIME_PRINT(STR_GEN_TOO_MANY, u"time");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  {
    // The block is needed for the gotos above: C++ does not let a jump to Exit pass initialised
    // variables that are still in scope there.
    INT16 newZone = 0;
    // The null test must come first, as ParseZoneOffset reads the first character. It prints its
    // own message for a bad value, so the next line covers just the absent one.
    BOOLEAN zoneGood = !zone || (zoneValue != nullptr && ParseZoneOffset(zoneValue, &newZone));
    if (zone && zoneValue == nullptr) TIME_PRINT(STR_GEN_NO_VALUE, u"time", u"-tz");
    UINTN newDaylight = 0;
    if (daylight) {
      newDaylight = TextToUintn(daylightValue);
      // 0, 1 and 3 can be set. 2 would claim daylight time is in effect for a clock that is not
      // adjusted for it, so it can be shown but not entered.
      if (daylightValue[0] == u'-' || (newDaylight != 0 && newDaylight != 1 && newDaylight != 3)) {
        TIME_PRINT(STR_GEN_PROBLEM_VAL_FLAG, u"time", daylightValue, u"-d");
        result = SHELL_INVALID_PARAMETER;
        goto Exit;
      }
    }
    // Acted on after the daylight check, so "-tz 9999 -d 7" reports both values before the command
    // ends.
    if (!zoneGood) {
      result = SHELL_INVALID_PARAMETER;
      goto Exit;
    }
    if (text != nullptr && !IsDigitsWithSeparators(text, u':', 1, 2, FALSE)) {
      TIME_PRINT(STR_GEN_PARAM_INV, u"time", text);
      result = SHELL_INVALID_PARAMETER;
      goto Exit;
    }
    EFI_TIME n = {};
    // A second, fresher reading: with just "-d" or "-tz" given, the time of day is written back
    // from here.
    if (!ReadClock(u"time", &n)) {
      TIME_PRINT(STR_GEN_PARAM_INV, u"time", text);
      result = SHELL_INVALID_PARAMETER;
      goto Exit;
    }
    if (text != nullptr) {
      CHAR16* copy = WideDuplicate(text);
      if (copy == nullptr) {
        TIME_PRINT(STR_GEN_PARAM_INV, u"time", text);
        result = SHELL_INVALID_PARAMETER;
        goto Exit;
      }
      // As in SetDate, an hour or minute left empty stays out of range and SetTime refuses it, as
      // with "10:". Seconds may be omitted and start at 0, so "10:30" means 10:30:00.
      n.Hour = 255;
      n.Minute = 255;
      n.Second = 0;
      CHAR16* rest = nullptr;
      CHAR16* part = NextPart(copy, u':', &rest);
      if (*part != 0) n.Hour = static_cast<UINT8>(TextToUintn(part));
      part = NextPart(rest, u':', &rest);
      if (part != nullptr && *part != 0) n.Minute = static_cast<UINT8>(TextToUintn(part));
      if (rest != nullptr && *rest != 0) n.Second = static_cast<UINT8>(TextToUintn(rest));
      PoolFree(copy);
    }
    // Changes the zone recorded with the time and nothing else; hour and minute are not converted
    // to the new zone.
    if (zone) n.TimeZone = newZone;
    if (daylight) n.Daylight = static_cast<UINT8>(newDaylight);
    if (gImage.RuntimeServices->SetTime(&n) != EFI_SUCCESS) {
      TIME_PRINT(STR_GEN_PARAM_INV, u"time", text);
      result = SHELL_INVALID_PARAMETER;
    }
  }
Exit:
  ParameterPackageFree(package);
  return result;
}

SHELL_STATUS TimezoneCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  if (EnsureUnicodeCollation() != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  // Read once, so the option table and the parser flag below cannot disagree.
  BOOLEAN levelTwo = LevelTwoOnly();
  if (!ParseArguments(u"timezone", levelTwo ? kTimezoneOptionsLevel2 : kTimezoneOptions, !levelTwo, &package, &result))
    return result;
  BOOLEAN list = ParamOptionPresent(package, u"-l");
  BOOLEAN full = ParamOptionPresent(package, u"-f");
  BOOLEAN set = ParamOptionPresent(package, u"-s");
  const CHAR16* value = ParamOptionValue(package, u"-s");
  if (ParamPositionalValue(package, 1) != nullptr) {
    TIME_PRINT(STR_GEN_TOO_MANY, u"timezone");
    result = SHELL_INVALID_PARAMETER;
  } else if (set && (list || full)) {
    TIME_PRINT(STR_GEN_PARAM_INV, u"timezone", u"-l or -f");
    result = SHELL_INVALID_PARAMETER;
  } else if (set && value == nullptr) {
    TIME_PRINT(STR_GEN_NO_VALUE, u"timezone", u"-s");
    result = SHELL_INVALID_PARAMETER;
  } else if (set) {
    // Starts as local time, which is the value kept when MeansLocal accepts the text. Otherwise
    // ParseZoneText must succeed and replace it, or nothing is set.
    INT16 zone = EFI_UNSPECIFIED_TIMEZONE;
    BOOLEAN good = MeansLocal(value) || ParseZoneText(value, &zone);
    EFI_TIME t = {};
    if (good) good = ReadClock(u"timezone", &t);
    if (good) {
      t.TimeZone = zone;
      good = gImage.RuntimeServices->SetTime(&t) == EFI_SUCCESS;
    }
    if (!good) {
      TIME_PRINT(STR_GEN_PARAM_INV, u"timezone", value);
      result = SHELL_INVALID_PARAMETER;
    }
  } else if (list) {
    // Takes precedence over "-f": with both given, the table is printed and the current zone is
    // not.
    for (const TimeZoneEntry& e : TimeZoneTable) TIME_PRINT(e.Text);
  } else {
    EFI_TIME t = {};
    if (!ReadClock(u"timezone", &t)) {
      result = SHELL_DEVICE_ERROR;
    } else if (t.TimeZone == EFI_UNSPECIFIED_TIMEZONE) {
      TIME_PRINT(full ? STR_TIMEZONE_LOCAL : STR_TIMEZONE_LOCAL_SHORT);
    } else {
      // The clock may hold an offset without a row, since "time -tz 20" stores -20. It is then
      // shown as plain +00:20, and "-f" adds the STR_TIMEZONE_NI text in place of a long name.
      const TimeZoneEntry* known = FindZone(t.TimeZone);
      if (known != nullptr && full) {
        TIME_PRINT(known->Text);
      } else {
        TIME_PRINT(STR_TIMEZONE_SIMPLE, OffsetSign(t.TimeZone), OffsetHours(t.TimeZone), OffsetMinutes(t.TimeZone));
        if (known == nullptr && full) TIME_PRINT(STR_TIMEZONE_NI);
      }
    }
  }
  ParameterPackageFree(package);
  return result;
}
