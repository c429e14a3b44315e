// date, time and timezone end to end against the bench's clock, which validates as UEFI does.
#include <gtest/gtest.h>

#include <string>

#include "emu/core/Machine.h"
#include "emu/runtime/Runtime.h"
#include "emu/vm/TestMachine.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The search resumes one character past each hit, so overlapping matches count too.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs the shell once with the given keys as its typed input and hands back the finished run,
// whose log holds both the echoed lines and their output.
emu::TestRun RunShell(const std::string& keys) {
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";  // no countdown to take the first key typed
  o.keysGiven = true;
  o.keys = keys;
  o.mode = 1;
  return emu::RunTestMachine(o, FW_IMAGE_DIR);
}

// The log from the line typed at the prompt up to the next prompt.
std::string After(const std::string& log, const std::string& line, size_t* from) {
  // The prompt ends in "> ", so this matches the echo of a typed line and not the same word inside
  // some output. Starting at *from lets a repeated line such as "time" find its next occurrence
  // instead of the first.
  size_t at = log.find("> " + line + "\n", *from);
  if (at == std::string::npos) return "<line not found: " + line + ">";
  // The 3 covers "> " and the newline: for "date" the output starts 7 characters after the match.
  at += line.size() + 3;
  // With no later prompt, the rest of the log is taken as the output.
  size_t end = log.find("Shell> ", at);
  *from = at;
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// One typed line and a piece of text its output must contain; the rest of the output is not
// compared.
struct Step {
  const char* line;
  const char* shows;  // empty: the line prints nothing
};

// Types all lines into a single run, so each step works on the clock as the earlier ones left it
// and the order of a table matters.
void RunSteps(const Step* steps, size_t count) {
  std::string keys;
  for (size_t i = 0; i < count; ++i) keys += std::string(steps[i].line) + "\n";
  emu::TestRun r = RunShell(keys);
  size_t from = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string out = After(r.log, steps[i].line, &from);
    // Every string contains the empty one, so a silent step needs an exact comparison to catch an
    // unexpected message.
    if (*steps[i].shows == 0)
      EXPECT_EQ(out, "") << steps[i].line << "\n" << r.log;
    else
      EXPECT_TRUE(Has(out, steps[i].shows)) << steps[i].line << " gave:\n" << out << "\nwanted: " << steps[i].shows;
  }
}

TEST(ShellDateTimeTest, DateSetsAndShows) {
  // Two-digit years go both ways here: 24 becomes 2024 and 98 becomes 1998. The plain "date" after
  // the refused lines shows that none of them changed the clock.
  const Step steps[] = {
      {"date 2/29/24", ""},
      {"date", "02/29/2024\n"},
      {"date 1/1/98", ""},
      {"date", "01/01/1998\n"},
      {"date 12/31/2100", ""},
      {"date -sfo", "ShellCommand,\"date\"\nDate,\"31\",\"12\",\"2100\"\n"},
      // A month of 300 is 44 in 8 bits, which the clock refuses.
      {"date 300/1/2020", "date: Invalid argument - '300/1/2020'"},
      {"date 1/2", "date: Invalid argument - '1/2'"},
      {"date 1/2/3/4", "date: Invalid argument - '1/2/3/4'"},
      {"date 2/30/2024", "date: Invalid argument - '2/30/2024'"},
      {"date", "12/31/2100\n"},
      {"date 1/1/2020 x", "date: Too many arguments."},
      {"date -x", "date: Unknown flag - '-x'"},
  };
  RunSteps(steps, sizeof(steps) / sizeof(steps[0]));
}

