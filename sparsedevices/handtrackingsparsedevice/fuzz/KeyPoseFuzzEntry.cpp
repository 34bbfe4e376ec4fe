/*
 * Runs one input through the key-pose reader by way of a real file and traps when the parsed poses
 * break an invariant. Preparation happens once per process: it makes a temporary directory, points
 * QV_DOV_DATA at it and turns logging down. Each input then overwrites the same file and is parsed
 * by a fresh processor, so no poses carry over from one input to the next. The exit handler reads
 * the shared directory path again to clean up.
 */
#include "sparsedevices/handtrackingsparsedevice/fuzz/KeyPoseFuzzEntry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include "logging/Logger.h"
#include "shared/utils/Paths.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingManifestProcessor.h"

namespace {

constexpr const char* kFileName = "keypose.json";

void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Bitwise, so a NaN matches its own copy, which == would reject, and 0 does not pass for -0: a
// left x of 0 needs a right x of -0.
bool SameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The private data directory, removed at exit.
std::string& DataDirectory() {
    static std::string directory;
    return directory;
}

void RemoveDataDirectory() {
    // The file goes first because rmdir removes only an empty directory.
    std::remove((DataDirectory() + "/" + kFileName).c_str());
    rmdir(DataDirectory().c_str());
}

}  // namespace

void PrepareKeyPoseFuzzing() {
    static const bool prepared = [] {
        const char* temporary = getenv("TMPDIR");
        std::string pattern =
            std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp") + "/qv-keypose-fuzz-XXXXXX";
        Require(mkdtemp(pattern.data()) != nullptr);
        DataDirectory() = pattern;
        // Registered after the first DataDirectory() call, so at exit the handler runs before that
        // static string is destroyed.
        std::atexit(RemoveDataDirectory);
        setenv("QV_DOV_DATA", pattern.c_str(), 1);
        Logger::Instance().SetLevel(kLogLevelFatal);
        Logger::Instance().SetFilter([](const LogRecord&) { return false; });
        return true;
    }();
    static_cast<void>(prepared);
}

int FuzzKeyPoseFile(const uint8_t* data, size_t size) {
    PrepareKeyPoseFuzzing();
    const std::string path = GetDovDataDirectory() + kFileName;
    {
        // The inner scope closes the stream, so the bytes are on file before the parser opens it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    HandTrackingManifestProcessor processor;
    processor.ParseHandTrackingKeypointsManifest(path);
    for (const auto& [name, pose] : processor.keyPoseKeypoints) {
        Require(pose.keyPose == name);
        Require(pose.left.size() == pose.right.size());
        for (size_t i = 0; i < pose.left.size(); ++i) {
            const HandTrackingManifestProcessor::MockKeypoint& left = pose.left[i];
            const HandTrackingManifestProcessor::MockKeypoint& right = pose.right[i];
            Require(left.index == right.index);
            Require(SameBits(-left.x, right.x) && SameBits(left.y, right.y) && SameBits(left.z, right.z));
        }
    }
    return 0;
}
