/*
 * Gives SIGINT, SIGTERM and SIGABRT to one detached thread that takes them with sigwait, so the
 * response runs as ordinary code and not inside a signal handler. Prepare blocks them in the
 * calling thread, and threads created afterwards inherit that mask, so it belongs before other
 * threads start. Until Hook is called a signal ends the process; after that it requests an exit of
 * the applications.
 */
#include "sparsedevices/sparsedevice/ExitSignals.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"

namespace ExitSignals {
namespace {

std::atomic<bool> g_hooked{false};

sigset_t ExitSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGABRT);
    return set;
}

// Ends the process the way the signal's default action would.
[[noreturn]] void DieOfSignal(int signalNumber) {
    signal(signalNumber, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    // This thread inherited the blocked mask, so without unblocking, the raised signal would stay
    // pending. If raise returns, _exit reports 128 plus the number, 143 for SIGTERM (15).
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signalNumber);
    _exit(128 + signalNumber);
}

void WaitForSignals() {
    const sigset_t set = ExitSignalSet();
    for (;;) {
        int signalNumber = 0;
        if (sigwait(&set, &signalNumber) != 0) {
            continue;
        }
        // Read afresh for each signal, so Hook takes effect although the thread is already
        // waiting.
        if (!g_hooked.load()) {
            DieOfSignal(signalNumber);
        }
        OnExitSignal(signalNumber);
    }
}

}  // namespace

void OnExitSignal(int signalNumber) {
    SetCurrentThreadName("Exitable thread");
    QV_LOG_INFO("exiting from signal %d", signalNumber);
    SparseDeviceApplication::RequestAllExit();
}

void Prepare() {
    const sigset_t set = ExitSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    static std::once_flag started;
    std::call_once(started, [] {
        // Lives as long as the process; it only ever waits or raises flags.
        std::thread(WaitForSignals).detach();
    });
}

void Hook() {
    g_hooked.store(true);
}

bool IsHooked() {
    return g_hooked.load();
}

}  // namespace ExitSignals
