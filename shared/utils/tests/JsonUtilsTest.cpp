/*
 * Covers reading JSON files with their includes, the search for data files, and the typed field
 * readers. The file tests write small documents into a temporary directory and load them through
 * the fixture, which returns the error text next to the result. Errors can reach the caller's
 * stream or the process log depending on the overload and on how deep the failure lies, so many
 * tests also capture the log. The reader tests need no files: they pass in parsed or constructed
 * values and compare the result, the output variable and the messages.
 */
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/JsonUtils.h"
#include "shared/utils/Paths.h"

using qvtest::CapturedProcessLog;
using qvtest::ScopedEnv;
using qvtest::TempDir;

namespace {

class JsonFiles : public testing::Test {
protected:
    // Path() and the name are joined without a separator, so the directory path has to end with
    // one.
    void Write(const std::string& name, const std::string& text) { qvtest::WriteFile(dir_.Path() + name, text); }
    bool Load(const std::string& name, Json::Value& root, std::string& errors) {
        std::ostringstream out;
        bool ok = GetJsonRootOfFile(dir_.Path() + name, root, out);
        errors = out.str();
        return ok;
    }

    TempDir dir_;
    TempDir data_;
    // Declared after data_ because it uses its path. Members are destroyed in reverse order, so
    // the variable is restored before the directory goes away.
    ScopedEnv dataEnv_{"QV_DOV_DATA", data_.Path()};
};

// A parse error is recorded as a test failure, but the function still returns, so the caller goes
// on with whatever value was read.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::ostringstream errors;
    EXPECT_TRUE(ParseJsonText(text, value, errors)) << errors.str();
    return value;
}

}  // namespace

TEST_F(JsonFiles, EmptyOrMissingOrBrokenFilesFail) {
    Json::Value root;
    std::string errors;
    Write("empty.json", "");
    EXPECT_FALSE(Load("empty.json", root, errors));
    // An empty file fails without any explanation in the error stream.
    EXPECT_EQ(errors, "");
    {
        CapturedProcessLog log;
        EXPECT_FALSE(Load("missing.json", root, errors));
        // The failure to open is reported in the process log. The inner scope ends this capture
        // before the next one starts further down.
        EXPECT_THAT(log.Handler().Messages(), testing::ElementsAre("Failed to open " + dir_.Path() + "missing.json"));
    }
    Write("broken.json", "{ \"a\": ");
    EXPECT_FALSE(Load("broken.json", root, errors));
    EXPECT_THAT(errors, testing::HasSubstr("Line 1"));
    CapturedProcessLog log;
    // The overload without a stream writes the failure to the process log, with the file's path in
    // front.
    EXPECT_FALSE(GetJsonRootOfFile(dir_.Path() + "broken.json", root));
    EXPECT_TRUE(log.Handler().Mentions("Failed to parse JSON file '" + dir_.Path() + "broken.json'\n"));
}

TEST_F(JsonFiles, IncludesMergeWithTheIncludingFileWinning) {
    Write("base.json", R"({"name": "base", "only": 1, "list": [3, 4], "obj": {"x": 1, "y": 2}})");
    Write("main.json", R"({"Includes": ["base.json"], "name": "main", "list": [1, 2], "obj": {"x": 9}})");
    Json::Value root;
    std::string errors;
    ASSERT_TRUE(Load("main.json", root, errors)) << errors;
    // For a scalar the including file wins. Lists are joined with its own elements first, [1, 2]
    // then [3, 4], and objects are merged key by key, so x stays 9 and y is added.
    EXPECT_EQ(root, Parse(R"({"name": "main", "only": 1, "list": [1, 2, 3, 4], "obj": {"x": 9, "y": 2}})"));
    EXPECT_FALSE(root.isMember("Includes"));
}

TEST_F(JsonFiles, NestedIncludesResolveRelativeToTheirOwnFile) {
    ASSERT_TRUE(CreateDirectoryIfMissing(dir_.Path() + "sub"));
    Write("sub/inner.json", R"({"Includes": ["leaf.json"], "inner": true})");
    Write("sub/leaf.json", R"({"leaf": 7})");
    // Includes may sit in a nested object, and the content is merged at that place and not at the
    // root. leaf.json is found next to inner.json, in sub.
    Write("main.json", R"({"part": {"Includes": ["sub/inner.json"]}})");
    Json::Value root;
    std::string errors;
    ASSERT_TRUE(Load("main.json", root, errors)) << errors;
    EXPECT_EQ(root, Parse(R"({"part": {"inner": true, "leaf": 7}})"));
}

