/*
 * Makes repeatable test pictures and checks encoded streams through ffprobe and ffmpeg run as
 * child processes. Both tools go through one runner that bounds their time and captures their
 * output; ffprobe's JSON becomes a plain description, and ffmpeg's raw output file is cut into
 * I420 pictures for comparison by PSNR. Problems are recorded as non-fatal test failures while the
 * functions still return a value, so callers must check the number of frames or pictures before
 * indexing them.
 */
#include "codec/encoder/testing/H264Streams.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <json/json.h>

#include "shared/utils/JsonUtils.h"
#include "shared/utils/Paths.h"
#include "shared/utils/Process.h"

namespace qvtest {

namespace {

// Generous: the tools run beside a loaded machine's other work.
constexpr uint64_t kToolTimeoutMs = 120'000;

// Runs a tool to its end or to the time limit. A tool still running at the limit is killed and
// recorded as a failure, but the result still goes through Finalize, so callers get a status, an
// exit code and the captured text either way.
ProcessResult RunTool(const std::vector<std::string>& arguments) {
    Process process = ProcessFactory(arguments).CaptureOutput().Spawn();
    ProcessResult result = process.Wait(kToolTimeoutMs);
    if (result.status == ProcessStatus::Running) {
        result = process.Kill();
        ADD_FAILURE() << arguments[0] << " did not end within " << kToolTimeoutMs << " ms";
    }
    return process.Finalize(result);
}

bool OnPath(const std::string& name) {
    // The search hands the name back unchanged when it finds nothing, so a different answer means
    // the tool was found.
    return FindExecutableOnSearchPath(name) != name;
}

}  // namespace

// One buffer holds all three planes: 64 x 48 takes 3072 + 768 + 768 = 4608 bytes. Widening to
// size_t first keeps the product from wrapping at 32 bits.
I420Picture::I420Picture(uint32_t width_, uint32_t height_)
    : width(width_), height(height_), bytes(size_t{width_} * height_ * 3 / 2) {}

// The same frame number gives the same picture; each step of the frame number moves the pattern by
// 7 samples.
I420Picture SmoothPicture(uint32_t width, uint32_t height, int frame) {
    I420Picture picture(width, height);
    const double shift = frame * 7.0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const double wave = std::sin((x + shift) / 97.0) * std::cos((y - shift) / 131.0);
            // The wave lies between -1 and 1, so luma stays within 36 to 216 and fits a byte;
            // adding 0.5 rounds to nearest.
            picture.Y()[size_t{y} * width + x] = static_cast<uint8_t>(126 + 90 * wave + 0.5);
        }
    }
    // The chroma planes have half the width and half the height, so their rows are width / 2
    // samples apart.
    for (uint32_t y = 0; y < height / 2; ++y) {
        for (uint32_t x = 0; x < width / 2; ++x) {
            const size_t at = size_t{y} * (width / 2) + x;
            picture.U()[at] = static_cast<uint8_t>(128 + 60 * std::sin((2 * x + y + shift) / 150.0) + 0.5);
            picture.V()[at] = static_cast<uint8_t>(128 + 60 * std::cos((x - 2 * y - shift) / 170.0) + 0.5);
        }
    }
    return picture;
}

I420Picture NoisePicture(uint32_t width, uint32_t height, uint32_t seed) {
    I420Picture picture(width, height);
    std::mt19937 random(seed);
    for (uint8_t& sample : picture.bytes) {
        sample = static_cast<uint8_t>(random() & 0xff);
    }
    return picture;
}

bool HaveFfmpeg() {
    return OnPath("ffprobe") && OnPath("ffmpeg");
}

