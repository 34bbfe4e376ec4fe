#include "tools/dovlite/testing/DovliteFixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <json/reader.h>
#include <zmq.hpp>

#include "logging/testing/TestEnvironment.h"
#include "logging/testing/Wait.h"
#include "shared/utils/ServerRegistry.h"

extern char** environ;

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;

std::string BinaryPath() {
    if (const char* path = std::getenv("DOVLITE_BINARY"))
        return path;
    return DOVLITE_BINARY_PATH;
}

bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream stream(path);
    if (!stream)
        return false;
    std::ostringstream buffer;
    buffer << stream.rdbuf();
    text = buffer.str();
    return true;
}

bool ParseJson(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
}

// The environment of the child: this process's, without the variables that would point it elsewhere.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name == "HOME" || name == "USERPROFILE" || name == "QV_DOV_ADDRESS" || name == "QV_DOV_NAME")
            continue;
        entries.push_back(text);
    }
    entries.push_back("HOME=" + qvtest::PrivateHome());
    return entries;
}

}  // namespace

DovliteFixture::DovliteFixture() : DovliteFixture(Options()) {}

DovliteFixture::DovliteFixture(Options givenOptions)
    : options(std::move(givenOptions)), context(std::make_unique<zmq::context_t>(1)) {}

DovliteFixture::~DovliteFixture() {
    if (pid > 0) {
        Stop(5000);
    }
    if (!workDirectory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(workDirectory, ignored);
    }
}

bool DovliteFixture::Start(std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error != nullptr)
            *error = text + "\n" + LogText();
        return false;
    };
    if (pid > 0)
        return fail("already started");
    const std::string& home = qvtest::PrivateHome();
    if (workDirectory.empty()) {
        std::string pattern = home + "/dovlite-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return fail("mkdtemp failed");
        workDirectory = pattern;
    }
    const std::string readyFile = workDirectory + "/ready.json";
    std::remove(readyFile.c_str());

    std::vector<std::string> arguments = {BinaryPath(), "--name",       options.name, "--trace",
                                          TracePath(),  "--ready-file", readyFile,    "--no-stdin"};
    if (options.traceAll)
        arguments.push_back("--trace-all");
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = ChildEnvironment();
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string logPath = workDirectory + "/dovlite.log";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid = -1;
        return fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned));
    }
    exitCode = -1;

    const auto deadline = Clock::now() + qvtest::ScaledWait(std::chrono::milliseconds(options.startTimeoutMs));
    std::string text;
    Json::Value ready;
    while (!ReadFile(readyFile, text) || !ParseJson(text, ready)) {
        if (!IsRunning())
            return fail("dovlite exited during start-up with code " + std::to_string(exitCode));
        if (Clock::now() > deadline)
            return fail("dovlite did not get ready in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    addresses.address = ready["address"].asString();
    addresses.events = ready["events"].asString();
    addresses.heartbeat = ready["heartbeat"].asString();
    addresses.broadcast = ready["broadcast"].asString();
    addresses.memoryEvents = ready["memory_events"].asString();
    addresses.keyMouse = ready["keymouse"].asString();
    addresses.control = ready["control"].asString();

    const bool registry =
        std::find(options.arguments.begin(), options.arguments.end(), "--no-registry") == options.arguments.end();
    if (registry) {
        ServerDescriptor entry;
        if (!ServerRegistry::DefaultRegistryName().FindServerByName(options.name, entry, qvtest::ScaledWaitMs(5000)) ||
            entry.address.ToString() != addresses.address) {
            return fail("dovlite is not in the server registry");
        }
    }
    return true;
}

bool DovliteFixture::IsRunning() {
    return pid > 0 && !Reap(0);
}

bool DovliteFixture::Reap(int timeoutMs) {
    if (pid <= 0)
        return true;
    const auto deadline = Clock::now() + qvtest::ScaledWait(std::chrono::milliseconds(timeoutMs));
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            exitCode = (done == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
            pid = -1;
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool DovliteFixture::Stop(int timeoutMs) {
    if (pid <= 0)
        return exitCode == 0;
    if (Command("stop", 2000).empty()) {
        kill(pid, SIGTERM);
    }
    if (!Reap(timeoutMs)) {
        kill(pid, SIGKILL);
        Reap(5000);
        exitCode = -1;
        return false;
    }
    return exitCode == 0;
}

void DovliteFixture::Kill() {
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    Reap(5000);
}

std::string DovliteFixture::LogText() const {
    std::string text;
    ReadFile(workDirectory + "/dovlite.log", text);
    return text;
}

std::vector<Json::Value> DovliteFixture::Trace() const {
    std::vector<Json::Value> records;
    std::ifstream stream(TracePath());
    std::string line;
    while (std::getline(stream, line)) {
        Json::Value record;
        if (ParseJson(line, record))
            records.push_back(record);  // a line still being written is skipped
    }
    return records;
}

bool DovliteFixture::WaitForTrace(const std::function<bool(const Json::Value&)>& match, int timeoutMs,
                                  Json::Value* found) const {
    const auto deadline = Clock::now() + qvtest::ScaledWait(std::chrono::milliseconds(timeoutMs));
    while (true) {
        for (const Json::Value& record : Trace()) {
            if (match(record)) {
                if (found != nullptr)
                    *found = record;
                return true;
            }
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

size_t DovliteFixture::CountTrace(const std::function<bool(const Json::Value&)>& match) const {
    size_t count = 0;
    for (const Json::Value& record : Trace()) {
        if (match(record))
            ++count;
    }
    return count;
}

std::string DovliteFixture::Command(const std::string& line, int timeoutMs) {
    if (addresses.control.empty())
        return std::string();
    try {
        zmq::socket_t socket(*context, zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(addresses.control);
        socket.send(zmq::buffer(line), zmq::send_flags::none);
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, qvtest::ScaledWait(std::chrono::milliseconds(timeoutMs))) <= 0)
            return std::string();
        zmq::message_t answer;
        if (!socket.recv(answer, zmq::recv_flags::dontwait))
            return std::string();
        return answer.to_string();
    } catch (const zmq::error_t&) {
        return std::string();
    }
}

Json::Value DovliteFixture::CommandJson(const std::string& line, int timeoutMs) {
    Json::Value value;
    if (!ParseJson(Command(line, timeoutMs), value))
        return Json::Value();
    return value;
}

std::function<bool(const Json::Value&)> DovliteFixture::Received(const std::string& type) {
    return [type](const Json::Value& record) { return record["dir"] == "in" && record["type"] == type; };
}

std::function<bool(const Json::Value&)> DovliteFixture::Sent(const std::string& type) {
    return [type](const Json::Value& record) { return record["dir"] == "out" && record["type"] == type; };
}

std::function<bool(const Json::Value&)> DovliteFixture::ReceivedDeviceEvent(const std::string& eventType) {
    return [eventType](const Json::Value& record) {
        return record["dir"] == "in" && record["type"] == "qv.dov.SendSparseDeviceEvent" &&
               (eventType.empty() || record["fields"]["type_name"] == eventType);
    };
}

}  // namespace qvtest
