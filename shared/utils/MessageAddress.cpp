/*
 * Converts a messaging endpoint to and from a line of text and makes it usable as a hash key. One
 * table of kind words serves both directions, so the text of a known kind parses back to that
 * kind. Equality and the hash read the same three fields, which equal addresses need to meet in
 * one bucket of a hash container.
 */
#include "shared/utils/MessageAddress.h"

#include <functional>
#include <utility>

#include "logging/Logger.h"
#include "shared/utils/StringUtils.h"

namespace {

// Indexed by the Kind value, so the order must follow the enum from 0 to 3.
const char* const kKindTexts[] = {"NONE", "LOOPBACK", "SOCKET", "IPC"};

}  // namespace

MessageAddress::MessageAddress(int kind_, std::string endpoint_, std::string query_)
    : endpoint(std::move(endpoint_)), kind(kind_), query(std::move(query_)) {}

bool MessageAddress::operator==(const MessageAddress& other) const {
    return query == other.query && kind == other.kind && endpoint == other.endpoint;
}

std::string MessageAddress::ToString() const {
    std::string text = (kind >= NONE && kind <= IPC) ? std::string(kKindTexts[kind]) : std::to_string(kind);
    text += ':';
    text += endpoint;
    if (!query.empty()) {
        text += '?';
        text += query;
    }
    return text;
}

MessageAddress MessageAddress::FromString(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return MessageAddress();
    }
    const std::string kindText = text.substr(0, colon);
    int kind = -1;
    for (int k = NONE; k <= IPC; ++k) {
        if (kindText == kKindTexts[k]) {
            kind = k;
            break;
        }
    }
    if (kind < 0) {
        QV_LOG_ERROR("Invalid MessageAddress: %s", PeerText(text).c_str());
        return MessageAddress();
    }
    // The first colon ends the kind and later ones belong to the endpoint:
    // SOCKET:localhost:17975?a=b gives localhost:17975 and the query a=b.
    const std::size_t question = text.find('?', colon + 1);
    if (question == std::string::npos) {
        return MessageAddress(kind, text.substr(colon + 1));
    }
    return MessageAddress(kind, text.substr(colon + 1, question - colon - 1), text.substr(question + 1));
}

std::size_t MessageAddressHash::operator()(const MessageAddress& address) const {
    std::size_t h = std::hash<std::string>()(address.endpoint);
    h ^= std::hash<int>()(address.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::string>()(address.query) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}
