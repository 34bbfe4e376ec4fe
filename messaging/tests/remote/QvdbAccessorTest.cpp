// The device-bridge tool accessor against the stand-in `qvdb`: its command lines, the parsing of the tool's output,
// the choice of a headset, package states, and the mappings it records and removes.
#include <algorithm>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/Wait.h"
#include "messaging/include/QvdbAccessor.h"
#include "messaging/tests/remote/RemoteTestSupport.h"
#include "shared/utils/Process.h"
#include "tools/qvdb-standin/PortRelay.h"
#include "tools/qvdb-standin/testing/StandinTool.h"

using namespace qvtest;
using namespace remotetest;
using qvtest::StandinTool;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// A canned result for one run of the tool. Tests give the two output texts different contents
// because the accessor's messages join them: exit 3 with "out" and "daemon not running" is logged
// as "Error 3 detecting devices:", then "out", then "daemon not running", each on a line of its
// own.
Json::Value Answer(int exitCode, const std::string& out, const std::string& err = "") {
    Json::Value answer;
    answer["exit"] = exitCode;
    answer["stdout"] = out;
    answer["stderr"] = err;
    return answer;
}

Json::Value Devices(std::initializer_list<const char*> serials) {
    Json::Value scenario;
    // Set before the loop so that Devices({}) still carries an empty array; with the appends alone
    // the key would be missing when no serial is given.
    scenario["devices"] = Json::Value(Json::arrayValue);
    for (const char* serial : serials) {
        scenario["devices"].append(serial);
    }
    scenario["relay"] = false;  // these tests map fixed port numbers: no relay may listen on them
    return scenario;
}

// The scenario is taken by value, so the caller's copy stays as it was, and "answers" comes into
// being with the first key. A key is a subcommand such as "ps", or a subcommand with its option:
// "forward --remove" is answered apart from "forward", so a mapping can succeed and its removal
// fail. Giving the same key again replaces the earlier answer.
Json::Value WithAnswer(Json::Value scenario, const std::string& key, const Json::Value& answer) {
    scenario["answers"][key] = answer;
    return scenario;
}

// Calls that remove mappings, in the order the tool saw them.
std::vector<std::string> Removals(const std::vector<std::string>& calls) {
    std::vector<std::string> removals;
    // Mapping calls carry "--no-rebind" and so do not match; copy_if keeps the order of the calls,
    // which the cleanup tests rely on.
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(removals),
                 [](const std::string& call) { return call.find("--remove") != std::string::npos; });
    return removals;
}

}  // namespace

