// Answers of the stand-in server's control commands are JSON on one line, which programs read line by line; on a
// terminal a person reads them better indented.
#pragma once

#include <string>

namespace qv::wire {

// The text indented by two spaces a level when it is one JSON object or array, else the text unchanged.
std::string ReadableJson(const std::string& text);

}  // namespace qv::wire
