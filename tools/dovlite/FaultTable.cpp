/*
 * Keeps at most one fault for each request type and hands it out when a request of that type is
 * looked up. Both ways in, the word list and the colon form, end in Add, which finishes its checks
 * before it touches the map, so a refused fault leaves the table as it was. Add and Clear complete
 * a type name without a dot, but Take looks up the string exactly as given and so needs the full
 * name. The map has no lock of its own, so callers must not use one table from several threads at
 * once.
 */
#include "tools/dovlite/FaultTable.h"

#include <cerrno>
#include <cstdlib>

namespace dovlite {

namespace {

struct KindName {
    FaultKind kind;
    const char* name;
};

// Read in both directions: Add turns a word into a kind with it, and FaultKindName turns a kind
// back into its word. A new kind needs a row here, or Add cannot accept it and ToJson shows it as
// "?".
constexpr KindName kKindNames[] = {
    {FaultKind::Error, "error"},
    {FaultKind::TypedError, "typed-error"},
    {FaultKind::Drop, "drop"},
    {FaultKind::Delay, "delay"},
    {FaultKind::ZeroId, "zero-id"},
    {FaultKind::Malformed, "malformed"},
    {FaultKind::ShortFrames, "short-frames"},
};

}  // namespace

const char* FaultKindName(FaultKind kind) {
    for (const KindName& entry : kKindNames) {
        if (entry.kind == kind)
            return entry.name;
    }
    return "?";
}

// One dot anywhere marks the name as complete: "Ping" becomes "qv.dov.Ping", while "qv.sd.Ping"
// stays as it is.
std::string FaultTable::FullTypeName(const std::string& type) {
    return type.find('.') == std::string::npos ? "qv.dov." + type : type;
}

bool FaultTable::Add(const std::vector<std::string>& words, int times, std::string& error) {
    if (words.size() < 2) {
        error = "a fault needs a request type and a kind";
        return false;
    }
    Fault fault;
    bool known = false;
    for (const KindName& entry : kKindNames) {
        if (words[1] == entry.name) {
            fault.kind = entry.kind;
            known = true;
        }
    }
    if (!known) {
        error = "unknown fault kind '" + words[1] + "'";
        return false;
    }
    // The words after the kind are joined again with single spaces, so {"Ping", "error", "not",
    // "found"} gives the text "not found".
    std::string argument;
    for (size_t index = 2; index < words.size(); ++index) {
        if (!argument.empty())
            argument += ' ';
        argument += words[index];
    }
    switch (fault.kind) {
        case FaultKind::Error:
        case FaultKind::TypedError:
            fault.text = argument.empty() ? "injected fault" : argument;
            break;
        case FaultKind::Delay: {
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(argument.c_str(), &end, 10);
            // strtol gives 0 for an empty string without reporting an error, hence the separate
            // test. "250" passes, "250ms" stops at the "m" and is refused, and a number too large
            // for long sets errno. The upper limit also keeps the cast to int below from losing
            // digits.
            if (argument.empty() || *end != '\0' || errno != 0 || value < 0 || value > 600000) {
                error = "a delay needs milliseconds from 0 to 600000";
                return false;
            }
            fault.delayMs = static_cast<int>(value);
            break;
        }
        default:
            if (!argument.empty()) {
                error = std::string("fault kind '") + words[1] + "' takes no argument";
                return false;
            }
    }
    // Every negative count is stored as -1, the one value for "without end" that Take leaves
    // uncounted.
    fault.remaining = times < 0 ? -1 : times;
    if (fault.remaining == 0) {
        error = "a fault must apply at least once";
        return false;
    }
    // Replaces an earlier fault of the same type together with what was left of its count; faults
    // do not queue up.
    faults[FullTypeName(words[0])] = fault;
    return true;
}

// Splits at the first two colons only, so later ones stay in the text: "Ping:error:a:b" gives
// "Ping", "error" and "a:b".
bool FaultTable::AddSpec(const std::string& spec, int times, std::string& error) {
    std::vector<std::string> words;
    const size_t first = spec.find(':');
    if (first == std::string::npos) {
        error = "expected TYPE:KIND[:ARG] in '" + spec + "'";
        return false;
    }
    words.push_back(spec.substr(0, first));
    const size_t second = spec.find(':', first + 1);
    words.push_back(spec.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    if (second != std::string::npos) {
        words.push_back(spec.substr(second + 1));
    }
    return Add(words, times, error);
}

std::optional<Fault> FaultTable::Take(const std::string& type) {
    auto found = faults.find(type);
    if (found == faults.end()) {
        return std::nullopt;
    }
    // Copied before the count drops, because erase ends the entry. With remaining 2, the first
    // call returns a copy that says 2 and leaves 1; the second returns 1 and removes the entry.
    Fault fault = found->second;
    if (found->second.remaining > 0 && --found->second.remaining == 0) {
        faults.erase(found);
    }
    return fault;
}

void FaultTable::Clear(const std::string& type) {
    if (type.empty()) {
        faults.clear();
    } else {
        faults.erase(FullTypeName(type));
    }
}

Json::Value FaultTable::ToJson() const {
    Json::Value list(Json::arrayValue);
    for (const auto& [type, fault] : faults) {
        Json::Value entry(Json::objectValue);
        entry["type"] = type;
        entry["kind"] = FaultKindName(fault.kind);
        if (!fault.text.empty())
            entry["text"] = fault.text;
        if (fault.kind == FaultKind::Delay)
            entry["delay_ms"] = fault.delayMs;
        entry["remaining"] = fault.remaining;
        list.append(entry);
    }
    return list;
}

}  // namespace dovlite
