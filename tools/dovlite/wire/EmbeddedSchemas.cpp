/*
 * Turns message type names and raw payloads into JSON or text format, and text format back into
 * payload bytes, using message classes built at run time. The first call that needs a schema
 * builds one process-wide catalog from the descriptor set linked into the program, and later calls
 * share its pool, factory and resolver. Both directions obtain their message from NewMessage, so
 * an unknown type name ends a conversion before any input is parsed.
 */
#include "tools/dovlite/wire/EmbeddedSchemas.h"

#include <mutex>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include "qv_schemas_desc_path.h"

// The descriptor set that the schema build writes, copied into read-only data at compile time.
__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    ".global qv_wire_schemas_begin\n"
    ".hidden qv_wire_schemas_begin\n"
    "qv_wire_schemas_begin:\n"
    ".incbin \"" QV_SCHEMAS_DESC_PATH
    "\"\n"
    ".global qv_wire_schemas_end\n"
    ".hidden qv_wire_schemas_end\n"
    "qv_wire_schemas_end:\n"
    ".byte 0\n"
    ".popsection\n");

// Declared as arrays so that each name yields the address of its assembler label; extern "C" keeps
// the names unmangled to match those labels. The zero byte after the end label is not part of the
// data.
extern "C" const char qv_wire_schemas_begin[];
extern "C" const char qv_wire_schemas_end[];

namespace qv::wire {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::DynamicMessageFactory;
using google::protobuf::FileDescriptorSet;
using google::protobuf::Message;

// The resolver is created with this prefix and PayloadToJson builds its type URL from it; the two
// must agree or the type is not found.
constexpr const char* kTypeUrlPrefix = "type.googleapis.com";

// The pool is declared before the factory because the factory is constructed with its address. The
// resolver refers to the pool too, so the pool must outlive both.
struct Catalog {
    DescriptorPool pool;
    std::mutex factoryMutex;
    DynamicMessageFactory factory{&pool};
    std::unique_ptr<google::protobuf::util::TypeResolver> resolver;

    Catalog() {
        FileDescriptorSet set;
        const auto size = static_cast<int>(qv_wire_schemas_end - qv_wire_schemas_begin);
        // On this path the resolver stays null, which PayloadToJson never meets because its type
        // lookup has failed by then.
        if (!set.ParseFromArray(qv_wire_schemas_begin, size)) {
            return;  // every lookup then finds nothing
        }
        // protoc lists imported files before the files that import them.
        for (const auto& file : set.file()) {
            // BuildFile resolves imports only against files already in the pool, so the order of
            // the set has to be kept.
            pool.BuildFile(file);
        }
        resolver.reset(google::protobuf::util::NewTypeResolverForDescriptorPool(kTypeUrlPrefix, &pool));
    }
};

// Initialization of a local static runs once even when several threads arrive together; the others
// wait until the catalog is complete.
Catalog& GetCatalog() {
    static Catalog* const catalog = new Catalog;  // kept to the end: messages made from it may outlive statics
    return *catalog;
}

// Collects parse errors of the text format as one line.
class TextErrors : public google::protobuf::io::ErrorCollector {
public:
    void AddError(int line, int column, const std::string& message) override {
        if (!text.empty())
            text += "; ";
        text += "line " + std::to_string(line + 1) + " column " + std::to_string(column + 1) + ": " + message;
    }
    std::string text;
};

// Parses partially so that absent required fields do not count as failure; null means an unknown
// type or malformed bytes, and then *complete is left untouched.
std::unique_ptr<Message> ParsePayload(const std::string& fullName, const std::string& payload, bool* complete) {
    std::unique_ptr<Message> message = NewMessage(fullName);
    if (!message || !message->ParsePartialFromString(payload)) {
        return nullptr;
    }
    if (complete != nullptr) {
        *complete = message->IsInitialized();
    }
    return message;
}

}  // namespace

const DescriptorPool& SchemaPool() {
    return GetCatalog().pool;
}

// The descriptor belongs to the catalog's pool and must not be deleted by the caller.
const Descriptor* FindMessageType(const std::string& fullName) {
    return GetCatalog().pool.FindMessageTypeByName(fullName);
}

std::unique_ptr<Message> NewMessage(const std::string& fullName) {
    const Descriptor* type = FindMessageType(fullName);
    if (type == nullptr) {
        return nullptr;
    }
    Catalog& catalog = GetCatalog();
    std::lock_guard<std::mutex> lock(catalog.factoryMutex);
    // The prototype stays with the factory; New makes a separate message from it, which the caller
    // owns.
    return std::unique_ptr<Message>(catalog.factory.GetPrototype(type)->New());
}

bool PayloadToJson(const std::string& fullName, const std::string& payload, std::string& json, bool* complete) {
    // This message only proves that the bytes parse and fills *complete; the JSON is not printed
    // from it.
    std::unique_ptr<Message> message = ParsePayload(fullName, payload, complete);
    if (!message) {
        return false;
    }
    // Converted from the bytes: going through the message would serialize it again, which a message without its
    // required fields refuses.
    google::protobuf::util::JsonPrintOptions options;
    // Otherwise a field such as device_id would come out as deviceId.
    options.preserve_proto_field_names = true;
    json.clear();
    return google::protobuf::util::BinaryToJsonString(
               GetCatalog().resolver.get(), std::string(kTypeUrlPrefix) + "/" + fullName, payload, &json, options)
        .ok();
}

bool PayloadToText(const std::string& fullName, const std::string& payload, std::string& text, bool* complete) {
    std::unique_ptr<Message> message = ParsePayload(fullName, payload, complete);
    if (!message) {
        return false;
    }
    google::protobuf::TextFormat::Printer printer;
    // Prints repeated numbers as one list, such as "ids: [1, 2, 3]", instead of one line for each
    // element.
    printer.SetUseShortRepeatedPrimitives(true);
    text.clear();
    return printer.PrintToString(*message, &text);
}

bool TextToPayload(const std::string& fullName, const std::string& text, std::string& payload, std::string& error,
                   bool allowPartial) {
    std::unique_ptr<Message> message = NewMessage(fullName);
    if (!message) {
        error = "unknown message type '" + fullName + "'";
        return false;
    }
    google::protobuf::TextFormat::Parser parser;
    TextErrors errors;
    parser.RecordErrorsTo(&errors);
    // When false, the parser itself reports missing required fields to the collector, so they
    // reach the caller through the error text below.
    parser.AllowPartialMessage(allowPartial);
    if (!parser.ParseFromString(text, message.get())) {
        error = errors.text.empty() ? "the text does not parse" : errors.text;
        return false;
    }
    if (!allowPartial && !message->IsInitialized()) {
        error = "missing required fields: " + message->InitializationErrorString();
        return false;
    }
    // The partial form is needed for messages let through by allowPartial; a complete message
    // gives the same bytes either way.
    return message->SerializePartialToString(&payload);
}

}  // namespace qv::wire
