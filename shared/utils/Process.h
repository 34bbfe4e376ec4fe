#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// Child processes: a builder (ProcessFactory), the running child (Process), the outcome (ProcessResult).
// Children get an argument vector (never a shell); the joined command line only appears in log text.

enum class ProcessStatus : int32_t {
    Running = 0,  // not ended yet (a wait that timed out), or a kill that failed (code: the system error)
    Exited = 1,   // code: the exit code; a child this process killed is Exited with -1
    Crashed = 2,  // ended by a signal; code: the signal number
    Error = 3,    // code: the system error of the wait, or 0x80000000 when the exit status could not be read
};

struct ProcessResult {
    ProcessResult() = default;
    ProcessResult(ProcessStatus status_, int32_t code_) : code(code_), status(status_) {}

    void SetStdoutText(std::string text) { stdoutText = std::move(text); }
    void SetStderrText(std::string text) { stderrText = std::move(text); }

    int32_t code = 0;
    ProcessStatus status = ProcessStatus::Running;
    std::string stdoutText;
    std::string stderrText;
    int32_t pid = 0;
};

// Thrown only when a child cannot be started.
class ProcessException : public std::exception {
public:
    explicit ProcessException(std::string message_) : message(std::move(message_)) {}
    const char* what() const noexcept override { return message.c_str(); }

private:
    std::string message;
};

class ProcessRunState;

class Process {
public:
    // Wait without a time limit.
    static constexpr uint64_t kWaitForever = 0x7FFFFFFFFFFFFFFFull;
    static constexpr int32_t kUnreadableStatus = static_cast<int32_t>(0x80000000u);

    Process() = default;
    // Takes hold of a running process by id (pid 0 gives a Process without a handle). Such an object reads the exit
    // status of a child of this process without collecting it: that stays with the object that started the child.
    explicit Process(int32_t pid);
    // Takes ownership of a process descriptor (pidfd) of the process; otherwise as above.
    Process(int handle, int32_t pid);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Stops the output readers. The child keeps running; once it ends nothing is left of it (no zombie).
    ~Process();

    // The outcome once the process has ended (stored, later calls return it at once); {Running, 0} when the time
    // ran out; {Error, ...} when the wait failed.
    ProcessResult Wait(uint64_t milliseconds);
    // Kills the process and returns its final result once it has ended.
    ProcessResult Kill();
    // Stores the result, stops and joins the output readers and adds their texts to it.
    const ProcessResult& Finalize(const ProcessResult& result);
    bool IsRunning() const;

    // The process descriptor (pidfd), -1 when there is none (also after the end was seen).
    int GetHandle() const { return handle; }
    int32_t GetPid() const { return pid; }
    // The write end of the child's standard input as a stream; handed out once, the caller closes it (the child
    // then sees the end of its input). Null when there is no input pipe.
    FILE* GetInputFileDescriptor();

    // Processes of this user with that executable name (compared without regard to case; a directory part and a
    // ".exe" ending of the name are ignored), or all of this user's processes for null. Ended (zombie) ones are left
    // out.
    static std::vector<int32_t> FindRunningProcesses(const char* name);
    static bool IsRunning(const char* name);
    // Whether a process with that id runs (of any user; an ended one that was not reaped yet does not). False for 0
    // and for ids beyond the system's range.
    static bool IsAlive(int64_t pid);
    // Kills every process FindRunningProcesses finds; true when there was at least one.
    static bool KillAll(const char* name);

private:
    friend class ProcessFactory;
    Process(int32_t pid, int handle, std::unique_ptr<ProcessRunState> runState);

    ProcessResult WithPid(ProcessResult result) const;
    bool WaitUntilEnded(uint64_t milliseconds, int& error);
    void Release();

    int32_t pid = 0;
    int handle = -1;
    bool killed = false;      // this object sent the kill
    bool reapsChild = false;  // started by this object: it collects the exit status, nobody else
    std::unique_ptr<ProcessRunState> runState;
    std::unique_ptr<ProcessResult> finalResult;
};

// Describes a child and starts it. Setters return the factory so that calls chain.
class ProcessFactory {
public:
    // arguments[0] names the program; it is looked up on the search path (FindInPath).
    explicit ProcessFactory(std::vector<std::string> arguments);

    ProcessFactory& CaptureOutput();
    ProcessFactory& RunInConsole();
    ProcessFactory& RunDetached();
    ProcessFactory& PipeInput();
    // Extra NAME=value entries; each replaces an inherited entry of the same name.
    ProcessFactory& AddEnvironment(const std::vector<std::string>& entries);
    ProcessFactory& SetWorkingDirectory(std::string directory);
    ProcessFactory& RunInExecutableDirectory();
    ProcessFactory& SetDebugFlag();

    // Starts the child; throws ProcessException.
    Process Spawn();
    // Spawn, then wait without limit.
    ProcessResult Run();

    // The arguments joined for log lines: an argument holding a blank, tab, CR, LF, '|', '<', '>' or '^' is put
    // in double quotes; nothing is escaped.
    static std::string JoinCommandLine(const std::vector<std::string>& arguments);
    // The child's environment: this process's entries, without those the extra entries replace, then the extras.
    std::vector<std::string> BuildEnvironment() const;

    const std::string& GetExecutable() const { return executable; }
    const std::vector<std::string>& GetArguments() const { return arguments; }

private:
    std::string executable;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string workingDirectory;
    bool runInConsole = false;
    bool captureOutput = false;
    bool stdinPipe = false;
    bool runDetached = false;
    bool debugFlag = false;
};
