#include "vorn-spv-validation.hpp"

#include <spirv-tools/libspirv.hpp>

#include <atomic>
#include <stdexcept>
#include <string>

namespace {

constexpr uint32_t SPIRV_MAGIC_NUMBER = 0x07230203;
// The header alone is five words; Vulkan defines nothing for code shorter than that.
constexpr size_t SPIRV_HEADER_WORDS = 5;
constexpr size_t SCHEMA_WORD = 4;

std::atomic<uint64_t> validationCount{0};

}  // namespace

uint64_t spirvValidationCount() { return validationCount.load(); }

void validateSpirv(const std::vector<uint32_t>& words, const SpirvBlockLayouts& layouts) {
    ++validationCount;
    if (words.size() < SPIRV_HEADER_WORDS) {
        throw std::runtime_error("SPIR-V code must hold at least 5 words!");
    }
    if (words.front() != SPIRV_MAGIC_NUMBER) {
        throw std::runtime_error("SPIR-V code does not begin with the SPIR-V magic number!");
    }
    // The validator lets a non-zero schema through, but SPIR-V reserves it as 0 and drivers crash on it.
    if (words[SCHEMA_WORD] != 0) {
        throw std::runtime_error("invalid SPIR-V: the header's schema word must be 0");
    }

    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string firstMessage;
    tools.SetMessageConsumer([&firstMessage](spv_message_level_t, const char*, const spv_position_t&,
                                             const char* message) {
        if (firstMessage.empty()) firstMessage = message;
    });
    spvtools::ValidatorOptions options;
    options.SetScalarBlockLayout(layouts.scalarBlockLayout);
    options.SetUniformBufferStandardLayout(layouts.uniformBufferStandardLayout);
    if (!tools.Validate(words.data(), words.size(), options)) {
        throw std::runtime_error("invalid SPIR-V: " + (firstMessage.empty() ? "validation failed" : firstMessage));
    }
}
