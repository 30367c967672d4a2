#pragma once

// The one rule for outside text that becomes part of a file-system path. Identifiers that name a
// file inside a directory the node owns (key aliases, key ids, user ids, file names) must be a
// single harmless component; whole paths given by callers must at least reach the system call
// intact, since the C calls stop at the first NUL byte and would silently act on a shorter path.
//
// Both checks throw PathRuleError, whose what() names the argument and shows the value escaped.
// Callers with an error type of their own (the keyring's KeyringError, the bindings' ValueError)
// convert it at their boundary; the text stays the same.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::base {

class PathRuleError : public Error {
 public:
  enum class Kind : std::uint8_t {
    Empty,      // "<argument> must not be empty"
    DotName,    // "<argument> must not be \".\" or \"..\""
    Separator,  // "<argument> must not hold a path separator ('/' or '\\'): \"<value>\""
    Nul,        // "<argument> must not hold a NUL byte: \"<value>\""
    Control,    // "<argument> must not hold a control character: \"<value>\""
  };

  PathRuleError(Kind kind, std::string_view argument, std::string_view value);

  Kind kind() const noexcept { return kind_; }
  const std::string& argument() const noexcept { return argument_; }

 private:
  Kind kind_;
  std::string argument_;
};

// Refuses a value that cannot be one file name inside a directory: empty, "." or "..", holding
// '/' or '\' (the latter is a separator on other systems and in paths copied from them), a NUL
// byte, or a control character (U+0000..U+001F, U+007F, and U+0080..U+009F in their UTF-8 form).
// A NUL is reported before anything else. Dots inside a name ("a..b", ".hidden") are fine, and
// so is any other byte, invalid UTF-8 included.
void check_path_component(std::string_view argument_name, std::string_view value);

// Refuses a path holding a NUL byte. Nothing else is judged: an empty path (the working
// directory), separators, ".." and control characters are the caller's business.
void check_path(std::string_view argument_name, std::string_view value);

// The value as the texts above show it: between nothing (the caller adds the quotes), '"' and '\'
// escaped as \" and \\, every control character and every byte that is not part of valid UTF-8
// as \xHH (lower-case hex, one escape per byte: NUL is \x00, U+0085 is \xc2\x85); every other
// character copied.
std::string escape_path_text(std::string_view value);

}  // namespace fenra::base
