// vd-bench: every figure of the daemon beside its limit measured in the
// same run on the same machine, printed as one Markdown table.
//
// The daemon is already running (bench/launch.py starts it with a virtual
// drive farm); this program only speaks to it over 127.0.0.1 and measures
// the limits itself: an in-process reply server, a plain TCP copy into a
// file, a file-creating loop, genisoimage into a pipe, the simulator
// pipeline started by hand, nginx serving a saved copy of the page, and an
// empty function call.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "ClientRows.h"
#include "Support.h"
#include "runtime/Log.h"

using namespace bench;

namespace {

// parse() fills this once and the steps then only read it. The port, pid, spool, work, simdrive
// and farm values have to come from the command line: parse() ends the program when one of them is
// still zero or empty. The other members keep the defaults below unless an option replaces them.
struct Options {
  int port = 0;
  pid_t pid = 0;
  std::string spool, work, simdrive, farm, drive = "dvd0";
  bool smoke = false;
  long uploadMB = 1024;
  int files = 20000;
  int idle = 1000;
  double loadSeconds = 2.0;
  std::string out;
  // parse() stores the list with a comma at both ends, and main() searches for ",name,". So
  // "--only browser-upload" becomes ",browser-upload,", in which ",upload," is not found, and the
  // upload step stays out.
  std::string only;  // comma-separated step names; empty: every step
};

// One line of the table. A row without a figure is a failed measurement.
struct Row {
  std::string figure;
  std::string daemon;
  std::string limit = "—";
  std::string ratio = "—";
  std::string goal = "—";
  std::string verdict;  // "met", "short" or empty where no goal applies
  bool optional = false;
};

// add() appends here in the order in which the steps finish. table() reads the rows without the
// lock, which holds because it runs after the last step and the threads started inside the steps
// add no rows.
std::vector<Row> rows;
std::mutex rowsLock;

std::string num(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// Times under 10 ms get three decimals and longer ones a single decimal: 0.0004567 s becomes
// "0.457 ms", 0.0123 s becomes "12.3 ms".
std::string ms(double seconds) { return num(seconds * 1000, seconds < 0.01 ? 3 : 1) + " ms"; }

// The row goes to standard error at once as progress, so standard output carries nothing but the
// finished table. The printing has to come before the move, which empties r.
void add(Row r) {
  std::cerr << "  " << r.figure << ": " << r.daemon << " | " << r.limit << " | " << r.ratio << "\n";
  std::lock_guard<std::mutex> g(rowsLock);
  rows.push_back(std::move(r));
}

// Only the start of the final line is compared, so "OK file stored" passes as well as a bare "OK".
// The Failure thrown otherwise ends the step, and main() turns it into a FAILED row.
void ok(Protocol& c, const std::string& line) {
  Protocol::Reply r = c.command(line);
  if (r.final.rfind("OK", 0) != 0) throw Failure(line + ": " + r.final);
}

// ------------------------------------------------------------------ replies

// Serves one connection: every request line gets the same reply bytes in
// one write, with TCP_NODELAY — what a reply costs on this loopback.
void replyServer(Fd listener, std::string reply) {
  Fd c(::accept(listener.get(), nullptr, nullptr));
  if (!c) return;
  int on = 1;
  ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Reader r(c.get());
  // The loop has no exit of its own: r.line() throws at the end of the stream, when the client has
  // closed its side. The Failure must be caught here, because an exception leaving a std::thread
  // ends the whole process.
  try {
    for (;;) {
      r.line();
      sendAll(c.get(), reply);
    }
  } catch (const Failure&) {
  }
}

// Times whole requests, from sending the line to reading the final line of the reply. At least 20
// are made if count allows it, whatever they cost; after that the budget in seconds also ends the
// loop. With a count of 2000, a budget of 15 and 10 ms a request, about 1500 samples come back. A
// null last means the caller does not want the reply.
std::vector<double> timeRequests(Protocol& c, const std::string& line, int count, double budget,
                                 Protocol::Reply* last) {
  std::vector<double> t;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count && (i < 20 || secondsSince(start) < budget); ++i) {
    Clock::time_point t0 = Clock::now();
    Protocol::Reply r = c.command(line);
    t.push_back(secondsSince(t0));
    if (r.final.rfind("OK", 0) != 0) throw Failure(line + ": " + r.final);
    if (last) *last = std::move(r);
  }
  return t;
}

// For each command the daemon is timed first, and its last reply then becomes the text that
// replyServer() sends back. Both sides therefore carry the same lines, and the limit is measured
// with as many requests as the daemon answered.
void replies(const Options& o) {
  Protocol c(o.port);
  ok(c, "newSession latency");
  {
    // A second session of the same user, so that listSessions has lines.
    Protocol other(o.port);
    ok(other, "newSession latency2");
    ok(other, "closeSession");
  }
  const int count = o.smoke ? 40 : 2000;
  const double budget = o.smoke ? 3 : 15;
  for (const std::string line : {"openSession latency", "listSessions"}) {
    Protocol::Reply shape;
    std::vector<double> d = timeRequests(c, line, count, budget, &shape);
    if (shape.lines.empty()) throw Failure(line + " gave a one-line reply");
    std::string bytes;
    for (const auto& l : shape.lines) bytes += l + "\n";
    bytes += shape.final + "\n";

    int port = 0;
    Fd l = listenLoopback(port);
    // The thread takes over the listening socket and gets its own copy of the reply. The socket
    // already listens at this point, so the connect below succeeds even if the thread has not yet
    // reached accept().
    std::thread server(replyServer, std::move(l), bytes);
    std::vector<double> lim;
    {
      // The connection lives only in this inner block. It has to be closed before server.join(),
      // since the server thread leaves its loop only at the end of the stream and the join would
      // otherwise wait forever.
      Fd s = connectLoopback(port);
      Reader r(s.get());
      for (size_t i = 0; i < d.size(); ++i) {
        Clock::time_point t0 = Clock::now();
        sendAll(s.get(), line + "\n");
        // The loop header does all the reading: lines are taken until isFinal() accepts one, so
        // the sample covers the complete reply.
        for (std::string got = r.line(); !isFinal(got); got = r.line()) {
        }
        lim.push_back(secondsSince(t0));
      }
    }
    server.join();
    // quantile() sorts the samples in place, so their order in time is lost from here on.
    double p50 = quantile(d, 0.5), p99 = quantile(d, 0.99);
    double l50 = quantile(lim, 0.5), l99 = quantile(lim, 0.99);
    Row row;
    row.figure = "reply of " + std::to_string(shape.lines.size() + 1) + " lines (" +
                 line.substr(0, line.find(' ')) + "), p50 / p99";
    row.daemon = ms(p50) + " / " + ms(p99);
    row.limit = ms(l50) + " / " + ms(l99) + " (one write, no delay)";
    // For times the ratio is limit over daemon, so that 1 still means "as fast as the limit": 0.05
    // ms against 0.2 ms gives 0.250. The verdict does not use it; it tests the daemon's p99
    // against a fixed 1 ms.
    row.ratio = num(l99 / p99, 3);
    row.goal = "p99 ≤ 1 ms";
    row.verdict = p99 <= 0.001 ? "met" : "short";
    add(row);
  }
}

// ------------------------------------------------------------------ upload

const size_t kPiece = 1 << 20;

// A xorshift generator with a fixed start value, of which the low byte is kept each time, so every
// call gives the same bytes. The start value must not be 0, because shifts and XORs of 0 stay 0
// and the data would be all zero bytes.
std::string pieceData() {
  std::string d(kPiece, '\0');
  uint32_t x = 2463534242u;
  for (auto& ch : d) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return d;
}

// Bytes per second of a plain loopback TCP copy into a file.
double tcpCopy(const std::string& piece, long pieces, const std::string& target) {
  int port = 0;
  Fd l = listenLoopback(port);
  // Set only when the receiver has counted exactly the expected bytes. A failed accept or open, or
  // a short write, makes the thread return early and leaves it false, which is reported after the
  // join.
  std::atomic<bool> good{false};
  std::thread sink([&] {
    Fd c(::accept(l.get(), nullptr, nullptr));
    Fd f(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!c || !f) return;
    std::vector<char> buf(kPiece);
    long total = 0;
    for (;;) {
      ssize_t n = ::recv(c.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (::write(f.get(), buf.data(), static_cast<size_t>(n)) != n) return;
      total += n;
    }
    good = total == pieces * static_cast<long>(piece.size());
  });
  Clock::time_point t0 = Clock::now();
  {
    // Closing this socket at the end of the block is what makes recv() return 0 and lets the sink
    // thread finish. The clock is read after the join, so the time covers the receiver's last
    // write and not just the filling of the socket buffers.
    Fd s = connectLoopback(port);
    for (long i = 0; i < pieces; ++i) sendAll(s.get(), piece);
  }
  sink.join();
  double t = secondsSince(t0);
  ::unlink(target.c_str());
  if (!good) throw Failure("TCP copy lost bytes");
  return static_cast<double>(pieces) * static_cast<double>(piece.size()) / t;
}

// It stays 0 until upload() has completed its transfer. main() tests for 0 before the steps that
// need the uploaded session or divide by this rate.
double uploadRate = 0;  // bytes/s of the protocol upload, for the browser row

// Leaves the session open on the caller's connection, because createImage() carries on with it.
// The rate is stored before the TCP copy is measured, so a failure of that copy costs this row but
// not the later steps that build on the upload.
void upload(Protocol& c, const Options& o) {
  const std::string piece = pieceData();
  ok(c, "newSession big");
  ok(c, "putFileStart big.bin");
  Clock::time_point t0 = Clock::now();
  const std::string head = "putFileContinue " + std::to_string(piece.size()) + "\n";
  for (long i = 0; i < o.uploadMB; ++i) {
    // Each piece waits for its reply before the next is sent, so the figure includes one round
    // trip per MiB, and a refusal is noticed at the piece that caused it.
    c.send(head, piece);
    Protocol::Reply r = c.readReply();
    if (r.final != "OK file continued") throw Failure("upload refused: " + r.final);
  }
  ok(c, "putFileEnd 644 0");
  double t = secondsSince(t0);
  // Sizes are given in MiB, but the table shows units of 1e6 bytes: 1024 MiB in 2 s is 536870912
  // bytes/s, printed as "537 MB/s".
  uploadRate = static_cast<double>(o.uploadMB) * kPiece / t;
  double limit = tcpCopy(piece, o.uploadMB, o.work + "/tcp-copy.bin");
  Row row;
  row.figure = "upload of one " + std::to_string(o.uploadMB) + " MiB file";
  row.daemon = num(uploadRate / 1e6, 0) + " MB/s";
  row.limit = num(limit / 1e6, 0) + " MB/s (TCP copy into a file)";
  row.ratio = num(uploadRate / limit, 2);
  row.goal = "≥ 0.85";
  row.verdict = uploadRate / limit >= 0.85 ? "met" : "short";
  add(row);
}

// ------------------------------------------------------------------ small files

std::string smallName(int i) {
  char b[32];
  // A directory holds 100 files, so 250 gives "d002/f00250". createLoop() takes the first four
  // characters as the directory name, which fits as long as i stays below 100000.
  std::snprintf(b, sizeof b, "d%03d/f%05d", i / 100, i);
  return b;
}

// Sent with each putFile and also set by createLoop(), so that both sides do the work of setting a
// file time.
const long kMtime = 1100000000;

// Files per second of a loop creating the same files with mode and times.
double createLoop(const Options& o, const std::string& data) {
  std::string root = makeTempDir(o.work, "files-");
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < o.files; ++i) {
    // Files come in ascending order, so the first file of each hundred (0, 100, 200) is the moment
    // to make its directory. These mkdir calls are inside the timed part.
    if (i % 100 == 0) {
      std::string d = root + "/" + smallName(i).substr(0, 4);
      if (::mkdir(d.c_str(), 0755) != 0) throw Failure("mkdir " + d);
    }
    std::string p = root + "/" + smallName(i);
    Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!f || ::write(f.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      throw Failure("cannot create " + p);
    ::fchmod(f.get(), 0644);
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::futimens(f.get(), times);
  }
  // The clock stops before the tree is removed, so the cleanup is not part of the limit.
  double t = secondsSince(t0);
  removeTree(root);
  return o.files / t;
}

// Sends one file and waits for its reply before the next, so the rate contains a round trip per
// file. That differs from pipelinedPutFiles() in ClientRows.cpp, which sends on without waiting.
void smallFiles(const Options& o) {
  const std::string data = pieceData().substr(0, 4096);
  Protocol c(o.port);
  ok(c, "newSession small");
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < o.files; ++i) {
    // The 4096 in the command has to match the length of data, cut to that size above: it tells
    // the daemon how many bytes belong to the file before the next command begins.
    c.send("putFile " + smallName(i) + " 4096 644 " + std::to_string(kMtime) + "\n", data);
    Protocol::Reply r = c.readReply();
    if (r.final != "OK file stored") throw Failure("putFile refused: " + r.final);
  }
  double rate = o.files / secondsSince(t0);
  ok(c, "closeSession");
  double limit = createLoop(o, data);
  Row row;
  row.figure = std::to_string(o.files) + " files of 4 KiB";
  row.daemon = num(rate, 0) + " files/s";
  row.limit = num(limit, 0) + " files/s (loop creating them)";
  row.ratio = num(rate / limit, 2);
  row.goal = "≥ 0.8";
  row.verdict = rate / limit >= 0.8 ? "met" : "short";
  add(row);
}

// ------------------------------------------------------------------ image

// The directory below the spool that holds the file (the session's tree).
std::string findParentOf(const std::string& dir, const std::string& name, int depth) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return "";
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st;
    // lstat() does not follow symbolic links, so a link is neither taken for the file nor entered
    // as a directory. An entry that disappears between readdir() and this call is passed over.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (n == name && S_ISREG(st.st_mode)) return dir;
    if (S_ISDIR(st.st_mode)) subdirs.push_back(p);
  }
  // The files of a directory are looked at before any of its subdirectories is entered. With the
  // depth of 4 given by createImage() the search covers the spool itself and four levels below it.
  if (depth > 0)
    for (const auto& s : subdirs) {
      std::string found = findParentOf(s, name, depth - 1);
      if (!found.empty()) return found;
    }
  return "";
}

