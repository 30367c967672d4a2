// The process's one log subscriber: a console sink on standard output or standard error, a gate
// that applies the filter and folds repeats, and a file-sink slot whose directory a later call
// can swap.

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "fenra/base/log.hpp"
#include "fenra/server/logging.hpp"
#include "loops/log_dedup/daily_file.hpp"
#include "loops/log_dedup/fold.hpp"
#include "loops/log_dedup/log_filter.hpp"

namespace fenra::server::logging {

namespace {

namespace fs = std::filesystem;
using loops::log_dedup::FoldTable;

// The background thread drains the fold table once per this period, so a summary can trail the
// repeats it counts by minutes.
constexpr auto kFlushEvery = std::chrono::seconds(300);

// The reloadable file sink: the directory lines go to, or none. Formatting is the registry's.
class FileSlot final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_dir(std::optional<fs::path> dir) {
    std::lock_guard lock(dir_mutex_);
    dir_ = std::move(dir);
  }
  bool attached() const {
    std::lock_guard lock(dir_mutex_);
    return dir_.has_value();
  }

 protected:
  // The base class calls this with its own mutex held, so lines are written one at a time. The
  // directory is copied out under dir_mutex_ so that set_dir and attached need not wait for a file
  // write. A line that has already taken its copy when the directory is swapped still goes to the
  // old one.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::optional<fs::path> dir;
    {
      std::lock_guard lock(dir_mutex_);
      dir = dir_;
    }
    if (!dir) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    loops::log_dedup::daily_writer(*dir, std::string_view(formatted.data(), formatted.size()));
  }
  // Nothing is buffered here: each line is handed to daily_writer as it arrives.
  void flush_() override {}

 private:
  mutable std::mutex dir_mutex_;  // guards dir_
  std::optional<fs::path> dir_;
};

// State shared by the gate, which runs on the logging threads, and the flush thread. The filter is
// assigned before the gate is installed and only read afterwards, so it needs no lock; the fold
// table changes with each admitted line and does.
struct Subscriber {
  std::shared_ptr<FileSlot> file_slot = std::make_shared<FileSlot>();
  loops::log_dedup::LogFilter filter;
  std::mutex fold_mutex;  // guards folds
  FoldTable folds;
};

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}
// Set once, never removed; guarded by install_mutex() for the install itself.
Subscriber* installed = nullptr;

// The table is drained under the lock but the summaries are emitted after it is released. The gate
// locks the same non-recursive mutex, so an emit that reaches the gate with the lock still held
// would deadlock.
void emit_summaries(Subscriber& s) {
  std::vector<loops::log_dedup::FoldSummary> summaries;
  {
    std::lock_guard lock(s.fold_mutex);
    summaries = s.folds.drain(FoldTable::Clock::now());
  }
  for (const auto& summary : summaries) {
    // Error and warn keep their level; everything else is reported as info, so the summary of a
    // repeated debug line comes out at info.
    const base::log::Level level =
        summary.level == base::log::Level::kError  ? base::log::Level::kError
        : summary.level == base::log::Level::kWarn ? base::log::Level::kWarn
                                                   : base::log::Level::kInfo;
    base::log::emit(level, loops::log_dedup::kDedupTarget, loops::log_dedup::summary_message(summary),
                    {{"repeated_target", summary.target},
                     {"total", summary.total},
                     {"suppressed", summary.suppressed},
                     {"window_secs", summary.window_secs},
                     {"sample", summary.sample}});
  }
}

// Plain text when NO_COLOR is set to anything, else coloured by level.
std::shared_ptr<spdlog::sinks::sink> console_sink(ConsoleStream stream) {
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset and leaves the colours on.
  const bool plain = no_color != nullptr && no_color[0] != '\0';
  if (stream == ConsoleStream::Stderr) {
    if (plain) return std::make_shared<spdlog::sinks::stderr_sink_mt>();
    return std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  }
  if (plain) return std::make_shared<spdlog::sinks::stdout_sink_mt>();
  return std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
}

