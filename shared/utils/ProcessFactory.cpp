/*
 * Gathers the settings of a child program through chained setters and starts it with posix_spawn.
 * The constructor resolves the program once; the setters only record what is wanted, and Spawn
 * turns it into file actions, attributes, argv and an environment block. Spawn returns a Process
 * made from the pid, a pidfd and a ProcessRunState that takes over the parent's pipe ends, while
 * Run also waits for the child to end. A pipe that cannot be made, a program not found and a
 * failed spawn surface as ProcessException.
 */
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/Paths.h"
#include "shared/utils/Process.h"
#include "shared/utils/ProcessRunState.h"

extern char** environ;

namespace {

// A pipe whose ends close themselves unless handed over.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    // Sets both ends or throws with both still -1. Close-on-exec keeps the ends out of unrelated
    // children; the copies that adddup2 makes for the intended child do not carry that flag.
    void Open() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            throw ProcessException("Failed to create pipes: " + FormatErrorCode(errno));
        }
        read = ends[0];
        write = ends[1];
    }
    void CloseRead() {
        if (read >= 0) {
            close(read);
            read = -1;
        }
    }
    void CloseWrite() {
        if (write >= 0) {
            close(write);
            write = -1;
        }
    }
    // Leaves -1 behind, so the destructor does not close a descriptor that now belongs to someone
    // else.
    int TakeRead() { return std::exchange(read, -1); }
    int TakeWrite() { return std::exchange(write, -1); }
};

// Pairs the init and destroy calls of the two spawn objects, so they are released on a throw as
// well. Copying is off because two copies would destroy the same objects twice.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

std::string EntryName(const std::string& entry) {
    // Without a '=' find gives npos and the whole entry is the name: "A=1" gives "A", and "A"
    // gives "A" too.
    return entry.substr(0, entry.find('='));
}

// The pointers borrow the strings' memory, so the vector passed in must outlive them and stay
// unchanged. The closing null is how posix_spawn finds the end of argv and envp.
std::vector<char*> ToPointers(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const std::string& text : texts) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

int OpenProcessDescriptor(pid_t pid) {
    // A kernel that refuses the call yields -1, and the Process is then built from its pid alone.
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace

ProcessFactory::ProcessFactory(std::vector<std::string> arguments_) : arguments(std::move(arguments_)) {
    if (!arguments.empty()) {
        // With no arguments the executable is left unset, and Spawn reports the failure instead of
        // the constructor.
        executable = FindInPath(arguments[0]);
    }
}

ProcessFactory& ProcessFactory::CaptureOutput() {
    captureOutput = true;
    return *this;
}

ProcessFactory& ProcessFactory::RunInConsole() {
    runInConsole = true;
    return *this;
}

ProcessFactory& ProcessFactory::RunDetached() {
    runDetached = true;
    return *this;
}

ProcessFactory& ProcessFactory::PipeInput() {
    stdinPipe = true;
    return *this;
}

ProcessFactory& ProcessFactory::AddEnvironment(const std::vector<std::string>& entries) {
    environment.insert(environment.end(), entries.begin(), entries.end());
    return *this;
}

ProcessFactory& ProcessFactory::SetWorkingDirectory(std::string directory) {
    workingDirectory = std::move(directory);
    return *this;
}

ProcessFactory& ProcessFactory::RunInExecutableDirectory() {
    // Uses the path resolved by the constructor, not arguments[0]. It shares its field with
    // SetWorkingDirectory, so the later call of the two wins.
    workingDirectory = GetDirectory(executable);
    return *this;
}

ProcessFactory& ProcessFactory::SetDebugFlag() {
    debugFlag = true;
    return *this;
}

std::string ProcessFactory::JoinCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            line += ' ';
        }
        const std::string& argument = arguments[i];
        // Quotes are put around, not escaped within: {"ls", "a b"} gives ls "a b". Spawn uses the
        // result for its log line only; the child gets the arguments one by one.
        if (argument.find_first_of(" \t\r\n|<>^") != std::string::npos) {
            line += '"' + argument + '"';
        } else {
            line += argument;
        }
    }
    return line;
}

