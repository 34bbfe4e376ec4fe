// The description of one GPU as a render device sees it. Its hash identifies the GPU to a peer process, so the
// hash function and the strings it covers are fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::graphics::DriverInterface {

// From the vendor string, compared whole and case-sensitively.
enum class GPUVendor : int32_t {
    Other = 0,   // anything else, and the empty string
    NVIDIA = 1,  // "NVIDIA Corporation"
    ATI = 2,     // "ATI"
    Intel = 3,   // "Intel"
};

class GPUInfo {
public:
    GPUInfo() = default;
    // The OpenGL device: GL_VENDOR and GL_RENDERER.
    GPUInfo(std::string vendor, std::string renderer);
    // The Vulkan device: the vendor string is looked up from the PCI vendor ID (empty for IDs not in the table).
    GPUInfo(uint32_t pciVendorId, std::string renderer);

    const std::string& GetName() const { return name_; }  // vendor, " - ", renderer
    const std::string& GetVendorString() const { return vendorString_; }
    // NVIDIA renderers are cut before their first '/' (model name without bus and instruction set).
    const std::string& GetRenderer() const { return renderer_; }
    uint64_t GetHash() const { return hash_; }
    GPUVendor GetVendor() const { return vendor_; }

    // Two records describe the same GPU when their hashes are equal.
    bool operator==(const GPUInfo& other) const { return hash_ == other.hash_; }

    static GPUVendor VendorFromString(std::string_view vendor);
    // The vendor string of a PCI vendor ID: "NVIDIA Corporation" (0x10DE), "ATI" (0x1002), "Intel" (0x8086), else
    // empty.
    static std::string VendorStringFromPciId(uint32_t pciVendorId);
    // 64-bit FNV-1 over the bytes of the name, each byte taken as a signed 8-bit value widened to 64 bits before
    // the XOR (so bytes from 0x80 up also set the upper 56 bits of the operand). Peers compare this value: it must
    // not change.
    static uint64_t HashName(std::string_view name);

private:
    std::string name_;
    std::string vendorString_;
    std::string renderer_;
    uint64_t hash_ = 0;
    GPUVendor vendor_ = GPUVendor::Other;
};

}  // namespace qv::graphics::DriverInterface
