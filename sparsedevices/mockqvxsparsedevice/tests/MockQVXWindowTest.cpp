// The program with its device window (-r) on a virtual display of its own, against the stand-in server: the
// window and its title, keys and clicks typed into it reaching the key/mouse device as requests, Escape closing
// the program, and so a window destroyed from outside.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "graphicshelpers/graphicshelper/testing/WindowTestSupport.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/Wait.h"
#include "sparsedevices/mockqvxsparsedevice/testing/WindowedProgram.h"

namespace {

using qvtest::ProgramRunner;
using qvtest::RunTool;
using qvtest::WindowedProgramOptions;
using qvtest::WriteHomeFile;

constexpr int kStartMs = qvtest::kProgramStartMs;
constexpr int kEndMs = qvtest::kProgramEndMs;

const char kOneDevice[] = R"({
  "ApplicationName": "TestApp",
  "ApplicationLabel": "Test App",
  "Manifests": [
    {"ManifestType": "SparseDevice", "DeviceName": "GenericA", "DeviceType": "Generic", "UpdateHertz": 30}
  ]
})";

// xdotool with the arguments.
void Xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    RunTool(command);
}

class WindowTest : public qvtest::WindowedProgramTest {
protected:
    void SetUp() override {
        WindowedProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Xdotool({"windowfocus", "--sync", window_});
    }

    ProgramRunner::Options ProgramOptions() override {
        return WindowedProgramOptions(MOCKQVX_TEST_HOST_PATH, Manifest());
    }

    // The manifest the program runs with: one plain device.
    virtual std::string Manifest() { return WriteHomeFile("window-manifest.json", kOneDevice); }

