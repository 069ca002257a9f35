#pragma once
// Whether a manifest's schedule would be accepted by the office's cron scheduler, whose reading
// this follows: five fields (minute hour day month weekday), six (seconds first) or seven (year
// last), one of its nicknames, or an ISO 8601 date-time of a single run. The node schedules
// nothing; it only refuses texts the office could not schedule either.
#include <string_view>

namespace vm::bots {

bool isValidSchedule(std::string_view text);

}  // namespace vm::bots
