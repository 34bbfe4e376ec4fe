/*
 * Checks how a channel descriptor is built from two kinds of protobuf record, and which fields its
 * equality looks at. One test fills a record of each kind through its setters and reads the
 * descriptor's fields back; the other compares descriptors that differ in chosen fields. The tests
 * share no state.
 */
#include <gtest/gtest.h>

#include "descriptors.pb.h"
#include "dov.pb.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"

namespace {

TEST(ChannelDescriptor, BuiltFromRecords) {
    qv::descriptors::data::ChannelDescription description;
    description.set_name("HeadTransform");
    description.set_type("Transform");
    description.set_default_producer("HeadposeSparseDevice");
    description.set_resizable(true);
    description.set_user_visible(false);
    ChannelDescriptor fromDescription(description);
    EXPECT_EQ(fromDescription.name, "HeadTransform");
    EXPECT_EQ(fromDescription.label, "HeadTransform");  // the label is the name
    EXPECT_EQ(fromDescription.type, "Transform");
    EXPECT_EQ(fromDescription.defaultProducer, "HeadposeSparseDevice");
    EXPECT_TRUE(fromDescription.resizable);
    EXPECT_FALSE(fromDescription.userVisible);
    // Nothing above fills these two, so they must start out empty.
    EXPECT_TRUE(fromDescription.reserved.empty());
    EXPECT_TRUE(fromDescription.settings.empty());

    qv::dov::ChannelInfo info;
    info.set_id(7);
    info.set_name("EyeState");
    info.set_label("Eye state");
    info.set_type("Eye Tracking State");
    info.set_default_producer("Eye");
    info.set_resizable(false);
    info.set_user_visible(true);
    // This record carries a label of its own, which must be kept apart from the name: "Eye state",
    // not "EyeState".
    ChannelDescriptor fromInfo(info);
    EXPECT_EQ(fromInfo.label, "Eye state");
    EXPECT_EQ(fromInfo.type, "Eye Tracking State");
    EXPECT_EQ(fromInfo.defaultProducer, "Eye");
    EXPECT_FALSE(fromInfo.resizable);
    EXPECT_TRUE(fromInfo.userVisible);
}

TEST(ChannelDescriptor, EqualityComparesNameAndTypeOnly) {
    const ChannelDescriptor a("C", "Label", "Transform", "P", false, true);
    // Label, producer and both flags differ from a, yet the two must count as equal, so == cannot
    // be used to notice a change in those fields.
    const ChannelDescriptor sameNameAndType("C", "Other", "Transform", "Q", true, false);
    const ChannelDescriptor otherType("C", "Label", "Vec3", "P", false, true);
    const ChannelDescriptor otherName("D", "Label", "Transform", "P", false, true);
    EXPECT_TRUE(a == sameNameAndType);
    EXPECT_FALSE(a != sameNameAndType);
    EXPECT_TRUE(a != otherType);
    EXPECT_TRUE(a != otherName);
}

}  // namespace
