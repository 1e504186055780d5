// The gate every SPIR-V module passes before anything reads it: the header checks and the SPIR-V
// validator of SPIRV-Tools for a Vulkan 1.3 environment. Neither SPIRV-Reflect nor the driver is
// safe on invalid code, so reflection and shader-module creation only ever see words that passed.
#pragma once

#include <cstdint>
#include <vector>

// The block layouts a device accepts beyond Vulkan's standard ones, as its enabled features say.
struct SpirvBlockLayouts {
    bool scalarBlockLayout = false;
    bool uniformBufferStandardLayout = false;
};

// Throws std::runtime_error unless the words are a valid SPIR-V module for Vulkan 1.3 on a device
// that accepts these block layouts.
void validateSpirv(const std::vector<uint32_t>& words, const SpirvBlockLayouts& layouts);

// How many times `validateSpirv` has run in this process, for tests that a module is validated once.
uint64_t spirvValidationCount();
