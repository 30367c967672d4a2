/*
 * Appends log lines to a file named for the current UTC date and deletes old ones. daily_writer
 * handles each line: it takes the date, runs retention if that date differs from the last one
 * seen, then has write_daily_line open, append and close the file. The only state kept between
 * lines is that last date, under a mutex; the day cap is judged from the file's size on disk. A
 * failed open or write is not reported to the caller.
 */
#include "loops/log_dedup/daily_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "fenra/base/instant.hpp"
#include "fenra/server/config.hpp"

namespace fenra::server::loops::log_dedup {

namespace {

namespace fs = std::filesystem;

// Accepts real calendar dates only: 2024-02-29 passes, 2023-02-29 does not, so a file with such a
// suffix is never counted or deleted by retention.
bool valid_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lens[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < lens[p]; ++i) {
      const char c = text[starts[p] + i];
      if (c < '0' || c > '9') return false;
      parts[p] = parts[p] * 10 + (c - '0');
    }
  }
  const int year = parts[0], month = parts[1], day = parts[2];
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int limit = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= limit;
}

// A write may take only part of the bytes, so the loop goes on with the rest. An interrupted call
// is retried; another error drops what remains.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void stderr_line(const std::string& line) { write_all(STDERR_FILENO, line); }

std::mutex& retention_mutex() {
  static std::mutex m;
  return m;
}
std::string& retention_memory() {  // guarded by retention_mutex()
  static std::string date;
  return date;
}

}  // namespace

std::string utc_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

fs::path daily_file_path(const fs::path& dir, std::string_view date) {
  return dir / (std::string(kLogFilePrefix) + std::string(date));
}

void write_daily_line(const fs::path& dir, std::string_view date, std::string_view line,
                      std::uint64_t cap_bytes) {
  const fs::path path = daily_file_path(dir, date);
  std::error_code ec;
  std::uint64_t size = fs::file_size(path, ec);
  // A file that does not exist yet counts as empty.
  if (ec) size = 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (size < cap_bytes) {
    write_all(fd, line);
  } else if (size < cap_bytes + kDayCapNotice.size()) {
    write_all(fd, kDayCapNotice);
  }
  ::close(fd);
}

std::vector<std::string> run_retention(const fs::path& dir, std::string_view today,
                                       std::uint64_t keep_days, std::uint64_t total_cap_bytes) {
  struct Past {
    std::string name;
    std::uint64_t size;
  };
  std::vector<Past> past;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != kLogFilePrefix.size() + 10 || name.rfind(kLogFilePrefix, 0) != 0) continue;
    const std::string_view date = std::string_view(name).substr(kLogFilePrefix.size());
    if (!valid_date(date) || date == today) continue;
    std::error_code size_ec;
    const std::uint64_t size = it->file_size(size_ec);
    if (size_ec) continue;
    past.push_back({name, size});
  }
  // The names share one prefix and end in a zero-padded year-month-day date, so name order is date
  // order and the oldest file comes first.
  std::sort(past.begin(), past.end(), [](const Past& a, const Past& b) { return a.name < b.name; });

  std::vector<std::string> deleted;
  // The entry leaves the list even when the removal fails, so both loops below end; only files
  // really removed are reported.
  auto remove_front = [&] {
    std::error_code rm_ec;
    if (fs::remove(dir / past.front().name, rm_ec) && !rm_ec) deleted.push_back(past.front().name);
    past.erase(past.begin());
  };
  // Today's file counts as one of the days kept: 14 leaves 13 past files, while 0 and 1 both leave
  // none.
  const std::uint64_t keep_past = keep_days == 0 ? 0 : keep_days - 1;
  while (past.size() > keep_past) remove_front();
  std::uint64_t total = 0;
  for (const Past& p : past) total += p.size;
  const std::uint64_t cap = total_cap_bytes;
  while (!past.empty() && total > cap) {
    // Subtracted first, because remove_front erases the entry that holds the size.
    total -= past.front().size;
    remove_front();
  }
  return deleted;
}

void daily_writer(const fs::path& dir, std::string_view line) {
  const std::string today = utc_date_today();
  bool retain = false;
  {
    // The lock covers only the date check. The first thread to see a new date stores it and runs
    // retention; the others go straight on to write.
    std::lock_guard lock(retention_mutex());
    if (retention_memory() != today) {
      retention_memory() = today;
      retain = true;
    }
  }
  if (retain) {
    const std::uint64_t keep = config::env_u64("FENRA_LOG_KEEP_DAYS", 14);
    const std::uint64_t total_mb = config::env_u64("FENRA_LOG_TOTAL_CAP_MB", 2048);
    // Shifting by 20 turns MiB into bytes; a setting too large for that becomes the maximum
    // instead of wrapping to a small cap.
    const std::uint64_t total_cap = total_mb > (UINT64_MAX >> 20) ? UINT64_MAX : total_mb << 20;
    const std::vector<std::string> deleted = run_retention(dir, today, keep, total_cap);
    if (!deleted.empty()) {
      std::string names;
      for (const std::string& n : deleted) names += (names.empty() ? "" : ", ") + n;
      stderr_line("fenra-server: log retention removed " + std::to_string(deleted.size()) +
                  " file(s): " + names + "\n");
    }
  }
  const std::uint64_t cap_mb = config::env_u64("FENRA_LOG_DAY_CAP_MB", 512);
  const std::uint64_t cap = cap_mb > (UINT64_MAX >> 20) ? UINT64_MAX : cap_mb << 20;
  write_daily_line(dir, today, line, cap);
}

bool prepare_log_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    stderr_line("fenra-server: WARN could not create log dir " + dir.string() + " (" +
                ec.message() + ") \u2014 file logging disabled\n");
    return false;
  }
  // Opening the marker for append also shows whether files can be created or written here, which
  // an existing directory alone does not.
  const fs::path marker = dir / kBootMarkerName;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Copied before the message is built, since the calls in between could change errno.
    const std::string why = std::strerror(errno);
    stderr_line("fenra-server: WARN log dir " + dir.string() + " is not writable (" + why +
                ") \u2014 file logging disabled\n");
    return false;
  }
  write_all(fd, "boot marker " + base::format_rfc3339(base::Instant::now()) + "\n");
  ::close(fd);
  return true;
}

}  // namespace fenra::server::loops::log_dedup
