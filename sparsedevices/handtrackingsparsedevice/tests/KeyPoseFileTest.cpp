// The key-pose file reader: conversion and mirroring, the forms it accepts and refuses, and the confinement of the
// file and its includes to the data directory.
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/Paths.h"
#include "sparsedevices/handtrackingsparsedevice/HandTrackingManifestProcessor.h"

namespace {

using MockKeypoint = HandTrackingManifestProcessor::MockKeypoint;

// The names under which the reader logs, matched together with level and text by log.Has. The
// manifest type, JSON and root checks log under the first, single pose entries under the second,
// and a Keypoints value that is not an array under the third.
constexpr const char* kFunctionParse = "HandTrackingManifestProcessor::ParseHandTrackingKeypointsManifest";
constexpr const char* kFunctionProcess = "HandTrackingManifestProcessor::ProcessHandTrackingKeypointsManifest";
constexpr const char* kFunctionAdd = "HandTrackingManifestProcessor::AddKeypointsToDescriptor";

// The poses text goes in verbatim between the brackets, so a caller can pass several poses joined
// by commas, a broken entry such as 17, or nothing for an empty list.
std::string File(const std::string& poses) {
    return R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [)" + poses + "]}";
}

// Neither argument is escaped, so the name must not contain quotes or backslashes. Empty keypoints
// give a valid pose with an empty list.
std::string Pose(const std::string& name, const std::string& keypoints) {
    return R"({"KeyPose": ")" + name + R"(", "Keypoints": [)" + keypoints + "]}";
}

// The converted position of a file position, as the reader must store it: in double, then rounded to float.
MockKeypoint Expected(int32_t index, double x, double y, double z) {
    // An x of -7.125 becomes (-7.125 - 0.25) * 0.1 = -0.7375. The order of the steps matters
    // because the tests compare the floats exactly: narrowing to float earlier could change the
    // last bit.
    return MockKeypoint{index, static_cast<float>((x - 0.25) * 0.1), static_cast<float>(y * 0.1),
                        static_cast<float>(z * 0.1)};
}

// The size check must be fatal, since the loop indexes both lists by the length of the first. It
// leaves only this helper, so the calling test carries on after a mismatch.
void ExpectKeypoints(const std::vector<MockKeypoint>& actual, const std::vector<MockKeypoint>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE("keypoint " + std::to_string(i));
        EXPECT_EQ(actual[i].index, expected[i].index);
        EXPECT_EQ(actual[i].x, expected[i].x);
        EXPECT_EQ(actual[i].y, expected[i].y);
        EXPECT_EQ(actual[i].z, expected[i].z);
    }
}

// Takes its own copy, so the caller's left list keeps its signs. The sign flips after conversion,
// which puts the mirror plane at x 0.25 in file units. There the result is -0.0, which still
// compares equal to 0.0.
std::vector<MockKeypoint> Mirrored(std::vector<MockKeypoint> keypoints) {
    for (MockKeypoint& keypoint : keypoints) {
        keypoint.x = -keypoint.x;
    }
    return keypoints;
}

class KeyPoseFile : public testing::Test {
protected:
    // The name is appended directly because the directory path ends in a separator. A
    // sub-directory in the name has to be created first.
    void Write(const std::string& name, const std::string& text) { qvtest::WriteFile(data_.Path() + name, text); }
    // Reads a file named as the device's setting names it.
    bool Load(const std::string& setting) { return processor.ParseHandTrackingKeypointsManifest(Path(setting)); }
    std::string Path(const std::string& setting) const { return GetDovDataDirectory() + setting; }
    // Names come in the iteration order of the map, not in file order, and the tests compare the
    // whole list, so an unexpected extra pose fails them too.
    std::vector<std::string> PoseNames() const {
        std::vector<std::string> names;
        for (const auto& entry : processor.keyPoseKeypoints) {
            names.push_back(entry.first);
        }
        return names;
    }

    // The order of these members matters: the directory must exist before its path goes into the
    // environment variable. Destruction runs in reverse, so the variable's guard is gone before
    // the directory is.
    qvtest::TempDir data_;
    qvtest::ScopedEnv dataEnv_{"QV_DOV_DATA", data_.Path()};
    HandTrackingManifestProcessor processor;
};

