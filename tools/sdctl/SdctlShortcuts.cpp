/*
 * Turns the words of a command line into a ShortcutRequest, made of a device type, the full name
 * of a protobuf message and that message's fields in text format. Each Make function handles one
 * family of commands: it picks a branch by the verb and the word count, has the helpers in words
 * check the arguments and rewrite them, then joins the results into the request text. A wrong
 * command gives false and a usage text in error. The request is filled step by step and not rolled
 * back, so it may be half written after a failure and counts only when true is returned. The
 * functions share no changing state, just constant lookup tables.
 */
#include "tools/sdctl/SdctlShortcuts.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "tools/dovlite/wire/EmbeddedSchemas.h"
#include "tools/sdctl/SdctlWords.h"

namespace sdctl {

namespace words {

// Numbers are checked here and written back in a form the text format reads, so no word of the command line
// lands in the request text unchecked.
bool Number(const std::string& word, std::string& out) {
    // strtod leaves errno alone on success, so it must be cleared first or an ERANGE from an
    // earlier call would reject a good number.
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(word.c_str(), &end);
    // An empty word needs its own test: nothing is converted, end points at the terminator, and
    // the word would otherwise pass as 0. Trailing characters as in "1.5x" leave end on the 'x'. A
    // value too large for a double, such as 1e400, is refused through ERANGE, while a typed "inf"
    // sets no error and goes on. out is untouched on failure.
    if (word.empty() || *end != '\0' || errno == ERANGE)
        return false;
    // Infinity and NaN get fixed spellings, because what printf writes for them can differ between
    // C libraries.
    if (std::isnan(value)) {
        out = "nan";
    } else if (std::isinf(value)) {
        out = value > 0 ? "inf" : "-inf";
    } else {
        char buffer[64];
        // Nine significant digits are enough to bring any float back exactly; a double typed with
        // more digits is rounded here. Other notations come out as plain decimals: "0x10" becomes
        // "16".
        std::snprintf(buffer, sizeof buffer, "%.9g", value);
        out = buffer;
    }
    return true;
}

// An enum value by number, or by a name made of letters, digits and '_'.
bool EnumValue(const std::string& word, std::string& out) {
    if (word.empty())
        return false;
    char* end = nullptr;
    // Base 10 is fixed, so a leading zero does not switch to octal: "007" is written back as "7".
    // A sign is accepted, so "-1" stays "-1".
    const long number = std::strtol(word.c_str(), &end, 10);
    if (*end == '\0') {
        out = std::to_string(number);
        return true;
    }
    // The word is not a plain number, so it is taken as a name. The character check keeps spaces,
    // braces, colons and quotes out of the request text, where they could end the field or open
    // another. Whether the enum has such a name is not checked here.
    for (char c : word) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    }
    out = word;
    return true;
}

// A decimal number of 0 to 2^64 - 1.
bool UnsignedValue(const std::string& word, std::string& out) {
    // The digits-only test has to come before strtoull, which accepts a minus sign and wraps: "-1"
    // would turn into 18446744073709551615.
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(word.c_str(), &end, 10);
    // With only digits left, the range is the real question: 18446744073709551616 sets ERANGE and
    // is refused.
    if (*end != '\0' || errno == ERANGE)
        return false;
    // Writing the number back drops leading zeros, which matters because the text format reads an
    // integer with a leading 0 as octal: "010" is sent as 10, not 8.
    out = std::to_string(number);
    return true;
}

// The numbers words[first..] as "name: value " pairs, one name per word; false unless exactly these words follow.
bool NamedNumbers(const std::vector<std::string>& words, size_t first, const std::vector<std::string>& names,
                  std::string& text) {
    // Comparing the sizes first keeps words[first + index] in range below. With first 1 and three
    // names, exactly four words are needed.
    if (words.size() != first + names.size())
        return false;
    for (size_t index = 0; index < names.size(); ++index) {
        std::string value;
        if (!Number(words[first + index], value))
            return false;
        // Every pair ends in a space, so callers can put the closing brace straight after the
        // text, as in "position { x: 1 y: 2 z: 3 }". Pairs are appended, and those before a bad
        // word stay in text when false is returned.
        text += names[index] + ": " + value + " ";
    }
    return true;
}

// Gives NamedNumbers one-letter field names: the first count characters of names, each as a string
// of its own. names must hold at least count characters; "xyzw" with count 4 asks for x, y, z and
// w.
bool Vector(const std::vector<std::string>& words, size_t first, size_t count, const char* names, std::string& text) {
    std::vector<std::string> fields;
    for (size_t index = 0; index < count; ++index)
        fields.emplace_back(1, names[index]);
    return NamedNumbers(words, first, fields, text);
}

// Returns false in every case, so that a caller can set the error and fail in a single return
// statement.
bool Usage(std::string& error, const std::string& text) {
    error = "usage: " + text;
    return false;
}

}  // namespace words

