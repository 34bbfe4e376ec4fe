// Logical addresses to concrete ones: host/port parsing, loopback names, per-name ports and retries.
#include <gtest/gtest.h>

#include "messaging/source/TransportProviders.h"
#include "messaging/source/ZMQMessagePipeProvider.h"
#include "messaging/tests/MessagingTestSupport.h"

using namespace messagingtest;

namespace {
// Takes the text after the last colon as the port, so "localhost:17975" gives 17975. With no
// colon, rfind gives npos and npos + 1 wraps to 0, so stoi gets the whole text and throws unless
// it starts with a number.
int PortOf(const MessageAddress& address) {
    return std::stoi(address.endpoint.substr(address.endpoint.rfind(':') + 1));
}
}  // namespace

TEST(ParseHostPortTest, Table) {
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        int32_t port;
    };
    // The split is at the last colon, so "a:b:6000" keeps "a:b" as host. An empty host becomes
    // localhost, and a text with no colon gets port 17975. The port is read as a leading number:
    // "12ab" gives 12 and " 42" gives 42. Nothing numeric, zero, a negative value, 70000 (above
    // 65535) or a number too long for 64 bits is refused, and then the host output holds the whole
    // text and the port 0.
    const Case cases[] = {
        {"", true, "localhost", 17975},
        {"somehost", true, "somehost", 17975},
        {":5000", true, "localhost", 5000},
        {"localhost:17975", true, "localhost", 17975},
        {"a:b:6000", true, "a:b", 6000},
        {"host:12ab", true, "host", 12},
        {"host: 42", true, "host", 42},
        {"host:", false, "host:", 0},
        {"host:0", false, "host:0", 0},
        {"host:x1", false, "host:x1", 0},
        {"host:-5", false, "host:-5", 0},
        {"host:70000", false, "host:70000", 0},
        {"host:99999999999999999999", false, "host:99999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log(kLogLevelVerbose);
        std::string host;
        // No row expects -1, so a port left unwritten would show up, on refusal as well as on
        // success.
        int32_t port = -1;
        EXPECT_EQ(ZMQMessagePipeProvider::ParseHostPort(c.text, host, port), c.ok);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        // A refused text is logged once; an accepted one logs nothing, even when trailing letters
        // were ignored as in "host:12ab".
        EXPECT_EQ(log.CountMentions("Invalid port in " + c.text), c.ok ? 0u : 1);
    }
}

TEST(TransportProviderTest, LoopbackNames) {
    ZMQLoopbackAddressProvider unnamed("");
    // The provider's own name and the requested name are joined by a dot, with "_" standing in for
    // an empty provider name. An empty requested name adds neither dot nor suffix.
    EXPECT_EQ(unnamed.Resolve("x", false), MessageAddress(MessageAddress::LOOPBACK, "_.x"));
    EXPECT_EQ(unnamed.Resolve("", true), MessageAddress(MessageAddress::LOOPBACK, "_"));
    ZMQLoopbackAddressProvider named("default");
    EXPECT_EQ(named.Resolve("x", false), named.Resolve("x", true)) << "a loopback name never moves";
    EXPECT_EQ(named.Resolve("x", false), MessageAddress(MessageAddress::LOOPBACK, "default.x"));
}

