// How a host transfer reaches a buffer's memory: the pure decisions over what is known of that
// memory, kept apart from the Vulkan calls so each branch can be checked on made-up memory. Nothing
// here owns or calls anything.
#pragma once

#include <vulkan/vulkan.hpp>

#include <string>

namespace vorn {

enum class TransferPath {
    // A GPU copy between the buffer and the device's mapped staging memory, which the host copies.
    Staged,
    // The host copies straight to or from a mapping of the buffer's own memory.
    Mapped,
};

// What a caller may ask for: the path chosen per memory, or one path wherever it can be taken.
enum class TransferPreference { Automatic, Staged, Mapped };

// "auto", "staged" or "mapped"; anything else is refused with std::invalid_argument.
TransferPreference parseTransferPreference(const std::string& name);

struct TransferFacts {
    vk::MemoryPropertyFlags memoryFlags;
    // Into host memory (copy_out) rather than out of it (copy_in).
    bool toHost = false;
    TransferPreference preference = TransferPreference::Automatic;
};

// A mapping needs host-visible memory; a forced path the memory cannot take falls back to staging.
// Left to itself, a write goes through the mapping, and so does a read of cached memory: the host
// reads uncached memory (write-combined device memory behind a BAR) an order of magnitude slower
// than the GPU copies it to staging. The size does not count: a mapped copy is one memcpy with no
// submission, which on lavapipe matches an in-process memcpy from 4 KiB to 96 MiB, where staging
// adds a GPU round trip to a small transfer and a second copy to a large one.
TransferPath chooseTransferPath(const TransferFacts& facts);

// Whether host accesses through a mapping need vkFlushMappedMemoryRanges / vkInvalidateMappedMemoryRanges.
bool needsExplicitHostAccess(vk::MemoryPropertyFlags memoryFlags);

struct MappedRange {
    vk::DeviceSize offset = 0;
    vk::DeviceSize size = 0;
};

// The range to flush or invalidate for bytes [offset, offset + size) of a memory object of
// memorySize bytes: widened to multiples of atomSize, or reaching VK_WHOLE_SIZE when the widened
// end passes the end of the memory (Vulkan allows no other end that is not a multiple). memorySize
// may be less than the allocation, never more.
MappedRange atomAlignedRange(vk::DeviceSize offset, vk::DeviceSize size, vk::DeviceSize atomSize,
                             vk::DeviceSize memorySize);

}  // namespace vorn
