// The GPU description: vendor codes, the NVIDIA renderer cut, the PCI vendor table and the name hash that peers
// compare.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/include/GPUInfo.h"

namespace {

using qv::graphics::DriverInterface::GPUInfo;
using qv::graphics::DriverInterface::GPUVendor;

// The 64-bit FNV starting value and multiplier. With no bytes to mix in, the hash is the starting
// value itself, which is what the test expects of HashName for an empty string.
constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

// Textbook FNV-1: bytes taken unsigned.
uint64_t TextbookFnv1(const std::string& text) {
    // FNV-1 multiplies first and XORs second; swapping the two steps would give FNV-1a and other
    // values. The product wraps modulo 2^64, which unsigned arithmetic defines.
    uint64_t hash = kOffsetBasis;
    for (unsigned char byte : text) {
        hash = (hash * kPrime) ^ byte;
    }
    return hash;
}

// The cut at the first '/' depends on the exact vendor string: "NVIDIA Corporation" turns "GeForce
// RTX 3080/PCIe/SSE2" into "GeForce RTX 3080", while plain "NVIDIA" keeps the whole renderer and
// gets the code Other. A renderer that starts with '/' is cut to nothing.
TEST(GPUInfoTest, VendorStringsAndRenderers) {
    struct Case {
        const char* vendor;
        const char* renderer;
        const char* expectedRenderer;
        GPUVendor expectedVendor;
    };
    const Case cases[] = {
        {"NVIDIA Corporation", "GeForce RTX 3080/PCIe/SSE2", "GeForce RTX 3080", GPUVendor::NVIDIA},
        {"NVIDIA Corporation", "GeForce GTX 1080", "GeForce GTX 1080", GPUVendor::NVIDIA},
        {"NVIDIA Corporation", "/PCIe", "", GPUVendor::NVIDIA},
        {"NVIDIA", "GeForce RTX 3080/PCIe/SSE2", "GeForce RTX 3080/PCIe/SSE2", GPUVendor::Other},
        {"nvidia corporation", "A/B", "A/B", GPUVendor::Other},
        {"ATI", "Radeon/X", "Radeon/X", GPUVendor::ATI},
        {"ATI Technologies Inc.", "Radeon", "Radeon", GPUVendor::Other},
        {"Intel", "UHD Graphics 620", "UHD Graphics 620", GPUVendor::Intel},
        {"intel", "UHD", "UHD", GPUVendor::Other},
        {"Intel Open Source Technology Center", "Mesa DRI", "Mesa DRI", GPUVendor::Other},
        {"Mesa/X.org", "llvmpipe (LLVM 15.0.6, 256 bits)", "llvmpipe (LLVM 15.0.6, 256 bits)", GPUVendor::Other},
        {"", "", "", GPUVendor::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " | " + c.renderer);
        GPUInfo info(c.vendor, c.renderer);
        EXPECT_EQ(info.GetVendorString(), c.vendor);
        EXPECT_EQ(info.GetRenderer(), c.expectedRenderer);
        EXPECT_EQ(info.GetName(), std::string(c.vendor) + " - " + c.expectedRenderer);
        // The hash covers the name after the cut, so two NVIDIA renderers that differ only behind
        // the first '/' count as the same GPU.
        EXPECT_EQ(info.GetHash(), GPUInfo::HashName(info.GetName()));
        EXPECT_EQ(info.GetVendor(), c.expectedVendor);
    }
}

TEST(GPUInfoTest, PciVendorTable) {
    struct Case {
        uint32_t id;
        const char* vendor;
        GPUVendor code;
    };
    const Case cases[] = {
        {0x10DE, "NVIDIA Corporation", GPUVendor::NVIDIA},
        {0x1002, "ATI", GPUVendor::ATI},
        {0x8086, "Intel", GPUVendor::Intel},
        {0x1234, "", GPUVendor::Other},
        {0x10005, "", GPUVendor::Other},  // Mesa's software Vulkan device
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        GPUInfo info(c.id, "Model/Bus/ISA");
        EXPECT_EQ(info.GetVendorString(), c.vendor);
        EXPECT_EQ(info.GetVendor(), c.code);
        // Equality compares hashes, so this shows that both constructors build the same name. For
        // 0x10DE both sides are cut to "Model"; the other rows keep "Model/Bus/ISA".
        EXPECT_EQ(info, GPUInfo(c.vendor, "Model/Bus/ISA"));
    }
    // An ID outside the table leaves the vendor empty, but the separator stays in the name and is
    // hashed with it.
    GPUInfo unknown(0x1234, "llvmpipe");
    EXPECT_EQ(unknown.GetName(), " - llvmpipe");
    EXPECT_EQ(GPUInfo(0x10DE, "Model/Bus/ISA").GetRenderer(), "Model");
}

TEST(GPUInfoTest, HashIsFnv1WithSignedBytes) {
    EXPECT_EQ(GPUInfo::HashName(""), kOffsetBasis);
    EXPECT_EQ(GPUInfo::HashName("a"), 0xaf63bd4c8601b7beull);  // published FNV-1 vector
    // Bytes below 0x80 have the same value signed or unsigned, so for ASCII names the two hashes
    // must agree.
    for (const char* ascii : {"Mesa/X.org - llvmpipe (LLVM 15.0.6, 256 bits)", "NVIDIA Corporation - GeForce"}) {
        EXPECT_EQ(GPUInfo::HashName(ascii), TextbookFnv1(ascii)) << ascii;
    }

    // A byte from 0x80 up is sign-extended: the XOR operand has its upper 56 bits set.
    const std::string high = "\x80";
    // 0x80 read as a signed byte is -128, which widens to 0xFFFFFFFFFFFFFF80; the unsigned reading
    // would XOR only 0x80.
    EXPECT_EQ(GPUInfo::HashName(high), (kOffsetBasis * kPrime) ^ 0xFFFFFFFFFFFFFF80ull);
    // The literal is split because 'f' is a hexadecimal digit: written in one piece, the escape
    // would go on as \xA4f instead of ending at \xA4.
    const std::string accented =
        "Intel - Gr\xC3\xA4"
        "fik";
    EXPECT_NE(GPUInfo::HashName(accented), TextbookFnv1(accented));
}

TEST(GPUInfoTest, CopiesAndEqualityByHash) {
    GPUInfo first("Intel", "UHD Graphics 620");
    GPUInfo second("Intel", "UHD Graphics 620");
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.GetHash(), second.GetHash());
    EXPECT_NE(first, GPUInfo("Intel", "UHD Graphics 630"));

    // A default record has hash 0 and vendor Other; the assignment must replace all five fields,
    // the cached hash included.
    GPUInfo copy;
    EXPECT_EQ(copy.GetVendor(), GPUVendor::Other);
    copy = first;
    EXPECT_EQ(copy.GetName(), "Intel - UHD Graphics 620");
    EXPECT_EQ(copy.GetVendorString(), "Intel");
    EXPECT_EQ(copy.GetRenderer(), "UHD Graphics 620");
    EXPECT_EQ(copy.GetVendor(), GPUVendor::Intel);
    EXPECT_EQ(copy, first);
}

}  // namespace
