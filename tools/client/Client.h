// The commands of vidivovad-burn on top of a Connection: login, uploads,
// the job loop with its status line, answers and cancel, the image
// transfer.
#pragma once

#include "Args.h"

namespace vdc {

// Runs the parsed command; returns the exit code.
int run(const Options& o);

}  // namespace vdc
