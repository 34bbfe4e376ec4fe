// The other process of the sharing tests: imports surfaces that the test exported, by their tokens. A surface is
// given as W H FORMAT LAYERS MEMORY SEMAPHORE SIZE.
//   read SURFACE: OpenGL; waits for the semaphore, prints the texels as hex, signals.
//   write SURFACE SEED: OpenGL; writes the test pattern of the seed, signals.
//   pingpong N SURFACE-A SURFACE-B: Vulkan; N times: waits for A's semaphore, reads A, checks it holds the next frame
//     (FrameBytes), writes it into B and signals B's semaphore.
//   hold SURFACE: OpenGL; takes the semaphore's signal, says so, and keeps it until killed.
//   relay N SURFACE-A SURFACE-B: Vulkan; N times: waits for A's semaphore, copies A into B on the GPU, signals B's.
//   echo N PING PONG: N times: waits for the semaphore PING (a token), then signals PONG.
//   plane FORMAT W H: owns a plane texture (PlaneTextureOwner), answers "token N", then takes orders on its input:
//     "read" (takes key 0, answers the bytes as hex, gives key 0 back), "hold MS" (takes key 0, answers "held",
//     gives it back after MS milliseconds and answers "released NS" with the steady clock's nanoseconds read just
//     before it gave the key back).
// Answers are lines beginning "result ": "ready" once imported, then the command's answer; "refused" when an import
// fails, "timeout" when a semaphore does not come.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "graphicsdriverinterface/gl/GLExternalVkMemory.h"
#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"
#include "graphicsdriverinterface/gl/tests/PlaneTextureOwner.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanSemaphoreResource.h"
#include "graphicshelpers/glutils/EglContext.h"

namespace di = qv::graphics::DriverInterface;