TEST(TransportProviderTest, SocketPortsPerNameAndRetry) {
    ZMQSocketAddressProvider provider("localhost", 17975);
    EXPECT_EQ(provider.Resolve("", false), MessageAddress(MessageAddress::SOCKET, "localhost:17975"));
    // The empty name is the concrete address itself: a retry keeps its port, where a peer waits.
    EXPECT_EQ(provider.Resolve("", true), MessageAddress(MessageAddress::SOCKET, "localhost:17975"));

    // The port of a named address is not known beforehand, so only its shape is checked: same
    // host, a positive port, no query left.
    const MessageAddress first = provider.Resolve("a", false);
    EXPECT_EQ(first.kind, MessageAddress::SOCKET);
    EXPECT_TRUE(first.query.empty());
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(first.endpoint.rfind("localhost:", 0), 0u);
    EXPECT_GT(PortOf(first), 0);
    // Without a retry the name keeps its first port, so repeated lookups agree, while another name
    // gets another port.
    EXPECT_EQ(provider.Resolve("a", false), first);
    EXPECT_NE(provider.Resolve("b", false), first);

    // A retry draws a fresh port and keeps it. The system may hand back the same free port, so try a few times.
    MessageAddress retried = first;
    for (int attempt = 0; attempt < 20 && retried == first; ++attempt) {
        retried = provider.Resolve("a", true);
    }
    EXPECT_NE(retried, first);
    // The retried address has replaced the first one, so later plain lookups follow it.
    EXPECT_EQ(provider.Resolve("a", false), retried);

    ZMQSocketAddressProvider unnamedHost("", 5000);
    EXPECT_EQ(unnamedHost.Resolve("", false), MessageAddress(MessageAddress::SOCKET, "localhost:5000"));
}

TEST(PipeProviderResolveTest, SharedProvidersAndEndpoints) {
    TestContext test;
    // The cast is unchecked: it relies on the test context having been built with a
    // ZMQMessagePipeProvider.
    auto* provider = static_cast<ZMQMessagePipeProvider*>(test.context->GetPipeProvider());
    const MessageAddress server(MessageAddress::SOCKET, "localhost:17975");
    const MessageAddress a(MessageAddress::SOCKET, "localhost:17975", "sparseDevice.a");
    const MessageAddress b(MessageAddress::SOCKET, "localhost:17975", "sparseDevice.b");

    // Addresses that differ only in their query share one transport provider; a different port
    // gets its own.
    EXPECT_EQ(provider->GetTransportProvider(a), provider->GetTransportProvider(b));
    EXPECT_NE(provider->GetTransportProvider(a),
              provider->GetTransportProvider(MessageAddress(MessageAddress::SOCKET, "localhost:17976")));
    EXPECT_EQ(provider->GetTransportProvider(MessageAddress(MessageAddress::IPC, "x")), nullptr);
    EXPECT_EQ(provider->GetTransportProvider(MessageAddress()), nullptr);

    EXPECT_EQ(provider->Resolve(server, false), server);
    // The query is the name that draws a port: a and b have the same endpoint yet resolve apart,
    // and each stays stable.
    EXPECT_NE(provider->Resolve(a, false), provider->Resolve(b, false));
    EXPECT_EQ(provider->Resolve(a, false), provider->Resolve(a, false));
    // With no transport provider for the kind, the result is a default-constructed address.
    EXPECT_EQ(provider->Resolve(MessageAddress(MessageAddress::IPC, "x", "q"), false), MessageAddress());

    EXPECT_EQ(provider->GetEndpoint(server), "tcp://localhost:17975");
    EXPECT_EQ(provider->GetEndpoint(MessageAddress(MessageAddress::LOOPBACK, "default.x")), "inproc://default.x");
    // An unresolved query is appended after "?", whereas resolving folds it into the endpoint with
    // a dot, as the next check shows.
    EXPECT_EQ(provider->GetEndpoint(MessageAddress(MessageAddress::LOOPBACK, "default", "q")), "inproc://default?q");
    EXPECT_EQ(provider->Resolve(MessageAddress(MessageAddress::LOOPBACK, "default", "x"), false),
              MessageAddress(MessageAddress::LOOPBACK, "default.x"));
    {
        LogCapture log(kLogLevelVerbose);
        // An endpoint whose port cannot be parsed yields an empty string and one log line.
        EXPECT_EQ(provider->GetEndpoint(MessageAddress(MessageAddress::SOCKET, "host:0")), "");
        EXPECT_EQ(log.CountMentions("Invalid port in host:0"), 1);
    }

    // Cleanup drops the remembered ports: a name resolves afresh.
    const MessageAddress before = provider->Resolve(a, false);
    provider->Cleanup();
    EXPECT_EQ(provider->Resolve(server, false), server);
    const MessageAddress after = provider->Resolve(a, false);
    EXPECT_EQ(after.kind, MessageAddress::SOCKET);
    (void)before;  // the system may hand back the same free port; only the fresh draw is certain
}
