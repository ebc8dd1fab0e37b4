// The status line on a terminal: how wide it may be, whether the terminal
// can erase to the end of the line, and the text cut to fit. Pure
// functions of their inputs, so that they can be tested in tables.
#pragma once

#include <string>

namespace vdc {

// Columns of the terminal: `ioctlColumns` when above 0 (TIOCGWINSZ), else
// $COLUMNS when it is a number, else 80.
int terminalColumns(int ioctlColumns, const char* columnsEnv);

// Whether "\033[K" may be sent: TERM is set and not "dumb".
bool canEraseLine(const char* term);

// `text` cut to at most `columns` - 1 columns (the last one stays free so
// that the terminal never wraps), counting a UTF-8 sequence as one column
// and never cutting one apart.
std::string fitWidth(const std::string& text, int columns);

// The status line for `columns`: as it is when it fits; a line of several
// writers ("a | b") that does not fit keeps of each writer its phase, its
// percentage and its time left, so that every writer stays in view; then
// fitWidth.
std::string statusForWidth(const std::string& text, int columns);

// The closing summary of a job, like wodim's: what was written, how long
// it took, the average rate, the writers and the verify result.
// `megabytes` < 0: unknown; `writers` "1" or "1, 2"; `verify` "" when the
// disc was not verified.
std::string summaryLine(double megabytes, double seconds, const std::string& writers,
                        const std::string& verify);

}  // namespace vdc
