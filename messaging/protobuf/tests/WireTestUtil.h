// Shared helpers of the schema tests: hex bytes, parse/serialize round trips and table-driven wire cases.
//
// A table of wire cases pins the exact bytes of hand-built messages:
//
//   const std::vector<WireCase> kCases = {
//       {"vec3 (1,2,3)", Build<qv::math::QVVec3f>([](auto& m) { m.set_x(1); m.set_y(2); m.set_z(3); }),
//        "0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40"},
//       {"quaternion without w", Build<qv::math::QVQuaternionf>([](auto& m) { m.set_x(0); ... }), "...",
//        WireCase::kIncomplete},
//   };
//   TEST(MyWire, Bytes) { ExpectWireCases(kCases); }
//
// Write the expected bytes by hand from field numbers and wire types, never by serializing.
#pragma once

#include <cctype>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "math.pb.h"

namespace qvtest {

// Little-endian floats as they travel (wire type 5), and -1 as a ten-byte varint.
constexpr const char* F0 = "00 00 00 00";
constexpr const char* F05 = "00 00 00 3F";
constexpr const char* F1 = "00 00 80 3F";
constexpr const char* F2 = "00 00 00 40";
constexpr const char* F3 = "00 00 40 40";
constexpr const char* kMinusOneVarint = "FF FF FF FF FF FF FF FF FF 01";
// The largest unsigned 64-bit value: the same ten bytes as -1.
constexpr const char* kMaxUint64Varint = kMinusOneVarint;
// A field 99 varint and a field 100 string that no message of the schemas knows.
constexpr const char* kUnknownFields = "98 06 07 A2 06 01 61";

// Joins hex fragments with blanks, so expected bytes can be written field by field.
inline std::string Cat(std::initializer_list<std::string> parts) {
    std::string all;
    for (const std::string& part : parts) {
        all += part + " ";
    }
    return all;
}

using google::protobuf::MessageLite;

// (0, 0, 0) and (1, 2, 3), every component set: 15 bytes each; (0, 0, 0, 1), every component set: 20 bytes.
inline const std::string kVec000 = Cat({"0D", F0, "15", F0, "1D", F0});
inline const std::string kVec123 = Cat({"0D", F1, "15", F2, "1D", F3});
inline const std::string kIdentity = Cat({"0D", F0, "15", F0, "1D", F0, "25", F1});

// The messages behind kVec000, kVec123 and kIdentity.
inline void SetOrigin(qv::math::QVVec3f* v) {
    v->set_x(0);
    v->set_y(0);
    v->set_z(0);
}
inline void SetVec123(qv::math::QVVec3f* v) {
    v->set_x(1);
    v->set_y(2);
    v->set_z(3);
}
inline void SetIdentity(qv::math::QVQuaternionf* q) {
    q->set_x(0);
    q->set_y(0);
    q->set_z(0);
    q->set_w(1);
}

// "0A 02 01 02" (blanks optional) to bytes. A malformed text is a fault of the test itself.
inline std::string FromHex(std::string_view hex) {
    std::string bytes;
    int high = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        int nibble = -1;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        if (nibble < 0) {
            ADD_FAILURE() << "bad hex digit '" << c << "' in \"" << hex << "\"";
            return bytes;
        }
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + nibble));
            high = -1;
        }
    }
    if (high >= 0) {
        ADD_FAILURE() << "odd number of hex digits in \"" << hex << "\"";
    }
    return bytes;
}

// Bytes to "0A 02 01 02" (upper case, one blank between bytes), the form the tables use.
inline std::string ToHex(std::string_view bytes) {
    std::string hex;
    char buf[4];
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, hex.empty() ? "%02X" : " %02X", b);
        hex += buf;
    }
    return hex;
}

// Normalises a hand-written hex text so that it compares with ToHex output.
inline std::string CanonicalHex(std::string_view hex) {
    return ToHex(FromHex(hex));
}

// The bytes of a message, written whether or not it is initialized.
inline std::string WireHex(const MessageLite& message) {
    std::string bytes;
    EXPECT_TRUE(message.SerializePartialToString(&bytes)) << message.GetTypeName();
    return ToHex(bytes);
}

// Parses hex into a fresh T without the required-field check (a malformed encoding still fails the test).
template <class T>
T ParsePartialHex(std::string_view hex) {
    T message;
    EXPECT_TRUE(message.ParsePartialFromString(FromHex(hex))) << message.GetTypeName() << " from " << hex;
    return message;
}