namespace {

constexpr int kPatienceAttempts = 30;  // bounded waits tried again: a loaded machine may be slow, never endless

struct SurfaceArguments {
    uint32_t width = 0;
    uint32_t height = 0;
    di::TextureFormat format = di::TextureFormat::RGBA8;
    uint32_t layers = 1;
    uint64_t memory = 0;
    uint64_t semaphore = 0;
    uint64_t size = 0;
};

SurfaceArguments ParseSurface(const std::vector<std::string>& args, size_t first) {
    SurfaceArguments surface;
    surface.width = static_cast<uint32_t>(std::stoul(args[first]));
    surface.height = static_cast<uint32_t>(std::stoul(args[first + 1]));
    surface.format = static_cast<di::TextureFormat>(std::stoi(args[first + 2]));
    surface.layers = static_cast<uint32_t>(std::stoul(args[first + 3]));
    surface.memory = std::stoull(args[first + 4]);
    surface.semaphore = std::stoull(args[first + 5]);
    surface.size = std::stoull(args[first + 6]);
    return surface;
}

std::shared_ptr<di::SurfaceResource> Import(di::RenderDeviceContext& context, const SurfaceArguments& s) {
    return context.CreateSurfaceResourceFromExternalMemory(s.width, s.height, s.format, s.layers, s.memory, s.semaphore,
                                                           s.size);
}

void Answer(const std::string& text) {
    std::cout << "result " << text << std::endl;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

int RunOpenGL(const std::string& command, const std::vector<std::string>& args) {
    const SurfaceArguments arguments = ParseSurface(args, 1);
    auto window = qv::EglContext::CreateHeadless();
    if (!window || !window->MakeCurrent()) {
        Answer("no context");
        return 1;
    }
    auto device = di::CreateGLRenderDevice();
    auto context = device->CreateRenderDeviceContextFromNative(nullptr);
    auto surface = Import(*context, arguments);
    int result = 0;
    if (!surface) {
        Answer("refused");
        result = 1;
    } else if (command == "read") {
        std::vector<uint8_t> texels(surface->GetSize());
        if (!surface->GetExternalMemory()->WaitSemaphore()) {
            Answer("timeout");
            result = 1;
        } else {
            auto download = context->CreateTextureDownloadTask();
            download->Download(surface, texels.data(), arguments.format);
            (void)download->Release();
            surface->GetExternalMemory()->SignalSemaphore();
            Answer(Hex(texels));
        }
    } else if (command == "write") {
        const auto seed = static_cast<uint8_t>(std::stoul(args[8]));
        auto upload = context->CreateTextureUploadTask();
        upload->Upload(surface, qvtest::PatternBytes(surface->GetSize(), seed).data(), arguments.format);
        (void)upload->Release();
        surface->GetExternalMemory()->SignalSemaphore();
        Answer("written");
    } else {
        Answer("ready");
        bool taken = false;
        for (int attempt = 0; attempt < kPatienceAttempts && !taken; ++attempt) {
            taken = surface->GetExternalMemory()->WaitSemaphore();
        }
        Answer(taken ? "holding" : "timeout");
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    if (surface) {
        (void)surface->Release();
    }
    (void)context->Release();
    window->ReleaseCurrent();
    return result;
}

int PingPong(const std::vector<std::string>& args) {
    const int frames = std::stoi(args[1]);
    const SurfaceArguments a = ParseSurface(args, 2);
    const SurfaceArguments b = ParseSurface(args, 9);
    auto device = di::VulkanRenderDevice::Create();
    auto context = device
                       ? std::dynamic_pointer_cast<di::VulkanRenderDeviceContext>(device->CreateRenderDeviceContext())
                       : nullptr;
    if (!context || !context->MakeCurrent()) {
        Answer("no context");
        return 1;
    }
    auto surfaceA = Import(*context, a);
    auto surfaceB = Import(*context, b);
    if (!surfaceA || !surfaceB) {
        Answer("refused");
        return 1;
    }
    auto download = context->CreateTextureDownloadTask();
    auto upload = context->CreateTextureUploadTask();
    std::vector<uint8_t> texels(surfaceA->GetSize());
    Answer("ready");
    std::string answer = "done";
    const bool relay = args[0] == "relay";
    for (int frame = 1; relay && frame <= frames && answer == "done"; ++frame) {
        bool copied = false;
        for (int attempt = 0; attempt < kPatienceAttempts && !copied; ++attempt) {
            surfaceA->GetExternalMemory()->WaitSemaphore();
            surfaceB->CopyFrom(surfaceA, 0, 0, 0, 0, 0, 0, a.width, a.height, a.layers);
            surfaceB->GetExternalMemory()->SignalSemaphore();
            // Without A's signal the Flush drops the copy and signals nothing.
            copied = context->Flush({}, {});
        }
        answer = copied ? answer : "timeout at " + std::to_string(frame);
    }
    for (int frame = 1; !relay && frame <= frames && answer == "done"; ++frame) {
        bool read = false;
        for (int attempt = 0; attempt < kPatienceAttempts && !read; ++attempt) {
            surfaceA->GetExternalMemory()->WaitSemaphore();
            read = download->Download(surfaceA, texels.data(), a.format);
        }
        if (!read) {
            answer = "timeout at " + std::to_string(frame);
        } else if (texels != qvtest::FrameBytes(texels.size(), frame)) {
            answer = "mismatch at " + std::to_string(frame);
        } else {
            upload->Upload(surfaceB, texels.data(), b.format);
            surfaceB->GetExternalMemory()->SignalSemaphore();
            if (!context->Flush({}, {})) {
                answer = "flush failed at " + std::to_string(frame);
            }
        }
    }
    Answer(answer);
    (void)download->Release();
    (void)upload->Release();
    (void)surfaceA->GetExternalMemory()->Release();
    (void)surfaceB->GetExternalMemory()->Release();
    (void)surfaceA->Release();
    (void)surfaceB->Release();
    (void)context->Release();
    return answer == "done" ? 0 : 1;
}

int OwnPlane(di::TextureFormat format, uint32_t width, uint32_t height) {
    qvtest::PlaneTextureOwner owner;
    if (!owner.Create(format, width, height) || !owner.KeyedMutex().Acquire(0, std::chrono::seconds(30))) {
        Answer("refused");
        return 1;
    }
    owner.KeyedMutex().Release(0);
    Answer("token " + std::to_string(owner.Token()));
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!owner.KeyedMutex().Acquire(0, std::chrono::seconds(30))) {
            Answer("timeout");
            continue;
        }
        if (line == "read") {
            const std::vector<uint8_t> bytes = owner.Read();
            owner.KeyedMutex().Release(0);
            Answer(Hex(bytes));
        } else if (line.rfind("hold ", 0) == 0) {
            Answer("held");
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(5))));
            // Read before the key goes: whoever waits for it ends after this moment, however late this process
            // runs again after the release.
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            owner.KeyedMutex().Release(0);
            Answer("released " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        } else {
            owner.KeyedMutex().Release(0);
        }
    }
    return 0;
}

int Echo(int rounds, uint64_t ping, uint64_t pong) {
    di::VulkanSemaphoreResource pinged;
    di::VulkanSemaphoreResource ponged;
    if (!pinged.InitFromToken(ping) || !ponged.InitFromToken(pong)) {
        Answer("refused");
        return 1;
    }
    Answer("ready");
    for (int round = 0; round < rounds; ++round) {
        bool came = false;
        for (int attempt = 0; attempt < kPatienceAttempts && !came; ++attempt) {
            came = pinged.HostWait();
        }
        if (!came) {
            Answer("timeout");
            return 1;
        }
        ponged.HostSignal();
    }
    Answer("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command = args.empty() ? "" : args[0];
    if ((command == "read" && args.size() == 8) || (command == "write" && args.size() == 9) ||
        (command == "hold" && args.size() == 8)) {
        return RunOpenGL(command, args);
    }
    if ((command == "pingpong" || command == "relay") && args.size() == 16) {
        return PingPong(args);
    }
    if (command == "plane" && args.size() == 4) {
        return OwnPlane(static_cast<di::TextureFormat>(std::stoi(args[1])), static_cast<uint32_t>(std::stoul(args[2])),
                        static_cast<uint32_t>(std::stoul(args[3])));
    }
    if (command == "echo" && args.size() == 4) {
        return Echo(std::stoi(args[1]), std::stoull(args[2]), std::stoull(args[3]));
    }
    std::cerr << "usage: qv_gl_sharing_peer read|hold SURFACE | write SURFACE SEED | pingpong|relay N SURFACE SURFACE |"
                 " echo N PING PONG\n";
    return 2;
}
