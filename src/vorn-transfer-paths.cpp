/*
 * Decides whether host data moves to or from device memory through a staging copy or by mapping
 * the memory directly. For mapped access it also decides whether the host must flush or
 * invalidate, and over what range.
 */
#include "vorn-transfer-paths.hpp"

#include <stdexcept>

namespace vorn {

TransferPreference parseTransferPreference(const std::string& name) {
    if (name == "auto") return TransferPreference::Automatic;
    if (name == "staged") return TransferPreference::Staged;
    if (name == "mapped") return TransferPreference::Mapped;
    throw std::invalid_argument("unknown transfer path \"" + name + "\": expected auto, staged or mapped");
}

// Memory the host cannot see is always staged. Otherwise an explicit preference wins. Automatic
// maps uploads, and maps downloads only from host-cached memory.
TransferPath chooseTransferPath(const TransferFacts& facts) {
    const bool visible = static_cast<bool>(facts.memoryFlags & vk::MemoryPropertyFlagBits::eHostVisible);
    if (!visible) return TransferPath::Staged;
    switch (facts.preference) {
        case TransferPreference::Staged:
            return TransferPath::Staged;
        case TransferPreference::Mapped:
            return TransferPath::Mapped;
        case TransferPreference::Automatic:
            break;
    }
    if (!facts.toHost) return TransferPath::Mapped;
    const bool cached = static_cast<bool>(facts.memoryFlags & vk::MemoryPropertyFlagBits::eHostCached);
    return cached ? TransferPath::Mapped : TransferPath::Staged;
}

bool needsExplicitHostAccess(vk::MemoryPropertyFlags memoryFlags) {
    return !(memoryFlags & vk::MemoryPropertyFlagBits::eHostCoherent);
}

MappedRange atomAlignedRange(vk::DeviceSize offset, vk::DeviceSize size, vk::DeviceSize atomSize,
                             vk::DeviceSize memorySize) {
    const vk::DeviceSize atom = atomSize == 0 ? 1 : atomSize;
    // begin rounds offset down to the atom and end rounds offset + size up to it. Offset 70, size
    // 10 and atom 64 give begin 64, end 128 and size 64. A range that runs past the memory becomes
    // VK_WHOLE_SIZE.
    const vk::DeviceSize begin = offset / atom * atom;
    const vk::DeviceSize end = (offset + size + atom - 1) / atom * atom;
    if (end > memorySize) return {begin, VK_WHOLE_SIZE};
    return {begin, end - begin};
}

}  // namespace vorn
