/*
 * Turns shared surfaces into decimal strings and joins such lists, in the order given, into one
 * argument list for the peer process.
 */
#include "graphicsdriverinterface/gl/tests/SharingPeerProcess.h"

namespace qvtest {

std::vector<std::string> Describe(const std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource>& surface) {
    // The surface must be a shared one: for others the external memory is empty and is
    // dereferenced here. The handles are tokens, not descriptors, so they keep their meaning as
    // text in another process.
    const auto memory = surface->GetExternalMemory();
    return {std::to_string(surface->GetWidth()),
            std::to_string(surface->GetHeight()),
            std::to_string(static_cast<int>(surface->GetFormat())),
            std::to_string(surface->GetLayers()),
            std::to_string(memory->GetMemoryHandle()),
            std::to_string(memory->GetSemaphoreHandle()),
            std::to_string(memory->GetMemorySize())};
}

std::vector<std::string> Arguments(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

}  // namespace qvtest
