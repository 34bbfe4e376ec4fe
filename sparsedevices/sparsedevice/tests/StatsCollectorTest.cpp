/*
 * Checks the statistics keys and the collector that keeps counters and timers under them. Key ids
 * are compared with zlib's own CRC-32 of the same names, so an independent implementation decides
 * what is right. The collector tests feed in changes and samples, then read them back as records
 * or through the protobuf conversion, which also reveals the stored names and their order. The
 * tests share no state, as each collector is local to its test.
 */
#include <string>
#include <zlib.h>

#include <gtest/gtest.h>

#include "sparsedevices/sparsedevice/StatsCollector.h"
#include "sparsedevices/sparsedevice/StatsKey.h"

namespace {

// The length is passed along, so the view needs no terminating zero. zlib returns an unsigned
// long, which may be wider than 32 bits, while the checksum itself always fits.
uint32_t ZlibCrc(std::string_view text) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

TEST(StatsKey, IdsAreZlibCrc32OfTheNames) {
    static_assert(kStatsSparseDeviceAutoReinit.id == 0x2074FA57u);  // fixed when the program is built
    // The list is kept by hand: a new key constant is checked against zlib only once it is added
    // here.
    const StatsKey keys[] = {
        kStatsSparseDeviceUpdateCalls,       kStatsSparseDeviceUpdateSleepTime,
        kStatsSparseDeviceUpdateTime,        kStatsSparseDeviceUpdateWorkTime,
        kStatsSparseDeviceAutoReinit,        kStatsSparseDeviceUpdateProducers,
        kStatsSparseDeviceSendStatsUpdate,   kStatsSparseDeviceOnUpdateTime,
        kStatsSparseDeviceProcessMessages,   kStatsSparseDeviceProcessEvents,
        kStatsSparseDeviceDistributeEvents,  kStatsSparseDeviceSendHelloEvents,
        kStatsSparseDeviceMuleUpdateLoopRun, kStatsSparseDeviceMuleUpdateLoopSendPending,
    };
    for (const StatsKey& key : keys) {
        SCOPED_TRACE(std::string(key.name));
        EXPECT_EQ(key.id, ZlibCrc(key.name));
        // A key made from a name at run time must get the same id as the constant, or both would
        // count in different entries.
        EXPECT_EQ(StatsKey::FromName(key.name).id, key.id);
        EXPECT_EQ(StatsKey::FromName(key.name).name, key.name);
    }
    EXPECT_EQ(kStatsSparseDeviceUpdateCalls.name, "SparseDevice_UpdateCalls");
    EXPECT_EQ(StatsKeyCrc32(""), 0u);
    EXPECT_EQ(StatsKeyCrc32("123456789"), 0xCBF43926u);  // the standard check value
}

TEST(StatsCollector, CounterChanges) {
    StatsCollector stats;
    const StatsKey key = MakeStatsKey("Counter");
    EXPECT_EQ(stats.IncrementCounter(key), 1);
    EXPECT_EQ(stats.IncrementCounter(key), 2);
    EXPECT_EQ(stats.IncrementCounter(key), 3);
    auto counter = stats.GetCounter(key);
    EXPECT_EQ(counter.value, 3);
    EXPECT_EQ(counter.count, 3);
    // Minimum, maximum and last describe the changes, not the running value: three changes of 1
    // leave them at 1 while the value reaches 3.
    EXPECT_EQ(counter.min, 1);
    EXPECT_EQ(counter.max, 1);
    EXPECT_EQ(counter.last, 1);

    const StatsKey other = MakeStatsKey("Other");
    EXPECT_EQ(stats.SetCounter(other, 5), 1);
    counter = stats.GetCounter(other);
    EXPECT_EQ(counter.value, 5);
    EXPECT_EQ(counter.min, 5);
    EXPECT_EQ(counter.max, 5);
    EXPECT_EQ(counter.last, 5);
    // The result is the number of changes, here 2, and not the new value, which is 5 - 1 = 4. The
    // decrement is recorded as a change of -1, which becomes both the minimum and the last.
    EXPECT_EQ(stats.DecrementCounter(other), 2);
    counter = stats.GetCounter(other);
    EXPECT_EQ(counter.value, 4);
    EXPECT_EQ(counter.count, 2);
    EXPECT_EQ(counter.min, -1);
    EXPECT_EQ(counter.max, 5);
    EXPECT_EQ(counter.last, -1);

    // The value is 64 bits wide while the changes are 32.
    const StatsKey wide = MakeStatsKey("Wide");
    stats.IncrementCounter(wide, INT32_MAX);
    stats.IncrementCounter(wide, INT32_MAX);
    EXPECT_EQ(stats.GetCounter(wide).value, 2 * static_cast<int64_t>(INT32_MAX));
    // The value rises by 2147483648, from 4294967294 to 6442450942, while the recorded change
    // wraps back to INT32_MIN.
    stats.DecrementCounter(wide, INT32_MIN);  // the negated change wraps in 32 bits, the value does not
    EXPECT_EQ(stats.GetCounter(wide).value, 2 * static_cast<int64_t>(INT32_MAX) - INT32_MIN);
    EXPECT_EQ(stats.GetCounter(wide).last, INT32_MIN);

    // Planting a record with a count of INT32_MAX reaches the limit without two billion calls.
    StatsCollector::CounterRecord record{10, INT32_MAX, 1, 2, 3};
    stats.SetCounterRecord(wide, record);
    EXPECT_EQ(stats.IncrementCounter(wide), INT32_MAX);  // a full count stays full instead of overflowing
}

TEST(StatsCollector, TimerSamples) {
    StatsCollector stats;
    const StatsKey key = MakeStatsKey("Timer");
    // The order 30, 10, 20 keeps minimum, maximum and last apart, so a mix-up between them would
    // show.
    EXPECT_EQ(stats.AddTimerSample(key, 30), 1);
    EXPECT_EQ(stats.AddTimerSample(key, 10), 2);
    EXPECT_EQ(stats.AddTimerSample(key, 20), 3);
    const auto timer = stats.GetTimer(key);
    EXPECT_EQ(timer.total, 60);
    EXPECT_EQ(timer.count, 3);
    EXPECT_EQ(timer.min, 10);
    EXPECT_EQ(timer.max, 30);
    EXPECT_EQ(timer.last, 20);
}

TEST(StatsCollector, ScopedTimerAddsOneSample) {
    StatsCollector stats;
    { StatsCollector::ScopedTimer timer(kStatsSparseDeviceUpdateWorkTime, &stats); }
    // The sample is added when the timer's block ends, so the record may be read only after it. A
    // very short block may measure 0, which is why the check below allows it.
    const auto record = stats.GetTimer(kStatsSparseDeviceUpdateWorkTime);
    EXPECT_EQ(record.count, 1);
    EXPECT_GE(record.last, 0);
    EXPECT_EQ(record.total, record.last);
}

// A key made for the timer alone, from a name that ends with it, is gone before the timer is: the sample still
// lands under that key's id and name.
TEST(StatsCollector, ScopedTimerOutlivesAKeyMadeOnTheSpot) {
    StatsCollector stats;
    {
        // The joined string is a temporary that dies at the end of this statement, while the timer
        // needs the name until the closing brace.
        StatsCollector::ScopedTimer timer(StatsKey::FromName(std::string("Made_On_The_Spot_") + "Timer"), &stats);
        std::string other(64, 'x');  // takes the memory the name had, where it was freed
        EXPECT_EQ(other.size(), 64u);
    }
    // The conversion is used because it shows the stored name as well as the sample.
    qv::st::StatsCollection collection;
    stats.ToProto(&collection);
    ASSERT_EQ(collection.timers_size(), 1);
    EXPECT_EQ(collection.timers(0).name(), "Made_On_The_Spot_Timer");
    EXPECT_EQ(collection.timers(0).id(), StatsKeyCrc32("Made_On_The_Spot_Timer"));
    EXPECT_EQ(collection.timers(0).count(), 1);
}

TEST(StatsCollector, KeysCompareByIdAndKeepTheFirstName) {
    StatsCollector stats;
    // Ids set by hand give two names the same id without searching for a real CRC collision.
    const StatsKey first{42, "first"};
    const StatsKey second{42, "second"};
    stats.IncrementCounter(first);
    stats.IncrementCounter(second);
    EXPECT_EQ(stats.GetCounter(first).value, 2);
    qv::st::StatsCollection collection;
    stats.ToProto(&collection);
    ASSERT_EQ(collection.counters_size(), 1);
    EXPECT_EQ(collection.counters(0).name(), "first");
}

TEST(StatsCollector, ProtoConversion) {
    StatsCollector stats;
    qv::st::StatsCollection collection;
    // A leftover element shows that the conversion replaces the old content instead of adding to
    // it.
    collection.add_counters()->set_name("stale");
    stats.ToProto(&collection);
    EXPECT_EQ(collection.counters_size(), 0);
    EXPECT_EQ(collection.timers_size(), 0);

    // Ids go in as 300 before 5 and 9 before 1, so the ascending order checked below cannot come
    // from the order of insertion.
    stats.IncrementCounter(StatsKey{300, "c300"});
    stats.IncrementCounter(StatsKey{5, "c5"}, 0);  // zeros are set too
    stats.AddTimerSample(StatsKey{9, "t9"}, 7);
    stats.AddTimerSample(StatsKey{1, "t1"}, 8);
    stats.ToProto(&collection);
    ASSERT_EQ(collection.counters_size(), 2);
    EXPECT_EQ(collection.counters(0).id(), 5u);  // ascending ids
    EXPECT_EQ(collection.counters(0).name(), "c5");
    EXPECT_TRUE(collection.counters(0).has_value());
    EXPECT_EQ(collection.counters(1).id(), 300u);
    ASSERT_EQ(collection.timers_size(), 2);
    EXPECT_EQ(collection.timers(0).name(), "t1");
    EXPECT_EQ(collection.timers(1).total(), 7);
    // True only when the required fields of the message and its elements are set.
    EXPECT_TRUE(collection.IsInitialized());

    // Back again; of two elements with one id the first stays.
    auto* duplicate = collection.add_counters();
    *duplicate = collection.counters(0);
    // The copy shares id 5 but now holds 99 where the first holds 0, so the value read back tells
    // which one stayed.
    duplicate->set_value(99);
    StatsCollector copy;
    // This counter must vanish, as FromProto replaces what the collector held.
    copy.IncrementCounter(StatsKey{77, "dropped"});
    copy.FromProto(collection);
    qv::st::StatsCollection again;
    copy.ToProto(&again);
    // Two counters, ids 5 and 300, remain: neither 77 nor the duplicate adds a third.
    ASSERT_EQ(again.counters_size(), 2);
    EXPECT_EQ(again.counters(0).value(), 0);
    EXPECT_EQ(again.counters(1).name(), "c300");
    EXPECT_EQ(again.timers_size(), 2);
    EXPECT_EQ(copy.GetTimer(StatsKey{1, ""}).last, 8);
}

}  // namespace
