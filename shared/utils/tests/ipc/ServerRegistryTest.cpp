/*
 * Tests the registry of running servers, a short text with one tab-separated line per server, and
 * the lookup that picks a server address from it. ServerRegistryTest works on a registry with a
 * unique name; ServerLookupTest works on the default one, which the registry tool and the churn
 * peers use as well. Reading stops at a malformed line, while registering and removing rewrite the
 * list; a named mutex guards the text, so these calls take a time-out. The lookup takes
 * QV_DOV_ADDRESS or QV_DOV_NAME when set, else the first listed server, else a fixed default.
 */
#include <algorithm>
#include <csignal>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/Paths.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/tests/ipc/IpcTestSupport.h"

namespace {

using qvtest::IpcTest;
using qvtest::LogCapture;
using qvtest::NowMs;
using qvtest::Peer;
using qvtest::PeerProgram;
using qvtest::UniqueName;

// The fields are name, request address, pid, heartbeat address, memory-event address, protocol and
// minimum protocol; a line feed ends the entry.
const char* const kExampleLine =
    "srv\tSOCKET:localhost:17975\t1234\tSOCKET:localhost:17976\tSOCKET:localhost:17977\t2\t1\n";

// Uses three ports in a row: Server("one", 1000) takes 1000, 1001 and 1002. Entries also match by
// address, so tests that need distinct servers must not reuse a port by chance.
ServerDescriptor Server(const std::string& name, int port) {
    ServerDescriptor d;
    d.name = name;
    d.address = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port));
    d.heartbeatAddress = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port + 1));
    d.memoryEventAddress = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port + 2));
    d.pid = 1234;
    d.protocol = 2;
    d.minimumProtocol = 1;
    return d;
}

// Keeps the order of the list, so comparing the names also checks the position of each entry.
std::vector<std::string> Names(const std::vector<ServerDescriptor>& entries) {
    std::vector<std::string> names;
    for (const ServerDescriptor& e : entries) {
        names.push_back(e.name);
    }
    return names;
}

class ServerRegistryTest : public IpcTest {
protected:
    // The text outlives the object, so a fixed name could show what another test left behind.
    ServerRegistry registry{UniqueName("testRegistry")};
};

TEST_F(ServerRegistryTest, ExampleLineReadsAndWritesBackExactly) {
    std::vector<ServerDescriptor> entries;
    ASSERT_TRUE(registry.DeserializeRegistry(kExampleLine, entries));
    ASSERT_EQ(entries.size(), 1u);
    const ServerDescriptor& e = entries[0];
    EXPECT_EQ(e.name, "srv");
    EXPECT_EQ(e.address, MessageAddress(MessageAddress::SOCKET, "localhost:17975"));
    EXPECT_EQ(e.pid, 1234u);
    EXPECT_EQ(e.heartbeatAddress, MessageAddress(MessageAddress::SOCKET, "localhost:17976"));
    EXPECT_EQ(e.memoryEventAddress, MessageAddress(MessageAddress::SOCKET, "localhost:17977"));
    EXPECT_EQ(e.protocol, 2);
    EXPECT_EQ(e.minimumProtocol, 1);
    EXPECT_EQ(ServerRegistry::SerializeRegistry(entries), kExampleLine);
    EXPECT_EQ(ServerRegistry::SerializeRegistry({}), "");

    std::ostringstream text;
    text << e;
    EXPECT_EQ(text.str(),
              "ServerDescriptor: address=SOCKET:localhost:17975; heartbeatAddress=SOCKET:localhost:17976; "
              "memoryEventAddress=SOCKET:localhost:17977; pid=1234; protocol=2; minimumProtocol=1");
}

// One text for the parser with the outcome expected. Names are checked on failure too, because the
// entries before the malformed line are still delivered.
struct ParseCase {
    const char* label;
    std::string text;
    bool result;
    std::vector<std::string> names;
    const char* logged;  // the start of the one message, or null for none
};

