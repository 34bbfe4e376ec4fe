/*
 * Carries packages between two processes as lines of text over file descriptors. Sending turns
 * each entry's description and payload into hex and writes one line; receiving collects bytes
 * until a newline, decodes that line and points the entries at payload buffers the link itself
 * holds. Hex never contains a space, colon or newline, so those can separate the parts without
 * escaping.
 */
#include "resourcesharingservice/resourcesharingservicelib/tests/PipeLink.h"

#include <cerrno>
#include <sstream>
#include <unistd.h>

namespace qvtest {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// High nibble first: byte 0x3f becomes "3f", which FromHex turns back into 3 << 4 | 15 = 63.
void AppendHex(const uint8_t* bytes, size_t size, std::string* text) {
    for (size_t i = 0; i < size; ++i) {
        text->push_back(kDigits[bytes[i] >> 4]);
        text->push_back(kDigits[bytes[i] & 0xF]);
    }
}

// Accepts lower-case digits only, as AppendHex writes them. On failure the output may hold the
// bytes decoded so far.
bool FromHex(const std::string& text, std::vector<uint8_t>* bytes) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

}  // namespace

const std::string& PipeLink::GetName() const {
    static const std::string name = "pipe";
    return name;
}

bool PipeLink::Send(const std::string& /*target*/, const rss::Package* entries) {
    // "package" then, per entry, " DESCRIPTION:PAYLOAD" in hex.
    std::string line = "package";
    lastSent.clear();
    for (const rss::SerializedResource& entry : *entries) {
        // Works on a copy, so forge changes what is sent and recorded but not the caller's
        // package.
        qv::rss::SharedResource description = entry.description;
        if (forge != nullptr) {
            forge(description);
        }
        lastSent.push_back(description);
        const std::string bytes = description.SerializePartialAsString();
        line.push_back(' ');
        AppendHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &line);
        line.push_back(':');
        AppendHex(entry.data, entry.data != nullptr ? entry.size : 0, &line);
    }
    line.push_back('\n');
    // A pipe may take only part of a long line, so writing resumes after the bytes already
    // accepted.
    for (size_t written = 0; written < line.size();) {
        const ssize_t n = write(writeFd_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

bool PipeLink::Receive(const std::string& /*source*/, rss::Package* entries) {
    size_t end;
    while ((end = buffered_.find('\n')) == std::string::npos) {
        char chunk[65536];
        const ssize_t n = read(readFd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of input and a read error both set atEnd_; a malformed line returns false without
        // setting it, which lets a caller tell them apart.
        if (n <= 0) {
            atEnd_ = true;
            return false;
        }
        buffered_.append(chunk, static_cast<size_t>(n));
    }
    const std::string line = buffered_.substr(0, end);
    // Bytes after the newline stay for the next call. The line is removed before it is parsed, so
    // a bad one is not read again.
    buffered_.erase(0, end + 1);
    if (line.rfind("package", 0) != 0) {
        return false;
    }
    std::istringstream words(line.substr(7));
    // This ends the life of the payloads that entries from the previous Receive point to.
    payloads_.clear();
    for (std::string word; words >> word;) {
        const size_t colon = word.find(':');
        std::vector<uint8_t> description;
        std::vector<uint8_t> payload;
        rss::SerializedResource entry;
        if (colon == std::string::npos || !FromHex(word.substr(0, colon), &description) ||
            !FromHex(word.substr(colon + 1), &payload) ||
            !entry.description.ParsePartialFromArray(description.data(), static_cast<int>(description.size()))) {
            entries->clear();
            return false;
        }
        payloads_.push_back(std::move(payload));
        entries->push_back(std::move(entry));
    }
    // The payloads do not move any more: the entries point into them.
    for (size_t i = 0; i < entries->size(); ++i) {
        (*entries)[i].data = payloads_[i].empty() ? nullptr : payloads_[i].data();
        (*entries)[i].size = payloads_[i].size();
    }
    return true;
}

}  // namespace qvtest
