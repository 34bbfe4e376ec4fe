/*
 * Keeps a list of servers as text in named shared memory, one line of TAB-separated fields per
 * server, guarded by a named mutex that processes share. Readers lock, copy the text out, unlock
 * and then parse it. Writers hold the mutex over the whole read, change and write, so that two of
 * them cannot lose each other's entries; their inner read and write lock it again, which relies on
 * SharedMutex letting its holder do so. GetServerAddress sits on top and picks an address from the
 * environment, the registry or a default port.
 */
#include "shared/utils/ServerRegistry.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/Process.h"
#include "shared/utils/StringUtils.h"

namespace {

// A lower bound: fields beyond the seventh are accepted and ignored.
constexpr size_t kFieldCount = 7;

// Reads a number as the registry's peers write it: optional white space and sign, decimal digits, anything after
// the digits ignored; the value must fit in 32-bit signed range.
bool ParseLenientInt32(const std::string& text, int32_t& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // spoil a good number. For example "12x" gives 12, while "x12" and "3000000000" are refused,
    // leaving value untouched.
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() ||
        parsed > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

// The fields of one line; an empty field at the very end (a line ending in a TAB) does not count.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields = Split(line, "\t", true);
    if (!line.empty() && line.back() == '\t' && !fields.empty()) {
        fields.pop_back();
    }
    return fields;
}

// Null on success, else what was wrong (for the caller's judgement; the log line does not show it).
const char* ParseFields(const std::vector<std::string>& fields, ServerDescriptor& entry) {
    // The caller must have checked that there are at least kFieldCount fields. On failure the
    // entry may be partly filled, and ParseRegistry drops it.
    entry.name = fields[0];
    if (entry.name.empty()) {
        return "bad server name";
    }
    entry.address = MessageAddress::FromString(fields[1]);
    if (entry.address.kind == MessageAddress::NONE) {
        return "bad server address";
    }
    int32_t number = 0;
    if (!ParseLenientInt32(fields[2], number)) {
        return "bad pid";
    }
    entry.pid = static_cast<uint32_t>(number);
    entry.heartbeatAddress = MessageAddress::FromString(fields[3]);
    if (entry.heartbeatAddress.kind == MessageAddress::NONE) {
        return "bad heartbeat address";
    }
    entry.memoryEventAddress = MessageAddress::FromString(fields[4]);
    if (entry.memoryEventAddress.kind == MessageAddress::NONE) {
        return "bad memory address";
    }
    if (!ParseLenientInt32(fields[5], entry.protocol)) {
        return "bad protocol";
    }
    if (!ParseLenientInt32(fields[6], entry.minimumProtocol)) {
        return "bad minimum protocol";
    }
    return nullptr;
}

bool HasLineBreakingCharacter(const std::string& text) {
    // The explicit length 4 keeps the NUL in the set; a plain literal would end before it.
    return text.find_first_of(std::string("\t\n\r\0", 4)) != std::string::npos;
}

// The longest front part of the text that ends at a line end and fits in `limit` characters.
std::string CutAtLineBoundary(const std::string& text, size_t limit) {
    // The search starts at index limit - 1, so the part kept, line end included, has at most limit
    // characters. With "ab\ncd\n" and limit 5 it starts at index 4, finds the line end at 2 and
    // returns "ab\n". The limit must be at least 1.
    const size_t lastLineEnd = text.rfind('\n', limit - 1);
    return lastLineEnd == std::string::npos ? std::string() : text.substr(0, lastLineEnd + 1);
}

// Either match is enough, so a server that comes back under its old name with a new address, or
// the reverse, takes over its old entry.
bool SameServer(const ServerDescriptor& a, const ServerDescriptor& b) {
    return a.name == b.name || a.address == b.address;
}

// Copies the first entry the predicate accepts; false when there is none.
template <class Predicate>
bool CopyFirst(const std::vector<ServerDescriptor>& entries, Predicate accepts, ServerDescriptor& found) {
    const auto it = std::find_if(entries.begin(), entries.end(), accepts);
    if (it == entries.end()) {
        return false;
    }
    found = *it;
    return true;
}

// Releases the registry's named mutex when the writer's read-change-write is done.
class RegistryHold {
public:
    // Create it only after the lock was obtained, since the destructor unlocks unconditionally, on
    // early returns too.
    explicit RegistryHold(SharedMutex& mutex_) : mutex(mutex_) {}
    ~RegistryHold() { mutex.Unlock(); }
    RegistryHold(const RegistryHold&) = delete;
    RegistryHold& operator=(const RegistryHold&) = delete;

private:
    SharedMutex& mutex;
};

}  // namespace

