// A pNext chain of Vulkan structures chosen at run time. The chain owns the storage of every
// structure in it: each one zeroed, its sType set, linked behind the one before. A copy links its own
// copies, so a chain can be handed on while the original is queried or changed.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {

class StructureChain {
public:
    // A chain of one structure, its head.
    StructureChain(VkStructureType headType, size_t headSize);
    StructureChain(const StructureChain& other);
    StructureChain& operator=(const StructureChain& other);
    StructureChain(StructureChain&&) noexcept = default;
    StructureChain& operator=(StructureChain&&) noexcept = default;

    // Links a zeroed structure of `size` bytes behind the last one; a type already linked stays once.
    void append(VkStructureType type, size_t size);

    // The structure of that type, or nullptr when the chain does not hold it.
    void* find(VkStructureType type);
    const void* find(VkStructureType type) const;
    template <typename Structure>
    Structure* find() {
        return static_cast<Structure*>(find(static_cast<VkStructureType>(Structure::structureType)));
    }
    template <typename Structure>
    const Structure* find() const {
        return static_cast<const Structure*>(find(static_cast<VkStructureType>(Structure::structureType)));
    }

    void* head() { return mStructures.front().data(); }
    const void* head() const { return mStructures.front().data(); }

private:
    void link();

    // One block per structure; a block never moves while the chain lives, so pNext stays valid.
    std::vector<std::vector<std::max_align_t>> mStructures;
};

}  // namespace vorn