// Each operation runs once, and the recorded calls are compared as one ordered list at the end, so
// an extra call fails the test just as a missing one does.
TEST(QvdbAccessor, CommandLinesPutTheSerialFirstAndPortsAsTcpPorts) {
    StandinTool tool;
    tool.SetScenario(Devices({"HS-01:5555"}));
    // Capturing starts before the accessor exists, so that what its constructor logs is counted
    // too.
    LogCapture log;
    {
        QvdbAccessor accessor("HS-01:5555");
        EXPECT_EQ(accessor.GetToolPath(), StandinTool::ToolDirectory() + "/qvdb");
        EXPECT_EQ(log.CountMentions("qvdb located at " + StandinTool::ToolDirectory() + "/qvdb"), 1);
        EXPECT_TRUE(accessor.IsConfigured());
        EXPECT_TRUE(accessor.IsConnected());
        PackageState state = PackageState::Running;
        // No entry for this package is expected; the call is here for its command line, "ps -j".
        EXPECT_FALSE(accessor.GetPackageState(state, "p", "c"));
        EXPECT_TRUE(accessor.ForwardPort(5000, 6000));
        // A reversal names the headset's port first: local 5001 and remote 6001 become "tcp:6001
        // tcp:5001". Its removal therefore names 6001, while the removal of a forwarding names the
        // local port, 5000.
        EXPECT_TRUE(accessor.ReversePort(5001, 6001));
        EXPECT_TRUE(accessor.UnforwardPort(5000, 6000));
        EXPECT_TRUE(accessor.UnreversePort(5001, 6001));
        EXPECT_EQ(log.CountMentions("Forwarded local port 5000 to remote port 6000"), 1);
        EXPECT_EQ(log.CountMentions("Reversed local port 5001 to remote port 6001"), 1);
        EXPECT_EQ(log.CountMentions("Un-forwarded local port 5000 to 6000"), 1);
        EXPECT_EQ(log.CountMentions("Un-reversed local port 5001 to remote port 6001"), 1);
    }
    {
        // An empty serial means no "-s" option at all. The ports 65535 and 1 are the two ends of
        // the accepted range. This forwarding is not removed by the test, so the accessor's
        // destruction at the end of the block must do it.
        QvdbAccessor anyDevice("");
        std::vector<std::string> devices;
        EXPECT_TRUE(anyDevice.GetConnectedDevices(devices));
        EXPECT_TRUE(anyDevice.ForwardPort(65535, 1));
    }
    // Read only after both blocks have ended, since the destruction of each accessor may call the
    // tool as well.
    EXPECT_THAT(tool.Calls(),
                ElementsAre("-s HS-01:5555 get-state", "-s HS-01:5555 ps -j",
                            "-s HS-01:5555 forward --no-rebind tcp:5000 tcp:6000",
                            "-s HS-01:5555 reverse --no-rebind tcp:6001 tcp:5001",
                            "-s HS-01:5555 forward --remove tcp:5000", "-s HS-01:5555 reverse --remove tcp:6001",
                            "devices", "forward --no-rebind tcp:65535 tcp:1", "forward --remove tcp:65535"))
        << "removed mappings are not removed again at the end; the last forwarding is";
}

// A serial from QV_SERIAL, the tool's output or a caller, and ports from callers, reach the command line only
// when they are plain: no option-like serial, no blank, nothing out of the port range.
TEST(QvdbAccessor, RefusedSerialsAndPortsNeverReachTheTool) {
    StandinTool tool;
    tool.SetScenario(Devices({}));
    const std::string longSerial(65, 'a');
    // One serial for each reason to refuse: a leading dash, a blank, a shell character, 65
    // characters, a line break, and a byte outside ASCII. The colon in the "HS-01:5555" of the
    // test above is accepted.
    for (const std::string& serial : {std::string("-rf"), std::string("a b"), std::string("a;b"), longSerial,
                                      std::string("dev\n-s"), std::string("ser\xff")}) {
        LogCapture log;
        QvdbAccessor accessor(serial);
        PackageState state = PackageState::Running;
        EXPECT_FALSE(accessor.IsConnected()) << serial;
        EXPECT_FALSE(accessor.GetPackageState(state, "p", "c"));
        // The state started as Running, so this shows that a refused call still overwrites the
        // caller's value and leaves no stale state behind.
        EXPECT_EQ(state, PackageState::Unrecognized);
        EXPECT_FALSE(accessor.ForwardPort(5000, 6000));
        EXPECT_FALSE(accessor.ReversePort(5000, 6000));
        EXPECT_FALSE(accessor.UnforwardPort(5000, 6000));
        EXPECT_FALSE(accessor.UnreversePort(5000, 6000));
        EXPECT_EQ(log.CountMentions("Refusing device serial"), 1) << log.Dump();
        // The refusal itself is logged once per accessor; after that each of the six operations
        // above logs that it did not run the tool.
        EXPECT_EQ(log.CountMentions("Not running qvdb for the refused device serial"), 6);
        EXPECT_EQ(log.CountMentions("\n"), 0) << "the serial is logged escaped";
    }
    // The empty serial is accepted, so the refusals below come from the ports alone.
    QvdbAccessor accessor("");
    LogCapture log;
    EXPECT_FALSE(accessor.ForwardPort(0, 6000));
    EXPECT_FALSE(accessor.ForwardPort(5000, 65536));
    // The largest 32-bit value, which would turn into -1 if the port were ever handled as a signed
    // number.
    EXPECT_FALSE(accessor.ReversePort(5000, 0xFFFFFFFFu));
    EXPECT_FALSE(accessor.UnforwardPort(70000, 1));
    EXPECT_FALSE(accessor.UnreversePort(1, 0));
    // Five calls with one bad port each. The bad one is the local port in some and the remote port
    // in others, so both are checked, for removals as well as for new mappings.
    EXPECT_EQ(log.CountMentions("Refusing port"), 5);
    EXPECT_EQ(log.CountMentions("Refusing port 65536 for qvdb: ports are 1 to 65535"), 1);
    // Covers the whole test: neither the refused serials in the loop nor the refused ports led to
    // a run of the tool.
    EXPECT_TRUE(tool.Calls().empty());
}

