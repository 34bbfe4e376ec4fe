/*
 * Loads key-pose files into a map from pose name to keypoints. A load passes a gate for the root
 * file and its includes, then a check of the manifest type, then the pose loop, which converts the
 * left hand's keypoints and mirrors them for the right. A fault in the structure of a pose ends
 * the load, while a fault in a single keypoint merely drops that keypoint.
 */
#include "sparsedevices/handtrackingsparsedevice/HandTrackingManifestProcessor.h"

#include <cstdlib>
#include <ostream>
#include <sys/stat.h>

#include "logging/Logger.h"
#include "shared/utils/JsonUtils.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/Paths.h"

namespace {

// Compared exactly, including case, with the file's ManifestType.
constexpr const char* kManifestType = "HandTrackingKeypoints";

// The path with links resolved; false when some part of it does not exist.
bool ResolvedPath(const std::string& path, std::string& resolved) {
    // Given a null buffer, realpath allocates the result itself, so it is copied into the string
    // and then freed here.
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return false;
    }
    resolved = real;
    free(real);
    return true;
}

// Lets a load read only regular files of bounded size that lie in the data directory, reached by confined names.
class DataDirectoryGate {
public:
    explicit DataDirectoryGate(std::string dataDirectory) : dataDirectory_(std::move(dataDirectory)) {}

    // Called with an empty include name for the root file. The name is tested as text before the
    // file system is consulted; each refusal writes its reason to errors and returns false.
    bool Allow(const std::string& includeName, const std::string& path, std::ostream& errors) {
        // The root file is named by the part of its path after the data directory.
        const bool isRoot = includeName.empty();
        // With data directory "/data/x/" and path "/data/x/poses/a.json" the name is
        // "poses/a.json". The directory has to end in a separator: without it the name would be
        // "/poses/a.json" and be refused as absolute.
        const std::string name = !isRoot ? includeName
                                 : path.compare(0, dataDirectory_.size(), dataDirectory_) == 0
                                     ? path.substr(dataDirectory_.size())
                                     : path;
        if (!HandTrackingManifestProcessor::IsConfinedName(name)) {
            errors << "'" << name << "' is not a relative name inside the data directory " << dataDirectory_ << "\n";
            return false;
        }
        std::string directory;
        std::string file;
        if (!ResolvedPath(dataDirectory_, directory)) {
            errors << "The data directory " << dataDirectory_ << " does not exist\n";
            return false;
        }
        if (!ResolvedPath(path, file)) {
            errors << "'" << path << "' does not exist\n";
            return false;
        }
        // The closing slash keeps a sibling out: for "/data/x", the file "/data/x2/a.json" does
        // not start with "/data/x/". The root directory already ends in its slash, and "//" would
        // match no resolved path.
        const std::string inside = directory == "/" ? directory : directory + "/";
        if (file.compare(0, inside.size(), inside) != 0) {
            errors << "'" << path << "' leads out of the data directory " << dataDirectory_ << "\n";
            return false;
        }
        struct stat info {};
        // Directories, pipes and device nodes are refused here, since st_size is a meaningful
        // length to bound for a regular file.
        if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            errors << "'" << path << "' is not a regular file\n";
            return false;
        }
        const auto size = static_cast<uintmax_t>(info.st_size);
        if (size > HandTrackingManifestProcessor::kMaxFileBytes) {
            errors << "'" << path << "' is larger than " << HandTrackingManifestProcessor::kMaxFileBytes << " bytes\n";
            return false;
        }
        // The total grows over the life of the gate, so a file included twice counts each time it
        // is allowed. Four files of exactly 1048576 bytes just fit the limit of 4194304; one more
        // byte is refused.
        loadedBytes_ += size;
        if (loadedBytes_ > HandTrackingManifestProcessor::kMaxLoadBytes) {
            errors << "'" << path << "' makes the files of one load larger than "
                   << HandTrackingManifestProcessor::kMaxLoadBytes << " bytes\n";
            return false;
        }
        return true;
    }

private:
    std::string dataDirectory_;
    uintmax_t loadedBytes_ = 0;
};

