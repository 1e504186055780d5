/*
 * Specializes a parsed SPIR-V entry point against one set of specialization data and checks the
 * result against device limits. specializeEntryPoint evaluates the constants that sizes depend on
 * once, then derives the workgroup size, push-constant range, Workgroup storage footprint and
 * cooperative-matrix shapes. checkPipelineFits compares that PipelineInterface with the
 * PipelineLimits from queryPipelineLimits and throws a runtime_error at the first limit exceeded.
 * Size arithmetic saturates at the uint64_t maximum, so an oversized type yields a huge size that
 * fails the limit checks rather than a small wrapped one.
 */
#include "vorn-pipeline-interface.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace {

constexpr uint64_t SATURATED = std::numeric_limits<uint64_t>::max();
// Recursion through nested types stops past this depth, and the deeper type then counts as 0
// bytes.
constexpr int MAX_TYPE_DEPTH = 64;
constexpr const char* WORKGROUP_LIMITS = "local size does not fit the device's workgroup limits!";

// Returns SATURATED when a*b would overflow: a = 2^33 and b = 2^32 give a > SATURATED / b (about
// 2^32), so the result clamps. A b of 0 gives 0.
uint64_t saturatingProduct(uint64_t a, uint64_t b) { return (b != 0 && a > SATURATED / b) ? SATURATED : a * b; }

// a > SATURATED - b holds exactly when a + b would overflow, and any sum involving SATURATED stays
// SATURATED.
uint64_t saturatingSum(uint64_t a, uint64_t b) { return a > SATURATED - b ? SATURATED : a + b; }

// The values of the constants one pipeline's sizes read, evaluated together.
class EvaluatedConstants {
public:
    EvaluatedConstants(const ModuleInterface& module, const std::vector<uint32_t>& ids,
                       const std::vector<uint8_t>& specData) {
        // Duplicates are removed so each constant is evaluated once, e.g. ids 5, 3, 5 evaluate 3
        // and 5; evaluate's results line up with distinct by index.
        std::vector<uint32_t> distinct = ids;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        std::vector<ConstantValue> values = module.constants.evaluate(distinct, specData);
        for (size_t i = 0; i < distinct.size(); ++i) mValues.emplace(distinct[i], std::move(values[i]));
    }

    // Component `component` of constant `id`; nothing when it has no value.
    std::optional<uint64_t> component(uint32_t id, uint32_t component = 0) const {
        const auto found = mValues.find(id);
        // An unknown id, a constant without a value and an out-of-range component all give
        // nothing, which callers turn into errors.
        if (found == mValues.end() || !found->second || component >= found->second->size()) return std::nullopt;
        return (*found->second)[component];
    }

private:
    std::unordered_map<uint32_t, ConstantValue> mValues;
};

std::string typeName(uint32_t typeId) { return "%" + std::to_string(typeId); }

// Every constant a pipeline's sizes may read: the workgroup size, the length of every array type and
// the parameters of every cooperative-matrix type.
std::vector<uint32_t> sizeConstants(const ModuleInterface& module, const EntryPointInterface& entry) {
    std::vector<uint32_t> ids;
    // Literal dimensions need no constant; ids may repeat across these lists, which
    // EvaluatedConstants absorbs.
    for (const WorkgroupDimension& dimension : entry.workgroupSize) {
        if (!dimension.literal) ids.push_back(dimension.constantId);
    }
    for (const auto& [type, length] : module.arrayLengths) ids.push_back(length);
    for (const CooperativeMatrixDeclaration& matrix : module.cooperativeMatrices) {
        ids.insert(ids.end(), {matrix.scopeId, matrix.rowsId, matrix.columnsId, matrix.useId});
    }
    return ids;
}

std::array<uint32_t, 3> workgroupSizeOf(const WorkgroupSizeSource& source, const EvaluatedConstants& constants) {
    std::array<uint32_t, 3> size{};
    for (size_t axis = 0; axis < 3; ++axis) {
        const WorkgroupDimension& dimension = source[axis];
        const std::optional<uint64_t> value =
            dimension.literal ? std::optional<uint64_t>(*dimension.literal)
                              : constants.component(dimension.constantId, dimension.component);
        // A size that cannot be evaluated here may be 0 once the driver evaluates it, which crashes it
        // like any other size beyond the limits.
        if (!value || *value > std::numeric_limits<uint32_t>::max()) throw std::runtime_error(WORKGROUP_LIMITS);
        // Only values that fit 32 bits reach this cast; a size of 0 still passes here and is
        // rejected later by checkWorkgroupFits.
        size[axis] = static_cast<uint32_t>(*value);
    }
    return size;
}

