// The figures of the bench and probe programs: percentiles of what they timed, and the load of the machine beside
// them (the machine is shared; figures under load are not those of an idle one).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace qvtest {

// The value at the fraction (0.5 the median) of the sorted values, by nearest rank; 0 for none.
inline double Percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

// The load average of the last minute; -1 when it cannot be read.
inline double LoadAverage() {
    double load[1] = {0.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

}  // namespace qvtest
