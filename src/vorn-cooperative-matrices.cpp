/*
 * Checks a shader's cooperative matrix types and multiply-adds against the shapes the physical
 * device lists. listCooperativeMatrixShapes gathers those shapes from the KHR enumeration and,
 * when asked, the flexible-dimensions NV enumeration. Fixed entries need exact sizes, while
 * flexible entries accept multiples of their granularity. componentTypeOf maps a SPIR-V scalar
 * type to a Vulkan component type. mulAddShapeOf folds a multiply-add's four matrix types into one
 * M x N x K shape, taking signedness from its operands, and checkCooperativeMatrices throws on the
 * first matrix or multiply-add that no listed shape accepts.
 */
#include "vorn-cooperative-matrices.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// SPIR-V's CooperativeMatrixUse and CooperativeMatrixOperands values.
constexpr uint32_t MATRIX_A = 0;
constexpr uint32_t MATRIX_B = 1;
constexpr uint32_t MATRIX_ACCUMULATOR = 2;
// Bit i marks component i as signed; mulAddShapeOf tests SIGNED_COMPONENTS[i] for the i-th of its
// four type ids, in the order A, B, C, result.
constexpr std::array<uint32_t, 4> SIGNED_COMPONENTS = {0x1, 0x2, 0x4, 0x8};  // A, B, C, result
constexpr uint32_t SATURATING_ACCUMULATION = 0x10;
// OpTypeFloat's encodings that cooperative matrices may use.
constexpr uint32_t BFLOAT16_ENCODING = 0;
constexpr uint32_t FLOAT8_E4M3_ENCODING = 4214;
constexpr uint32_t FLOAT8_E5M2_ENCODING = 4215;
// Returned by componentTypeOf for an unknown type id, a type that is neither float nor int, or a
// width or encoding not handled there.
constexpr uint32_t NO_COMPONENT_TYPE = 0x7FFFFFFF;

// Signed integer types map to the unsigned type of the same width and every other type is
// unchanged, so comparisons through this ignore signedness and nothing else.
uint32_t unsignedOf(uint32_t componentType) {
    switch (componentType) {
        case VK_COMPONENT_TYPE_SINT8_KHR:
            return VK_COMPONENT_TYPE_UINT8_KHR;
        case VK_COMPONENT_TYPE_SINT16_KHR:
            return VK_COMPONENT_TYPE_UINT16_KHR;
        case VK_COMPONENT_TYPE_SINT32_KHR:
            return VK_COMPONENT_TYPE_UINT32_KHR;
        case VK_COMPONENT_TYPE_SINT64_KHR:
            return VK_COMPONENT_TYPE_UINT64_KHR;
        default:
            return componentType;
    }
}

// A matrix type's integers are as signed as the multiply-adds that use them say, not as the type does.
bool sameComponent(uint32_t listed, uint32_t declared) { return unsignedOf(listed) == unsignedOf(declared); }

// With multiples, a size fits when a nonzero granularity divides it: size 32 fits granularity 16,
// but 24 does not. A zero granularity fits nothing, which also avoids a division by zero. Without
// multiples, only the exact size fits.
bool fits(uint32_t size, uint32_t listed, bool multiples) {
    return multiples ? listed != 0 && size % listed == 0 : size == listed;
}

// Only a flexible entry at workgroup scope ties a shape to the workgroup, and then the invocation
// count must equal the listed one. Every other entry accepts any count.
bool invocationsFit(const ListedCooperativeMatrixShape& listed, uint32_t scope, uint64_t invocations) {
    return !listed.multiples || scope != VK_SCOPE_WORKGROUP_KHR || listed.workgroupInvocations == invocations;
}