// Bytes per second of genisoimage writing the tree into a pipe.
double genisoimageRate(const std::string& tree, long& bytes) {
  std::string tool = findProgram("genisoimage");
  if (tool.empty()) throw Failure("genisoimage is not installed");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw Failure("pipe");
  Fd rd(p[0]), wr(p[1]);
  Clock::time_point t0 = Clock::now();
  Child c({tool, "-quiet", "-r", tree}, nullptr, "", wr.get());
  // Closes this process's copy of the write end, leaving only the child's. Were it kept open,
  // read() would never report the end of the pipe and the loop below would hang.
  wr = Fd();
  std::vector<char> buf(1 << 20);
  bytes = 0;
  for (ssize_t n; (n = ::read(rd.get(), buf.data(), buf.size())) > 0;) bytes += n;
  // The wait comes after the pipe has been drained. In the other order genisoimage would block on
  // a full pipe while this process waited for it to exit.
  if (c.wait() != 0) throw Failure("genisoimage failed");
  return static_cast<double>(bytes) / secondsSince(t0);
}

// Runs genisoimage over the session's tree in the spool first, then asks the daemon for an image
// of the same tree and counts the sectors it sends. Needs the connection on which upload() left
// its session open.
void createImage(Protocol& c, const Options& o) {
  std::string tree = findParentOf(o.spool, "big.bin", 4);
  if (tree.empty()) throw Failure("the uploaded file is not in the spool");
  long isoBytes = 0;
  double limit = genisoimageRate(tree, isoBytes);
  Clock::time_point t0 = Clock::now();
  c.send("createImage\n");
  long sectors = 0;
  for (;;) {
    std::string l = c.reader().line();
    // A line starting with "701 " is followed by 2048 raw bytes. They must be skipped by count,
    // since binary data can contain newlines and would otherwise be read as reply lines.
    if (l.rfind("701 ", 0) == 0) {
      c.reader().skip(2048);
      ++sectors;
    } else if (isFinal(l)) {
      if (l.rfind("OK", 0) != 0) throw Failure("createImage: " + l);
      break;
    }
  }
  double rate = static_cast<double>(sectors) * 2048 / secondsSince(t0);
  // An image has to be at least as large as the file in it: for 8 MiB that is 8388608 / 2048 =
  // 4096 sectors. Fewer means the rate was measured on incomplete output.
  if (sectors * 2048 < o.uploadMB * static_cast<long>(kPiece))
    throw Failure("createImage sent fewer sectors than the tree holds");
  Row row;
  row.figure = "createImage of a " + std::to_string(o.uploadMB) + " MiB tree";
  row.daemon = num(rate / 1e6, 0) + " MB/s";
  row.limit = num(limit / 1e6, 0) + " MB/s (genisoimage into a pipe)";
  row.ratio = num(rate / limit, 2);
  row.goal = "≥ 1.0";
  // The test is slightly below the goal so that a ratio which the table rounds to 1.00, such as
  // 0.997, counts as met.
  row.verdict = rate / limit >= 0.995 ? "met" : "short";
  add(row);
}

