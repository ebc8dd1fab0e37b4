#include "ClientRows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Support.h"

namespace bench {

namespace {

std::string fixed(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Spread s;
  s.min = v.front();
  s.max = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

std::string spreadText(const Spread& s, int digits, const std::string& unit) {
  return fixed(s.min, digits) + " / " + fixed(s.median, digits) + " / " + fixed(s.max, digits) + " " + unit;
}

void finalOK(Protocol& c, const std::string& line) {
  Protocol::Reply r = c.command(line);
  if (r.final.rfind("OK", 0) != 0) throw Failure(line + ": " + r.final);
}

std::string data(size_t n, uint32_t seed) {
  std::string d(n, '\0');
  uint32_t x = seed;
  for (auto& ch : d) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return d;
}

std::string smallName(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "d%03d/f%05d", i / 100, i);
  return b;
}

// The upload seconds of one client run: `burn` with the laser off on the
// farm's writer, its --json result read for "uploadSeconds".
double clientUpload(const ClientRowOptions& o, const std::string& path) {
  const std::string out = capture({o.client, "-P", std::to_string(o.port), "burn", path, "--simulate",
                                   "--medium", "DVD+R", "--yes", "--json", "--close"});
  const std::string key = "\"uploadSeconds\":";
  const size_t at = out.find(key);
  if (at == std::string::npos) throw Failure("the client gave no upload time: " + out);
  const double s = std::atof(out.c_str() + at + key.size());
  if (s <= 0) throw Failure("the client gave an upload time of 0: " + out);
  return s;
}

// The best protocol path for many small files: every putFile with its data
// sent by one thread while this one reads the replies.
double pipelinedPutFiles(int port, int files, const std::string& body) {
  Protocol c(port);
  finalOK(c, "newSession benchpipe");
  const Clock::time_point t0 = Clock::now();
  std::thread sender([&] {
    std::string batch;
    for (int i = 0; i < files; ++i) {
      batch += "putFile " + smallName(i) + " " + std::to_string(body.size()) + " 644 1100000000\n" + body;
      if (batch.size() >= 256 * 1024 || i + 1 == files) {
        c.send(batch);
        batch.clear();
      }
    }
  });
  std::string bad;
  for (int i = 0; i < files; ++i) {
    Protocol::Reply r = c.readReply();
    if (r.final != "OK file stored" && bad.empty()) bad = r.final;
  }
  sender.join();
  const double t = secondsSince(t0);
  if (!bad.empty()) throw Failure("putFile refused: " + bad);
  finalOK(c, "closeSession");
  return t;
}

// The best protocol path for one big file: one putFile, the data behind it.
double singlePutFile(int port, long mb, const std::string& piece) {
  Protocol c(port);
  finalOK(c, "newSession benchbig");
  const Clock::time_point t0 = Clock::now();
  c.send("putFile big.bin " + std::to_string(mb * static_cast<long>(piece.size())) + " 644 1100000000\n");
  for (long i = 0; i < mb; ++i) c.send(piece);
  Protocol::Reply r = c.readReply();
  const double t = secondsSince(t0);
  if (r.final != "OK file stored") throw Failure("putFile refused: " + r.final);
  finalOK(c, "closeSession");
  return t;
}

// A row of the client's figure beside its limit, both measured in the
// same rounds; the goal is 0.9 of the limit's median.
ClientRow ratioRow(const std::string& what, int rounds, const std::vector<double>& mine,
                   const std::vector<double>& best, const std::string& unit, const std::string& limitName) {
  const Spread a = spread(mine), b = spread(best);
  ClientRow row;
  row.figure = what + ", min / median / max of " + std::to_string(rounds);
  row.daemon = spreadText(a, 0, unit);
  row.limit = spreadText(b, 0, unit) + " (" + limitName + ")";
  row.ratio = fixed(a.median / b.median, 2);
  row.goal = "≥ 0.9";
  row.verdict = a.median / b.median >= 0.9 ? "met" : "short";
  return row;
}

}  // namespace

std::vector<ClientRow> clientRows(const ClientRowOptions& o) {
  if (::access(o.client.c_str(), X_OK) != 0) throw Failure("the client is not built: " + o.client);
  // A fresh DVD+R for every run; the simulated writer reports no DVD as
  // blank, so the station appends, which the farm then writes. The disc an
  // earlier row wrote stays in the drive until it is taken out.
  if (run({o.simdrive, "--farm", o.farm, "eject", o.drive}) != 0 ||
      run({o.simdrive, "--farm", o.farm, "autoload", o.drive, "DVD+R"}) != 0 ||
      run({o.simdrive, "--farm", o.farm, "blank-append", "write"}) != 0)
    throw Failure("simdrive failed");
  std::vector<ClientRow> rows;

  // Many small files.
  const std::string small = makeTempDir(o.work, "client-small-");
  const std::string body = data(4096, 2463534242u);
  for (int i = 0; i < o.files; ++i) {
    const std::string p = small + "/" + smallName(i);
    if (i % 100 == 0) ::mkdir((small + "/" + smallName(i).substr(0, 4)).c_str(), 0755);
    writeFile(p, body);
  }
  std::vector<double> mine, best;
  for (int r = 0; r < o.rounds; ++r) {
    mine.push_back(o.files / clientUpload(o, small));
    best.push_back(o.files / pipelinedPutFiles(o.port, o.files, body));
  }
  removeTree(small);
  rows.push_back(ratioRow("vidivovad-burn: upload of " + std::to_string(o.files) + " files of 4 KiB", o.rounds,
                          mine, best, "files/s", "pipelined putFile"));

  // One big file.
  const std::string bigDir = makeTempDir(o.work, "client-big-");
  const std::string piece = data(1 << 20, 88172645u);
  {
    const std::string p = bigDir + "/big.bin";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure("cannot create " + p);
    for (long i = 0; i < o.bigMB; ++i)
      if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
        ::close(fd);
        throw Failure("cannot write " + p);
      }
    ::close(fd);
  }
  mine.clear();
  best.clear();
  const double bytes = static_cast<double>(o.bigMB) * static_cast<double>(piece.size());
  for (int r = 0; r < o.rounds; ++r) {
    mine.push_back(bytes / clientUpload(o, bigDir) / 1e6);
    best.push_back(bytes / singlePutFile(o.port, o.bigMB, piece) / 1e6);
  }
  removeTree(bigDir);
  rows.push_back(ratioRow("vidivovad-burn: upload of one " + std::to_string(o.bigMB) + " MiB file", o.rounds, mine,
                          best, "MB/s", "one putFile"));
  run({o.simdrive, "--farm", o.farm, "autoload", o.drive, "off"});
  run({o.simdrive, "--farm", o.farm, "blank-append", "refuse"});
  return rows;
}

}  // namespace bench
