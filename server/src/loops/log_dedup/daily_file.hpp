#pragma once

// One log file per UTC day, `<dir>/fenra-server.log.<YYYY-MM-DD>`, with a size cap per day
// (a notice once, then the day's further lines are dropped from the file) and retention of the
// past days by count and by total size. The boot marker and every other file are never touched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::server::loops::log_dedup {

inline constexpr std::string_view kLogFilePrefix = "fenra-server.log.";
inline constexpr std::string_view kBootMarkerName = "fenra-server.log.boot";
// Exactly 170 bytes.
inline constexpr std::string_view kDayCapNotice =
    "fenra-server: today's log file reached its size cap; further lines today are DROPPED from "
    "this file (stdout still carries them). Raise FENRA_LOG_DAY_CAP_MB to keep more.\n";

// Today's UTC date, YYYY-MM-DD.
std::string utc_date_today();
std::filesystem::path daily_file_path(const std::filesystem::path& dir, std::string_view date);

// Appends `line` to the day's file unless the file has reached `cap_bytes` (then the notice once).
void write_daily_line(const std::filesystem::path& dir, std::string_view date,
                      std::string_view line, std::uint64_t cap_bytes);

// Deletes past daily files (never `today`'s) beyond `keep_days` - 1 files and beyond
// `total_cap_bytes` summed, oldest first; returns the names it deleted.
std::vector<std::string> run_retention(const std::filesystem::path& dir, std::string_view today,
                                       std::uint64_t keep_days, std::uint64_t total_cap_bytes);

// The per-line entry of the file sink: once per new UTC date it runs retention (reading
// FENRA_LOG_KEEP_DAYS and FENRA_LOG_TOTAL_CAP_MB), then writes under FENRA_LOG_DAY_CAP_MB.
void daily_writer(const std::filesystem::path& dir, std::string_view line);

// Creates the directory and appends the boot marker line; false after the standard-error
// warning when either fails.
bool prepare_log_dir(const std::filesystem::path& dir);

}  // namespace fenra::server::loops::log_dedup
