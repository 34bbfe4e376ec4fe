// The key-pose file of the hand-tracking device: for each key pose, where the keypoints of a hand lie.
//
// A JSON object with "ManifestType": "HandTrackingKeypoints" and an optional array "HandTracking" of poses, each
// {"KeyPose": name, "Keypoints": [{"Index": i, "Position": [x, y, z]}, ...]}. The keypoints are those of the left
// hand; a file position (x, y, z) is kept as ((x - 0.25) * 0.1, y * 0.1, z * 0.1), and the right hand uses the
// same keypoints with x negated. A later pose of the same name replaces an earlier one. The file may include
// others ("Includes").
//
// The file and every file it includes must lie in the data directory: names are relative and never go up
// (".."), links may not lead out, only regular files are read, and their sizes are bounded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

class HandTrackingManifestProcessor {
public:
    // Bounds of one load: each file, and all the files that one load reads together (includes included).
    static constexpr uintmax_t kMaxFileBytes = 1u << 20;
    static constexpr uintmax_t kMaxLoadBytes = 4u << 20;

    struct MockKeypoint {
        int32_t index = 0;  // as written in the file; the device accepts 0 to 23
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
    };

    struct KeyPoseKeypoints {
        std::string keyPose;  // the name as written in the file
        std::vector<MockKeypoint> left;
        std::vector<MockKeypoint> right;  // left mirrored: x negated
    };

    struct Position {
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
    };

    // Reads the file at path (the data directory followed by a relative name) into keyPoseKeypoints. An empty path
    // reads nothing and succeeds. Poses stored before a failure stay.
    bool ParseHandTrackingKeypointsManifest(const std::string& path);
    // The "HandTracking" poses of a file's root object into keyPoseKeypoints.
    bool ProcessHandTrackingKeypointsManifest(const Json::Value& root);
    // Appends the converted keypoints of one "Keypoints" array to the list.
    bool AddKeypointsToDescriptor(const Json::Value& keypoints, std::vector<MockKeypoint>& list);

    // The stored position of a file position, computed in double precision and rounded to float.
    static Position ConvertPosition(double x, double y, double z);
    // Whether a name written in a key-pose file or setting stays inside the directory it is relative to: not
    // empty, not absolute, and without a ".." component ('/' and '\' both separate).
    static bool IsConfinedName(const std::string& name);

    // Key-pose name (exact, case-sensitive) to its keypoints.
    std::map<std::string, KeyPoseKeypoints> keyPoseKeypoints;
};
