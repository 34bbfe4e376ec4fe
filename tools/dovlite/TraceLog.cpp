#include "tools/dovlite/TraceLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <json/reader.h>
#include <json/writer.h>

#include "logging/Logger.h"
#include "shared/utils/StringUtils.h"
#include "tools/dovlite/wire/EmbeddedSchemas.h"
#include "tools/dovlite/wire/WireFormat.h"

namespace dovlite {

namespace {

// A line written with its strings as UTF-8 holds a peer's bytes as they came (type names and texts may hold any
// bytes), and a byte that is not UTF-8 makes the line invalid JSON. Such bytes occur only inside strings, where
// each becomes the escaped text \xHH.
std::string EscapeBytesThatAreNotUtf8(const std::string& line) {
    static const char digits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(line.size());
    for (size_t at = 0; at < line.size();) {
        const size_t length = Utf8SequenceLength(line, at);
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(line[at]);
            escaped += "\\\\x";
            escaped += digits[byte >> 4];
            escaped += digits[byte & 0xf];
            ++at;
        } else {
            escaped.append(line, at, length);
            at += length;
        }
    }
    return escaped;
}

constexpr const char* kHelloType = "qv.ch.HelloDataEvent";
constexpr auto kHelloCountPeriod = std::chrono::minutes(1);

Json::Value BytesSummary(const std::string& bytes) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(bytes));
    Json::Value summary(Json::objectValue);
    summary["bytes"] = static_cast<Json::UInt64>(bytes.size());
    summary["hash"] = hash;
    return summary;
}

// Replaces, in the JSON form of the message, every bytes field longer than the limit by its size and hash (the
// JSON form holds them as base64, a third longer than the bytes).
void SummariseLongBytes(const google::protobuf::Message& message, Json::Value& json) {
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        if (!json.isMember(field->name()))
            continue;
        Json::Value& value = json[field->name()];
        const bool bytes = field->type() == FieldDescriptor::TYPE_BYTES;
        const bool nested = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
        if ((!bytes && !nested) || field->is_map())
            continue;
        std::string scratch;
        if (!field->is_repeated()) {
            if (nested)
                SummariseLongBytes(reflection->GetMessage(message, field), value);
            else if (const std::string& held = reflection->GetStringReference(message, field, &scratch);
                     held.size() > TraceLog::kWholeBytesLimit)
                value = BytesSummary(held);
            continue;
        }
        const int count = reflection->FieldSize(message, field);
        if (!value.isArray() || static_cast<int>(value.size()) != count)
            continue;
        for (int index = 0; index < count; ++index) {
            Json::Value& item = value[static_cast<Json::ArrayIndex>(index)];
            if (nested)
                SummariseLongBytes(reflection->GetRepeatedMessage(message, field, index), item);
            else if (const std::string& held = reflection->GetRepeatedStringReference(message, field, index, &scratch);
                     held.size() > TraceLog::kWholeBytesLimit)
                item = BytesSummary(held);
        }
    }
}

}  // namespace

TraceLog::TraceLog() : start(Clock::now()), lastHelloCounts(start) {}

TraceLog::~TraceLog() {
    if (file != nullptr) {
        WriteHelloCounts();
        std::fclose(file);
    }
}

bool TraceLog::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        QV_LOG_ERROR("Cannot open the trace file '%s': %s", path.c_str(), std::strerror(errno));
        return false;
    }
    file = ::fdopen(fd, "a");
    if (file == nullptr) {
        ::close(fd);
        QV_LOG_ERROR("Cannot open the trace file '%s': %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void TraceLog::Write(Json::Value record) {
    if (file == nullptr) {
        return;
    }
    if (!traceAll && record["dir"] == "relay" && record["type"] == kHelloType) {
        auto [entry, first] = helloRepeats.try_emplace({record["socket"].asString(), record["channel"].asString()}, 0);
        if (!first) {
            ++entry->second;
            if (Clock::now() - lastHelloCounts >= kHelloCountPeriod)
                WriteHelloCounts();
            return;
        }
    }
    WriteLine(std::move(record));
}

void TraceLog::WriteHelloCounts() {
    lastHelloCounts = Clock::now();
    for (auto& [key, repeats] : helloRepeats) {
        if (repeats == 0)
            continue;
        Json::Value record(Json::objectValue);
        record["dir"] = "relay";
        record["socket"] = key.first;
        record["type"] = kHelloType;
        record["channel"] = key.second;
        record["repeated"] = static_cast<Json::Int64>(repeats);
        WriteLine(std::move(record));
        repeats = 0;
    }
}

void TraceLog::WriteLine(Json::Value record) {
    const auto elapsed = Clock::now() - start;
    record["t"] = std::chrono::duration<double, std::milli>(elapsed).count();
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["precisionType"] = "decimal";
    builder["precision"] = 3;
    const std::string line = EscapeBytesThatAreNotUtf8(Json::writeString(builder, record));
    std::fputs(line.c_str(), file);
    std::fputc('\n', file);
    std::fflush(file);
}

Json::Value TraceLog::MessageRecord(const std::string& dir, const std::string& socket, const std::string& type,
                                    const std::string& payload) const {
    Json::Value record(Json::objectValue);
    record["dir"] = dir;
    record["socket"] = socket;
    record["type"] = type;
    record["bytes"] = static_cast<Json::UInt64>(payload.size());
    std::string json;
    bool complete = true;
    if (qv::wire::PayloadToJson(type, payload, json, &complete)) {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value fields;
        std::string errors;
        if (reader->parse(json.data(), json.data() + json.size(), &fields, &errors)) {
            std::unique_ptr<google::protobuf::Message> message = qv::wire::NewMessage(type);
            if (!traceAll && payload.size() > kWholeBytesLimit && message && message->ParsePartialFromString(payload))
                SummariseLongBytes(*message, fields);
            record["fields"] = fields;
        }
        if (!complete) {
            record["incomplete"] = true;
        }
    } else {
        record["undecoded"] = true;
        record["hex"] = qv::wire::ToHex(payload.substr(0, 256));
    }
    return record;
}

}  // namespace dovlite