// Each matrix is checked against the dimensions of its role: A is M x K, B is K x N, and an
// accumulator is M x N. An accumulator may match either the C or the result component type.
bool listsMatrix(const ListedCooperativeMatrixShape& listed, const CooperativeMatrixShape& matrix,
                 uint64_t invocations) {
    if (listed.scope != matrix.scope || !invocationsFit(listed, matrix.scope, invocations)) return false;
    const bool multiples = listed.multiples;
    switch (matrix.use) {
        case MATRIX_A:
            return fits(matrix.rows, listed.m, multiples) && fits(matrix.columns, listed.k, multiples) &&
                   sameComponent(listed.componentTypes[0], matrix.componentType);
        case MATRIX_B:
            return fits(matrix.rows, listed.k, multiples) && fits(matrix.columns, listed.n, multiples) &&
                   sameComponent(listed.componentTypes[1], matrix.componentType);
        case MATRIX_ACCUMULATOR:
            return fits(matrix.rows, listed.m, multiples) && fits(matrix.columns, listed.n, multiples) &&
                   (sameComponent(listed.componentTypes[2], matrix.componentType) ||
                    sameComponent(listed.componentTypes[3], matrix.componentType));
        default:
            return false;
    }
}

// Unlike a single matrix, a multiply-add must match all four component types exactly, signedness
// included, because mulAddShapeOf took the signs from the operands. An inconsistent multiply-add
// matches no entry.
bool listsMulAdd(const ListedCooperativeMatrixShape& listed, const CooperativeMatrixMulAddShape& mulAdd,
                 uint64_t invocations) {
    return mulAdd.consistent && listed.scope == mulAdd.scope && listed.saturating == mulAdd.saturating &&
           listed.componentTypes == mulAdd.componentTypes && invocationsFit(listed, mulAdd.scope, invocations) &&
           fits(mulAdd.m, listed.m, listed.multiples) && fits(mulAdd.n, listed.n, listed.multiples) &&
           fits(mulAdd.k, listed.k, listed.multiples);
}

// Fills the fields both property structures share: the component types in A, B, C, result order,
// the scope and saturation. The callers add the dimensions.
template <typename Properties>
ListedCooperativeMatrixShape listedTypes(const Properties& properties) {
    ListedCooperativeMatrixShape shape;
    shape.componentTypes = {static_cast<uint32_t>(properties.AType), static_cast<uint32_t>(properties.BType),
                            static_cast<uint32_t>(properties.CType), static_cast<uint32_t>(properties.ResultType)};
    shape.scope = static_cast<uint32_t>(properties.scope);
    shape.saturating = properties.saturatingAccumulation == VK_TRUE;
    return shape;
}

ListedCooperativeMatrixShape listed(const vk::CooperativeMatrixPropertiesKHR& properties) {
    ListedCooperativeMatrixShape shape = listedTypes(properties);
    shape.m = properties.MSize;
    shape.n = properties.NSize;
    shape.k = properties.KSize;
    return shape;
}

// Flexible entries give granularities instead of sizes, so multiples is set and M, N and K are
// matched as multiples of them.
ListedCooperativeMatrixShape listed(const vk::CooperativeMatrixFlexibleDimensionsPropertiesNV& properties) {
    ListedCooperativeMatrixShape shape = listedTypes(properties);
    shape.m = properties.MGranularity;
    shape.n = properties.NGranularity;
    shape.k = properties.KGranularity;
    shape.multiples = true;
    shape.workgroupInvocations = properties.workgroupInvocations;
    return shape;
}

// Appends what one of the device's enumerations of shapes lists; an extension's command, which the
// loader does not export.
template <typename Shape, typename Native>
void appendListed(std::vector<ListedCooperativeMatrixShape>& shapes, const vk::Instance& instance,
                  const vk::PhysicalDevice& physicalDevice, const char* command) {
    using List = VkResult (*)(VkPhysicalDevice, uint32_t*, Native*);
    // The command is looked up through the instance, and nothing is appended when the driver does
    // not offer it.
    const auto list = reinterpret_cast<List>(instance.getProcAddr(command));
    if (list == nullptr) return;
    std::vector<Shape> properties;
    VkResult result = VK_INCOMPLETE;
    // Two-call enumeration: ask for the count, then fill an array of that size. This repeats while
    // VK_INCOMPLETE reports that the list grew between the calls, and any other result goes
    // through resultCheck.
    while (result == VK_INCOMPLETE) {
        uint32_t count = 0;
        vk::detail::resultCheck(static_cast<vk::Result>(list(physicalDevice, &count, nullptr)), command);
        // Value-initialised vulkan-hpp structures carry their sType, which the driver needs in
        // order to fill each entry.
        properties.assign(count, Shape());
        result = list(physicalDevice, &count, reinterpret_cast<Native*>(properties.data()));
        if (result != VK_INCOMPLETE) vk::detail::resultCheck(static_cast<vk::Result>(result), command);
        // The second call may report fewer entries than the first, and resizing drops the unfilled
        // ones.
        properties.resize(count);
    }
    for (const Shape& shape : properties) shapes.push_back(listed(shape));
}