std::unordered_map<uint32_t, uint64_t> arrayLengthsOf(const ModuleInterface& module,
                                                      const EvaluatedConstants& constants) {
    std::unordered_map<uint32_t, uint64_t> lengths;
    for (const auto& [type, length] : module.arrayLengths) {
        const std::optional<uint64_t> value = constants.component(length);
        if (!value) {
            throw std::runtime_error("the length of array type " + typeName(type) + " (constant " +
                                     typeName(length) + ") has no value with this pipeline's specialization data!");
        }
        // Zero lengths are rejected here, so the 0 that lengthOf returns only shows up for array
        // types absent from module.arrayLengths.
        if (*value == 0) {
            throw std::runtime_error("array type " + typeName(type) + " has length 0 (constant " + typeName(length) +
                                     ") with this pipeline's specialization data!");
        }
        lengths.emplace(type, *value);
    }
    return lengths;
}

// Sizes of types once the array lengths are known.
class TypeSizes {
public:
    // Keeps references to both tables, so a TypeSizes must not outlive them; specializeEntryPoint
    // keeps all three local.
    TypeSizes(const TypeTable& types, const std::unordered_map<uint32_t, uint64_t>& lengths)
        : mTypes(types), mLengths(lengths) {}

    // The bytes a value of `typeId` spans in an explicitly laid out block: members at their offsets,
    // array elements at their stride, matrix columns (rows when row-major) at `matrixStride`.
    uint64_t laidOut(uint32_t typeId, uint32_t matrixStride = 0, bool rowMajor = false, int depth = 0) const {
        const std::vector<uint32_t>* words = find(typeId);
        if (words == nullptr || depth > MAX_TYPE_DEPTH) return 0;
        // SPIR-V puts the opcode in the low 16 bits of an instruction's first word; for a vector,
        // words[2] is the component type and words[3] the count.
        switch ((*words)[0] & 0xFFFF) {
            case SpvOpTypeVector:
                return saturatingProduct((*words)[3], laidOut((*words)[2], 0, false, depth + 1));
            case SpvOpTypeMatrix: {
                // For a matrix, words[2] is the column vector type and words[3] the column count;
                // the row count is that vector's component count, and row-major swaps the roles.
                const std::vector<uint32_t>* column = find((*words)[2]);
                const uint64_t columns = (*words)[3];
                const uint64_t rows = column != nullptr && column->size() > 3 ? (*column)[3] : 0;
                const uint64_t scalar = column != nullptr ? laidOut((*column)[2], 0, false, depth + 1) : 0;
                const uint64_t vectors = rowMajor ? rows : columns;
                const uint64_t vectorBytes = scalar * (rowMajor ? columns : rows);
                if (matrixStride == 0 || vectors == 0) return vectors * vectorBytes;
                // With a stride, only the last vector adds its own bytes: a 3x3 float column-major
                // matrix with stride 16 spans 2*16 + 12 = 44 bytes, a 4x4 one 3*16 + 16 = 64.
                return saturatingSum((vectors - 1) * matrixStride, vectorBytes);
            }
            case SpvOpTypeArray: {
                const auto stride = mTypes.arrayStrides.find(typeId);
                // An ArrayStride decoration sets the element size; without one the element's own
                // laid-out size is used, passing down the matrix stride and majorness.
                const uint64_t element = stride != mTypes.arrayStrides.end()
                                             ? stride->second
                                             : laidOut((*words)[2], matrixStride, rowMajor, depth + 1);
                return saturatingProduct(lengthOf(typeId), element);
            }
            case SpvOpTypeStruct: {
                uint64_t end = 0;
                // Member types start at words[2]. The struct ends where its furthest member ends:
                // a 16-byte vec4 at offset 0 and a float at offset 16 give 20; a member with no
                // recorded offset counts from 0.
                for (uint32_t member = 0; member + 2 < words->size(); ++member) {
                    const std::pair<uint32_t, uint32_t> key{typeId, member};
                    const auto offset = mTypes.memberOffsets.find(key);
                    const auto stride = mTypes.memberMatrixStrides.find(key);
                    const uint64_t start = offset != mTypes.memberOffsets.end() ? offset->second : 0;
                    end = std::max(end, saturatingSum(start, laidOut((*words)[member + 2],
                                                                     stride != mTypes.memberMatrixStrides.end()
                                                                         ? stride->second
                                                                         : 0,
                                                                     mTypes.rowMajorMembers.contains(key),
                                                                     depth + 1)));
                }
                return end;
            }
            default:
                return scalarBytes(*words);
        }
    }