TEST(QvdbAccessor, DeviceListTakesTheTextBeforeTheFirstTabOfEachLine) {
    StandinTool tool;
    // The heading, the empty line and "no tab" have no tab and are dropped. "A1" and "B2" are
    // taken whatever state follows, even "offline", and with either line ending; "C3" counts
    // although nothing follows its tab and its line is not ended.
    tool.SetScenario(
        WithAnswer(Devices({}), "devices",
                   Answer(0, "List of devices attached\r\nA1\tdevice\r\nB2\toffline\textra\n\nno tab\nC3\t")));
    QvdbAccessor accessor("");
    // The old entry must be gone afterwards: the list is replaced, not added to.
    std::vector<std::string> devices{"stale"};
    EXPECT_TRUE(accessor.GetConnectedDevices(devices));
    EXPECT_THAT(devices, ElementsAre("A1", "B2", "C3"));

    // The vector still holds the three serials from above, so the check for an empty one shows
    // that a failed query clears it too.
    tool.SetScenario(WithAnswer(Devices({}), "devices", Answer(3, "out", "daemon not running")));
    LogCapture log;
    EXPECT_FALSE(accessor.GetConnectedDevices(devices));
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(log.CountMentions("Error 3 detecting devices:\nout\ndaemon not running\n"), 1) << log.Dump();
}

TEST(QvdbAccessor, SelectDeviceTexts) {
    StandinTool tool;
    // A null qvSerial stands for an unset variable and "" for one that is set but empty; both let
    // a single device be chosen. The serial is checked on failure as well: with QV_SERIAL=C and
    // only A and B connected, the selection fails but the serial still comes back as "C".
    struct Case {
        Json::Value scenario;
        const char* qvSerial;
        bool selected;
        std::string serial;
        std::string error;
    } cases[] = {
        {Devices({}), nullptr, false, "", "No Halvorn devices connected."},
        {Devices({"A"}), nullptr, true, "A", ""},
        {Devices({"A"}), "", true, "A", ""},
        {Devices({"A", "B"}), nullptr, false, "",
         "More than one Halvorn device connected.  Specify one with QV_SERIAL=<...> or with --device "
         "<...>:\n\n\tA\n\tB"},
        {Devices({"A", "B"}), "B", true, "B", ""},
        {Devices({"A", "B"}), "C", false, "C", "QV_SERIAL refers to 'C' which is not currently connected"},
        {WithAnswer(Devices({"A"}), "devices", Answer(1, "", "error: no daemon")), nullptr, false, "",
         "Failed to talk to qvdb."},
    };
    for (const Case& c : cases) {
        tool.SetScenario(c.scenario);
        ScopedEnv qvSerial("QV_SERIAL", c.qvSerial ? std::optional<std::string>(c.qvSerial) : std::nullopt);
        // Both texts start with a value that no case expects, so every case proves that both are
        // written, including the empty error on success.
        std::string serial = "before";
        std::string error = "before";
        EXPECT_EQ(QvdbAccessor::SelectDevice(serial, error), c.selected) << c.error;
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(error, c.error);
    }
    // The calls of all the cases are gathered here, as a new scenario does not clear the record.
    for (const std::string& call : tool.Calls()) {
        EXPECT_EQ(call, "devices") << "the device list is asked for without a serial";
    }
}

