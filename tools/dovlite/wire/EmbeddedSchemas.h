// Every message schema of the project, built into the program as a descriptor set, so that tools can read, print
// and write any message by its type name without the build tree. The generated classes of most schemas are lite
// (no reflection); these dynamic messages give the stand-in server and the control client reflection anyway.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qv::wire {

// The pool of every schema (built on first use; safe from several threads).
const google::protobuf::DescriptorPool& SchemaPool();

// The message type of that full name ("qv.dov.RegisterSparseDevice.Reply"), or null.
const google::protobuf::Descriptor* FindMessageType(const std::string& fullName);

// A new empty message of that type, or null for an unknown type.
std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& fullName);

// The payload as JSON (field names as in the schema). False when the type is unknown or the bytes do not parse;
// a payload that parses but lacks required fields is still converted and *complete is false.
bool PayloadToJson(const std::string& fullName, const std::string& payload, std::string& json,
                   bool* complete = nullptr);

// The payload as protobuf text format; same rules as PayloadToJson.
bool PayloadToText(const std::string& fullName, const std::string& payload, std::string& text,
                   bool* complete = nullptr);

// Parses protobuf text format into the serialized payload of the type. Missing required fields fail unless
// allowPartial is set (for sending deliberately incomplete messages). On failure `error` tells why.
bool TextToPayload(const std::string& fullName, const std::string& text, std::string& payload, std::string& error,
                   bool allowPartial = false);

}  // namespace qv::wire
