/*
 * Checks how a fault table turns words or a colon-separated spec into a fault, and how faults are
 * handed out. Each test adds entries with a use count and takes them back by full message type
 * name. A count of -1 leaves the entry in place however often it is taken here, while a positive
 * count is used up.
 */
#include <gtest/gtest.h>

#include "tools/dovlite/FaultTable.h"

namespace dovlite {
namespace {

// In the refused rows the kind, text and delay are fillers that are never compared. An error fault
// without words of its own gets the default text, and further words are joined with spaces: go,
// away becomes "go away".
TEST(FaultTable, ParsesEveryKindAndRefusesBadWords) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        FaultKind kind;
        std::string text;
        int delayMs;
    } cases[] = {
        {{"RegisterSparseDevice", "error"}, true, FaultKind::Error, "injected fault", 0},
        {{"qv.dov.Ping", "error", "go", "away"}, true, FaultKind::Error, "go away", 0},
        {{"SparseDeviceStatsUpdate", "typed-error", "no"}, true, FaultKind::TypedError, "no", 0},
        {{"Ping", "drop"}, true, FaultKind::Drop, "", 0},
        {{"Ping", "delay", "250"}, true, FaultKind::Delay, "", 250},
        {{"RegisterDeviceApplication", "zero-id"}, true, FaultKind::ZeroId, "", 0},
        {{"Ping", "malformed"}, true, FaultKind::Malformed, "", 0},
        {{"Ping", "short-frames"}, true, FaultKind::ShortFrames, "", 0},
        {{"Ping"}, false, FaultKind::Error, "", 0},
        {{"Ping", "explode"}, false, FaultKind::Error, "", 0},
        {{"Ping", "delay"}, false, FaultKind::Error, "", 0},
        {{"Ping", "delay", "-1"}, false, FaultKind::Error, "", 0},
        {{"Ping", "delay", "12x"}, false, FaultKind::Error, "", 0},
        {{"Ping", "drop", "now"}, false, FaultKind::Error, "", 0},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(::testing::PrintToString(entry.words));
        FaultTable table;
        std::string error;
        ASSERT_EQ(table.Add(entry.words, -1, error), entry.ok) << error;
        if (!entry.ok) {
            // A refusal must explain itself; there is no entry to take, so the rest is skipped.
            EXPECT_FALSE(error.empty());
            continue;
        }
        // Entries may be added under a short name, but Take is asked for the full one.
        const std::string type = FaultTable::FullTypeName(entry.words[0]);
        auto fault = table.Take(type);
        ASSERT_TRUE(fault.has_value());
        EXPECT_EQ(fault->kind, entry.kind);
        EXPECT_EQ(fault->text, entry.text);
        EXPECT_EQ(fault->delayMs, entry.delayMs);
        // The entry is still in the table, so this shows that a longer name starting with the same
        // type doesn't match.
        EXPECT_FALSE(table.Take(type + ".Reply").has_value());
    }
}

TEST(FaultTable, CountsAndClears) {
    FaultTable table;
    std::string error;
    // With a count of 2, the first two takes below succeed and the third finds nothing.
    ASSERT_TRUE(table.AddSpec("RegisterSparseDevice:error:not today", 2, error)) << error;
    ASSERT_TRUE(table.AddSpec("qv.sd.KeyInput:delay:300", -1, error)) << error;
    EXPECT_FALSE(table.AddSpec("no colon", -1, error));
    EXPECT_FALSE(table.AddSpec("Ping:drop", 0, error));

    EXPECT_EQ(table.Take("qv.dov.RegisterSparseDevice")->text, "not today");
    EXPECT_TRUE(table.Take("qv.dov.RegisterSparseDevice").has_value());
    EXPECT_FALSE(table.Take("qv.dov.RegisterSparseDevice").has_value());  // used up
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(table.Take("qv.sd.KeyInput")->delayMs, 300);
    // Only the unlimited KeyInput entry remains; the used-up one is no longer listed.
    EXPECT_EQ(table.ToJson().size(), 1u);
    table.Clear("qv.sd.KeyInput");
    EXPECT_FALSE(table.Take("qv.sd.KeyInput").has_value());
}

}  // namespace
}  // namespace dovlite
