#include "tools/dovlite/TraceLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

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

}  // namespace

TraceLog::TraceLog() : start(std::chrono::steady_clock::now()) {}

TraceLog::~TraceLog() {
    if (file != nullptr) {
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
    const auto elapsed = std::chrono::steady_clock::now() - start;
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
                                    const std::string& payload) {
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