TEST(QvdbAccessor, PackageStateOfAMatchingEntry) {
    StandinTool tool;
    // The first entry matches only the package and the second only the component; only the third
    // matches both, so Paused is the right answer and Running would mean that half a match was
    // enough.
    const std::string list = R"([{"package":"p","component":"x","state":"Running"},
                                 {"package":"q","component":"c","state":"Running"},
                                 {"package":"p","component":"c","state":"Paused"}])";
    // The result says whether an entry was found, not whether its state is known: "Crashed" gives
    // true together with Unrecognized. In the last case the list does hold a match, but exit code
    // 2 makes the accessor disregard it. A null text in logged means that no message is checked.
    struct Case {
        std::string out;
        int exitCode;
        bool found;
        PackageState state;
        const char* logged;
    } cases[] = {
        {list, 0, true, PackageState::Paused, "Package pc is in state Paused on S1"},
        {R"([{"package":"p","component":"c","state":"NotReady"}])", 0, true, PackageState::NotReady, nullptr},
        {R"([{"package":"p","component":"c","state":"StartNotReg"}])", 0, true, PackageState::StartNotReg, nullptr},
        {R"([{"package":"p","component":"c","state":"OnPause"}])", 0, true, PackageState::OnPause, nullptr},
        {R"([{"package":"p","component":"c","state":"OnStop"}])", 0, true, PackageState::OnStop, nullptr},
        {R"([{"package":"p","component":"c","state":"SigkillSent"}])", 0, true, PackageState::SigkillSent, nullptr},
        {R"([{"package":"p","component":"c","state":"Crashed"}])", 0, true, PackageState::Unrecognized,
         "Unknown package state 'Crashed' for pc"},
        {R"([{"package":"p","component":"other","state":"Running"}])", 0, false, PackageState::Unrecognized, nullptr},
        {"[]", 0, false, PackageState::Unrecognized, nullptr},
        {"not json", 0, false, PackageState::Unrecognized, "failed to parse 'qvdb ps -j' output: "},
        {list, 2, false, PackageState::Unrecognized, "Error 2 checking processes\n"},
    };
    QvdbAccessor accessor("S1");
    for (const Case& c : cases) {
        Json::Value scenario = WithAnswer(Devices({"S1"}), "ps", Answer(c.exitCode, c.out, "e"));
        tool.SetScenario(scenario);
        LogCapture log;
        // Cases without a match expect Unrecognized, so this starting value must be overwritten
        // even when the call returns false.
        PackageState state = PackageState::OnStop;
        EXPECT_EQ(accessor.GetPackageState(state, "p", "c"), c.found) << c.out;
        EXPECT_EQ(state, c.state) << c.out;
        if (c.logged != nullptr) {
            EXPECT_EQ(log.CountMentions(c.logged), 1) << log.Dump();
        }
        // Not even text that is no JSON counts as a changed format; it has a message of its own.
        // This matters beyond the single case, because a changed format is remembered and would
        // make later cases without an entry report Running.
        EXPECT_EQ(log.CountMentions("format of 'qvdb ps -j' changed!"), 0);
    }
}

