// clientlite: the client stand-in (see ClientOptions.cpp for its command line).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <signal.h>
#include <thread>

#include "logging/Logger.h"
#include "messaging/include/AMessageManager.h"
#include "tools/clientlite/FrameClient.h"

namespace {

std::atomic<bool> stopRequested{false};

// SIGINT and SIGTERM end the run after the frame in hand; they are taken on a thread of their own.
void WatchSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int received = 0;
        sigwait(&signals, &received);
        stopRequested = true;
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    clientlite::ClientOptions options;
    switch (clientlite::ParseClientOptions(argc, argv, options)) {
        case clientlite::ParseOutcome::ExitOk:
            return 0;
        case clientlite::ParseOutcome::ExitUsage:
            return 2;
        case clientlite::ParseOutcome::Run:
            break;
    }
    if (!options.server.empty()) {
        // A bare port means this machine; the messaging layer takes the server from here.
        const std::string address =
            options.server.find(':') == std::string::npos ? "SOCKET:localhost:" + options.server : options.server;
        setenv("QV_DOV_ADDRESS", address.c_str(), 1);
    }
    WatchSignals();
    int exitCode = 0;
    {
        clientlite::FrameClient client(options);
        client.StopOn(stopRequested);
        std::string error;
        if (!client.Start(error) || !client.Run(stopRequested, error)) {
            std::fprintf(stderr, "clientlite: %s\n", error.c_str());
            // Stopped while waiting is no failure of the server or the device.
            exitCode = stopRequested ? 0 : 1;
        }
        client.Close();
        std::printf("clientlite: %s\n", client.Summary().ToString().c_str());
        std::fflush(stdout);
    }
    GetMessageManager()->Shutdown();
    return exitCode;
}