std::ostream& operator<<(std::ostream& stream, const ServerDescriptor& d) {
    return stream << "ServerDescriptor: address=" << d.address.ToString()
                  << "; heartbeatAddress=" << d.heartbeatAddress.ToString()
                  << "; memoryEventAddress=" << d.memoryEventAddress.ToString() << "; pid=" << d.pid
                  << "; protocol=" << d.protocol << "; minimumProtocol=" << d.minimumProtocol;
}

ServerRegistry::ServerRegistry(const std::string& name_) : name(name_), mutex(name_ + ".mutex") {
    Initialize();
}

ServerRegistry::~ServerRegistry() = default;

ServerRegistry& ServerRegistry::DefaultRegistryName() {
    // Built on the first call and then shared by the whole process; C++ makes that first
    // construction thread-safe.
    static ServerRegistry registry(kDefaultName);
    return registry;
}

std::shared_ptr<ServerRegistry> ServerRegistry::MakeTestRegistry() {
    // The process id keeps test processes running at the same time apart. Two test registries
    // within one process use the same name.
    return std::make_shared<ServerRegistry>("testCVRegistry." + std::to_string(GetProcessId()));
}

// Opens what another process already made, else creates it. Failures are logged only, and
// initialized is set all the same: it tells that the setup ran, not that the mutex and memory are
// usable.
void ServerRegistry::Initialize() {
    std::lock_guard<std::mutex> lock(initMutex);
    if (initialized) {
        return;
    }
    if (mutex.Exists()) {
        // The last other holder may leave between the test and the open; then this process makes it anew.
        if (!mutex.Open() && !mutex.Create()) {
            QV_LOG_ERROR("Failed to open Corvane Server mutex");
        }
    } else if (!mutex.Create()) {
        QV_LOG_ERROR("Failed to create Corvane Server mutex");
    }
    memory = SharedMemory::Make(name + ".memory", kRegistryBytes, SharedMemory::FILE);
    // The same order as for the mutex: if the memory disappears between the test and the open, it
    // is created.
    if (memory->Exists()) {
        if (!memory->Open() && !memory->Create()) {
            QV_LOG_ERROR("Failed to access Corvane Server registry");
        }
    } else if (!memory->Create()) {
        QV_LOG_ERROR("Failed to remember virtual device servers");
    }
    initialized = true;
}

// A second call does nothing. Clearing the flag lets Initialize set everything up again later.
void ServerRegistry::Uninitialize() {
    std::lock_guard<std::mutex> lock(initMutex);
    if (!initialized) {
        return;
    }
    mutex.Close();
    if (memory) {
        memory->Close();
    }
    memory.reset();
    initialized = false;
}

// Replaces the named mutex only; the shared memory and the entries in it are left as they are.
// Creation is tried even when there was nothing to delete.
void ServerRegistry::Recover() {
    if (!initialized) {
        return;
    }
    mutex.Close();
    if (mutex.Delete()) {
        QV_LOG_VERBOSE("Deleted server registry mutex");
    }
    if (!mutex.Create()) {
        QV_LOG_ERROR("Failed to recreate server registry mutex");
    }
}

// Separates an expired wait from other failures: only the latter are tried a second time. timedOut
// may be null.
bool ServerRegistry::LockRegistry(uint64_t timeoutMs, bool* timedOut) {
    bool ranOut = false;
    bool locked = mutex.Lock(timeoutMs, &ranOut);
    if (!locked && !ranOut && mutex.IsOpen()) {
        // An owner that died left the mutex abandoned; that failure freed it, so one more try gets it.
        locked = mutex.Lock(timeoutMs, &ranOut);
    }
    if (timedOut) {
        *timedOut = ranOut;
    }
    return locked;
}

bool ServerRegistry::LockExistingRegistry(uint64_t timeoutMs, bool* timedOut) {
    if (timedOut) {
        *timedOut = false;
    }
    // Missing memory is a failure without a timeout, and the mutex is not touched for it.
    if (!initialized || !memory || !memory->Exists()) {
        return false;
    }
    return LockRegistry(timeoutMs, timedOut);
}

