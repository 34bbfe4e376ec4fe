// A link carries packages of serialized resources somewhere: named shared memory between processes ("dov"), image
// files ("file"). An address names a link and a target inside it: the link name, a colon, then the target (a
// channel name, a file path); the link name is what the link's GetName returns.
#pragma once

#include <string>

#include "resourcesharingservice/resourcesharingservicelib/SharedResource.h"

namespace qv::graphics::ResourceSharingService {

class Link {
public:
    virtual ~Link() = default;
    // Prepares the link; false when it cannot be used. Called by whoever creates the link, before a transport gets
    // it.
    [[nodiscard]] virtual bool Init() = 0;
    // Ends the link's work (waits for what it still finishes later).
    virtual bool Shutdown() = 0;
    // The link's fixed name.
    virtual const std::string& GetName() const = 0;
    // Delivers one package to the target. The entries and their bytes stay valid until the transport's next send;
    // a link that finishes later copies what it needs.
    virtual bool Send(const std::string& target, const Package* entries) = 0;
    // Fills the empty vector with the package found at the source, one entry per resource; false when nothing could
    // be read. What it yields stays valid until the next Receive on this link.
    virtual bool Receive(const std::string& source, Package* entries) = 0;
};

// The two parts of an address. Both are empty when the address has no ':'; else the link name is the text before
// the first ':' and the target all of the text after it (later colons belong to the target).
struct Address {
    std::string linkName;
    std::string target;
};
Address ParseAddress(const std::string& address);

// An address of the link name and the target.
std::string MakeAddress(const std::string& linkName, const std::string& target);

}  // namespace qv::graphics::ResourceSharingService
