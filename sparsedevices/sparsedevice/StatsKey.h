#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// A statistics key: a name and the CRC-32 of its bytes (zlib's CRC-32: reflected polynomial 0xEDB88320,
// initial and final value 0xFFFFFFFF). Keys compare by id alone. The device keys are built at compile time so
// that timing a step never hashes; StatsKey::FromName hashes at run time with zlib for names known only then.
struct StatsKey {
    uint32_t id = 0;
    std::string_view name;  // refers to storage that outlives the key (the device keys' literals)

    static StatsKey FromName(std::string_view name);

    constexpr bool operator==(const StatsKey& other) const { return id == other.id; }
    constexpr bool operator<(const StatsKey& other) const { return id < other.id; }
};

namespace statskey_detail {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        table[i] = crc;
    }
    return table;
}

inline constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace statskey_detail

// The same CRC-32 as zlib's crc32(0, bytes, length), usable at compile time.
constexpr uint32_t StatsKeyCrc32(std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc = statskey_detail::kCrcTable[(crc ^ static_cast<uint8_t>(c)) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

consteval StatsKey MakeStatsKey(std::string_view name) {
    return StatsKey{StatsKeyCrc32(name), name};
}

// The keys of every sparse device.
inline constexpr StatsKey kStatsSparseDeviceUpdateCalls = MakeStatsKey("SparseDevice_UpdateCalls");
inline constexpr StatsKey kStatsSparseDeviceUpdateSleepTime = MakeStatsKey("SparseDevice_UpdateSleepTime");
inline constexpr StatsKey kStatsSparseDeviceUpdateTime = MakeStatsKey("SparseDevice_UpdateTime");
inline constexpr StatsKey kStatsSparseDeviceUpdateWorkTime = MakeStatsKey("SparseDevice_UpdateWorkTime");
inline constexpr StatsKey kStatsSparseDeviceAutoReinit = MakeStatsKey("SparseDevice_AutoReinit");
inline constexpr StatsKey kStatsSparseDeviceUpdateProducers = MakeStatsKey("SparseDevice_UpdateProducers");
inline constexpr StatsKey kStatsSparseDeviceSendStatsUpdate = MakeStatsKey("SparseDevice_SendStatsUpdate");
inline constexpr StatsKey kStatsSparseDeviceOnUpdateTime = MakeStatsKey("SparseDevice_OnUpdateTime");
inline constexpr StatsKey kStatsSparseDeviceProcessMessages = MakeStatsKey("SparseDevice_ProcessMessages");
inline constexpr StatsKey kStatsSparseDeviceProcessEvents = MakeStatsKey("SparseDevice_ProcessEvents");
inline constexpr StatsKey kStatsSparseDeviceDistributeEvents = MakeStatsKey("SparseDevice_DistributeEvents");
inline constexpr StatsKey kStatsSparseDeviceSendHelloEvents = MakeStatsKey("SparseDevice_SendHelloEvents");
// The device host's two keys; each host keeps its own copies.
inline constexpr StatsKey kStatsSparseDeviceMuleUpdateLoopRun = MakeStatsKey("SparseDeviceMule_UpdateLoopRun");
inline constexpr StatsKey kStatsSparseDeviceMuleUpdateLoopSendPending =
    MakeStatsKey("SparseDeviceMule_UpdateLoopSendPending");
