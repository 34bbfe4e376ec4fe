// The OpenGL converters on the driver of a headless context (llvmpipe here, so the GPU is the CPU). A conversion
// only queues its passes: each iteration converts and waits for them (glFinish). The "+download" rows also read the
// planes back into host memory, as an encoder in host memory takes them. The work runs on the driver's threads: the
// rows are timed by the wall clock.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/bench/ConverterBench.h"
#include "codec/gl/GLFormatConverters.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"

namespace {

namespace di = qv::graphics::DriverInterface;
using codecbench::kHeight;
using codecbench::kWidth;
using qv::codec::ImageBuffer;
using qv::codec::ImagePlanes;

// A headless context current on the benchmark's thread, the random picture in an RGBA surface and the target
// planes of I420 or NV12; everything released at the end.
class GLPictures {
public:
    explicit GLPictures(bool nv12) {
        standIn_ = qvtest::MakeWindowStandIn();
        context_ = standIn_.context;
        if (!context_) {
            return;
        }
        auto rgba = context_->CreateSurfaceResource(kWidth, kHeight, di::TextureFormat::RGBA8, 1);
        auto upload = context_->CreateTextureUploadTask();
        if (!rgba || !upload->Upload(rgba, codecbench::RandomRgba().data(), di::TextureFormat::RGBA8)) {
            return;
        }
        (void)upload->Release();
        ImagePlanes planes{context_->CreateSurfaceResource(kWidth, kHeight, di::TextureFormat::R8, 1)};
        const di::TextureFormat chroma = nv12 ? di::TextureFormat::RG8 : di::TextureFormat::R8;
        for (int plane = 1; plane <= (nv12 ? 1 : 2); ++plane) {
            planes[plane] = context_->CreateSurfaceResource(kWidth / 2, kHeight / 2, chroma, 1);
        }
        qv::codec::InitImageBufferWithDeviceSurface(source_, di::TextureFormat::RGBA8, {rgba});
        qv::codec::InitImageBufferWithDeviceSurface(target_, nv12 ? di::TextureFormat::NV12 : di::TextureFormat::I420,
                                                    planes);
        download_ = context_->CreateTextureDownloadTask();
        ready_ = true;
    }

    ~GLPictures() {
        if (context_) {
            for (const ImageBuffer* image : {&source_, &target_}) {
                for (const auto& surface : image->surfaces) {
                    if (surface) {
                        (void)surface->Release();
                    }
                }
            }
            if (download_) {
                (void)download_->Release();
            }
            (void)context_->Release();
        }
        if (standIn_.window) {
            standIn_.window->ReleaseCurrent();
        }
    }

    bool Ready() const { return ready_; }
    const ImageBuffer& Source() const { return source_; }
    ImageBuffer& Target() { return target_; }

    // Every target plane into one host buffer, the planes one after the other.
    bool Download(std::vector<uint8_t>& host) {
        size_t offset = 0;
        for (const auto& surface : target_.surfaces) {
            if (surface) {
                host.resize(offset + surface->GetSize());
                if (!download_->Download(surface, host.data() + offset, surface->GetFormat())) {
                    return false;
                }
                offset += surface->GetSize();
            }
        }
        return true;
    }

private:
    qvtest::WindowStandIn standIn_;
    std::shared_ptr<di::RenderDeviceContext> context_;
    std::shared_ptr<di::TextureDownloadTask> download_;
    ImageBuffer source_;
    ImageBuffer target_;
    bool ready_ = false;
};

template <typename Converter>
void ConvertOnGL(benchmark::State& state, bool nv12, bool download) {
    GLPictures pictures(nv12);
    if (!pictures.Ready()) {
        state.SkipWithError("no OpenGL context or surfaces");
        return;
    }
    Converter converter;
    std::vector<uint8_t> host;
    for (auto _ : state) {
        if (!converter.Convert(pictures.Source(), pictures.Target())) {
            state.SkipWithError("the conversion failed");
            break;
        }
        glFinish();
        if (download && !pictures.Download(host)) {
            state.SkipWithError("the download failed");
            break;
        }
    }
    converter.Release();
    codecbench::ReportPixelRate(state);
}

void RgbaToI420GL(benchmark::State& state) {
    ConvertOnGL<qv::codec::FormatConverterRGBAToI420GPU>(state, false, false);
}
BENCHMARK(RgbaToI420GL)->Name("RGBAToI420/GL")->Unit(benchmark::kMillisecond)->UseRealTime();

void RgbaToNv12GL(benchmark::State& state) {
    ConvertOnGL<qv::codec::FormatConverterRGBAToNV12GPU>(state, true, false);
}
BENCHMARK(RgbaToNv12GL)->Name("RGBAToNV12/GL")->Unit(benchmark::kMillisecond)->UseRealTime();

void RgbaToI420GLDownload(benchmark::State& state) {
    ConvertOnGL<qv::codec::FormatConverterRGBAToI420GPU>(state, false, true);
}
BENCHMARK(RgbaToI420GLDownload)->Name("RGBAToI420/GL+download")->Unit(benchmark::kMillisecond)->UseRealTime();

void RgbaToNv12GLDownload(benchmark::State& state) {
    ConvertOnGL<qv::codec::FormatConverterRGBAToNV12GPU>(state, true, true);
}
BENCHMARK(RgbaToNv12GLDownload)->Name("RGBAToNV12/GL+download")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
