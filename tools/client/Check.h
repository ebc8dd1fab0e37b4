// vidivovad-burn check PATH: checks a disc long after it was written,
// without the station. PATH is a mounted disc (a folder), a device or an
// ISO image file; the disc's SHA256SUMS is checked file by file, and for a
// device or image also the MD5 implanted in it (checkisomd5, when
// installed). Prints a line per damaged or missing file and a summary;
// exit 0 only when everything matches.
#pragma once

#include "Args.h"

namespace vdc {

int runCheck(const Options& o);

}  // namespace vdc
