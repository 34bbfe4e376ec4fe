/*
 * Builds a GPU's identity from a vendor and a renderer string: the name joins the two, the hash is
 * taken from that name, and the enum value is matched from the vendor string. The constructor
 * taking a PCI id turns it into a vendor string and delegates, so both routes trim and hash alike.
 */
#include "graphicsdriverinterface/include/GPUInfo.h"

#include <utility>

namespace qv::graphics::DriverInterface {

namespace {

constexpr std::string_view kNvidiaVendor = "NVIDIA Corporation";

struct PciVendor {
    uint32_t id;
    std::string_view vendor;
};

constexpr PciVendor kPciVendors[] = {
    {0x10DE, kNvidiaVendor},
    {0x1002, "ATI"},
    {0x8086, "Intel"},
};

}  // namespace

GPUInfo::GPUInfo(std::string vendor, std::string renderer)
    : vendorString_(std::move(vendor)), renderer_(std::move(renderer)) {
    if (vendorString_ == kNvidiaVendor) {
        // The cut comes before the name and hash are built: "GeForce/PCIe/SSE2" becomes "GeForce",
        // so a card hashes the same with or without the suffix.
        const size_t slash = renderer_.find('/');
        if (slash != std::string::npos) {
            renderer_.resize(slash);
        }
    }
    name_ = vendorString_ + " - " + renderer_;
    hash_ = HashName(name_);
    vendor_ = VendorFromString(vendorString_);
}

GPUInfo::GPUInfo(uint32_t pciVendorId, std::string renderer)
    : GPUInfo(VendorStringFromPciId(pciVendorId), std::move(renderer)) {}

GPUVendor GPUInfo::VendorFromString(std::string_view vendor) {
    if (vendor == kNvidiaVendor) {
        return GPUVendor::NVIDIA;
    }
    if (vendor == "ATI") {
        return GPUVendor::ATI;
    }
    if (vendor == "Intel") {
        return GPUVendor::Intel;
    }
    return GPUVendor::Other;
}

std::string GPUInfo::VendorStringFromPciId(uint32_t pciVendorId) {
    for (const PciVendor& entry : kPciVendors) {
        if (entry.id == pciVendorId) {
            return std::string(entry.vendor);
        }
    }
    // An id not in the table gives an empty vendor, which VendorFromString then maps to Other.
    return {};
}

uint64_t GPUInfo::HashName(std::string_view name) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : name) {
        hash *= 0x100000001b3ull;
        // FNV-1 order, multiply before xor. Bytes from 0x80 up are sign-extended and flip the
        // upper 56 bits too, so a plain unsigned cast would change the hashes of non-ASCII names.
        hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
    }
    return hash;
}

}  // namespace qv::graphics::DriverInterface
