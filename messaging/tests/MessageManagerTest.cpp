// The process-wide message manager: the server lookup, contexts per address and shutdown.
#include <cstdlib>

#include <gtest/gtest.h>

#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/tests/MessagingTestSupport.h"
#include "shared/utils/ServerRegistry.h"

using namespace messagingtest;

namespace {

// Derives all three addresses from one port: Server("one", 30000) has its main address on
// localhost:30000, heartbeats on 30001 and memory events on 30002. The result depends only on the
// arguments, so a test can rebuild the expected address with a second call.
ServerDescriptor Server(const std::string& name, int port) {
    ServerDescriptor server;
    server.name = name;
    server.address = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port));
    server.heartbeatAddress = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port + 1));
    server.memoryEventAddress = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port + 2));
    server.pid = 1;
    server.protocol = 2;
    server.minimumProtocol = 1;
    return server;
}

// The two environment variables and the default registry outlive a single test, so they are
// cleared both before and after each one; otherwise a server registered here would change the next
// lookup.
class ServerLookupTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    // A failed ASSERT leaves only this function. Called from SetUp, it still keeps the test body
    // from running, because GoogleTest skips the body after a fatal SetUp failure.
    void Reset() {
        unsetenv("QV_DOV_ADDRESS");
        unsetenv("QV_DOV_NAME");
        ASSERT_TRUE(ServerRegistry::DefaultRegistryName().RewriteRegistry({}, 5000));
    }

    // Takes the complete list, not an addition: the Registry test names "one" again when it adds
    // "two".
    void Register(const std::vector<ServerDescriptor>& servers) {
        ASSERT_TRUE(ServerRegistry::DefaultRegistryName().RewriteRegistry(servers, 5000));
    }

    AMessageManager& Manager() { return *GetMessageManager(); }
};

}  // namespace

