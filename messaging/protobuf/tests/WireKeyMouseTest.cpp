// The key-code and key/mouse input schemas: full messages with descriptors and reflection, registered in the
// generated pool, next to exact wire bytes written by hand from field numbers and wire types.
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "KeyCodes.pb.h"
#include "KeyMouseInput.pb.h"
#include "messaging/protobuf/tests/WireTestUtil.h"

namespace {

using namespace qvtest;
namespace gp = google::protobuf;
namespace sd = qv::sd;

// All four modifiers present and false: 8 bytes.
constexpr const char* kNoModifiers = "08 00 10 00 18 00 20 00";

// Each of the four flags gets a value, even those that stay false: a message holding only
// mod_shift counts as incomplete, and a flag set to false is still written. With ctrl true the
// bytes are 08 00 10 01 18 00 20 00; the length is eight either way.
void SetModifiers(sd::KeyModState* mods, bool ctrl) {
    mods->set_mod_shift(false);
    mods->set_mod_ctrl(ctrl);
    mods->set_mod_alt(false);
    mods->set_mod_super(false);
}

TEST(KeyMouseInputSchema, KeyCodeAndButtonRanges) {
    struct Row {
        int value;
        bool valid;
    };
    // The valid numbers form separate runs, so the rows probe both sides of their edges: 31/32,
    // 96/97, 255/256, 269/270, 314/315, 336/337, 339/340 and 348/349. A range check from the
    // lowest to the highest key would wrongly accept the gaps.
    const std::vector<Row> keys = {{-1, false}, {161, false}, {162, false}, {97, false},  {255, false}, {349, false},
                                   {31, false}, {270, false}, {285, false}, {315, false}, {337, false}, {339, false},
                                   {32, true},  {65, true},   {96, true},   {256, true},  {269, true},  {280, true},
                                   {314, true}, {336, true},  {340, true},  {348, true}};
    for (const Row& row : keys) {
        EXPECT_EQ(sd::KeyCode_IsValid(row.value), row.valid) << "key " << row.value;
    }
    EXPECT_TRUE(sd::MouseButton_IsValid(7));
    EXPECT_FALSE(sd::MouseButton_IsValid(8));
    EXPECT_TRUE(sd::PeripheralInputSource_IsValid(2));
    EXPECT_FALSE(sd::PeripheralInputSource_IsValid(3));

    // Aliases share a number; the number's name is the first one declared.
    EXPECT_EQ(sd::MouseButton_Left, sd::MouseButton_1);
    EXPECT_EQ(sd::MouseButton_Name(sd::MouseButton_Left), "MouseButton_1");
    EXPECT_EQ(sd::KeyCode_Name(sd::KeyCode_ASCII_32), "KeyCode_ASCII_Start");
    EXPECT_EQ(sd::KeyCode_ASCII_End, sd::KeyCode_ASCII_96);
    EXPECT_EQ(sd::KeyCode_F25, 314);
    EXPECT_EQ(sd::KeyCode_Menu, 348);

    const gp::EnumDescriptor* keyCode = sd::KeyCode_descriptor();
    // value_count counts declared names, not distinct numbers, so an alias such as
    // KeyCode_ASCII_Start for 32 adds to the 137. Adding another alias breaks this check although
    // no new number appears.
    EXPECT_EQ(keyCode->value_count(), 137);
    EXPECT_EQ(keyCode->FindValueByName("KeyCode_KP_Equal")->number(), 336);
}

TEST(KeyMouseInputSchema, FilesAreRegisteredFullSchemasThatImportOnlyEachOther) {
    const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
    const gp::FileDescriptor* keyCodes = pool->FindFileByName("KeyCodes.proto");
    const gp::FileDescriptor* keyMouse = pool->FindFileByName("KeyMouseInput.proto");
    // These two are assertions because both pointers are dereferenced below; a lookup of an
    // unregistered file name returns null.
    ASSERT_NE(keyCodes, nullptr);
    ASSERT_NE(keyMouse, nullptr);
    EXPECT_EQ(keyCodes->dependency_count(), 0);
    ASSERT_EQ(keyMouse->dependency_count(), 1);
    // Comparing pointers is enough here: a pool holds one descriptor per file, so the import must
    // resolve to the very object found by name.
    EXPECT_EQ(keyMouse->dependency(0), keyCodes);
    for (const gp::FileDescriptor* file : {keyCodes, keyMouse}) {
        SCOPED_TRACE(file->name());
        EXPECT_EQ(file->package(), "qv.sd");
        // SPEED is also the value reported when a file sets no optimize_for, so this rules out the
        // lite runtime, which has no reflection, but does not show that the option is written out.
        // The sizes below would change if it were.
        EXPECT_EQ(file->options().optimize_for(), gp::FileOptions::SPEED);
    }
    // The serialized descriptors the peripheral key/mouse device was built with have these sizes; a changed name,
    // number, type or order of any element changes them.
    gp::FileDescriptorProto proto;
    keyCodes->CopyTo(&proto);
    EXPECT_EQ(proto.ByteSizeLong(), 2936u);
    // CopyTo appends to repeated fields and expects an empty target. Without this the key-code
    // enum would still be in the proto and be counted in the second size.
    proto.Clear();
    keyMouse->CopyTo(&proto);
    EXPECT_EQ(proto.ByteSizeLong(), 1045u);

    // The generated class joins outer and inner name with an underscore, while the schema name
    // uses a dot. Lookups by name must use the dotted form.
    EXPECT_EQ(pool->FindMessageTypeByName("qv.sd.KeyInput.Reply"), sd::KeyInput_Reply::descriptor());
    EXPECT_EQ(sd::KeyInput_Reply::descriptor()->full_name(), "qv.sd.KeyInput.Reply");
    EXPECT_EQ(sd::KeyInput_Reply::default_instance().GetTypeName(), "qv.sd.KeyInput.Reply");
    EXPECT_EQ(sd::MouseScrollInput::Reply::descriptor()->containing_type(), sd::MouseScrollInput::descriptor());
}

TEST(KeyMouseInputSchema, ReflectionSetsAndGetsFieldsByName) {
    // New() on the default instance hands a fresh heap object to the caller, here owned by the
    // unique_ptr. Holding it as a plain Message makes the steps below go through reflection
    // instead of the typed accessors.
    std::unique_ptr<gp::Message> state(sd::KeyInputState::default_instance().New());
    const gp::Descriptor* descriptor = state->GetDescriptor();
    const gp::Reflection* reflection = state->GetReflection();
    ASSERT_EQ(descriptor, sd::KeyInputState::descriptor());

    const gp::FieldDescriptor* keyCode = descriptor->FindFieldByName("key_code");
    const gp::FieldDescriptor* pressed = descriptor->FindFieldByName("pressed");
    const gp::FieldDescriptor* keyMod = descriptor->FindFieldByName("key_mod");
    ASSERT_NE(keyCode, nullptr);
    ASSERT_NE(pressed, nullptr);
    ASSERT_NE(keyMod, nullptr);
    EXPECT_EQ(descriptor->FindFieldByName("key"), nullptr);
    EXPECT_EQ(keyCode->number(), 1);
    EXPECT_EQ(keyCode->enum_type(), sd::KeyCode_descriptor());
    EXPECT_EQ(keyMod->message_type(), sd::KeyModState::descriptor());

    // Unset: the first declared key code, 32.
    EXPECT_FALSE(reflection->HasField(*state, keyCode));
    EXPECT_EQ(reflection->GetEnumValue(*state, keyCode), 32);
    EXPECT_FALSE(state->IsInitialized());

    reflection->SetEnumValue(state.get(), keyCode, 65);
    reflection->SetBool(state.get(), pressed, true);
    // MutableMessage creates the submessage and marks key_mod as present. The state keeps
    // ownership, so the pointer must not be deleted and is valid only while the state lives.
    gp::Message* mods = reflection->MutableMessage(state.get(), keyMod);
    const gp::Reflection* modsReflection = mods->GetReflection();
    for (const char* name : {"mod_shift", "mod_ctrl", "mod_alt", "mod_super"}) {
        const gp::FieldDescriptor* field = mods->GetDescriptor()->FindFieldByName(name);
        ASSERT_NE(field, nullptr) << name;
        // All flags are set, with true only for mod_ctrl; leaving one out would make the
        // IsInitialized check after the loop fail, since it also looks into submessages.
        modsReflection->SetBool(mods, field, std::string(name) == "mod_ctrl");
    }
    EXPECT_TRUE(state->IsInitialized());
    EXPECT_EQ(reflection->GetEnumValue(*state, keyCode), 65);
    EXPECT_TRUE(reflection->GetBool(*state, pressed));

    // The cast is valid because the object was created from the KeyInputState default instance. It
    // shows that values set through reflection are the ones the typed accessors read.
    const auto& typed = static_cast<const sd::KeyInputState&>(*state);
    EXPECT_EQ(typed.key_code(), sd::KeyCode_ASCII_65);
    EXPECT_TRUE(typed.key_mod().mod_ctrl());
    EXPECT_EQ(WireHex(*state), CanonicalHex("08 41 10 01 1A 08 08 00 10 01 18 00 20 00"));

    std::vector<const gp::FieldDescriptor*> present;
    reflection->ListFields(*state, &present);
    // ListFields reports the set fields of this message only: key_code, pressed and key_mod. The
    // four flags inside key_mod are not counted.
    EXPECT_EQ(present.size(), 3u);
}

TEST(KeyMouseInputSchema, Bytes) {
    ExpectWireCases({
        {"no key events", Build<sd::KeyInput>([](auto&) {}), ""},
        {"key reply", Build<sd::KeyInput_Reply>([](auto&) {}), ""},
        {"escape pressed with ctrl", Build<sd::KeyInput>([](auto& m) {
             // Escape is 256, which takes two varint bytes: 80 holds seven zero bits plus the
             // continuation bit, and 02 adds 2 * 128. The state is therefore 3 + 2 + 2 + 8 = 15
             // bytes, the 0F after the outer tag.
             auto* state = m.add_state();
             state->set_key_code(sd::KeyCode_Escape);
             state->set_pressed(true);
             SetModifiers(state->mutable_key_mod(), true);
         }),
         "0A 0F 08 80 02 10 01 1A 08 08 00 10 01 18 00 20 00"},
        {"default key state", Build<sd::KeyInputState>([](auto&) {}), "", WireCase::kIncomplete},
        {"key state with incomplete modifiers", Build<sd::KeyInputState>([](auto& m) {
             // Key code 32 equals the field's default but is still written as 08 20, because
             // presence and not value decides. The message stays incomplete through its
             // submessage, where only mod_shift is set.
             m.set_key_code(sd::KeyCode_ASCII_Start);
             m.set_pressed(false);
             m.mutable_key_mod()->set_mod_shift(true);
         }),
         "08 20 10 00 1A 02 08 01", WireCase::kIncomplete},
        {"right button released", Build<sd::MouseButtonInput>([](auto& m) {
             auto* state = m.add_state();
             state->set_button(sd::MouseButton_Right);
             state->set_pressed(false);
             SetModifiers(state->mutable_key_mod(), false);
         }),
         std::string("0A 0E 08 01 10 00 1A 08 ") + kNoModifiers},
        {"move to (1, 2)", Build<sd::MouseMoveInput>([](auto& m) {
             // Tags 0D and 15 are fields 1 and 2 with wire type 5, a fixed four-byte value, unlike
             // the varints used for key codes and flags.
             m.set_pos_x(1);
             m.set_pos_y(2);
             SetModifiers(m.mutable_key_mod(), false);
         }),
         std::string("0D ") + F1 + " 15 " + F2 + " 1A 08 " + kNoModifiers},
        {"scroll without modifiers", Build<sd::MouseScrollInput>([](auto& m) {
             // Both deltas are set, so the missing key_mod alone makes this message incomplete.
             m.set_delta_x(1);
             m.set_delta_y(2);
         }),
         std::string("0D ") + F1 + " 15 " + F2, WireCase::kIncomplete},
    });
}

TEST(KeyMouseInputSchema, UnknownKeyCodeStaysAnUnknownField) {
    // Lives until the end of the test so that it spans the strict parse near the end, which fails
    // on a missing required field; protobuf logs an error for that.
    ProtobufLogCapture quiet;
    const std::string bytes = FromHex(std::string("08 61 10 01 1A 08 ") + kNoModifiers);
    sd::KeyInputState state;
    // The value 61 hex is 97, one past the last printable key code. The parser does not store it
    // in key_code, which is then missing, so only a partial parse can succeed.
    ASSERT_TRUE(state.ParsePartialFromString(bytes));
    EXPECT_FALSE(state.has_key_code());
    EXPECT_FALSE(state.IsInitialized());
    const gp::UnknownFieldSet& unknown = state.GetReflection()->GetUnknownFields(state);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 1);
    EXPECT_EQ(unknown.field(0).varint(), 97u);
    // Known fields are written first and unknown ones after them, so the key code moves from the
    // front to the end while its bytes stay the same.
    EXPECT_EQ(WireHex(state), CanonicalHex(std::string("10 01 1A 08 ") + kNoModifiers + " 08 61"));
    EXPECT_FALSE(sd::KeyInputState().ParseFromString(bytes));

    // A field of a newer schema passes through unchanged.
    EXPECT_TRUE(ReserializesUnchanged(sd::MouseMoveInput_Reply::default_instance(), "98 06 07 A2 06 01 61"));
}

}  // namespace
