#pragma once
// JSON Schema validation of one document, drafts 4, 6, 7, 2019-09 and 2020-12.

#include <optional>
#include <string>
#include <vector>

namespace fenra::base::json {

class Value;

// Checks `instance` against `schema`. The draft is the one the schema's "$schema" names (either
// URL scheme, with or without a trailing "#"); a schema that is not an object, has no "$schema"
// or one that is not text is read as draft 2020-12. None when the instance is valid; otherwise
// every violation's text, in the order found. A schema that does not compile (a keyword of the
// wrong form, an invalid regular expression, a reference that resolves nowhere, a "$schema"
// naming an unknown meta-schema) gives the single text "schema compile error: {cause}". The
// schema is compiled afresh on every call.
std::optional<std::vector<std::string>> validate_json_schema(const Value& schema,
                                                             const Value& instance);

}  // namespace fenra::base::json