TEST_F(ServerLookupTest, EnvironmentAddress) {
    struct Case {
        const char* value;
        MessageAddress expected;
        bool errorLine;
    };
    // With a server on port 30000 registered, a value that falls through to the registry can be
    // told from one that was used.
    Register({Server("registered", 30000)});
    const MessageAddress registered = Server("registered", 30000).address;
    // Text that starts with a usable number, even after a blank, becomes the port part unchanged,
    // so "12ab" gives localhost:12ab. "letters" has no number and "99999999999" exceeds a 32-bit
    // integer; both are reported and the registry decides.
    const Case cases[] = {
        {"SOCKET:otherhost:1", MessageAddress(MessageAddress::SOCKET, "otherhost:1"), false},
        {"LOOPBACK:name?role", MessageAddress(MessageAddress::LOOPBACK, "name", "role"), false},
        {"18000", MessageAddress(MessageAddress::SOCKET, "localhost:18000"), false},
        {"12ab", MessageAddress(MessageAddress::SOCKET, "localhost:12ab"), false},
        {" 18001 x", MessageAddress(MessageAddress::SOCKET, "localhost: 18001 x"), false},
        {"letters", registered, true},
        {"99999999999", registered, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("QV_DOV_ADDRESS", c.value, 1);
        // Made anew for each case, so the count starts from zero.
        LogCapture log(kLogLevelVerbose);
        EXPECT_EQ(Manager().GetServerAddress(), c.expected);
        EXPECT_EQ(log.CountMentions(std::string("Invalid address or port for server: ") + c.value),
                  c.errorLine ? 1u : 0)
            << log.Dump();
    }
}

TEST_F(ServerLookupTest, Registry) {
    const MessageAddress fallback(MessageAddress::SOCKET, "localhost:17975");
    EXPECT_EQ(Manager().GetDefaultServerAddress(), fallback);
    {
        // An empty registry is a normal state: the fallback is returned without a log line.
        LogCapture log(kLogLevelVerbose);
        EXPECT_EQ(Manager().GetServerAddress(), fallback);
        EXPECT_TRUE(log.Records().empty()) << log.Dump();
    }
    Register({Server("one", 30000)});
    EXPECT_EQ(Manager().GetServerAddress(), Server("one", 30000).address);
    Register({Server("one", 30000), Server("two", 31000)});
    {
        LogCapture log(kLogLevelVerbose);
        EXPECT_EQ(Manager().GetServerAddress(), fallback);
        EXPECT_EQ(log.CountMentions("More than one DOV is running: set QV_DOV_ADDRESS to select one"), 1);
    }
    // QV_DOV_NAME picks one of several, as the registry's own lookup does.
    setenv("QV_DOV_NAME", "two", 1);
    EXPECT_EQ(Manager().GetServerAddress(), Server("two", 31000).address);
    setenv("QV_DOV_NAME", "absent", 1);
    {
        LogCapture log(kLogLevelVerbose);
        // An unmatched name gives the empty address, not the fallback used for an empty or
        // ambiguous registry.
        EXPECT_EQ(Manager().GetServerAddress(), MessageAddress());
        EXPECT_EQ(log.CountMentions("No running Corvane server named 'absent'"), 1);
    }
    // The environment address still comes first.
    setenv("QV_DOV_ADDRESS", "18000", 1);
    // QV_DOV_NAME is still "absent" here, so a lookup by name would have given the empty address.
    EXPECT_EQ(Manager().GetServerAddress(), MessageAddress(MessageAddress::SOCKET, "localhost:18000"));
}

TEST(MessageManagerTest, ConstantsContextsAndShutdown) {
    AMessageManager& manager = *GetMessageManager();
    EXPECT_EQ(GetMessageManager(), &manager);
    EXPECT_EQ(manager.GetDefaultLocalAddress(), MessageAddress(MessageAddress::LOOPBACK, "default"));
    EXPECT_EQ(manager.GetEmptyAddress(), MessageAddress());

    const MessageAddress address(MessageAddress::SOCKET, "localhost:17975");
    // The query is part of a context's key: the same endpoint with "q" gets a context of its own.
    MessageAddress withQuery = address;
    withQuery.query = "q";
    EXPECT_EQ(manager.FindContext(address), nullptr);
    AMessageContext* context = manager.CreateContext(address);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(manager.CreateContext(address), context);
    EXPECT_EQ(manager.FindContext(address), context);
    EXPECT_EQ(context->GetAddress(), address);
    AMessageContext* other = manager.CreateContext(withQuery);
    EXPECT_NE(other, context);
    EXPECT_EQ(static_cast<ZMQMessageContext*>(other)->GetZMQContext(),
              static_cast<ZMQMessageContext*>(context)->GetZMQContext())
        << "one ZeroMQ context for the process";

    // Shutdown closes open pipes first, so it does not hang on them.
    ASSERT_NE(context->GetPipeProvider()->GetRequestReplyServer(
                  MessageAddress(MessageAddress::SOCKET, "localhost:17975", "sparseDevice.m"), "m"),
              nullptr);
    manager.Shutdown();
    EXPECT_EQ(manager.FindContext(address), nullptr);
    // A repeated shutdown has to cope with nothing being left to close.
    manager.Shutdown();

    // The manager stays usable after Shutdown and builds a new context, which must be able to open
    // the same server pipe again.
    AMessageContext* fresh = manager.CreateContext(address);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh->GetPipeProvider()->GetRequestReplyServer(
                  MessageAddress(MessageAddress::SOCKET, "localhost:17975", "sparseDevice.m"), "m"),
              nullptr);
    manager.Shutdown();
}

TEST(MessageManagerTest, ConcurrentFirstUseGivesOneManagerAndOneContext) {
    const MessageAddress address(MessageAddress::LOOPBACK, "concurrent");
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates under them.
    std::vector<AMessageContext*> contexts(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t index = 0; index < contexts.size(); ++index) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, index] { contexts[index] = GetMessageManager()->CreateContext(address); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (AMessageContext* context : contexts) {
        EXPECT_EQ(context, contexts[0]);
    }
    // Eight null pointers would also compare equal, so one is checked for null.
    EXPECT_NE(contexts[0], nullptr);
    GetMessageManager()->Shutdown();
}
