// Small text and path helpers shared by every folder.
#pragma once

#include <string>
#include <vector>

namespace vd {

// Removes trailing '/' characters while more than one character remains.
std::string stripTrailingSlashes(std::string path);

// dir + "/" + name, without trailing '/' (at least one character is kept).
std::string pathJoin(const std::string& dir, const std::string& name);

// Everything before the last '/', or "/" when there is none or only a
// leading one.
std::string parentPath(const std::string& path);

// The one rule for client text (user names, session names, project names,
// ...) that becomes a single path component: the result never contains '/',
// NUL or control characters and is never "", "." or "..", so it cannot
// leave the directory it is joined to. Safe text is returned unchanged.
std::string safeFileName(const std::string& text);
bool isSafeFileName(const std::string& text);

// Relative path rule for client paths inside a session or the export
// directory: no component is "..", no empty path, no NUL. Leading '/' is
// allowed and ignored by callers that join it.
bool isSafeRelativePath(const std::string& path);

// The stricter rule for a name inside a session's disc tree (files and
// folders to make, store, link or remove): besides isSafeRelativePath, no
// component is "." and none is empty ("a//b", a trailing '/', or nothing
// but '/'), since such a name would stand for a folder above the file it
// seems to name (the data track itself for "."). Leading '/' characters
// are allowed and ignored, as callers join the name to the track. Returns
// nullptr for a good name, else the refusal: "file name contains /../",
// "file name contains /./", "file name contains //" or
// "file name ends with /".
const char* discPathRefusal(const std::string& path);

// stat() tests that follow links: something exists at the path / it is a
// directory.
bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);

// Splits at blanks and tabs, dropping empty words.
std::vector<std::string> splitWords(const std::string& line);

bool startsWith(const std::string& s, const std::string& prefix);
bool endsWith(const std::string& s, const std::string& suffix);
std::string trim(const std::string& s);  // spaces and tabs
// The value of one hexadecimal digit (either case); -1 for any other byte.
int hexDigitValue(char c);

}  // namespace vd
