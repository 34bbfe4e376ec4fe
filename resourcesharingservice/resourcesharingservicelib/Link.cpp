/*
 * Joins and splits address strings; the round trip holds while the link name contains no colon.
 */
#include "resourcesharingservice/resourcesharingservicelib/Link.h"

namespace qv::graphics::ResourceSharingService {

Address ParseAddress(const std::string& address) {
    Address parts;
    const size_t colon = address.find(':');
    // Without this check npos + 1 would wrap to 0 and make the whole text the target.
    if (colon != std::string::npos) {
        parts.linkName = address.substr(0, colon);
        parts.target = address.substr(colon + 1);
    }
    return parts;
}

std::string MakeAddress(const std::string& linkName, const std::string& target) {
    return linkName + ":" + target;
}

}  // namespace qv::graphics::ResourceSharingService
