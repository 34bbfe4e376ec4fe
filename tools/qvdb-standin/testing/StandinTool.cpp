#include "tools/qvdb-standin/testing/StandinTool.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tools/qvdb-standin/PortRelay.h"

namespace qvtest {

namespace {

// The mapping files of the state directory: "forward.<port>" and "reverse.<port>".
std::vector<std::filesystem::path> MappingFiles(const std::string& stateDir) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(stateDir, error)) {
        const std::string name = entry.path().filename().string();
        const bool mapping = name.rfind("forward.", 0) == 0 || name.rfind("reverse.", 0) == 0;
        if (mapping && name.find(".tmp") == std::string::npos)
            files.push_back(entry.path());
    }
    return files;
}

int ReadPid(const std::filesystem::path& file) {
    std::ifstream in(file);
    int pid = 0;
    in >> pid;
    return pid;
}

std::string PathWithToolFirst() {
    const char* path = getenv("PATH");
    return StandinTool::ToolDirectory() + (path != nullptr ? ":" + std::string(path) : std::string());
}

}  // namespace

StandinTool::StandinTool() : path("PATH", PathWithToolFirst()), state("QVDB_STANDIN_STATE", stateDir.Path()) {}

StandinTool::~StandinTool() {
    StopRelays();
}

std::string StandinTool::ToolDirectory() {
    return QVDB_STANDIN_DIR;
}

void StandinTool::SetScenario(const Json::Value& scenario) {
    Json::StreamWriterBuilder writer;
    std::ofstream(stateDir.Path() + "scenario.json") << Json::writeString(writer, scenario);
}

std::vector<std::string> StandinTool::Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(stateDir.Path() + "calls.jsonl");
    Json::CharReaderBuilder builder;
    for (std::string line; std::getline(in, line);) {
        Json::Value arguments;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(line.data(), line.data() + line.size(), &arguments, &errors))
            continue;
        std::string joined;
        for (const Json::Value& argument : arguments) {
            joined += (joined.empty() ? "" : " ") + argument.asString();
        }
        calls.push_back(joined);
    }
    return calls;
}

std::vector<int> StandinTool::RelayPids() const {
    std::vector<int> pids;
    for (const auto& file : MappingFiles(stateDir.Path())) {
        if (const int pid = ReadPid(file); pid > 0)
            pids.push_back(pid);
    }
    return pids;
}

bool StandinTool::HoldsMapping(const std::string& kind, int port) const {
    return std::filesystem::exists(stateDir.Path() + kind + "." + std::to_string(port));
}

bool StandinTool::StopRelays() {
    bool allRunning = true;
    for (const auto& file : MappingFiles(stateDir.Path())) {
        const int pid = ReadPid(file);
        std::filesystem::remove(file);
        if (pid > 0)
            allRunning = qvdb_standin::StopRelay(pid) && allRunning;
    }
    return allRunning;
}

}  // namespace qvtest
