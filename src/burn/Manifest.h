// The manifest of a data disc: a file SHA256SUMS in the disc's root that
// lists every other file's SHA-256 in the form `sha256sum -c` reads, so
// that the disc can prove its contents on any machine long after the
// spool is gone. Names are the Rock Ridge names on the disc, relative to
// its root ("dir/file"), taken as bytes.
//
// The line form is sha256sum's: "<64 hex>  <name>\n". A name holding a
// backslash, a newline or a carriage return is written escaped ("\\" for
// a backslash, "\n", "\r") and its line starts with a backslash.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vd {

// The manifest's name in the disc's root.
inline constexpr const char* kManifestName = "SHA256SUMS";

// One manifest line for a digest (64 lower-case hex digits) and a name.
std::string manifestLine(const std::string& hexDigest, const std::string& name);

struct ManifestEntry {
  std::string digest;  // 64 lower-case hex digits
  std::string name;    // unescaped, relative to the disc's root
};

// Reads one line (without its line end) in sha256sum's form, also the
// binary marker "*" before the name and a leading "./"; nullopt for a line
// that is no digest line.
std::optional<ManifestEntry> parseManifestLine(const std::string& line);

// The SHA-256 of a text, or of a file read once in pieces (nullopt when it
// cannot be read), as 64 lower-case hex digits.
std::string sha256Hex(const std::string& data);
std::optional<std::string> sha256OfFile(const std::string& path);

// What the manifest of a tree holds and costs.
struct ManifestResult {
  std::string text;       // the manifest's lines, sorted by name
  std::string digest;     // the SHA-256 of text
  long long files = 0;
  long long bytes = 0;    // read and hashed
};

// Builds the manifest of the files below the given roots, which the image
// merges into its root in this order (symbolic links followed, as the
// image follows them; a directory reached twice along one path is not
// entered again). Each file is read once. Throws an Exception when a file
// cannot be read, or when a root already holds a file named
// kManifestName. `cancelled` is asked between files.
ManifestResult buildManifest(const std::vector<std::string>& roots,
                             const std::function<bool()>& cancelled = {});

}  // namespace vd
