// The shared-memory accessor against a stand-in for the server's shared-memory requests: creating, finding,
// resizing and configuring blocks, the lock and unlock rules, the generation wait and the modified event.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/include/SharedMemoryAccessor.h"
#include "messaging/tests/ChannelTestSupport.h"
#include "shared/utils/ServerRegistry.h"
#include "sharedmemorymanager.pb.h"
#include "vdsrequests.pb.h"

using namespace messagingtest;
using namespace std::chrono_literals;

namespace {

// These names are compared with the request types the responder recorded, which shows both which
// requests an accessor made and in what order.
const std::string kCreate = "qv.dov.CreateServerSharedMemory";
const std::string kFind = "qv.dov.FindServerSharedMemory";
const std::string kClear = "qv.dov.ClearPortableSharedMemoryConfiguration";
const std::string kSet = "qv.dov.SetPortableSharedMemoryConfiguration";

// The version is set so that has_version() can later tell a filled configuration from one that was
// emptied.
qv::dov::PortableSharedMemoryConfiguration Configuration() {
    qv::dov::PortableSharedMemoryConfiguration configuration;
    configuration.set_version(3);
    configuration.mutable_transmission()->set_value(7);
    configuration.mutable_transmission()->set_flag(false);
    return configuration;
}

// Every test works against its own responder, which answers the accessor's requests and also lets
// the test create blocks, preset counters and read them back directly.
class AccessorTest : public ::testing::Test {
protected:
    // Tests that hold several accessors at once pass different identities, so that each accessor
    // asks for a pipe of its own.
    AMessagePipeRequestReply* Pipe(const std::string& identity = "test") {
        AMessageContext* context = GetMessageManager()->CreateContext(responder.Address());
        return context->GetPipeProvider()->GetRequestReplyClient(responder.Address(), identity);
    }

    // Whether another thread can take the block's mutex at once.
    static bool MutexIsFree(const std::string& mutexName) {
        bool free = false;
        // The probe runs on its own thread because the caller may hold the mutex itself, and the
        // question is what others would find. The limit of 0 means a single attempt, and a mutex
        // that cannot be opened also counts as not free. The join makes reading the plain bool
        // afterwards well defined.
        std::thread probe([&] {
            SharedMutex mutex(mutexName);
            if (mutex.Open() && mutex.Lock(0, nullptr)) {
                free = true;
                mutex.Unlock();
            }
        });
        probe.join();
        return free;
    }

    SharedMemoryResponder responder;
};

}  // namespace

TEST_F(AccessorTest, CreateAsksTheServerAndOpensWhatItNamed) {
    LogCapture log(kLogLevelVerbose);
    // No server is registered at this point, so the constructor finds no address for modified
    // events and says so. The accessor still works for everything else.
    SharedMemoryAccessor accessor(Pipe(), "Block", false);
    EXPECT_EQ(log.CountMentions("Did not find server for shared memory event sending!"), 1);
    EXPECT_EQ(accessor.GetEventSender(), nullptr);
    // Construction alone opens nothing. It takes Exists() or Create() to make the accessor usable.
    EXPECT_FALSE(accessor.IsInitialized());

    EXPECT_FALSE(accessor.Exists()) << "the server does not know the block yet";
    // The one line counted is the constructor's missing-server message, so asking for an unknown
    // block has added none.
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 1) << "an unknown block is no failure:\n" << log.Dump();
    ASSERT_TRUE(accessor.Create(1000, nullptr));
    EXPECT_TRUE(accessor.IsInitialized());
    EXPECT_EQ(accessor.GetSize(), 1000u);
    EXPECT_EQ(accessor.GetMemoryName(), "Block.data.1");
    EXPECT_EQ(accessor.GetGenerationName(), "Block.generation");
    EXPECT_EQ(accessor.GetMutexName(), "Block.mutex");
    EXPECT_FALSE(accessor.IsPortable());
    EXPECT_TRUE(accessor.Exists());
    // The find comes from the first Exists() and the create from Create(). The second Exists()
    // left no trace, because the block was already open.
    EXPECT_EQ(responder.RequestTypes(), (std::vector<std::string>{kFind, kCreate})) << "an open block asks nothing";
}

