/*
 * Runs the client: it asks the device for contracts at a steady rate and answers each new one with
 * a drawn frame. Start loads the picture, connects the session, opens the channel and, if asked,
 * sets up the GPU sender; Run then loops, and Close ends what Start began. Each answer passes
 * ContractWatch before its return code decides between waiting, resending and drawing. The summary
 * is more than a report: its frame count also picks the image size, moves the test pattern and
 * ends the run.
 */
#include "tools/clientlite/FrameClient.h"

#include <cmath>
#include <cstdio>
#include <thread>

#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"
#include "resourcesharingservice/resourcesharingservicelib/SurfaceFormatMapping.h"
#include "tools/clientlite/PngImage.h"

namespace clientlite {

namespace rss = qv::graphics::ResourceSharingService;

namespace {

constexpr const char* kFrameBufferChannel = "FrameBuffer";
// The other size of --resize-every: seven eighths of the full size.
constexpr uint32_t kSmallFrameWidth = kFrameWidth / 8 * 7;
// Dividing first loses nothing, as both sizes are multiples of 8: 1280 / 8 * 7 = 1120 and 960 / 8
// * 7 = 840.
constexpr uint32_t kSmallFrameHeight = kFrameHeight / 8 * 7;
// While the device keeps answering that the previous frame is not taken yet, the wait is reported and the peers
// checked this often.
constexpr auto kFrameWaitCheck = std::chrono::seconds(1);

SessionSettings SettingsOf(const ClientOptions& options) {
    SessionSettings settings;
    settings.applicationName = options.name;
    settings.deviceName = options.device;
    // One option bounds both the wait for the device and each request to the server.
    settings.waitForDeviceMs = options.waitMs;
    settings.requestTimeoutMs = options.waitMs;
    return settings;
}

// An entry as the default serializer makes it from a downloaded surface (id, shape and format, serializer type 0),
// with the context the transport gives it: the contract the frame answers.
rss::SerializedResource Describe(const Uuid& id, const HostSurface& surface, uint64_t contractId) {
    rss::SerializedResource entry;
    const auto format = rss::GetFormatPb(surface.GetFormat());
    rss::DescribeSurface(id, surface, format.value_or(qv::rss::SurfaceResourceFormat_RGBA8),
                         qv::rss::ResourceSerializerType_Default, &entry.description);
    entry.description.mutable_context()->mutable_contract_info()->set_contract_id(contractId);
    // Borrowed, not copied: the surface's image must not be resized or redrawn until the entry has
    // been sent.
    entry.data = surface.Image().bytes.data();
    entry.size = surface.GetSize();
    return entry;
}

}  // namespace

// The keys and their order are spelled out in the usage text too, so both change together. The
// rate is rounded to one decimal: 59.96 prints as 60.0.
std::string ClientSummary::ToString() const {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", rateHz);
    return "frames=" + std::to_string(frames) + " contracts=" + std::to_string(firstContract) + ".." +
           std::to_string(lastContract) + " timed_out=" + std::to_string(timedOut) +
           " waited=" + std::to_string(waited) + " resent=" + std::to_string(resent) +
           " failed=" + std::to_string(failed) + " rate_hz=" + rate + " serializer=" + serializer;
}

// Detects another client by gaps in the contract ids, since this client's own new contracts count
// up by one. With last at 7, a new contract 8 is ours and a plain new 9 is not. Only accepted new
// contracts move last, and why is filled only when the answer is false.
bool ContractWatch::StillOurs(const Contract& answer, std::string& why) {
    constexpr int kNew = 0;
    constexpr int kPending = 1;
    constexpr int kNewAfterTimeout = 3;
    const uint64_t id = answer.id;
    bool ours = true;
    if (answer.returnCode == kNew || answer.returnCode == kNewAfterTimeout) {
        const bool afterTimeout = answer.returnCode == kNewAfterTimeout;
        // A last of 0 means nothing has been seen yet, so whatever id comes first is accepted.
        // After a timeout the count may also begin again at 1.
        if (last == 0 || id == last + 1 || (afterTimeout && id == 1)) {
            last = id;
        } else if (afterTimeout && id == last + 2 && !leftoverPassed) {
            // One skipped id is forgiven after a timeout, and this function does not reset the
            // flag. With last at 7, a 9 after a timeout passes once; a later jump from 9 to 11
            // counts as a takeover.
            leftoverPassed = true;
            last = id;
        } else {
            ours = false;
        }
    } else if (answer.returnCode == kPending) {
        // The active contract is this client's last, 0 after the device's resume, or one started since by another
        // client (the next new contract tells).
        ours = id == 0 || id >= last;
    }
    // Return codes other than new and pending get no verdict above and count as ours. A pending id
    // below last does not: with last at 7, a pending 5 ends up here.
    if (!ours)
        why = "contract " + std::to_string(id) + " came after this client's contract " + std::to_string(last);
    return ours;
}

// Members are initialised in the order the class declares them, not the order written here. The
// options must be declared before the session, which reads them, and each image before its
// surface.
FrameClient::FrameClient(ClientOptions givenOptions)
    : options(std::move(givenOptions)),
      session(SettingsOf(options)),
      colourSurface(colour, qv::graphics::DriverInterface::TextureFormat::SRGBA8),
      depthSurface(depth, qv::graphics::DriverInterface::TextureFormat::Depth32F) {}

void FrameClient::Note(const std::string& text) const {
    if (!options.quiet)
        std::fprintf(stderr, "clientlite: %s\n", text.c_str());
}

void FrameClient::NoteRepeated(LogRepeatLimiter& repeats, const std::string& text) const {
    // Quiet returns before the limiter is asked, so suppressed notes are not counted as admitted
    // or repeated.
    if (options.quiet)
        return;
    if (const LogRepeatLimiter::Admission admitted = repeats.Admit())
        Note(text + admitted.Suffix());
}

void FrameClient::ShapeImages() {
    // Whole groups of frames alternate in size. With resizeEvery at 3, frames 0 to 2 are full
    // size, 3 to 5 small and 6 to 8 full again.
    const bool small = options.resizeEvery > 0 && (summary.frames / options.resizeEvery) % 2 == 1;
    const uint32_t width = small ? kSmallFrameWidth : kFrameWidth;
    const uint32_t height = small ? kSmallFrameHeight : kFrameHeight;
    // The fitted picture and the depth ramp depend only on the size, so they are kept while it
    // stays the same; the test pattern is redrawn for each new frame in SendFrame.
    if (colour.width == width && colour.height == height)
        return;
    colour.Resize(width, height, kFrameLayers, 4);
    // Scaled from the loaded original each time, so that switching sizes back and forth does not
    // blur the picture further.
    if (picture)
        FitPicture(loadedPicture, colour);
    if (options.depth) {
        depth.Resize(width, height, kFrameLayers, 4);
        DrawDepthRamp(depth);
    }
}

bool FrameClient::Start(std::string& error) {
    // Read before connecting, so an unusable file ends the start without involving the server.
    if (!options.imagePath.empty()) {
        if (!LoadPng(options.imagePath, loadedPicture, error))
            return false;
        picture = true;
    }
    ShapeImages();
    // The order matters: the client needs a connection and the channel asks the session for its
    // addresses. The first failure skips the rest and leaves its reason in error.
    if (!session.Connect(error) || !session.CreateClient(error) ||
        !channel.Open(session, kFrameBufferChannel, options.waitMs, error))
        return false;
    if (options.serializer == FrameSerializer::GPU) {
        gpuSender = std::make_unique<GpuFrameSender>(channel, qv::rss::ResourceSerializerType_GPU);
        return gpuSender->Start(error);
    }
    return true;
}

void FrameClient::Close() {
    // Null when the default serializer was chosen or Start ended early, and main calls Close in
    // both cases. The sender works through the channel that the session opened, so it closes
    // first.
    if (gpuSender)
        gpuSender->Close();
    session.Close();
}

// With redraw false the images go out as last drawn, under the tag of the given contract; this
// serves a refused frame.
bool FrameClient::SendFrame(uint64_t contractId, bool redraw, std::string& error, FrameTimes* times) {
    // Unsigned addition wraps, so negative offsets work: contract 5 with an offset of -2 gives tag
    // 3.
    const uint64_t tag = contractId + static_cast<uint64_t>(options.tagOffset);
    if (redraw) {
        ShapeImages();
        if (!picture)
            DrawTestPattern(summary.frames, tag, colour);
    }
    if (times != nullptr)
        times->drawn = Clock::now();
    bool sent = false;
    if (gpuSender) {
        sent = gpuSender->Send(colour, options.depth ? &depth : nullptr, tag, error);
        // Read after sending, because the sender may have fallen back to the default serializer
        // along the way.
        summary.serializer = gpuSender->SerializerInUse() == qv::rss::ResourceSerializerType_GPU ? "gpu" : "default";
    } else {
        rss::Package entries;
        entries.push_back(Describe(colourId, colourSurface, tag));
        if (options.depth)
            entries.push_back(Describe(depthId, depthSurface, tag));
        sent = channel.Send(entries, error);
    }
    if (!sent)
        return false;
    if (times != nullptr) {
        times->written = channel.LastWritten();
        times->announced = Clock::now();
    }
    return true;
}

// Tells Run whether to go on asking. Calls before nextCheck return after one look at the clock, so
// frequent pending answers do not turn into frequent peer checks.
bool FrameClient::FrameStillAwaited(uint64_t contractId, Clock::time_point since, Clock::time_point& nextCheck,
                                    std::string& error) {
    const Clock::time_point now = Clock::now();
    if (now < nextCheck)
        return true;
    const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    // Tested only at the checks, a second or more apart, so a limit of 1500 ms takes effect at
    // about 2 s.
    if (waitedMs >= options.waitMs) {
        error = session.DeviceName() + " took no frame for " + std::to_string(waitedMs) +
                " ms (it takes frames while the program shows its window: not with -x or without a display)";
        return false;
    }
    // Holds only at the first check of a wait: Run sets nextCheck exactly one interval after
    // since, and the line below then moves it further. The message thus appears once per wait,
    // even with quiet set.
    if (nextCheck - since <= kFrameWaitCheck) {
        std::fprintf(stderr,
                     "clientlite: waiting for %s to take the frame of contract %llu (it takes frames while the "
                     "program shows its window; at most %s)\n",
                     session.DeviceName().c_str(), static_cast<unsigned long long>(contractId),
                     SecondsText(options.waitMs).c_str());
    }
    nextCheck = now + kFrameWaitCheck;
    return session.PeersStillThere(error);
}

// Returns true when the stop flag, the frame count or the time limit ends the run, and false with
// a reason in error otherwise.
bool FrameClient::Run(const std::atomic<bool>& stop, std::string& error) {
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rateHz));
    // The interval asked of the device is in whole milliseconds, while the loop keeps the exact
    // period: at 60 Hz it asks for 17 ms but paces at 16.67 ms.
    const uint64_t intervalMs = options.intervalMs >= 0 ? static_cast<uint64_t>(options.intervalMs)
                                                        : static_cast<uint64_t>(std::lround(1000.0 / options.rateHz));
    const Clock::time_point start = Clock::now();
    // Without a limit the end is the latest possible time, so later comparisons need no special
    // case.
    const Clock::time_point end =
        options.seconds > 0
            ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds))
            : Clock::time_point::max();
    session.StopOn(&stop);
    session.EndAt(end);
    Clock::time_point next = start;
    // Since the last frame sent (or the start), while the device answers that it has not taken the frame yet.
    Clock::time_point lastProgress = start;
    Clock::time_point nextFrameWaitCheck = start + kFrameWaitCheck;
    Clock::time_point firstSent;
    Clock::time_point lastSent;
    // The rate of what was sent, however the run ends.
    struct RateOnExit {
        // References, so the destructor sees the final values on whichever return is taken; the
        // object must stay declared after both time points. The rate counts gaps, not frames: 61
        // frames with 1 s between first and last make 60 Hz.
        ClientSummary& summary;
        const Clock::time_point& first;
        const Clock::time_point& last;
        ~RateOnExit() {
            const double seconds = std::chrono::duration<double>(last - first).count();
            if (summary.frames > 1 && seconds > 0)
                summary.rateHz = double(summary.frames - 1) / seconds;
        }
    } rateOnExit{summary, firstSent, lastSent};
    FrameTimes times;
    while (!stop.load() && (options.frames == 0 || summary.frames < options.frames) && Clock::now() < end) {
        // A pending answer continues without moving next, so the following request goes out at
        // once instead of a period later.
        std::this_thread::sleep_until(next);
        Contract contract;
        times.requested = Clock::now();
        if (!session.StartContract(intervalMs, contract, error))
            return session.StopRequested();  // a wait ended by the stop or the time limit is a normal end
        times.started = Clock::now();
        std::string taken;
        // Checked before the switch, so that no frame is sent for a contract already judged to be
        // another client's.
        if (!contracts.StillOurs(contract, taken)) {
            error = "another client has taken over the contracts of " + session.DeviceName() + " (" + taken +
                    "): this client leaves the device's graphics client to it";
            session.LeaveClient();
            return false;
        }
        switch (contract.returnCode) {
            case 1:  // the previous frame is not consumed yet: ask again (the device answers on its next update)
                ++summary.waited;
                ++times.pendingAnswers;
                if (!FrameStillAwaited(contract.id, lastProgress, nextFrameWaitCheck, error))
                    return session.StopRequested();
                continue;
            case 2:  // the device refused the frame: the same one again
                // A resend is no progress: the frame count, the rate and lastProgress stay as they
                // were, so the time limit on waiting for the device keeps running.
                ++summary.resent;
                NoteRepeated(refusedNotes, "the device refused the frame of contract " + std::to_string(contract.id) +
                                               "; sending it again");
                if (!SendFrame(contract.id, false, error))
                    return false;
                break;
            case 4:
                // Nothing is sent for this one; the loop simply asks again one period later.
                ++summary.failed;
                NoteRepeated(failedNotes, "the graphics API failed to start a contract (result " +
                                              std::to_string(contract.result) + ")");
                break;
            case 3:
                // Counted as a timeout, but this answer also carries a new contract, so it goes on
                // to be drawn and sent like any other.
                ++summary.timedOut;
                NoteRepeated(timedOutNotes, "contract " + std::to_string(contract.id) + " follows one that timed out");
                [[fallthrough]];
            case 0:
                times.contractId = contract.id;
                if (!SendFrame(contract.id, true, error, &times))
                    return false;
                if (frameHook)
                    frameHook(times);
                times.pendingAnswers = 0;
                lastSent = Clock::now();
                lastProgress = lastSent;
                nextFrameWaitCheck = lastSent + kFrameWaitCheck;
                // Raised only after sending, so while a frame is drawn the count is the number of
                // frames before it, starting at 0.
                if (summary.frames++ == 0) {
                    firstSent = lastSent;
                    summary.firstContract = contract.id;
                }
                summary.lastContract = contract.id;
                break;
            default:
                error = "unknown contract return code " + std::to_string(contract.returnCode);
                return false;
        }
        next += period;
        // At 100 Hz, a stall of 35 ms leaves next 25 ms in the past. Without the reset, three
        // requests would follow with no pause; with it, one goes out at once and the next 10 ms
        // later.
        const Clock::time_point now = Clock::now();
        if (next < now)
            next = now;  // behind: go on at the rate from now, no burst
    }
    return true;
}

}  // namespace clientlite
