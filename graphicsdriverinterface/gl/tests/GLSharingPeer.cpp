// The other process of the sharing tests: imports a surface that the test exported, by its tokens, into an OpenGL
// context of its own.
//   read W H FORMAT LAYERS MEMORY SEMAPHORE SIZE: waits for the semaphore, prints the texels as hex, signals.
//   write W H FORMAT LAYERS MEMORY SEMAPHORE SIZE SEED: writes the test pattern of the seed, signals, prints "written".
// Its answer is one line beginning "result ". Prints "refused" when the import fails, "timeout" when the semaphore does
// not come.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "graphicsdriverinterface/gl/GLExternalVkMemory.h"
#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "graphicsdriverinterface/gl/tests/GLTestSupport.h"
#include "graphicshelpers/glutils/EglContext.h"

namespace di = qv::graphics::DriverInterface;

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

int Run(const std::vector<std::string>& args) {
    const std::string& command = args[0];
    const auto width = static_cast<uint32_t>(std::stoul(args[1]));
    const auto height = static_cast<uint32_t>(std::stoul(args[2]));
    const auto format = static_cast<di::TextureFormat>(std::stoi(args[3]));
    const auto layers = static_cast<uint32_t>(std::stoul(args[4]));
    const uint64_t memory = std::stoull(args[5]);
    const uint64_t semaphore = std::stoull(args[6]);
    const uint64_t size = std::stoull(args[7]);

    auto window = qv::EglContext::CreateHeadless();
    if (!window || !window->MakeCurrent()) {
        std::cout << "result no context" << std::endl;
        return 1;
    }
    auto device = di::CreateGLRenderDevice();
    auto context = device->CreateRenderDeviceContextFromNative(nullptr);
    auto surface =
        context->CreateSurfaceResourceFromExternalMemory(width, height, format, layers, memory, semaphore, size);
    int result = 0;
    if (!surface) {
        std::cout << "result refused" << std::endl;
        result = 1;
    } else if (command == "read") {
        std::vector<uint8_t> texels(surface->GetSize());
        if (!surface->GetExternalMemory()->WaitSemaphore()) {
            std::cout << "result timeout" << std::endl;
            result = 1;
        } else {
            auto download = context->CreateTextureDownloadTask();
            download->Download(surface, texels.data(), format);
            download->Release();
            surface->GetExternalMemory()->SignalSemaphore();
            std::cout << "result " << Hex(texels) << std::endl;
        }
    } else {
        const auto seed = static_cast<uint8_t>(std::stoul(args[8]));
        auto upload = context->CreateTextureUploadTask();
        upload->Upload(surface, qvtest::PatternBytes(surface->GetSize(), seed).data(), format);
        upload->Release();
        surface->GetExternalMemory()->SignalSemaphore();
        std::cout << "result written" << std::endl;
    }
    if (surface) {
        surface->Release();
    }
    context->Release();
    window->ReleaseCurrent();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 8 && args[0] == "read") || (args.size() == 9 && args[0] == "write")) {
        return Run(args);
    }
    std::cerr << "usage: qv_gl_sharing_peer read|write W H FORMAT LAYERS MEMORY SEMAPHORE SIZE [SEED]\n";
    return 2;
}