TEST(ShellDateTimeTest, TimeSetsClockZoneAndDaylight) {
  // Seconds are matched by their first digit only, as the clock runs on between steps: "10:20:3"
  // accepts 30 to 39. The -tz values are minutes, so -90 shows as UTC-01:30, and 1441 is one past
  // 24 hours. The zone is set to 60 again before _LOCAL so that this step has something to change.
  const Step steps[] = {
      {"time 10:20", ""},
      {"time", "10:20:0"},
      {"time 10:20:30", ""},
      {"time", "10:20:3"},
      {"time", "(LOCAL)\n"},
      {"time -tz 60", ""},
      {"time", "(UTC+01:00)\n"},
      {"time -tz -90", ""},
      {"time", "(UTC-01:30)\n"},
      {"time -tz 1441", "time: Bad value - '1441' for flag - '-tz'"},
      {"time -tz _L", ""},
      {"time", "(LOCAL)\n"},
      {"time -tz 60", ""},
      {"time -tz _LOCAL", ""},
      {"time", "(LOCAL)\n"},
      {"time -d 2", "time: Bad value - '2' for flag - '-d'"},
      {"time -d 3", ""},
      {"time 11:00 -d", " (LOCAL) DST: Affected and Adjusted\n"},
      {"time -d 0", ""},
      {"time -d", " DST: Not Affected\n"},
      {"time 25:00", "time: Invalid argument - '25:00'"},
      {"time 1:2:3:4", "time: Invalid argument - '1:2:3:4'"},
      {"time 1:00 2:00", "time: Too many arguments."},
  };
  RunSteps(steps, sizeof(steps) / sizeof(steps[0]));
}

TEST(ShellDateTimeTest, TimezoneSetsShowsAndLists) {
  // The refused 5:15 must leave UTC+05:45 in place. The -30 is set through time and checks that
  // the sign survives when the hour is zero, for an offset without a listed name.
  const Step steps[] = {
      {"timezone", "LOCAL\n"},
      {"timezone -f", "LOCAL    , Local Time\n"},
      {"timezone -s -5:00", ""},
      {"timezone", "UTC-05:00\n"},
      {"time", "(UTC-05:00)"},
      {"timezone -s 5:45", ""},
      {"timezone -f", "UTC+05:45, Kathmandu\n"},
      {"timezone -s 5:15", "timezone: Invalid argument - '5:15'"},
      {"timezone", "UTC+05:45\n"},
      {"time -tz -30", ""},
      {"timezone -f", "UTC-00:30\nNo additional information known."},
      {"timezone -s _local", ""},
      {"timezone", "LOCAL\n"},
      {"timezone -s 1:00 -l", "timezone: Invalid argument - '-l or -f'"},
      {"timezone -s", "timezone: Missing argument for flag - '-s'"},
      {"timezone now", "timezone: Too many arguments."},
  };
  RunSteps(steps, sizeof(steps) / sizeof(steps[0]));
  emu::TestRun r = RunShell("timezone -l\n");
  // Cutting the log at the echoed command keeps earlier text out of the count.
  std::string list = r.log.substr(r.log.find("timezone -l\n"));
  // The LOCAL entry has no "UTC" in it, so it is not among the 35.
  EXPECT_EQ(Count(list, "UTC"), 35u) << list;
  // Including the echoed command pins the first entry directly below it.
  EXPECT_TRUE(Has(list, "timezone -l\nUTC-12:00, International Date Line West\nUTC-11:00, Midway Island, Samoa\n")) << list;
  EXPECT_TRUE(Has(list, "UTC+14:00, Line Islands\nLOCAL    , Local Time\n")) << list;
}

void BreakClock(void*) { emu::FailGetTime(EFI_DEVICE_ERROR); }

TEST(ShellDateTimeTest, ClockReadFailures) {
  // The clock is set up at boot, so it is broken from the first prompt on.
  emu::AddIdleHook(BreakClock, nullptr);
  // Setting a date or zone reads the clock first, so those lines report the failed read and then
  // refuse their argument.
  const Step steps[] = {
      {"date", "date: UEFI function 'gRT->GetTime' returned: Device Error"},
      {"time", "time: UEFI function 'gRT->GetTime' returned: Device Error"},
      {"timezone", "timezone: UEFI function 'gRT->GetTime' returned: Device Error"},
      {"date 1/1/2020", "date: UEFI function 'gRT->GetTime' returned: Device Error\ndate: Invalid argument - '1/1/2020'"},
      {"timezone -s 1:00", "timezone: UEFI function 'gRT->GetTime' returned: Device Error\ntimezone: Invalid argument - '1:00'"},
  };
  RunSteps(steps, sizeof(steps) / sizeof(steps[0]));
}

}  // namespace