TEST_F(AccessorTest, RefusedCreateUsesTheBlockTheServerHolds) {
    // The block is made before the accessor and with another size, so 2048 in the result can only
    // be the size of the existing block.
    ASSERT_TRUE(responder.MakeBlock("Held", 2048, false));
    responder.RefuseSecondCreate(true);

    SharedMemoryAccessor plain(Pipe("plain"), "Held", false);
    // The server refuses to create the block again, so Create() looks it up and succeeds with what
    // it finds. The wanted 100 bytes are not enforced.
    ASSERT_TRUE(plain.Create(100, nullptr));
    EXPECT_EQ(plain.GetSize(), 2048u);
    EXPECT_FALSE(plain.IsPortable());
    // The final clear follows from the null configuration: an existing block is brought into line
    // with what the caller passed, here not portable.
    EXPECT_EQ(responder.RequestTypes(), (std::vector<std::string>{kCreate, kFind, kClear}));

    const auto configuration = Configuration();
    SharedMemoryAccessor portable(Pipe("portable"), "Held", false);
    // With a configuration given, the same path ends in a set request instead of a clear, and the
    // existing block becomes portable.
    ASSERT_TRUE(portable.Create(100, &configuration));
    EXPECT_TRUE(portable.IsPortable());
    EXPECT_EQ(responder.CountRequests(kSet), 1u);

    qv::dov::PortableSharedMemoryConfiguration fetched;
    // `plain` still believed the block was not portable. Fetching the configuration also refreshes
    // that flag from the server's answer.
    EXPECT_TRUE(plain.GetConfiguration(fetched));
    // Protobuf messages have no equality operator, so the serialized bytes are compared.
    EXPECT_EQ(fetched.SerializeAsString(), configuration.SerializeAsString());
    EXPECT_TRUE(plain.IsPortable());
    // A null configuration removes the one held by the server. The change is made through one
    // accessor and noticed by the other only when it asks.
    ASSERT_TRUE(plain.SetConfiguration(nullptr));
    EXPECT_FALSE(portable.GetConfiguration(fetched));
    EXPECT_FALSE(fetched.has_version()) << "the not-portable answer empties the configuration";
}

TEST_F(AccessorTest, ResizeCreatesAMissingBlockAndReopensByTheNewNames) {
    LogCapture log(kLogLevelVerbose);
    SharedMemoryAccessor accessor(Pipe(), "Grow", true);
    // Nothing exists under this name yet, so the resize falls back to creating the block at the
    // size wanted.
    ASSERT_TRUE(accessor.Resize(5000));
    EXPECT_EQ(log.CountMentions("Shared memory Grow did not exist, so Resize() will call Create() instead"), 1);
    EXPECT_EQ(accessor.GetSize(), 5000u);

    ASSERT_TRUE(accessor.Resize(9000));
    EXPECT_EQ(accessor.GetSize(), 9000u);
    // The number in the name went from 1 to 2: the larger block is a new memory object, and the
    // accessor has to open it by the name in the server's reply.
    EXPECT_EQ(accessor.GetMemoryName(), "Grow.data.2");
    EXPECT_EQ(log.CountMentions("Asking DOV to resize shared memory buffer for Grow to 9000"), 1);

    SharedMemoryAccessor fixed(Pipe("fixed"), "Fixed", false);
    // The accessor was constructed as not resizable, and that decides the matter before the
    // missing block is considered.
    EXPECT_FALSE(fixed.Resize(10));
    EXPECT_EQ(log.CountMentions("Shared memory buffer Fixed is not resizable"), 1);
}

TEST_F(AccessorTest, AccessorOpenedByNamesNeverTalksToTheServer) {
    ASSERT_TRUE(responder.MakeBlock("Named", 4096, false));
    // The count is taken after the block was made, and comparing it at the end shows whether any
    // call in between reached the server.
    const size_t before = responder.RequestTypes().size();
    LogCapture log(kLogLevelVerbose);
    // This constructor takes the names and the size directly and has no pipe, so the block is open
    // at once, while calls that need the server can only fail.
    SharedMemoryAccessor accessor("Named", "Named.data.1", 4096, "Named.generation", "Named.mutex", false);
    EXPECT_TRUE(accessor.IsInitialized());
    EXPECT_TRUE(accessor.Exists());
    EXPECT_FALSE(accessor.Create(10, nullptr));
    EXPECT_FALSE(accessor.SetConfiguration(nullptr));
    // It starts out filled to show that a failure without a server leaves it alone. A not-portable
    // answer from the server, by contrast, empties it.
    qv::dov::PortableSharedMemoryConfiguration untouched = Configuration();
    EXPECT_FALSE(accessor.GetConfiguration(untouched));
    EXPECT_TRUE(untouched.has_version());
    EXPECT_EQ(responder.RequestTypes().size(), before);

    // The empty memory name is rejected before the current block is given up, so the accessor
    // stays usable with its old names.
    EXPECT_FALSE(accessor.Init("", 10, "g", "m"));
    EXPECT_EQ(log.CountMentions("invalid SharedMemoryAccessor state: need valid Memory and Generation and Mutex names"),
              1);
    EXPECT_TRUE(accessor.IsInitialized()) << "a refused Init changes nothing";
}

