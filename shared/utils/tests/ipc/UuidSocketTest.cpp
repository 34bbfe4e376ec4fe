/*
 * Checks the text form, uniqueness, hash and order of Uuid, then the helpers that find a free port
 * and format a hex dump. The identifier tests lean on one another: the byte order fixed by the
 * first explains the strings that the parser test accepts. Descriptor shortage is tried in a Peer,
 * so that the test process keeps its own descriptors.
 */
#include <arpa/inet.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include <gtest/gtest.h>

#include "logging/testing/TestFiles.h"
#include "shared/utils/SocketUtils.h"
#include "shared/utils/Uuid.h"
#include "shared/utils/tests/ipc/IpcTestSupport.h"

namespace {

using qvtest::Peer;
using qvtest::PeerProgram;

TEST(UuidTest, TextPutsTheHighHalfFirstLeastSignificantByteFirst) {
    EXPECT_EQ(Uuid::Null().ToString(), "00000000-0000-0000-0000-000000000000");
    const Uuid id(0x1122334455667788ull, 0x0102030405060708ull);  // (low, high)
    EXPECT_EQ(id.High(), 0x0102030405060708ull);
    EXPECT_EQ(id.Low(), 0x1122334455667788ull);
    // Each half is written from its lowest byte up: the high half 0x0102030405060708 gives
    // 08070605-0403-0201, then the low half gives 8877-665544332211.
    EXPECT_EQ(id.ToString(), "08070605-0403-0201-8877-665544332211");
}

TEST(UuidTest, FromStringAcceptsCaseGroupingAndBlanks) {
    const Uuid expected(0x1122334455667788ull, 0xa1b2c3d4e5f60708ull);
    const std::string canonical = expected.ToString();
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {canonical, true},
        {"0807F6E5-D4C3-B2A1-8877-665544332211", true},
        {"0807f6e5d4c3b2a18877665544332211", true},
        {"0807f6e5 d4c3 b2a1 8877\t665544332211\n", true},
        {"08-07-f6-e5-d4-c3-b2-a1-88-77-66-55-44-33-22-11", true},
        {"0807f6e5d4c3b2a1887766554433221", false},     // 31 digits
        {"0807f6e5d4c3b2a18877665544332211a", false},   // 33 digits
        {"0807f6e5d4c3b2a1887766554433221100", false},  // 17 bytes
        {"0807f6e5-d4c3-b2a1-8877-66554433221g", false},
        {"{0807f6e5-d4c3-b2a1-8877-665544332211}", false},
        {"Null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A recognisable start value, so that a rejected text that still wrote to the output is
        // noticed.
        Uuid out(7, 7);
        EXPECT_EQ(Uuid::FromString(c.text, out), c.accepted);
        EXPECT_EQ(out, c.accepted ? expected : Uuid(7, 7)) << "a rejected text leaves the output alone";
    }
    // Only these spellings mean the null identifier; the mixed-case "Null" is rejected above.
    for (const char* nullText : {"", "null", "NULL"}) {
        Uuid out(7, 7);
        EXPECT_TRUE(Uuid::FromString(nullText, out));
        EXPECT_TRUE(out.IsNull());
    }
}

TEST(UuidTest, NewIdentifiersAreRandomAndDistinctAcrossThreads) {
    // Sized before the threads start, so the references they capture stay valid, and each thread
    // fills its own list without a lock.
    std::vector<std::vector<Uuid>> made(4);
    std::vector<std::thread> threads;
    for (auto& list : made) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 1000; ++i) {
                list.emplace_back();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::unordered_set<Uuid> all;
    std::set<Uuid> ordered;
    for (const auto& list : made) {
        for (const Uuid& id : list) {
            EXPECT_FALSE(id.IsNull());
            all.insert(id);
            ordered.insert(id);
            Uuid back(0, 0);
            ASSERT_TRUE(Uuid::FromString(id.ToString(), back));
            EXPECT_EQ(back, id);
        }
    }
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(ordered.size(), 4000u);
    // Worked out: 3 << 1 is 6, and 5 ^ 6 is 3.
    EXPECT_EQ(std::hash<Uuid>()(Uuid(5, 3)), static_cast<size_t>(5 ^ (3 << 1)));
    // The texts begin with 01 and 02, so the high half decides although the low half 0xff is the
    // larger one.
    EXPECT_LT(Uuid(0xff, 0x01), Uuid(0x00, 0x02)) << "ordered by the bytes of the text form";
}

TEST(SocketUtilsTest, EphemeralPortCanBeBoundAndNoSocketIsLeft) {
    // A socket leaked per call would raise the count by 50 after the loop.
    const int before = qvtest::OpenDescriptorCount();
    for (int i = 0; i < 50; ++i) {
        unsigned port = 0;
        ASSERT_TRUE(GetEphemeralPort(port));
        ASSERT_GT(port, 0u);
        ASSERT_LT(port, 65536u);
    }
    EXPECT_EQ(qvtest::OpenDescriptorCount(), before);

    unsigned port = 0;
    ASSERT_TRUE(GetEphemeralPort(port));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address = LoopbackAddress(port);
    // Binding succeeds only if the helper no longer occupies the port it reported.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

TEST(SocketUtilsTest, EphemeralPortFailsWithPortZeroWhenNoSocketCanBeMade) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers need descriptors of their own for their checks";
#endif
    Peer peer(PeerProgram(), {"ephemeral-no-fd"});
    EXPECT_EQ(peer.ReadLine(), "ok=0 port=0");
}

TEST(SocketUtilsTest, HexDumpShowsHexThenCharacters) {
    const uint8_t hi[] = {0x48, 0x69, 0x0A};
    EXPECT_EQ(HexDump(hi, 3), " 48 69 0a\n\tHi.");
    EXPECT_EQ(HexDump(nullptr, 0), "\n\t");
    // Values on both sides of the printable range: 0x20 and 0x7e appear as themselves, while 0x1f
    // and 0x7f just outside it become dots.
    const uint8_t edges[] = {0x00, 0x1f, 0x20, 0x7e, 0x7f, 0xff};
    EXPECT_EQ(HexDump(edges, 6), " 00 1f 20 7e 7f ff\n\t.. ~..");
}

}  // namespace