// Returns empty text for missing memory, a failed lock and a failed attach alike; only timedOut
// singles out an expired wait. The text is a copy, so parsing needs no lock.
std::string ServerRegistry::ReadRegistry(uint64_t timeoutMs, bool* timedOut) {
    if (!LockExistingRegistry(timeoutMs, timedOut)) {
        return std::string();
    }
    std::string text;
    if (const void* view = memory->Attach(SharedMemory::Read)) {
        const char* chars = static_cast<const char*>(view);
        // The length is bounded by the region, so memory without a NUL is not read past its end.
        text.assign(chars, strnlen(chars, kRegistryBytes));
        memory->Detach();
    }
    mutex.Unlock();
    return text;
}

bool ServerRegistry::WriteRegistry(const std::string& text, uint64_t timeoutMs, bool* timedOut) {
    // Lets ParseRegistry log a malformed line again, as the content is about to change.
    warned = false;
    if (!LockExistingRegistry(timeoutMs, timedOut)) {
        return false;
    }
    bool written = false;
    if (void* view = memory->Attach(SharedMemory::Write)) {
        std::string fitting = text;
        written = true;
        // One byte is kept for the closing NUL, so a text of exactly kRegistryBytes characters is
        // already too long. The lines that fit are still written, but the call returns false.
        if (text.size() + 1 > kRegistryBytes) {
            QV_LOG_ERROR("truncating Corvane Server registry (allocated = %ld; needed = %ld)",
                         static_cast<long>(kRegistryBytes), static_cast<long>(text.size() + 1));
            // Whole lines only: a line cut in the middle would be malformed for every reader.
            fitting = CutAtLineBoundary(text, kRegistryBytes - 1);
            written = false;
        }
        std::memcpy(view, fitting.data(), fitting.size());
        // Clears the remains of a longer earlier text and supplies the NUL that ReadRegistry stops
        // at.
        std::memset(static_cast<char*>(view) + fitting.size(), 0, kRegistryBytes - fitting.size());
        memory->Detach();
    }
    // Unlock stands first on purpose: the other way round, a failed write would skip it and leave
    // the mutex held.
    return mutex.Unlock() && written;
}

// Appends each valid line to entries. At a malformed one it either stops, keeping the entries
// before it, or goes on to the rest; both ways the result is false.
bool ServerRegistry::ParseRegistry(const std::string& text, std::vector<ServerDescriptor>& entries, bool stopAtError) {
    bool allRead = true;
    for (const std::string& line : Split(text, "\n", false)) {
        const std::vector<std::string> fields = SplitFields(line);
        const bool tooFewFields = fields.size() < kFieldCount;
        ServerDescriptor entry;
        if (!tooFewFields && ParseFields(fields, entry) == nullptr) {
            entries.push_back(std::move(entry));
            continue;
        }
        // One message is enough until the next WriteRegistry resets the flag; otherwise each
        // lookup would log the same bad line again.
        if (!warned.exchange(true)) {
            if (tooFewFields) {
                QV_LOG_ERROR(
                    "unexpected syntax in line (expected seven or more entries separated by tabs), "
                    "ignoring: '%s'",
                    line.c_str());
            } else {
                QV_LOG_ERROR("unparseable line, ignoring: '%s'", line.c_str());
            }
        }
        allRead = false;
        if (stopAtError) {
            return false;
        }
    }
    return allRead;
}

bool ServerRegistry::DeserializeRegistry(const std::string& text, std::vector<ServerDescriptor>& entries) {
    return ParseRegistry(text, entries, true);
}

std::string ServerRegistry::SerializeRegistry(const std::vector<ServerDescriptor>& entries) {
    std::string text;
    for (const ServerDescriptor& e : entries) {
        // The field order must match the indexes in ParseFields. Nothing is escaped, so entries
        // have to pass IsWritableEntry first, as RewriteRegistry sees to.
        text += e.name + "\t" + e.address.ToString() + "\t" + std::to_string(e.pid) + "\t" +
                e.heartbeatAddress.ToString() + "\t" + e.memoryEventAddress.ToString() + "\t" +
                std::to_string(e.protocol) + "\t" + std::to_string(e.minimumProtocol) + "\n";
    }
    return text;
}

bool ServerRegistry::ReadEntries(std::vector<ServerDescriptor>& entries, uint64_t timeoutMs, bool* timedOut,
                                 bool stopAtError) {
    entries.clear();
    // A local flag, because timedOut may be null and an expired wait must be told from a registry
    // that is simply empty: both give empty text.
    bool ranOut = false;
    const std::string text = ReadRegistry(timeoutMs, &ranOut);
    if (timedOut) {
        *timedOut = ranOut;
    }
    if (ranOut) {
        return false;
    }
    return ParseRegistry(text, entries, stopAtError);
}

