// A stand-in for the headset's device-bridge tool, for tests: `qvdb [-s SERIAL] COMMAND ARGS...`.
//
// Its state lives in the directory named by QVDB_STANDIN_STATE:
//   calls.jsonl    every invocation's arguments, one JSON array per line, appended
//   scenario.json  optional: {"devices": [serials], "answers": {KEY: answer or [answers]}, "relay": bool,
//                  "portMap": {"headset port": loopback port}}
//   forward.<L>, reverse.<R>  one file per mapping, holding the pid of its relay (0 without relays)
// An answer {"exit": N, "stdout": TEXT, "stderr": TEXT} replaces the command's own behaviour; a list of answers is
// used in turn (the last one repeats). KEY is "devices", "get-state", "ps", "forward", "reverse",
// "forward --remove" or "reverse --remove".
//
// Without an answer: "devices" lists the scenario's devices under a header line; "get-state" prints "device";
// "ps -j" prints "[]"; "forward --no-rebind tcp:L tcp:R" starts a relay from loopback port L to the loopback port of
// headset port R (the portMap entry, else R itself) and "reverse --no-rebind tcp:R tcp:L" one from the loopback
// port of R to L, both refusing a port that is mapped already; "forward --remove tcp:L" and "reverse --remove
// tcp:R" stop the relay and forget the mapping, failing for a port that is not mapped. With "-s", a serial that is
// not among the scenario's devices fails (when the scenario lists devices). Invocations run one at a time.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include <json/json.h>

#include "tools/qvdb-standin/PortRelay.h"

using namespace qvdb_standin;

namespace {

struct Outcome {
    int exitCode = 0;
    std::string out;
    std::string err;
};

Outcome Fail(const std::string& text) {
    return {1, "", text + "\n"};
}

class Standin {
public:
    explicit Standin(std::string stateDir_) : stateDir(std::move(stateDir_)) {}

    bool LoadScenario(std::string& error) {
        std::ifstream in(stateDir + "/scenario.json");
        if (!in)
            return true;
        Json::CharReaderBuilder builder;
        std::string messages;
        if (!Json::parseFromStream(builder, in, &scenario, &messages)) {
            error = "bad scenario.json: " + messages;
            return false;
        }
        return true;
    }

