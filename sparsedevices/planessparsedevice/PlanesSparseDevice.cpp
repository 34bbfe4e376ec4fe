/*
 * Keeps the active plane queries in a map by handle and polls them on each update. Init connects
 * the serializer to the planes data channel; after that, OnUpdate copies the map, asks the
 * serializer about each query and removes those that are no longer pending. Without a tracker
 * handle the queries are dropped instead of polled. The map and the tracker handle have a mutex
 * each, and no method here holds both at once. The remaining code turns a query and its result
 * into one line of verbose log text.
 */
#include "sparsedevices/planessparsedevice/PlanesSparseDevice.h"

#include <chrono>
#include <sstream>

#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "sparsedevices/planessparsedevice/PlanesCommandHandler.h"
#include "sparsedevices/planessparsedevice/PlanesSerializer.h"

namespace {

struct FlagName {
    uint32_t bit;
    const char* name;
};

// The masks are the sums of their group's bits: 0x1 + 0x2 + 0x4 = 0x7 and 0x40 + 0x80 + 0x100 =
// 0x1C0. A changed bit in a table needs the same change here.
constexpr uint32_t kAllOrientations = 0x7;
constexpr uint32_t kAllSemantics = 0x1C0;
constexpr FlagName kOrientationFlags[] = {
    {0x1, "QVPlanesQueryFlag_Vertical"}, {0x2, "QVPlanesQueryFlag_Horizontal"}, {0x4, "QVPlanesQueryFlag_Arbitrary"}};
constexpr FlagName kOtherFlags[] = {{0x8, "QVPlanesQueryFlag_OrientToGravity"},
                                    {0x10, "QVPlanesQueryFlag_PreferInner"},
                                    {0x20, "QVPlanesQueryFlag_IgnoreHoles"}};
constexpr FlagName kSemanticFlags[] = {{0x40, "QVPlanesQueryFlag_Semantic_Ceiling"},
                                       {0x80, "QVPlanesQueryFlag_Semantic_Floor"},
                                       {0x100, "QVPlanesQueryFlag_Semantic_Wall"}};

// Writes the names of the set bits of one group, or the group's own name when all its bits are set.
void WriteFlagGroup(std::ostream& out, uint32_t flags, uint32_t all, const char* allName, const FlagName (&group)[3],
                    bool& first) {
    // The flag `first` belongs to the caller and is shared by all groups, so the separator is also
    // right between groups, even when an earlier group wrote nothing.
    auto write = [&](const char* name) {
        out << (first ? "" : " | ") << name;
        first = false;
    };
    // A mask of 0 means that the group has no common name; without that test, (flags & 0) == 0
    // would hold for any flags and an empty name would be written.
    if (all != 0 && (flags & all) == all) {
        write(allName);
        return;
    }
    for (const FlagName& flag : group) {
        if ((flags & flag.bit) != 0) {
            write(flag.name);
        }
    }
}

}  // namespace

// Takes ownership of the serializer. The handler must not be null, since it is given its device
// here before it is registered.
PlanesSparseDevice::PlanesSparseDevice(PlanesCommandHandler* handler, PlanesSerializer* serializer)
    : SparseDevice(SparseDeviceType::Planes), serializer_(serializer) {
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
    // Gives the first completed query a starting point for its elapsed time.
    lastCompletionTimeNs_ = NowNs();
}

PlanesSparseDevice::~PlanesSparseDevice() {
    // Destroys the serializer first, while the device's other members still exist.
    serializer_.reset();
    ClearActiveQueries();
}

uint64_t PlanesSparseDevice::NowNs() {
    // The steady clock never steps back, so the unsigned difference of two readings taken in order
    // cannot wrap. The values only serve to measure intervals, not to tell the time of day.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool PlanesSparseDevice::Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) {
    // The base goes first; the channel lookup and the serializer follow only if it succeeds. Any
    // failed step makes the whole Init fail.
    if (!SparseDevice::Init(entry, application)) {
        return false;
    }
    auto* channel = ProducerForProperty<PlanesSerializer::PlanesDataChannel>(kPlanesDataChannelProperty);
    if (channel == nullptr) {
        QV_LOG_ERROR("Failed to find planes data channel property %s", kPlanesDataChannelProperty);
        return false;
    }
    if (!serializer_->Init(channel)) {
        QV_LOG_ERROR("Failed to initialize planes serializer");
        return false;
    }
    return true;
}

bool PlanesSparseDevice::OnUpdate() {
    if (GetTrackerHandle() == kNoHandle) {
        ClearActiveQueries();
        return true;
    }
    // The poll works on a copy: queries added or removed meanwhile count from the next update.
    std::map<uint64_t, PlanesQueryRecord> queries;
    {
        // Held only for the copy. RemoveActiveQuery takes this same non-recursive mutex further
        // down, and a slow poll must not block threads that add queries.
        std::lock_guard<std::mutex> lock(activeQueryMutex_);
        queries = activeQueries_;
    }
    std::vector<uint64_t> finished;
    for (const auto& [queryHandle, query] : queries) {
        if (queryHandle == kNoHandle) {
            continue;
        }
        QV_LOG_VERBOSE("Polling planes request handle: [%llu], maxResults %d",
                       static_cast<unsigned long long>(queryHandle), static_cast<int>(query.max_results));
        // Read again for each query, because the tracker can change while the loop runs.
        const uint64_t trackerHandle = GetTrackerHandle();
        uint32_t planeCount = 0;
        const int32_t result = serializer_->PollQueryResults(trackerHandle, queryHandle, &query, &planeCount);
        // A pending query stays in the map and is polled again on the next update.
        if (result == PlanesSerializer::kResultPending) {
            continue;
        }
        // Failures count as finished too: such a query is removed without a result in the log and
        // is not retried.
        finished.push_back(queryHandle);
        if (result == PlanesSerializer::kResultOk) {
            DebugLogQueryAndResult(query, result, planeCount);
            const uint64_t now = NowNs();
            QV_LOG_VERBOSE("Finishing planes request [%llu]", static_cast<unsigned long long>(queryHandle));
            QV_LOG_VERBOSE("Number of planes: %d", static_cast<int>(planeCount));
            // Measured from the previous successful completion, or from construction for the
            // first, in whole seconds: 2.9 s is logged as 2.
            QV_LOG_VERBOSE("Request elapsed time: %llu s",
                           static_cast<unsigned long long>((now - lastCompletionTimeNs_) / 1000000000ull));
            lastCompletionTimeNs_ = now;
        }
    }
    for (uint64_t queryHandle : finished) {
        QV_LOG_VERBOSE("Deleting planes request [%llu]", static_cast<unsigned long long>(queryHandle));
        // Takes the lock for each handle; erasing one that was removed in the meantime does
        // nothing.
        RemoveActiveQuery(queryHandle);
    }
    return true;
}

