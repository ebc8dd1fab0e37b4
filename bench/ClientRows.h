// Rows of the shipped command-line client: the upload phase of
// vidivovad-burn (read from its --json result) beside the best protocol
// path measured in the same run, rounds alternated.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct ClientRowOptions {
  int port = 0;
  std::string work;       // a scratch directory
  std::string simdrive, farm, drive = "dvd0";
  std::string client;     // path of vidivovad-burn
  int files = 20000;      // small files of 4 KiB
  long bigMB = 1024;      // the one big file
  int rounds = 5;
};

struct ClientRow {
  std::string figure, daemon, limit, ratio, goal, verdict;
};

// Throws Failure when a run fails.
std::vector<ClientRow> clientRows(const ClientRowOptions& o);

}  // namespace bench
