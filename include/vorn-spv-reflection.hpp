// Reads one compute entry point of a SPIR-V module: the layout bindings of each descriptor set, the
// push-constant block, the module's specialization map and where the workgroup size comes from.
// Nothing is kept between calls; the parsed module lives only inside `inferShaderInfo` and is
// released on every way out of it. Only validated words are ever parsed.
#pragma once

#include <spirv_reflect/spirv_reflect.h>
#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One dimension of an entry point's workgroup size: a fixed value, or the default value of the
// specialization constant `specId`, which specialization data may replace.
struct WorkgroupDimension {
    uint32_t value = 1;
    std::optional<uint32_t> specId;

    bool operator==(const WorkgroupDimension&) const = default;
};
using WorkgroupSizeSource = std::array<WorkgroupDimension, 3>;

// Validates the words, then fills the outputs for `entryPoint`, or throws std::runtime_error. Only
// shapes the runtime can bind are accepted: a compute entry point whose sets are numbered 0..k-1,
// whose bindings are single storage buffers with distinct numbers, whose push block is 4-byte
// aligned and whose module's specialization constants are 32-bit or boolean. Offset and size keep
// the caller's values when the entry point has no push block. The workgroup size comes from
// LocalSize, LocalSizeId or a WorkgroupSize built-in; a dimension that a specialization-constant
// operation computes is not evaluated and counts as 1.
void inferShaderInfo(const std::vector<uint32_t>& shaderBinary, const std::string& entryPoint,
                     std::vector<std::vector<vk::DescriptorSetLayoutBinding>>& descriptorSetsBindings,
                     uint32_t& pushConstantBlockCount, uint32_t& pushConstantBlockOffset,
                     uint32_t& pushConstantBlockSize,
                     std::vector<vk::SpecializationMapEntry>& specConstEntries,
                     WorkgroupSizeSource& workgroupSize);

// The workgroup size a pipeline gets: a specialized dimension takes its constant's 4 bytes at
// offset 4 * id of the specialization data when the data reach that far, else the default.
std::array<uint32_t, 3> resolveWorkgroupSize(const WorkgroupSizeSource& source, const std::vector<uint8_t>& specData);

void decodePushConstantBlock(const SpvReflectBlockVariable& block, uint32_t& pushConstantBlockOffset,
                             uint32_t& pushConstantBlockSize);

// The number of distinct specialization-constant IDs in the list.
uint32_t getTrueSpecConstCount(const std::vector<SpvReflectSpecializationConstant*>& constants);

// Writes the map entry of the constant's ID: {id, 4 * id, 4}. IDs must lie below entries.size().
void decodeSpecConstant(const SpvReflectSpecializationConstant& constant,
                        std::vector<vk::SpecializationMapEntry>& entries);
