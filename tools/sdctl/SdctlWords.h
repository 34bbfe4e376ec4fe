// The checks that turn command-line words into values of a request's text, shared by the shortcut groups: no word
// lands in a request text unchecked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sdctl::words {

// A floating-point number, written back in a form the text format reads ("nan", "inf" included).
bool Number(const std::string& word, std::string& out);
// An enum value by number, or by a name made of letters, digits and '_'.
bool EnumValue(const std::string& word, std::string& out);
// `count` numbers from words[first] on, as "x: 1 y: 2 " with the field names' letters; the words must end there.
bool Vector(const std::vector<std::string>& words, size_t first, size_t count, const char* names, std::string& text);
// Sets the error to "usage: " + text; false.
bool Usage(std::string& error, const std::string& text);

}  // namespace sdctl::words
