#pragma once

// The fold behind resolve_content_class_flag, apart from its reads: each emitter's latest
// unexpired `scores` row on exactly `dimension` stands; `conferred` is asked, in emitter key
// order, for each emitter whose standing row is a withdrawal (`withdrawn` the JSON true) and
// decides whether that withdrawal counts. The latest counted withdrawal clears every marking
// asserted at or before it. An exception from `conferred` ends the fold unchanged.

#include <functional>
#include <span>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/content_class_flag.hpp"

namespace fenra::federation::consent {

records::ContentClassFlag fold_content_class_flag(
    std::span<const records::Attestation> rows, std::string_view dimension,
    const base::Instant& now, const std::function<bool(std::string_view emitter)>& conferred);

}  // namespace fenra::federation::consent
