/*
 * Keeps the time in one process-wide atomic, since the time source is a plain function pointer
 * without an object. The constructor sets the time before installing the reader; the destructor
 * installs null instead.
 */
#include "resourcesharingservice/resourcesharingservicelib/testing/ManualClock.h"

#include <atomic>

#include "resourcesharingservice/resourcesharingservicelib/ResourceClock.h"

namespace qvtest {

namespace {

std::atomic<int64_t> g_nowNs{0};

int64_t ReadNow() {
    return g_nowNs.load();
}

}  // namespace

ManualClock::ManualClock(int64_t startNs) {
    g_nowNs = startNs;
    qv::graphics::ResourceSharingService::SetTimeSource(&ReadNow);
}

ManualClock::~ManualClock() {
    qv::graphics::ResourceSharingService::SetTimeSource(nullptr);
}

void ManualClock::Advance(int64_t ns) {
    g_nowNs += ns;
}

int64_t ManualClock::NowNs() const {
    return g_nowNs.load();
}

}  // namespace qvtest
