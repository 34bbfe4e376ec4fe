// bench_encoder: frames a second and bytes a frame of the H.264 encoder at 1280 x 1920 (two 1280 x 960 eye layers
// stacked), each frame an RGBA picture converted by the registry's converter into the encoder's planes, then
// encoded. Contents: a static picture, a gradient that moves every frame, and random noise (the worst case).
// Rows "Encode/<content>" leave the conversion out.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/encoder/CodecFactory.h"
#include "codec/registry/FormatConverterRegistry.h"

namespace qv::codec {
namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1920;
// The moving and noise sets hold this many pictures each, about 79 MB per set; the static set
// holds one.
constexpr int kPictures = 8;  // pictures cycled through (each 9.8 MB)

using RgbaPicture = std::vector<uint8_t>;

enum class Content { Static, MovingGradient, Noise };

// A diagonal colour ramp with a sine wave in blue, slid left by shift pixels and up by twice as
// many. The shift must stay small enough for the ramps to fit a byte, which their divisors allow
// for.
RgbaPicture Gradient(int shift) {
    RgbaPicture pixels(size_t{kWidth} * kHeight * 4);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = &pixels[(size_t{y} * kWidth + x) * 4];
            // Pictures() passes shifts of 0 to 56, so u reaches at most 1279 + 56 = 1335 and v
            // 1919 + 112 = 2031. Red then peaks at 1335 * 255 / 1343 = 253 and green at 2031 * 255
            // / 2047 = 253, and neither wraps round to black.
            const uint32_t u = x + static_cast<uint32_t>(shift), v = y + static_cast<uint32_t>(2 * shift);
            p[0] = static_cast<uint8_t>(u * 255 / (kWidth - 1 + 64));
            p[1] = static_cast<uint8_t>(v * 255 / (kHeight - 1 + 128));
            // The wave keeps blue between 28 and 228, so the cast cannot overflow.
            p[2] = static_cast<uint8_t>(128 + 100 * std::sin((u + v) / 200.0));
            p[3] = 255;
        }
    }
    return pixels;
}

// The generator is seeded explicitly, so each run of the benchmark encodes the same bytes and its
// figures can be compared with earlier ones.
RgbaPicture Noise(uint32_t seed) {
    RgbaPicture pixels(size_t{kWidth} * kHeight * 4);
    std::mt19937 random(seed);
    for (uint8_t& b : pixels) {
        b = static_cast<uint8_t>(random());
    }
    return pixels;
}

// The sets are function-local statics, so the first call builds all three whatever content it asks
// for: 17 pictures, about 167 MB. Later rows reuse them, and the returned reference stays valid
// between rows.
const std::vector<RgbaPicture>& Pictures(Content content) {
    static const std::vector<RgbaPicture> still{Gradient(0)};
    static const std::vector<RgbaPicture> moving = [] {
        std::vector<RgbaPicture> pictures;
        for (int i = 0; i < kPictures; ++i) {
            pictures.push_back(Gradient(i * 8));
        }
        return pictures;
    }();
    static const std::vector<RgbaPicture> noise = [] {
        std::vector<RgbaPicture> pictures;
        for (int i = 0; i < kPictures; ++i) {
            pictures.push_back(Noise(static_cast<uint32_t>(i + 1)));
        }
        return pictures;
    }();
    switch (content) {
        case Content::Static:
            return still;
        case Content::MovingGradient:
            return moving;
        case Content::Noise:
            break;
    }
    return noise;
}

// Measures one row. Everything before the state loop is set-up outside the measured time: the
// encoder, the converter, the pictures and their converted planes.
void Run(benchmark::State& state, Content content, bool convert) {
    auto factory = CodecFactory::Create();
    auto encoder = factory->CreateEncoder({nullptr, 0, kWidth, kHeight});
    // The converter is made before the encoder is checked, so the target format falls back to I420
    // when there is no encoder to ask; the check below then ends the row.
    auto converter = CreateFormatConverter(
        {nullptr, TextureFormat::RGBA8, encoder ? encoder->GetInputFormat() : TextureFormat::I420, 0});
    if (!encoder || !converter) {
        state.SkipWithError("no encoder or converter");
        return;
    }
    const auto& pictures = Pictures(content);
    // Without the conversion every frame encodes the planes of its picture converted beforehand.
    std::vector<std::vector<uint8_t>> planes;
    for (const RgbaPicture& picture : pictures) {
        ImageBuffer source;
        // The buffer description takes a writable pointer, hence the cast. The pictures are shared
        // by all rows, so the converter must only read its source.
        InitImageBufferWithHostMemory(source, kWidth, kHeight, TextureFormat::RGBA8,
                                      const_cast<uint8_t*>(picture.data()));
        ImageBuffer target = encoder->LockInputImageBuffer();
        converter->Convert(source, target);
        // The target is the encoder's own input picture, so its bytes are copied out before the
        // next picture is converted into it.
        planes.emplace_back(target.data, target.data + target.size);
    }
    uint64_t bytes = 0;
    size_t next = 0;
    for (auto _ : state) {
        ImageBuffer target = encoder->LockInputImageBuffer();
        if (convert) {
            ImageBuffer source;
            InitImageBufferWithHostMemory(source, kWidth, kHeight, TextureFormat::RGBA8,
                                          const_cast<uint8_t*>(pictures[next].data()));
            converter->Convert(source, target);
        } else {
            // This copy is inside the measured time, so an "Encode" row includes moving 1280 *
            // 1920 * 3 / 2 = 3,686,400 bytes a frame.
            std::copy(planes[next].begin(), planes[next].end(), target.data);
        }
        uint8_t* data = nullptr;
        uint64_t size = 0;
        if (!encoder->Encode(&data, &size, 0)) {
            // SkipWithError only marks the row as failed; the return is what leaves the loop.
            state.SkipWithError("Encode failed");
            return;
        }
        bytes += size;
        // Wraps at the size of the set: the eight-picture sets run 0 to 7 and start again, and the
        // static set stays at 0.
        next = (next + 1) % pictures.size();
    }
    // kIsRate divides the count by the elapsed time, which is wall time because the rows are
    // registered with UseRealTime. CPU time of the calling thread would miss the work of
    // openh264's slice threads.
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}

void RegisterRows() {
    const struct {
        const char* name;
        Content content;
    } contents[] = {
        {"static", Content::Static}, {"moving_gradient", Content::MovingGradient}, {"noise", Content::Noise}};
    for (const auto& c : contents) {
        // Copied out of the array because the lambdas run after this function has returned, when
        // the array no longer exists.
        const Content content = c.content;
        benchmark::RegisterBenchmark((std::string("ConvertAndEncode/") + c.name).c_str(),
                                     [content](benchmark::State& state) { Run(state, content, true); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("Encode/") + c.name).c_str(),
                                     [content](benchmark::State& state) { Run(state, content, false); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

}  // namespace
}  // namespace qv::codec

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The rows must be registered before RunSpecifiedBenchmarks, which runs only what is
    // registered by then; Initialize comes first to take the benchmark flags out of argv.
    qv::codec::RegisterRows();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