TEST_F(ServerRegistryTest, ParserAcceptsLenientNumbersAndStopsAtAMalformedLine) {
    const std::string a = "a\tIPC:a\t1\tIPC:ah\tIPC:am\t1\t1\n";
    const std::string b = "b\tIPC:b\t2\tIPC:bh\tIPC:bm\t1\t1\n";
    // In the failing rows a valid line after the bad one must not appear, since reading stops
    // there. A piece left empty by the last tab does not count as a field: with six tabs the line
    // has six fields and gets the syntax message, with seven tabs the seventh field is there but
    // empty and is no number. The pid 4294967295 is refused although 32 bits can hold it.
    const ParseCase cases[] = {
        {"empty", "", true, {}, nullptr},
        {"empty lines", "\n\n" + a + "\n", true, {"a"}, nullptr},
        {"eighth field", "a\tIPC:a\t1\tIPC:ah\tIPC:am\t1\t1\textra\n", true, {"a"}, nullptr},
        {"no final line feed", "a\tIPC:a\t1\tIPC:ah\tIPC:am\t1\t1", true, {"a"}, nullptr},
        {"lenient numbers", "a\tIPC:a\t  +12abc\tIPC:ah\tIPC:am\t-3\t7\r\n", true, {"a"}, nullptr},
        {"six fields and a tab",
         a + "c\tIPC:c\t1\tIPC:ch\tIPC:cm\t1\t\n" + b,
         false,
         {"a"},
         "unexpected syntax in line (expected seven or more entries separated by tabs), ignoring: 'c\t"},
        {"one field", "garbage\n" + a, false, {}, "unexpected syntax in line"},
        {"address without kind",
         a + "c\tlocalhost:17975\t1\tIPC:ch\tIPC:cm\t1\t1\n" + b,
         false,
         {"a"},
         "unparseable line, ignoring: 'c\tlocalhost:17975"},
        {"empty name", "\tIPC:c\t1\tIPC:ch\tIPC:cm\t1\t1\n", false, {}, "unparseable line"},
        {"NONE heartbeat", "c\tIPC:c\t1\tNONE:x\tIPC:cm\t1\t1\n", false, {}, "unparseable line"},
        {"pid out of range", "c\tIPC:c\t4294967295\tIPC:ch\tIPC:cm\t1\t1\n", false, {}, "unparseable line"},
        {"protocol not a number", "c\tIPC:c\t1\tIPC:ch\tIPC:cm\tx\t1\n", false, {}, "unparseable line"},
        {"two tabs at the end", "c\tIPC:c\t1\tIPC:ch\tIPC:cm\t1\t\t\n", false, {}, "unparseable line"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh object per row: one object reports a malformed line only once until its next
        // write, so a shared parser would keep silent in later rows.
        ServerRegistry parser(UniqueName("parser"));
        LogCapture log(kLogLevelInfo);
        std::vector<ServerDescriptor> entries;
        EXPECT_EQ(parser.DeserializeRegistry(c.text, entries), c.result);
        EXPECT_EQ(Names(entries), c.names);
        std::vector<std::string> parserMessages;
        for (const std::string& message : log.Messages()) {
            if (message.rfind("Invalid MessageAddress: ", 0) != 0) {  // the address parser's own line
                parserMessages.push_back(message);
            }
        }
        if (c.logged) {
            ASSERT_EQ(parserMessages.size(), 1u);
            EXPECT_EQ(parserMessages[0].rfind(c.logged, 0), 0u) << parserMessages[0];
        } else {
            EXPECT_TRUE(log.Messages().empty());
        }
    }
    std::vector<ServerDescriptor> entries;
    // Leading blanks and a plus sign are accepted and reading stops at the first non-digit: "
    // +12abc" gives 12, and "7\r" gives 7, so a line ending in CR LF also reads.
    ASSERT_TRUE(registry.DeserializeRegistry("a\tIPC:a\t  +12abc\tIPC:ah\tIPC:am\t-3\t7\r\n", entries));
    EXPECT_EQ(entries[0].pid, 12u);
    EXPECT_EQ(entries[0].protocol, -3);
    EXPECT_EQ(entries[0].minimumProtocol, 7);
}

TEST_F(ServerRegistryTest, AMalformedLineIsReportedOncePerObjectUntilItsNextWrite) {
    // WriteRegistry stores the text as given, without parsing it, which is how a malformed line
    // gets in.
    ASSERT_TRUE(registry.WriteRegistry("bad line\n", 1000));
    LogCapture log(kLogLevelInfo);
    std::vector<ServerDescriptor> entries;
    EXPECT_FALSE(registry.GetServers(entries, 1000));
    EXPECT_FALSE(registry.GetServers(entries, 1000));
    EXPECT_EQ(log.CountMentions("unexpected syntax"), 1);
    // The same text again, but the write re-arms the report, so the total becomes 2.
    ASSERT_TRUE(registry.WriteRegistry("bad line\n", 1000));
    EXPECT_FALSE(registry.GetServers(entries, 1000));
    EXPECT_EQ(log.CountMentions("unexpected syntax"), 2);
}

TEST_F(ServerRegistryTest, RegisterReplacesBySameNameOrAddressElseAppends) {
    ASSERT_TRUE(registry.WriteRegistry("", 1000));
    ASSERT_TRUE(registry.RegisterServer(Server("one", 1000), 1000));
    ASSERT_TRUE(registry.RegisterServer(Server("two", 2000), 1000));
    ASSERT_TRUE(registry.RegisterServer(Server("three", 3000), 1000));
    // The new entry takes the slot of the one it matches: two keeps index 1 with its new address,
    // and uno takes index 0 from one because both use port 1000.
    ServerDescriptor renamed = Server("two", 2500);
    ASSERT_TRUE(registry.RegisterServer(renamed, 1000));              // same name
    ASSERT_TRUE(registry.RegisterServer(Server("uno", 1000), 1000));  // same address as "one"
    std::vector<ServerDescriptor> entries;
    ASSERT_TRUE(registry.GetServers(entries, 1000));
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"uno", "two", "three"}));
    EXPECT_EQ(entries[1].address, renamed.address);

    ServerDescriptor found;
    EXPECT_TRUE(registry.FindServerByName("three", found, 1000));
    EXPECT_EQ(found.address.endpoint, "localhost:3000");
    EXPECT_TRUE(registry.FindServerByAddress(renamed.address, found, 1000));
    EXPECT_EQ(found.name, "two");
    EXPECT_FALSE(registry.FindServerByName("four", found, 1000));

    // Either key is enough: port 9 belongs to no entry, so the name decides.
    ASSERT_TRUE(registry.RemoveServer(Server("two", 9), 1000));
    ASSERT_TRUE(registry.RemoveServer(Server("x", 3000), 1000));  // by address
    EXPECT_FALSE(registry.RemoveServer(Server("nobody", 9000), 1000));
    EXPECT_EQ(registry.ReadRegistry(1000),
              "uno\tSOCKET:localhost:1000\t1234\tSOCKET:localhost:1001\tSOCKET:localhost:1002\t2\t1\n");
}