TEST_F(KeyPoseFile, KeypointsAreConvertedAndTheRightHandMirrorsTheLeft) {
    // Covers the accepted spellings: an index as integer, text or whole double, and a coordinate
    // as text or in exponent form. The fourth position value, 99, and the Comment field must have
    // no effect.
    Write("keyposes.json", File(Pose("Fist", R"({"Index": 3, "Position": [1, 2, 3]},
                             {"Index": "4", "Position": ["0.25", -0.5, 1e-3, 99]},
                             {"Index": 5.0, "Position": [-7.125, 0, 2.5], "Comment": "ignored"})")));
    qvtest::LogCapture log;
    ASSERT_TRUE(Load("keyposes.json")) << log.Dump();
    EXPECT_TRUE(log.Has(kLogLevelVerbose, kFunctionParse, "Loading manifest " + Path("keyposes.json")));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, kFunctionProcess, "Keypose: Fist"));
    // A whole double for "Index" is taken with the reader's warning.
    EXPECT_TRUE(log.Has(kLogLevelWarning,
                        "Index field contains a double instead of an int but value converts without truncation"));
    // The warning expected above is milder than an error, so it does not count here.
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 0) << log.Dump();

    // Fatal, because at() below would throw if the pose were absent.
    ASSERT_EQ(PoseNames(), std::vector<std::string>{"Fist"});
    const HandTrackingManifestProcessor::KeyPoseKeypoints& fist = processor.keyPoseKeypoints.at("Fist");
    EXPECT_EQ(fist.keyPose, "Fist");
    const std::vector<MockKeypoint> left = {Expected(3, 1, 2, 3), Expected(4, 0.25, -0.5, 1e-3),
                                            Expected(5, -7.125, 0, 2.5)};
    ExpectKeypoints(fist.left, left);
    ExpectKeypoints(fist.right, Mirrored(left));
    // The example of the format: index 3 at (1, 2, 3) lies at (0.075, 0.2, 0.3), the right one at x -0.075.
    EXPECT_FLOAT_EQ(fist.left[0].x, 0.075f);
    EXPECT_FLOAT_EQ(fist.left[0].y, 0.2f);
    EXPECT_FLOAT_EQ(fist.left[0].z, 0.3f);
    EXPECT_FLOAT_EQ(fist.right[0].x, -0.075f);
    // Exact equality shows that the stored value is what the static conversion returns, with no
    // further rounding on the way into the map.
    EXPECT_EQ(HandTrackingManifestProcessor::ConvertPosition(1, 2, 3).x, fist.left[0].x);
}

