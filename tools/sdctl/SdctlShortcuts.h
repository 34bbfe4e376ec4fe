// The head-pose, eye-tracking, hand-tracking, input-controller and common device requests that sdctl offers as short
// commands.
#pragma once

#include <string>
#include <vector>

namespace sdctl {

struct ShortcutRequest {
    std::string deviceType;  // device type to look up when no device is named ("" : the device must be named)
    std::string type;        // full request type name
    std::string text;        // the request in protobuf text format
};

// Turns the words after "head", "eye", "hand", "input" or "device" into a request. False with a reason in `error`.
bool MakeHeadRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error);
bool MakeEyeRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error);
bool MakeHandRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error);
bool MakeInputRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error);
bool MakeDeviceRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error);
// The words after "gfx": the graphics view device's requests (SdctlGraphicsShortcuts.cpp).
bool MakeGraphicsRequest(const std::vector<std::string>& words, ShortcutRequest& request, std::string& error);

}  // namespace sdctl