// Sizes and names in the server's replies are checked against the objects before anything is mapped.
TEST_F(AccessorTest, ServerNamesAndSizesThatDoNotFitAreRefused) {
    // This block really exists, so each row can combine correct names with one wrong detail and
    // the refusal has just one cause.
    ASSERT_TRUE(responder.MakeBlock("Small", 4096, false));
    struct Case {
        const char* what;
        std::string memory;
        uint64_t size;
        std::string generation;
        std::string mutex;
    };
    // The object holds 4096 bytes, while 1ull << 30 asks for 1073741824. Mapping more than the
    // object has could make a later access crash the process. The largest 64-bit value would also
    // wrap around in any calculation that adds to it. The last two rows show that good memory
    // alone is not enough: mutex and generation must exist as well.
    const Case cases[] = {
        {"size beyond the object", "Small.data.1", 1ull << 30, "Small.generation", "Small.mutex"},
        {"largest size", "Small.data.1", UINT64_MAX, "Small.generation", "Small.mutex"},
        {"memory that does not exist", "Nothing.data", 16, "Small.generation", "Small.mutex"},
        {"parent directory", "..", 16, "Small.generation", "Small.mutex"},
        {"mutex that does not exist", "Small.data.1", 16, "Small.generation", "Nothing.mutex"},
        {"generation that does not exist", "Small.data.1", 16, "Nothing.generation", "Small.mutex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Capturing the row by reference works because the router is destroyed at the end of the
        // loop body, while the row is still there.
        ScriptedRouter liar([&c](const Frames&) {
            qv::dov::CreateServerSharedMemory::Reply reply;
            reply.set_memory_name(c.memory);
            reply.set_generation_name(c.generation);
            reply.set_mutex_name(c.mutex);
            reply.set_size(c.size);
            reply.set_resizable(false);
            return Frames{"", reply.GetTypeName(), reply.SerializeAsString()};
        });
        LogCapture log(kLogLevelVerbose);
        // The context is made here and not through Pipe(), which would lead to the honest
        // responder.
        AMessageContext* context = GetMessageManager()->CreateContext(liar.Address());
        SharedMemoryAccessor accessor(context->GetPipeProvider()->GetRequestReplyClient(liar.Address(), "liar"),
                                      "Small", false);
        EXPECT_FALSE(accessor.Create(16, nullptr));
        EXPECT_FALSE(accessor.IsInitialized());
        bool timedOut = true;
        // After the refused create, a lock must yield null too, so no part of the refused reply
        // may be left in use.
        EXPECT_EQ(accessor.Lock(SharedMemory::Read, 0, &timedOut), nullptr);
    }
}

TEST_F(AccessorTest, TwoLocksTakeTheMutexOnceAndOneUnlockReleasesIt) {
    SharedMemoryAccessor accessor(Pipe(), "Twice", false);
    ASSERT_TRUE(accessor.Create(4096, nullptr));
    void* first = accessor.Lock(SharedMemory::ReadWrite, 1000, nullptr);
    ASSERT_NE(first, nullptr);
    // A second lock by the same accessor hands out the memory without taking the mutex again.
    // There is no nesting count, so the single Unlock() below ends both, and code that locks twice
    // must not expect to stay locked after the first unlock.
    EXPECT_NE(accessor.Lock(SharedMemory::ReadWrite, 1000, nullptr), nullptr);
    EXPECT_FALSE(MutexIsFree("Twice.mutex"));
    // The result is false although the block is released, as the next two checks show. It does not
    // report success or failure of the release.
    EXPECT_FALSE(accessor.Unlock());
    EXPECT_FALSE(accessor.IsLocked());
    EXPECT_TRUE(MutexIsFree("Twice.mutex"));

    LogCapture log(kLogLevelVerbose);
    // Nothing is held any more. The extra call leaves a log line and has no other effect that
    // callers must handle.
    EXPECT_FALSE(accessor.Unlock());
    EXPECT_EQ(log.CountMentions("SharedMemoryAccessor was not Lock'ed for Twice.data.1"), 1);
}

TEST_F(AccessorTest, WriteUnlockChecksItsRangeWithoutOverflow) {
    SharedMemoryAccessor accessor(Pipe(), "Range", false);
    ASSERT_TRUE(accessor.Create(4096, nullptr));
    const qv::bd::BufferDescriptor descriptor;
    struct Case {
        const char* what;
        uint64_t offset;
        uint64_t size;
        bool accepted;
    };
    // The block has 4096 bytes. Offset 4096 with size 0 just fits, while 1 + 4096 = 4097 is one
    // too many. In the last two rows a plain 64-bit sum would wrap: 8 + (UINT64_MAX - 4) becomes 3
    // and UINT64_MAX + 2 becomes 1, both of which look valid. The check must therefore not rely on
    // offset + size.
    const Case cases[] = {
        {"whole block", 0, 4096, true},
        {"to the end", 96, SharedMemoryAccessor::kToEnd, true},
        {"empty range at the end", 4096, 0, true},
        {"one byte too many", 1, 4096, false},
        {"offset beyond the end", 4097, 0, false},
        {"sum wraps around", 8, UINT64_MAX - 4, false},
        {"offset wraps around", UINT64_MAX, 2, false},
    };
    // This tracks the expected counter. Only accepted rows raise it, so it ends at 3 after seven
    // locks.
    uint64_t generation = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(kLogLevelVerbose);
        ASSERT_NE(accessor.Lock(SharedMemory::ReadWrite, 1000, nullptr), nullptr);
        // NextGeneration() tells the writer which number its write will get without raising the
        // counter: after a refused row the next one sees the same value again.
        EXPECT_EQ(accessor.NextGeneration(), generation + 1);
        EXPECT_FALSE(accessor.Unlock(nullptr, descriptor, c.offset, c.size));
        // A refused write unlock keeps the lock, so the caller can correct the range or give up.
        // Whoever ignores this leaves the mutex taken.
        EXPECT_EQ(accessor.IsLocked(), !c.accepted);
        if (c.accepted) {
            ++generation;
        } else {
            EXPECT_EQ(log.CountMentions("Invalid offset or size used in Unlock() call"), 1);
            EXPECT_FALSE(accessor.Unlock()) << "a plain unlock releases a refused write";
        }
        EXPECT_EQ(responder.GetGeneration("Range"), generation);
    }
}

