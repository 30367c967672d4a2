#pragma once

// Key and seed files as the key stores handle their own, for code above the keyring that reads
// or creates one by path (the engine's seed files, the local signer's seeds).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace fenra::keyring {

struct KeyFileContent {
  // The content when the file holds at most the limit; otherwise empty.
  std::vector<std::uint8_t> bytes;
  // The file's length as far as it was learnt; above the limit it is only known to be above.
  std::uint64_t length = 0;
};

// Reads the regular file at `path` (a symbolic link is followed) without blocking and without
// reading more than `limit` + 1 bytes: a FIFO or device is refused before a byte is read
// (message() "not a regular file"), a directory gives EISDIR, a huge file costs no more memory
// than a valid one. On failure `error` is set (system category for operating-system errors)
// and the result is empty. Intermediate buffers are wiped; the caller wipes the result.
KeyFileContent read_key_file(const std::filesystem::path& path, std::size_t limit,
                             std::error_code& error);

// Publishes `bytes` as the new file `path`, mode 0600, never replacing anything there: written
// to a temporary file beside it and fsynced, then moved onto the name only while it is free.
// Gives file_exists when `path` exists (whatever it is); on every failure nothing is left
// behind, so a full disk never leaves a partial key.
std::error_code create_key_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes);

}  // namespace fenra::keyring
