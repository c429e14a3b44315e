// The real-time clock: a wall time set by SetTime (or the host's time at start) that runs on
// with the machine's clock, which in virtual mode moves only as the machine's time does.
#include <chrono>
#include <ctime>

#include "emu/runtime/internal/Runtime.h"

namespace emu::runtime {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

struct Clock {
  uint64_t (*nowNs)() = nullptr;
  int64_t wallSeconds = 0;  // since 1900-01-01 00:00:00, when set
  uint32_t wallNs = 0;
  uint64_t machineNs = 0;  // the machine's clock when set
  int16_t timeZone = EFI_UNSPECIFIED_TIMEZONE;
  uint8_t daylight = 0;
  EFI_STATUS failure = EFI_SUCCESS;
};
Clock c;

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// Days since 1900-01-01 (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = unsigned(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468 + 25567;  // 1970-01-01 is day 25567
}
void CivilFromDays(int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468 - 25567;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = unsigned(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int(int64_t(yoe) + era * 400 + (*m <= 2));
}

// Seconds since 1900-01-01 00:00:00; nanoseconds stay apart, since 64 bits of them since
// 1900 would not reach the year 9999.
int64_t ToSeconds(const EFI_TIME& t) {
  return DaysFromCivil(t.Year, t.Month, t.Day) * kSecondsPerDay + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

EFI_TIME FromSeconds(int64_t s, uint32_t ns) {
  EFI_TIME t{};
  int64_t days = s / kSecondsPerDay, rest = s % kSecondsPerDay;
  int y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  t.Year = uint16_t(y);
  t.Month = uint8_t(m);
  t.Day = uint8_t(d);
  t.Hour = uint8_t(rest / 3600);
  t.Minute = uint8_t(rest / 60 % 60);
  t.Second = uint8_t(rest % 60);
  t.Nanosecond = ns;
  return t;
}

uint64_t HostMonotonicNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void Set(const EFI_TIME& t) {
  c.wallSeconds = ToSeconds(t);
  c.wallNs = t.Nanosecond;
  c.machineNs = c.nowNs();
  c.timeZone = t.TimeZone;
  c.daylight = t.Daylight;
}

}  // namespace

bool ValidTime(const EFI_TIME& t) {
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  if (t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month)) return false;
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999999999) return false;
  if (t.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  return (t.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
}

int CompareTime(const EFI_TIME& a, const EFI_TIME& b) {
  int64_t x = ToSeconds(a), y = ToSeconds(b);
  if (x != y) return x < y ? -1 : 1;
  return a.Nanosecond < b.Nanosecond ? -1 : a.Nanosecond > b.Nanosecond;
}

void InitClock(uint64_t (*nowNs)()) {
  c = Clock{};
  c.nowNs = nowNs ? nowNs : HostMonotonicNs;
  // The host's UTC time, as a machine's battery clock would hold it.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  EFI_TIME t{};
  t.Year = uint16_t(utc.tm_year + 1900);
  t.Month = uint8_t(utc.tm_mon + 1);
  t.Day = uint8_t(utc.tm_mday);
  t.Hour = uint8_t(utc.tm_hour);
  t.Minute = uint8_t(utc.tm_min);
  t.Second = uint8_t(utc.tm_sec > 59 ? 59 : utc.tm_sec);
  t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  Set(t);
}

EFI_STATUS EFIAPI GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  if (!time) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(c.failure)) return c.failure;
  uint64_t ns = c.wallNs + (c.nowNs() - c.machineNs);
  EFI_TIME t = FromSeconds(c.wallSeconds + int64_t(ns / kNsPerSecond), uint32_t(ns % kNsPerSecond));
  t.TimeZone = c.timeZone;
  t.Daylight = c.daylight;
  *time = t;
  if (capabilities) {
    capabilities->Resolution = 1;       // counts per second, as a PC clock reports
    capabilities->Accuracy = 50000000;  // 50 ppm, in the standard's units of 1e-6 ppm
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTime(EFI_TIME* time) {
  if (!time || !ValidTime(*time)) return EFI_INVALID_PARAMETER;
  Set(*time);
  return EFI_SUCCESS;
}

}  // namespace emu::runtime

namespace emu {

void SetWallClock(const EFI_TIME& now) { runtime::Set(now); }
void FailGetTime(EFI_STATUS status) { runtime::c.failure = status; }

}  // namespace emu
