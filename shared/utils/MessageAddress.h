#pragma once

#include <cstddef>
#include <string>

// One messaging endpoint: its transport, its location and, for a logical address that the messaging layer still has
// to resolve, a query. Text form: KIND ":" endpoint ["?" query], for example SOCKET:localhost:17975.
class MessageAddress {
public:
    enum Kind { NONE = 0, LOOPBACK = 1, SOCKET = 2, IPC = 3 };

    MessageAddress() = default;
    MessageAddress(int kind, std::string endpoint, std::string query = std::string());

    bool operator==(const MessageAddress& other) const;
    bool operator!=(const MessageAddress& other) const { return !(*this == other); }

    const std::string& GetEndpoint() const { return endpoint; }
    int GetKind() const { return kind; }
    const std::string& GetQuery() const { return query; }

    std::string ToString() const;
    // A text without ':' gives NONE silently; an unknown kind word is logged and gives NONE.
    static MessageAddress FromString(const std::string& text);

    std::string endpoint;
    int kind = NONE;
    std::string query;
};

struct MessageAddressHash {
    std::size_t operator()(const MessageAddress& address) const;
};