using namespace words;

// Builds a request from the verb in words[0] and its arguments. Verbs without arguments test the
// word count in the branch condition, so "get-pos 1" falls through to the full usage. The set
// verbs test their arguments inside the branch and can answer with the usage of just that verb.
// The get verbs and reset leave request.text as the caller passed it.
bool MakeHeadRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error) {
    const char* usage =
        "head get-pos | set-pos X Y Z | get-orient | set-orient X Y Z W | get-conf | set-conf C | "
        "get-mode | set-mode M | get-error | set-error E | reset";
    if (words.empty())
        return Usage(error, usage);
    request.deviceType = "Headpose";
    const std::string& verb = words[0];
    std::string value;
    if (verb == "get-pos" && words.size() == 1) {
        request.type = "qv.sd.HeadposeGetPosition";
    } else if (verb == "set-pos") {
        std::string fields;
        if (!Vector(words, 1, 3, "xyz", fields))
            return Usage(error, "head set-pos X Y Z");
        request.type = "qv.sd.HeadposeSetPosition";
        request.text = "position { " + fields + "}";
    } else if (verb == "get-orient" && words.size() == 1) {
        request.type = "qv.sd.HeadposeGetOrientation";
    } else if (verb == "set-orient") {
        std::string fields;
        if (!Vector(words, 1, 4, "xyzw", fields))
            return Usage(error, "head set-orient X Y Z W");
        request.type = "qv.sd.HeadposeSetOrientation";
        request.text = "orientation { " + fields + "}";
    } else if (verb == "get-conf" && words.size() == 1) {
        request.type = "qv.sd.HeadposeGetConfidence";
    } else if (verb == "set-conf") {
        if (words.size() != 2 || !Number(words[1], value))
            return Usage(error, "head set-conf C");
        request.type = "qv.sd.HeadposeSetConfidence";
        request.text = "confidence: " + value;
    } else if (verb == "get-mode" && words.size() == 1) {
        request.type = "qv.sd.HeadposeGetMode";
    } else if (verb == "set-mode") {
        if (words.size() != 2 || !EnumValue(words[1], value))
            return Usage(error, "head set-mode M");
        request.type = "qv.sd.HeadposeSetMode";
        request.text = "mode: " + value;
    } else if (verb == "get-error" && words.size() == 1) {
        request.type = "qv.sd.HeadposeGetError";
    } else if (verb == "set-error") {
        if (words.size() != 2 || !EnumValue(words[1], value))
            return Usage(error, "head set-error E");
        request.type = "qv.sd.HeadposeSetError";
        request.text = "error: " + value;
    } else if (verb == "reset" && words.size() == 1) {
        request.type = "qv.sd.ResetHeadpose";
    } else {
        return Usage(error, usage);
    }
    return true;
}

