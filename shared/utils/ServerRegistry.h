#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "shared/utils/MessageAddress.h"
#include "shared/utils/SharedMemory.h"
#include "shared/utils/SharedMutex.h"

// One entry of the server registry: a running virtual device server and the addresses a client needs.
struct ServerDescriptor {
    std::string name;
    MessageAddress address;  // requests
    int32_t protocol = 0;
    int32_t minimumProtocol = 0;
    uint32_t pid = 0;
    MessageAddress heartbeatAddress;    // heartbeat events
    MessageAddress memoryEventAddress;  // shared-memory events
};

// "ServerDescriptor: address=...; heartbeatAddress=...; memoryEventAddress=...; pid=...; protocol=...;
// minimumProtocol=..." (no name, no line end).
std::ostream& operator<<(std::ostream& stream, const ServerDescriptor& descriptor);

// The per-user list of running servers: a text of one tab-separated line per server, kept in a 1024-byte FILE
// shared-memory block "<name>.memory" and guarded by the named mutex "<name>.mutex". Servers write their own
// entries; everyone else reads. The lookup (GetServerAddress) picks the server a client talks to.
class ServerRegistry {
public:
    static constexpr const char* kDefaultName = "QVCVRegistry";
    static constexpr uint64_t kRegistryBytes = 1024;
    static constexpr int kDefaultServerPort = 17975;
    static constexpr uint64_t kLookupTimeoutMs = 5000;

    explicit ServerRegistry(const std::string& name);
    ~ServerRegistry();
    ServerRegistry(const ServerRegistry&) = delete;
    ServerRegistry& operator=(const ServerRegistry&) = delete;

    // The process-wide registry "QVCVRegistry", built on first use.
    static ServerRegistry& DefaultRegistryName();
    static ServerRegistry& GetDefaultRegistry() { return DefaultRegistryName(); }
    // A registry "testCVRegistry.<pid>" for tests that must leave the real list alone.
    static std::shared_ptr<ServerRegistry> MakeTestRegistry();

    void Initialize();
    void Uninitialize();
    // Drops and re-creates the named mutex (a new one when no other process keeps the old one).
    void Recover();

    // The registry text, or "" (also after a lock time-out, which *timedOut reports).
    std::string ReadRegistry(uint64_t timeoutMs, bool* timedOut = nullptr);
    // Writes the text. A text that does not fit is cut after its last whole line that fits, logged, written, and
    // reported as a failure.
    bool WriteRegistry(const std::string& text, uint64_t timeoutMs, bool* timedOut = nullptr);
    // Appends the entries of the text. A malformed line ends the reading with false (the entries before it stay);
    // one such line is logged per object until its next write.
    bool DeserializeRegistry(const std::string& text, std::vector<ServerDescriptor>& entries);
    static std::string SerializeRegistry(const std::vector<ServerDescriptor>& entries);

    bool GetServers(std::vector<ServerDescriptor>& entries, uint64_t timeoutMs, bool* timedOut = nullptr);
    bool RewriteRegistry(const std::vector<ServerDescriptor>& entries, uint64_t timeoutMs, bool* timedOut = nullptr);
    // Adds the entry, or replaces the first one of the same name or the same address. The whole read-change-write
    // runs under one hold of the named mutex, so concurrent writers lose nothing.
    bool RegisterServer(const ServerDescriptor& entry, uint64_t timeoutMs, bool* timedOut = nullptr);
    // Removes the first entry of the same name or the same address; false when there is none.
    bool RemoveServer(const ServerDescriptor& entry, uint64_t timeoutMs, bool* timedOut = nullptr);
    bool FindServerByAddress(const MessageAddress& address, ServerDescriptor& found, uint64_t timeoutMs,
                             bool* timedOut = nullptr);
    bool FindServerByName(const std::string& serverName, ServerDescriptor& found, uint64_t timeoutMs,
                          bool* timedOut = nullptr);

    // False (with a log line) for a NONE address or a logical one (with a query).
    static bool ValidateAddress(const MessageAddress& address);

    // Whether the process of an entry still runs; an entry without a process id counts as running.
    static bool IsRunning(const ServerDescriptor& entry);
    // "'NAME' (process PID at ADDRESS) is in the server registry, but its process is no longer running".
    static std::string StaleEntryText(const ServerDescriptor& entry);

    // QV_DOV_ADDRESS as an address text or a bare port on the local host; NONE when unset or invalid.
    static MessageAddress GetUserServerAddress();
    // QV_DOV_ADDRESS, else the server named by QV_DOV_NAME (NONE when not listed), else the first registered server,
    // else SOCKET:localhost:17975.
    static MessageAddress GetServerAddress();

    const std::string& GetName() const { return name; }
    bool IsInitialized() const { return initialized.load(); }

    // Never set by the registry; other code copies it (so it stays empty).
    std::string label;

private:
    bool LockRegistry(uint64_t timeoutMs, bool* timedOut);
    // Clears *timedOut; false without a registry block to use or when the lock is not had in time.
    bool LockExistingRegistry(uint64_t timeoutMs, bool* timedOut);
    // Parses every line; with stopAtError the first malformed line ends the parse.
    bool ParseRegistry(const std::string& text, std::vector<ServerDescriptor>& entries, bool stopAtError);
    // Under the caller's hold: every valid entry, skipping malformed lines. False when some line was malformed
    // or the read timed out.
    bool ReadForRewrite(std::vector<ServerDescriptor>& entries, uint64_t timeoutMs, bool* timedOut);
    // Clears the list and reads the registry into it; false after a timed-out read or a malformed line.
    bool ReadEntries(std::vector<ServerDescriptor>& entries, uint64_t timeoutMs, bool* timedOut, bool stopAtError);
    static bool IsWritableEntry(const ServerDescriptor& entry);

    std::string name;
    std::atomic<bool> warned{false};
    std::mutex initMutex;
    std::atomic<bool> initialized{false};
    std::shared_ptr<SharedMemory> memory;
    SharedMutex mutex;
};
