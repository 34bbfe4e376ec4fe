/*
 * Converts event headers to and from their framed bytes, bytes to and from hex text, and message
 * addresses to connectable endpoints. The functions share no state and report bad input by
 * returning false. ParseEventHeader and ConnectEndpoint set their result only on success, whereas
 * FromHex clears its output first and may leave the bytes read before an error.
 */
#include "tools/dovlite/wire/WireFormat.h"

#include <cctype>
#include <cstring>

#include "shared/utils/MessageAddress.h"

namespace qv::wire {

// Neither name may contain a zero byte, because the parser splits at the first two it finds.
std::string EncodeEventHeader(const EventHeader& header) {
    std::string bytes;
    // The extra six are two terminators and four id bytes.
    bytes.reserve(header.type.size() + header.channelName.size() + 6);
    bytes += header.type;
    bytes += '\0';
    bytes += header.channelName;
    bytes += '\0';
    // Unsigned, so that shifting a negative id brings in zeros; an id of 258 is written as 02 01
    // 00 00.
    const auto id = static_cast<uint32_t>(header.channelId);
    for (int shift = 0; shift < 32; shift += 8) {
        bytes += static_cast<char>((id >> shift) & 0xFF);
    }
    return bytes;
}

bool ParseEventHeader(const std::string& bytes, EventHeader& header) {
    const size_t typeEnd = bytes.find('\0');
    if (typeEnd == std::string::npos) {
        return false;
    }
    const size_t channelEnd = bytes.find('\0', typeEnd + 1);
    // Exactly four bytes must follow the second terminator, which also keeps the id loop in
    // bounds. Empty names are accepted.
    if (channelEnd == std::string::npos || bytes.size() - channelEnd - 1 != 4) {
        return false;
    }
    uint32_t id = 0;
    for (int index = 0; index < 4; ++index) {
        // Going through unsigned char stops a byte of 0x80 or more from sign-extending over the
        // higher id bytes.
        id |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[channelEnd + 1 + index])) << (8 * index);
    }
    header.type = bytes.substr(0, typeEnd);
    header.channelName = bytes.substr(typeEnd + 1, channelEnd - typeEnd - 1);
    header.channelId = static_cast<int32_t>(id);
    return true;
}

std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (unsigned char byte : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

bool FromHex(const std::string& text, std::string& bytes) {
    bytes.clear();
    // Holds the first digit of a byte until its second arrives; -1 means no byte is begun.
    int high = -1;
    for (size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == ':') {
            if (high >= 0)
                return false;  // bytes are always two digits
            continue;
        }
        // A prefix counts only where a byte would start: in "0x0d" the first two characters are
        // skipped and the rest gives 13.
        if (high < 0 && c == '0' && index + 1 < text.size() && (text[index + 1] == 'x' || text[index + 1] == 'X')) {
            ++index;
            continue;
        }
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            return false;
        if (high < 0) {
            high = value;
        } else {
            bytes += static_cast<char>(high * 16 + value);
            high = -1;
        }
    }
    // A digit left without its partner fails, so "0d3" returns false.
    return high < 0;
}

bool ConnectEndpoint(const std::string& addressText, std::string& endpoint, std::string* error) {
    const MessageAddress address = MessageAddress::FromString(addressText);
    if (address.GetKind() != MessageAddress::SOCKET || address.GetEndpoint().empty()) {
        if (error)
            *error = "not a SOCKET address: '" + addressText + "'";
        return false;
    }
    if (!address.GetQuery().empty()) {
        if (error)
            *error = "a logical address (with a query) cannot be reached from here: '" + addressText + "'";
        return false;
    }
    std::string text = address.GetEndpoint();
    // Only the presence of a colon is checked here, not the port after it.
    if (text.find(':') == std::string::npos) {
        if (error)
            *error = "no port in '" + addressText + "'";
        return false;
    }
    endpoint = "tcp://" + text;
    return true;
}

}  // namespace qv::wire
