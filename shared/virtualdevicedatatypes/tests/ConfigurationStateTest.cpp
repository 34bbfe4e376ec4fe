/*
 * Exercises the state that joins registered properties with their settings: defaults created on
 * reading, limits applied on writing, change callbacks, clearing, and the sharing of objects
 * between copies. The fixture parses simple types first and then registers properties that use
 * them, and its tests mostly write with SetValue and read back with GetValue. Reading a name
 * creates its setting, so a test that needs to know whether one exists asks GetSettings().Find
 * before it reads. Captured log records tell silent outcomes from reported ones.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "shared/virtualdevicedatatypes/ConfigurationState.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "shared/virtualdevicedatatypes/tests/TestJson.h"

using datatypestest::ParseTestJson;

using qv::cfg::Variant;

namespace {

class ConfigurationStateTest : public ::testing::Test {
protected:
    ConfigurationStateTest() {
        // Ends with the constructor, so records from the setup stay out of the capture a test
        // opens for itself.
        qvtest::LogCapture quiet;
        // The types must be known before the properties below name them. Unit and Angle differ
        // only in how they treat values out of range, Steps has integer limits, and Open has none.
        EXPECT_TRUE(ParseCommonPropertyInfo(ParseTestJson(R"({
            "SimpleTypes": [
                {"Name": "Unit", "BaseType": "float", "LowerLimit": 0, "UpperLimit": 10, "OutOfRangeHandling": "clamp"},
                {"Name": "Angle", "BaseType": "float", "LowerLimit": 0, "UpperLimit": 10, "OutOfRangeHandling": "wrap"},
                {"Name": "Steps", "BaseType": "integer", "LowerLimit": 2, "UpperLimit": 10},
                {"Name": "Open", "BaseType": "float"}
            ]})"),
                                            state));
        AddProperty("Gain", R"({"Type": "Unit", "Default": 0.5})");
        AddProperty("Heading", R"({"Type": "Angle"})");
        AddProperty("Count", R"({"Type": "Steps", "Default": 3})");
        AddProperty("Loose", R"({"Type": "Open", "Default": 1})");
        AddProperty("Orientation", R"({"Type": "quat"})");
        AddProperty("Key", R"({"Type": "keyOrButton"})");
    }

    // A void function, as ASSERT requires. A failed ASSERT leaves only this function, so the
    // constructor would carry on without that property.
    void AddProperty(const std::string& name, const std::string& json) {
        qv::cfg::CommonProperty property;
        ASSERT_TRUE(ParseCommonProperty("ctx", name, ParseTestJson(json), state, property));
        auto wrapped = std::make_shared<qv::cfg::ConfigurationProperty>();
        *wrapped->mutable_common_property() = property;
        state.GetProperties().Register(name, wrapped);
    }

    // The setter fixes the kind, so a test picks the kind as well as the number: Float(12.0f) and
    // Int(12) are treated differently when limits are applied.
    static Variant Float(float value) {
        Variant v;
        v.set_float_value(value);
        return v;
    }
    static Variant Int(int64_t value) {
        Variant v;
        v.set_int_value(value);
        return v;
    }

    // GoogleTest builds a new fixture object for each test, so settings created in one test are
    // not seen by the next.
    ConfigurationState state;
};

TEST_F(ConfigurationStateTest, ReadingCreatesSettingsFromPropertyDefaults) {
    qvtest::LogCapture log;
    // Has to come before the first GetValue, which would create the setting.
    EXPECT_FALSE(state.GetSettings().Find("Orientation"));
    EXPECT_EQ(VariantToString(state.GetValue("Orientation"), false), "[1, 0, 0, 0]");  // the type's default
    auto first = state.EnsureValue("Orientation");
    // Compares pointers, not contents: the second call must return the same object, not an equal
    // one.
    EXPECT_EQ(state.EnsureValue("Orientation"), first);  // the same setting on later reads
    EXPECT_EQ(state.GetValue("Gain").float_value(), 0.5f);
    // Heading declares no default, so it reads as the zero of its float base.
    EXPECT_EQ(state.GetValue("Heading").float_value(), 0.0f);

    // A property without a derivable default gives a present but empty value.
    EXPECT_EQ(state.GetValue("Key").value_case(), Variant::VALUE_NOT_SET);
    // Here the value field is present but has no kind. For an unknown name, as in the next test,
    // the field itself is absent.
    EXPECT_TRUE(state.EnsureValue("Key")->has_value());
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
}

TEST_F(ConfigurationStateTest, ReadingAnUnknownNameWarnsOnlyAtVerbose) {
    {
        // The block ends this capture before the verbose one below starts, so each sees only its
        // own records.
        qvtest::LogCapture log(kLogLevelInfo);
        EXPECT_EQ(state.GetValue("Nothing").value_case(), Variant::VALUE_NOT_SET);
        EXPECT_TRUE(state.GetSettings().Find("Nothing"));  // created empty
        EXPECT_FALSE(state.EnsureValue("Nothing")->has_value());
        EXPECT_TRUE(log.Records().empty()) << log.Dump();
    }
    qvtest::LogCapture log(kLogLevelVerbose);
    // A new name is needed: "Nothing" got its setting above, so reading it again would create
    // nothing and give no warning.
    state.GetValue("Other");
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Configuration setting Other does not exist, creating empty setting"));
    EXPECT_TRUE(log.Records().at(0).raw);
    // The reference leads into the stored setting, so a write through it shows up in the next
    // read.
    state.GetMutableValue("Third").set_int_value(4);
    EXPECT_EQ(state.GetValue("Third").int_value(), 4);
}

// One write and its expected outcome. The stored value is compared as unquoted text, so the kind
// is not checked: integer 12, float 12 and the text "12" all read "12".
struct ClampCase {
    const char* name;
    Variant value;
    const char* stored;
    int errors;  // limit type mismatch records
};

TEST_F(ConfigurationStateTest, SetValueClampsToLimitsAndNeverWraps) {
    Variant list;
    list.mutable_float_list()->add_values(50.0f);
    Variant text;
    text.set_string_value("12");
    // The cases run in order on one state, each overwriting the value before it. Float 12 for
    // Gain, with limits 0 to 10, is stored as 10. Integer 12 for Gain stays 12 and gives two
    // errors, one for each limit. Float 12 for Heading becomes 10, where wrapping would have given
    // 2.
    const ClampCase cases[] = {
        {"Gain", Float(12.0f), "10", 0},
        {"Gain", Float(-1.0f), "0", 0},
        {"Gain", Float(4.5f), "4.5", 0},
        {"Heading", Float(12.0f), "10", 0},  // a wrap handling clamps all the same
        {"Heading", Float(-0.5f), "0", 0},
        {"Count", Int(12), "10", 0},
        {"Count", Int(1), "2", 0},
        {"Gain", Int(12), "12", 2},  // integer against float limits: both limits refuse, stored as is
        {"Count", Float(12.0f), "12", 2},
        {"Gain", list, "[50]", 2},  // lists are never clamped
        {"Gain", text, "12", 2},
        {"Loose", Float(1e9f), "1e+09", 0},  // a simple type without limits
        {"Orientation", Int(5), "5", 0},     // a built-in type carries no limits
        {"Unknown", Float(99.0f), "99", 0},
    };
    for (const ClampCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + VariantToString(c.value, true));
        qvtest::LogCapture log;
        state.SetValue(c.name, c.value);
        EXPECT_EQ(VariantToString(state.GetValue(c.name), false), c.stored);
        // Counts errors only, because writing a new name such as "Unknown" may also give a warning
        // at verbose level.
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), c.errors) << log.Dump();
        if (c.errors == 2) {
            EXPECT_TRUE(log.Has(kLogLevelError,
                                std::string("Lower limit type does not match property type for setting ") + c.name));
            EXPECT_TRUE(log.Has(kLogLevelError,
                                std::string("Upper limit type does not match property type for setting ") + c.name));
        }
    }
}

TEST_F(ConfigurationStateTest, NanIsNotClamped) {
    // Every ordered comparison with NaN is false, so it counts as neither below the lower nor
    // above the upper limit. The Variant overload and the float overload are both checked, since
    // they treat limits differently elsewhere.
    state.SetValue("Gain", Float(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(std::isnan(state.GetValue("Gain").float_value()));
    state.SetValue("Gain", std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(state.GetValue("Gain").float_value()));
}

TEST_F(ConfigurationStateTest, TypedSettersStoreTheirKindAndClampNumbers) {
    qvtest::LogCapture log(kLogLevelInfo);  // new names would add the verbose-only "does not exist" warning
    state.SetValue("Gain", 11.0f);
    EXPECT_EQ(state.GetValue("Gain").float_value(), 10.0f);
    state.SetValue("Count", int64_t{40});
    EXPECT_EQ(state.GetValue("Count").int_value(), 10);
    state.SetValue("Count", int32_t{-3});
    EXPECT_EQ(state.GetValue("Count").int_value(), 2);
    // The number does not fit in 32 signed bits. Narrowed to int32_t it would turn into -294967296
    // and clamp to 2, so the result 10 shows that it is widened first.
    state.SetValue("Count", uint32_t{4000000000u});
    EXPECT_EQ(state.GetValue("Count").int_value(), 10);
    // A limit of another kind reads as 0: float values against integer limits clamp to 0 from above.
    state.SetValue("Count", 5.0f);
    // The kind follows the setter that was called, although the property is declared as integer.
    EXPECT_EQ(state.GetValue("Count").value_case(), Variant::kFloatValue);
    EXPECT_EQ(state.GetValue("Count").float_value(), 0.0f);
    // The float limits of Gain read as 0 here, so 7 becomes 0 without a record. The Variant
    // overload keeps such an integer as it is and logs two errors.
    state.SetValue("Gain", int64_t{7});
    EXPECT_EQ(state.GetValue("Gain").int_value(), 0);

    state.SetValue("Gain", true);
    EXPECT_EQ(state.GetValue("Gain").value_case(), Variant::kBoolValue);  // no type check for typed setters
    // A string literal converts to bool more readily than to std::string, so this also makes sure
    // that literals are stored as text.
    state.SetValue("Name", "text");
    EXPECT_EQ(state.GetValue("Name").string_value(), "text");
    state.SetValue("Name", std::string("other"));
    EXPECT_EQ(state.GetValue("Name").string_value(), "other");
    state.SetValue("Ints", std::vector<int32_t>{1, -2});
    EXPECT_EQ(VariantToString(state.GetValue("Ints"), false), "[1, -2]");
    state.SetValue("Ints", std::vector<int32_t>{3});
    EXPECT_EQ(VariantToString(state.GetValue("Ints"), false), "[3]");  // replaced, not appended
    state.SetValue("Floats", std::vector<float>{0.5f});
    EXPECT_EQ(VariantToString(state.GetValue("Floats"), false), "[0.5]");
    state.SetValue("Texts", std::vector<std::string>{"a", "b"});
    EXPECT_EQ(VariantToString(state.GetValue("Texts"), false), "[a, b]");
    google::protobuf::RepeatedPtrField<std::string> repeated;
    *repeated.Add() = "c";
    // The protobuf list replaces the earlier [a, b] just as a vector does.
    state.SetValue("Texts", repeated);
    EXPECT_EQ(VariantToString(state.GetValue("Texts"), false), "[c]");
    state.SetValue("Bools", std::vector<bool>{true, false});
    EXPECT_EQ(VariantToString(state.GetValue("Bools"), false), "[true, false]");
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
}

TEST_F(ConfigurationStateTest, ClearValueRestoresTheDefaultAndNotifiesOnce) {
    std::vector<std::string> changes;
    state.AddChangeCallback([&changes](const std::string& name) { changes.push_back(name); });
    state.SetValue("Gain", 3.0f);
    // SetValue has notified already; emptying the list leaves only what ClearValue reports.
    changes.clear();
    EXPECT_TRUE(state.ClearValue("Gain"));
    EXPECT_EQ(changes, (std::vector<std::string>{"Gain"}));
    // Must stay before the next read, which creates the setting again from the default 0.5.
    EXPECT_FALSE(state.GetSettings().Find("Gain"));
    EXPECT_EQ(state.GetValue("Gain").float_value(), 0.5f);
    EXPECT_EQ(changes.size(), 1u);  // reading does not notify
    // With no setting to remove, the result is false and the callbacks are not run.
    EXPECT_FALSE(state.ClearValue("NeverSet"));
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(ConfigurationStateTest, CallbacksRunInOrderAndNewOnesWaitForTheNextChange) {
    std::vector<std::string> calls;
    int settingCalls = 0;
    state.AddSettingCallback("Gain", [&settingCalls] { ++settingCalls; });
    EXPECT_EQ(settingCalls, 1);  // called at once when added

    // Adds another callback while callbacks are running. The size check holds only during the very
    // first call, so "late" is added once. It must not run in the pass that is under way, which is
    // why the first change gives two entries and the second gives three, with "late" at the end.
    state.AddChangeCallback([&](const std::string& name) {
        calls.push_back("first:" + name);
        if (calls.size() == 1) {
            state.AddChangeCallback([&calls](const std::string& n) { calls.push_back("late:" + n); });
        }
    });
    state.AddChangeCallback([&calls](const std::string& name) { calls.push_back("second:" + name); });

    state.SetValue("Gain", 1.0f);
    EXPECT_EQ(settingCalls, 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"first:Gain", "second:Gain"}));
    state.SetValue("Other", true);
    EXPECT_EQ(settingCalls, 2);  // setting callbacks hear only their own name
    EXPECT_EQ(calls,
              (std::vector<std::string>{"first:Gain", "second:Gain", "first:Other", "second:Other", "late:Other"}));
}

TEST_F(ConfigurationStateTest, CopiesShareSettingsButNotLaterCreations) {
    state.SetValue("Gain", 2.0f);
    // The copy gets its own collection of settings, but the entries point to the same setting
    // objects.
    ConfigurationState copy = state;
    copy.SetValue("Gain", 3.0f);  // changes the shared setting in place
    EXPECT_EQ(state.GetValue("Gain").float_value(), 3.0f);
    // The name is new, so its setting is created in the copy's collection alone.
    copy.SetValue("OnlyInCopy", 1.0f);
    EXPECT_FALSE(state.GetSettings().Find("OnlyInCopy"));
    // Clearing drops the entry from the copy's collection and leaves the shared object alone, so
    // the original still reads 3 and not the default 0.5.
    copy.ClearValue("Gain");
    EXPECT_TRUE(state.GetSettings().Find("Gain"));
    EXPECT_EQ(state.GetValue("Gain").float_value(), 3.0f);
}

TEST(ConfigurationStateOwnership, ValuesLiveAsLongAsAHolderAndNoLonger) {
    // Weak pointers watch the two objects without keeping them alive; a shared_ptr here would make
    // the final checks fail.
    std::weak_ptr<qv::cfg::ConfigurationSetting> setting;
    std::weak_ptr<qv::cfg::ConfigurationProperty> property;
    {
        // Declared outside the inner block so that the copy outlives the original.
        auto copy = std::make_unique<ConfigurationState>();
        {
            ConfigurationState original;
            auto wrapped = std::make_shared<qv::cfg::ConfigurationProperty>();
            wrapped->mutable_common_property()->set_name("P");
            wrapped->mutable_common_property()->set_type("integer");
            original.GetProperties().Register("P", wrapped);
            property = wrapped;
            original.SetValue("P", int64_t{5});
            // The returned pointer is kept only as a weak one, so the test does not become a
            // holder itself.
            setting = original.EnsureValue("P");
            *copy = original;
        }
        // The original is gone; the copy still holds the shared objects.
        ASSERT_FALSE(setting.expired());
        EXPECT_EQ(copy->GetValue("P").int_value(), 5);
    }
    // Destroying the copy released the last holder. A pointer kept anywhere else, or a cycle
    // between the objects, would show up here.
    EXPECT_TRUE(setting.expired());
    EXPECT_TRUE(property.expired());
}

}  // namespace