// ------------------------------------------------------------------ burn

std::string argvOf(const std::string& file, std::vector<std::string>& out) {
  // The /proc files read this way end each entry with a zero byte, so "a", 0, "b", 0 gives two
  // entries. Empty entries are kept, and text after the last zero byte is not added to out.
  std::string raw = readFile(file);
  out.clear();
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i)
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  return raw;
}

// Linux lists children per thread, so the children file of each task is read, not just that of the
// main thread. A child is added before its own descendants; a depth of 3 gives the direct children
// and three generations below them.
void childrenOf(pid_t pid, std::vector<pid_t>& out, int depth) {
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(task.c_str()), ::closedir);
  if (!d) return;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in;
    try {
      in.str(readFile(task + "/" + e->d_name + "/children"));
    } catch (const Failure&) {
      // A thread can end between the directory listing and the read; the remaining threads are
      // still searched.
      continue;
    }
    for (pid_t c; in >> c;) {
      out.push_back(c);
      if (depth > 0) childrenOf(c, out, depth - 1);
    }
  }
}

// What the daemon started for writing: program, arguments, environment
// and working directory, caught from /proc while it runs.
struct Captured {
  std::vector<std::string> argv, env;
  std::string cwd;
};

// Times burnSession while a second thread looks through /proc for the growisofs process the daemon
// starts. The same program is then run directly with the captured arguments, environment and
// working directory on another blank disc, so the difference between the two times is what the
// daemon adds.
void burn(Protocol& c, const Options& o) {
  auto sim = [&](std::vector<std::string> args) {
    // Kept for the message, because after the insert below the first argument is the simdrive
    // path.
    const std::string what = args.front();
    args.insert(args.begin(), {o.simdrive, "--farm", o.farm});
    if (run(args) != 0) throw Failure("simdrive " + what + " failed");
  };
  // The farm puts a blank disc into the drive whenever its tray opens, so
  // that no human's time for changing the disc is part of the figure.
  sim({"blank-append", "write"});
  sim({"autoload", o.drive, "DVD-R"});
  sim({"eject", o.drive});
  // createImage ended the session: the burn opens it again.
  ok(c, "openSession big");
  ok(c, "setMedium DVD-R");

  std::atomic<bool> done{false};
  std::optional<Captured> seen;
  std::mutex seenLock;
  // Looks again after a pause of half a millisecond, so that a short-lived process is not missed.
  // The thread uses locals of this function by reference and therefore has to be joined before the
  // function is left.
  std::thread watch([&] {
    while (!done) {
      std::vector<pid_t> kids;
      childrenOf(o.pid, kids, 3);
      for (pid_t k : kids) {
        std::string dir = "/proc/" + std::to_string(k);
        Captured cap;
        try {
          argvOf(dir + "/cmdline", cap.argv);
          // A process that has exited but is not yet reaped shows an empty command line and is
          // skipped. Only the program name is compared, so a process that merely has growisofs
          // among its arguments does not match.
          if (cap.argv.empty() || cap.argv[0].find("growisofs") == std::string::npos) continue;
          argvOf(dir + "/environ", cap.env);
          char buf[4096];
          // readlink() adds no terminating zero, so the length it returns decides how much of the
          // buffer is used.
          ssize_t n = ::readlink((dir + "/cwd").c_str(), buf, sizeof buf - 1);
          if (n > 0) cap.cwd.assign(buf, static_cast<size_t>(n));
        } catch (const Failure&) {
          continue;
        }
        std::lock_guard<std::mutex> g(seenLock);
        if (!seen) seen = cap;
      }
      ::usleep(500);
    }
  });
  Clock::time_point t0 = Clock::now();
  std::string final;
  try {
    c.send("burnSession\n");
    for (;;) {
      std::string l = c.reader().line();
      if (isFinal(l)) {
        final = l;
        break;
      }
    }
  } catch (...) {
    // Destroying a thread that is still joinable ends the process, so the watcher is stopped and
    // joined before the exception travels on to main().
    done = true;
    watch.join();
    throw;
  }
  double daemonTime = secondsSince(t0);
  done = true;
  // After the join nothing else touches seen, which is why the code below reads it without the
  // lock.
  watch.join();
  if (final != "OK cdrecord success") throw Failure("burnSession: " + final);
  if (!seen) throw Failure("the writing program was not seen among the daemon's children");
  // The daemon's disc is gone at its eject (the farm loads a blank one);
  // the run by hand must write at least the tree, as the daemon did.
  auto discBytes = [&] {
    // simdrive prints the path of the image; the line end has to go, or stat() would look for a
    // file with a newline in its name.
    std::string image = capture({o.simdrive, "--farm", o.farm, "image", o.drive});
    while (!image.empty() && (image.back() == '\n' || image.back() == ' ')) image.pop_back();
    struct stat st;
    if (::stat(image.c_str(), &st) != 0) throw Failure("no disc image " + image);
    return static_cast<long>(st.st_size);
  };

  // The autoload setting is still in force, so this eject brings in a fresh blank disc. It happens
  // before the clock is restarted.
  sim({"eject", o.drive});
  t0 = Clock::now();
  int status = run(seen->argv, &seen->env, seen->cwd);
  double handTime = secondsSince(t0);
  if (status != 0) throw Failure("the pipeline by hand failed with status " + std::to_string(status));
  if (discBytes() < o.uploadMB * static_cast<long>(kPiece))
    throw Failure("the pipeline by hand wrote less than the tree");
  Row row;
  row.figure = "burn of a " + std::to_string(o.uploadMB) + " MiB DVD-R at instant pace";
  row.daemon = num(daemonTime, 2) + " s";
  row.limit = num(handTime, 2) + " s (the same growisofs pipeline by hand)";
  // Hand time over daemon time: 10 s by hand and 11 s through the daemon give 0.91, which meets
  // the goal.
  row.ratio = num(handTime / daemonTime, 2);
  row.goal = "≥ 0.85";
  row.verdict = handTime / daemonTime >= 0.85 ? "met" : "short";
  add(row);
}

