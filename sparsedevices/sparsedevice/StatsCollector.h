#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sparsedevices/sparsedevice/StatsKey.h"
#include "stats.pb.h"

// Running counters and timers of one device or device host, keyed by StatsKey and reported in ascending id
// order. A collector belongs to one thread and has no lock.
class StatsCollector {
public:
    struct CounterRecord {
        int64_t value = 0;
        int32_t count = 0;  // number of changes
        int32_t min = 0;    // smallest, largest and most recent change
        int32_t max = 0;
        int32_t last = 0;
    };

    struct TimerRecord {
        int64_t total = 0;  // nanoseconds
        int32_t count = 0;  // number of samples
        int64_t min = 0;
        int64_t max = 0;
        int64_t last = 0;
    };

    // Measures the time from its creation to its destruction into a timer of the collector. It keeps its own copy
    // of the key's id and name, so a key made on the spot (StatsKey::FromName of a temporary) may end before it.
    class ScopedTimer {
    public:
        ScopedTimer(const StatsKey& key, StatsCollector* collector);
        ~ScopedTimer();
        ScopedTimer(const ScopedTimer&) = delete;
        ScopedTimer& operator=(const ScopedTimer&) = delete;

    private:
        uint32_t keyId_;
        std::string keyName_;
        int64_t startNs_;
        StatsCollector* collector_;
    };

    // Each returns the counter's new change count.
    int32_t IncrementCounter(const StatsKey& key, int32_t amount = 1);
    int32_t DecrementCounter(const StatsKey& key, int32_t amount = 1);
    int32_t SetCounter(const StatsKey& key, int32_t value);
    void SetCounterRecord(const StatsKey& key, const CounterRecord& record);
    const CounterRecord& GetCounter(const StatsKey& key);

    // Returns the timer's new sample count.
    int32_t AddTimerSample(const StatsKey& key, int64_t durationNs);
    void SetTimerRecord(const StatsKey& key, const TimerRecord& record);
    const TimerRecord& GetTimer(const StatsKey& key);

    void ToProto(qv::st::StatsCollection* collection) const;
    void FromProto(const qv::st::StatsCollection& collection);

    // The steady high-resolution clock in nanoseconds.
    static int64_t NowNs();

private:
    template <typename Record>
    struct Entry {
        std::string name;  // as given when the record was first created
        Record record;
    };

    Entry<CounterRecord>& CounterEntry(const StatsKey& key);
    Entry<TimerRecord>& TimerEntry(const StatsKey& key);
    static int32_t RecordChange(CounterRecord& record, int32_t change);

    std::map<uint32_t, Entry<CounterRecord>> counters_;
    std::map<uint32_t, Entry<TimerRecord>> timers_;
};