std::string typeName(uint32_t typeId) { return "%" + std::to_string(typeId); }

}  // namespace

// Word 2 of the stored type is its width, and word 3 is a float's encoding or an int's signedness
// flag. When isSigned is given it overrides the int's own flag: a 32-bit int declared unsigned,
// with isSigned true, gives SINT32.
uint32_t componentTypeOf(const TypeTable& types, uint32_t typeId, std::optional<bool> isSigned) {
    const auto type = types.types.find(typeId);
    if (type == types.types.end() || type->second.size() < 3) return NO_COMPONENT_TYPE;
    const std::vector<uint32_t>& words = type->second;
    const uint32_t width = words[2];
    // A float with an encoding word maps only to the three encodings above at their widths. Any
    // other pairing, such as the bfloat16 encoding at width 8, is refused.
    if ((words[0] & 0xFFFF) == SpvOpTypeFloat) {
        if (words.size() > 3) {
            if (words[3] == BFLOAT16_ENCODING && width == 16) return VK_COMPONENT_TYPE_BFLOAT16_KHR;
            if (words[3] == FLOAT8_E4M3_ENCODING && width == 8) return VK_COMPONENT_TYPE_FLOAT8_E4M3_EXT;
            if (words[3] == FLOAT8_E5M2_ENCODING && width == 8) return VK_COMPONENT_TYPE_FLOAT8_E5M2_EXT;
            return NO_COMPONENT_TYPE;
        }
        if (width == 16) return VK_COMPONENT_TYPE_FLOAT16_KHR;
        if (width == 32) return VK_COMPONENT_TYPE_FLOAT32_KHR;
        if (width == 64) return VK_COMPONENT_TYPE_FLOAT64_KHR;
        return NO_COMPONENT_TYPE;
    }
    // An int also needs its signedness word; anything else is not a component type.
    if ((words[0] & 0xFFFF) != SpvOpTypeInt || words.size() < 4) return NO_COMPONENT_TYPE;
    const bool signedComponents = isSigned.value_or(words[3] == 1);
    switch (width) {
        case 8:
            return signedComponents ? VK_COMPONENT_TYPE_SINT8_KHR : VK_COMPONENT_TYPE_UINT8_KHR;
        case 16:
            return signedComponents ? VK_COMPONENT_TYPE_SINT16_KHR : VK_COMPONENT_TYPE_UINT16_KHR;
        case 32:
            return signedComponents ? VK_COMPONENT_TYPE_SINT32_KHR : VK_COMPONENT_TYPE_UINT32_KHR;
        case 64:
            return signedComponents ? VK_COMPONENT_TYPE_SINT64_KHR : VK_COMPONENT_TYPE_UINT64_KHR;
        default:
            return NO_COMPONENT_TYPE;
    }
}

// Each of the four type ids must appear among both the matrix shapes and the declarations.
// Otherwise the shape is marked inconsistent at once and its dimensions are left unset.
CooperativeMatrixMulAddShape mulAddShapeOf(const CooperativeMatrixMulAdd& mulAdd,
                                           const std::vector<CooperativeMatrixShape>& matrices,
                                           const std::vector<CooperativeMatrixDeclaration>& declarations,
                                           const TypeTable& types) {
    const std::array<uint32_t, 4> typeIds = {mulAdd.aType, mulAdd.bType, mulAdd.cType, mulAdd.resultType};
    std::array<const CooperativeMatrixShape*, 4> parts{};
    CooperativeMatrixMulAddShape shape;
    for (size_t i = 0; i < typeIds.size(); ++i) {
        const auto matrix = std::find_if(matrices.begin(), matrices.end(),
                                         [&](const CooperativeMatrixShape& m) { return m.typeId == typeIds[i]; });
        const auto declared = std::find_if(declarations.begin(), declarations.end(),
                                           [&](const CooperativeMatrixDeclaration& d) { return d.typeId == typeIds[i]; });
        if (matrix == matrices.end() || declared == declarations.end()) {
            shape.consistent = false;
            return shape;
        }
        parts[i] = &*matrix;
        shape.componentTypes[i] =
            componentTypeOf(types, declared->componentTypeId, (mulAdd.operands & SIGNED_COMPONENTS[i]) != 0);
    }
    // M and K come from A's rows and columns, and N from B's columns; B, C and the result must
    // agree. For example, A 16 x 8, B 8 x 32, and C and result 16 x 32 give M=16, N=32, K=8, while
    // a B with 4 rows is inconsistent.
    const auto& [a, b, c, result] = parts;
    shape.m = a->rows;
    shape.k = a->columns;
    shape.n = b->columns;
    shape.consistent = b->rows == shape.k && c->rows == shape.m && c->columns == shape.n &&
                       result->rows == shape.m && result->columns == shape.n;
    // The scope is taken from A alone.
    shape.scope = a->scope;
    shape.saturating = (mulAdd.operands & SATURATING_ACCUMULATION) != 0;
    return shape;
}