// ------------------------------------------------------------------ status page

// Completed requests per second with `connections` clients, each sending
// one request per connection and reading the reply to its end.
double httpLoad(int port, int connections, double seconds, const std::string& target, long& failures) {
  std::atomic<long> good{0}, bad{0};
  Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(seconds));
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<std::thread> threads;
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] {
      std::vector<char> buf(1 << 16);
      // The deadline is tested only between requests, so one already begun is finished. The rate
      // is divided by the time really elapsed up to the last join, not by the requested seconds.
      while (Clock::now() < deadline) {
        try {
          Fd s = connectLoopback(port);
          sendAll(s.get(), req);
          std::string head;
          // The reply is read to the end of the stream but only its beginning is kept: the status
          // test needs 12 characters, and gathering at least 16 covers a status line split over
          // several reads.
          for (ssize_t n; (n = ::recv(s.get(), buf.data(), buf.size(), 0)) > 0;)
            if (head.size() < 16) head.append(buf.data(), static_cast<size_t>(n));
          if (head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0)
            ++good;
          else
            ++bad;
        } catch (const Failure&) {
          ++bad;
        }
      }
    });
  for (auto& t : threads) t.join();
  failures = bad;
  // Throwing here also keeps a rate of 0 from reaching statusPage(), which divides by the one
  // measured for nginx.
  if (good == 0) throw Failure("no request to port " + std::to_string(port) + " succeeded");
  return static_cast<double>(good) / secondsSince(t0);
}

