// MD5 of a text, as 32 lower-case hexadecimal digits: what some servers put
// into the names they make for indexes (schema.h). Not for security.
#pragma once

#include <string>
#include <string_view>

namespace qel::db {

std::string Md5Hex(std::string_view text);

}  // namespace qel::db