void PlanesSparseDevice::OnPeerDeviceUnregistered(const std::string& deviceName) {
    ForwardPerceptionShimUnregistered(deviceName);
}

void PlanesSparseDevice::AddActiveQuery(uint64_t queryHandle, const PlanesQueryRecord& query) {
    std::lock_guard<std::mutex> lock(activeQueryMutex_);
    // emplace leaves an existing entry untouched, so for a duplicate handle the first query stays
    // active and the new one is dropped.
    if (!activeQueries_.emplace(queryHandle, query).second) {
        QV_LOG_ERROR_LIMITED("Failed to add planes request, handle already in the map.");
        return;
    }
    QV_LOG_VERBOSE("Adding new planes request [%llu] - activeQuery.size: %lu",
                   static_cast<unsigned long long>(queryHandle), static_cast<unsigned long>(activeQueries_.size()));
}

void PlanesSparseDevice::RemoveActiveQuery(uint64_t queryHandle) {
    std::lock_guard<std::mutex> lock(activeQueryMutex_);
    activeQueries_.erase(queryHandle);
}

void PlanesSparseDevice::ClearActiveQueries() {
    std::lock_guard<std::mutex> lock(activeQueryMutex_);
    activeQueries_.clear();
}

// Returns a snapshot in ascending handle order, the order of the map; it may be out of date as
// soon as the lock is released.
std::vector<uint64_t> PlanesSparseDevice::GetActiveQueryHandles() const {
    std::lock_guard<std::mutex> lock(activeQueryMutex_);
    std::vector<uint64_t> handles;
    for (const auto& entry : activeQueries_) {
        handles.push_back(entry.first);
    }
    return handles;
}

uint64_t PlanesSparseDevice::GetTrackerHandle() const {
    std::lock_guard<std::mutex> lock(trackerMutex_);
    return trackerHandle_;
}

// Setting kNoHandle makes the next OnUpdate clear the active queries.
bool PlanesSparseDevice::SetTrackerHandle(uint64_t handle) {
    std::lock_guard<std::mutex> lock(trackerMutex_);
    trackerHandle_ = handle;
    return true;
}

void PlanesSparseDevice::DebugLogQueryAndResult(const PlanesQueryRecord& query, int32_t result,
                                                uint32_t planeCount) const {
    // Skips building the text, which is costly next to the level test, when it would not be
    // logged.
    if (!Logger::Instance().IsLevelEnabled(kLogLevelVerbose)) {
        return;
    }
    const std::string text = QueryAndResultText(query, result, planeCount);
    // The text goes through "%s" so that it is never read as a format string.
    QV_LOG_VERBOSE("%s", text.c_str());
}

std::string PlanesSparseDevice::QueryAndResultText(const PlanesQueryRecord& query, int32_t result,
                                                   uint32_t planeCount) {
    std::ostringstream out;
    out << "Plane result ";
    if (result == PlanesSerializer::kResultOk) {
        out << "QVResult_Ok (" << planeCount << ")";
    } else if (result == PlanesSerializer::kResultPending) {
        out << "QVResult_Pending";
    } else {
        out << "Failure (" << result << ")";
    }
    out << " from query with parameters [";
    bool first = true;
    // Flags 0xF give "QVPlanesQueryFlag_AllOrientations | QVPlanesQueryFlag_OrientToGravity";
    // flags 0x5 list Vertical and Arbitrary by name. With no known bit set the list is empty and
    // the text goes straight on with ", c:".
    WriteFlagGroup(out, query.flags, kAllOrientations, "QVPlanesQueryFlag_AllOrientations", kOrientationFlags, first);
    WriteFlagGroup(out, query.flags, 0, "", kOtherFlags, first);
    WriteFlagGroup(out, query.flags, kAllSemantics, "QVPlanesQueryFlag_Semantic_All", kSemanticFlags, first);
    // Two significant digits in the default float format from here on: 1.234 is "1.2", 123 is "1.2e+02".
    out.precision(2);
    out << ", c: <" << query.center.x << "," << query.center.y << "," << query.center.z << ">";
    out << ", r: <" << query.rotation.x << "," << query.rotation.y << "," << query.rotation.z << "," << query.rotation.w
        << ">";
    out << ", e: <" << query.extents.x << "," << query.extents.y << "," << query.extents.z << ">";
    out << ", m: " << query.max_results;
    out << ", h: " << query.min_hole_length;
    out << ", a: " << query.min_plane_area;
    out << "]\n";
    return out.str();
}