TEST_F(JsonFiles, IncludeErrorsTable) {
    struct Case {
        const char* text;
        std::string error;
    } cases[] = {
        {R"({"Includes": "base.json"})",
         "Expected string array for \"Includes\" key in " + dir_.Path() + "main.json\n"},
        {R"({"Includes": [5]})", "Expected string for \"Includes\" key in " + dir_.Path() + "main.json, got 5\n"},
        {R"({"Includes": ["nowhere.json"]})",
         "Could not locate 'nowhere.json' for \"Includes\" key in " + dir_.Path() + "main.json\n"},
        {R"({"Includes": ["array.json"], "x": 1})",
         dir_.Path() + "main.json: mismatched content (including '[\n\t1\n]', existing '{\n\t\"x\" : 1\n}')\n"},
        {R"({"Includes": ["main.json"]})",
         "Circular \"Includes\" of '" + dir_.Path() + "main.json' in " + dir_.Path() + "main.json\n"},
        {R"({"Includes": ["loop.json"]})", "Failed to load '" + dir_.Path() + "loop.json'\n"},
    };
    Write("array.json", "[1]");
    // main.json includes loop.json, which includes main.json again. The caller's stream then only
    // names loop.json as not loaded, while a file that includes itself directly is reported as
    // circular.
    Write("loop.json", R"({"Includes": ["main.json"]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // main.json is rewritten for each case; the two helper files stay the same.
        Write("main.json", c.text);
        Json::Value root;
        std::string errors;
        CapturedProcessLog log;
        EXPECT_FALSE(Load("main.json", root, errors));
        EXPECT_EQ(errors, c.error);
    }
}

TEST_F(JsonFiles, GateSeesTheRootAndEveryIncludeAsWrittenAndCanRefuseThem) {
    ASSERT_TRUE(CreateDirectoryIfMissing(dir_.Path() + "sub"));
    Write("sub/inner.json", R"({"Includes": ["leaf.json"], "inner": true})");
    Write("sub/leaf.json", R"({"leaf": 7})");
    Write("main.json", R"({"Includes": ["sub/inner.json"], "main": 1})");
    std::vector<std::pair<std::string, std::string>> asked;
    std::string refuse;
    // The lambda captures by reference, so changing refuse later alters the behaviour of the same
    // gate.
    const JsonFileGate gate = [&](const std::string& name, const std::string& path, std::ostream& errors) {
        asked.emplace_back(name, path);
        if (path == refuse) {
            errors << "refused " << name << "\n";
            return false;
        }
        return true;
    };
    Json::Value root;
    std::ostringstream errors;
    ASSERT_TRUE(GetJsonRootOfFile(dir_.Path() + "main.json", root, errors, gate)) << errors.str();
    EXPECT_EQ(root, Parse(R"({"main": 1, "inner": true, "leaf": 7})"));
    // The gate gets the include name as written and the resolved path. The root comes first with
    // an empty name, and each file is asked about before the files it includes.
    EXPECT_THAT(asked,
                testing::ElementsAre(std::make_pair(std::string(), dir_.Path() + "main.json"),
                                     std::make_pair(std::string("sub/inner.json"), dir_.Path() + "sub/inner.json"),
                                     std::make_pair(std::string("leaf.json"), dir_.Path() + "sub/leaf.json")));

    // A refused include fails the read with the gate's reason; a refused root is not opened at all.
    refuse = dir_.Path() + "sub/leaf.json";
    CapturedProcessLog log;
    std::ostringstream leafErrors;
    EXPECT_FALSE(GetJsonRootOfFile(dir_.Path() + "main.json", root, leafErrors, gate));
    // The reason for refusing a nested include is looked for in the process log. leafErrors only
    // adds detail if this check fails.
    EXPECT_TRUE(log.Handler().Mentions("refused leaf.json\n")) << leafErrors.str();
    refuse = dir_.Path() + "main.json";
    asked.clear();
    std::ostringstream rootErrors;
    EXPECT_FALSE(GetJsonRootOfFile(dir_.Path() + "main.json", root, rootErrors, gate));
    // The root's name is empty, which leaves the space before the line break.
    EXPECT_EQ(rootErrors.str(), "refused \n");
    // The list was cleared before the call, so one entry means that no include was reached after
    // the refusal.
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_FALSE(GetJsonRootOfFile(dir_.Path() + "main.json", root, gate));
    EXPECT_TRUE(log.Handler().Mentions("Failed to parse JSON file '" + dir_.Path() + "main.json'\nrefused \n"));
}

TEST_F(JsonFiles, FindJsonDataFileTriesThreePlacesInOrder) {
    // The file lies directly in the data directory, so only the third attempt, which drops the
    // "sub/" part, can find it.
    qvtest::WriteFile(data_.Path() + "x.json", "{}");
    CapturedProcessLog log;
    // The "Trying" messages are checked below, so the level has to let verbose records through.
    Logger::Instance().SetLevel(kLogLevelVerbose);
    EXPECT_EQ(FindJsonDataFile(dir_.Path(), "sub/x.json"), data_.Path() + "x.json");
    EXPECT_THAT(log.Handler().Messages(),
                testing::ElementsAre("Trying " + dir_.Path() + "sub/x.json", "Trying " + data_.Path() + "sub/x.json",
                                     "Trying " + data_.Path() + "x.json"));
    // A failed search returns an empty string and logs a final message.
    EXPECT_EQ(FindJsonDataFile(dir_.Path(), "none.json"), "");
    EXPECT_EQ(log.Handler().Messages().back(), "Failed!");
}