// Composes most message names from the verb and the target word instead of listing each one. All
// failures, including a bad argument to a known verb, give the same full usage text.
bool MakeEyeRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error) {
    const char* usage =
        "eye get-pos WHICH | set-pos WHICH X Y Z | get-conf WHICH | set-conf WHICH C | "
        "get-blink SIDE | set-blink SIDE 0|1 | get-error | set-error E | get-calib | set-calib S\n"
        "  WHICH: fixation, left or right; SIDE: left or right";
    if (words.empty())
        return Usage(error, usage);
    request.deviceType = "EyeTracking";
    // The same target word maps to a different name part for positions than for confidences, hence
    // two tables. Blink has a table without "fixation", so "get-blink fixation" matches no branch
    // and ends in the usage text.
    static const std::map<std::string, std::string> kPositions = {
        {"fixation", "EyeFixation"}, {"left", "EyeLeftCenter"}, {"right", "EyeRightCenter"}};
    static const std::map<std::string, std::string> kConfidences = {
        {"fixation", "Fixation"}, {"left", "LeftCenter"}, {"right", "RightCenter"}};
    static const std::map<std::string, std::string> kSides = {{"left", "Left"}, {"right", "Right"}};
    const std::string& verb = words[0];
    // Copied with an empty fallback because verbs such as get-error come without a second word; an
    // empty string is in none of the tables.
    const std::string which = words.size() > 1 ? words[1] : std::string();
    std::string value;
    // The count test guards the at() call below, which would throw for an unknown target.
    if ((verb == "get-pos" || verb == "set-pos") && kPositions.count(which)) {
        const bool set = verb == "set-pos";
        std::string fields;
        // Setting needs exactly five words, verb, target and three numbers, which Vector checks by
        // itself; getting needs exactly two.
        if (set ? !Vector(words, 2, 3, "xyz", fields) : words.size() != 2)
            return Usage(error, usage);
        // For example, "set-pos left 1 2 3" gives qv.sd.SetEyeLeftCenterPosition with "position {
        // x: 1 y: 2 z: 3 }".
        request.type = std::string("qv.sd.") + (set ? "Set" : "Get") + kPositions.at(which) + "Position";
        if (set)
            request.text = "position { " + fields + "}";
    } else if ((verb == "get-conf" || verb == "set-conf") && kConfidences.count(which)) {
        const bool set = verb == "set-conf";
        if (set ? (words.size() != 3 || !Number(words[2], value)) : words.size() != 2)
            return Usage(error, usage);
        request.type = std::string("qv.sd.") + (set ? "Set" : "Get") + kConfidences.at(which) + "Confidence";
        if (set)
            request.text = "confidence: " + value;
    } else if ((verb == "get-blink" || verb == "set-blink") && kSides.count(which)) {
        const bool set = verb == "set-blink";
        // Only the literal words 0 and 1 are taken, so "true" or "01" is refused, and the line
        // that writes the value can treat anything other than "1" as false.
        if (set ? (words.size() != 3 || (words[2] != "0" && words[2] != "1")) : words.size() != 2) {
            return Usage(error, usage);
        }
        request.type = std::string("qv.sd.") + (set ? "Set" : "Get") + kSides.at(which) + "Blink";
        if (set)
            request.text = std::string("blink: ") + (words[2] == "1" ? "true" : "false");
    } else if (verb == "get-error" && words.size() == 1) {
        request.type = "qv.sd.GetError";
    } else if (verb == "set-error" && words.size() == 2 && EnumValue(words[1], value)) {
        request.type = "qv.sd.SetError";
        request.text = "error: " + value;
    } else if (verb == "get-calib" && words.size() == 1) {
        request.type = "qv.sd.GetCalibrationStatus";
    } else if (verb == "set-calib" && words.size() == 2 && EnumValue(words[1], value)) {
        request.type = "qv.sd.SetCalibrationStatus";
        request.text = "calibration_status: " + value;
    } else {
        return Usage(error, usage);
    }
    return true;
}

