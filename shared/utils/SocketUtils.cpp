#include "shared/utils/SocketUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logging/Logger.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/Paths.h"

namespace {

// Closes the probe socket on every path.
class SocketCloser {
public:
    explicit SocketCloser(int fd_) : fd(fd_) {}
    ~SocketCloser() { close(fd); }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    int fd;
};

}  // namespace

sockaddr_in LoopbackAddress(unsigned port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

bool GetEphemeralPort(unsigned& port) {
    port = 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = GetSocketError();
        QV_LOG_ERROR("%s failed to allocate ephemeral port: %s", GetExecutableName().c_str(),
                     FormatErrorCode(error).c_str());
        return false;
    }
    SocketCloser closer(fd);
    sockaddr_in address = LoopbackAddress(0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        QV_LOG_ERROR("bind() error : %d", GetSocketError());
        return false;
    }
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        QV_LOG_ERROR("getsockname() error : %s", FormatErrorCode(GetSocketError()).c_str());
        return false;
    }
    port = ntohs(address.sin_port);
    return true;
}

qv::UniqueFd HoldLoopbackPort(unsigned& port) {
    port = 0;
    qv::UniqueFd held(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int reuse = 1;
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (!held.Valid() || setsockopt(held.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        bind(held.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(held.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    port = ntohs(address.sin_port);
    return held;
}

std::string HexDump(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 4 + 2);
    for (size_t i = 0; i < length; ++i) {
        text += ' ';
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    text += "\n\t";
    for (size_t i = 0; i < length; ++i) {
        // The C locale's printable characters: blank to tilde.
        text += (data[i] >= 0x20 && data[i] <= 0x7e) ? static_cast<char>(data[i]) : '.';
    }
    return text;
}
