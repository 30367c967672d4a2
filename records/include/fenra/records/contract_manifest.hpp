#pragma once

// The digest every built-in contract manifest is pinned by: the lower-case hexadecimal SHA-256
// of the manifest's RFC 8785 bytes. Two processors that hold the same digest read each other's
// records the same way without exchanging the manifests.

#include <string>
#include <string_view>

namespace fenra::base::json {
class Value;
}

namespace fenra::records {

// A built-in manifest holds only constants that always canonicalize; a failure is a broken
// invariant and is thrown as std::logic_error "{invariant}: jcs (rfc 8785): {cause}".
std::string contract_manifest_digest(const base::json::Value& manifest, std::string_view invariant);

}  // namespace fenra::records
