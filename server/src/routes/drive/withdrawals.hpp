#pragma once

// Whether a file row stands withdrawn, worked out again at read time from the stored
// `withdraws` rows that name it: each is re-admitted under the rules now in force, never taken
// from a stored verdict. Blocks on the directory; the caller's thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::drive {

struct Withdrawal {
  std::optional<std::string> withdrawn_by;  // the standing withdraws row; none: not withdrawn
};

// The withdrawal of `attestation_id`, or the failure's text: "composers naming {id}: {error}"
// when the referencing rows cannot be read, "re-derive {withdraws id}: {error}" when a
// withdrawal's admission fails other than by not being admitted.
std::variant<Withdrawal, std::string> rederive_withdrawals(
    const fenra::federation::FederationDirectory& directory, std::string_view attestation_id);

}  // namespace fenra::server::routes::drive
