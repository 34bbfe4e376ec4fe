#include "shared/utils/StringUtils.h"

#include <cctype>
#include <stdexcept>

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool RemovePrefix(std::string& text, const std::string& prefix) {
    if (!StartsWith(text, prefix))
        return false;
    text.erase(0, prefix.size());
    return true;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

bool MoveFirstOccurrence(std::string& text, const std::string& what, uint64_t offset) {
    size_t pos = text.find(what);
    if (pos == std::string::npos)
        return false;
    // The offset is into the shortened text; a refused move leaves the text as it was.
    if (offset > text.size() - what.size())
        throw std::out_of_range("invalid string position");
    text.erase(pos, what.size());
    text.insert(static_cast<size_t>(offset), what);
    return true;
}

std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool keepEmpty) {
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(delimiter, pos);
        if (end == std::string::npos)
            end = text.size();
        if (keepEmpty || end > pos)
            pieces.push_back(text.substr(pos, end - pos));
        pos = end + delimiter.size();
    }
    if (keepEmpty && pos == text.size())
        pieces.emplace_back();
    return pieces;
}

std::vector<std::string> SplitLines(const std::string& text, bool keepLineEnds) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        if (keepLineEnds) {
            lines.push_back(text.substr(pos, end + 1 - pos));
        } else {
            size_t stop = end;
            if (stop > pos && text[stop - 1] == '\r')
                --stop;
            lines.push_back(text.substr(pos, stop - pos));
        }
        pos = end + 1;
    }
    return lines;
}

std::vector<std::string> SplitCommandLine(const std::string& text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < text.size() && isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    char delimiter = ' ';
    if (pos < text.size() && text[pos] == '"') {
        delimiter = '"';
        ++pos;
    }
    while (pos < text.size()) {
        size_t end = text.find(delimiter, pos);
        bool quoted = delimiter == '"';
        std::string piece = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (piece.empty())
            continue;
        if (quoted) {
            std::string joined;
            for (size_t i = 0; i < piece.size(); ++i) {
                if (piece[i] == '\\' && i + 1 < piece.size() && piece[i + 1] == ' ') {
                    joined += ' ';
                    ++i;
                } else {
                    joined += piece[i];
                }
            }
            while (!joined.empty() && std::string("\t\n\r\f\v").find(joined.back()) != std::string::npos) {
                joined.pop_back();
            }
            words.push_back(joined);
        } else if (!words.empty() && !words.back().empty() && words.back().back() == '\\') {
            words.back().back() = ' ';
            words.back() += piece;
        } else {
            words.push_back(piece);
        }
        if (pos < text.size() && text[pos] == '"') {
            delimiter = '"';
            ++pos;
        } else {
            delimiter = ' ';
        }
    }
    return words;
}

std::string ToLower(const std::string& text) {
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string EscapeNonPrintable(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte >= 0x20 && byte <= 0x7e) {
            text += c;
        } else {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 0xf];
        }
    }
    return text;
}

std::string PeerText(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return EscapeNonPrintable(std::string(text));
    }
    return EscapeNonPrintable(std::string(text.substr(0, maxBytes))) + "...";
}

size_t Utf8SequenceLength(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    uint32_t codePoint = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        codePoint = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        codePoint = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        codePoint = lead & 0x07u;
    } else {
        return 0;  // a continuation byte, an overlong two-byte lead (0xc0, 0xc1) or beyond U+10FFFF
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0u) != 0x80u) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(i) & 0x3fu);
    }
    const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
    const bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
    return overlong || surrogate || codePoint > 0x10ffff ? 0 : length;
}
