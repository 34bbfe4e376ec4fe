// Reading manifests from files, with "Includes".
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"

namespace {

// Gives each test its own temporary directory, with the fallback data directory placed beneath it.
// The environment variable is process-wide, so TearDown unsets it before the files are removed.
class ManifestFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv-manifest-test-XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the pattern is a writable array
        // and not a pointer to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Include lookups fall back to the data directory: keep it inside the test's directory.
        setenv("QV_DOV_DATA", (dir_ / "data").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QV_DOV_DATA");
        // The overload taking an error code keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        // Names may contain a subdirectory, as "data/channels.json" does, so the parent is created
        // first.
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the text is
        // written out before the path is handed to a reader.
        std::ofstream(path) << text;
        return path.string();
    }

    std::filesystem::path dir_;
};

// Covers the three merge rules: a scalar of the including file wins, arrays are joined with its
// own elements first, and objects merge key by key. base.json lies beside main.json, while
// channels.json is only in the data directory.
TEST_F(ManifestFileTest, IncludesMergeIntoTheHoldingObject) {
    qvtest::LogCapture log;
    Write("base.json", R"({"DeviceName": "FromBase", "DeviceType": "Headpose", "ProducerChannels": ["inc"],
                          "ConfigurationSettings": {"Shared": 1, "Base": 2}})");
    Write("data/channels.json", R"({"ChannelName": "C", "ChannelType": "Transform"})");
    const std::string path = Write("main.json", R"({
        "Includes": ["base.json"],
        "ManifestType": "SparseDevice",
        "DeviceName": "Own",
        "ProducerChannels": ["own"],
        "CustomChannels": [{"Includes": ["channels.json"], "ChannelLabel": "Label"}],
        "ConfigurationSettings": {"Shared": 5}
    })");
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifest(path)) << log.Dump();
    const auto& entry = processor.GetData();
    EXPECT_EQ(entry.deviceName, "Own");  // the including file's scalar wins
    EXPECT_EQ(entry.deviceType, "Headpose");
    EXPECT_EQ(entry.producerChannels, (std::vector<std::string>{"own", "inc"}));
    // The include sits inside an array element, so it fills that one channel: name and type come
    // from the included file, the label from the element itself.
    ASSERT_EQ(entry.customChannels.size(), 1u);
    EXPECT_EQ(entry.customChannels[0]->name, "C");  // found in the data directory
    EXPECT_EQ(entry.customChannels[0]->label, "Label");
    ConfigurationState configuration = entry.configuration;
    // "Shared" is in both files and keeps the including file's 5 instead of 1; "Base" is only in
    // the included file and arrives as 2.
    EXPECT_EQ(configuration.GetValue("Shared").int_value(), 5);
    EXPECT_EQ(configuration.GetValue("Base").int_value(), 2);
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Loading sparse device manifest: " + path)) << log.Dump();
}

// Every case must fail, leave no entry and log its text. A null text means nothing is written,
// except for deep.json, whose content is generated in the loop.
TEST_F(ManifestFileTest, UnreadableFilesAndIncludesFail) {
    struct Case {
        const char* name;
        const char* text;  // null: the file is not written
        const char* mention;
    };
    const Case cases[] = {
        {"missing.json", nullptr, "Failed to parse manifest JSON data from "},
        {"empty.json", "", "Failed to parse manifest JSON data from "},
        {"broken.json", "{\"ManifestType\": ", "Failed to parse manifest JSON data from "},
        {"noinclude.json", R"({"Includes": ["nowhere.json"], "ManifestType": "SparseDevice"})", "Could not locate"},
        {"badinclude.json", R"({"Includes": "base.json", "ManifestType": "SparseDevice"})",
         "Expected string array for \"Includes\" key in "},
        {"self.json", R"({"Includes": ["self.json"], "ManifestType": "SparseDevice", "DeviceName": "D",
                          "DeviceType": "Generic"})",
         "Failed to parse manifest JSON data from "},
        {"deep.json", nullptr, "Failed to parse manifest JSON data from "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::LogCapture log;
        std::string path = (dir_ / c.name).string();
        if (c.text != nullptr) {
            path = Write(c.name, c.text);
        } else if (std::string(c.name) == "deep.json") {
            // The brackets balance, so this is well-formed JSON; it is the 3000 levels of nesting
            // that make the parse fail.
            path = Write(c.name, std::string(3000, '[') + std::string(3000, ']'));
        }
        ManifestProcessor processor;
        EXPECT_FALSE(processor.ProcessManifest(path));
        EXPECT_TRUE(processor.GetDatas().empty());
        EXPECT_TRUE(log.Mentions(c.mention)) << log.Dump();
    }
}

// Reading from a file sorts entries by name and translates rate words just as reading text does:
// "A" is listed second but comes back at index 0 with the rate for "unlimited".
TEST_F(ManifestFileTest, FileContentIsProcessedLikeText) {
    qvtest::LogCapture log;
    const std::string path = Write("multi.json", R"({"Manifests": [
        {"DeviceName": "B", "DeviceType": "Generic", "UpdateHertz": "standard"},
        {"DeviceName": "A", "DeviceType": "Generic", "UpdateHertz": "unlimited"}]})");
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifest(path.c_str())) << log.Dump();
    ASSERT_EQ(processor.GetDatas().size(), 2u);
    EXPECT_EQ(processor.GetDatas()[0].deviceName, "A");
    EXPECT_EQ(processor.GetDatas()[0].updateHertz, 1001.0f);
    EXPECT_EQ(processor.GetDatas()[1].updateHertz, 10.0f);
}

}  // namespace

namespace {

// The fuzz seeds say in their names whether they should read: "valid_*" must, "broken_*" must not.
TEST(ManifestSeedCorpus, SeedNamesMatchTheirOutcome) {
    int seen = 0;
    for (const auto& item : std::filesystem::directory_iterator(QV_MANIFEST_CORPUS_DIR)) {
        const std::string name = item.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(item.path(), std::ios::binary);
        // Read in binary mode so that the processor gets the exact bytes of the seed, malformed
        // ones included.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        qvtest::LogCapture log;
        ManifestProcessor processor;
        const bool ok = processor.ProcessManifestString(text);
        // rfind with position 0 can only match at the start, which makes this a prefix test.
        if (name.rfind("valid_", 0) == 0) {
            EXPECT_TRUE(ok) << log.Dump();
        } else {
            // A seed with neither prefix stops the test, so a misnamed file cannot pass unnoticed.
            ASSERT_EQ(name.rfind("broken_", 0), 0u);
            EXPECT_FALSE(ok);
            EXPECT_TRUE(processor.GetDatas().empty());
        }
        ++seen;
    }
    // Without this, an empty corpus directory would pass with no seed checked; at least 11 files
    // are needed.
    EXPECT_GT(seen, 10);
}

}  // namespace