    void RecordCall(const std::vector<std::string>& arguments) const {
        Json::Value line(Json::arrayValue);
        for (const std::string& argument : arguments) {
            line.append(argument);
        }
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        const std::string text = Json::writeString(writer, line) + "\n";
        // One write of one line in append mode: concurrent callers do not interleave.
        const int fd = open((stateDir + "/calls.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    }

    Outcome Execute(std::vector<std::string> arguments) {
        if (arguments.size() >= 2 && arguments[0] == "-s") {
            const std::string serial = arguments[1];
            arguments.erase(arguments.begin(), arguments.begin() + 2);
            if (!IsListedDevice(serial))
                return Fail("error: device '" + serial + "' not found");
        }
        if (arguments.empty())
            return Fail("error: no command");
        std::string key = arguments[0];
        if ((key == "forward" || key == "reverse") && arguments.size() > 1 && arguments[1] == "--remove")
            key += " --remove";
        if (Outcome answer; TakeAnswer(key, answer))
            return answer;

        const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        if (key == "devices" && rest.empty())
            return ListDevices();
        if (key == "get-state" && rest.empty())
            return {0, "device\n", ""};
        if (key == "ps" && rest == std::vector<std::string>{"-j"})
            return {0, "[]\n", ""};
        if ((key == "forward" || key == "reverse") && rest.size() == 3 && rest[0] == "--no-rebind")
            return Map(key, rest[1], rest[2]);
        if ((key == "forward --remove" || key == "reverse --remove") && rest.size() == 2)
            return Unmap(arguments[0], rest[1]);
        return Fail("error: unknown command or arguments");
    }

private:
    bool IsListedDevice(const std::string& serial) const {
        const Json::Value& devices = scenario["devices"];
        if (!devices.isArray())
            return true;
        for (const Json::Value& device : devices) {
            if (device.asString() == serial)
                return true;
        }
        return false;
    }

    // The next answer for the key, counting this key's calls in a file of the state directory.
    bool TakeAnswer(const std::string& key, Outcome& outcome) {
        const Json::Value& answers = scenario["answers"][key];
        if (answers.isNull())
            return false;
        std::string countFile = stateDir + "/count." + key;
        std::replace(countFile.begin() + static_cast<long>(stateDir.size()), countFile.end(), ' ', '_');
        int count = 0;
        {
            std::ifstream in(countFile);
            in >> count;
        }
        std::ofstream(countFile) << count + 1;
        const Json::Value& answer =
            answers.isArray() ? answers[std::min(count, static_cast<int>(answers.size()) - 1)] : answers;
        outcome.exitCode = answer.get("exit", 0).asInt();
        outcome.out = answer.get("stdout", "").asString();
        outcome.err = answer.get("stderr", "").asString();
        return true;
    }

    Outcome ListDevices() const {
        Outcome outcome{0, "List of devices attached\n", ""};
        for (const Json::Value& device : scenario["devices"]) {
            outcome.out += device.asString() + "\tdevice\n";
        }
        return outcome;
    }

    static bool ParsePort(const std::string& text, int& port) {
        if (text.rfind("tcp:", 0) != 0 || text.size() == 4 || text.size() > 9)
            return false;
        for (size_t i = 4; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
        }
        port = std::stoi(text.substr(4));
        return port >= 1 && port <= 65535;
    }

    int LoopbackPortOfHeadsetPort(int port) const {
        const Json::Value& mapped = scenario["portMap"][std::to_string(port)];
        return mapped.isInt() ? mapped.asInt() : port;
    }

    std::string StateFile(const std::string& kind, int port) const {
        return stateDir + "/" + kind + "." + std::to_string(port);
    }

    bool WriteStateFile(const std::string& path, int pid) const {
        const std::string temporary = path + ".tmp";
        {
            std::ofstream out(temporary);
            out << pid << "\n";
            if (!out)
                return false;
        }
        return rename(temporary.c_str(), path.c_str()) == 0;
    }

    // forward: listen on the host port (first), join to the headset port (second). reverse: listen on the
    // headset port (first), join to the host port (second).
    Outcome Map(const std::string& kind, const std::string& firstText, const std::string& secondText) {
        int first = 0;
        int second = 0;
        if (!ParsePort(firstText, first) || !ParsePort(secondText, second))
            return Fail("error: bad port");
        const std::string stateFile = StateFile(kind, first);
        if (access(stateFile.c_str(), F_OK) == 0)
            return Fail("error: cannot rebind existing socket");
        int pid = 0;
        if (scenario.get("relay", true).asBool()) {
            const bool forward = kind == "forward";
            const int listenPort = forward ? first : LoopbackPortOfHeadsetPort(first);
            const int targetPort = forward ? LoopbackPortOfHeadsetPort(second) : second;
            const int listener = ListenOnLoopback(listenPort);
            if (listener < 0)
                return Fail("error: cannot bind listener: " + std::string(strerror(errno)));
            pid = StartRelay(listener, targetPort, stateFile);
            close(listener);
            if (pid < 0)
                return Fail("error: cannot start relay");
        }
        if (!WriteStateFile(stateFile, pid)) {
            StopRelay(pid);
            return Fail("error: cannot record mapping");
        }
        return {};
    }

    Outcome Unmap(const std::string& kind, const std::string& portText) {
        int port = 0;
        if (!ParsePort(portText, port))
            return Fail("error: bad port");
        const std::string stateFile = StateFile(kind, port);
        std::ifstream in(stateFile);
        int pid = 0;
        if (!(in >> pid))
            return Fail("error: listener '" + portText + "' not found");
        unlink(stateFile.c_str());
        StopRelay(pid);
        return {};
    }

    std::string stateDir;
    Json::Value scenario;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::cout
            << "usage: qvdb [-s SERIAL] COMMAND ARGS...\n"
               "A stand-in for the headset's device-bridge tool, for tests. Commands: devices, get-state, ps -j,\n"
               "forward --no-rebind tcp:L tcp:R, reverse --no-rebind tcp:R tcp:L, forward --remove tcp:L,\n"
               "reverse --remove tcp:R. Its state lives in the directory named by QVDB_STANDIN_STATE.\n";
        return 0;
    }
    const char* stateDir = getenv("QVDB_STANDIN_STATE");
    if (stateDir == nullptr || stateDir[0] == '\0') {
        std::cerr << "qvdb stand-in: QVDB_STANDIN_STATE is not set\n";
        return 2;
    }
    // One invocation at a time: the mapping files and answer counts are read and written without races.
    const int lock = open((std::string(stateDir) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        std::cerr << "qvdb stand-in: cannot lock the state directory " << stateDir << "\n";
        return 2;
    }
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    Standin standin(stateDir);
    standin.RecordCall(arguments);
    std::string error;
    if (!standin.LoadScenario(error)) {
        std::cerr << "qvdb stand-in: " << error << "\n";
        return 2;
    }
    const Outcome outcome = standin.Execute(arguments);
    std::cout << outcome.out << std::flush;
    std::cerr << outcome.err << std::flush;
    return outcome.exitCode;
}
