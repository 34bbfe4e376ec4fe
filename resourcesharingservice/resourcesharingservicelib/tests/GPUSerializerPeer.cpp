// The receiving process of the GPU serializer's two-process tests: a transport with the real serializer builder on a
// headless OpenGL context receives the packages that arrive on its standard input (PipeLink) and answers each with
// one line on its output:
//   "result frame COUNTER exact|torn WIDTH HEIGHT LAYERS imports N" for a received resource: COUNTER is the frame
//     number that its first texels carry (FrameBytes), "exact" when every texel is that frame's, N the shared memory
//     imports made so far;
//   "result none" for a package that yields no resource; "result refused" when the receive fails.
// It ends at the end of its input.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <unistd.h>

#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"
#include "logging/testing/LogCapture.h"
#include "resourcesharingservice/resourcesharingservicelib/Transport.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/ManualClock.h"
#include "resourcesharingservice/resourcesharingservicelib/tests/PipeLink.h"

namespace rss = qv::graphics::ResourceSharingService;
namespace di = qv::graphics::DriverInterface;

namespace {

void Answer(const std::string& text) {
    std::cout << "result " << text << std::endl;
}

std::string Describe(di::RenderDeviceContext& context, const std::shared_ptr<di::SurfaceResource>& surface,
                     int imports) {
    std::vector<uint8_t> texels(surface->GetSize());
    auto download = context.CreateTextureDownloadTask();
    const bool read = download->Download(surface, texels.data(), surface->GetFormat());
    (void)download->Release();
    uint32_t counter = 0;
    if (texels.size() >= sizeof counter) {
        std::memcpy(&counter, texels.data(), sizeof counter);
    }
    const bool exact = read && texels == qvtest::FrameBytes(texels.size(), counter);
    return "frame " + std::to_string(counter) + (exact ? " exact " : " torn ") + std::to_string(surface->GetWidth()) +
           " " + std::to_string(surface->GetHeight()) + " " + std::to_string(surface->GetLayers()) + " imports " +
           std::to_string(imports);
}

}  // namespace

int main() {
    qvtest::LogCapture log;  // counts the imports; keeps the driver's chatter off the answers
    // Time stands still: a resource is not forgotten while a loaded machine takes long between two frames.
    qvtest::ManualClock clock;
    qvtest::WindowStandIn standIn = qvtest::MakeWindowStandIn();
    if (!standIn.context) {
        Answer("no context");
        return 1;
    }
    auto link = std::make_unique<qvtest::PipeLink>(-1, STDIN_FILENO);
    const qvtest::PipeLink* input = link.get();
    std::vector<std::unique_ptr<rss::Link>> links;
    links.push_back(std::move(link));
    rss::Transport transport;
    if (!transport.Init(std::move(links), std::make_unique<rss::SerializerBuilder>(standIn.context))) {
        Answer("no transport");
        return 1;
    }
    for (;;) {
        rss::Transport::ResourceList received;
        const bool ok = transport.Receive("pipe:frames", &received);
        if (input->AtEnd()) {
            break;
        }
        if (!ok) {
            Answer("refused");
            continue;
        }
        if (received.empty()) {
            Answer("none");
            continue;
        }
        for (const auto& resource : received) {
            if (const auto fence = resource->GetFence()) {
                // A frame that came through the default serializer; the description shows what arrived.
                (void)fence->Wait();
            }
            Answer(Describe(*standIn.context, resource->GetSurface(),
                            log.CountMentions("External surface memory in use!")));
        }
    }
    transport.Deinit();
    (void)standIn.context->Release();
    return 0;
}
