// Throughput of the logger with the file target on: records per second from
// one and from four threads writing at once, standard output off so that a
// terminal's speed does not enter the figure. The file is begun anew at its
// size limit as in the client, so the rotation cost is part of the figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_log_path() {
  return fs::temp_directory_path() / ("quenmar-log-bench-" + std::to_string(::getpid()) + ".log");
}

void BM_log_file_records(benchmark::State& state) {
  namespace log = quenmar::log;
  if (state.thread_index() == 0) {
    log::set_stdout(false);
    log::open_file(bench_log_path());
  }
  long n = 0;
  for (auto _ : state) {
    log::info(log::GAME, "page load finished: https://quenmar.net/play?connect=10.0.0.5%3A27015 #{}", n++);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    log::close_file();
    std::error_code ignored;
    fs::remove(bench_log_path(), ignored);
  }
}

}  // namespace

BENCHMARK(BM_log_file_records)->Threads(1)->Threads(4)->UseRealTime();