    // The Workgroup storage a value of `typeId` takes without explicit layout: members and elements
    // packed one after another.
    uint64_t packed(uint32_t typeId, int depth = 0) const {
        // No padding or stride is added: a struct of a float vec3 and a float packs to 12 + 4 = 16
        // bytes, and a matrix is its column count times its column size.
        const std::vector<uint32_t>* words = find(typeId);
        if (words == nullptr || depth > MAX_TYPE_DEPTH) return 0;
        switch ((*words)[0] & 0xFFFF) {
            case SpvOpTypeVector:
            case SpvOpTypeMatrix:
                return saturatingProduct((*words)[3], packed((*words)[2], depth + 1));
            case SpvOpTypeArray:
                return saturatingProduct(lengthOf(typeId), packed((*words)[2], depth + 1));
            case SpvOpTypeStruct: {
                uint64_t total = 0;
                for (size_t member = 2; member < words->size(); ++member) {
                    total = saturatingSum(total, packed((*words)[member], depth + 1));
                }
                return total;
            }
            default:
                return scalarBytes(*words);
        }
    }

    // The smallest member offset of a block.
    uint32_t firstOffset(uint32_t structId) const {
        const std::vector<uint32_t>* words = find(structId);
        // A struct with no members gives 0, as does any member with no recorded offset, since it
        // counts as offset 0.
        if (words == nullptr || words->size() < 3) return 0;
        uint32_t first = std::numeric_limits<uint32_t>::max();
        for (uint32_t member = 0; member + 2 < words->size(); ++member) {
            const auto offset = mTypes.memberOffsets.find({structId, member});
            first = std::min(first, offset != mTypes.memberOffsets.end() ? offset->second : 0);
        }
        return first;
    }

private:
    const std::vector<uint32_t>* find(uint32_t typeId) const {
        const auto type = mTypes.types.find(typeId);
        return type == mTypes.types.end() ? nullptr : &type->second;
    }

    uint64_t lengthOf(uint32_t arrayTypeId) const {
        const auto length = mLengths.find(arrayTypeId);
        return length == mLengths.end() ? 0 : length->second;
    }

    static uint64_t scalarBytes(const std::vector<uint32_t>& words) {
        switch (words[0] & 0xFFFF) {
            case SpvOpTypeInt:
            case SpvOpTypeFloat:
                // Int and float widths are given in bits in words[2], so a 32-bit float gives 4
                // bytes.
                return words.size() > 2 ? words[2] / 8 : 0;
            case SpvOpTypeBool:
                return 4;
            case SpvOpTypePointer:
                // Only physical storage buffer pointers have a size in memory: 64 bits.
                return 8;
            default:
                return 0;
        }
    }

    const TypeTable& mTypes;
    const std::unordered_map<uint32_t, uint64_t>& mLengths;
};

std::vector<CooperativeMatrixShape> matrixShapesOf(const ModuleInterface& module, const EvaluatedConstants& constants) {
    std::vector<CooperativeMatrixShape> shapes;
    for (const CooperativeMatrixDeclaration& matrix : module.cooperativeMatrices) {
        const std::optional<uint64_t> rows = constants.component(matrix.rowsId);
        const std::optional<uint64_t> columns = constants.component(matrix.columnsId);
        const std::optional<uint64_t> scope = constants.component(matrix.scopeId);
        const std::optional<uint64_t> use = constants.component(matrix.useId);
        // All four parameters must evaluate; rows and columns must also be non-zero and fit 32
        // bits before the narrowing casts below.
        if (!rows || !columns || !scope || !use) {
            throw std::runtime_error("cooperative matrix type " + typeName(matrix.typeId) +
                                     " has a parameter without a value with this pipeline's specialization data!");
        }
        if (*rows == 0 || *columns == 0 || *rows > UINT32_MAX || *columns > UINT32_MAX) {
            throw std::runtime_error("cooperative matrix type " + typeName(matrix.typeId) + " has " +
                                     std::to_string(*rows) + " rows and " + std::to_string(*columns) +
                                     " columns with this pipeline's specialization data!");
        }
        shapes.push_back({matrix.typeId, componentTypeOf(module.types, matrix.componentTypeId),
                          static_cast<uint32_t>(*scope), static_cast<uint32_t>(*rows),
                          static_cast<uint32_t>(*columns), static_cast<uint32_t>(*use)});
    }
    return shapes;
}

}  // namespace

