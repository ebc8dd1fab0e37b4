// The pure pieces of the configuration file syntax, shared by the reader of
// the configuration files and the session info reader.
#pragma once

#include <string>

namespace vd {

// Splits one line into key and value. A line whose first character is '#'
// is a comment (both empty). Leading blanks and tabs are skipped; the key
// runs up to a blank, tab, '=', newline or the end; any run of blanks, tabs
// and '=' follows; the value is the rest up to the newline without trailing
// blanks and tabs.
void splitConfigLine(const std::string& line, std::string& key, std::string& value);

// The C library's base-10 conversion of the whole text (leading white space
// and a sign allowed, "" gives 0). Throws "invalid integer value" when
// characters remain after the number.
long parseDecimalValue(const std::string& text);

// Case-insensitive equality of two keys.
bool sameKey(const std::string& a, const std::string& b);

}  // namespace vd