bool ServerRegistry::GetServers(std::vector<ServerDescriptor>& entries, uint64_t timeoutMs, bool* timedOut) {
    // Strict reading: one malformed line makes the result false, though entries then holds the
    // lines before it.
    return ReadEntries(entries, timeoutMs, timedOut, true);
}

bool ServerRegistry::IsWritableEntry(const ServerDescriptor& e) {
    // A TAB or a line break inside a field would split or add lines for every reader.
    if (HasLineBreakingCharacter(e.name) || HasLineBreakingCharacter(e.address.ToString()) ||
        HasLineBreakingCharacter(e.heartbeatAddress.ToString()) ||
        HasLineBreakingCharacter(e.memoryEventAddress.ToString())) {
        QV_LOG_ERROR("ServerRegistry: refusing an entry with a tab, line break or NUL in its name or addresses: '%s'",
                     e.name.c_str());
        return false;
    }
    if (e.name.empty()) {
        QV_LOG_ERROR("ServerRegistry: refusing an entry without a name");
        return false;
    }
    return true;
}

bool ServerRegistry::RewriteRegistry(const std::vector<ServerDescriptor>& entries, uint64_t timeoutMs, bool* timedOut) {
    if (timedOut) {
        *timedOut = false;
    }
    bool writable = true;
    for (const ServerDescriptor& e : entries) {
        // The check stands left of && so that it runs for each entry and logs each bad one, not
        // just the first. A single bad entry stops the rewrite before the memory is touched.
        writable = IsWritableEntry(e) && writable;
    }
    if (!writable || !WriteRegistry(SerializeRegistry(entries), timeoutMs, timedOut)) {
        QV_LOG_ERROR("ServerRegistry: failed to rewrite registry");
        return false;
    }
    return true;
}

bool ServerRegistry::ReadForRewrite(std::vector<ServerDescriptor>& entries, uint64_t timeoutMs, bool* timedOut) {
    // Keep every valid line: a malformed line must not cost the entries after it.
    return ReadEntries(entries, timeoutMs, timedOut, false);
}

// Adds the entry, or replaces the one with the same name or address. It is checked before locking,
// so a bad entry does not make other processes wait.
bool ServerRegistry::RegisterServer(const ServerDescriptor& entry, uint64_t timeoutMs, bool* timedOut) {
    if (timedOut) {
        *timedOut = false;
    }
    if (!ValidateAddress(entry.address) || !ValidateAddress(entry.heartbeatAddress) || !IsWritableEntry(entry)) {
        return false;
    }
    // Readers take any memory-event address but an empty one, a logical one included.
    if (entry.memoryEventAddress.kind == MessageAddress::NONE) {
        QV_LOG_ERROR("Failed to use empty MessageAddress");
        return false;
    }
    if (!initialized || !LockRegistry(timeoutMs, timedOut)) {
        return false;
    }
    // Held until the return, so no other process can change the registry between the read and the
    // rewrite.
    RegistryHold hold(mutex);
    std::vector<ServerDescriptor> entries;
    if (!ReadForRewrite(entries, timeoutMs, timedOut)) {
        QV_LOG_WARNING("ServerRegistry: trying to rewrite registry that we couldn't read");
    }
    bool replaced = false;
    for (ServerDescriptor& existing : entries) {
        if (SameServer(existing, entry)) {
            // Overwritten in place: the entry keeps its position, which matters because
            // GetServerAddress takes the first one.
            existing = entry;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        entries.push_back(entry);
    }
    return RewriteRegistry(entries, timeoutMs, timedOut);
}

// Removes the first entry with the same name or address. When none matches, it returns false and
// writes nothing.
bool ServerRegistry::RemoveServer(const ServerDescriptor& entry, uint64_t timeoutMs, bool* timedOut) {
    if (timedOut) {
        *timedOut = false;
    }
    if (!initialized || !LockRegistry(timeoutMs, timedOut)) {
        return false;
    }
    RegistryHold hold(mutex);
    std::vector<ServerDescriptor> entries;
    if (!ReadForRewrite(entries, timeoutMs, timedOut)) {
        QV_LOG_ERROR("ServerRegistry: trying to rewrite registry that we couldn't read");
    }
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (SameServer(*it, entry)) {
            entries.erase(it);
            // Returns at once, as the erase has invalidated the iterator.
            return RewriteRegistry(entries, timeoutMs, timedOut);
        }
    }
    return false;
}

