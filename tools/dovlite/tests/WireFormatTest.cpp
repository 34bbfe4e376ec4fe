// The independent framing helpers and the built-in schema catalogue.
#include <gtest/gtest.h>

#include "headposecommands.pb.h"
#include "tools/dovlite/wire/EmbeddedSchemas.h"
#include "tools/dovlite/wire/ReadableJson.h"
#include "tools/dovlite/wire/WireFormat.h"

namespace qv::wire {
namespace {

// Takes ints so that values such as 0xFF can be listed without a narrowing error, and appends them
// singly so that zero bytes are kept.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values)
        bytes += static_cast<char>(value);
    return bytes;
}

// The layout is type, zero byte, channel name, zero byte, then four id bytes, lowest first. Id 7
// becomes 07 00 00 00 and -1 becomes four FF bytes. An empty type or channel name still keeps its
// terminator.
TEST(EventHeader, EncodesTypeChannelAndLittleEndianId) {
    struct Case {
        EventHeader header;
        std::string bytes;
    } cases[] = {
        {{"qv.ch.TransformChannelDataEvent", "P", 7},
         std::string("qv.ch.TransformChannelDataEvent") + Bytes({0}) + "P" + Bytes({0, 7, 0, 0, 0})},
        {{"qv.ch.HelloDataEvent", "", 1}, std::string("qv.ch.HelloDataEvent") + Bytes({0, 0, 1, 0, 0, 0})},
        {{"qv.dov.ServerHeartbeat", "", -1},
         std::string("qv.dov.ServerHeartbeat") + Bytes({0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
        {{"", "", 0x01020304}, Bytes({0, 0, 4, 3, 2, 1})},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.header.type);
        EXPECT_EQ(EncodeEventHeader(entry.header), entry.bytes);
        // The same bytes are parsed back, so encoder and parser can't drift apart unnoticed.
        EventHeader parsed;
        ASSERT_TRUE(ParseEventHeader(entry.bytes, parsed));
        EXPECT_EQ(parsed.type, entry.header.type);
        EXPECT_EQ(parsed.channelName, entry.header.channelName);
        EXPECT_EQ(parsed.channelId, entry.header.channelId);
    }
    // 20 bytes of type, a terminator, no channel name, another terminator and 4 id bytes make 26.
    EXPECT_EQ(EncodeEventHeader({"qv.ch.HelloDataEvent", "", 1}).size(), 26u);
}

TEST(EventHeader, RefusesEveryOtherShape) {
    // Eight bytes: T, 0, C, 0, then 05 00 00 00. The parser must demand exactly four bytes after
    // the second terminator, so cutting one off or adding one is refused.
    const std::string good = EncodeEventHeader({"T", "C", 5});
    const std::string bad[] = {
        "",                                   // nothing
        "no terminator at all",               // no 0x00
        std::string("T") + Bytes({0}) + "C",  // one 0x00 only
        good.substr(0, good.size() - 1),      // id one byte short
        good + Bytes({0}),                    // one byte too many
        std::string("T") + Bytes({0, 0}),     // no id
    };
    for (const std::string& bytes : bad) {
        // Shown as hex because several of these inputs contain zero bytes or are empty.
        SCOPED_TRACE(ToHex(bytes));
        EventHeader parsed;
        EXPECT_FALSE(ParseEventHeader(bytes, parsed));
    }
}

// Input may separate bytes by spaces or commas and prefix them with 0x; output is lower-case pairs
// with single spaces. Empty text is valid and clears the result.
TEST(Hex, RoundTripsAndRefusesStrayText) {
    std::string bytes;
    ASSERT_TRUE(FromHex("0d 00 00 00 3f", bytes));
    EXPECT_EQ(bytes, Bytes({0x0D, 0, 0, 0, 0x3F}));
    EXPECT_EQ(ToHex(bytes), "0d 00 00 00 3f");
    ASSERT_TRUE(FromHex("0x08,0x01", bytes));
    EXPECT_EQ(bytes, Bytes({8, 1}));
    ASSERT_TRUE(FromHex("", bytes));
    EXPECT_TRUE(bytes.empty());
    // Every byte needs two adjacent hex digits: "08 0" ends in half a byte, and "0 8" has a space
    // inside the pair.
    for (const char* text : {"0", "0g", "08 0", "0 8", "zz"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(FromHex(text, bytes));
    }
}

// An address with a part after the question mark is refused even though its host and port are
// valid, and so is a socket address without a port.
TEST(ConnectEndpoint, ReachesSocketAddressesOnly) {
    struct Case {
        const char* address;
        const char* endpoint;  // null: refused
    } cases[] = {
        {"SOCKET:localhost:17975", "tcp://localhost:17975"},
        {"SOCKET:127.0.0.1:5", "tcp://127.0.0.1:5"},
        {"SOCKET:localhost:17975?sparseDevice.X", nullptr},
        {"LOOPBACK:default", nullptr},
        {"NONE:", nullptr},
        {"SOCKET:localhost", nullptr},
        {"garbage", nullptr},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.address);
        std::string endpoint;
        std::string error;
        EXPECT_EQ(ConnectEndpoint(entry.address, endpoint, &error), entry.endpoint != nullptr);
        // A refusal has to come with an explanation; the endpoint's content is then not checked.
        if (entry.endpoint != nullptr)
            EXPECT_EQ(endpoint, entry.endpoint);
        else
            EXPECT_FALSE(error.empty());
    }
}

TEST(EmbeddedSchemas, TextFormatGivesTheGeneratedClassesBytes) {
    std::string payload;
    std::string error;
    ASSERT_TRUE(TextToPayload("qv.sd.HeadposeSetConfidence", "confidence: 0.5", payload, error)) << error;
    // 0D is the tag of field 1 with a 32-bit value (1 * 8 + 5 = 13), followed by 0.5 as a float,
    // 3F000000, lowest byte first.
    EXPECT_EQ(payload, Bytes({0x0D, 0, 0, 0, 0x3F}));
    ASSERT_TRUE(TextToPayload("qv.sd.HeadposeSetMode.Reply", "success: true", payload, error)) << error;
    // 08 is the tag of field 1 as a varint, and 01 is true.
    EXPECT_EQ(payload, Bytes({8, 1}));

    qv::sd::HeadposeSetPosition generated;
    generated.mutable_position()->set_x(1);
    generated.mutable_position()->set_y(2);
    generated.mutable_position()->set_z(3);
    ASSERT_TRUE(TextToPayload("qv.sd.HeadposeSetPosition", "position { x: 1 y: 2 z: 3 }", payload, error)) << error;
    // Comparing with the compiled class ties the embedded schema to it: a differing field number
    // or type would change the bytes.
    EXPECT_EQ(payload, generated.SerializeAsString());

    std::string text;
    ASSERT_TRUE(PayloadToText("qv.sd.HeadposeSetPosition", payload, text));
    EXPECT_NE(text.find("x: 1"), std::string::npos) << text;
    std::string json;
    ASSERT_TRUE(PayloadToJson("qv.sd.HeadposeSetPosition", payload, json));
    EXPECT_NE(json.find("\"position\""), std::string::npos) << json;
}

TEST(EmbeddedSchemas, IncompleteAndUnknownMessages) {
    std::string payload;
    std::string error;
    // Missing required fields fail unless partial messages are asked for.
    EXPECT_FALSE(TextToPayload("qv.sd.HeadposeSetConfidence", "", payload, error));
    EXPECT_NE(error.find("confidence"), std::string::npos) << error;
    // The last argument permits partial messages. No field is set, so success yields an empty
    // payload.
    EXPECT_TRUE(TextToPayload("qv.sd.HeadposeSetConfidence", "", payload, error, true));
    EXPECT_TRUE(payload.empty());
    EXPECT_FALSE(TextToPayload("qv.sd.HeadposeSetConfidence", "confidence: \"x\"", payload, error));
    EXPECT_FALSE(TextToPayload("qv.sd.NoSuchMessage", "", payload, error));
    EXPECT_EQ(error, "unknown message type 'qv.sd.NoSuchMessage'");

    // An incomplete payload still converts, and says so.
    std::string json;
    // Starts as true, so the false expected below can only come from the call.
    bool complete = true;
    ASSERT_TRUE(PayloadToJson("qv.dov.RegisterSparseDevice", "", json, &complete));
    EXPECT_FALSE(complete);
    // Missing required fields are tolerated, broken encoding is not: the length 5 is followed by
    // no bytes.
    EXPECT_FALSE(PayloadToJson("qv.dov.RegisterSparseDevice", Bytes({0x0A, 0x05}), json));  // truncated field
    EXPECT_FALSE(PayloadToJson("qv.nothing", "", json));
    // The full-runtime key/mouse schemas are in the catalogue too.
    EXPECT_NE(FindMessageType("qv.sd.KeyInput"), nullptr);
    // Nested messages are looked up with dots between the names, not with the underscore of the
    // generated C++ class.
    EXPECT_NE(FindMessageType("qv.dov.GetPortableSharedMemoryConfiguration.NotPortable"), nullptr);
}

// A control answer on a terminal: JSON objects and arrays indented, every other answer as it came.
TEST(ReadableJson, IndentsObjectsAndArraysOnly) {
    // Keys keep their order and nested containers start on a line of their own after the colon.
    // The expected text is exact, including the spaces at line ends.
    EXPECT_EQ(ReadableJson(R"({"devices":[{"name":"HeadPose"}],"heartbeat":true})"),
              "{\n  \"devices\" : \n  [\n    {\n      \"name\" : \"HeadPose\"\n    }\n  ],\n  \"heartbeat\" : true\n}");
    EXPECT_EQ(ReadableJson("[1,2]"), "[\n  1,\n  2\n]");
    // The number 7 is valid JSON but no container, and "{unfinished" opens like an object but
    // doesn't parse; both must come back unchanged, as must the empty answer.
    for (const char* plain : {"ok", "error: no registered device 'Nobody'", "", "7", "{unfinished"})
        EXPECT_EQ(ReadableJson(plain), plain);
}

}  // namespace
}  // namespace qv::wire