// The checks here are EXPECT and ADD_FAILURE because ASSERT returns without a value and does not
// compile in a function that returns one.
ProbedStream ProbeStream(const std::string& path) {
    ProbedStream probed;
    const ProcessResult result =
        RunTool({"ffprobe", "-v", "error", "-show_streams", "-show_frames", "-of", "json", path});
    EXPECT_EQ(result.status, ProcessStatus::Exited);
    EXPECT_EQ(result.code, 0) << result.stderrText;
    Json::Value root;
    std::ostringstream errors;
    if (!ParseJsonText(result.stdoutText, root, errors)) {
        ADD_FAILURE() << "ffprobe's answer is not JSON: " << errors.str();
        return probed;
    }
    const Json::Value& streams = root["streams"];
    if (!streams.isArray() || streams.size() != 1) {
        // The per-frame listing can be very long, so the message keeps only its first 2000
        // characters.
        ADD_FAILURE() << "expected one stream: " << result.stdoutText.substr(0, 2000);
        return probed;
    }
    const Json::Value& stream = streams[0];
    // A field ffprobe leaves out reads as a null value and becomes an empty string or 0, so a
    // stream without a colour description shows up in the caller's comparison.
    probed.codecName = stream["codec_name"].asString();
    probed.profile = stream["profile"].asString();
    probed.width = stream["width"].asInt();
    probed.height = stream["height"].asInt();
    probed.colorSpace = stream["color_space"].asString();
    probed.colorTransfer = stream["color_transfer"].asString();
    probed.colorPrimaries = stream["color_primaries"].asString();
    for (const Json::Value& frame : root["frames"]) {
        probed.frames.push_back({frame["key_frame"].asInt() == 1, frame["pict_type"].asString()});
    }
    return probed;
}

std::vector<I420Picture> DecodeStream(const std::string& path, uint32_t width, uint32_t height) {
    // The decoded pictures are written beside the stream and -y overwrites an earlier result, so
    // the stream's directory must be writable.
    const std::string decoded = path + ".yuv";
    // Every decoded frame once, in order: no frame rate conversion.
    const ProcessResult result = RunTool({"ffmpeg", "-v", "error", "-y", "-i", path, "-fps_mode", "passthrough", "-f",
                                          "rawvideo", "-pix_fmt", "yuv420p", decoded});
    EXPECT_EQ(result.status, ProcessStatus::Exited);
    EXPECT_EQ(result.code, 0) << result.stderrText;
    std::ifstream file(decoded, std::ios::binary);
    // The extra parentheses round the first iterator keep the line from being parsed as a function
    // declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t pictureBytes = size_t{width} * height * 3 / 2;
    std::vector<I420Picture> pictures;
    // The zero check comes first because the remainder would otherwise divide by zero. At 1280 x
    // 1920 a picture is 3,686,400 bytes, so three frames must give 11,059,200. An empty file
    // passes and yields no pictures.
    if (pictureBytes == 0 || bytes.size() % pictureBytes != 0) {
        ADD_FAILURE() << "decoded " << bytes.size() << " bytes, not a whole number of " << width << " x " << height
                      << " pictures";
        return pictures;
    }
    for (size_t at = 0; at < bytes.size(); at += pictureBytes) {
        I420Picture picture(width, height);
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + pictureBytes), picture.bytes.begin());
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

double Psnr(const I420Picture& a, const I420Picture& b) {
    if (a.bytes.size() != b.bytes.size() || a.bytes.empty()) {
        ADD_FAILURE() << "pictures of " << a.bytes.size() << " and " << b.bytes.size() << " bytes";
        return 0;
    }
    double squares = 0;
    for (size_t i = 0; i < a.bytes.size(); ++i) {
        const double difference = double(a.bytes[i]) - double(b.bytes[i]);
        squares += difference * difference;
    }
    // Equal pictures have no error to divide by, so they get a fixed value.
    if (squares == 0) {
        return 100;
    }
    const double meanSquare = squares / double(a.bytes.size());
    // 255 is the peak sample value. With every sample off by 1 the mean square is 1 and the result
    // about 48.1 dB; a mean square of 65.025 gives 30 dB.
    return 10 * std::log10(255.0 * 255.0 / meanSquare);
}

}  // namespace qvtest
