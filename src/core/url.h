// URLs as error texts and the log may show them.
#pragma once

#include <string>
#include <string_view>

namespace core {

// url with the password of its user part replaced by "xxxxx" ("https://ann:xxxxx@host/"); any
// other text comes back unchanged. Works on the text itself, so that a URL too broken to parse
// is masked all the same.
std::string RedactURL(std::string_view url);

}  // namespace core
