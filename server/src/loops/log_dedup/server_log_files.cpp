/*
 * Walks a directory and hands out one matching log file per call, in the order readdir gives. The
 * object owns the listing from construction until the walk ends or it is destroyed.
 */
#include "loops/log_dedup/server_log_files.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "fenra/base/json/utf8.hpp"

namespace fenra::server::loops::log_dedup {

bool is_server_log_name(std::string_view name) {
  return name.starts_with(kServerLogName) && base::json::is_valid_utf8(name);
}

ServerLogFiles::ServerLogFiles(std::filesystem::path dir)
    : dir_(std::move(dir)), listing_(::opendir(dir_.c_str())) {
  if (listing_ == nullptr) {
    throw std::filesystem::filesystem_error("log directory", dir_,
                                            std::error_code(errno, std::generic_category()));
  }
}

ServerLogFiles::~ServerLogFiles() {
  if (listing_ != nullptr) ::closedir(listing_);
}

std::optional<ServerLogFiles::Entry> ServerLogFiles::next_server_log_file() {
  while (listing_ != nullptr) {
    const dirent* entry = ::readdir(listing_);
    if (entry == nullptr) {
      ::closedir(listing_);
      // Cleared so that later calls return nothing and the destructor does not close the listing
      // twice.
      listing_ = nullptr;
      break;
    }
    const std::string_view name(entry->d_name);
    if (!is_server_log_name(name)) continue;
    // Copies the name, because the next readdir may overwrite the entry it points into.
    return Entry{dir_ / name, std::string(name)};
  }
  return std::nullopt;
}

}  // namespace fenra::server::loops::log_dedup