// nginx on a free loopback port serving one saved file, as a child with a
// configuration of its own in a temporary directory.
class Nginx {
 public:
  Nginx(const std::string& program, const std::string& work, const std::string& page) {
    dir_ = makeTempDir(work, "nginx-");
    ::chmod(dir_.c_str(), 0755);
    ::mkdir((dir_ + "/www").c_str(), 0755);
    writeFile(dir_ + "/www/status.html", page);
    port_ = freePort();
    // With "daemon off" nginx stays the direct child of this program, so the signal and the wait
    // in the destructor reach the right process.
    std::string conf = "daemon off;\nmaster_process on;\nworker_processes auto;\n";
    // Started as root, nginx would by default hand its workers to a less privileged user, who may
    // be unable to reach files below the work directory.
    if (::geteuid() == 0) conf += "user root root;\n";
    conf += "pid " + dir_ + "/nginx.pid;\nerror_log " + dir_ + "/error.log;\n";
    conf += "events { worker_connections 4096; }\n";
    conf += "http {\n  access_log off;\n  keepalive_timeout 0;\n  types { text/html html; }\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + t + "_temp_path " + dir_ + "/" + t + ";\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + dir_ +
            "/www;\n  }\n}\n";
    writeFile(dir_ + "/nginx.conf", conf);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{program, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"});
    // Up to 200 tries with 25 ms between them, so about 5 s plus the requests themselves. If the
    // constructor throws, ~Nginx() does not run, but the finished member child_ is still
    // destroyed, which kills and reaps the process.
    for (int i = 0; i < 200; ++i) {
      try {
        if (http(port_, "GET", "/status.html").status == 200) return;
      } catch (const Failure&) {
      }
      ::usleep(25000);
    }
    throw Failure("nginx did not come up");
  }
  ~Nginx() {
    if (child_) {
      // nginx is stopped and reaped before its directory goes, since it still has files open
      // there.
      child_->terminate(SIGTERM);
      child_->wait();
    }
    removeTree(dir_);
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// The page is fetched from the daemon once and saved for nginx, so both servers deliver the same
// body. A missing or failing nginx does not fail the step: the rows then give the reason as the
// limit and have no ratio or verdict.
void statusPage(const Options& o) {
  HttpReply page = http(o.port, "GET", "/status.html");
  if (page.status != 200) throw Failure("/status.html: " + std::to_string(page.status));
  std::string nginx = findProgram("nginx");
  std::unique_ptr<Nginx> server;
  std::string why = "nginx is not installed";
  if (!nginx.empty()) {
    try {
      server = std::make_unique<Nginx>(nginx, o.work, page.body);
    } catch (const Failure& e) {
      why = e.what();
    }
  }
  for (int conns : {16, 100}) {
    long failures = 0;
    double rate = httpLoad(o.port, conns, o.loadSeconds, "/status.html", failures);
    Row row;
    row.figure = "status page, " + std::to_string(conns) + " concurrent connections";
    row.daemon = num(rate, 0) + " req/s";
    // Refused or broken requests are part of the figure, not a failed run.
    if (failures > 0) row.daemon += " (" + std::to_string(failures) + " requests failed)";
    row.goal = "≥ 0.5";
    if (server) {
      long nf = 0;
      double limit = httpLoad(server->port(), conns, o.loadSeconds, "/status.html", nf);
      row.limit = num(limit, 0) + " req/s (nginx, saved copy)";
      if (nf > 0) row.limit += " (" + std::to_string(nf) + " requests failed)";
      row.ratio = num(rate / limit, 2);
      row.verdict = rate / limit >= 0.5 ? "met" : "short";
    } else {
      row.limit = "not measured: " + why;
    }
    add(row);
  }
}

// ------------------------------------------------------------------ log calls

__attribute__((noinline)) void emptyCall(int level, const char* text) {
  // The empty assembly claims to use both arguments and to touch memory, so the compiler must pass
  // them and cannot drop the call; noinline keeps it a real call.
  asm volatile("" : : "r"(level), "r"(text) : "memory");
}

// Nanoseconds per call, the iteration count doubled until the loop runs
// long enough to be timed; the best of three runs.
double nsPerCall(const std::function<void(long)>& loop, double minSeconds) {
  // A call of 2 ns with a minimum of 0.2 s ends at n = 131072000, the first doubling of 1000 that
  // takes long enough. The loop is entered through std::function once per run, so that cost is
  // spread over all n calls.
  long n = 1000;
  for (;;) {
    Clock::time_point t0 = Clock::now();
    loop(n);
    double t = secondsSince(t0);
    if (t >= minSeconds) break;
    n *= 2;
  }
  // The smallest of the runs is kept because disturbances by other processes only ever add time.
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    Clock::time_point t0 = Clock::now();
    loop(n);
    best = std::min(best, secondsSince(t0) * 1e9 / static_cast<double>(n));
  }
  return best;
}

void logCalls(const Options& o) {
  // The process's own log, started towards /dev/null at the daemon's
  // default level, so that calls above level 1 are filtered.
  FILE* sink = std::fopen("/dev/null", "w");
  vd::log.startToStream(sink);
  vd::log.setLevel(1);
  vd::log.setSupportForm(false);
  const double minSeconds = o.smoke ? 0.01 : 0.2;
  double empty = nsPerCall([](long n) {
    for (long i = 0; i < n; ++i) emptyCall(5, "a literal message");
  }, minSeconds);
  std::string word = "session";
  struct Case {
    const char* name;
    bool supportForm;  // level 4 and 5 lines are then kept for the support page
    bool kept;         // the line is written, not filtered: no goal
    std::function<void(long)> loop;
  };
  // The filtered macros, as every call site in the server uses them.
  const std::vector<Case> cases = {
      {"literal, level 5", false, false, [](long n) { for (long i = 0; i < n; ++i) VD_LOG(5, "a literal message"); }},
      {"concatenation, level 5", false, false,
       [&](long n) { for (long i = 0; i < n; ++i) VD_LOG(5, "opened " + word + " for the client"); }},
      {"printf, level 4", false, false, [](long n) { for (long i = 0; i < n; ++i) VD_LOGF(4, "count %ld", i); }},
      {"trace, tag not enabled", false, false,
       [](long n) { for (long i = 0; i < n; ++i) VD_TRACE("bench", "count %ld", i); }},
      {"printf, level 6 with supportForm on", true, false,
       [](long n) { for (long i = 0; i < n; ++i) VD_LOGF(6, "count %ld", i); }},
      {"printf, level 4 with supportForm on (kept for the support page)", true, true,
       [](long n) { for (long i = 0; i < n; ++i) VD_LOGF(4, "count %ld", i); }},
  };
  for (const auto& c : cases) {
    // Set anew for each case, as the cases differ in it; the level stays at 1 throughout.
    vd::log.setSupportForm(c.supportForm);
    double ns = nsPerCall(c.loop, minSeconds);
    Row row;
    row.figure = std::string(c.kept ? "log call: " : "log call below the level: ") + c.name;
    row.daemon = num(ns, 1) + " ns";
    row.limit = num(empty, 1) + " ns (empty call)";
    row.ratio = num(empty / ns, 2);
    if (!c.kept) {
      row.goal = "≤ 5 ns";
      row.verdict = ns <= 5 ? "met" : "short";
    }
    add(row);
  }
  vd::log.setSupportForm(false);
  // The log was given this stream, so it is reset before the stream is closed.
  vd::log.resetForTest();
  std::fclose(sink);
}

// ------------------------------------------------------------------ idle connections

void idleConnections(const Options& o) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Each connection takes a descriptor of this process, with 100 more allowed for everything else:
  // 1000 connections need 1100. A lower soft limit is raised to the hard one.
  if (rl.rlim_cur < static_cast<rlim_t>(o.idle + 100)) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  const long rss0 = procStatus(o.pid, "VmRSS"), threads0 = procStatus(o.pid, "Threads");
  // Holds the connections open until the function returns, so they still exist when the daemon's
  // memory is read and when the noop requests are timed.
  std::vector<std::unique_ptr<Protocol>> idle;
  idle.reserve(static_cast<size_t>(o.idle));
  // Silent clients: a connection that opens with "ZKTP" holds one of the
  // web side's few places for its whole life, so only a couple of hundred
  // of those are taken; a silent one becomes a protocol handler after the
  // web side's wait and greets then.
  const double budget = o.smoke ? 30 : 60 + o.idle / 100.0;
  Clock::time_point opening = Clock::now();
  for (int i = 0; i < o.idle; ++i) {
    // Opens without "ZKTP" and without reading the greeting. Greetings are collected in a second
    // loop, so the daemon's waits for the silent clients overlap instead of adding up.
    idle.push_back(std::make_unique<Protocol>(o.port, false, false));
    if (secondsSince(opening) > budget)
      throw Failure("only " + std::to_string(i + 1) + " connections were accepted within " + num(budget, 0) +
                    " s (connect waits for the listening socket)");
    if ((i + 1) % 500 == 0) std::cerr << "  " << i + 1 << " open after " << num(secondsSince(opening), 1) << " s\n";
  }
  for (size_t i = 0; i < idle.size(); ++i) {
    if ((i + 1) % 500 == 0) std::cerr << "  " << i + 1 << " greeted after " << num(secondsSince(opening), 1) << " s\n";
    try {
      idle[i]->readGreeting();
    } catch (const Failure& e) {
      throw Failure("connection " + std::to_string(i + 1) + ": " + e.what());
    }
  }
  ::usleep(300000);
  const long rss1 = procStatus(o.pid, "VmRSS"), threads1 = procStatus(o.pid, "Threads");
  Protocol c(o.port);
  std::vector<double> t = timeRequests(c, "noop", o.smoke ? 50 : 500, 10, nullptr);
  double p99 = quantile(t, 0.99);
  // Growth of the whole daemon divided by the connections: from 20000 to 52000 kB with 1000
  // connections is 32.0 KiB each.
  double each = static_cast<double>(rss1 - rss0) / o.idle;
  Row row;
  row.figure = std::to_string(o.idle) + " idle connections (silent clients, greeted)";
  row.daemon = num(each, 1) + " KiB each (" + std::to_string(threads1 - threads0) + " threads more), p99 " +
               ms(p99) + " of a request";
  row.goal = "≤ 64 KiB each, p99 ≤ 5 ms";
  row.verdict = each <= 64 && p99 <= 0.005 ? "met" : "short";
  add(row);
}

// ------------------------------------------------------------------ browser API

std::string jsonText(const std::string& json, const std::string& key) {
  // Finds the quoted key, then the colon, then the text between the next two quotes: {"id": "7"}
  // gives "7" for id. It suits only string values without escaped quotes; a missing key gives an
  // empty string.
  size_t k = json.find("\"" + key + "\"");
  if (k == std::string::npos) return "";
  size_t q = json.find('"', json.find(':', k) + 1);
  size_t e = json.find('"', q + 1);
  return q == std::string::npos || e == std::string::npos ? "" : json.substr(q + 1, e - q - 1);
}

void browserUpload(const Options& o) {
  Row row;
  row.figure = "upload through the browser API (PUT), optional";
  row.optional = true;
  HttpReply probe = http(o.port, "GET", "/api/session");
  // A daemon without this API is no failure: the row says so and the step ends normally.
  if (probe.status == 404) {
    row.daemon = "skipped: this daemon has no /api/";
    add(row);
    return;
  }
  HttpReply login = http(o.port, "POST", "/api/login", "{\"user\": \"\", \"password\": \"\"}",
                         {"Content-Type: application/json"});
  std::string cookie = login.header("Set-Cookie");
  // Cuts the attributes off, so "a=b; Path=/" becomes "a=b", the form a Cookie header needs.
  // Without a semicolon the text stays whole.
  cookie = cookie.substr(0, cookie.find(';'));
  std::string csrf = jsonText(login.body, "csrf");
  if (login.status != 200 || cookie.empty() || csrf.empty())
    throw Failure("API login: " + std::to_string(login.status) + " " + login.body);
  const std::vector<std::string> auth = {"Cookie: " + cookie, "X-CSRF-Token: " + csrf,
                                         "Content-Type: application/json"};
  HttpReply job = http(o.port, "POST", "/api/jobs", "{\"kind\": \"data\"}", auth);
  std::string id = jsonText(job.body, "id");
  if (job.status != 201 || id.empty()) throw Failure("API job: " + std::to_string(job.status) + " " + job.body);

  const std::string piece = pieceData();
  const long bytes = o.uploadMB * static_cast<long>(kPiece);
  Clock::time_point t0 = Clock::now();
  // The request is written by hand because http() takes its body as one string, while here the
  // same piece is sent again and again. Content-Length must equal the sum of those pieces: 8 MiB
  // is announced as 8388608.
  Fd s = connectLoopback(o.port);
  std::string head = "PUT /api/jobs/" + id + "/files/api.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : auth) head += h + "\r\n";
  head += "Content-Length: " + std::to_string(bytes) + "\r\n\r\n";
  sendAll(s.get(), head);
  for (long i = 0; i < o.uploadMB; ++i) sendAll(s.get(), piece);
  // Returns when the server closes the connection, as the request asks it to, so the measured time
  // includes the daemon's handling of the last bytes and its reply.
  std::string reply = Reader(s.get()).rest();
  double rate = static_cast<double>(bytes) / secondsSince(t0);
  if (reply.rfind("HTTP/1.1 201", 0) != 0) throw Failure("API PUT: " + reply.substr(0, reply.find('\r')));
  row.daemon = num(rate / 1e6, 0) + " MB/s";
  row.limit = num(uploadRate / 1e6, 0) + " MB/s (protocol upload above)";
  row.ratio = num(rate / uploadRate, 2);
  row.goal = "≥ 0.8";
  row.verdict = rate / uploadRate >= 0.8 ? "met" : "short";
  add(row);
  http(o.port, "POST", "/api/logout", "", auth);
}

// ------------------------------------------------------------------ main

void usage() {
  // Does not return: exit status 2 marks wrong usage, while 1 is left for steps that failed.
  std::cerr << "usage: vd-bench --port N --pid PID --spool DIR --work DIR --simdrive PATH --farm DIR\n"
               "                [--smoke] [--upload-mb N] [--files N] [--idle N] [--load-seconds S]\n"
               "                [--out FILE] [--only STEP,...]\n"
               "steps: replies upload createImage burn small-files status-page log-calls\n"
               "       idle-connections browser-upload (createImage and burn need upload)\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's own index on, so the value is not taken for an option in the next round.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--port") o.port = std::stoi(value());
    else if (a == "--pid") o.pid = std::stoi(value());
    else if (a == "--spool") o.spool = value();
    else if (a == "--work") o.work = value();
    else if (a == "--simdrive") o.simdrive = value();
    else if (a == "--farm") o.farm = value();
    else if (a == "--drive") o.drive = value();
    else if (a == "--upload-mb") o.uploadMB = std::stol(value());
    else if (a == "--files") o.files = std::stoi(value());
    else if (a == "--idle") o.idle = std::stoi(value());
    else if (a == "--load-seconds") o.loadSeconds = std::stod(value());
    else if (a == "--out") o.out = value();
    else if (a == "--only") o.only = "," + value() + ",";
    else if (a == "--smoke") {
      // Takes effect at its place on the command line: "--smoke --files 50" uses 50 files, while
      // "--files 50 --smoke" uses 300.
      o.smoke = true;
      o.uploadMB = 8;
      o.files = 300;
      o.idle = 50;
      o.loadSeconds = 0.2;
    } else usage();
  }
  if (!o.port || !o.pid || o.spool.empty() || o.work.empty() || o.simdrive.empty() || o.farm.empty()) usage();
  if (o.uploadMB < 1 || o.files < 1 || o.idle < 1) usage();
  return o;
}

