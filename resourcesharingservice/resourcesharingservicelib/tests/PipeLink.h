// A link over a pipe, for tests with a peer process: each package travels as one line of text (every entry's
// description and payload in hex). The link named "pipe" ignores the target.
#pragma once

#include <string>
#include <vector>

#include "resourcesharingservice/resourcesharingservicelib/Link.h"

namespace qvtest {

namespace rss = qv::graphics::ResourceSharingService;

class PipeLink : public rss::Link {
public:
    // Sends into `writeFd`, receives from `readFd` (-1 for a direction not used); the descriptors stay the caller's.
    PipeLink(int writeFd, int readFd) : writeFd_(writeFd), readFd_(readFd) {}

    bool Init() override { return true; }
    bool Shutdown() override { return true; }
    const std::string& GetName() const override;
    bool Send(const std::string& target, const rss::Package* entries) override;
    // Waits for the next line; false at the end of the input or for a line that is not a package.
    bool Receive(const std::string& source, rss::Package* entries) override;

    // True once the input has ended.
    bool AtEnd() const { return atEnd_; }

    // Every description sent from now on is passed through this first.
    void (*forge)(qv::rss::SharedResource&) = nullptr;
    // The descriptions of the last package sent, as sent.
    std::vector<qv::rss::SharedResource> lastSent;

private:
    int writeFd_;
    int readFd_;
    bool atEnd_ = false;
    std::string buffered_;
    std::vector<std::vector<uint8_t>> payloads_;  // of the last package received
};

}  // namespace qvtest
