/*
 * Turns the command line into a ClientOptions. ParseClientOptions builds a table of long options
 * and hands it to ScanCommandLine with a callback that receives an option's code and its text,
 * stores the value in the caller's struct and returns whether it is acceptable. Numbers go through
 * two strict parsers that hold them to a range, which the run loop later relies on. The usage text
 * states the same ranges in prose, so text, checks and the defaults in the header have to change
 * together.
 */
#include "tools/clientlite/ClientOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "logging/CommandLine.h"

namespace clientlite {

namespace {

// The codes start at 1000, above the character codes, because the callback's switch also receives
// 'q' from the short options and one number must not mean two options.
enum OptionCode {
    kServer = 1000,
    kDevice,
    kName,
    kRate,
    kFrames,
    kSeconds,
    kImage,
    kDepth,
    kTagOffset,
    kIntervalMs,
    kWaitMs,
    kSerializer,
    kResizeEvery,
};

// Accepts the text only if all of it is a finite number from low to high, both included; "60"
// passes and "60x" fails because strtod stops at the x. On failure the caller's value keeps what
// it had.
bool ParseDouble(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    // strtod reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    const double parsed = std::strtod(text, &end);
    // An empty string needs its own test: strtod converts nothing, yet end already points at the
    // terminator. "nan" and "inf" are valid input to strtod, and NaN would slip past both range
    // comparisons, hence isfinite.
    if (*text == '\0' || *end != '\0' || errno != 0 || !std::isfinite(parsed) || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

// The integer counterpart of ParseDouble, with the same untouched value on failure. Base 10 is
// fixed, so "010" is ten and "0x10" is refused at the x; a number beyond long long sets errno and
// is refused too.
bool ParseInt(const char* text, long long low, long long high, long long& value) {
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

}  // namespace

// Returns a string literal, so the pointer stays valid for the whole program and can be kept in
// the syntax table.
const char* ClientUsage() {
    return "usage: clientlite [options]\n"
           "A stand-in for a client application that renders for the headset: registers with the virtual device\n"
           "server, creates a graphics client on the graphics view device, starts graphics contracts at a rate and\n"
           "answers each with a two-layer sRGB RGBA8 frame (left eye, right eye) written into the device's\n"
           "frame-buffer channel and announced there. The frames show in the mock headset's window.\n"
           "\n"
           "  --server ADDRESS     the server (address text or a port on this machine; default: QV_DOV_ADDRESS,\n"
           "                       QV_DOV_NAME or the per-user server registry)\n"
           "  --device NAME        the graphics view device (default: the first one the server knows)\n"
           "  --name NAME          the client application's name (default clientlite)\n"
           "  --rate HZ            contracts a second, 0.1 to 1000 (default 60)\n"
           "  --frames N           stop after N frames (default: until Ctrl-C)\n"
           "  --seconds S          stop after S seconds\n"
           "  --image FILE.png     send this picture (scaled to 1280 x 960, both eyes) instead of the moving test\n"
           "                       pattern; each eye of the pattern has its own colours, and a strip of cells\n"
           "                       across its middle shows the contract id\n"
           "  --depth              also send a two-layer depth image\n"
           "  --tag-offset N       tag each frame with its contract id + N (N != 0: frames the device ignores)\n"
           "  --interval-ms MS     the frame interval the contracts ask for (default: one period of the rate)\n"
           "  --wait-ms MS         how long to wait for an answer and for the device to appear (default 20000)\n"
           "  --serializer KIND    how the frames are shared: default (the pixels written into the channel's\n"
           "                       shared memory, the default) or gpu (the eyes uploaded into GPU surfaces of a\n"
           "                       headless OpenGL context and shared as exported GPU memory, which the device\n"
           "                       imports once and reuses; with QV_REMOTE_DISABLE_GPU_SHARING=1 or where the GPU\n"
           "                       cannot share, they fall back to the default serializer with one warning)\n"
           "  --resize-every N     after every N frames the frames change size, between 1280 x 960 and\n"
           "                       1120 x 840 (the device's window shows what a smaller frame has)\n"
           "  -q, --quiet          no line per frame problem, only the summary\n"
           "  -h, --help           this text\n"
           "plus the logging switches of every program (-V4 for verbose, --logfile FILE, ...).\n"
           "\n"
           "At the end it prints one line: frames=N contracts=FIRST..LAST timed_out=N waited=N resent=N failed=N\n"
           "rate_hz=R serializer=default|gpu (what shared the last frame). A second client on the same device takes\n"
           "its graphics client over (the device has one): this one then says so, leaves it to the other and ends,\n"
           "its summary counting its own contracts. Exit code 0 when it ran, 1 when the server or the device failed\n"
           "it or another client took the device over, 2 for a wrong command line.\n";
}

ParseOutcome ParseClientOptions(int argc, char** argv, ClientOptions& options) {
    CommandLineSyntax syntax;
    syntax.program = "clientlite";
    syntax.shortOptions = "qh";
    syntax.usage = ClientUsage();
    syntax.longOptions = {
        {"server", required_argument, nullptr, kServer},
        {"device", required_argument, nullptr, kDevice},
        {"name", required_argument, nullptr, kName},
        {"rate", required_argument, nullptr, kRate},
        {"frames", required_argument, nullptr, kFrames},
        {"seconds", required_argument, nullptr, kSeconds},
        {"image", required_argument, nullptr, kImage},
        {"depth", no_argument, nullptr, kDepth},
        {"tag-offset", required_argument, nullptr, kTagOffset},
        {"interval-ms", required_argument, nullptr, kIntervalMs},
        {"wait-ms", required_argument, nullptr, kWaitMs},
        {"serializer", required_argument, nullptr, kSerializer},
        {"resize-every", required_argument, nullptr, kResizeEvery},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
    };
    constexpr long long kIntMax = std::numeric_limits<int>::max();
    // Fields are written as their options are met, in part before the value is judged. A rejected
    // "--frames x", for example, leaves frames at 0, because number stays 0. The struct is
    // therefore meant to be used only when the outcome is Run.
    return ScanCommandLine(argc, argv, syntax, [&options](int code, const char* value) {
        long long number = 0;
        bool ok = true;
        switch (code) {
            case kServer:
                options.server = value;
                return !options.server.empty();
            case kDevice:
                options.device = value;
                return !options.device.empty();
            case kName:
                options.name = value;
                // The limit counts bytes, not characters, so a UTF-8 name with accents reaches it
                // sooner; exactly 256 bytes still pass.
                return !options.name.empty() && options.name.size() <= 256;
            case kRate:
                // The lower bound keeps the run loop's division by the rate away from zero and its
                // period at 10 s or less. The upper bound of 1000 still gives a whole millisecond
                // when the period is rounded.
                return ParseDouble(value, 0.1, 1000.0, options.rateHz);
            case kFrames:
                // Zero is refused here because the field's 0 stands for running without a frame
                // limit, which is had by leaving the option out.
                ok = ParseInt(value, 1, std::numeric_limits<long long>::max(), number);
                options.frames = static_cast<uint64_t>(number);
                return ok;
            case kSeconds:
                // As with frames, 0 means no limit and cannot be typed. The upper bound keeps the
                // later conversion to clock ticks in range: 1e7 s is 1e16 ns, well inside 64 bits.
                return ParseDouble(value, 0.001, 1e7, options.seconds);
            case kImage:
                options.imagePath = value;
                return !options.imagePath.empty();
            case kDepth:
                options.depth = true;
                return true;
            case kTagOffset:
                ok = ParseInt(value, -kIntMax, kIntMax, number);
                options.tagOffset = number;
                return ok;
            case kIntervalMs:
                // An explicit 0 is allowed and passed on as it is; only the default of -1 makes
                // the run loop derive the interval from the rate.
                ok = ParseInt(value, 0, 3600000, number);
                options.intervalMs = number;
                return ok;
            case kWaitMs:
                ok = ParseInt(value, 1, 3600000, number);
                options.waitMs = static_cast<int>(number);
                return ok;
            case kSerializer:
                // An unknown word is stored as Default first and then refused by the return below.
                // The comparison is case-sensitive, so "GPU" is refused.
                options.serializer = std::strcmp(value, "gpu") == 0 ? FrameSerializer::GPU : FrameSerializer::Default;
                return std::strcmp(value, "default") == 0 || std::strcmp(value, "gpu") == 0;
            case kResizeEvery:
                ok = ParseInt(value, 1, std::numeric_limits<long long>::max(), number);
                options.resizeEvery = static_cast<uint64_t>(number);
                return ok;
            case 'q':
                options.quiet = true;
                return true;
            default:
                return false;
        }
    });
}

}  // namespace clientlite
