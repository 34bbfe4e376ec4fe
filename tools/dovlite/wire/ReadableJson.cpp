/*
 * Indents JSON by parsing it and writing it back, so spacing and key order come from the writer,
 * not from the input.
 */
#include "tools/dovlite/wire/ReadableJson.h"

#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace qv::wire {

std::string ReadableJson(const std::string& text) {
    Json::CharReaderBuilder readerBuilder;
    std::unique_ptr<Json::CharReader> reader(readerBuilder.newCharReader());
    Json::Value value;
    if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &value, nullptr) ||
        !(value.isObject() || value.isArray()))
        return text;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, value);
}

}  // namespace qv::wire
