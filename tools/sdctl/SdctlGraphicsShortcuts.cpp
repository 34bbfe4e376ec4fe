// The graphics view device's requests as short commands: a client's CreateClient, render targets, clip extents,
// contracts, frame timing hint and DestroyClient.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "tools/sdctl/SdctlShortcuts.h"
#include "tools/sdctl/SdctlWords.h"

namespace sdctl {

namespace {

// A whole number in [low, high], written back in decimal.
bool Integer(const std::string& word, long long low, unsigned long long high, std::string& out) {
    if (word.empty() || word[0] == '+' || std::isspace(static_cast<unsigned char>(word[0]))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    if (word[0] == '-') {
        const long long value = std::strtoll(word.c_str(), &end, 10);
        if (*end != '\0' || errno == ERANGE || value < low) {
            return false;
        }
        out = std::to_string(value);
        return true;
    }
    const unsigned long long value = std::strtoull(word.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || value > high) {
        return false;
    }
    out = std::to_string(value);
    return true;
}

constexpr unsigned long long kUint32Max = std::numeric_limits<uint32_t>::max();
constexpr unsigned long long kInt32Max = std::numeric_limits<int32_t>::max();
constexpr long long kInt32Min = std::numeric_limits<int32_t>::min();

}  // namespace

bool MakeGraphicsRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error) {
    const char* usage =
        "gfx create [FLAGS [COLOR DEPTH]] | destroy | targets | clip | "
        "contract [INTERVAL_MS [PROJECTION [SCALE [NEAR FAR]]]] | hint N";
    if (words.empty())
        return words::Usage(error, usage);
    request.deviceType = "GraphicsView";
    const std::string& verb = words[0];
    if (verb == "create" && (words.size() == 1 || words.size() == 2 || words.size() == 4)) {
        std::string flags = "0";
        std::string color = "1";
        std::string depth = "5";
        if ((words.size() > 1 && !Integer(words[1], 0, kUint32Max, flags)) ||
            (words.size() == 4 && (!words::EnumValue(words[2], color) || !words::EnumValue(words[3], depth)))) {
            return words::Usage(error, "gfx create [FLAGS [COLOR DEPTH]]");
        }
        request.type = "qv.sd.CreateClient";
        request.text =
            "options { graphics_flags: " + flags + " color_format: " + color + " depth_format: " + depth + " }";
    } else if (verb == "destroy" && words.size() == 1) {
        request.type = "qv.sd.DestroyClient";
    } else if (verb == "targets" && words.size() == 1) {
        request.type = "qv.sd.GetRenderTargets";
    } else if (verb == "clip" && words.size() == 1) {
        request.type = "qv.sd.GetClipExtents";
    } else if (verb == "contract" && words.size() <= 6 && words.size() != 5) {
        std::string interval = "0";
        std::string projection = "0";
        std::string scale = "1";
        std::string nearClip = "0.1";
        std::string farClip = "100";
        if ((words.size() > 1 && !Integer(words[1], 0, std::numeric_limits<uint64_t>::max(), interval)) ||
            (words.size() > 2 && !Integer(words[2], kInt32Min, kInt32Max, projection)) ||
            (words.size() > 3 && !words::Number(words[3], scale)) ||
            (words.size() > 4 && (!words::Number(words[4], nearClip) || !words::Number(words[5], farClip)))) {
            return words::Usage(error, "gfx contract [INTERVAL_MS [PROJECTION [SCALE [NEAR FAR]]]]");
        }
        request.type = "qv.sd.StartNewContract";
        request.text = "frame_params { near_clip: " + nearClip + " far_clip: " + farClip +
                       " extra_value_3: 0 projection_type: " + projection + " surface_scale: " + scale +
                       " extra_flag_6: false } frame_interval_ms: " + interval;
    } else if (verb == "hint" && words.size() == 2) {
        std::string hint;
        if (!Integer(words[1], kInt32Min, kInt32Max, hint))
            return words::Usage(error, "gfx hint N");
        request.type = "qv.sd.SetFrameTimingHint";
        request.text = "frame_timing_hint: " + hint;
    } else {
        return words::Usage(error, usage);
    }
    return true;
}

}  // namespace sdctl
