#pragma once

// The value that a value's RFC 8785 bytes read back as, made from the value itself: for a writer
// that has just made those bytes and would otherwise read them again to get that value.

#include "fenra/base/json/value.hpp"

namespace fenra::base::json {

// Rewrites `value`, without writing its RFC 8785 bytes, into the value those bytes read back as
// through our reader: every object's members in RFC 8785 order, every number as its RFC 8785
// text; strings and literals stay. False when no such rewrite gives that value: an object repeats
// a key (the reader keeps one), containers nest past the reader's budget, or a number has no
// RFC 8785 form. On false `value` is valid but its member order and number texts are unspecified;
// a caller that needs it whole works on a copy. Strings are not checked for UTF-8 here.
bool jcs_read_back_in_place(Value& value);

}  // namespace fenra::base::json
