// Pins every schema file of the folder to a reviewed text listing (tests/listings/<file>.proto.txt).
//
// The listing is rendered from the descriptor set that protoc writes beside the generated code, with the full
// runtime: package, syntax, optimize_for, imports in order, and per message (nested ones included) and enum, in
// declaration order, every field's number, name, label, type, declared default, packing and one-of. A change to a
// schema therefore shows up as a diff of its listing. Refresh the listings with QV_UPDATE_LISTINGS=1 and review them.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/strutil.h>
#include <gtest/gtest.h>

#include "messaging/protobuf/testing/SchemaPool.h"
#include "qv_schemas_desc_path.h"

namespace {

namespace fs = std::filesystem;
namespace gp = google::protobuf;

// The only schemas that are generated for the full runtime (descriptors and reflection for the key/mouse input).
const std::set<std::string> kFullRuntimeFiles = {"KeyCodes.proto", "KeyMouseInput.proto"};

// Sets *ok from the state right after opening, so an existing but empty file counts as found and
// gives an empty text, while a file that cannot be opened gives an empty text with *ok false.
std::string ReadFile(const fs::path& path, bool* ok) {
    // Binary mode keeps line ends as stored. A listing saved with carriage returns therefore
    // differs from the rendered text, which uses plain newlines.
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Update mode needs the exact value 1; an unset variable or another text such as "true" leaves the
// tests comparing.
bool UpdateRequested() {
    const char* value = std::getenv("QV_UPDATE_LISTINGS");
    return value != nullptr && std::string(value) == "1";
}

// Every schema file of the source folder, by bare file name, sorted.
std::vector<std::string> SchemaFilesOfFolder() {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload, a folder that cannot be opened gives an empty range instead of
    // an exception. This matters because the function also runs while tests are being registered;
    // EveryListingHasItsSchema then reports the empty result.
    for (const auto& entry : fs::directory_iterator(QV_PROTO_SOURCE_DIR, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".proto") {
            names.push_back(entry.path().filename().string());
        }
    }
    // Directory order is unspecified. Sorting gives the parameterized tests a stable order and is
    // a precondition of the binary search in EveryListingHasItsSchema.
    std::sort(names.begin(), names.end());
    return names;
}

using qvtest::SchemaPool;

const char* LabelName(const gp::FieldDescriptor& field) {
    switch (field.label()) {
        case gp::FieldDescriptor::LABEL_REQUIRED:
            return "required";
        case gp::FieldDescriptor::LABEL_OPTIONAL:
            return "optional";
        case gp::FieldDescriptor::LABEL_REPEATED:
            return "repeated";
    }
    return "?";
}

// Message and enum fields must be handled first: for them type_name() gives just the kind,
// "message" or "enum", and a field switched to another message type would leave its listing
// unchanged. Scalars give names such as "uint64".
std::string TypeName(const gp::FieldDescriptor& field) {
    if (field.message_type() != nullptr) {
        return field.message_type()->full_name();
    }
    if (field.enum_type() != nullptr) {
        return field.enum_type()->full_name();
    }
    return field.type_name();
}

// Callers pass 9 digits for float and 17 for double, enough to tell neighbouring values apart. The
// float nearest to 0.1 thus prints as 0.100000001, while 0.25 stays 0.25.
std::string FloatText(double value, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    return buf;
}

// The default the schema declares, or empty when it declares none.
std::string DeclaredDefault(const gp::FieldDescriptor& field) {
    // Separates a declared default from the implicit one: a field with an explicit default of 0 is
    // listed with default=0, one without a declaration gets no default text.
    if (!field.has_default_value()) {
        return "";
    }
    switch (field.cpp_type()) {
        case gp::FieldDescriptor::CPPTYPE_INT32:
            return std::to_string(field.default_value_int32());
        case gp::FieldDescriptor::CPPTYPE_INT64:
            return std::to_string(field.default_value_int64());
        case gp::FieldDescriptor::CPPTYPE_UINT32:
            return std::to_string(field.default_value_uint32());
        case gp::FieldDescriptor::CPPTYPE_UINT64:
            return std::to_string(field.default_value_uint64());
        case gp::FieldDescriptor::CPPTYPE_FLOAT:
            return FloatText(field.default_value_float(), 9);
        case gp::FieldDescriptor::CPPTYPE_DOUBLE:
            return FloatText(field.default_value_double(), 17);
        case gp::FieldDescriptor::CPPTYPE_BOOL:
            return field.default_value_bool() ? "true" : "false";
        case gp::FieldDescriptor::CPPTYPE_STRING:
            // Escaping keeps a quote or newline inside the default from breaking the one-line
            // layout. The surrounding quotes also make an explicitly empty default a non-empty
            // text, so RenderField still prints it.
            return "\"" + gp::CEscape(field.default_value_string()) + "\"";
        case gp::FieldDescriptor::CPPTYPE_ENUM:
            // Name and number are both shown, so renaming the default value and renumbering it
            // each change the listing.
            return field.default_value_enum()->name() + "(" + std::to_string(field.default_value_enum()->number()) +
                   ")";
        case gp::FieldDescriptor::CPPTYPE_MESSAGE:
            break;
    }
    return "?";
}

// Writes one complete line, newline included. Default, packing and one-of are appended when they
// apply, so a plain field ends after its type; the type field of qv.cfg.PropertyFieldMapping
// carries default="simple".
void RenderField(const gp::FieldDescriptor& field, const std::string& indent, std::ostream& out) {
    out << indent << "field " << field.number() << " " << field.name() << " " << LabelName(field) << " "
        << TypeName(field);
    const std::string declared = DeclaredDefault(field);
    if (!declared.empty()) {
        out << " default=" << declared;
    }
    if (field.is_packed()) {
        out << " packed";
    }
    if (field.containing_oneof() != nullptr) {
        out << " oneof=" << field.containing_oneof()->name();
    }
    out << "\n";
}

void RenderEnum(const gp::EnumDescriptor& type, const std::string& indent, std::ostream& out) {
    out << indent << "enum " << type.full_name() << "\n";
    for (int i = 0; i < type.value_count(); ++i) {
        out << indent << "  value " << type.value(i)->name() << " = " << type.value(i)->number() << "\n";
    }
}

// Writes fields, reserved and extension entries, enums and then nested messages, calling itself
// with two more spaces of indent for the last. This order is part of the checked-in format:
// changing it alters listings without a schema change.
void RenderMessage(const gp::Descriptor& type, const std::string& indent, std::ostream& out) {
    out << indent << "message " << type.full_name() << "\n";
    const std::string inner = indent + "  ";
    for (int i = 0; i < type.field_count(); ++i) {
        RenderField(*type.field(i), inner, out);
    }
    for (int i = 0; i < type.reserved_range_count(); ++i) {
        // The descriptor stores the end of a range as exclusive, hence the - 1: "reserved 5 to 7"
        // is held as start 5 and end 8, and a single number 5 prints as "5 to 5".
        out << inner << "reserved " << type.reserved_range(i)->start << " to " << type.reserved_range(i)->end - 1
            << "\n";
    }
    for (int i = 0; i < type.reserved_name_count(); ++i) {
        out << inner << "reserved name " << type.reserved_name(i) << "\n";
    }
    for (int i = 0; i < type.extension_range_count(); ++i) {
        out << inner << "extensions " << type.extension_range(i)->start << " to " << type.extension_range(i)->end - 1
            << "\n";
    }
    for (int i = 0; i < type.extension_count(); ++i) {
        // These are extensions declared inside this message, and the type named is the one they
        // extend. RenderField gets an empty indent because it continues the line begun here.
        out << inner << "extension of " << type.extension(i)->containing_type()->full_name() << ": ";
        RenderField(*type.extension(i), "", out);
    }
    for (int i = 0; i < type.enum_type_count(); ++i) {
        RenderEnum(*type.enum_type(i), inner, out);
    }
    for (int i = 0; i < type.nested_type_count(); ++i) {
        RenderMessage(*type.nested_type(i), inner, out);
    }
}

std::string RenderListing(const gp::FileDescriptor& file) {
    std::ostringstream out;
    out << "file " << file.name() << "\n";
    out << "package " << file.package() << "\n";
    out << "syntax " << gp::FileDescriptor::SyntaxName(file.syntax()) << "\n";
    // A schema without this option is listed as SPEED, the default that the options message
    // reports.
    out << "optimize_for " << gp::FileOptions::OptimizeMode_Name(file.options().optimize_for()) << "\n";
    for (int i = 0; i < file.dependency_count(); ++i) {
        out << "import " << file.dependency(i)->name() << "\n";
    }
    for (int i = 0; i < file.enum_type_count(); ++i) {
        out << "\n";
        RenderEnum(*file.enum_type(i), "", out);
    }
    for (int i = 0; i < file.message_type_count(); ++i) {
        out << "\n";
        RenderMessage(*file.message_type(i), "", out);
    }
    for (int i = 0; i < file.extension_count(); ++i) {
        out << "\nextension of " << file.extension(i)->containing_type()->full_name() << ": ";
        RenderField(*file.extension(i), "", out);
    }
    for (int i = 0; i < file.service_count(); ++i) {
        out << "\nservice " << file.service(i)->full_name() << "\n";
        for (int m = 0; m < file.service(i)->method_count(); ++m) {
            const gp::MethodDescriptor& method = *file.service(i)->method(m);
            out << "  rpc " << method.name() << " " << method.input_type()->full_name() << " -> "
                << method.output_type()->full_name() << "\n";
        }
    }
    return out.str();
}

// Appends to the whole file name, so math.proto maps to math.proto.txt. EveryListingHasItsSchema
// undoes this by cutting the last four characters; the two must change together.
fs::path ListingPath(const std::string& schemaFile) {
    return fs::path(QV_PROTO_LISTINGS_DIR) / (schemaFile + ".txt");
}

std::string HowToRegenerate() {
    return "create or refresh it with QV_UPDATE_LISTINGS=1 qv_proto_tests --gtest_filter='*SchemaListing*' "
           "and review the written file against the schema";
}

class SchemaListing : public ::testing::TestWithParam<std::string> {};

TEST_P(SchemaListing, MatchesCheckedInListing) {
    const std::string& name = GetParam();
    const SchemaPool& pool = SchemaPool::Instance();
    ASSERT_TRUE(pool.error().empty()) << pool.error();
    const gp::FileDescriptor* file = pool.FindFile(name);
    ASSERT_NE(file, nullptr) << name << " is not in " << QV_SCHEMAS_DESC_PATH << ": rebuild qv_proto";

    const std::string listing = RenderListing(*file);
    const fs::path path = ListingPath(name);
    // Update mode writes the listing and returns without comparing, so a pass in this mode says
    // nothing about whether the schema was meant to change.
    if (UpdateRequested()) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << listing;
        // A failed open leaves the stream in a failed state, so this check also reports a listings
        // folder that does not exist.
        ASSERT_TRUE(static_cast<bool>(out)) << "cannot write " << path;
        return;
    }
    bool found = false;
    const std::string checkedIn = ReadFile(path, &found);
    ASSERT_TRUE(found) << name << " has no listing " << path << "; " << HowToRegenerate();
    EXPECT_EQ(listing, checkedIn) << name << " differs from " << path << "; if the schema change is intended, "
                                  << HowToRegenerate();
}

// GoogleTest accepts letters, digits and underscores in parameter names, so math.proto becomes
// math_proto. The results must stay unique: two schema files that differ just in punctuation would
// clash. The cast to unsigned char is needed because isalnum is undefined for negative char
// values.
std::string TestNameOf(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// The folder is read at registration, so a new schema file gets its own test without a change here
// and fails until its listing exists.
INSTANTIATE_TEST_SUITE_P(EverySchemaFile, SchemaListing, ::testing::ValuesIn(SchemaFilesOfFolder()), TestNameOf);

TEST(SchemaListingFolder, EveryListingHasItsSchema) {
    const std::vector<std::string> schemas = SchemaFilesOfFolder();
    ASSERT_FALSE(schemas.empty()) << "no schema files found in " << QV_PROTO_SOURCE_DIR;
    std::error_code error;
    // An absent listings folder gives no entries and passes here; the comparison tests report it
    // through their missing files.
    for (const auto& entry : fs::directory_iterator(QV_PROTO_LISTINGS_DIR, error)) {
        const std::string listing = entry.path().filename().string();
        // The min keeps the subtraction from wrapping for names shorter than four characters: a
        // three-letter name gives an empty schema name, and the length check below rejects it.
        const std::string schema = listing.substr(0, listing.size() - std::min<size_t>(listing.size(), 4));
        EXPECT_TRUE(listing.size() > 4 && listing.ends_with(".txt") &&
                    std::binary_search(schemas.begin(), schemas.end(), schema))
            << "listing " << listing << " belongs to no schema file of " << QV_PROTO_SOURCE_DIR << ": remove it";
    }
}

// Every schema is proto2; all but the key/mouse input schemas are generated for the lite runtime.
TEST(SchemaListingFolder, EverySchemaIsProto2AndLiteUnlessItNeedsReflection) {
    const SchemaPool& pool = SchemaPool::Instance();
    ASSERT_TRUE(pool.error().empty()) << pool.error();
    // Starts from the files in the folder, not from the descriptor set, so a schema that was left
    // out of the set fails the null check.
    for (const std::string& name : SchemaFilesOfFolder()) {
        SCOPED_TRACE(name);
        const gp::FileDescriptor* file = pool.FindFile(name);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->syntax(), gp::FileDescriptor::SYNTAX_PROTO2);
        const auto expected =
            kFullRuntimeFiles.count(name) != 0 ? gp::FileOptions::SPEED : gp::FileOptions::LITE_RUNTIME;
        // Comparing the names instead of the enum values makes a failure read as SPEED against
        // LITE_RUNTIME.
        EXPECT_EQ(gp::FileOptions::OptimizeMode_Name(file->options().optimize_for()),
                  gp::FileOptions::OptimizeMode_Name(expected));
    }
}

}  // namespace
