/*
 * Checks that the text form KIND:endpoint?query and MessageAddress convert into each other, and
 * that equality and hash agree. Parsing is driven by a table whose rows also say whether the
 * parser logs a complaint; the round-trip test then feeds ToString's result back to FromString, so
 * a change to one side must be matched in the other.
 */
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "shared/utils/MessageAddress.h"
#include "shared/utils/tests/ipc/IpcTestSupport.h"

namespace {

struct ParseCase {
    const char* text;
    int kind;
    const char* endpoint;
    const char* query;
    bool logsInvalid;
};

TEST(MessageAddressTest, FromStringReadsKindEndpointAndQuery) {
    // The first ':' ends the kind and the first '?' after it ends the endpoint: IPC:a?b?c gives a
    // and b?c. Text without a colon gives NONE silently, while an unknown word before a colon, in
    // the wrong case too, gives NONE with a message.
    static const ParseCase cases[] = {
        {"SOCKET:localhost:17975", MessageAddress::SOCKET, "localhost:17975", "", false},
        {"LOOPBACK:name?role=x", MessageAddress::LOOPBACK, "name", "role=x", false},
        {"IPC:a?b?c", MessageAddress::IPC, "a", "b?c", false},
        {"NONE:abc", MessageAddress::NONE, "abc", "", false},
        {"SOCKET:", MessageAddress::SOCKET, "", "", false},
        {"SOCKET:?q", MessageAddress::SOCKET, "", "q", false},
        {"localhost", MessageAddress::NONE, "", "", false},
        {"", MessageAddress::NONE, "", "", false},
        {"socket:x", MessageAddress::NONE, "", "", true},
        {"TCP:localhost:1", MessageAddress::NONE, "", "", true},
        {":x", MessageAddress::NONE, "", "", true},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        qvtest::LogCapture log(kLogLevelInfo);
        const MessageAddress address = MessageAddress::FromString(c.text);
        EXPECT_EQ(address.kind, c.kind);
        EXPECT_EQ(address.endpoint, c.endpoint);
        EXPECT_EQ(address.GetQuery(), c.query);
        EXPECT_EQ(log.CountMentions(std::string("Invalid MessageAddress: ") + c.text), c.logsInvalid ? 1 : 0);
        // The quiet rows must log nothing at all, not even another message.
        if (!c.logsInvalid) {
            EXPECT_TRUE(log.Messages().empty());
        }
    }
}

TEST(MessageAddressTest, ToStringWritesKindTextColonEndpointAndQuery) {
    EXPECT_EQ(MessageAddress().ToString(), "NONE:");
    EXPECT_EQ(MessageAddress(MessageAddress::SOCKET, "localhost:17975").ToString(), "SOCKET:localhost:17975");
    EXPECT_EQ(MessageAddress(MessageAddress::LOOPBACK, "default").ToString(), "LOOPBACK:default");
    EXPECT_EQ(MessageAddress(MessageAddress::IPC, "name", "query").ToString(), "IPC:name?query");
    // A kind outside the named ones is written as its number.
    EXPECT_EQ(MessageAddress(7, "x").ToString(), "7:x");
    EXPECT_EQ(MessageAddress(-2, "").ToString(), "-2:");
}

TEST(MessageAddressTest, TextRoundTripsForEveryKind) {
    // Counts on NONE to IPC being consecutive numbers; the colons in the endpoint show that only
    // the first one splits.
    for (int kind = MessageAddress::NONE; kind <= MessageAddress::IPC; ++kind) {
        for (const char* query : {"", "role=x"}) {
            const MessageAddress address(kind, "host:1:2", query);
            SCOPED_TRACE(address.ToString());
            EXPECT_EQ(MessageAddress::FromString(address.ToString()), address);
        }
    }
}

TEST(MessageAddressTest, EqualityComparesAllThreeMembers) {
    const MessageAddress base(MessageAddress::SOCKET, "h:1", "q");
    EXPECT_EQ(base, MessageAddress(MessageAddress::SOCKET, "h:1", "q"));
    EXPECT_NE(base, MessageAddress(MessageAddress::SOCKET, "h:1", "r"));
    EXPECT_NE(base, MessageAddress(MessageAddress::IPC, "h:1", "q"));
    EXPECT_NE(base, MessageAddress(MessageAddress::SOCKET, "H:1", "q"));
    EXPECT_EQ(MessageAddressHash()(base), MessageAddressHash()(MessageAddress(MessageAddress::SOCKET, "h:1", "q")));
}

}  // namespace