std::string table() {
  std::string t = "| figure | daemon | limit in the same run | ratio | goal | |\n|---|---|---|---|---|---|\n";
  for (const auto& r : rows)
    t += "| " + r.figure + " | " + r.daemon + " | " + r.limit + " | " + r.ratio + " | " + r.goal + " | " +
         r.verdict + " |\n";
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o = parse(argc, argv);
  // Each step is one figure group; a step that fails leaves its row with
  // the reason, and the run ends with status 1.
  std::vector<std::string> failed;
  // Catches whatever a step throws, so one failure does not stop the steps after it. A step left
  // out by --only adds no row.
  auto step = [&](const std::string& name, const std::function<void()>& fn) {
    if (!o.only.empty() && o.only.find("," + name + ",") == std::string::npos) return;
    std::cerr << name << "...\n";
    try {
      fn();
    } catch (const std::exception& e) {
      failed.push_back(name + ": " + e.what());
      Row r;
      r.figure = name;
      r.daemon = std::string("FAILED: ") + e.what();
      add(r);
    }
  };
  step("replies", [&] { replies(o); });
  {
    // One connection shared by the next three steps, which must run in this order. It is closed at
    // the end of the block, before the small files are measured.
    std::unique_ptr<Protocol> big;
    step("upload", [&] {
      big = std::make_unique<Protocol>(o.port);
      upload(*big, o);
    });
    step("createImage", [&] {
      // Fails if upload was left out by --only, or if it broke off before its rate was known.
      if (!big || uploadRate == 0) throw Failure("no uploaded session");
      createImage(*big, o);
    });
    step("burn", [&] {
      if (!big || uploadRate == 0) throw Failure("no uploaded session");
      burn(*big, o);
    });
  }
  step("small-files", [&] { smallFiles(o); });
  step("status-page", [&] { statusPage(o); });
  step("log-calls", [&] { logCalls(o); });
  step("idle-connections", [&] { idleConnections(o); });
  step("client", [&] {
    ClientRowOptions c;
    c.port = o.port;
    c.work = o.work;
    c.simdrive = o.simdrive;
    c.farm = o.farm;
    c.drive = o.drive;
    // Without this variable the client is looked for below the current directory.
    const char* dir = std::getenv("VD_BINARY_DIR");
    c.client = std::string(dir ? dir : ".") + "/tools/client/vidivovad-burn";
    c.files = o.smoke ? 200 : o.files;
    c.bigMB = o.uploadMB;
    c.rounds = o.smoke ? 1 : 5;
    for (const ClientRow& r : clientRows(c)) {
      Row row;
      row.figure = r.figure;
      row.daemon = r.daemon;
      row.limit = r.limit;
      row.ratio = r.ratio;
      row.goal = r.goal;
      // A smoke run uses small sizes and a single round, so the goal is shown without a verdict.
      row.verdict = o.smoke ? "" : r.verdict;
      add(row);
    }
  });
  step("browser-upload", [&] {
    if (uploadRate == 0) throw Failure("no protocol upload to compare with");
    browserUpload(o);
  });
  // The table is written even if steps have failed, with their FAILED rows in it; the reasons are
  // repeated on standard error and decide the exit status.
  std::string t = table();
  std::cout << t;
  if (!o.out.empty()) writeFile(o.out, t);
  for (const auto& f : failed) std::cerr << "vd-bench: " << f << "\n";
  return failed.empty() ? 0 : 1;
}
