// Memory that crosses a process must keep its size: a peer that shrinks a shared memfd under a mapping turns the
// next access into SIGBUS. What this program exports is sealed against shrinking, and what it imports must be
// sealed likewise (or be an object that cannot be truncated at all, such as a driver's buffer).
#pragma once

namespace qv::ipc {

// Seals the descriptor's object against shrinking. True when it is sealed so afterwards (also when it already was);
// false, for a memfd made without MFD_ALLOW_SEALING or an object that takes no seals.
bool SealAgainstShrinking(int fd);

// True when no process can shrink the object: a memfd sealed against shrinking, or no regular file. False, after an
// error record naming `what`, otherwise.
bool CheckCannotShrink(int fd, const char* what);

}  // namespace qv::ipc
