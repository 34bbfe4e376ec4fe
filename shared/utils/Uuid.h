#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// A random 128-bit identifier. Its 16 bytes, in the order of the text form, are High from its least significant
// byte up, then Low the same way; the text is those bytes as lowercase hex digits grouped 8-4-4-4-12.
// The all-zero value is the null identifier.
class Uuid {
public:
    // A new random identifier.
    Uuid();
    Uuid(uint64_t low, uint64_t high) : high(high), low(low) {}

    static Uuid Null() { return Uuid(0, 0); }

    // Draws new random halves: High first, then Low.
    void Generate();

    uint64_t High() const { return high; }
    uint64_t Low() const { return low; }
    bool IsNull() const { return high == 0 && low == 0; }

    std::string ToString() const;
    // "", "null" and "NULL" give the null identifier. Otherwise 32 hex digits in any case, with '-' and blanks or
    // control characters anywhere between them. On false `out` is unchanged.
    static bool FromString(const std::string& text, Uuid& out);

    bool operator==(const Uuid& other) const { return high == other.high && low == other.low; }
    bool operator!=(const Uuid& other) const { return !(*this == other); }
    // Byte by byte in the order of the text form.
    bool operator<(const Uuid& other) const;

private:
    uint64_t high;
    uint64_t low;
};

template <>
struct std::hash<Uuid> {
    std::size_t operator()(const Uuid& id) const noexcept {
        return static_cast<std::size_t>(id.Low() ^ (id.High() << 1));
    }
};
