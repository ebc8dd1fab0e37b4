// Cost of a log call: filtered calls (below the active level, or a trace
// tag not in "debug") against an empty out-of-line call, and the price of
// building the text first, which the filtered macros avoid.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/Log.h"

namespace {

__attribute__((noinline)) void emptyCall(int level, const char* text) {
  benchmark::DoNotOptimize(level);
  benchmark::DoNotOptimize(text);
}

// The daemon's defaults: level 1, no support form, no debug tags.
void quietLog() {
  vd::log.setLevel(1);
  vd::log.setSupportForm(false);
  vd::log.setDebug("");
}

void EmptyCall(benchmark::State& state) {
  for (auto _ : state) emptyCall(5, "waiting for request...");
}
BENCHMARK(EmptyCall);

void FilteredLiteral(benchmark::State& state) {
  quietLog();
  for (auto _ : state) VD_LOG(5, "waiting for request...");
}
BENCHMARK(FilteredLiteral);

void FilteredConcatenation(benchmark::State& state) {
  quietLog();
  const std::string peer = "127.0.0.1", uri = "/status.html";
  for (auto _ : state) VD_LOG(6, peer + " <GET> <" + uri + "> <HTTP/1.0>");
}
BENCHMARK(FilteredConcatenation);

void FilteredPrintf(benchmark::State& state) {
  quietLog();
  int counter = 0;
  for (auto _ : state) VD_LOGF(4, "Connection %d accepted", ++counter);
}
BENCHMARK(FilteredPrintf);

void FilteredTraceNoDebug(benchmark::State& state) {
  quietLog();
  const std::string program = "/usr/bin/cdrecord";
  for (auto _ : state) VD_TRACE("Process", "start() %s %d", program.c_str(), 42);
}
BENCHMARK(FilteredTraceNoDebug);

void FilteredTraceOtherTags(benchmark::State& state) {
  quietLog();
  vd::log.setDebug("Server,HTTPServer,StatusServer");
  const std::string program = "/usr/bin/cdrecord";
  for (auto _ : state) VD_TRACE("Process", "start() %s %d", program.c_str(), 42);
  vd::log.setDebug("");
}
BENCHMARK(FilteredTraceOtherTags);

void FilteredSupportFormLevel6(benchmark::State& state) {
  quietLog();
  vd::log.setSupportForm(true);
  const std::string uri = "/status.html";
  for (auto _ : state) VD_LOG(6, "HTTPServer::run() " + uri);
  vd::log.setSupportForm(false);
}
BENCHMARK(FilteredSupportFormLevel6);

// For comparison: the text built before the level test (a plain print).
void UnfilteredConcatenation(benchmark::State& state) {
  quietLog();
  const std::string peer = "127.0.0.1", uri = "/status.html";
  for (auto _ : state) vd::log.print(6, peer + " <GET> <" + uri + "> <HTTP/1.0>");
}
BENCHMARK(UnfilteredConcatenation);

// Lines that are written: an access-log line into the log file (buffered,
// flushed by the flusher) and into a stream (flushed line by line).
void writtenLines(benchmark::State& state, bool toFile) {
  quietLog();
  char dir[] = "/tmp/vd-log-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  vd::log.setLogDir(dir);
  FILE* sink = nullptr;
  if (toFile) {
    vd::log.start(false);
  } else {
    sink = std::fopen((std::string(dir) + "/stream").c_str(), "w");
    vd::log.startToStream(sink);
  }
  int counter = 0;
  for (auto _ : state)
    VD_LOGF(1, "127.0.0.1 - - [2026-12-21 05:00:00] \"GET /status.html HTTP/1.0\" 200 %d", ++counter);
  vd::log.resetForTest();
  if (sink) std::fclose(sink);
  std::remove((std::string(dir) + "/log").c_str());
  std::remove((std::string(dir) + "/stream").c_str());
  rmdir(dir);
}
void WrittenLineToLogFile(benchmark::State& state) { writtenLines(state, true); }
BENCHMARK(WrittenLineToLogFile);
void WrittenLineToStream(benchmark::State& state) { writtenLines(state, false); }
BENCHMARK(WrittenLineToStream);

}  // namespace

BENCHMARK_MAIN();
