// Cost of log calls: a disabled level, an info record to a redirected stdout handler, and an info
// record to the buffered file handler.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "logging/FileLogHandler.h"
#include "logging/StdioLogHandler.h"
#include "shared/utils/Paths.h"

namespace {

void BM_LogDisabled(benchmark::State& state) {
    Logger& logger = Logger::Instance();
    logger.Reset(true);
    int value = 0;
    for (auto _ : state) {
        QV_LOG_VERBOSE("disabled %d", ++value);
        // The barrier here and DoNotOptimize after the loop keep the compiler from dropping the
        // work of a call that produces no output.
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(value);
}
// Runs with 1, 2, 4 and 8 threads.
BENCHMARK(BM_LogDisabled)->ThreadRange(1, 8);

void BM_LogInfoToRedirectedStdout(benchmark::State& state) {
    Logger& logger = Logger::Instance();
    FILE* devnull = nullptr;
    // The threads enter and leave the timed loop together, so what thread 0 does before and after
    // it never overlaps the logging of the others.
    if (state.thread_index() == 0) {
        logger.Reset(false);
        devnull = fopen("/dev/null", "w");
        logger.AddHandler(new StdioLogHandler(&logger, kLogTargetStdout, devnull));
    }
    int value = 0;
    for (auto _ : state)
        QV_LOG_INFO("info record number %d with some text", ++value);
    if (state.thread_index() == 0) {
        // The handler writes to devnull, so the reset must take it out of the logger before the
        // stream is closed.
        logger.Reset(true);
        fclose(devnull);
    }
}
BENCHMARK(BM_LogInfoToRedirectedStdout)->ThreadRange(1, 8);

void BM_LogInfoToFile(benchmark::State& state) {
    Logger& logger = Logger::Instance();
    std::string dir;
    if (state.thread_index() == 0) {
        char pattern[] = "/tmp/qvbench.XXXXXX";
        dir = mkdtemp(pattern);
        logger.Reset(false);
        auto* file = new FileLogHandler(&logger);
        file->SetLogFilePath(dir + "/bench.log");
        // The argument of the run picks the mode: 1 is buffered, 0 is not.
        file->SetBuffered(state.range(0) != 0);
        logger.AddHandler(file);
    }
    int value = 0;
    for (auto _ : state)
        QV_LOG_INFO("info record number %d with some text", ++value);
    if (state.thread_index() == 0) {
        // The reset comes first so that the logger has let go of the file handler before its
        // directory is removed.
        logger.Reset(true);
        std::ostringstream errors;
        RemoveDirectoryRecursive(dir, errors);
    }
}
// Registers two runs, reported as buffered:1 and buffered:0, each on a single thread.
BENCHMARK(BM_LogInfoToFile)->Arg(1)->Arg(0)->ArgName("buffered");

}  // namespace

BENCHMARK_MAIN();