TEST_F(ServerRegistryTest, EntriesThatReadersCouldNotParseAreRefused) {
    ASSERT_TRUE(registry.WriteRegistry(kExampleLine, 1000));
    struct Refusal {
        const char* label;
        ServerDescriptor entry;
        const char* logged;
    };
    ServerDescriptor noHeartbeat = Server("x", 1);
    noHeartbeat.heartbeatAddress = MessageAddress();
    ServerDescriptor logical = Server("x", 1);
    // A query is what makes the address a logical one, which must be resolved before it is
    // registered.
    logical.address.query = "role=x";
    ServerDescriptor noMemory = Server("x", 1);
    noMemory.memoryEventAddress = MessageAddress();
    ServerDescriptor tab = Server("x\ty", 1);
    ServerDescriptor lineFeed = Server("x", 1);
    // Written as it is, this endpoint would break the entry into two lines.
    lineFeed.address.endpoint = "host:1\nevil\tline";
    // The length is given because a plain literal would end at the NUL, leaving just x.
    ServerDescriptor nul = Server(std::string("x\0y", 3), 1);
    ServerDescriptor noName = Server("", 1);
    const Refusal refusals[] = {
        {"NONE heartbeat", noHeartbeat, "Failed to use empty MessageAddress"},
        {"logical address", logical,
         "Failed to use logical MessageAddresses, must use AMessagePipeProvider::Resolve first on "
         "SOCKET:localhost:1?role=x"},
        {"NONE memory events", noMemory, "Failed to use empty MessageAddress"},
        {"tab in name", tab, "ServerRegistry: refusing an entry with a tab"},
        {"line feed in address", lineFeed, "ServerRegistry: refusing an entry with a tab"},
        {"NUL in name", nul, "ServerRegistry: refusing an entry with a tab"},
        {"no name", noName, "ServerRegistry: refusing an entry without a name"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.label);
        LogCapture log(kLogLevelInfo);
        EXPECT_FALSE(registry.RegisterServer(r.entry, 1000));
        EXPECT_EQ(log.CountMentions(r.logged), 1);
        EXPECT_EQ(registry.ReadRegistry(1000), kExampleLine);
    }
}

