// Faults that tests inject into the stand-in server's answers, by request type.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace dovlite {

enum class FaultKind {
    Error,        // answer qv.dov.Error with the text
    TypedError,   // answer the request's own "<type>.Error" with the text
    Drop,         // answer nothing (the client times out)
    Delay,        // answer normally, after the given milliseconds
    ZeroId,       // registrations answer id 0 (refused)
    Malformed,    // answer "<type>.Reply" with an empty payload (required fields missing)
    ShortFrames,  // answer with two frames instead of three
};

struct Fault {
    FaultKind kind = FaultKind::Error;
    std::string text;    // Error / TypedError
    int delayMs = 0;     // Delay
    int remaining = -1;  // answers still to spoil; -1: every one
};

const char* FaultKindName(FaultKind kind);

class FaultTable {
public:
    // Words: TYPE KIND [ARG...]. KIND is error, typed-error, drop, delay, zero-id, malformed or short-frames; ARG
    // is the text of the errors or the milliseconds of a delay. A TYPE without a dot is taken in "qv.dov.".
    // times < 0: every matching request; otherwise that many. False with a reason on bad words.
    bool Add(const std::vector<std::string>& words, int times, std::string& error);
    // The command-line form "TYPE:KIND[:ARG]".
    bool AddSpec(const std::string& spec, int times, std::string& error);

    // The fault for this request, counted as used; nothing when none applies.
    std::optional<Fault> Take(const std::string& type);
    // Forgets the faults of one type, or every fault when type is empty.
    void Clear(const std::string& type);

    Json::Value ToJson() const;

    static std::string FullTypeName(const std::string& type);

private:
    std::map<std::string, Fault> faults;
};

}  // namespace dovlite