// Once any list had an unexpected form, a package without an entry is taken to be running, for the rest of the
// process. The whole sequence stays in one test: the flag cannot be cleared.
TEST(QvdbAccessor, UnexpectedProcessListFormatIsRememberedForTheProcess) {
    StandinTool tool;
    QvdbAccessor accessor("S1");
    // Clears the log before each query, so that the counts below belong to that one call and not
    // to the sequence so far.
    const auto stateFor = [&](const std::string& out, PackageState& state, LogCapture& log) {
        tool.SetScenario(WithAnswer(Devices({"S1"}), "ps", Answer(0, out)));
        log.Clear();
        return accessor.GetPackageState(state, "p", "c");
    };
    LogCapture log(kLogLevelWarning);
    PackageState state = PackageState::Paused;
    // Has to come first: only while no unexpected form has been seen does an empty list mean that
    // the package is not there.
    EXPECT_FALSE(stateFor("[]", state, log));
    EXPECT_EQ(state, PackageState::Unrecognized);
    EXPECT_TRUE(log.Records().empty());

    // Valid JSON, but an object where a list is expected. This sets the flag, and the call now
    // returns true with Running.
    EXPECT_TRUE(stateFor("{}", state, log));
    EXPECT_EQ(state, PackageState::Running);
    EXPECT_EQ(log.CountMentions("format of 'qvdb ps -j' changed!"), 1);
    EXPECT_EQ(log.CountMentions("Assuming package p is (still) running"), 1);

    EXPECT_TRUE(stateFor("{}", state, log));
    EXPECT_EQ(log.CountMentions("format of 'qvdb ps -j' changed!"), 0) << "the format error is logged once";
    EXPECT_EQ(log.CountMentions("Assuming package p is (still) running"), 1);

    EXPECT_TRUE(stateFor("[]", state, log));
    EXPECT_EQ(state, PackageState::Running) << "an empty list now means running too";

    // Elements without the three strings are skipped, each logged; a later match still counts.
    EXPECT_TRUE(stateFor(R"([{"package":"p"}, 7, {"package":"p","component":"c","state":"OnPause"}])", state, log));
    EXPECT_EQ(state, PackageState::OnPause);
    // One message for the object that lacks two strings and one for the number 7. Unlike the
    // message for a list of the wrong form, these are logged although the format error was already
    // reported.
    EXPECT_EQ(log.CountMentions("format of 'qvdb ps -j' changed!"), 2);
}

TEST(QvdbAccessor, IsConnectedWantsTheWordDevice) {
    StandinTool tool;
    QvdbAccessor accessor("S1");
    // The line break after the word does not matter.
    tool.SetScenario(WithAnswer(Devices({"S1"}), "get-state", Answer(0, "device\n")));
    EXPECT_TRUE(accessor.IsConnected());
    {
        tool.SetScenario(WithAnswer(Devices({"S1"}), "get-state", Answer(0, "offline\n", "warn: ")));
        LogCapture log;
        EXPECT_FALSE(accessor.IsConnected());
        // The tool's error output comes before its standard output here, the other way round from
        // the messages of the mapping operations.
        EXPECT_EQ(log.CountMentions("Unexpected device state: warn: offline\n"), 1) << log.Dump();
    }
    {
        // The output has the right word, but the exit code decides first, so the device does not
        // count as connected.
        tool.SetScenario(WithAnswer(Devices({"S1"}), "get-state", Answer(1, "device", "error: device unauthorized")));
        LogCapture log(kLogLevelInfo);
        EXPECT_FALSE(accessor.IsConnected());
        EXPECT_TRUE(log.Records().empty()) << "a failed state query logs nothing";
    }
}