PipelineInterface specializeEntryPoint(const ModuleInterface& module, const EntryPointInterface& entry,
                                       const std::vector<uint8_t>& specData) {
    // Constants are evaluated first because the workgroup size, array lengths and matrix shapes
    // all read them.
    const EvaluatedConstants constants(module, sizeConstants(module, entry), specData);
    PipelineInterface pipeline;
    pipeline.workgroupSize = workgroupSizeOf(entry.workgroupSize, constants);
    const std::unordered_map<uint32_t, uint64_t> lengths = arrayLengthsOf(module, constants);
    const TypeSizes sizes(module.types, lengths);
    // With pushBlockType 0 the push fields keep their PipelineInterface defaults.
    if (entry.pushBlockType != 0) {
        pipeline.pushOffset = sizes.firstOffset(entry.pushBlockType);
        // pushEnd counts from byte 0: a block whose members span bytes 16 to 32 gets pushOffset 16
        // and pushEnd 32; pushSize is pushEnd clamped to 32 bits.
        pipeline.pushEnd = sizes.laidOut(entry.pushBlockType);
        pipeline.pushSize = static_cast<uint32_t>(std::min<uint64_t>(pipeline.pushEnd, UINT32_MAX));
    }
    for (const uint32_t type : entry.workgroupVariableTypes) {
        // Workgroup variables are summed with their packed sizes, saturating.
        pipeline.workgroupStorage = saturatingSum(pipeline.workgroupStorage, sizes.packed(type));
    }
    // Matrix shapes are built first because each mulAdd shape is resolved against them.
    pipeline.matrices = matrixShapesOf(module, constants);
    for (const CooperativeMatrixMulAdd& mulAdd : entry.mulAdds) {
        pipeline.mulAdds.push_back(mulAddShapeOf(mulAdd, pipeline.matrices, module.cooperativeMatrices, module.types));
    }
    return pipeline;
}

void checkPushRangeAligned(const PipelineInterface& pipeline) {
    // Vulkan requires push-constant offsets and sizes to be multiples of 4: offset 0 with size 20
    // passes, size 18 throws.
    if (pipeline.pushOffset % 4 != 0 || pipeline.pushSize % 4 != 0) {
        throw std::runtime_error("push-constant block offset and size must be multiples of 4 bytes!");
    }
}

void checkWorkgroupFits(const std::array<uint32_t, 3>& size, const vk::PhysicalDeviceLimits& limits) {
    // Each axis must lie between 1 and its own maximum, then the product must stay within
    // maxComputeWorkGroupInvocations: with a limit of 1024, 32x32x1 passes and 64x32x1 (2048)
    // throws.
    uint64_t invocations = 1;
    for (size_t axis = 0; axis < 3; ++axis) {
        if (size[axis] == 0 || size[axis] > limits.maxComputeWorkGroupSize[axis]) {
            throw std::runtime_error(WORKGROUP_LIMITS);
        }
        invocations *= size[axis];
    }
    if (invocations > limits.maxComputeWorkGroupInvocations) throw std::runtime_error(WORKGROUP_LIMITS);
}

void checkPipelineFits(const EntryPointInterface& entry, const PipelineInterface& pipeline,
                       const PipelineLimits& device) {
    // Checks run in a fixed order and the first failure throws, so only one problem is reported
    // per call.
    const vk::PhysicalDeviceLimits& limits = device.limits;
    if (entry.sets.size() > limits.maxBoundDescriptorSets) {
        throw std::runtime_error("entry point uses " + std::to_string(entry.sets.size()) +
                                 " descriptor sets, more than the device can bind (" +
                                 std::to_string(limits.maxBoundDescriptorSets) + ")!");
    }
    if (pipeline.pushEnd > limits.maxPushConstantsSize) {
        throw std::runtime_error("push-constant block members end at byte " + std::to_string(pipeline.pushEnd) +
                                 ", beyond the device's limit of " + std::to_string(limits.maxPushConstantsSize) +
                                 " bytes!");
    }
    checkPushRangeAligned(pipeline);
    checkWorkgroupFits(pipeline.workgroupSize, limits);
    if (pipeline.workgroupStorage > limits.maxComputeSharedMemorySize) {
        throw std::runtime_error("entry point uses " + std::to_string(pipeline.workgroupStorage) +
                                 " bytes of Workgroup storage, more than the device's limit of " +
                                 std::to_string(limits.maxComputeSharedMemorySize) + " bytes!");
    }
    // The cooperative-matrix check gets an empty shape list when queryPipelineLimits was not asked
    // for shapes.
    checkCooperativeMatrices(pipeline.matrices, pipeline.mulAdds, pipeline.workgroupSize, device.subgroupSize,
                             device.cooperativeMatrixShapes);
}

// Reads the core limits and subgroup size in one properties call; shapes are listed only when
// cooperativeMatrices is set, with flexibleDimensions passed through.
PipelineLimits queryPipelineLimits(const vk::Instance& instance, const vk::PhysicalDevice& physicalDevice,
                                   bool cooperativeMatrices, bool flexibleDimensions) {
    PipelineLimits limits;
    const auto properties =
        physicalDevice.getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceSubgroupProperties>();
    limits.limits = properties.get<vk::PhysicalDeviceProperties2>().properties.limits;
    limits.subgroupSize = properties.get<vk::PhysicalDeviceSubgroupProperties>().subgroupSize;
    if (cooperativeMatrices) {
        limits.cooperativeMatrixShapes = listCooperativeMatrixShapes(instance, physicalDevice, flexibleDimensions);
    }
    return limits;
}
