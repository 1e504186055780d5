/*
 * Keeps a chain of Vulkan structures, each in its own zero-filled block aligned for any type,
 * whose first bytes are the sType and pNext header. The constructor makes the head, append adds a
 * type only once and relinks, and find returns the first block with a given sType. pNext points
 * into the blocks themselves, so a copied vector would still point into its source; the copy
 * constructor and copy assignment relink after copying.
 */
#include "vorn-structure-chain.hpp"

#include <algorithm>
#include <cstring>

namespace vorn {

namespace {

std::vector<std::max_align_t> zeroedBlock(VkStructureType type, size_t size) {
    // Rounds the size up to whole max_align_t elements and never goes below the base header. With
    // a 16-byte max_align_t, a 20-byte request gives two elements, 32 bytes.
    std::vector<std::max_align_t> block((std::max(size, sizeof(VkBaseOutStructure)) + sizeof(std::max_align_t) - 1) /
                                        sizeof(std::max_align_t));
    std::memset(block.data(), 0, block.size() * sizeof(std::max_align_t));
    reinterpret_cast<VkBaseOutStructure*>(block.data())->sType = type;
    return block;
}

VkBaseOutStructure* base(std::vector<std::max_align_t>& block) {
    return reinterpret_cast<VkBaseOutStructure*>(block.data());
}

const VkBaseOutStructure* base(const std::vector<std::max_align_t>& block) {
    return reinterpret_cast<const VkBaseOutStructure*>(block.data());
}

}  // namespace

StructureChain::StructureChain(VkStructureType headType, size_t headSize) {
    mStructures.push_back(zeroedBlock(headType, headSize));
}

StructureChain::StructureChain(const StructureChain& other) : mStructures(other.mStructures) { link(); }

StructureChain& StructureChain::operator=(const StructureChain& other) {
    if (this != &other) {
        mStructures = other.mStructures;
        link();
    }
    return *this;
}

void StructureChain::append(VkStructureType type, size_t size) {
    // Appending a type already in the chain does nothing, so the chain holds at most one block per
    // sType.
    if (find(type)) return;
    mStructures.push_back(zeroedBlock(type, size));
    link();
}

void* StructureChain::find(VkStructureType type) {
    return const_cast<void*>(static_cast<const StructureChain&>(*this).find(type));
}

const void* StructureChain::find(VkStructureType type) const {
    for (const auto& block : mStructures) {
        if (base(block)->sType == type) return block.data();
    }
    return nullptr;
}

void StructureChain::link() {
    for (size_t i = 0; i < mStructures.size(); ++i) {
        base(mStructures[i])->pNext = i + 1 < mStructures.size() ? base(mStructures[i + 1]) : nullptr;
    }
}

}  // namespace vorn