TEST(QvdbAccessor, FailedMappingsAreLoggedAndNotRecorded) {
    StandinTool tool;
    Json::Value scenario = Devices({"S1"});
    // Four different exit codes, so that each message below can be traced to the one operation
    // that caused it.
    scenario["answers"]["forward"] = Answer(1, "o", "error: cannot bind");
    scenario["answers"]["reverse"] = Answer(2, "o", "error: closed");
    scenario["answers"]["forward --remove"] = Answer(3, "o", "error: listener 'tcp:5' not found");
    scenario["answers"]["reverse --remove"] = Answer(4, "o", "error: no reverse");
    tool.SetScenario(scenario);
    {
        QvdbAccessor accessor("S1");
        LogCapture log;
        EXPECT_FALSE(accessor.ForwardPort(5, 6));
        EXPECT_FALSE(accessor.ReversePort(7, 8));
        // The forwarding was never recorded, yet the tool is still asked to remove it: an explicit
        // removal does not depend on the accessor's own record.
        EXPECT_FALSE(accessor.UnforwardPort(5, 6));
        EXPECT_FALSE(accessor.UnreversePort(7, 8));
        EXPECT_EQ(log.CountMentions("Error 1 forwarding port 5 to 6:\no\nerror: cannot bind\n"), 1) << log.Dump();
        EXPECT_EQ(log.CountMentions("Error 2 reversing port 7 to 8:\no\nerror: closed\n"), 1);
        EXPECT_EQ(log.CountMentions("Error 3 un-forwarding port 5:\no\nerror: listener 'tcp:5' not found\n"), 1);
        // Names the remote port, 8, since that is the port by which the tool knows a reversal.
        EXPECT_EQ(log.CountMentions("Error 4 un-reversing port 8\no\nerror: no reverse\n"), 1);
        EXPECT_TRUE(accessor.CleanupPorts(true)) << "nothing was recorded";
    }
    // One call for each of the four operations; neither CleanupPorts nor the accessor's
    // destruction added another.
    EXPECT_EQ(tool.Calls().size(), 4u) << "nothing is removed at the end";
}

// The accessor's destruction removes forwardings first and reversals after them, each with the tool; with
// stop-on-failure a forwarding that could not be removed leaves the reversals mapped but no longer recorded.
TEST(QvdbAccessor, CleanupRemovesForwardingsThenReversals) {
    StandinTool tool;
    tool.SetScenario(Devices({"S1"}));
    {
        // Declared before the accessor and so destroyed after it: it is still capturing while the
        // destructor removes the mappings.
        LogCapture log;
        QvdbAccessor accessor("S1");
        ASSERT_TRUE(accessor.ForwardPort(5000, 6000));
        ASSERT_TRUE(accessor.ForwardPort(5001, 6001));
        ASSERT_TRUE(accessor.ReversePort(5002, 6002));
        ASSERT_TRUE(accessor.ReversePort(5003, 6003));
    }
    const std::vector<std::string> removals = Removals(tool.Calls());
    ASSERT_EQ(removals.size(), 4u);
    // Only the order of the two kinds is promised. Within a kind the mappings may be removed in
    // any order, so each half is compared without regard to order.
    EXPECT_THAT(std::vector<std::string>(removals.begin(), removals.begin() + 2),
                UnorderedElementsAre("-s S1 forward --remove tcp:5000", "-s S1 forward --remove tcp:5001"));
    EXPECT_THAT(std::vector<std::string>(removals.begin() + 2, removals.end()),
                UnorderedElementsAre("-s S1 reverse --remove tcp:6002", "-s S1 reverse --remove tcp:6003"));
    EXPECT_FALSE(tool.HoldsMapping("forward", 5000));
    EXPECT_FALSE(tool.HoldsMapping("reverse", 6003));
}

