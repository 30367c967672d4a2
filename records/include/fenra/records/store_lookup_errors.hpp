#pragma once

// Two small store errors: storing one chunk of a stream, and looking a key record up by its key
// id. Each carries its variant and fields; what() is the display text.

#include <cstdint>
#include <string>

#include "fenra/base/error.hpp"

namespace fenra::records {

class ChunkStoreError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    Mismatch,  // chunk_sha: the chunk's SHA-256 the stored bytes did not match
    Backend,   // the backend's text
  };

  static ChunkStoreError mismatch(std::string chunk_sha);
  static ChunkStoreError backend(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The chunk's SHA-256 for Mismatch, the backend's text for Backend.
  const std::string& detail() const noexcept { return detail_; }
  // `Mismatch { chunk_sha: "..." }`, `Backend("...")`; `alternate` puts each field on its own
  // line, indented four spaces, with a trailing comma.
  std::string debug_text(bool alternate = false) const;

 private:
  ChunkStoreError(Kind kind, std::string display, std::string detail);

  Kind kind_;
  std::string detail_;
};

class KeyLookupError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    KeyIdNotFound,  // "key_id not found: {key_id}"
    Backend,        // "backend: {text}"
  };

  static KeyLookupError key_id_not_found(std::string key_id);
  static KeyLookupError backend(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The key id for KeyIdNotFound, the backend's text for Backend.
  const std::string& detail() const noexcept { return detail_; }
  // `KeyIdNotFound("...")`, `Backend("...")`, plain or alternate.
  std::string debug_text(bool alternate = false) const;

 private:
  KeyLookupError(Kind kind, std::string display, std::string detail);

  Kind kind_;
  std::string detail_;
};

}  // namespace fenra::records
