/*
 * Moves key files that an earlier install left for an alias out of the way by renaming them, and
 * answers whether an alias has key files in a directory. archive_prior_install_keys first collects
 * matching names, then hands them one by one to archive_one, which picks a free archive name; only
 * files that really moved are logged as archived and returned. No file content is read and nothing
 * is deleted. The functions keep no state between calls, so a file that could not be moved is
 * tried again on the next run.
 */
#include "fenra/base/json/utf8.hpp"
#include "fenra/keyring/prior_install_archive.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "fenra/base/log.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

constexpr std::string_view kTarget = "fenra_keyring::prior_install";

constexpr std::string_view kArchivedMessage =
    "KEY SUPERSEDED — a higher-tier backend minted a FRESH key for this alias and the mint landed "
    "in that tier; a prior-install key was found and ARCHIVED (not deleted, not silently "
    "orphaned). The fresh key is the active one. The archived key may still be a registered "
    "federation key, which the keyring cannot tell: the host must check the returned list "
    "against its federation key registry and, if it is registered, rotate it through the "
    "engine's supersede operation.";

// Enough for every archive a directory could plausibly collect for one name.
constexpr int kMaxArchiveGenerations = 1000;

// The dot is part of the prefix so that alias "node" takes "node.master.key" but not
// "node2.master.key".
bool is_candidate(std::string_view name, std::string_view alias) {
  const std::string dotted = fmt::format("{}.", alias);
  if (!name.starts_with(dotted)) return false;
  const std::string_view rest = name.substr(dotted.size());
  return rest == "master.key" || rest == "tpm_seal" || rest == "tpm_softfallback" ||
         name.ends_with(".blob") || name.ends_with(".tpm_blob");
}

// Moves `legacy` to the first free archive name; never replaces an earlier archive.
std::error_code archive_one(const std::filesystem::path& legacy, std::filesystem::path& archived) {
  std::error_code error;
  for (int generation = 1; generation <= kMaxArchiveGenerations; ++generation) {
    // Starts again from the legacy path because += appends in place. For "node.tpm_seal" the first
    // try adds only a dot and the suffix, the second puts ".2." before the suffix.
    archived = legacy;
    archived += generation == 1 ? fmt::format(".{}", kSupersededSuffix)
                                : fmt::format(".{}.{}", generation, kSupersededSuffix);
    error = detail::rename_no_replace(legacy, archived);
    // Success and every failure other than a taken name end the search here; with all 1000 names
    // taken, the loop runs out and file_exists itself is returned.
    if (error != std::errc::file_exists) return error;
  }
  return error;
}

}  // namespace

std::vector<ArchiveEntry> archive_prior_install_keys(std::string_view alias,
                                                     const std::filesystem::path& dir,
                                                     std::string_view backend) {
  detail::require_path_component("alias", alias);
  detail::require_path("dir", dir);
  std::vector<ArchiveEntry> moved;
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  // A directory that is missing or cannot be opened counts as holding nothing to archive.
  if (error) return moved;
  // Names are collected first: renaming while the directory stream is open could make it show
  // an archived name again.
  std::vector<std::string> candidates;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().native();
    if (!base::json::is_valid_utf8(name) || name.ends_with(kSupersededSuffix)) continue;
    if (is_candidate(name, alias)) candidates.push_back(name);
  }

  for (const std::string& name : candidates) {
    ArchiveEntry entry{dir / name, {}};
    if (auto failure = archive_one(entry.legacy, entry.archived)) {
      base::log::warn(
          kTarget, "Found a prior-install key but could not archive it (left in place).",
          {{"alias", alias}, {"legacy", entry.legacy.string()}, {"error", failure.message()}});
      continue;
    }
    base::log::warn(kTarget, kArchivedMessage,
                    {{"alias", alias},
                     {"backend", backend},
                     {"legacy", entry.legacy.string()},
                     {"archived", entry.archived.string()}});
    moved.push_back(std::move(entry));
  }
  return moved;
}

bool has_key_material(const std::filesystem::path& dir, std::string_view alias) {
  detail::require_path_component("alias", alias);
  detail::require_path("dir", dir);
  // The first file found settles the answer; for alias "node" the first name tried is
  // "node.mldsa65.seed.blob".
  for (std::string_view suffix : {".mldsa65.seed.blob", ".master.key", ".tpmplugin_seal"}) {
    if (detail::has_metadata(dir / fmt::format("{}{}", alias, suffix))) return true;
  }
  return false;
}

}  // namespace fenra::keyring