namespace {

// A key pose by number or by a name of the schema's QVHandTrackingKeyPose; else the error names them all.
bool KeyPose(const std::string& word, std::string& value, std::string& error) {
    // The lookup gives null when the pool has no such enum. Names are then accepted unchecked, and
    // the list in the error stays empty.
    const google::protobuf::EnumDescriptor* poses =
        qv::wire::SchemaPool().FindEnumTypeByName("qv.sd.QVHandTrackingKeyPose");
    // EnumValue must run first, since it fills value with at least one character and value[0] is
    // read right after. Numbers are passed on without a lookup, so a pose number the schema does
    // not list can still be sent.
    if (EnumValue(word, value) && (std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-' ||
                                   poses == nullptr || poses->FindValueByName(value) != nullptr))
        return true;
    error = "usage: hand set-state SIDE KEYPOSE [CONFIDENCE]: unknown key pose '" + word + "'; the key poses are";
    // Writes the entries as " NAME (number)", with a comma before all but the first.
    for (int index = 0; poses != nullptr && index < poses->value_count(); ++index)
        error += (index == 0 ? " " : ", ") + poses->value(index)->name() + " (" +
                 std::to_string(poses->value(index)->number()) + ")";
    return false;
}

}  // namespace

// Builds requests for one hand, or for a tracker handle. Sides are sent as an index, so "left" and
// "0" give the same request.
bool MakeHandRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error) {
    const char* usage =
        "hand get-state SIDE | set-state SIDE KEYPOSE [CONFIDENCE] | create | destroy [HANDLE] | "
        "set-config [HANDLE]\n"
        "  SIDE: left, right, 0 or 1; KEYPOSE: a number or a QVHandTrackingKeyPose name";
    if (words.empty())
        return Usage(error, usage);
    request.deviceType = "HandTracking";
    static const std::map<std::string, std::string> kSides = {{"left", "0"}, {"right", "1"}, {"0", "0"}, {"1", "1"}};
    const std::string& verb = words[0];
    // end() stands for both a missing and an unknown side. The verbs that need a side test for it;
    // the others ignore it, since their second word, if there is one, is a handle.
    const auto side = words.size() > 1 ? kSides.find(words[1]) : kSides.end();
    std::string value;
    if (verb == "get-state" && words.size() == 2 && side != kSides.end()) {
        request.type = "qv.sd.GetHandTrackingState";
        request.text = "hand_index: " + side->second;
    } else if (verb == "set-state" && (words.size() == 3 || words.size() == 4) && side != kSides.end()) {
        // KeyPose has already written its own error with the list of poses, so the general usage
        // must not replace it.
        if (!KeyPose(words[2], value, error))
            return false;
        // Used when no confidence is typed. "set-state left 3" becomes hand_index 0, keypose 3 and
        // hand_confidence 1, with the hand center at zero.
        std::string confidence = "1";
        if (words.size() == 4 && !Number(words[3], confidence))
            return Usage(error, usage);
        request.type = "qv.sd.SetHandTrackingState";
        request.text = "hand_index: " + side->second + " hand_state { keypose: " + value +
                       " hand_confidence: " + confidence + " hand_center_normalized { x: 0 y: 0 z: 0 } }";
    } else if (verb == "create" && words.size() == 1) {
        // Sends no fields, so request.text is not written here.
        request.type = "qv.sd.QVHandTrackingCreate";
    } else if ((verb == "destroy" || verb == "set-config") && words.size() <= 2) {
        std::string handle = "2";  // what the mock tracker's create answers
        if (words.size() == 2 && !UnsignedValue(words[1], handle))
            return Usage(error, usage);
        if (verb == "destroy") {
            request.type = "qv.sd.QVHandTrackingDestroy";
            request.text = "handle { handle: " + handle + " }";
        } else {
            request.type = "qv.sd.QVHandTrackingSetConfiguration";
            // Only the handle can be chosen: tracking is always switched on and both filter levels
            // are sent as 0.
            request.text = "handle { handle: " + handle +
                           " } configuration { tracking_enabled: true keypoints_filter_level: 0 "
                           "pose_filter_level: 0 }";
        }
    } else {
        return Usage(error, usage);
    }
    return true;
}

