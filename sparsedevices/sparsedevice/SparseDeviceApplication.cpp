/*
 * Raises the exit flag together with the update flag and tells the caller whether an exit had been
 * requested before.
 */
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"

bool SparseDeviceApplication::RequestExit() {
    const bool previous = exitRequested_.exchange(true);
    updateRequested_.exchange(true);
    return previous;
}