void checkCooperativeMatrices(const std::vector<CooperativeMatrixShape>& matrices,
                              const std::vector<CooperativeMatrixMulAddShape>& mulAdds,
                              const std::array<uint32_t, 3>& workgroupSize, uint32_t subgroupSize,
                              const std::vector<ListedCooperativeMatrixShape>& listed) {
    // The product is taken in 64 bits, so three 32-bit workgroup sizes cannot overflow it.
    const uint64_t invocations = uint64_t{workgroupSize[0]} * workgroupSize[1] * workgroupSize[2];
    for (const CooperativeMatrixShape& matrix : matrices) {
        if (std::none_of(listed.begin(), listed.end(), [&](const ListedCooperativeMatrixShape& shape) {
                return listsMatrix(shape, matrix, invocations);
            })) {
            throw std::runtime_error("cooperative matrix type " + typeName(matrix.typeId) + " of " +
                                     std::to_string(matrix.rows) + " x " + std::to_string(matrix.columns) +
                                     " components (use " + std::to_string(matrix.use) + ", component type " +
                                     std::to_string(matrix.componentType) + ", scope " + std::to_string(matrix.scope) +
                                     ") is not a shape the device lists!");
        }
        // A subgroup size of 0 skips this check.
        if (matrix.scope == VK_SCOPE_SUBGROUP_KHR && subgroupSize != 0 && workgroupSize[0] % subgroupSize != 0) {
            throw std::runtime_error("a subgroup-scope cooperative matrix needs a workgroup x size that is a multiple "
                                     "of the subgroup size " + std::to_string(subgroupSize) + ", not " +
                                     std::to_string(workgroupSize[0]) + "!");
        }
    }
    for (const CooperativeMatrixMulAddShape& mulAdd : mulAdds) {
        if (std::none_of(listed.begin(), listed.end(), [&](const ListedCooperativeMatrixShape& shape) {
                return listsMulAdd(shape, mulAdd, invocations);
            })) {
            throw std::runtime_error("cooperative matrix multiply-add of M x N x K = " + std::to_string(mulAdd.m) +
                                     " x " + std::to_string(mulAdd.n) + " x " + std::to_string(mulAdd.k) +
                                     " is not a shape the device lists!");
        }
    }
}

// KHR shapes come first. NV flexible shapes are added only when flexibleDimensions is set, and
// either enumeration is skipped when its command is not found.
std::vector<ListedCooperativeMatrixShape> listCooperativeMatrixShapes(const vk::Instance& instance,
                                                                      const vk::PhysicalDevice& physicalDevice,
                                                                      bool flexibleDimensions) {
    std::vector<ListedCooperativeMatrixShape> shapes;
    appendListed<vk::CooperativeMatrixPropertiesKHR, VkCooperativeMatrixPropertiesKHR>(
        shapes, instance, physicalDevice, "vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR");
    if (flexibleDimensions) {
        appendListed<vk::CooperativeMatrixFlexibleDimensionsPropertiesNV,
                     VkCooperativeMatrixFlexibleDimensionsPropertiesNV>(
            shapes, instance, physicalDevice, "vkGetPhysicalDeviceCooperativeMatrixFlexibleDimensionsPropertiesNV");
    }
    return shapes;
}