TEST(QvdbAccessor, CleanupWithStopOnFailureLeavesReversalsUnrecorded) {
    StandinTool tool;
    Json::Value scenario = Devices({"S1"});
    // A failure followed by a success. Only the failure is met in this test, because the second
    // cleanup finds nothing recorded and does not run the tool.
    scenario["answers"]["forward --remove"] = Json::Value(Json::arrayValue);
    scenario["answers"]["forward --remove"].append(Answer(1, "", "error: listener 'tcp:5000' not found"));
    scenario["answers"]["forward --remove"].append(Answer(0, ""));
    tool.SetScenario(scenario);
    QvdbAccessor accessor("S1");
    ASSERT_TRUE(accessor.ForwardPort(5000, 6000));
    ASSERT_TRUE(accessor.ReversePort(5002, 6002));
    LogCapture log;
    // Stops at the forwarding that could not be removed, so the reversal is never tried.
    EXPECT_FALSE(accessor.CleanupPorts(true));
    EXPECT_EQ(log.CountMentions("Error 1 removing forwarded port 5000:\n\nerror: listener 'tcp:5000' not found\n"), 1)
        << log.Dump();
    EXPECT_THAT(Removals(tool.Calls()), ElementsAre("-s S1 forward --remove tcp:5000"));
    EXPECT_TRUE(tool.HoldsMapping("reverse", 6002)) << "still mapped on the headset";
    EXPECT_TRUE(accessor.CleanupPorts(true)) << "and no longer recorded";
    // Still the single removal from the first cleanup: the second one returned true without
    // running the tool.
    EXPECT_EQ(Removals(tool.Calls()).size(), 1u);

    // Without stop-on-failure the reversals are removed after a failed forwarding removal.
    tool.SetScenario(WithAnswer(Devices({"S1"}), "forward --remove", Answer(1, "", "gone")));
    // Fresh mappings are needed, since the cleanup above left nothing recorded.
    ASSERT_TRUE(accessor.ForwardPort(5004, 6004));
    ASSERT_TRUE(accessor.ReversePort(5005, 6005));
    log.Clear();
    // The result is still false although the reversal is removed: one failure is enough, even when
    // the cleanup goes on past it.
    EXPECT_FALSE(accessor.CleanupPorts(false));
    EXPECT_EQ(log.CountMentions("Removed reversed port 6005"), 1) << log.Dump();
    // The record of calls goes back to the start of the test, so the removal of port 5000 from the
    // first part is listed again.
    EXPECT_THAT(Removals(tool.Calls()),
                ElementsAre("-s S1 forward --remove tcp:5000", "-s S1 forward --remove tcp:5004",
                            "-s S1 reverse --remove tcp:6005"));
}

TEST(QvdbAccessor, ReversalRemovalFailureIsReported) {
    StandinTool tool;
    // Only the removal has a canned failure, so the mapping itself still succeeds and is recorded.
    tool.SetScenario(WithAnswer(Devices({"S1"}), "reverse --remove", Answer(5, "", "closed")));
    QvdbAccessor accessor("S1");
    ASSERT_TRUE(accessor.ReversePort(5002, 6002));
    LogCapture log;
    EXPECT_FALSE(accessor.CleanupPorts(true));
    EXPECT_EQ(log.CountMentions("Error 5 removing reversed port mapping to 6002:\n\nclosed\n"), 1) << log.Dump();
}

// Without `qvdb` on PATH the accessor says how to set the tool up; the port operations log that the tool could not
// run; the device list lets the failure through to its caller.
TEST(QvdbStandin, HelpGoesToStandardOutputWithoutAStateDirectory) {
    for (const char* help : {"-h", "--help"}) {
        // Runs the tool directly, with no StandinTool object in this test to set up a state for
        // it.
        const ProcessResult result =
            ProcessFactory({StandinTool::ToolDirectory() + "/qvdb", help}).CaptureOutput().Run();
        EXPECT_EQ(result.code, 0) << help;
        // A search from the end that may only match at position 0, which makes it a test for how
        // the text starts.
        EXPECT_EQ(result.stdoutText.rfind("usage: qvdb", 0), 0u) << help;
    }
    const ProcessResult wrong =
        ProcessFactory({StandinTool::ToolDirectory() + "/qvdb", "--bogus"}).CaptureOutput().Run();
    // Any failure code will do; the exact value is not fixed here.
    EXPECT_NE(wrong.code, 0);
}

