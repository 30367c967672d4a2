#pragma once

// Whether a subject stands flagged in a content-class dimension, and by whom.

#include <optional>
#include <string>
#include <vector>

namespace fenra::records {

struct ContentClassFlag {
  bool flagged = false;  // exactly when `emitters` is not empty
  // Emitters whose standing marking was asserted after the effective withdrawal (all standing
  // markings when there is none), in ascending byte order of key id.
  std::vector<std::string> emitters;
  // Emitters whose standing row is a withdrawal but who lack the content-classification
  // conferral, in ascending byte order of key id.
  std::vector<std::string> refused_withdrawers;
  std::optional<std::string> withdrawn_by;  // the emitter of the effective withdrawal

  bool operator==(const ContentClassFlag&) const = default;
};

}  // namespace fenra::records
