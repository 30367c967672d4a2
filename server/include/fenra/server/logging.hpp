#pragma once

// The node's log subscriber: events to a console stream (standard output for a serve, standard
// error for a command whose answer owns standard output) and, given a log directory,
// to one file per UTC day there (capped per day and in total, old days removed), with repeated
// events folded into periodic summaries. Installed at most once per process; a later call only
// swaps in its file sink and its console stream.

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

enum class ConsoleStream { Stdout, Stderr };

// `filter`: comma-separated directives ("info,fenra_edge=debug"); none: the FENRA_LOG
// environment variable, else "info".
TracingVerdict init_tracing(const std::optional<std::filesystem::path>& log_dir,
                            const std::optional<std::string>& filter,
                            ConsoleStream console = ConsoleStream::Stdout);
// The serve entries' installer: the filter from the environment.
TracingVerdict init_tracing_with(const std::filesystem::path& log_dir,
                                 ConsoleStream console = ConsoleStream::Stdout);

}  // namespace fenra::server::logging