TEST(JsonFields, IntReaderTable) {
    struct Case {
        const char* json;
        bool ok;
        int value;
        const char* message;
    } cases[] = {
        {"3", true, 3, nullptr},
        {"3.0", true, 3, "n field contains a double instead of an int but value converts without truncation"},
        {"3.5", false, 0, "n field contains a double instead of an int, value will not convert without truncation"},
        {"5000000000", false, 0,
         "n field contains a double instead of an int, value will not convert without truncation"},
        {"\"42\"", true, 42, nullptr},
        {"\"4x2\"", true, 4, nullptr},
        {"\"x\"", false, 0, "n field string does not contain an int"},
        {"true", false, 0, "n field is not an int"},
        {"null", false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        CapturedProcessLog log;
        // The start value of -1 shows that a failed read sets the output to 0 and does not leave
        // it as it was.
        int value = -1;
        EXPECT_EQ(TryGetIntField(Parse(c.json), "n", value), c.ok);
        EXPECT_EQ(value, c.value);
        if (c.message != nullptr) {
            EXPECT_THAT(log.Handler().Messages(), testing::ElementsAre(c.message));
        } else {
            EXPECT_TRUE(log.Handler().Messages().empty());
        }
    }
    CapturedProcessLog log;
    int value = -1;
    // For null, this reader logs that the field does not exist, while the Try variant in the table
    // fails silently.
    EXPECT_FALSE(GetIntField(Json::Value(), "n", value));
    EXPECT_THAT(log.Handler().Messages(), testing::ElementsAre("n field does not exist"));
    // The overload with a default returns the value itself and uses 17 only because the field is
    // null.
    EXPECT_EQ(GetIntField(Json::Value(), "n", 17), 17);
    EXPECT_EQ(GetIntField(Json::Value(8), "n", 17), 8);
}

TEST(JsonFields, DoubleBoolAndStringReaders) {
    CapturedProcessLog log;
    double number = -1;
    EXPECT_TRUE(TryGetDoubleField(Json::Value(7), "d", number));
    EXPECT_EQ(number, 7.0);
    EXPECT_TRUE(TryGetDoubleField(Json::Value("2.5x"), "d", number));
    EXPECT_EQ(number, 2.5);
    EXPECT_FALSE(TryGetDoubleField(Json::Value(), "d", number));
    EXPECT_TRUE(log.Handler().Messages().empty());  // null fails silently
    EXPECT_FALSE(TryGetDoubleField(Json::Value("abc"), "d", number));
    EXPECT_FALSE(TryGetDoubleField(Json::Value(true), "d", number));
    EXPECT_EQ(GetDoubleField(Json::Value(), "d", 1.5), 1.5);
    // Exactly two messages are expected, for "abc" and for true. Falling back to the default of
    // 1.5 adds none.
    EXPECT_THAT(log.Handler().Messages(),
                testing::ElementsAre("d field string does not contain a double", "d field is not a double"));

    bool flag = true;
    EXPECT_TRUE(GetBoolField(Json::Value(true), "b", flag));
    EXPECT_TRUE(flag);
    // The number 1 is not accepted as a bool, and the failed read resets flag from true to false.
    EXPECT_FALSE(TryGetBoolField(Json::Value(1), "b", flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(GetBoolField(Json::Value(), "b", true));

    std::string text;
    EXPECT_TRUE(TryGetStringField("s", Json::Value("v"), text));
    EXPECT_EQ(text, "v");
    Json::Value object = Parse(R"({"name": "n", "count": 3})");
    // With true as the fifth argument, a missing member counts as success and yields the default;
    // with false it is a failure.
    EXPECT_TRUE(TryGetStringField("obj", object, "missing", text, true, "dflt"));
    EXPECT_EQ(text, "dflt");
    EXPECT_FALSE(TryGetStringField("obj", object, "missing", text, false, "dflt"));
    // The default covers only missing members. One that exists with the wrong type fails even
    // here, and the message names it as obj.count.
    EXPECT_FALSE(TryGetStringField("obj", object, "count", text, true, "dflt"));
    EXPECT_TRUE(TryGetStringField("obj", Json::Value(5), "name", text, true, "dflt"));  // not an object: missing
    EXPECT_TRUE(log.Handler().Mentions("expected string for obj.count field"));
}
