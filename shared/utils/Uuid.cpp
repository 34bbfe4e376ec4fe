/*
 * Draws random 128-bit identifiers from one engine shared by the whole process and turns them into
 * text and back. Generate takes two 64-bit outputs under a lock; ToString and operator< both go
 * through ToBytes, so sorting by value gives the same order as sorting the texts, and FromString
 * rebuilds the halves by the inverse byte walk. Parsing writes its output as the last step, which
 * is how a failed parse leaves the caller's value alone.
 */
#include "shared/utils/Uuid.h"

#include <array>
#include <mutex>
#include <random>

namespace {

class UuidGenerator {
public:
    UuidGenerator() {
        // The whole engine state comes from the system's random source, not one 32-bit word.
        std::random_device device;
        std::array<uint32_t, 8> seed;
        for (uint32_t& word : seed) {
            word = device();
        }
        std::seed_seq sequence(seed.begin(), seed.end());
        engine.seed(sequence);
    }

    void Draw(uint64_t& first, uint64_t& second) {
        // One lock spans both draws, so a pair is two consecutive engine outputs and threads never
        // step the engine at the same time.
        std::lock_guard<std::mutex> lock(mutex);
        first = engine();
        second = engine();
    }

private:
    std::mutex mutex;
    std::mt19937_64 engine;
};

UuidGenerator& Generator() {
    static UuidGenerator generator;
    return generator;
}

using Bytes = std::array<uint8_t, 16>;

// With high = 0x0102030405060708, bytes[0] is 0x08 and bytes[7] is 0x01, so the text starts
// 08070605-0403-0201.
Bytes ToBytes(uint64_t high, uint64_t low) {
    Bytes bytes;
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(high >> (8 * i));
        bytes[8 + i] = static_cast<uint8_t>(low >> (8 * i));
    }
    return bytes;
}

int HexValue(char upper) {
    if (upper >= '0' && upper <= '9') {
        return upper - '0';
    }
    if (upper >= 'A' && upper <= 'F') {
        return upper - 'A' + 10;
    }
    return -1;
}

}  // namespace

Uuid::Uuid() : high(0), low(0) {
    Generate();
}

void Uuid::Generate() {
    Generator().Draw(high, low);
}

std::string Uuid::ToString() const {
    static const char digits[] = "0123456789abcdef";
    const Bytes bytes = ToBytes(high, low);
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            text += '-';
        }
    }
    return text;
}

bool Uuid::FromString(const std::string& text, Uuid& out) {
    if (text.empty() || text == "null" || text == "NULL") {
        out = Null();
        return true;
    }
    Bytes bytes{};
    size_t count = 0;
    int pendingHigh = -1;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '-' || u < '!') {
            continue;
        }
        const int value = HexValue(static_cast<char>(u >= 'a' && u <= 'z' ? u - 32 : u));
        if (value < 0) {
            return false;
        }
        if (pendingHigh < 0) {
            pendingHigh = value;
            continue;
        }
        // Sixteen bytes are already stored, so this is the 34th digit; a lone 33rd digit is caught
        // after the loop by pendingHigh.
        if (count == bytes.size()) {
            return false;
        }
        bytes[count++] = static_cast<uint8_t>(pendingHigh << 4 | value);
        pendingHigh = -1;
    }
    if (count != bytes.size() || pendingHigh >= 0) {
        return false;
    }
    uint64_t newHigh = 0;
    uint64_t newLow = 0;
    for (int i = 7; i >= 0; --i) {
        newHigh = newHigh << 8 | bytes[i];
        newLow = newLow << 8 | bytes[8 + i];
    }
    // The constructor takes the low half first.
    out = Uuid(newLow, newHigh);
    return true;
}

bool Uuid::operator<(const Uuid& other) const {
    return ToBytes(high, low) < ToBytes(other.high, other.low);
}