// Every verb here takes the controller number as its second word, so that word is checked once,
// before the verb is looked at. Each branch then appends its own fields to the controller field.
bool MakeInputRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error) {
    const char* usage =
        "input get-pos C | set-pos C X Y Z | get-orient C | set-orient C X Y Z W | get-connected C | "
        "set-connected C 0|1 | get-button C B | set-button C B 0|1 | get-trigger C | set-trigger C V | "
        "get-touch C T | set-touch C T X Y FORCE | start-gesture|continue-gesture|end-gesture C TYPE "
        "[DIRECTION X Y FORCE SPEED DISTANCE GAP RADIUS ANGLE] | get-gesture C | gesture-active C TYPE | "
        "get-gesture-type C | get-type C | set-type C T | get-dof C | set-dof C D | reset C\n"
        "  C: controller number; T: touch number; B: button (number or QVInputControllerButton name)";
    std::string controller;
    if (words.size() < 2 || !UnsignedValue(words[1], controller))
        return Usage(error, usage);
    request.deviceType = "Input";
    const std::string& verb = words[0];
    const size_t count = words.size();
    const std::string id = "controller_id: " + controller;
    std::string value;
    std::string fields;
    // Requests that carry only the controller.
    static const std::map<std::string, std::string> kGets = {
        {"get-pos", "GetPosition"},
        {"get-orient", "GetOrientation"},
        {"get-connected", "GetConnected"},
        {"get-trigger", "GetTrigger"},
        {"get-gesture", "GetTouchpadGesture"},
        {"get-gesture-type", "GetActiveTouchpadGestureType"},
        {"get-type", "GetType"},
        {"get-dof", "GetDof"},
        {"reset", "ResetInputController"},
    };
    static const std::map<std::string, std::string> kGestures = {
        {"start-gesture", "StartTouchpadGesture"},
        {"continue-gesture", "ContinueTouchpadGesture"},
        {"end-gesture", "EndTouchpadGesture"},
    };
    // Assigned, not appended, so earlier text in the request is dropped; the branches below must
    // use += to keep the controller.
    request.text = id;
    // "get-pos 0" becomes qv.sd.input.GetPosition with "controller_id: 0". A surplus word fails
    // the count test, and as no later branch handles these verbs, it ends in the usage text.
    if (auto found = kGets.find(verb); found != kGets.end() && count == 2) {
        request.type = "qv.sd.input." + found->second;
    } else if (verb == "set-pos" && Vector(words, 2, 3, "xyz", fields)) {
        request.type = "qv.sd.input.SetPosition";
        request.text += " position { " + fields + "}";
    } else if (verb == "set-orient" && Vector(words, 2, 4, "xyzw", fields)) {
        request.type = "qv.sd.input.SetOrientation";
        request.text += " orientation { " + fields + "}";
    } else if (verb == "set-connected" && count == 3 && (words[2] == "0" || words[2] == "1")) {
        request.type = "qv.sd.input.SetConnected";
        request.text += std::string(" connected: ") + (words[2] == "1" ? "true" : "false");
    } else if (verb == "get-button" && count == 3 && EnumValue(words[2], value)) {
        request.type = "qv.sd.input.GetButtonPressed";
        request.text += " button: " + value;
    } else if (verb == "set-button" && count == 4 && EnumValue(words[2], value) &&
               (words[3] == "0" || words[3] == "1")) {
        request.type = "qv.sd.input.SetButtonPressed";
        request.text += " button: " + value + " pressed: " + (words[3] == "1" ? "true" : "false");
    } else if (verb == "set-trigger" && count == 3 && Number(words[2], value)) {
        request.type = "qv.sd.input.SetTrigger";
        request.text += " trigger_normalized: " + value;
    } else if (verb == "get-touch" && count == 3 && UnsignedValue(words[2], value)) {
        request.type = "qv.sd.input.GetTouchPosAndForce";
        // The typed FORCE travels as z: "set-touch 0 1 0.5 0.25 1" sends touch_pos_and_force { x:
        // 0.5 y: 0.25 z: 1 }.
        request.text += " touch_index: " + value;
    } else if (verb == "set-touch" && count == 6 && UnsignedValue(words[2], value) &&
               Vector(words, 3, 3, "xyz", fields)) {
        request.type = "qv.sd.input.SetTouchPosAndForce";
        request.text += " touch_index: " + value + " touch_pos_and_force { " + fields + "}";
    } else if (auto gesture = kGestures.find(verb);
               gesture != kGestures.end() && (count == 3 || count == 12) && EnumValue(words[2], value)) {
        // Every field of a gesture is required: the short form sends zeros for the others.
        std::vector<std::string> rest(words.begin() + 3, words.end());
        // From here on rest holds exactly nine entries, either typed or zeros, which the slices
        // below rely on.
        if (rest.empty())
            rest = {"0", "0", "0", "0", "0", "0", "0", "0", "0"};
        std::string direction;
        std::string position;
        std::string scalars;
        // rest[0] is the direction, rest[1] to rest[3] are X, Y and FORCE, and rest[4] to rest[8]
        // are the five scalars. Copying the slices lets both helpers start at index 0 and check
        // the lengths. The names given to NamedNumbers must keep the order of the usage text:
        // SPEED, DISTANCE, GAP, RADIUS, ANGLE.
        const std::vector<std::string> place(rest.begin() + 1, rest.begin() + 4);
        const std::vector<std::string> tail(rest.begin() + 4, rest.end());
        if (!EnumValue(rest[0], direction) || !Vector(place, 0, 3, "xyz", position) ||
            !NamedNumbers(tail, 0, {"speed", "distance", "finger_gap", "radius", "angle"}, scalars)) {
            return Usage(error, usage);
        }
        request.type = "qv.sd.input." + gesture->second;
        request.text += " touchpad_gesture { pos_and_force { " + position + "} type: " + value +
                        " direction: " + direction + " " + scalars + "}";
    } else if (verb == "gesture-active" && count == 3 && EnumValue(words[2], value)) {
        request.type = "qv.sd.input.GetTouchpadGestureTypeActive";
        request.text += " gesture_type: " + value;
    } else if ((verb == "set-type" || verb == "set-dof") && count == 3 && EnumValue(words[2], value)) {
        const bool type = verb == "set-type";
        request.type = type ? "qv.sd.input.SetType" : "qv.sd.input.SetDof";
        request.text += (type ? " type: " : " dof: ") + value;
    } else {
        return Usage(error, usage);
    }
    return true;
}

