#pragma once

// Moves aside the key files an earlier install or a lower-tier backend left for an alias, once a
// hardware backend has minted a fresh key for it. Nothing is deleted: an archived key may still
// be a registered federation key that the host has to look up and rotate.

#include <filesystem>
#include <string_view>
#include <vector>

namespace fenra::keyring {

// The suffix (after a ".") of an archived file's name.
inline constexpr std::string_view kSupersededSuffix = "superseded-pre-v8";

struct ArchiveEntry {
  std::filesystem::path legacy;    // where the file was
  std::filesystem::path archived;  // where it is now
  bool operator==(const ArchiveEntry&) const = default;
};

// Archives, directly in `dir`, each file of `alias` that is "<alias>.master.key",
// "<alias>.tpm_seal", "<alias>.tpm_softfallback", or a name of the alias ending in ".blob" or
// ".tpm_blob", by renaming it to its name plus ".superseded-pre-v8" (or, when an earlier run's
// archive holds that name, ".2.superseded-pre-v8", ".3…": an archive is never overwritten).
// The current TPM plug-in storage's files are never touched. Each move and each failed move is
// logged at WARN (the latter leaves the file in place); an unreadable directory archives
// nothing. Fails only on arguments that cannot name files of the directory: KeyringError
// InvalidConfiguration when the alias does not pass base::check_path_component or `dir`
// base::check_path (nothing is touched then). `backend` names the caller in the log lines
// ("fenra-tpm-plugin", "secure-enclave"). Returns the moves in directory order.
std::vector<ArchiveEntry> archive_prior_install_keys(std::string_view alias,
                                                     const std::filesystem::path& dir,
                                                     std::string_view backend);

// Whether `dir` holds "<alias>.mldsa65.seed.blob", "<alias>.master.key" or
// "<alias>.tpmplugin_seal" (looked up in that order); a path that cannot be inspected counts as
// absent. The alias and `dir` are checked as for archive_prior_install_keys.
bool has_key_material(const std::filesystem::path& dir, std::string_view alias);

}  // namespace fenra::keyring