// Parsing the bytes into a fresh message of the prototype's type and serializing again gives the same bytes.
inline ::testing::AssertionResult ReserializesUnchanged(const MessageLite& prototype, std::string_view hex) {
    std::unique_ptr<MessageLite> message(prototype.New());
    const std::string bytes = FromHex(hex);
    if (!message->ParsePartialFromString(bytes)) {
        return ::testing::AssertionFailure() << prototype.GetTypeName() << " does not parse " << hex;
    }
    const std::string again = WireHex(*message);
    if (again != ToHex(bytes)) {
        return ::testing::AssertionFailure()
               << prototype.GetTypeName() << " wrote " << again << " after parsing " << ToHex(bytes);
    }
    return ::testing::AssertionSuccess();
}

// Protobuf's own log lines (a strict parse of an incomplete message logs an error) go here instead of stderr
// while an object lives, so tests can look at them and the test output stays clean.
class ProtobufLogCapture {
public:
    ProtobufLogCapture() {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().clear();
        previous_ = google::protobuf::SetLogHandler(&ProtobufLogCapture::Handle);
    }
    ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }
    ProtobufLogCapture(const ProtobufLogCapture&) = delete;
    ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(Mutex());
        return Lines();
    }

private:
    static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back(message);
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    google::protobuf::LogHandler* previous_ = nullptr;
};

// One row of a wire table: how to build the message, the bytes it must serialize to, and whether it is
// initialized (an incomplete message still has bytes; a sender would refuse it).
struct WireCase {
    static constexpr bool kComplete = true;
    static constexpr bool kIncomplete = false;

    const char* name;
    std::function<std::unique_ptr<MessageLite>()> build;
    std::string expectedHex;
    bool initialized = kComplete;
};

// Builder of a table row: Build<qv::math::QVVec3f>([](auto& m) { m.set_x(1); ... }); a filler taking a pointer
// (void Fill(T*)) works as well.
template <class T, class Fill>
std::function<std::unique_ptr<MessageLite>()> Build(Fill fill) {
    return [fill]() -> std::unique_ptr<MessageLite> {
        auto message = std::make_unique<T>();
        if constexpr (std::is_invocable_v<Fill, T&>) {
            fill(*message);
        } else {
            fill(message.get());
        }
        return message;
    };
}

// For every row: the bytes, the initialization state, and that the bytes parse back (strictly when the message
// is initialized, else only partially) and serialize to the same bytes.
inline void ExpectWireCases(const std::vector<WireCase>& cases) {
    ProtobufLogCapture quiet;
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MessageLite> message = c.build();
        EXPECT_EQ(WireHex(*message), CanonicalHex(c.expectedHex));
        EXPECT_EQ(message->IsInitialized(), c.initialized);

        std::unique_ptr<MessageLite> parsed(message->New());
        EXPECT_EQ(parsed->ParseFromString(FromHex(c.expectedHex)), c.initialized) << "strict parse";
        parsed->Clear();
        ASSERT_TRUE(parsed->ParsePartialFromString(FromHex(c.expectedHex))) << "partial parse";
        EXPECT_EQ(parsed->IsInitialized(), c.initialized);
        EXPECT_EQ(WireHex(*parsed), CanonicalHex(c.expectedHex)) << "bytes after a parse";
    }
}

// One row of a parse table: bytes that a message of the prototype's type reads, whether it is then initialized,
// and the bytes it writes back (what it cannot store as a field it keeps as unknown fields).
struct ParseCase {
    const char* name;
    const MessageLite* prototype;
    std::string inputHex;
    std::string outputHex;
    bool initialized;
};

// For every row: the partial parse succeeds, the bytes written back, and a strict parse succeeds exactly when the
// message is initialized.
inline void ExpectParseCases(const std::vector<ParseCase>& cases) {
    ProtobufLogCapture quiet;
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MessageLite> message(c.prototype->New());
        ASSERT_TRUE(message->ParsePartialFromString(FromHex(c.inputHex)));
        EXPECT_EQ(message->IsInitialized(), c.initialized);
        EXPECT_EQ(WireHex(*message), CanonicalHex(c.outputHex));
        std::unique_ptr<MessageLite> strict(c.prototype->New());
        EXPECT_EQ(strict->ParseFromString(FromHex(c.inputHex)), c.initialized) << "strict parse";
    }
}

// Messages without fields: no bytes, an empty text parses into an initialized message, and fields they do not
// know survive a parse and a write.
inline void ExpectEmptyAndKeepsUnknownFields(const std::vector<const MessageLite*>& empties) {
    for (const MessageLite* prototype : empties) {
        SCOPED_TRACE(prototype->GetTypeName());
        std::unique_ptr<MessageLite> message(prototype->New());
        EXPECT_EQ(WireHex(*message), "");
        EXPECT_TRUE(message->ParseFromString(""));
        EXPECT_TRUE(message->IsInitialized());
        EXPECT_TRUE(ReserializesUnchanged(*prototype, kUnknownFields));
    }
}

}  // namespace qvtest