TEST_F(AccessorTest, WriteUnlockAfterAReadLockIsRefused) {
    SharedMemoryAccessor accessor(Pipe(), "ReadOnly", false);
    ASSERT_TRUE(accessor.Create(4096, nullptr));
    LogCapture log(kLogLevelVerbose);
    // Without a lock the counter is not read: the result is 0 together with a log line, so 0 alone
    // does not prove that nothing was ever written.
    EXPECT_EQ(accessor.Generation(), 0u);
    EXPECT_EQ(log.CountMentions("Shared memory 'ReadOnly' is not Lock()'ed"), 1);

    ASSERT_NE(accessor.Lock(SharedMemory::Read, 1000, nullptr), nullptr);
    // A reader has no next write, so the answer is 0 and not 1, even though the counter stands at
    // 0.
    EXPECT_EQ(accessor.NextGeneration(), 0u);
    EXPECT_EQ(log.CountMentions("Shared memory 'ReadOnly' is not Lock()'ed for writing"), 1);
    // The range 0 to 16 is valid, so the refusal is due to the read lock alone. As with a bad
    // range, the block stays locked until the plain unlock below.
    EXPECT_FALSE(accessor.Unlock(nullptr, qv::bd::BufferDescriptor(), 0, 16));
    EXPECT_EQ(log.CountMentions("Used inappropriate Unlock() call for memory opened in read-only mode"), 1);
    EXPECT_TRUE(accessor.IsLocked());
    EXPECT_FALSE(accessor.Unlock());
    EXPECT_EQ(responder.GetGeneration("ReadOnly"), 0u);
}

