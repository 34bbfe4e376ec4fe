// The log-parameter requests every device answers: read the process's logging switches, and change them on
// behalf of a peer (whose log file stays a plain name in the per-user directory).
#pragma once

#include <string>
#include <vector>

class AMessage;
class AMessagePipeRequestReply;

bool HandleGetLogParameters(AMessagePipeRequestReply* pipe, const AMessage& message);
bool HandleSetLogParameters(AMessagePipeRequestReply* pipe, const AMessage& message);

// Applies the logging switches of an argument vector (element 0 is the program name) as a peer's request.
// Unknown options print "huh?  <code>" on stderr and are skipped. On failure `refused` receives the texts of the
// options refused to a peer. Serialised process-wide: the option scanner is global.
bool ParseLoggingArguments(const std::vector<std::string>& arguments, std::string* refused);