// Inherited entries whose names were not added again come first, then the added ones. With A=1 and
// B=2 inherited and A=3 added, the block is B=2, A=3.
std::vector<std::string> ProcessFactory::BuildEnvironment() const {
    std::set<std::string> replaced;
    for (const std::string& entry : environment) {
        replaced.insert(EntryName(entry));
    }
    std::vector<std::string> block;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // glibc's getenv takes the first entry of a name, so an added entry must replace the inherited one.
        if (replaced.count(EntryName(text)) == 0) {
            block.push_back(text);
        }
    }
    block.insert(block.end(), environment.begin(), environment.end());
    return block;
}

Process ProcessFactory::Spawn() {
    const std::string commandLine = JoinCommandLine(arguments);
    if (Logger::Instance().IsLevelEnabled(kLogLevelVerbose)) {
        // Values of environment entries may be secrets: only their names go into the log.
        std::string text = workingDirectory + "> ";
        for (const std::string& entry : environment) {
            text += EntryName(entry) + " ";
        }
        text += commandLine;
        QV_LOG_VERBOSE("Spawning process: %s", text.c_str());
    }
    // A program that was not found on the search path is not looked for in the current directory either.
    if (executable.empty() || executable.find('/') == std::string::npos) {
        throw ProcessException("Failed to execute: " + FormatErrorCode(ENOENT));
    }

    // Declared before anything that can throw, so their destructors close whatever is still held
    // when Spawn fails.
    Pipe output;
    Pipe errors;
    Pipe input;
    if (captureOutput) {
        output.Open();
        errors.Open();
    }
    if (stdinPipe) {
        input.Open();
    }

    SpawnSetup setup;
    if (captureOutput) {
        posix_spawn_file_actions_adddup2(&setup.actions, output.write, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, errors.write, STDERR_FILENO);
    }
    if (stdinPipe) {
        posix_spawn_file_actions_adddup2(&setup.actions, input.read, STDIN_FILENO);
    }
    if (!workingDirectory.empty()) {
        // File actions run in the child before the program is loaded, so a relative executable
        // path is resolved from this directory.
        posix_spawn_file_actions_addchdir_np(&setup.actions, workingDirectory.c_str());
    }
    // The child starts with no signal blocked or ignored, whatever this process does with its signals.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // One set serves twice: empty as the signal mask, then full as the list of signals put back to
    // their default action.
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&setup.attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &signals);
    if (runInConsole && runDetached) {
        QV_LOG_WARNING("Failed to combine RunInConsole() with RunDetached(); ignoring RunDetached()");
    } else if (runDetached) {
        flags |= POSIX_SPAWN_SETSID;  // no controlling terminal
    }
    // The mask and the default set count only because their flags are passed here.
    posix_spawnattr_setflags(&setup.attributes, flags);

    // Lives outside the block below because the pointers in envp refer to its strings until
    // posix_spawn returns.
    std::vector<std::string> environmentBlock;
    char** envp = environ;
    std::vector<char*> environmentPointers;
    if (!environment.empty()) {
        environmentBlock = BuildEnvironment();
        environmentPointers = ToPointers(environmentBlock);
        envp = environmentPointers.data();
    }
    std::vector<char*> argv = ToPointers(arguments);

    pid_t pid = 0;
    // The error comes back as the return value, not in errno. argv[0] stays as the caller wrote
    // it, while the resolved path selects the file.
    const int rc = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), envp);
    // The child has its copies now; the parent keeps only its own ends, so the readers see the end of a pipe.
    output.CloseWrite();
    errors.CloseWrite();
    input.CloseRead();
    if (rc != 0) {
        throw ProcessException("Failed to execute: " + FormatErrorCode(rc));
    }
    // Pipes that were never opened give -1 here, which ProcessRunState takes as absent.
    auto runState = std::make_unique<ProcessRunState>(input.TakeWrite(), output.TakeRead(), errors.TakeRead());
    return Process(pid, OpenProcessDescriptor(pid), std::move(runState));
}

ProcessResult ProcessFactory::Run() {
    Process process = Spawn();
    return process.Wait(Process::kWaitForever);
}