TEST_F(KeyPoseFile, FileFormsTable) {
    const std::string fist = Pose("Fist", R"({"Index": 1, "Position": [1, 1, 1]})");
    const std::string pinch = Pose("Pinch", R"({"Index": 2, "Position": [2, 2, 2]})");
    struct Case {
        const char* name;
        std::string text;
        bool loads;
        // A failed load is not rolled back. With a good Fist, then a pose without a name, then a
        // good Pinch, the map keeps Fist and never gets Pinch, because reading stops at the first
        // bad pose.
        std::vector<std::string> poses;  // what the map holds afterwards
        // Empty does not imply success: a pose lacking its Keypoints field makes the load return
        // false without an error record.
        std::string function;            // the error record of a failure ("" for none)
        std::string error;
    } cases[] = {
        {"no poses at all", R"({"ManifestType": "HandTrackingKeypoints"})", true, {}, "", ""},
        {"empty pose list", File(""), true, {}, "", ""},
        {"pose list that is not an array",
         R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": {"a": 1}})",
         true,
         {},
         "",
         ""},
        {"manifest type in other letter case",
         R"({"ManifestType": "handTrackingKeypoints", "HandTracking": [)" + fist + "]}",
         false,
         {},
         kFunctionParse,
         "Invalid Manifest type handTrackingKeypoints"},
        {"manifest type that is not text",
         R"({"ManifestType": [1, 2]})",
         false,
         {},
         kFunctionParse,
         "Invalid Manifest type [1,2]"},
        {"no manifest type",
         R"({"HandTracking": []})",
         false,
         {},
         kFunctionParse,
         "Manifest does not contain a ManifestType field which is required"},
        {"not JSON", R"({"ManifestType": )", false, {}, kFunctionParse, "Failed to parse manifest"},
        {"root that is an array", "[1, 2]", false, {}, kFunctionParse, "Manifest is not a JSON object"},
        {"root that is a number", "12", false, {}, kFunctionParse, "Manifest is not a JSON object"},
        {"pose without a name, after a good one",
         File(fist + R"(, {"Keypoints": []}, )" + pinch),
         false,
         {"Fist"},
         kFunctionProcess,
         "HandTracking entry does not contain a required KeyPose field"},
        {"pose name that is not text",
         File(R"({"KeyPose": 4, "Keypoints": []})"),
         false,
         {},
         kFunctionProcess,
         "HandTracking entry does not contain a required KeyPose field"},
        {"pose that is not an object",
         File(fist + ", 17, " + pinch),
         false,
         {"Fist"},
         kFunctionProcess,
         "HandTracking entry 1 is not an object"},
        {"keypoints that are not an array",
         File(fist + R"(, {"KeyPose": "Pinch", "Keypoints": {"Index": 1}})"),
         false,
         {"Fist"},
         kFunctionAdd,
         "Expected array"},
        // Without keypoints the load stops quietly at that pose: earlier poses stay, later ones are not read.
        {"pose without keypoints", File(fist + R"(, {"KeyPose": "Ok"}, )" + pinch), false, {"Fist"}, "", ""},
        {"empty keypoints", File(R"({"KeyPose": "NoHand", "Keypoints": []})"), true, {"NoHand"}, "", ""},
        {"two poses", File(fist + ", " + pinch), true, {"Fist", "Pinch"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandTrackingManifestProcessor fresh;
        // Empties the map by handing the previous row's poses to an object that dies at the end of
        // this pass, so PoseNames reports only what this row's text produced.
        processor.keyPoseKeypoints.swap(fresh.keyPoseKeypoints);
        Write("keyposes.json", c.text);
        qvtest::LogCapture log;
        EXPECT_EQ(Load("keyposes.json"), c.loads) << log.Dump();
        EXPECT_EQ(PoseNames(), c.poses);
        // Rows without an expected error must log none at all, including the one that fails
        // quietly.
        if (c.error.empty()) {
            EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 0) << log.Dump();
        } else {
            EXPECT_TRUE(log.Has(kLogLevelError, c.function, c.error)) << log.Dump();
        }
    }
}

// A bad keypoint is treated more mildly than a bad pose: it alone is dropped and the load still
// succeeds.
TEST_F(KeyPoseFile, KeypointElementsTable) {
    // Each element sits between two good keypoints, which are always stored.
    struct Case {
        const char* element;
        bool stored;
        // The number in a message such as "2 field does not exist" is the zero-based place in
        // Position, so [1, 2] lacks its z. A value of the wrong type gives two records, first the
        // failed conversion and then the missing field. The list can be empty for a dropped
        // element too, as with a Position given as text.
        std::vector<std::string> errors;  // error records, in order
    } cases[] = {
        {"7", false, {"Expected object at element 1"}},
        {R"(["Index", 4])", false, {"Expected object at element 1"}},
        {R"({"Index": 4, "Position": [1, 2]})", false, {"2 field does not exist"}},
        {R"({"Index": 4, "Position": [1, "a", 3]})",
         false,
         {"1 field string does not contain a double", "1 field does not exist"}},
        {R"({"Index": 4, "Position": [true, 2, 3]})", false, {"0 field is not a double", "0 field does not exist"}},
        {R"({"Index": 4, "Position": "1 2 3"})", false, {}},
        {R"({"Position": [1, 2, 3]})", false, {"Index field does not exist"}},
        {R"({"Index": 4.5, "Position": [1, 2, 3]})",
         false,
         {"Index field contains a double instead of an int, value will not convert without truncation",
          "Index field does not exist"}},
        {R"({"Index": "four", "Position": [1, 2, 3]})",
         false,
         {"Index field string does not contain an int", "Index field does not exist"}},
        // Indices outside 0 to 23 are kept: the device refuses them when it applies the pose.
        {R"({"Index": 30, "Position": [1, 2, 3]})", true, {}},
        {R"({"Index": -1, "Position": [1, 2, 3]})", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        HandTrackingManifestProcessor fresh;
        processor.keyPoseKeypoints.swap(fresh.keyPoseKeypoints);
        // The tested element is second in the array, which is why the messages speak of element 1.
        Write("keyposes.json", File(Pose("Thumb", std::string(R"({"Index": 0, "Position": [0, 0, 0]}, )") + c.element +
                                                      R"(, {"Index": 23, "Position": [9, 9, 9]})")));
        qvtest::LogCapture log;
        EXPECT_TRUE(Load("keyposes.json")) << log.Dump();
        std::vector<std::string> errors;
        for (const qvtest::CapturedRecord& record : log.Records()) {
            // More severe levels have smaller numbers, so this keeps errors and anything worse.
            if (record.level <= kLogLevelError) {
                errors.push_back(record.message);
            }
        }
        EXPECT_EQ(errors, c.errors) << log.Dump();
        // The subscript creates an empty entry if the pose was not stored, so that case shows up
        // as a failed size check instead of an exception.
        const std::vector<MockKeypoint>& left = processor.keyPoseKeypoints["Thumb"].left;
        // Must be fatal, since front() and back() on an empty list are undefined.
        ASSERT_EQ(left.size(), c.stored ? 3u : 2u);
        EXPECT_EQ(left.front().index, 0);
        EXPECT_EQ(left.back().index, 23);
    }
}

TEST_F(KeyPoseFile, ALaterPoseOfTheSameNameReplacesTheEarlierOne) {
    // The two poses differ in length on purpose: replacing leaves the single keypoint with index
    // 7, while appending would leave three.
    Write("keyposes.json", File(Pose("Fist", R"({"Index": 1, "Position": [1, 1, 1]},
                                              {"Index": 2, "Position": [2, 2, 2]})") +
                                ", " + Pose("Fist", R"({"Index": 7, "Position": [3, 4, 5]})")));
    ASSERT_TRUE(Load("keyposes.json"));
    ExpectKeypoints(processor.keyPoseKeypoints.at("Fist").left, {Expected(7, 3, 4, 5)});
    ExpectKeypoints(processor.keyPoseKeypoints.at("Fist").right, Mirrored({Expected(7, 3, 4, 5)}));
}

TEST_F(KeyPoseFile, IncludedFilesAddTheirPoses) {
    ASSERT_TRUE(CreateDirectoryIfMissing(data_.Path() + "poses"));
    Write("poses/more.json", File(Pose("Pinch", R"({"Index": 2, "Position": [2, 2, 2]})")));
    Write("keyposes.json", R"({"Includes": ["poses/more.json"], "ManifestType": "HandTrackingKeypoints",
                               "HandTracking": [)" +
                               Pose("Fist", R"({"Index": 1, "Position": [1, 1, 1]})") + "]}");
    qvtest::LogCapture log;
    ASSERT_TRUE(Load("keyposes.json")) << log.Dump();
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(PoseNames(), (std::vector<std::string>{"Fist", "Pinch"}));
    ExpectKeypoints(processor.keyPoseKeypoints.at("Pinch").left, {Expected(2, 2, 2, 2)});
}

TEST_F(KeyPoseFile, AnEmptyNameReadsNothing) {
    qvtest::LogCapture log;
    // Calls the reader directly, because Load would put the data directory in front and the name
    // would no longer be empty. Even the verbose loading record must be absent.
    EXPECT_TRUE(processor.ParseHandTrackingKeypointsManifest(""));
    EXPECT_TRUE(log.Records().empty()) << log.Dump();
}

// The file and every file it includes stay in the data directory; whatever is refused fails the load.
TEST_F(KeyPoseFile, FilesOutsideTheDataDirectoryAreRefused) {
    qvtest::TempDir outside;
    // The content is valid, so only the location can be the reason for refusing it.
    qvtest::WriteFile(outside.Path() + "outside.json", File(Pose("Fist", "")));
    const std::string good = File(Pose("Fist", ""));
    ASSERT_TRUE(CreateDirectoryIfMissing(data_.Path() + "data"));
    ASSERT_TRUE(CreateDirectoryIfMissing(data_.Path() + "directory.json"));
    Write("inside.json", good);
    Write("data/inside.json", good);
    ASSERT_EQ(symlink((outside.Path() + "outside.json").c_str(), (data_.Path() + "link.json").c_str()), 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), (data_.Path() + "linkdir").c_str()), 0);
    // This link resolves to a file in the same directory, so it must load: what counts is where a
    // link leads, not that it is one.
    ASSERT_EQ(symlink((data_.Path() + "inside.json").c_str(), (data_.Path() + "innerlink.json").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A reader that opened it that way before checking the file type would hang the test.
    ASSERT_EQ(mkfifo((data_.Path() + "fifo.json").c_str(), 0600), 0);
    // The padding alone fills the whole allowance, so the surrounding JSON pushes the file over
    // it.
    Write("big.json", R"({"ManifestType": "HandTrackingKeypoints", "Pad": ")" +
                          std::string(HandTrackingManifestProcessor::kMaxFileBytes, 'x') + "\"}");
    // Just under the bound per file, but too much five times over.
    Write("large.json", R"({"Pad": [")" + std::string(HandTrackingManifestProcessor::kMaxFileBytes - 64, 'x') + "\"]}");
    const std::string includes = R"({"ManifestType": "HandTrackingKeypoints", "Includes": [)";
    // Dropping the trailing separator lets GetFileName return the last directory: /tmp/abc/ gives
    // abc, and so ../abc. That reaches the other directory because both temporary directories
    // share a parent.
    const std::string outsideName = "../" + GetFileName(outside.Path().substr(0, outside.Path().size() - 1));
    // This include climbs out and comes straight back to a file that is inside. It is still
    // refused, so the name is judged by its parts and not by where it ends up.
    Write("up.json",
          includes + R"("../)" + GetFileName(data_.Path().substr(0, data_.Path().size() - 1)) + R"(/inside.json"]})");
    Write("absolute.json", includes + R"("/inside.json"]})");
    Write("includes-link.json", includes + R"("link.json"]})");
    Write("includes-fifo.json", includes + R"("fifo.json"]})");
    // One large.json is 1048525 bytes. Four make 4194100, still under the 4194304 of a whole load,
    // and the fifth crosses it. A file included repeatedly therefore counts each time.
    Write("includes-large.json",
          includes + R"("large.json", "large.json", "large.json", "large.json", "large.json"]})");
    Write("includes-inner.json", includes + R"("innerlink.json", "data/inside.json"]})");

    struct Case {
        std::string setting;
        bool loads;
        std::string reason;  // part of the refusal
    } cases[] = {
        {"/inside.json", false, "'/inside.json' is not a relative name inside the data directory"},
        {outsideName + "/outside.json", false, "is not a relative name inside the data directory"},
        {"data/../inside.json", false, "'data/../inside.json' is not a relative name"},
        {"data\\..\\inside.json", false, "is not a relative name"},
        {"link.json", false, "leads out of the data directory"},
        {"linkdir/outside.json", false, "leads out of the data directory"},
        {"directory.json", false, "is not a regular file"},
        {"fifo.json", false, "is not a regular file"},
        {"missing.json", false, "does not exist"},
        {"big.json", false, "is larger than 1048576 bytes"},
        {"up.json", false, "is not a relative name inside the data directory"},
        {"absolute.json", false, "'/inside.json' is not a relative name"},
        {"includes-link.json", false, "leads out of the data directory"},
        {"includes-fifo.json", false, "is not a regular file"},
        {"includes-large.json", false, "makes the files of one load larger than 4194304 bytes"},
        // Inside the data directory, links and sub-directories are fine.
        {"inside.json", true, ""},
        {"innerlink.json", true, ""},
        {"data/inside.json", true, ""},
        {"includes-inner.json", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // A new capture for each row, so a reason logged for an earlier row cannot satisfy this
        // one.
        qvtest::LogCapture log;
        EXPECT_EQ(Load(c.setting), c.loads) << log.Dump();
        if (c.loads) {
            continue;
        }
        EXPECT_TRUE(log.Has(kLogLevelError, kFunctionParse, "Failed to parse manifest")) << log.Dump();
        EXPECT_TRUE(log.Mentions(c.reason)) << log.Dump();
    }
    // The processor is not emptied between rows here. The accepted files all define Fist, so they
    // keep replacing one entry.
    EXPECT_EQ(PoseNames(), std::vector<std::string>{"Fist"});
}

TEST(KeyPoseFileNames, ConfinedNames) {
    // Two dots are refused only as a complete path component, so ..a.json and a..json pass. These
    // names need not exist, as the check looks at the text alone.
    for (const char* name : {"a.json", "sub/a.json", "sub\\a.json", "..a.json", "a..json", "./a.json", "a/"}) {
        EXPECT_TRUE(HandTrackingManifestProcessor::IsConfinedName(name)) << name;
    }
    for (const char* name :
         {"", "/a.json", "//server/a.json", "C:\\a.json", "..", "../a.json", "sub/..", "a/../b", "a\\..\\b"}) {
        EXPECT_FALSE(HandTrackingManifestProcessor::IsConfinedName(name)) << name;
    }
    // The length of 12 is passed explicitly because construction from a plain C string would stop
    // at the NUL and yield a.json, which is an accepted name.
    EXPECT_FALSE(HandTrackingManifestProcessor::IsConfinedName(std::string("a.json\0/../b", 12)));
}

}  // namespace
