// The hand-over of finished frames from the graphics view device's thread (the producer) to the window's thread (the
// consumer) through three slots and one atomic state byte, without a lock. The producer writes its back slot, then
// publishes it: the back and ready slots trade places and the new-frame bit is set, so an older frame that the
// window has not taken is simply replaced. The consumer acquires: the front and ready slots trade places and the bit
// clears. Each side changes only its own pair of indices, so the window never reads the slot being written and always
// takes the newest published frame.
//
// State bits: 0-1 the front slot (the window shows it), 2-3 the ready slot (the newest complete frame), 4-5 the back
// slot (the device writes it), 6 (0x40) set while the ready slot holds a frame the window has not taken.
#pragma once

#include <atomic>
#include <cstdint>

class FrameTripleBuffer {
public:
    static constexpr uint32_t kSlotCount = 3;
    static constexpr uint8_t kNewFrameBit = 0x40;
    // Front 2, ready 1, back 0, nothing new.
    static constexpr uint8_t kInitialState = 6;

    // The state-byte operations.
    static constexpr uint32_t Front(uint8_t state) { return state & 3u; }
    static constexpr uint32_t Ready(uint8_t state) { return (state >> 2) & 3u; }
    static constexpr uint32_t Back(uint8_t state) { return (state >> 4) & 3u; }
    static constexpr uint8_t Make(uint32_t front, uint32_t ready, uint32_t back, bool newFrame) {
        return static_cast<uint8_t>(front | (ready << 2) | (back << 4) | (newFrame ? kNewFrameBit : 0));
    }
    // Back and ready trade places, new frame.
    static constexpr uint8_t Published(uint8_t state) { return Make(Front(state), Back(state), Ready(state), true); }
    // Front and ready trade places, nothing new.
    static constexpr uint8_t Acquired(uint8_t state) { return Make(Ready(state), Front(state), Back(state), false); }

    // Producer: the slot to write the next frame into.
    uint32_t BackSlot() const { return Back(state_.load(std::memory_order_acquire)); }
    // Producer: hands the back slot's frame over (after its writes).
    void Publish();

    // Consumer: makes the newest published frame the front slot; false when nothing new was published since the last
    // acquire (the front slot stays).
    bool Acquire();
    // Consumer: the slot to show.
    uint32_t FrontSlot() const { return Front(state_.load(std::memory_order_acquire)); }

    uint8_t GetState() const { return state_.load(std::memory_order_acquire); }

private:
    std::atomic<uint8_t> state_{kInitialState};
};
