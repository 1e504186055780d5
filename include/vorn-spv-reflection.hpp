// Reads one compute entry point of a SPIR-V module: the layout bindings of each descriptor set, the
// push-constant block and the module's specialization map. Nothing is kept between calls; the
// parsed module lives only inside `inferShaderInfo` and is released on every way out of it.
#pragma once

#include <spirv_reflect/spirv_reflect.h>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Fills the outputs for `entryPoint`, or throws std::runtime_error. Only shapes the runtime can bind
// are accepted: a compute entry point whose sets are numbered 0..k-1, whose bindings are single
// storage buffers with distinct numbers, whose push block is 4-byte aligned and whose module's
// specialization constants are 32-bit or boolean. Offset and size keep the caller's values when the
// entry point has no push block.
void inferShaderInfo(const std::vector<uint32_t>& shaderBinary, const std::string& entryPoint,
                     std::vector<std::vector<vk::DescriptorSetLayoutBinding>>& descriptorSetsBindings,
                     uint32_t& pushConstantBlockCount, uint32_t& pushConstantBlockOffset,
                     uint32_t& pushConstantBlockSize,
                     std::vector<vk::SpecializationMapEntry>& specConstEntries);

void decodePushConstantBlock(const SpvReflectBlockVariable& block, uint32_t& pushConstantBlockOffset,
                             uint32_t& pushConstantBlockSize);

// The number of distinct specialization-constant IDs in the list.
uint32_t getTrueSpecConstCount(const std::vector<SpvReflectSpecializationConstant*>& constants);

// Writes the map entry of the constant's ID: {id, 4 * id, 4}. IDs must lie below entries.size().
void decodeSpecConstant(const SpvReflectSpecializationConstant& constant,
                        std::vector<vk::SpecializationMapEntry>& entries);
