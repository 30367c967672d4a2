#pragma once

// Where key files live by default, and the write-then-rename routine through which sealed key
// files are stored, so that a crash never leaves a half-written file under its final name.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace fenra::keyring {

// The application's reverse-domain identifier, the last component of the per-user key
// directory.
inline constexpr std::string_view kApplicationId = "io.fenra.verify";

// This platform's per-user data directory for `application`, or the empty path when no home
// directory is known (HOME when set and not empty, else the user database's entry for the
// current user). Not created here.
//   macOS:     <home>/Library/Application Support/<application>
//   elsewhere: $XDG_DATA_HOME/<application> when XDG_DATA_HOME is an absolute path (the XDG
//              base directory rules ignore a relative one), else
//              <home>/.local/share/<application>; while that directory does not exist, a
//              <home>/Library/Application Support/<application> directory an earlier version
//              made is answered instead, so that the keys in it stay in use.
std::filesystem::path user_data_dir(std::string_view application);

// The directory key files are resolved against; not created here.
//   1. FENRA_DATA_DIR when set to valid UTF-8 (the empty text included: key files are then
//      resolved against the working directory);
//   2. else user_data_dir(kApplicationId);
//   3. else ".".
// Reads the environment; safe to call from any thread that does not race setenv.
std::filesystem::path default_key_dir();

// Writes `bytes` to `path` through the temporary file named by `path` with its last extension
// replaced by "tmp" (alias.tpmplugin_signer is first written as alias.tmp; a path already
// ending in ".tmp" gets a second ".tmp"), then renames it onto `path`. The temporary file is
// created with mode 0600 and fsynced, and the directory is fsynced after the rename, so after a
// crash the final name holds either its previous content or the new one in full. On every
// failure the temporary file is removed, so a full disk leaves no empty or partial file.
//
// Writers of files that share a temporary name (two files of one alias) take turns on an
// advisory lock of the temporary file, so they never interleave, in one process or several. A
// writer waits a bounded time (30 s) for the lock and then fails rather than hang behind a stuck
// holder.
//
// Throws KeyringError: InvalidConfiguration when `path` holds a NUL byte (base::check_path);
// StorageFailed "write temp: <os error>" when the temporary file cannot be locked or written,
// or "rename into place: <os error>" when it cannot be moved into place.
void write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// As write_file_atomically, but never replaces a file: when `path` exists by the time of the
// rename, nothing is written, the temporary file is removed and false is returned. For key files
// minted on first use, so that of two first uses racing the second keeps the first one's key.
bool create_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace fenra::keyring
