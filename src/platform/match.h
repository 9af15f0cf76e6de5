// Name patterns and listing a folder by pattern.
//
// Pattern syntax:
//   *       any run of characters other than a separator
//   ?       any one character other than a separator
//   [abc]   one character of the class; [^a-z] negated; ranges lo-hi
//   \c      (posix style only) the character c itself; in windows style '\' is a separator
// The match is on the whole name and is case-sensitive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"

namespace platform {

// True when `name` matches `pattern`. A malformed class (unclosed "[", empty "[]",
// a range without its end) gives the error "syntax error in pattern".
Result<bool> Match(std::string_view pattern, std::string_view name,
                   path::Style style = path::Style::native);

// True when the pattern holds '*', '?' or '[' (and, in posix style, '\').
bool HasMeta(std::string_view pattern, path::Style style = path::Style::native);

// The paths that match `pattern`, in byte order of names. The last element is matched against
// the names in its folder; a folder part holding wildcards is expanded first in the same way.
// A missing or unreadable folder gives no matches and no error. The error "syntax error in
// pattern" arises only while a name is compared with a malformed part. Uses the host's style.
Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace platform
