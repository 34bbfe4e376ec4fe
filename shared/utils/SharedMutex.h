#pragma once

#include <cstdint>
#include <string>

#include "shared/utils/NamedObject.h"

struct SharedMutexBlock;

// An inter-process lock with a name, shared by every process of this user that opens the same name.
// Recursive, owned by the locking thread; a holder that dies while owning it leaves it abandoned, and the next
// waiter's lock fails once with the abandoned result and leaves it free.
//
// The name lives in this user's name space (see NamedObject.h); the object lasts while any process keeps it open.
class SharedMutex {
public:
    // A time-out at or above this value waits without limit.
    static constexpr uint64_t kWaitForever = 0xFFFFFFFFull;

    SharedMutex() = default;
    explicit SharedMutex(std::string name);
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    // Gives this object the other's name. Handles are never shared: an open source only lends its name, and an
    // open target is closed first.
    SharedMutex& operator=(const SharedMutex& other);

    // Creates the mutex, or joins the one of that name that another process made.
    bool Create();
    // Opens an existing mutex; fails when nobody has it open.
    bool Open();
    // Whether a mutex of this name is open anywhere (this object included).
    bool Exists() const;
    // Closes this object; true when no process keeps a mutex of this name any more.
    bool Delete();
    // Releases every hold of the calling thread and closes; false when not open.
    bool Close();

    // Waits at most timeoutMs (0 only tests; kWaitForever or more waits without limit). *timedOut is cleared at the
    // start and set only when the wait ran out.
    bool Lock(uint64_t timeoutMs, bool* timedOut = nullptr);
    bool Lock();
    bool Unlock();
    // Mirrors Lock's arguments so that callers can pass the same values; the time-out is not used.
    bool Unlock(uint64_t timeoutMs, bool* timedOut);

    bool IsOpen() const { return block != nullptr; }
    const std::string& GetName() const { return name; }

private:
    bool Attach(bool create, int& error);
    void ReleaseAllHolds();

    std::string name;
    qv::ipc::NamedObject object;
    SharedMutexBlock* block = nullptr;
};
