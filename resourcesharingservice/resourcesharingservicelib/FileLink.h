// The link named "file": writes the images of a package to a TGA file at the address's target (a path). It reads
// every payload as width x height pixels of 4 bytes, as the default serializer makes them (the first layer of a
// layered image); it cannot read packages back. Every entry is written to the same path, so the file holds the last
// image of the package.
//
// Its addresses come from the program's own configuration, never from a peer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "resourcesharingservice/resourcesharingservicelib/Link.h"

namespace qv::graphics::ResourceSharingService {

class FileLink : public Link {
public:
    [[nodiscard]] bool Init() override { return true; }
    bool Shutdown() override { return true; }
    const std::string& GetName() const override;
    // An empty path writes nothing (true). RGBA, sRGB RGBA and BGRA images are written (BGRA reordered to RGBA);
    // any other format, or a payload shorter than its width x height pixels, fails after an error record, the
    // entries before it already written. A file that cannot be created is not reported.
    bool Send(const std::string& target, const Package* entries) override;
    // Always false ("No implementation").
    bool Receive(const std::string& source, Package* entries) override;

private:
    std::vector<uint8_t> conversion_;  // BGRA reordered to RGBA; grows, never shrinks
};

}  // namespace qv::graphics::ResourceSharingService
