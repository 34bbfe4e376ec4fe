/*
 * Stores the channel and answers each poll at once with kResultOk and zero planes, without reading
 * the handles or the query.
 */
#include "sparsedevices/planessparsedevice/PlanesSerializer.h"

bool PlanesSerializer::Init(PlanesDataChannel* channel) {
    planesDataChannel_ = channel;
    return true;
}

int32_t PlanesSerializer::PollQueryResults(uint64_t /*trackerHandle*/, uint64_t /*queryHandle*/,
                                           const PlanesQueryRecord* /*query*/, uint32_t* planeCount) {
    if (planeCount != nullptr) {
        *planeCount = 0;
    }
    return kResultOk;
}