// Only the request and heartbeat addresses must be concrete: a logical memory-event address is what every reader
// takes, so it is registered and read back as given.
TEST_F(ServerRegistryTest, LogicalMemoryEventAddressIsRegistered) {
    ServerDescriptor entry = Server("logical", 4000);
    entry.memoryEventAddress.query = "role=memory";
    LogCapture log(kLogLevelInfo);
    ASSERT_TRUE(registry.RegisterServer(entry, 1000));
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0);
    ServerDescriptor found;
    ASSERT_TRUE(registry.FindServerByName("logical", found, 1000));
    EXPECT_EQ(found.memoryEventAddress, entry.memoryEventAddress);
    EXPECT_EQ(found.memoryEventAddress.query, "role=memory");
}

TEST_F(ServerRegistryTest, WritersKeepTheValidLinesAfterAMalformedOne) {
    // A valid line, a broken one and a valid one. A reader stops after srv, but a writer drops
    // only the broken line and keeps later as well.
    const std::string text =
        std::string(kExampleLine) + "broken line\n" + "later\tIPC:later\t7\tIPC:lh\tIPC:lm\t1\t1\n";
    ASSERT_TRUE(registry.WriteRegistry(text, 1000));
    LogCapture log(kLogLevelInfo);
    ASSERT_TRUE(registry.RegisterServer(Server("new", 5000), 1000));
    EXPECT_EQ(log.CountMentions("ServerRegistry: trying to rewrite registry that we couldn't read"), 1);
    std::vector<ServerDescriptor> entries;
    ASSERT_TRUE(registry.GetServers(entries, 1000));
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"srv", "later", "new"}));

    ASSERT_TRUE(registry.WriteRegistry(text, 1000));
    // Matches srv by name; the port is another one. The broken line goes in the same rewrite, so
    // the next read succeeds.
    ASSERT_TRUE(registry.RemoveServer(Server("srv", 1), 1000));
    ASSERT_TRUE(registry.GetServers(entries, 1000));
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"later"}));
}

TEST_F(ServerRegistryTest, AnOverlongListIsCutAtALineAndReportedAsAFailure) {
    std::vector<ServerDescriptor> entries;
    for (int i = 0; i < 20; ++i) {
        entries.push_back(Server("server-" + std::to_string(i), 10000 + 10 * i));
    }
    const std::string full = ServerRegistry::SerializeRegistry(entries);
    ASSERT_GT(full.size(), 1023u);
    LogCapture log(kLogLevelInfo);
    EXPECT_FALSE(registry.RewriteRegistry(entries, 1000));
    // The 1024 bytes include the closing NUL, so 1023 remain for text; the need is likewise 1750 +
    // 1 = 1751.
    EXPECT_EQ(log.CountMentions("truncating Corvane Server registry (allocated = 1024; needed = " +
                                std::to_string(full.size() + 1) + ")"),
              1);
    EXPECT_EQ(log.CountMentions("ServerRegistry: failed to rewrite registry"), 1);
    const std::string stored = registry.ReadRegistry(1000);
    EXPECT_LE(stored.size(), 1023u);
    EXPECT_GT(stored.size(), 900u);
    EXPECT_EQ(stored, full.substr(0, stored.size()));
    EXPECT_EQ(stored.back(), '\n');
    std::vector<ServerDescriptor> read;
    EXPECT_TRUE(registry.GetServers(read, 1000)) << "every stored line is whole";
    EXPECT_EQ(read.size(), static_cast<size_t>(std::count(stored.begin(), stored.end(), '\n')));
}

