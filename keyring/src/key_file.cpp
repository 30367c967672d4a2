/*
 * Reads a key file of bounded size and creates a new one by handing both jobs to the detail
 * helpers; reading follows symbolic links, and creating never replaces a path that exists.
 */
#include "fenra/keyring/key_file.hpp"

#include <utility>

#include "file_util.hpp"

namespace fenra::keyring {

KeyFileContent read_key_file(const std::filesystem::path& path, std::size_t limit,
                             std::error_code& error) {
  detail::FileContent content =
      detail::read_regular_file(path, limit, detail::Links::Follow, error);
  return KeyFileContent{std::move(content.bytes), content.length};
}

std::error_code create_key_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes) {
  return detail::publish_new_file(path, bytes);
}

}  // namespace fenra::keyring