// A value as text for a message: strings as they are, anything else in compact JSON.
std::string ValueText(const Json::Value& value) {
    // asString cannot turn an array or object into text, so anything but a string goes through the
    // writer; the empty indentation keeps it on one line.
    if (value.isString()) {
        return value.asString();
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace

bool HandTrackingManifestProcessor::IsConfinedName(const std::string& name) {
    // A zero character is refused because c_str() readers would stop at it and open a shorter name
    // than the one checked.
    if (name.empty() || IsAbsolutePath(name) || name.find('\0') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    // Takes the name one component at a time and compares whole components: "a/../b" is refused,
    // while "a..b" passes. The loop also runs with start equal to the size, for the empty
    // component after a trailing separator.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (name.compare(start, end - start, "..") == 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

HandTrackingManifestProcessor::Position HandTrackingManifestProcessor::ConvertPosition(double x, double y, double z) {
    // The shift comes before the scaling: x = 0.75 gives 0.05, and x = 0.25 gives 0.
    return Position{static_cast<float>((x - 0.25) * 0.1), static_cast<float>(y * 0.1), static_cast<float>(z * 0.1)};
}

bool HandTrackingManifestProcessor::ParseHandTrackingKeypointsManifest(const std::string& path) {
    if (path.empty()) {
        return true;
    }
    QV_LOG_VERBOSE("Loading manifest %s", path.c_str());
    // A new gate for each load, so the byte total starts at zero; the callback holds it by
    // reference, so that the root and its includes add to the same total.
    DataDirectoryGate gate(GetDovDataDirectory());
    Json::Value root;
    if (!GetJsonRootOfFile(path, root, [&gate](const std::string& name, const std::string& file, std::ostream& errors) {
            return gate.Allow(name, file, errors);
        })) {
        QV_LOG_ERROR("Failed to parse manifest");
        return false;
    }
    // Members of anything but an object cannot be read.
    if (!root.isObject()) {
        QV_LOG_ERROR("Manifest is not a JSON object");
        return false;
    }
    if (!root.isMember("ManifestType")) {
        QV_LOG_ERROR("Manifest does not contain a ManifestType field which is required");
        return false;
    }
    const Json::Value& type = root["ManifestType"];
    // The type test comes first, because the value may be an object or array that asString cannot
    // convert.
    if (!type.isString() || type.asString() != kManifestType) {
        QV_LOG_ERROR("Invalid Manifest type %s", ValueText(type).c_str());
        return false;
    }
    return ProcessHandTrackingKeypointsManifest(root);
}

bool HandTrackingManifestProcessor::ProcessHandTrackingKeypointsManifest(const Json::Value& root) {
    // Checked again because this method is public and can be called with a root that did not pass
    // through the file loader.
    if (!root.isObject()) {
        QV_LOG_ERROR("Manifest is not a JSON object");
        return false;
    }
    const Json::Value& poses = root["HandTracking"];
    // Reading a missing member of a const value gives null, so a file without poses, or with
    // something other than an array here, loads successfully and adds nothing.
    if (!poses.isArray() || poses.empty()) {
        return true;
    }
    for (Json::ArrayIndex i = 0; i < poses.size(); ++i) {
        const Json::Value& pose = poses[i];
        if (!pose.isObject()) {
            QV_LOG_ERROR("HandTracking entry %u is not an object", i);
            return false;
        }
        const Json::Value& name = pose["KeyPose"];
        if (!name.isString()) {
            QV_LOG_ERROR("HandTracking entry does not contain a required KeyPose field");
            return false;
        }
        const std::string keyPose = name.asString();
        QV_LOG_VERBOSE("Keypose: %s", keyPose.c_str());
        KeyPoseKeypoints entry;
        entry.keyPose = keyPose;
        // A pose without usable keypoints ends the load before its entry is stored; the poses
        // after it are not read.
        if (!AddKeypointsToDescriptor(pose["Keypoints"], entry.left)) {
            return false;
        }
        // The file describes one hand. The mirror is made from converted positions, so a stored
        // left x of 0.05 becomes -0.05 on the right, with y, z and the index unchanged.
        entry.right = entry.left;
        for (MockKeypoint& keypoint : entry.right) {
            keypoint.x = -keypoint.x;
        }
        keyPoseKeypoints[keyPose] = entry;
    }
    return true;
}

bool HandTrackingManifestProcessor::AddKeypointsToDescriptor(const Json::Value& keypoints,
                                                             std::vector<MockKeypoint>& list) {
    // A missing "Keypoints" member reads as null and fails the pose, whereas an empty array is
    // accepted and gives a pose with no keypoints.
    if (keypoints.isNull()) {
        return false;
    }
    if (!keypoints.isArray()) {
        QV_LOG_ERROR("Expected array");
        return false;
    }
    for (Json::ArrayIndex i = 0; i < keypoints.size(); ++i) {
        const Json::Value& element = keypoints[i];
        if (!element.isObject()) {
            QV_LOG_ERROR("Expected object at element %d", static_cast<int>(i));
            continue;
        }
        int index = 0;
        const Json::Value& position = element["Position"];
        // The index is not checked against the keypoint range here; SetMockKeypoints refuses those
        // outside it when the pose is used.
        if (!GetIntField(element["Index"], "Index", index) || !position.isArray()) {
            continue;
        }
        double coordinates[3] = {0.0, 0.0, 0.0};
        bool read = true;
        for (Json::ArrayIndex axis = 0; axis < 3 && read; ++axis) {
            // Reading stops at the first coordinate that fails, and the keypoint is then dropped,
            // so a half-read position is not stored. Elements after the third are ignored.
            read = GetDoubleField(position[axis], std::to_string(axis), coordinates[axis]);
        }
        if (!read) {
            continue;
        }
        const Position converted = ConvertPosition(coordinates[0], coordinates[1], coordinates[2]);
        list.push_back(MockKeypoint{index, converted.x, converted.y, converted.z});
    }
    return true;
}
