// The signals that ask a device application to exit (interrupt, terminate, abort). They are blocked in every
// thread and taken by one waiting thread, so that nothing runs inside an asynchronous handler.
#pragma once

namespace ExitSignals {

// Blocks the signals in the calling thread (and so in every thread it starts later) and starts the waiting
// thread once per process. Call it before other threads exist.
void Prepare();

// From now on a signal requests the exit of every application of the process. Before that, a signal ends the
// process as it would without any handling.
void Hook();

bool IsHooked();

// What a hooked signal does, on the waiting thread: requests the exit of every application of the process.
void OnExitSignal(int signalNumber);

}  // namespace ExitSignals
