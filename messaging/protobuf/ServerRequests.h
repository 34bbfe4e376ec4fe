// Index of the top-level messages of the server request schema (vdsrequests.proto), in declaration order:
// which nested answers each declares and whether this program's code sends it (a few of those senders are
// operations that nothing in the program calls yet). Every request may in addition be answered with the general
// record qv.dov.Error.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv::dov {

enum class RequestAnswers {
    Reply,               // nested Reply only
    ReplyOrError,        // nested Reply, then nested Error
    ReplyOrNotPortable,  // nested Reply, then nested NotPortable
    Record,              // a plain record, no request: nothing nested
};

struct ServerRequest {
    std::string_view typeName;  // full type name, e.g. "qv.dov.GetDeviceInfo"
    RequestAnswers answers;
    bool sentByThisProgram;
};

std::span<const ServerRequest> ServerRequests();

// Lookup by full type name; nullptr for a name that is no top-level message of the request schema.
const ServerRequest* FindServerRequest(std::string_view typeName);

// Names of the nested answers in declaration order ("Reply", "Error"); empty for a record.
std::span<const std::string_view> NestedAnswerNames(RequestAnswers answers);

// Full type name of a nested message: NestedTypeName(ping, "Reply") is "qv.dov.Ping.Reply".
std::string NestedTypeName(const ServerRequest& request, std::string_view nestedName);

}  // namespace qv::dov