TEST(QvdbAccessor, ToolMissingFromPath) {
    StandinTool tool;  // holds its relays; PATH below does not lead to it
    const std::string empty = tool.StateDir();
    // Neither entry leads to the tool: one is a relative directory, the other the state directory,
    // which holds no qvdb.
    ScopedEnv path("PATH", "relative:" + empty);
    LogCapture log;
    QvdbAccessor accessor("S1");
    // With nothing found, the path falls back to the bare name.
    EXPECT_EQ(accessor.GetToolPath(), "qvdb");
    EXPECT_FALSE(accessor.IsConfigured());
    EXPECT_EQ(log.CountMentions("Failed to locate 'qvdb': please run 'qvsdk-env.sh'"), 1) << log.Dump();
    EXPECT_FALSE(accessor.ForwardPort(5000, 6000));
    EXPECT_FALSE(accessor.IsConnected());
    PackageState state = PackageState::Running;
    EXPECT_FALSE(accessor.GetPackageState(state, "p", "c"));
    // One each for ForwardPort, IsConnected and GetPackageState, which turn the failure into a
    // false result. The two device queries below throw instead, so their callers must be ready for
    // a ProcessException.
    EXPECT_EQ(log.CountMentions("Failed to run qvdb: 'qvdb' was not found on PATH"), 3);
    std::vector<std::string> devices;
    EXPECT_THROW(accessor.GetConnectedDevices(devices), ProcessException);
    std::string serial;
    std::string error;
    EXPECT_THROW(QvdbAccessor::SelectDevice(serial, error), ProcessException);
    EXPECT_TRUE(tool.Calls().empty());
}

// With relays on, a forwarding really carries a connection to the headset port's loopback stand-in, and removing
// it stops the relay.
TEST(QvdbAccessor, ForwardingRelaysUntilRemoved) {
    StandinTool tool;
    // Built by hand because Devices() turns relays off, and this test needs a real one.
    Json::Value scenario;
    scenario["devices"].append("S1");
    tool.SetScenario(scenario);
    ScriptedSocketServer headset(ReplyInTurn({"back"}));
    const LoopbackSocket held(false);  // the tool's listener binds it
    const auto local = static_cast<uint32_t>(held.Port());
    QvdbAccessor accessor("S1");
    ASSERT_TRUE(accessor.ForwardPort(local, static_cast<uint32_t>(headset.Port())));
    const std::vector<int> relays = tool.RelayPids();
    // The relay's process id is read now because the list is empty once the forwarding is removed,
    // and the last check needs it.
    ASSERT_EQ(relays.size(), 1u);
    {
        zmq::context_t context;
        zmq::socket_t client(context, zmq::socket_type::req);
        // Without this, destroying the context could wait for a message that was never delivered,
        // and a broken relay would hang the test.
        client.set(zmq::sockopt::linger, 0);
        // Thirty seconds, in milliseconds. When they run out, recv returns nothing and the
        // assertion fails instead of waiting forever.
        client.set(zmq::sockopt::rcvtimeo, 30000);
        client.connect("tcp://127.0.0.1:" + std::to_string(local));
        client.send(zmq::str_buffer("through"), zmq::send_flags::none);
        zmq::message_t reply;
        ASSERT_TRUE(client.recv(reply));
        EXPECT_EQ(reply.to_string(), "back");
        // The reply alone could come from any server on that port; this shows that the request
        // reached the headset's side unchanged.
        EXPECT_THAT(headset.Frames(), ElementsAre("through"));
    }
    ASSERT_TRUE(accessor.UnforwardPort(local, static_cast<uint32_t>(headset.Port())));
    EXPECT_TRUE(tool.RelayPids().empty());
    // The relay leaves the tool's list at once, but its process may take a moment longer to end,
    // so its going is waited for, up to ten seconds.
    EXPECT_TRUE(WaitFor([&] { return !qvdb_standin::IsRelay(relays[0]); }, std::chrono::seconds(10)));
}