TEST_F(ServerRegistryTest, ContentOutlivesEveryRegistryObject) {
    const std::string name = UniqueName("lasting");
    {
        // The first object is destroyed before the second is made, so the text survives while no
        // object in this test holds it.
        ServerRegistry first(name);
        ASSERT_TRUE(first.WriteRegistry(kExampleLine, 1000));
    }
    ServerRegistry second(name);
    EXPECT_EQ(second.ReadRegistry(1000), kExampleLine);
    EXPECT_EQ(ServerRegistry::MakeTestRegistry()->GetName(), "testCVRegistry." + std::to_string(GetProcessId()));
    EXPECT_TRUE(ServerRegistry::DefaultRegistryName().label.empty());
    EXPECT_EQ(&ServerRegistry::GetDefaultRegistry(), &ServerRegistry::DefaultRegistryName());
    // From here on the object no longer reaches the text: reads give "" and writes fail.
    second.Uninitialize();
    EXPECT_EQ(second.ReadRegistry(1000), "");
    EXPECT_FALSE(second.WriteRegistry("x\n", 1000));
}

TEST_F(ServerRegistryTest, ALockedRegistryTimesOutAndAnAbandonedOneIsStillRead) {
    ASSERT_TRUE(registry.WriteRegistry(kExampleLine, 1000));
    Peer holder(PeerProgram(), {"mutex-hold", registry.GetName() + ".mutex", "open"});
    // The peer prints this once it holds the mutex; reading earlier could win the lock and
    // succeed.
    ASSERT_TRUE(holder.WaitForLine("locked"));
    bool timedOut = false;
    std::vector<ServerDescriptor> entries;
    EXPECT_FALSE(registry.GetServers(entries, 100, &timedOut));
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(registry.RegisterServer(Server("late", 1), 100, &timedOut));
    EXPECT_TRUE(timedOut);

    // SIGKILL leaves the peer no chance to unlock. The next call takes over the abandoned mutex
    // and still finds the entry.
    holder.Kill(SIGKILL);
    holder.Wait();
    EXPECT_TRUE(registry.GetServers(entries, 1000, &timedOut));
    // It was true after the call before, so a successful call must set it to false.
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"srv"}));
}