// On false, found is left as it was; false covers a bad address, an unreadable registry and no
// match.
bool ServerRegistry::FindServerByAddress(const MessageAddress& address, ServerDescriptor& found, uint64_t timeoutMs,
                                         bool* timedOut) {
    if (timedOut) {
        *timedOut = false;
    }
    if (!ValidateAddress(address)) {
        return false;
    }
    std::vector<ServerDescriptor> entries;
    return GetServers(entries, timeoutMs, timedOut) &&
           CopyFirst(
               entries, [&address](const ServerDescriptor& e) { return e.address == address; }, found);
}

bool ServerRegistry::FindServerByName(const std::string& serverName, ServerDescriptor& found, uint64_t timeoutMs,
                                      bool* timedOut) {
    std::vector<ServerDescriptor> entries;
    return GetServers(entries, timeoutMs, timedOut) &&
           CopyFirst(
               entries, [&serverName](const ServerDescriptor& e) { return e.name == serverName; }, found);
}

// Accepts physical addresses only: a non-empty query marks a logical one that still has to be
// resolved.
bool ServerRegistry::ValidateAddress(const MessageAddress& address) {
    if (address.kind == MessageAddress::NONE) {
        QV_LOG_ERROR("Failed to use empty MessageAddress");
        return false;
    }
    if (!address.query.empty()) {
        QV_LOG_ERROR("Failed to use logical MessageAddresses, must use AMessagePipeProvider::Resolve first on %s",
                     address.ToString().c_str());
        return false;
    }
    return true;
}

MessageAddress ServerRegistry::GetUserServerAddress() {
    const char* value = std::getenv("QV_DOV_ADDRESS");
    if (value == nullptr) {
        return MessageAddress();
    }
    const std::string text = value;
    // A full address is tried first and a bare port second, so "8080", unless FromString already
    // accepts it, becomes the socket address "localhost:8080". Unset and invalid values both
    // return an empty address, but only the invalid one is logged.
    MessageAddress address = MessageAddress::FromString(text);
    if (address.kind != MessageAddress::NONE) {
        return address;
    }
    int32_t port = 0;
    if (ParseLenientInt32(text, port)) {
        // The number only tells that the text is a port; the text itself goes into the endpoint.
        return MessageAddress(MessageAddress::SOCKET, "localhost:" + text);
    }
    QV_LOG_ERROR("Invalid address or port for server: %s", text.c_str());
    return MessageAddress();
}

bool ServerRegistry::IsRunning(const ServerDescriptor& entry) {
    // An entry with pid 0 names no process to ask about, so it counts as running.
    return entry.pid == 0 || Process::IsAlive(entry.pid);
}

std::string ServerRegistry::StaleEntryText(const ServerDescriptor& entry) {
    // Name and address come from text that other processes write, so they are escaped before they
    // go into a message.
    return "'" + EscapeNonPrintable(entry.name) + "' (process " + std::to_string(entry.pid) + " at " +
           EscapeNonPrintable(entry.address.ToString()) +
           ") is in the server registry, but its process is no longer running";
}

// Tries QV_DOV_ADDRESS, then QV_DOV_NAME, then the first registry entry, then the default port on
// localhost. An invalid QV_DOV_ADDRESS is logged and the next source is tried.
MessageAddress ServerRegistry::GetServerAddress() {
    MessageAddress address = GetUserServerAddress();
    if (address.kind != MessageAddress::NONE) {
        return address;
    }
    ServerRegistry& registry = DefaultRegistryName();
    const char* serverName = std::getenv("QV_DOV_NAME");
    // A name that is set but empty counts as unset. A name that is not found ends the search with
    // an empty address, so the caller is not connected to a different server than the one asked
    // for.
    if (serverName != nullptr && serverName[0] != '\0') {
        ServerDescriptor found;
        if (registry.FindServerByName(serverName, found, kLookupTimeoutMs)) {
            return found.address;
        }
        QV_LOG_ERROR("No running Corvane server named '%s'", serverName);
        return MessageAddress();
    }
    std::vector<ServerDescriptor> entries;
    // A registry that is empty, times out or has a malformed line leads to the default port below.
    if (registry.GetServers(entries, kLookupTimeoutMs) && !entries.empty()) {
        if (entries.size() > 1) {
            QV_LOG_WARNING("More than one Corvane server is running: set QV_DOV_NAME or QV_DOV_ADDRESS to select one");
        }
        return entries.front().address;
    }
    return MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(kDefaultServerPort));
}
