// The client stand-in's run: connect, create the graphics client, then at the given rate start a contract and
// answer it with a frame tagged with the contract id, until the frame count, the time limit or a stop request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "logging/LogRepeatLimiter.h"
#include "resourcesharingservice/resourcesharingservicelib/SharedResource.h"
#include "shared/utils/Uuid.h"
#include "tools/clientlite/ClientOptions.h"
#include "tools/clientlite/FrameChannel.h"
#include "tools/clientlite/FramePattern.h"
#include "tools/clientlite/GpuFrameSender.h"
#include "tools/clientlite/GraphicsClientSession.h"
#include "tools/clientlite/HostSurface.h"

namespace clientlite {

struct ClientSummary {
    uint64_t frames = 0;         // frames written and announced (resends not counted)
    uint64_t firstContract = 0;  // ids of the first and last contract answered with a frame
    uint64_t lastContract = 0;
    uint64_t timedOut = 0;               // contracts started after the previous one timed out (code 3)
    uint64_t waited = 0;                 // answers "a contract is still active" (code 1)
    uint64_t resent = 0;                 // frames sent again after the device refused them (code 2)
    uint64_t failed = 0;                 // contracts the graphics API failed (code 4)
    double rateHz = 0.0;                 // frames a second between the first and the last
    std::string serializer = "default";  // the serializer of the last frame: "default" or "gpu"

    // "frames=N contracts=FIRST..LAST timed_out=N waited=N resent=N failed=N rate_hz=R serializer=S"
    std::string ToString() const;
};

// Whether the contracts the device answers with are still this client's alone. The device has one graphics client:
// another client's CreateClient takes it over and starts the device's count of contracts again, and every contract
// the device starts gets the next number of that count. So from this client's first contract on, a new contract that
// is not the next number (other than contract 1 after the device's resume, which starts the count again too: code 3)
// or an active contract below this client's last shows another client's contracts. One exception, allowed once: a
// client that took the graphics client over may meet the one contract that the client it replaced started and left
// unanswered when it noticed; that contract times out, and the next comes with code 3 and one number skipped.
class ContractWatch {
public:
    // False, with what shows it in `why`, when the answer shows another client's contracts; a new contract that does
    // not is taken as this client's.
    bool StillOurs(const Contract& answer, std::string& why);

private:
    uint64_t last = 0;  // the last contract this client started; 0 before the first
    bool leftoverPassed = false;
};

class FrameClient {
public:
    using Clock = std::chrono::steady_clock;
    // One answered contract's way through the client, for measurements: the request that started the contract and
    // its reply, the frame drawn, written into the channel's block (with the GPU serializer: uploaded, copied on the
    // GPU and its package written) and announced.
    struct FrameTimes {
        uint64_t contractId = 0;
        Clock::time_point requested;
        Clock::time_point started;
        Clock::time_point drawn;
        Clock::time_point written;
        Clock::time_point announced;
        uint64_t pendingAnswers = 0;  // "a contract is still active" answers since the previous frame
    };
    // Called right after a frame was announced.
    using FrameHook = std::function<void(const FrameTimes& frame)>;

    explicit FrameClient(ClientOptions options);

    // Connects, creates the graphics client, opens the frame-buffer channel and prepares the images. False with the
    // reason in `error`.
    bool Start(std::string& error);
    // Runs until the frame count or the time limit is reached or `stop` becomes true; false (with the reason) when
    // the server or the device failed it: a request unanswered, a peer gone, or no frame taken by the device for the
    // wait time (a program without its window never takes one); also when another client has taken over the
    // device's contracts (see ContractWatch), whose graphics client Close then leaves alone. The time limit and the
    // stop request also end a wait for an answer.
    bool Run(const std::atomic<bool>& stop, std::string& error);
    // The stop request also ends the waits of Start (for the device to appear, for an answer).
    void StopOn(const std::atomic<bool>& stop) { session.StopOn(&stop); }
    // Releases the GPU objects (on the thread that started the client), destroys the graphics client and
    // unregisters.
    void Close();

    void SetFrameHook(FrameHook hook) { frameHook = std::move(hook); }
    const ClientSummary& Summary() const { return summary; }

private:
    // Fills the times from `drawn` on when given.
    bool SendFrame(uint64_t contractId, bool redraw, std::string& error, FrameTimes* times = nullptr);
    // While the device has not taken the frame: says so once a second has passed, checks the peers every second,
    // and fails after the wait time.
    bool FrameStillAwaited(uint64_t contractId, Clock::time_point since, Clock::time_point& nextCheck,
                           std::string& error);
    // Gives the images the size of the frame about to be drawn (see ClientOptions::resizeEvery).
    void ShapeImages();
    void Note(const std::string& text) const;
    // A note the device can cause once per contract (a refused frame, a failed start, a contract after a time-out):
    // a few a second of each kind, then the count of those left out, so that a device that goes on timing out does
    // not flood the terminal.
    void NoteRepeated(LogRepeatLimiter& repeats, const std::string& text) const;

    ClientOptions options;
    GraphicsClientSession session;
    FrameChannel channel;
    LayeredImage colour;
    LayeredImage depth;
    HostSurface colourSurface;
    HostSurface depthSurface;
    std::unique_ptr<GpuFrameSender> gpuSender;  // with --serializer gpu
    LayeredImage loadedPicture;
    bool picture = false;
    Uuid colourId;
    Uuid depthId;
    FrameHook frameHook;
    ClientSummary summary;
    ContractWatch contracts;
    mutable LogRepeatLimiter refusedNotes;
    mutable LogRepeatLimiter failedNotes;
    mutable LogRepeatLimiter timedOutNotes;
};

}  // namespace clientlite