    // Waits until the stand-in key/mouse device recorded an input of the type that matches.
    bool WaitForInput(const std::string& type, const std::function<bool(const Json::Value&)>& match, Json::Value* found,
                      int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const Json::Value inputs = server_->CommandJson("inputs");
            for (const Json::Value& input : inputs) {
                if (input["type"] == type && match(input["fields"])) {
                    *found = input["fields"];
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The program ended as after Escape: with its exit code once the devices ran, its device and the application
    // unregistered.
    void ExpectEndedAsAfterEscape() {
        ASSERT_TRUE(program_->Wait(kEndMs)) << program_->Output();
        EXPECT_EQ(program_->ExitCode(), 1) << program_->Output();
        using qvtest::DovliteFixture;
        EXPECT_EQ(server_->CountTrace(DovliteFixture::Received("qv.dov.UnregisterSparseDevice")), 1u)
            << program_->Output();
        EXPECT_EQ(server_->CountTrace(DovliteFixture::Received("qv.dov.UnregisterDeviceApplication")), 1u)
            << program_->Output();
    }

    size_t CountSendWarnings() const {
        const std::string output = program_->Output();
        size_t count = 0;
        for (size_t at = output.find("Failed to send"); at != std::string::npos;
             at = output.find("Failed to send", at + 1)) {
            ++count;
        }
        return count;
    }
};

TEST_F(WindowTest, KeysReachTheKeyMouseDeviceAsTheExactRequests) {
    Xdotool({"keydown", "shift", "key", "a", "keyup", "shift"});
    // Every key state the device received, in order, whatever passes the events fell into.
    const std::vector<std::string> expected = {"KeyCode_Left_Shift pressed shift=0", "KeyCode_ASCII_65 pressed shift=1",
                                               "KeyCode_ASCII_65 released shift=1",
                                               "KeyCode_Left_Shift released shift=1"};
    std::vector<std::string> states;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (states.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        states.clear();
        for (const Json::Value& input : server_->CommandJson("inputs")) {
            if (input["type"] != "qv.sd.KeyInput")
                continue;
            for (const Json::Value& state : input["fields"]["state"]) {
                const Json::Value& mods = state["key_mod"];
                EXPECT_FALSE(mods["mod_ctrl"].asBool() || mods["mod_alt"].asBool() || mods["mod_super"].asBool());
                states.push_back(state["key_code"].asString() + (state["pressed"].asBool() ? " pressed" : " released") +
                                 " shift=" + (mods["mod_shift"].asBool() ? "1" : "0"));
            }
        }
    }
    EXPECT_EQ(states, expected) << program_->Output();
}

TEST_F(WindowTest, ClicksAndMovesReachTheKeyMouseDeviceWithTheButtonsModifiers) {
    // A shift-click reaches the device with shift; a later move alone carries no modifier, at the cursor
    // position as a fraction of the window size.
    Xdotool({"mousemove", "--window", window_, "320", "120", "keydown", "shift", "click", "1", "keyup", "shift"});
    Json::Value fields;
    ASSERT_TRUE(WaitForInput(
        "qv.sd.MouseButtonInput", [](const Json::Value&) { return true; }, &fields))
        << server_->CommandJson("inputs").toStyledString() << program_->Output();
    EXPECT_EQ(fields["state"][0]["button"], "MouseButton_1") << fields.toStyledString();
    EXPECT_EQ(fields["state"][0]["pressed"], true);
    EXPECT_EQ(fields["state"][0]["key_mod"]["mod_shift"], true);
    // The release (with shift still held) reached the device too, so the next move falls into a later pass than
    // the button's: a move forwarded in the pass of a button carries that button's modifiers.
    ASSERT_TRUE(WaitForInput(
        "qv.sd.MouseButtonInput",
        [](const Json::Value& f) {
            for (const Json::Value& state : f["state"]) {
                if (!state["pressed"].asBool())
                    return true;
            }
            return false;
        },
        &fields))
        << server_->CommandJson("inputs").toStyledString();
    Xdotool({"mousemove", "--window", window_, "480", "240"});
    // The window is 1280 by 480: a position of 480, 240 is 0.375, 0.5 of it.
    ASSERT_TRUE(WaitForInput(
        "qv.sd.MouseMoveInput", [](const Json::Value& f) { return std::abs(f["pos_x"].asDouble() - 0.375) < 0.01; },
        &fields))
        << server_->CommandJson("inputs").toStyledString();
    EXPECT_NEAR(fields["pos_y"].asDouble(), 0.5, 0.01);
    EXPECT_EQ(fields["key_mod"]["mod_shift"], false);
}

TEST_F(WindowTest, AReplyThatTimesOutDoesNotEndInputForwarding) {
    ASSERT_EQ(server_->Command("fault -n 1 qv.sd.KeyInput delay 400").rfind("error", 0), std::string::npos);
    Xdotool({"key", "a"});
    ASSERT_TRUE(
        program_->WaitForOutput("Failed to send key input command message to PeripheralKeyMouseSparseDevice", 10000))
        << program_->Output();
    // Later requests of every kind reach the device again.
    const auto keyIs = [](const std::string& code) {
        return [code](const Json::Value& f) { return f["state"][0]["key_code"] == code; };
    };
    Json::Value fields;
    Xdotool({"key", "b"});
    ASSERT_TRUE(WaitForInput("qv.sd.KeyInput", keyIs("KeyCode_ASCII_66"), &fields)) << program_->Output();
    Xdotool({"mousemove", "--window", window_, "320", "120", "click", "1"});
    ASSERT_TRUE(WaitForInput(
        "qv.sd.MouseButtonInput", [](const Json::Value&) { return true; }, &fields))
        << program_->Output();
    // And they are answered again. A reply may take longer than the program's 100 ms on a loaded machine (a warning
    // then, as for the delayed one), so keys are typed until one is answered: it reached the device and no warning
    // followed it for a second. A program that stopped reading replies after the time-out warns for every one.
    bool answered = false;
    for (char letter = 'c'; letter <= 'l' && !answered; ++letter) {
        const size_t warnings = CountSendWarnings();
        Xdotool({"key", std::string(1, letter)});
        const std::string code = "KeyCode_ASCII_" + std::to_string(letter - 'a' + 'A');
        ASSERT_TRUE(WaitForInput("qv.sd.KeyInput", keyIs(code), &fields)) << code << "\n" << program_->Output();
        answered = qvtest::StaysTrueFor([&] { return CountSendWarnings() == warnings; }, std::chrono::seconds(1));
    }
    EXPECT_TRUE(answered) << "no key answered after the time-out\n" << program_->Output();
}

TEST_F(WindowTest, EscapeClosesTheWindowAndEndsTheProgramWithoutAKeyRequest) {
    Xdotool({"key", "Escape"});
    ASSERT_NO_FATAL_FAILURE(ExpectEndedAsAfterEscape());
    const Json::Value inputs = server_->CommandJson("inputs");
    for (const Json::Value& input : inputs)
        EXPECT_NE(input["type"], "qv.sd.KeyInput") << inputs.toStyledString();
}

TEST_F(WindowTest, AWindowDestroyedFromOutsideEndsTheProgramAsEscapeDoes) {
    Xdotool({"windowclose", window_});
    ASSERT_NO_FATAL_FAILURE(ExpectEndedAsAfterEscape());
    EXPECT_EQ(program_->Output().find("X Error"), std::string::npos) << program_->Output();
}

// The graphics view device with the window: its render context is made from the window's, and without a render
// device the program starts no device at all.
class GraphicsWindowTest : public qvtest::ServerAndDisplayTest {
protected:
    void SetUp() override {
        ServerAndDisplayTest::SetUp();
        manifest_ = WriteHomeFile("graphics-manifest.json", qvtest::GraphicsViewManifest("GraphicsApp", 60));
    }

    ProgramRunner::Options Options(const std::vector<std::string>& environment) const {
        return WindowedProgramOptions(MOCKQVX_TEST_HOST_PATH, manifest_, environment);
    }

    bool Registered(const std::string& name) {
        for (const Json::Value& device : server_->CommandJson("devices")) {
            if (device["name"] == name)
                return true;
        }
        return false;
    }

    std::string manifest_;
};

TEST_F(GraphicsWindowTest, GraphicsViewDeviceRunsBesideTheWindow) {
    std::string window;
    std::string error;
    const auto program = qvtest::StartWindowedProgram(Options({}), &window, &error);
    ASSERT_TRUE(program) << error;
    EXPECT_TRUE(Registered("GraphicsViewSparseDevice"));
    ASSERT_TRUE(qvtest::QuitProgram(*program)) << program->Output();
    EXPECT_EQ(program->ExitCode(), 1) << program->Output();
    EXPECT_EQ(program->Output().find("Failed to"), std::string::npos) << program->Output();
}

TEST_F(GraphicsWindowTest, WithoutARenderDeviceNoDeviceStarts) {
    ProgramRunner program = ProgramRunner::RunToEnd(Options({"MOCKQVX_TEST_NO_RENDER_DEVICE=1"}), kStartMs + kEndMs);
    EXPECT_EQ(program.ExitCode(), 0) << program.Output();
    EXPECT_NE(program.Output().find("Failed to create render device"), std::string::npos) << program.Output();
    EXPECT_EQ(program.Output().find("Enter Command"), std::string::npos) << program.Output();
    EXPECT_FALSE(Registered("GraphicsViewSparseDevice"));
}

}  // namespace

// The program's default manifest, whose input-controller device gets the overlay's input panel. The overlay's
// layout is fixed (default font and style): below the head-pose panel, the "Input" header sits at y 111..130, the
// "Connected" box at 157..176, and the collapsed "Buttons" header at 260..279, with the buttons below it once open.
class InputPanelTest : public WindowTest {
protected:
    static constexpr int kHeaderX = 150;
    static constexpr int kHeadposeHeaderY = 17;
    static constexpr int kInputHeaderY = 120;
    static constexpr int kConnectedY = 166;
    static constexpr int kButtonsHeaderY = 270;
    static constexpr int kBumperY = 317;  // App 283..303, Bumper 307..327, HomeTap 331..351, Move 355..375
    // The head-pose panel's position row (its first field, "Right", spans x 8..69, the second, "Up", 73..133), and
    // a pixel of each field's background, away from its text.
    static constexpr int kHeadposePositionY = 57;
    static constexpr int kRightFieldX = 38;
    static constexpr int kRightFieldBackgroundX = 11;
    static constexpr int kUpFieldBackgroundX = 76;

    std::string Manifest() override { return DEFAULT_MANIFEST_PATH; }

    std::string Sdctl(const std::string& arguments) {
        std::vector<std::string> command = {SDCTL_PATH, "--server", server_->Addresses().address};
        std::istringstream words(arguments);
        for (std::string word; words >> word;)
            command.push_back(word);
        return RunTool(command).output;
    }

    // Waits until the control client reads the expected field value.
    bool WaitForField(const std::string& request, const std::string& field, const std::string& expected) {
        const std::string line = field + ": " + expected;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Sdctl(request).find(line) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The number after "field: " in a reply's text (NaN without one).
    static double Number(const std::string& text, const std::string& field) {
        std::smatch match;
        if (!std::regex_search(text, match, std::regex("\\b" + field + ": (\\S+)")))
            return std::nan("");
        return std::strtod(match[1].str().c_str(), nullptr);
    }

    void Click(int x, int y) {
        Xdotool({"mousemove", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"});
    }

    // The colour of one pixel of a new screenshot of the window, as ImageMagick names it ("" without one).
    std::string ShotPixel(int x, int y) {
        qvtest::Screenshot(window_, shot_);
        return Pixel(shot_, x, y);
    }

    struct PanelPixels {
        bool shown = false;
        std::string headpose, input, connected;
    };

    // The window may not have drawn the panel yet when the device answers: screenshots are taken until it shows (60 s
    // ceiling). A window not drawn yet is one colour: the header rows alone match there, the "Connected" box must
    // differ.
    PanelPixels WaitForInputPanel() {
        PanelPixels panel;
        panel.shown = qvtest::WaitFor(
            [&] {
                qvtest::Screenshot(window_, shot_);
                panel.headpose = Pixel(shot_, kHeaderX, kHeadposeHeaderY);
                panel.input = Pixel(shot_, kHeaderX, kInputHeaderY);
                panel.connected = Pixel(shot_, kHeaderX, kConnectedY);
                return !panel.headpose.empty() && panel.input == panel.headpose && panel.connected != panel.headpose;
            },
            std::chrono::seconds(60));
        return panel;
    }

    // Where screenshots go: the overlay test's stays beside the build for a look after a failure; tests that only
    // wait for a drawing take theirs in a folder of their own (another test program may be writing the first).
    std::string shot_ = MOCKQVX_SCREENSHOT_PATH;
    qvtest::TempDir temp_;

    // The colour of one pixel of a screenshot, as ImageMagick names it.
    static std::string Pixel(const std::string& image, int x, int y) {
        return RunTool({"convert", image, "-format", "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]",
                        "info:"})
            .output;
    }
};

TEST_F(InputPanelTest, TheOverlayShowsTheInputPanelBelowTheHeadposePanel) {
    // Wait until the devices run (the panel is drawn only for an input device that runs).
    ASSERT_TRUE(WaitForField("input get-connected 0", "connected", "true")) << program_->Output();
    const PanelPixels panel = WaitForInputPanel();
    ASSERT_FALSE(panel.headpose.empty()) << "no screenshot at " << MOCKQVX_SCREENSHOT_PATH;
    // A second collapsing header, coloured as the first, where the input panel begins, and the box below it.
    EXPECT_TRUE(panel.shown) << "no input panel in " << MOCKQVX_SCREENSHOT_PATH << ": head-pose header "
                             << panel.headpose << ", at y " << kInputHeaderY << " " << panel.input << ", at y "
                             << kConnectedY << " " << panel.connected;
}

TEST_F(InputPanelTest, ConnectedBoxAndButtonsReachTheDevice) {
    ASSERT_TRUE(WaitForField("input get-connected 0", "connected", "true")) << program_->Output();
    // A click lands on what the window last drew: the panel first, then the buttons below their opened header.
    shot_ = temp_.Path() + "panel.png";
    ASSERT_TRUE(WaitForInputPanel().shown) << "no input panel in " << shot_;
    Click(17, kConnectedY);
    EXPECT_TRUE(WaitForField("input get-connected 0", "connected", "false")) << program_->Output();
    EXPECT_TRUE(WaitForField("input get-connected 1", "connected", "true"));
    Click(17, kConnectedY);
    EXPECT_TRUE(WaitForField("input get-connected 0", "connected", "true"));

    // Open the buttons, hold "Bumper" down: controller 0's button 3 is pressed until the mouse button goes up.
    const std::string closed = ShotPixel(40, kBumperY);
    ASSERT_FALSE(closed.empty()) << "no screenshot at " << shot_;
    Click(kHeaderX, kButtonsHeaderY);
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            const std::string now = ShotPixel(40, kBumperY);
            return !now.empty() && now != closed;
        },
        std::chrono::seconds(60)))
        << "no Bumper button in " << shot_ << " (" << closed << " before the header opened)";
    Xdotool({"mousemove", "--window", window_, "40", std::to_string(kBumperY), "mousedown", "1"});
    EXPECT_TRUE(WaitForField("input get-button 0 3", "pressed", "true")) << program_->Output();
    EXPECT_EQ(Sdctl("input get-button 0 2").find("pressed: true"), std::string::npos);
    Xdotool({"mouseup", "1"});
    EXPECT_TRUE(WaitForField("input get-button 0 3", "pressed", "false"));
}

TEST_F(InputPanelTest, TheHeadposePanelFollowsTheDeviceAndANudgeMovesOnlyWhatItEdits) {
    ASSERT_TRUE(WaitForField("input get-connected 0", "connected", "true")) << program_->Output();
    shot_ = temp_.Path() + "panel.png";
    ASSERT_TRUE(WaitForInputPanel().shown) << "no input panel in " << shot_;
    // The control client places and turns the head after the program has started, as run.sh does.
    Sdctl("head set-pos 0.5 1.6 -2");
    Sdctl("head set-orient 0 0.7071068 0 0.7071068");
    ASSERT_TRUE(WaitForField("head get-pos", "y", "1.6")) << program_->Output();

    // A drag of the panel's "Right" field by a few pixels (in steps, past the drag threshold) moves the head along x.
    // The overlay reads the pointer once per frame, where it is then: a press, moves and a release that all come
    // before the next frame are one click where the pointer ended, which drags nothing. So each step waits until the
    // window has drawn it: the pointer over the field (it turns the hovered colour, unlike its neighbour), the button
    // down (the active colour), each move (the head moves on).
    const std::string plain = ShotPixel(kUpFieldBackgroundX, kHeadposePositionY);
    ASSERT_FALSE(plain.empty()) << "no screenshot at " << shot_;
    std::string shown;
    const auto fieldShows = [&](const std::function<bool(const std::string&)>& colour) {
        return qvtest::WaitFor([&] {
            shown = ShotPixel(kRightFieldBackgroundX, kHeadposePositionY);
            return !shown.empty() && colour(shown);
        });
    };
    Xdotool({"mousemove", "--window", window_, std::to_string(kRightFieldX), std::to_string(kHeadposePositionY)});
    ASSERT_TRUE(fieldShows([&](const std::string& colour) { return colour != plain; }))
        << "the field was not drawn hovered: " << shown << " as " << plain;
    const std::string hovered = shown;
    Xdotool({"mousedown", "1"});
    ASSERT_TRUE(fieldShows([&](const std::string& colour) { return colour != hovered; }))
        << "the field was not drawn active: " << shown << " as when hovered";
    std::string position = Sdctl("head get-pos");
    for (int step = 0; step < 3; ++step) {
        const double before = Number(position, "x");
        const auto movedOn = [&] {
            position = Sdctl("head get-pos");
            return Number(position, "x") > before;
        };
        Xdotool({"mousemove_relative", "4", "0"});
        ASSERT_TRUE(qvtest::WaitFor(movedOn)) << "step " << step << ": " << position;
    }
    Xdotool({"mouseup", "1"});
    EXPECT_GT(Number(position, "x"), 0.5) << position;
    // The other axes and the orientation stay what the control client set.
    EXPECT_NEAR(Number(position, "y"), 1.6, 1e-4) << position;
    EXPECT_NEAR(Number(position, "z"), -2.0, 1e-4) << position;
    const std::string orientation = Sdctl("head get-orient");
    EXPECT_NEAR(Number(orientation, "y"), 0.7071068, 1e-3) << orientation;
    EXPECT_NEAR(Number(orientation, "w"), 0.7071068, 1e-3) << orientation;
}