TEST_F(AccessorTest, DestroyingALockedAccessorReleasesWithoutRaisingTheCounter) {
    {
        SharedMemoryAccessor accessor(Pipe(), "Dropped", false);
        ASSERT_TRUE(accessor.Create(4096, nullptr));
        // Leaving this scope while locked makes the destructor do the release, which the checks
        // after the scope observe from outside.
        ASSERT_NE(accessor.Lock(SharedMemory::ReadWrite, 1000, nullptr), nullptr);
        // The bytes really are changed, yet the counter must stay at 0: only an unlock that names
        // a range counts as a write.
        std::memset(accessor.Lock(SharedMemory::ReadWrite, 1000, nullptr), 1, 16);
        EXPECT_FALSE(MutexIsFree("Dropped.mutex"));
    }
    EXPECT_TRUE(MutexIsFree("Dropped.mutex"));
    EXPECT_EQ(responder.GetGeneration("Dropped"), 0u);
}

TEST_F(AccessorTest, DataWrittenUnderTheLockIsSeenByAnotherAccessor) {
    SharedMemoryAccessor writer(Pipe("writer"), "Shared", false);
    ASSERT_TRUE(writer.Create(4096, nullptr));
    auto* bytes = static_cast<uint8_t*>(writer.Lock(SharedMemory::ReadWrite, 1000, nullptr));
    ASSERT_NE(bytes, nullptr);
    // This covers bytes 100 to 149, since 100 + 50 = 150 is the first byte after the range.
    std::memset(bytes + 100, 0xAB, 50);
    EXPECT_FALSE(writer.Unlock(nullptr, qv::bd::BufferDescriptor(), 100, 50));

    // The reader is a separate accessor that finds the block through the server, so what it sees
    // has travelled through the shared memory and not through the writer's state.
    SharedMemoryAccessor reader(Pipe("reader"), "Shared", false);
    ASSERT_TRUE(reader.Exists());
    uint64_t counter = 0;
    auto* seen = static_cast<const uint8_t*>(reader.Lock(SharedMemory::Read, 1, &counter, 1000, nullptr));
    ASSERT_NE(seen, nullptr);
    // The positions 99 and 150 lie just outside the written range and still hold the zeros of a
    // new block, while 100 and 149 are its first and last bytes.
    EXPECT_EQ(seen[99], 0);
    EXPECT_EQ(seen[100], 0xAB);
    EXPECT_EQ(seen[149], 0xAB);
    EXPECT_EQ(seen[150], 0);
    EXPECT_EQ(reader.Generation(), 1u);
    EXPECT_FALSE(reader.Unlock());
}

