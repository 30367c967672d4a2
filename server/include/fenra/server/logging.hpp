#pragma once

// The node's log subscriber: events to the standard output stream and, given a log directory,
// to one file per UTC day there (capped per day and in total, old days removed), with repeated
// events folded into periodic summaries. Installed at most once per process; a later call only
// swaps in its file sink.

#include <filesystem>
#include <optional>
#include <string>

namespace fenra::server::logging {

struct TracingVerdict {
  bool fresh_subscriber = false;
  bool file_layer_attached = false;
  std::optional<bool> first_write_ok;   // none without a log directory
  std::optional<std::string> log_path;  // today's file; none without a log directory
};

// `filter`: comma-separated directives ("info,fenra_edge=debug"); none: the FENRA_LOG
// environment variable, else "info".
TracingVerdict init_tracing(const std::optional<std::filesystem::path>& log_dir,
                            const std::optional<std::string>& filter);
// The serve entries' installer: the filter from the environment.
TracingVerdict init_tracing_with(const std::filesystem::path& log_dir);

}  // namespace fenra::server::logging