// Precedence is the caller's filter, then FENRA_LOG, then "info".
std::string resolve_filter(const std::optional<std::string>& filter) {
  if (filter) return *filter;
  if (const char* env = std::getenv("FENRA_LOG"); env != nullptr) return env;
  return "info";
}

}  // namespace

// The first call builds the subscriber; a later one replaces the console sink and, if its
// directory could be prepared, the file directory. The filter argument has no effect on later
// calls, and a failed preparation leaves the earlier directory in place. The verdict describes
// this call's directory only.
TracingVerdict init_tracing(const std::optional<fs::path>& log_dir,
                            const std::optional<std::string>& filter, ConsoleStream console) {
  const bool prepared = log_dir && loops::log_dedup::prepare_log_dir(*log_dir);
  TracingVerdict verdict;
  bool attached = false;
  {
    std::lock_guard lock(install_mutex());
    if (installed != nullptr) {
      base::log::set_console_sink(console_sink(console));
      if (prepared) installed->file_slot->set_dir(*log_dir);
      verdict.fresh_subscriber = false;
      verdict.file_layer_attached = prepared;
      attached = prepared;
    } else {
      // The gate and the detached thread both hold this raw pointer with no end to their use, so
      // the object must never be freed.
      auto* s = new Subscriber();  // lives for the process
      s->filter = loops::log_dedup::LogFilter::parse(resolve_filter(filter));
      if (prepared) s->file_slot->set_dir(*log_dir);
      base::log::set_console_sink(console_sink(console));
      base::log::add_sink(s->file_slot);
      base::log::set_level(s->filter.minimum());
      // The filter is asked first, so a line it rejects is neither counted nor folded. The lock
      // covers only the fold table, which the flush thread also drains.
      base::log::set_gate(
          [s](base::log::Level level, std::string_view target, std::string_view message) {
            if (!s->filter.enabled(level, target)) return false;
            std::lock_guard fold_lock(s->fold_mutex);
            return s->folds.admit(level, target, message, FoldTable::Clock::now());
          });
      std::thread([s] {
        // Linux allows 15 characters in a thread name, which this one uses up exactly; a longer
        // name would be refused and leave the thread unnamed.
        pthread_setname_np(pthread_self(), "log-dedup-flush");
        for (;;) {
          std::this_thread::sleep_for(kFlushEvery);
          emit_summaries(*s);
        }
      }).detach();
      installed = s;
      verdict.fresh_subscriber = true;
      verdict.file_layer_attached = prepared;
      attached = prepared;
    }
  }
  if (!log_dir) return verdict;

  // The path is reported even when the directory could not be prepared, so the caller can name the
  // file that was meant.
  const fs::path today = loops::log_dedup::daily_file_path(*log_dir, loops::log_dedup::utc_date_today());
  verdict.log_path = today.string();
  bool first_write_ok = false;
  if (attached) {
    base::log::info("fenra_server::boot", "tracing file sink online (first-write probe) [#279]",
                    {{"fresh_subscriber", verdict.fresh_subscriber}});
    std::error_code ec;
    // On failure file_size returns the largest possible value, which is above zero, so the test of
    // ec is what turns a missing file into false.
    first_write_ok = fs::file_size(today, ec) > 0 && !ec;
  }
  verdict.first_write_ok = first_write_ok;
  if (!attached || !first_write_ok) {
    const std::string line = std::string("fenra-server: WARN tracing file sink attached=") +
                             (attached ? "true" : "false") +
                             " first_write_ok=" + (first_write_ok ? "true" : "false") + " for " +
                             today.string() + " \u2014 file diagnostics are dark for this boot\n";
    // Written straight to the descriptor because the logging path is the very thing being reported
    // on.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  return verdict;
}

TracingVerdict init_tracing_with(const fs::path& log_dir, ConsoleStream console) {
  return init_tracing(log_dir, std::nullopt, console);
}

}  // namespace fenra::server::logging
