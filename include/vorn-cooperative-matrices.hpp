// Cooperative matrices as a pipeline runs them and the shapes a device lists for them: the fixed
// shapes of VK_KHR_cooperative_matrix and, where flexible dimensions are enabled, the multiples of
// VK_NV_cooperative_matrix2's. The check is a pure function, so it runs on fabricated devices too.
#pragma once

#include "vorn-spv-module.hpp"

#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// A cooperative-matrix type as the pipeline runs it. `componentType` is a VkComponentTypeKHR value,
// signed for integers as SPIR-V declares them; `scope` a VkScopeKHR (SPIR-V's Scope) value; `use`
// SPIR-V's CooperativeMatrixUse.
struct CooperativeMatrixShape {
    uint32_t typeId = 0;
    uint32_t componentType = 0;
    uint32_t scope = 0;
    uint32_t rows = 0;
    uint32_t columns = 0;
    uint32_t use = 0;
};

// A multiply-add: result (M x N) = A (M x K) * B (K x N) + C (M x N), with the component types the
// device must list for it.
struct CooperativeMatrixMulAddShape {
    uint32_t m = 0;
    uint32_t n = 0;
    uint32_t k = 0;
    std::array<uint32_t, 4> componentTypes{};  // A, B, C, result
    uint32_t scope = 0;
    bool saturating = false;
    // Whether the four matrices agree on M, N and K at all.
    bool consistent = true;
};

// A shape a device lists: exactly M x N x K or, with flexible dimensions, any multiple of each.
struct ListedCooperativeMatrixShape {
    uint32_t m = 0;
    uint32_t n = 0;
    uint32_t k = 0;
    bool multiples = false;
    std::array<uint32_t, 4> componentTypes{};  // A, B, C, result
    uint32_t scope = 0;
    bool saturating = false;
    // For a flexible workgroup-scope shape, the workgroup's invocations it needs.
    uint32_t workgroupInvocations = 0;
};

// The VkComponentTypeKHR of a component type of `types`; integers signed as `isSigned` says, else
// as the type declares. A type no matrix can have gives a value no device lists.
uint32_t componentTypeOf(const TypeTable& types, uint32_t typeId, std::optional<bool> isSigned = std::nullopt);

// The shape of one multiply-add of the module's matrices, `matrices` those of the pipeline.
CooperativeMatrixMulAddShape mulAddShapeOf(const CooperativeMatrixMulAdd& mulAdd,
                                           const std::vector<CooperativeMatrixShape>& matrices,
                                           const std::vector<CooperativeMatrixDeclaration>& declarations,
                                           const TypeTable& types);

// Refuses, with std::runtime_error naming the shape, a matrix type or multiply-add that no listed
// shape fits, and a subgroup-scope matrix in a workgroup whose x size is no multiple of the subgroup.
void checkCooperativeMatrices(const std::vector<CooperativeMatrixShape>& matrices,
                              const std::vector<CooperativeMatrixMulAddShape>& mulAdds,
                              const std::array<uint32_t, 3>& workgroupSize, uint32_t subgroupSize,
                              const std::vector<ListedCooperativeMatrixShape>& listed);

// The shapes the physical device lists, the flexible ones too when `flexibleDimensions`.
std::vector<ListedCooperativeMatrixShape> listCooperativeMatrixShapes(const vk::Instance& instance,
                                                                      const vk::PhysicalDevice& physicalDevice,
                                                                      bool flexibleDimensions);