TEST_F(AccessorTest, GenerationLockLooksAtTheCounterOnlyForPortableBlocks) {
    ASSERT_TRUE(responder.MakeBlock("Plain", 4096, false));
    ASSERT_TRUE(responder.MakeBlock("Portable", 4096, false));
    responder.MakePortable("Portable");
    // The counter is set to 5 so that the rows below can ask for a value that has been passed (3)
    // and one that is just reached (5).
    ASSERT_TRUE(responder.SetGeneration("Portable", 5));

    struct Case {
        const char* what;
        const char* block;
        uint64_t wanted;
        const char* line;  // the verbose line of the look, or none
    };
    // The first two rows must skip the look at the counter: one because the block is not portable,
    // although its counter is far from 9, the other because generation 0 asks for nothing in
    // particular. A counter beyond the wanted value is accepted, so a reader may receive newer
    // data than it asked for.
    const Case cases[] = {
        {"not portable", "Plain", 9, nullptr},
        {"wanted generation 0", "Portable", 0, nullptr},
        {"counter beyond", "Portable", 3, "... generation 3 skipped to 5"},
        {"counter equal", "Portable", 5, "... generation ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedMemoryAccessor accessor(Pipe(c.block), c.block, false);
        ASSERT_TRUE(accessor.Exists());
        LogCapture log(kLogLevelVerbose);
        // 99 matches no expected result, so both 5 and 0 prove that the call wrote the value. 0 is
        // what the caller gets when the counter was not looked at.
        uint64_t counter = 99;
        bool timedOut = true;
        // The limit of 0 leaves no time for waiting, so each row must succeed at its first
        // attempt.
        ASSERT_NE(accessor.Lock(SharedMemory::Read, c.wanted, &counter, 0, &timedOut), nullptr);
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(log.CountMentions("Waiting for"), c.line != nullptr ? 1u : 0);
        if (c.line != nullptr) {
            EXPECT_EQ(log.CountMentions(c.line), 1) << log.Dump();
            // The reported value is where the counter really stands, 5, even when only 3 was
            // wanted.
            EXPECT_EQ(counter, 5u);
        } else {
            EXPECT_EQ(counter, 0u);
        }
        EXPECT_FALSE(accessor.Unlock());
    }
}

TEST_F(AccessorTest, GenerationWaitEndsWithTheTimeOutAndTheMutexFree) {
    ASSERT_TRUE(responder.MakeBlock("Waiting", 4096, false));
    responder.MakePortable("Waiting");
    // The counter stands at 2 and all three parts below ask for 3, so exactly one more write is
    // missing.
    ASSERT_TRUE(responder.SetGeneration("Waiting", 2));
    SharedMemoryAccessor accessor(Pipe(), "Waiting", false);
    ASSERT_TRUE(accessor.Exists());

    {
        SCOPED_TRACE("time-out 0: one look");
        LogCapture log(kLogLevelVerbose);
        bool timedOut = false;
        uint64_t counter = 0;
        // The mutex is free here, so the failure comes from the generation and not from the lock.
        // The counter reached so far is still reported to the caller.
        EXPECT_EQ(accessor.Lock(SharedMemory::Read, 3, &counter, 0, &timedOut), nullptr);
        EXPECT_TRUE(timedOut);
        EXPECT_EQ(counter, 2u);
        EXPECT_EQ(log.CountMentions("... generation not yet ready, still at 2"), 1);
        EXPECT_EQ(log.CountMentions("timed out waiting to see generation 3 at 0"), 1);
        EXPECT_FALSE(accessor.IsLocked());
        // Giving up must also release the mutex that was taken for the look, or no writer could
        // ever supply the missing generation.
        EXPECT_TRUE(MutexIsFree("Waiting.mutex"));
    }
    {
        SCOPED_TRACE("a holder that never lets go");
        std::atomic<bool> release{false};
        std::atomic<bool> holding{false};
        // The holder keeps the mutex until told to stop, so this time the accessor cannot even get
        // to the counter.
        std::thread holder([&] {
            SharedMutex mutex("Waiting.mutex");
            if (mutex.Open() && mutex.Lock(1000, nullptr)) {
                holding = true;
                while (!release) {
                    std::this_thread::sleep_for(5ms);
                }
                mutex.Unlock();
            }
        });
        // The measurement may start only once the mutex is really held. Otherwise the accessor
        // could take it first and fail for the other reason.
        ASSERT_TRUE(WaitFor([&] { return holding.load(); }, 5s));
        bool timedOut = false;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(accessor.Lock(SharedMemory::Read, 3, nullptr, 200, &timedOut), nullptr);
        const auto waited = std::chrono::steady_clock::now() - start;
        // The flag has to be set before the join, because the holder loops until it sees it. The
        // elapsed time was taken beforehand, so the shutdown does not count towards it.
        release = true;
        holder.join();
        EXPECT_TRUE(timedOut);
        // The bound allows 10 ms below the limit of 200 ms for timer rounding.
        EXPECT_GE(waited, 190ms);
        EXPECT_LT(waited, 3s) << "the mutex wait is bounded by the caller's time-out";
        EXPECT_FALSE(accessor.IsLocked());
    }
    {
        SCOPED_TRACE("a writer reaches the generation during the wait");
        // The delay of 120 ms lets the accessor begin waiting before the write happens. The writer
        // can then lock only if the waiting side lets go of the mutex between its looks. Its
        // one-byte write raises the counter from 2 to 3.
        std::thread writer([this] {
            std::this_thread::sleep_for(120ms);
            SharedMemoryAccessor other(Pipe("writer"), "Waiting", false);
            if (other.Exists() && other.Lock(SharedMemory::ReadWrite, 1000, nullptr) != nullptr) {
                other.Unlock(nullptr, qv::bd::BufferDescriptor(), 0, 1);
            }
        });
        LogCapture log(kLogLevelVerbose);
        bool timedOut = true;
        uint64_t counter = 0;
        void* memory = accessor.Lock(SharedMemory::Read, 3, &counter, 5000, &timedOut);
        // The join comes before the ASSERT, which returns from the function on failure: destroying
        // a thread that was not joined would terminate the whole process.
        writer.join();
        ASSERT_NE(memory, nullptr);
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(counter, 3u);
        // How many rounds of waiting occur depends on timing, so only a minimum is required.
        EXPECT_GE(log.CountMentions("Waiting for memory update..."), 1);
        EXPECT_FALSE(accessor.Unlock());
    }
}

// A portable block's write is reported to the server's memory-event address listed in the server registry.
TEST_F(AccessorTest, WriteOfAPortableBlockIsReportedToTheServer) {
    RawSubscriber server;
    ServerDescriptor entry;
    entry.name = "stand-in";
    entry.address = responder.Address();
    entry.heartbeatAddress = responder.Address();
    // Only this address belongs to the subscriber. The other two lead to the responder, so an
    // event arriving here was sent to the memory-event address.
    entry.memoryEventAddress = server.Address();
    entry.pid = 1;
    ServerRegistry& registry = ServerRegistry::GetDefaultRegistry();
    // Registration must precede the accessors, since an accessor looks for the server while it is
    // constructed and would otherwise have no event sender.
    ASSERT_TRUE(registry.RegisterServer(entry, 1000));

    ASSERT_TRUE(responder.MakeBlock("Reported", 4096, false));
    ASSERT_TRUE(responder.MakeBlock("Quiet", 4096, false));
    responder.MakePortable("Reported");
    SharedMemoryAccessor reported(Pipe("reported"), "Reported", false);
    SharedMemoryAccessor quiet(Pipe("quiet"), "Quiet", false);
    ASSERT_NE(reported.GetEventSender(), nullptr);
    ASSERT_TRUE(reported.Exists());
    // Exists() opens the block and also brings in whether it is portable, which decides later if a
    // write is reported.
    ASSERT_TRUE(quiet.Exists());
    EXPECT_TRUE(reported.IsPortable());

    // The first events may go out before the subscription reaches the sender: write until one arrives.
    Frames frames;
    ASSERT_TRUE(WaitFor(
        [&] {
            if (reported.Lock(SharedMemory::ReadWrite, 1000, nullptr) == nullptr) {
                return false;
            }
            // Every round is a complete write that raises the counter, so the number of writes
            // before the first arrival is not known.
            reported.Unlock(nullptr, qv::bd::BufferDescriptor(), 64, 128);
            return server.Receive(frames, 20ms);
        },
        5s));
    ASSERT_EQ(frames.size(), 2u);
    // The type name is followed by six zero bytes. They are appended as a counted string because a
    // plain literal would end at the first of them.
    EXPECT_EQ(frames[0], std::string("qv.dov.SharedMemoryModifiedEvent") + std::string(6, '\0'));
    qv::dov::SharedMemoryModifiedEvent event;
    ASSERT_TRUE(event.ParseFromString(frames[1]));
    EXPECT_EQ(event.name(), "Reported");
    EXPECT_EQ(event.offset(), 64u);
    EXPECT_EQ(event.size(), 128u);
    EXPECT_GE(event.generation(), 1u);
    // Several writes may have been made, so the generation can only be confined between 1 and the
    // present counter. A missing block would give 0 here and fail the check.
    EXPECT_LE(event.generation(), responder.GetGeneration("Reported").value_or(0));

    // The capture goes down to trace level so that the line about the event not being sent is
    // included.
    LogCapture log(kLogLevelTrace);
    ASSERT_NE(quiet.Lock(SharedMemory::ReadWrite, 1000, nullptr), nullptr);
    quiet.Unlock(nullptr, qv::bd::BufferDescriptor(), 0, 1);
    EXPECT_EQ(log.CountMentions("NOT sending SharedMemoryModifiedEvent"), 1);
    // Events from the repeated writes above may still be arriving, so receiving something is no
    // failure in itself. Each one has to name the portable block.
    while (server.Receive(frames, 20ms)) {
        qv::dov::SharedMemoryModifiedEvent other;
        ASSERT_TRUE(other.ParseFromString(frames[1]));
        EXPECT_EQ(other.name(), "Reported") << "a block that is not portable is not reported";
    }
    // The entry is taken out again because other tests depend on finding no server, such as the
    // one that expects the constructor's missing-server line.
    registry.RemoveServer(entry, 1000);
}