TEST_F(ServerRegistryTest, ConcurrentWritersInTwoProcessesLoseNoUpdate) {
    // The peers inherit HOME and so open the same default registry.
    ServerRegistry& shared = ServerRegistry::DefaultRegistryName();
    ASSERT_TRUE(shared.WriteRegistry("", 1000));
    // Each peer registers 200 names in turn and keeps the last 4: of p1, p1-196 to p1-199 remain.
    // An update lost between the two processes would leave a name missing or an old one behind.
    const int count = 200;
    const int window = 4;
    Peer first(PeerProgram(), {"registry-churn", "p1", std::to_string(count), std::to_string(window)});
    Peer second(PeerProgram(), {"registry-churn", "p2", std::to_string(count), std::to_string(window)});
    EXPECT_EQ(first.ReadLine(50000), "done 0");
    EXPECT_EQ(second.ReadLine(50000), "done 0");
    std::vector<ServerDescriptor> entries;
    ASSERT_TRUE(shared.GetServers(entries, 1000));
    std::vector<std::string> names = Names(entries);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const char* prefix : {"p1", "p2"}) {
        for (int i = count - window; i < count; ++i) {
            expected.push_back(std::string(prefix) + "-" + std::to_string(i));
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

class ServerLookupTest : public IpcTest {
protected:
    // The default registry may keep its text from one test to the next, so it is emptied first.
    void SetUp() override { ASSERT_TRUE(ServerRegistry::DefaultRegistryName().WriteRegistry("", 1000)); }
    // Runs after a failed assertion too, so the variables do not reach the next test.
    void TearDown() override {
        unsetenv("QV_DOV_ADDRESS");
        unsetenv("QV_DOV_NAME");
    }
    // Replaces the whole list. ASSERT_TRUE needs a function that returns void, and a failure ends
    // only this helper, not the calling test.
    static void List(const std::vector<ServerDescriptor>& entries) {
        ASSERT_TRUE(ServerRegistry::DefaultRegistryName().RewriteRegistry(entries, 1000));
    }
};

TEST_F(ServerLookupTest, EnvironmentAddressComesFirst) {
    List({Server("listed", 20000)});
    struct Case {
        const char* value;
        MessageAddress expected;
        bool logsInvalid;
    };
    // A value that starts like a number is used unchanged as the port, so 12ab gives
    // localhost:12ab. abc has neither number nor kind, and 99999999999 does not fit in 32 bits;
    // both are logged and the listed server is used instead.
    const Case cases[] = {
        {"12345", MessageAddress(MessageAddress::SOCKET, "localhost:12345"), false},
        {"12ab", MessageAddress(MessageAddress::SOCKET, "localhost:12ab"), false},
        {" +7", MessageAddress(MessageAddress::SOCKET, "localhost: +7"), false},
        {"SOCKET:otherhost:1", MessageAddress(MessageAddress::SOCKET, "otherhost:1"), false},
        {"LOOPBACK:x?resolve", MessageAddress(MessageAddress::LOOPBACK, "x", "resolve"), false},
        {"abc", Server("listed", 20000).address, true},
        {"99999999999", Server("listed", 20000).address, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("QV_DOV_ADDRESS", c.value, 1);
        LogCapture log(kLogLevelInfo);
        EXPECT_EQ(ServerRegistry::GetServerAddress(), c.expected);
        EXPECT_EQ(log.CountMentions(std::string("Invalid address or port for server: ") + c.value),
                  c.logsInvalid ? 1 : 0);
    }
    unsetenv("QV_DOV_ADDRESS");
    // Without the variable this gives the NONE address; it does not turn to the list, which still
    // holds an entry.
    EXPECT_EQ(ServerRegistry::GetUserServerAddress(), MessageAddress());
}

TEST_F(ServerLookupTest, NamedServerFromTheRegistryOrNone) {
    List({Server("first", 20000), Server("second", 21000)});
    setenv("QV_DOV_NAME", "second", 1);
    EXPECT_EQ(ServerRegistry::GetServerAddress(), Server("second", 21000).address);
    // A name that is not listed gives NONE, without falling back to the first server; an empty
    // name below counts as not set.
    setenv("QV_DOV_NAME", "third", 1);
    LogCapture log(kLogLevelInfo);
    EXPECT_EQ(ServerRegistry::GetServerAddress(), MessageAddress());
    EXPECT_EQ(log.CountMentions("No running Corvane server named 'third'"), 1);
    setenv("QV_DOV_NAME", "", 1);
    EXPECT_EQ(ServerRegistry::GetServerAddress(), Server("first", 20000).address);
}

TEST_F(ServerLookupTest, FirstListedServerElseTheDefaultAddress) {
    const MessageAddress fallback(MessageAddress::SOCKET, "localhost:17975");
    EXPECT_EQ(ServerRegistry::GetServerAddress(), fallback);
    List({Server("only", 20000)});
    {
        LogCapture log(kLogLevelInfo);
        EXPECT_EQ(ServerRegistry::GetServerAddress(), Server("only", 20000).address);
        EXPECT_TRUE(log.Messages().empty());
    }
    List({Server("first", 20000), Server("second", 21000)});
    LogCapture log(kLogLevelInfo);
    EXPECT_EQ(ServerRegistry::GetServerAddress(), Server("first", 20000).address);
    EXPECT_EQ(
        log.CountMentions("More than one Corvane server is running: set QV_DOV_NAME or QV_DOV_ADDRESS to select one"),
        1);
}

TEST_F(ServerLookupTest, ARegistryLockedLongerThanTheLookupWaitsGivesTheDefault) {
    List({Server("only", 20000)});
    Peer holder(PeerProgram(), {"mutex-hold", "QVCVRegistry.mutex", "open"});
    ASSERT_TRUE(holder.WaitForLine("locked"));
    const int64_t start = NowMs();
    EXPECT_EQ(ServerRegistry::GetServerAddress(), MessageAddress(MessageAddress::SOCKET, "localhost:17975"));
    // The lower bound shows that the lookup waited for the lock before it gave up; an answer at
    // once would mean it never tried.
    EXPECT_GE(NowMs() - start, 4500);
}

// Runs the registry tool to its end and gives its exit code, or -1 if there is no tool or a signal
// ended it. The tool inherits HOME, so unless told another name it works on this test's default
// registry.
int RunTool(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    const std::string program = qvtest::RegistryToolProgram();
    if (program.empty()) {
        ADD_FAILURE() << "qvregistry was not built";
        return -1;
    }
    Peer tool(program, arguments);
    std::string line;
    std::string collected;
    // Reads up to the end of the output before waiting: a tool that filled the pipe could not
    // exit. An empty line would end the collection too.
    while (!(line = tool.ReadLine()).empty()) {
        collected += line + "\n";
    }
    if (output) {
        *output = collected;
    }
    const int status = tool.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServerLookupTest, RegistryToolListsRegistersAndRemoves) {
    EXPECT_EQ(RunTool({"register", "srv", "SOCKET:localhost:17975", "1234", "SOCKET:localhost:17976",
                       "SOCKET:localhost:17977", "2", "1"}),
              0);
    EXPECT_EQ(ServerRegistry::DefaultRegistryName().ReadRegistry(1000), kExampleLine);
    EXPECT_EQ(RunTool({"register", "other", "IPC:other", "5", "IPC:oh", "IPC:om"}), 0);
    std::string listed;
    EXPECT_EQ(RunTool({"list"}, &listed), 0);
    EXPECT_EQ(listed, std::string(kExampleLine) + "other\tIPC:other\t5\tIPC:oh\tIPC:om\t1\t1\n");
    // remove takes an address or a name. The address already removed srv, so the next call finds
    // nothing and exits with 1.
    EXPECT_EQ(RunTool({"remove", "SOCKET:localhost:17975"}), 0);
    EXPECT_EQ(RunTool({"remove", "srv"}), 1);
    EXPECT_EQ(RunTool({"remove", "other"}), 0);
    EXPECT_EQ(ServerRegistry::DefaultRegistryName().ReadRegistry(1000), "");
    // An address without a kind is refused with 1; too few arguments or an unknown option are
    // usage errors with 2.
    EXPECT_EQ(RunTool({"register", "bad", "localhost:1", "5", "IPC:oh", "IPC:om"}), 1);
    EXPECT_EQ(RunTool({"register", "bad"}), 2);
    for (const char* help : {"-h", "--help"}) {
        std::string usage;
        EXPECT_EQ(RunTool({help}, &usage), 0) << help;
        EXPECT_EQ(usage.rfind("usage: qvregistry", 0), 0u) << help;
    }
    EXPECT_EQ(RunTool({"--bogus"}), 2);
    // The tool's --registry and the constructor argument below name the same registry.
    EXPECT_EQ(RunTool({"--registry", "elsewhere", "register", "x", "IPC:x", "1", "IPC:h", "IPC:m"}), 0);
    EXPECT_EQ(ServerRegistry("elsewhere").ReadRegistry(1000), "x\tIPC:x\t1\tIPC:h\tIPC:m\t1\t1\n");
}

}  // namespace
