// The environment every test program runs in, and scoped changes to it.
//
// Every test program (qv_add_test links qv_test_main) starts with HOME set to a private temporary directory, so
// the per-user directory (server registry, shared objects, log files) is never the real one, and without the
// variables that would point it at the user's own server, data or console settings (kClearedVariables), and with
// ALSA_CONFIG_PATH naming a private ALSA configuration without any usable sound device (kNoSoundDeviceAlsaConfig),
// so that no test plays on the machine's sound card. Child processes inherit the same environment. When the test
// process exits, the directory is removed, and so are the per-user runtime directory on tmpfs and the named objects
// that belong to it; what a test program killed before its end left is removed by the next one to start
// (RemoveWhatEndedTestProgramsLeft).
#pragma once

#include <optional>
#include <string>

namespace qvtest {

// The variables a test program starts without; HOME is replaced by PrivateHome().
inline constexpr const char* kClearedVariables[] = {
    "USERPROFILE",     // read before HOME for the per-user directory
    "QV_DOV_ADDRESS",  // the server to use
    "QV_DOV_NAME",     // the server to pick from the registry
    "QV_DOV_DATA",     // the data directory of the programs
    "QV_DOV_TEST",     // the test-run switch and its directory
    "QV_DEBUG_DOV",    // turns off the heartbeat watchdog
    "QVLOG_COLOR",     // console colour
    "QVSDK",           // a root of relative path properties
    "DOV_TEST_DIR",    // where log files go in a test run
};

// The ALSA configuration of every test, in the private HOME: its default device has no slave that exists (an empty
// configuration would not do: the audio library's device scan asserts on it). Tests of audio output point
// ALSA_CONFIG_PATH at a configuration of their own.
inline constexpr const char* kNoSoundDeviceAlsaConfigFile = "asound-no-device.conf";
inline constexpr const char* kNoSoundDeviceAlsaConfig =
    "# No sound device in tests: the default device's slave does not exist.\n"
    "pcm.!default { type plug; slave.pcm \"no_sound_device_in_tests\" }\n";

// The private HOME of this test process, with a trailing '/' left off. Made, set and the variables cleared on the
// first call (qv_test_main calls it before anything else runs).
const std::string& PrivateHome();

// Removes the private HOMEs of test programs that ended without removing them (killed by a time-out), with what
// they left on tmpfs: each HOME names the process that made it, and one whose process is gone (or whose pid now
// belongs to a process started at another time) goes. Every test program does this when it starts.
void RemoveWhatEndedTestProgramsLeft();

// Removes what processes whose HOME was `home` left on tmpfs: their per-user runtime directory and named objects.
// The private HOME's go when the test process exits, a TempDir's with it; a test that gives a child process another
// HOME calls this when the child has ended.
void RemoveRuntimeObjectsOfHome(const std::string& home);

// A fresh directory under the system's temporary directory, removed with its content at the end, and with it what
// processes that had it as their HOME left on tmpfs.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }  // ends with '/'

private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it at the end.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Changes the current directory and changes it back at the end.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::string& path);
    ~ScopedCurrentDirectory();
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

private:
    std::string saved_;
};

}  // namespace qvtest
