/*
 * Collects named counters and timers and converts them to and from a protobuf collection. Records
 * are found by the CRC-32 of their name, and the first use of a key creates its record. Counter
 * calls change the value and then share one routine for count, minimum, maximum and last change;
 * scoped timers add their duration as a sample when they are destroyed. Nothing here takes a lock,
 * so the calls on one collector must not overlap.
 */
#include "sparsedevices/sparsedevice/StatsCollector.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <zlib.h>

StatsKey StatsKey::FromName(std::string_view name) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; feed long names in pieces.
    for (std::string_view rest = name; !rest.empty();) {
        // The running CRC equals that of the whole name. With a 32-bit uInt, a name of 5000000000
        // bytes goes in as 4294967295 and then 705032705.
        const auto piece = static_cast<uInt>(std::min<size_t>(rest.size(), std::numeric_limits<uInt>::max()));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), piece);
        rest.remove_prefix(piece);
    }
    return StatsKey{static_cast<uint32_t>(crc), name};
}

namespace {

// Counts stop at the largest value instead of overflowing on a very long run.
int32_t Incremented(int32_t count) {
    return count == std::numeric_limits<int32_t>::max() ? count : count + 1;
}

// 64-bit sums wrap (two's complement) instead of overflowing.
int64_t WrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

StatsCollector::ScopedTimer::ScopedTimer(const StatsKey& key, StatsCollector* collector)
    : keyId_(key.id), keyName_(key.name), startNs_(NowNs()), collector_(collector) {}

// The sample covers the time from construction to the end of the scope. The collector must outlive
// the timer; a null one records nothing.
StatsCollector::ScopedTimer::~ScopedTimer() {
    if (collector_ != nullptr) {
        collector_->AddTimerSample(StatsKey{keyId_, keyName_}, NowNs() - startNs_);
    }
}

// A steady clock, so changes of the wall clock cannot distort durations or pacing. Only
// differences between two readings have a meaning.
int64_t StatsCollector::NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The name is stored only when the record is created. Lookup goes by id alone, so two names with
// the same CRC would share the record under the first name.
StatsCollector::Entry<StatsCollector::CounterRecord>& StatsCollector::CounterEntry(const StatsKey& key) {
    auto it = counters_.find(key.id);
    if (it == counters_.end()) {
        it = counters_.emplace(key.id, Entry<CounterRecord>{std::string(key.name), CounterRecord{}}).first;
    }
    return it->second;
}

StatsCollector::Entry<StatsCollector::TimerRecord>& StatsCollector::TimerEntry(const StatsKey& key) {
    auto it = timers_.find(key.id);
    if (it == timers_.end()) {
        it = timers_.emplace(key.id, Entry<TimerRecord>{std::string(key.name), TimerRecord{}}).first;
    }
    return it->second;
}

// Minimum, maximum and last describe the changes, not the value. Adding 5 and then taking 2 away
// leaves value 3, min -2, max 5, last -2 and count 2.
int32_t StatsCollector::RecordChange(CounterRecord& record, int32_t change) {
    // The first change sets the extremes; compared with the initial zeros, a lone 5 would give a
    // minimum of 0.
    if (record.count == 0) {
        record.min = record.max = record.last = change;
        record.count = 1;
    } else {
        record.min = std::min(record.min, change);
        record.max = std::max(record.max, change);
        record.last = change;
        record.count = Incremented(record.count);
    }
    return record.count;
}

// Returns how many changes were recorded, not the new value.
int32_t StatsCollector::IncrementCounter(const StatsKey& key, int32_t amount) {
    CounterRecord& record = CounterEntry(key).record;
    record.value = WrappingAdd(record.value, amount);
    return RecordChange(record, amount);
}

int32_t StatsCollector::DecrementCounter(const StatsKey& key, int32_t amount) {
    CounterRecord& record = CounterEntry(key).record;
    // Widened before negating, because the negative of the smallest 32-bit amount fits only in 64
    // bits.
    record.value = WrappingAdd(record.value, -static_cast<int64_t>(amount));
    // The change is kept in 32 bits; negating the smallest amount wraps to itself.
    return RecordChange(record, static_cast<int32_t>(-static_cast<int64_t>(amount)));
}

// The new value itself is recorded as the change, not the difference: setting 10 and then 4 gives
// min 4, max 10 and last 4.
int32_t StatsCollector::SetCounter(const StatsKey& key, int32_t value) {
    CounterRecord& record = CounterEntry(key).record;
    record.value = value;
    return RecordChange(record, value);
}

// Replaces the whole record. One with count 0 makes the next change start the extremes anew.
void StatsCollector::SetCounterRecord(const StatsKey& key, const CounterRecord& record) {
    CounterEntry(key).record = record;
}

// Asking for an unknown key creates an empty record, which ToProto then includes.
const StatsCollector::CounterRecord& StatsCollector::GetCounter(const StatsKey& key) {
    return CounterEntry(key).record;
}

// Samples of 30 and 10 give total 40, min 10, max 30, last 10 and count 2.
int32_t StatsCollector::AddTimerSample(const StatsKey& key, int64_t durationNs) {
    TimerRecord& record = TimerEntry(key).record;
    if (record.count == 0) {
        record.min = record.max = durationNs;
    } else {
        record.min = std::min(record.min, durationNs);
        record.max = std::max(record.max, durationNs);
    }
    record.total = WrappingAdd(record.total, durationNs);
    record.count = Incremented(record.count);
    record.last = durationNs;
    return record.count;
}

void StatsCollector::SetTimerRecord(const StatsKey& key, const TimerRecord& record) {
    TimerEntry(key).record = record;
}

const StatsCollector::TimerRecord& StatsCollector::GetTimer(const StatsKey& key) {
    return TimerEntry(key).record;
}

// Replaces what the collection held and leaves the collector unchanged.
void StatsCollector::ToProto(qv::st::StatsCollection* collection) const {
    collection->Clear();
    for (const auto& [id, entry] : counters_) {
        qv::st::CounterData* data = collection->add_counters();
        data->set_name(entry.name);
        data->set_id(id);
        data->set_value(entry.record.value);
        data->set_count(entry.record.count);
        data->set_min(entry.record.min);
        data->set_max(entry.record.max);
        data->set_last(entry.record.last);
    }
    for (const auto& [id, entry] : timers_) {
        qv::st::TimerData* data = collection->add_timers();
        data->set_name(entry.name);
        data->set_id(id);
        data->set_total(entry.record.total);
        data->set_count(entry.record.count);
        data->set_min(entry.record.min);
        data->set_max(entry.record.max);
        data->set_last(entry.record.last);
    }
}

// Drops the current records first. Ids are taken from the message as they are, not computed again
// from the names.
void StatsCollector::FromProto(const qv::st::StatsCollection& collection) {
    counters_.clear();
    timers_.clear();
    for (const qv::st::CounterData& data : collection.counters()) {
        // The first element of an id stays.
        counters_.emplace(data.id(),
                          Entry<CounterRecord>{data.name(), CounterRecord{data.value(), data.count(), data.min(),
                                                                          data.max(), data.last()}});
    }
    for (const qv::st::TimerData& data : collection.timers()) {
        timers_.emplace(data.id(), Entry<TimerRecord>{data.name(), TimerRecord{data.total(), data.count(), data.min(),
                                                                               data.max(), data.last()}});
    }
}
