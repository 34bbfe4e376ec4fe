// Costs of the inter-process primitives: SharedMutex lock/unlock without and with a competing process, and opening
// and mapping an 8 MiB shared-memory block. Runs in a private HOME, so it never touches the user's own objects.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "logging/testing/TestEnvironment.h"
#include "shared/utils/Process.h"
#include "shared/utils/SharedMemory.h"
#include "shared/utils/SharedMutex.h"

namespace {

constexpr uint64_t kBlockBytes = 8ull << 20;

std::string Name(const char* base) {
    return std::string(base) + "." + std::to_string(getpid());
}

void BM_SharedMutexUncontended(benchmark::State& state) {
    SharedMutex mutex(Name("bench.uncontended"));
    if (!mutex.Create()) {
        state.SkipWithError("Create failed");
        return;
    }
    for (auto _ : state) {
        mutex.Lock(1000);
        mutex.Unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexUncontended);

// Another process locks and unlocks the same mutex in a tight loop meanwhile.
void BM_SharedMutexContendedCrossProcess(benchmark::State& state) {
    const std::string name = Name("bench.contended");
    SharedMutex mutex(name);
    if (!mutex.Create()) {
        state.SkipWithError("Create failed");
        return;
    }
    Process peer = ProcessFactory({QV_IPC_PEER_PATH, "mutex-loop", name}).PipeInput().CaptureOutput().Spawn();
    FILE* input = peer.GetInputFileDescriptor();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the peer start its loop
    for (auto _ : state) {
        mutex.Lock(SharedMutex::kWaitForever);
        mutex.Unlock();
    }
    state.SetItemsProcessed(state.iterations());
    std::fclose(input);  // ends the peer's loop
    peer.Wait(Process::kWaitForever);
}
BENCHMARK(BM_SharedMutexContendedCrossProcess)->UseRealTime();

// Open + map (+ unmap and close) of an 8 MiB block that another holder keeps; arg 1 FILE, 2 PAGEFILE. With
// touchEveryPage, every page of the view is read once (what a reader of a whole frame pays on top).
void OpenMap8MiB(benchmark::State& state, bool touchEveryPage) {
    const int type = static_cast<int>(state.range(0));
    const std::string base =
        std::string(type == SharedMemory::FILE ? "bench.file" : "bench.pagefile") + (touchEveryPage ? ".touch" : "");
    const std::string name = Name(base.c_str());
    auto holder = SharedMemory::Make(name, kBlockBytes, type);
    if (!holder->Create()) {
        state.SkipWithError("Create failed");
        return;
    }
    for (auto _ : state) {
        auto memory = SharedMemory::Make(name, kBlockBytes, type);
        memory->Open();
        const volatile char* view = static_cast<const char*>(memory->Attach(SharedMemory::Read));
        if (touchEveryPage) {
            char sum = 0;
            for (uint64_t offset = 0; offset < kBlockBytes; offset += 4096) {
                sum = static_cast<char>(sum + view[offset]);
            }
            benchmark::DoNotOptimize(sum);
        } else {
            benchmark::DoNotOptimize(view);
        }
        memory->Close();
    }
    if (touchEveryPage) {
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
    } else {
        state.SetItemsProcessed(state.iterations());
    }
    holder->Delete();
}

void BM_SharedMemoryOpenMap8MiB(benchmark::State& state) {
    OpenMap8MiB(state, false);
}
BENCHMARK(BM_SharedMemoryOpenMap8MiB)->Arg(SharedMemory::FILE)->Arg(SharedMemory::PAGEFILE);

void BM_SharedMemoryOpenMapTouch8MiB(benchmark::State& state) {
    OpenMap8MiB(state, true);
}
BENCHMARK(BM_SharedMemoryOpenMapTouch8MiB)->Arg(SharedMemory::FILE)->Arg(SharedMemory::PAGEFILE);

}  // namespace

int main(int argc, char** argv) {
    // A private HOME, removed at exit with what the benchmarks left on tmpfs.
    qvtest::PrivateHome();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