// Builds requests that are not tied to a device type. words[0] is the device name, which is
// neither checked nor stored here; the verb is words[1].
bool MakeDeviceRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error) {
    const char* usage =
        "device NAME quit | quit-app | refresh | stats | get-rate | set-rate HZ | get-config | "
        "get-log";
    if (words.size() < 2)
        return Usage(error, usage);
    // Cleared so that a type left in the request from before cannot remain, as the other Make
    // functions each set a fixed one.
    request.deviceType.clear();
    const std::string& verb = words[1];
    static const std::map<std::string, std::string> kPlain = {
        {"quit", "qv.sd.QuitDevice"},
        {"quit-app", "qv.sd.QuitApplication"},
        {"refresh", "qv.sd.RefreshDevice"},
        {"stats", "qv.sd.RequestStats"},
        {"get-rate", "qv.sd.GetDeviceMaximumUpdateRate"},
        {"get-config", "qv.sd.GetDeviceConfiguration"},
        {"get-log", "qv.sd.GetLogParameters"},
    };
    std::string value;
    // These verbs take no arguments and leave request.text unchanged; only set-rate writes it.
    if (auto found = kPlain.find(verb); found != kPlain.end() && words.size() == 2) {
        request.type = found->second;
    } else if (verb == "set-rate" && words.size() == 3 && Number(words[2], value)) {
        request.type = "qv.sd.SetDeviceMaximumUpdateRate";
        request.text = "rate: " + value;
    } else {
        return Usage(error, usage);
    }
    return true;
}

}  // namespace sdctl
