// The specialization-constant evaluation on small modules written in SPIR-V assembly, each one valid for
// Vulkan 1.3: plain and specialized values, data that falls short, operations, composites, null
// constants, 64-bit and boolean constants, and ids that are no constant.
#include "vorn-spec-constants.hpp"

#include "vorn-spv-validation.hpp"

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Words = std::vector<uint32_t>;
using Values = std::vector<uint64_t>;

struct ContextRelease {
    void operator()(spv_context context) const { spvContextDestroy(context); }
};

// Assembles text for Vulkan 1.3; ids written as numbers (%10) keep their number.
Words assemble(const std::string& text) {
    const std::unique_ptr<spv_context_t, ContextRelease> context(spvContextCreate(SPV_ENV_VULKAN_1_3));
    spv_binary binary = nullptr;
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t result =
        spvTextToBinaryWithOptions(context.get(), text.data(), text.size(),
                                   SPV_TEXT_TO_BINARY_OPTION_PRESERVE_NUMERIC_IDS, &binary, &diagnostic);
    const std::string message = diagnostic != nullptr ? diagnostic->error : "";
    spvDiagnosticDestroy(diagnostic);
    if (result != SPV_SUCCESS) {
        spvBinaryDestroy(binary);
        throw std::runtime_error("spvTextToBinary refused the module: " + message + "\n" + text);
    }
    Words words(binary->code, binary->code + binary->wordCount);
    spvBinaryDestroy(binary);
    return words;
}

// A compute module around the row's declarations, with the types and constants most rows use.
Words computeModule(const std::string& capabilities, const std::string& decorations,
                    const std::string& declarations) {
    return assemble("OpCapability Shader\nOpCapability Int64\n" + capabilities +
                    "OpMemoryModel Logical GLSL450\n"
                    "OpEntryPoint GLCompute %main \"main\"\n"
                    "OpExecutionMode %main LocalSize 1 1 1\n" +
                    decorations +
                    "%void = OpTypeVoid\n"
                    "%fn = OpTypeFunction %void\n"
                    "%bool = OpTypeBool\n"
                    "%uint = OpTypeInt 32 0\n"
                    "%int = OpTypeInt 32 1\n"
                    "%ulong = OpTypeInt 64 0\n"
                    "%v3uint = OpTypeVector %uint 3\n"
                    "%uint_0 = OpConstant %uint 0\n"
                    "%uint_1 = OpConstant %uint 1\n"
                    "%uint_2 = OpConstant %uint 2\n"
                    "%uint_8 = OpConstant %uint 8\n" +
                    declarations +
                    "%main = OpFunction %void None %fn\n"
                    "%entry = OpLabel\n"
                    "OpReturn\n"
                    "OpFunctionEnd\n");
}

// Specialization data holding these 32-bit words, SpecId k at byte offset 4k.
std::vector<uint8_t> data(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

struct Case {
    const char* name;
    std::string capabilities;
    std::string decorations;
    std::string declarations;
    uint32_t id;
    std::vector<uint8_t> specData;
    ConstantValue expected;
};

const std::string SPEC_X = "%x = OpSpecConstant %uint 4\n";
const std::string SPEC_ID_0 = "OpDecorate %x SpecId 0\n";
const std::string LONG_MIN_BY =
    "%long = OpTypeInt 64 1\n%min = OpConstant %long -9223372036854775808\n%minus1 = OpConstant %long -1\n"
    "%10 = OpSpecConstantOp %long ";
const std::string HALF = "OpCapability Float16\n";
const std::string SHORT = "OpCapability Int16\n";
const std::string REPLICATED = "OpCapability ReplicatedCompositesEXT\nOpExtension \"SPV_EXT_replicated_composites\"\n";

TEST(SpecConstantFolder, Table) {
    const std::vector<Case> cases = {
        {"a plain constant", "", "", "%10 = OpConstant %uint 7\n", 10, {}, Values{7}},
        {"a spec constant without data: its default", "", "OpDecorate %10 SpecId 0\n",
         "%10 = OpSpecConstant %uint 7\n", 10, {}, Values{7}},
        {"a spec constant with data", "", "OpDecorate %10 SpecId 0\n", "%10 = OpSpecConstant %uint 7\n", 10,
         data({9}), Values{9}},
        {"data that reach SpecId 2", "", "OpDecorate %10 SpecId 2\n", "%10 = OpSpecConstant %uint 7\n", 10,
         data({1, 2, 3}), Values{3}},
        {"data a byte short of SpecId 2: its default", "", "OpDecorate %10 SpecId 2\n",
         "%10 = OpSpecConstant %uint 7\n", 10, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0}, Values{7}},
        {"a SpecId given through a decoration group", "",
         "OpDecorate %group SpecId 1\n%group = OpDecorationGroup\nOpGroupDecorate %group %10\n",
         "%10 = OpSpecConstant %uint 7\n", 10, data({1, 2}), Values{2}},
        {"data of another constant only", "", "OpDecorate %10 SpecId 1\nOpDecorate %x SpecId 0\n",
         SPEC_X + "%10 = OpSpecConstant %uint 7\n", 10, data({5}), Values{7}},
        {"IMul of a spec constant, default", "", SPEC_ID_0, SPEC_X + "%10 = OpSpecConstantOp %uint IMul %x %uint_8\n",
         10, {}, Values{32}},
        {"IMul of a spec constant made 0 by data", "", SPEC_ID_0,
         SPEC_X + "%10 = OpSpecConstantOp %uint IMul %x %uint_8\n", 10, data({0}), Values{0}},
        {"IMul of a large spec constant wraps at 32 bits", "", SPEC_ID_0,
         SPEC_X + "%10 = OpSpecConstantOp %uint IMul %x %uint_8\n", 10, data({0x30000001}), Values{0x80000008}},
        {"a chain of operations", "", SPEC_ID_0,
         SPEC_X + "%y = OpSpecConstantOp %uint IAdd %x %uint_1\n"
                  "%10 = OpSpecConstantOp %uint ShiftLeftLogical %y %uint_2\n",
         10, data({2}), Values{12}},
        {"a spec constant without SpecId keeps its default in operations", "", "",
         SPEC_X + "%10 = OpSpecConstantOp %uint IMul %x %uint_2\n", 10, data({100}), Values{8}},
        {"a WorkgroupSize composite of constants and spec constants", "",
         SPEC_ID_0 + "OpDecorate %10 BuiltIn WorkgroupSize\n",
         SPEC_X + "%10 = OpSpecConstantComposite %v3uint %x %uint_1 %uint_2\n", 10, data({64}), Values{64, 1, 2}},
        {"a composite with an operation in it", "", SPEC_ID_0,
         SPEC_X + "%y = OpSpecConstantOp %uint IMul %x %uint_2\n%10 = OpSpecConstantComposite %v3uint %y %x %uint_1\n",
         10, {}, Values{8, 4, 1}},
        {"a plain vector constant", "", "", "%10 = OpConstantComposite %v3uint %uint_8 %uint_1 %uint_0\n", 10, {},
         Values{8, 1, 0}},
        {"a component taken out of a composite", "", SPEC_ID_0,
         SPEC_X + "%c = OpSpecConstantComposite %v3uint %uint_8 %x %uint_1\n"
                  "%10 = OpSpecConstantOp %uint CompositeExtract %c 1\n",
         10, data({6}), Values{6}},
        // The shuffle's component literals 2 1 0 are also ids of the module; they must stay literals.
        {"a shuffle of a composite", "", SPEC_ID_0,
         SPEC_X + "%c = OpSpecConstantComposite %v3uint %uint_8 %x %uint_1\n"
                  "%10 = OpSpecConstantOp %v3uint VectorShuffle %c %c 2 1 0\n",
         10, data({6}), Values{1, 6, 8}},
        // Here the index 2 is also the id of a struct declared later, whose member type no constant needs.
        {"an index that is also the id of a later type", "", SPEC_ID_0,
         SPEC_X + "%c = OpSpecConstantComposite %v3uint %uint_8 %uint_1 %x\n"
                  "%10 = OpSpecConstantOp %uint CompositeExtract %c 2\n"
                  "%float = OpTypeFloat 32\n%2 = OpTypeStruct %float\n",
         10, data({6}), Values{6}},
        {"a null scalar", "", "", "%10 = OpConstantNull %uint\n", 10, {}, Values{0}},
        {"a null vector", "", "", "%10 = OpConstantNull %v3uint\n", 10, {}, Values{0, 0, 0}},
        {"a null boolean", "", "", "%10 = OpConstantNull %bool\n", 10, {}, Values{0}},
        {"a null array is no scalar or vector", "", "",
         "%arr = OpTypeArray %uint %uint_2\n%10 = OpConstantNull %arr\n", 10, {}, std::nullopt},
        {"0xFFFFFFFF is just a value", "", "", "%10 = OpConstant %uint 0xFFFFFFFF\n", 10, {}, Values{0xFFFFFFFF}},
        {"0xFFFFFFFF as data is just a value", "", "OpDecorate %10 SpecId 0\n", "%10 = OpSpecConstant %uint 1\n", 10,
         data({0xFFFFFFFF}), Values{0xFFFFFFFF}},
        {"a negative signed constant, zero-extended", "", "", "%10 = OpConstant %int -1\n", 10, {},
         Values{0xFFFFFFFF}},
        {"a negative 16-bit constant, zero-extended", SHORT, "",
         "%short = OpTypeInt 16 1\n%10 = OpConstant %short -2\n",
         10, {}, Values{0xFFFE}},
        {"a 16-bit negative value widened by an operation", SHORT, "",
         "%short = OpTypeInt 16 1\n%s = OpConstant %short -3\n%10 = OpSpecConstantOp %int SConvert %s\n", 10, {},
         Values{0xFFFFFFFD}},
        {"a 16-bit spec constant takes the low bytes of its data", SHORT, "OpDecorate %s SpecId 0\n",
         "%short = OpTypeInt 16 1\n%s = OpSpecConstant %short 1\n%10 = OpSpecConstantOp %int SConvert %s\n", 10,
         data({0x1234FFFE}), Values{0xFFFFFFFE}},
        {"a 64-bit constant", "", "", "%10 = OpConstant %ulong 0x123456789\n", 10, {}, Values{0x123456789}},
        {"a 64-bit spec constant without data", "", "OpDecorate %10 SpecId 0\n",
         "%10 = OpSpecConstant %ulong 0x100000002\n", 10, {}, Values{0x100000002}},
        {"a 64-bit spec constant that 4 bytes of data cannot hold", "", "OpDecorate %10 SpecId 0\n",
         "%10 = OpSpecConstant %ulong 0x100000002\n", 10, data({3}), std::nullopt},
        {"a 64-bit operation", "", "",
         "%big = OpConstant %ulong 0x100000000\n%10 = OpSpecConstantOp %ulong IMul %big %big\n", 10, {},
         Values{0}},
        {"a 64-bit value narrowed by an operation", "", "OpDecorate %big SpecId 0\n",
         "%big = OpSpecConstant %ulong 0x500000007\n%10 = OpSpecConstantOp %uint UConvert %big\n", 10, {}, Values{7}},
        {"an operation on a 64-bit spec constant the data cannot hold", "", "OpDecorate %big SpecId 0\n",
         "%big = OpSpecConstant %ulong 0x500000007\n%10 = OpSpecConstantOp %uint UConvert %big\n", 10, data({1}),
         std::nullopt},
        {"a 64-bit signed division by a plain divisor", "", "",
         "%long = OpTypeInt 64 1\n%a = OpConstant %long -9\n%b = OpConstant %long 2\n"
         "%10 = OpSpecConstantOp %long SDiv %a %b\n",
         10, {}, Values{0xFFFFFFFFFFFFFFFC}},
        {"a 64-bit signed division of the minimum by -1 is not evaluated", "", "", LONG_MIN_BY + "SDiv %min %minus1\n", 10, {},
         std::nullopt},
        {"a 64-bit signed remainder of the minimum by -1 is not evaluated", "", "", LONG_MIN_BY + "SRem %min %minus1\n", 10, {},
         std::nullopt},
        {"a 64-bit signed modulo of vectors of the minimum by -1 is not evaluated", "", "",
         LONG_MIN_BY + "SDiv %min %minus1\n%v2long = OpTypeVector %long 2\n"
                       "%vmin = OpConstantComposite %v2long %min %min\n"
                       "%vm1 = OpConstantComposite %v2long %minus1 %minus1\n"
                       "%11 = OpSpecConstantOp %v2long SMod %vmin %vm1\n",
         11, {}, std::nullopt},
        {"a 64-bit signed division of the minimum by a computed -2", "", "",
         LONG_MIN_BY + "IAdd %minus1 %minus1\n%11 = OpSpecConstantOp %long SDiv %min %10\n", 11, {},
         Values{0x4000000000000000}},
        {"what is computed from an unevaluated division is not evaluated either", "", "",
         LONG_MIN_BY + "SDiv %min %minus1\n%11 = OpSpecConstantOp %uint UConvert %10\n", 11, {}, std::nullopt},
        {"a true boolean spec constant, default", "", "OpDecorate %10 SpecId 0\n", "%10 = OpSpecConstantTrue %bool\n",
         10, {}, Values{1}},
        {"a true boolean spec constant made false", "", "OpDecorate %10 SpecId 0\n",
         "%10 = OpSpecConstantTrue %bool\n", 10, data({0}), Values{0}},
        {"a false boolean spec constant made true by any nonzero data", "", "OpDecorate %10 SpecId 0\n",
         "%10 = OpSpecConstantFalse %bool\n", 10, data({2}), Values{1}},
        {"a boolean operation on a spec constant", "", SPEC_ID_0,
         SPEC_X + "%10 = OpSpecConstantOp %bool IEqual %x %uint_8\n",
         10, data({8}), Values{1}},
        {"a selection by a boolean spec constant", "", "OpDecorate %b SpecId 1\n",
         "%b = OpSpecConstantFalse %bool\n%10 = OpSpecConstantOp %uint Select %b %uint_8 %uint_2\n", 10,
         data({0, 1}), Values{8}},
        {"a replicated composite", REPLICATED, SPEC_ID_0,
         SPEC_X + "%10 = OpSpecConstantCompositeReplicateEXT %v3uint %x\n", 10, data({3}), Values{3, 3, 3}},
        {"a floating-point constant gives its bits", "", "", "%float = OpTypeFloat 32\n%10 = OpConstant %float 1\n",
         10, {}, Values{0x3F800000}},
        {"a floating-point conversion gives nothing", HALF, "",
         "%float = OpTypeFloat 32\n%half = OpTypeFloat 16\n%f = OpConstant %float 1.5\n"
         "%10 = OpSpecConstantOp %half FConvert %f\n",
         10, {}, std::nullopt},
        {"a composite of a floating-point conversion gives nothing", HALF, "",
         "%float = OpTypeFloat 32\n%half = OpTypeFloat 16\n%v2half = OpTypeVector %half 2\n%f = OpConstant %float 1.5\n"
         "%h = OpSpecConstantOp %half FConvert %f\n%10 = OpSpecConstantComposite %v2half %h %h\n",
         10, {}, std::nullopt},
        {"a type is no constant", "", "", "%10 = OpTypeVector %uint 2\n", 10, {}, std::nullopt},
        {"a variable is no constant", "", "",
         "%ptr = OpTypePointer Workgroup %uint\n%10 = OpVariable %ptr Workgroup\n", 10, {}, std::nullopt},
        {"an undefined value is no constant", "", "", "%10 = OpUndef %uint\n", 10, {}, std::nullopt},
        {"an id the module does not define", "", "", "%10 = OpConstant %uint 7\n", 999, {}, std::nullopt},
        {"a shared array length from an operation, beside the variable it sizes", "", SPEC_ID_0,
         SPEC_X + "%10 = OpSpecConstantOp %uint IMul %x %uint_8\n%arr = OpTypeArray %uint %10\n"
                  "%ptr = OpTypePointer Workgroup %arr\n%shared = OpVariable %ptr Workgroup\n",
         10, data({3}), Values{24}},
    };

    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Words module = computeModule(row.capabilities, row.decorations, row.declarations);
        ASSERT_NO_THROW(validateSpirv(module, {}));
        const SpecConstantFolder folder(module);
        const std::vector<ConstantValue> values = folder.evaluate({row.id}, row.specData);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0], row.expected);
    }
}

// The ids of one evaluation, operations and plain constants, come back in their order, repeats
// included, and the folder outlives the words it was made from.
TEST(SpecConstantFolder, ManyIdsAtOnce) {
    std::unique_ptr<SpecConstantFolder> folder;
    {
        const Words module = computeModule("", SPEC_ID_0 + "OpDecorate %y SpecId 1\n",
                                           SPEC_X + "%y = OpSpecConstant %uint 5\n"
                                                    "%10 = OpSpecConstantOp %uint IMul %x %y\n"
                                                    "%11 = OpSpecConstantComposite %v3uint %10 %y %uint_1\n");
        folder = std::make_unique<SpecConstantFolder>(module);
    }
    const std::vector<ConstantValue> values = folder->evaluate({10, 999, 11, 10, 0}, data({2, 3}));
    const std::vector<ConstantValue> expected = {Values{6}, std::nullopt, Values{6, 3, 1}, Values{6},
                                                 std::nullopt};
    EXPECT_EQ(values, expected);
    EXPECT_EQ(folder->evaluate({11, 10}, {}), (std::vector<ConstantValue>{Values{20, 5, 1}, Values{20}}));
    EXPECT_TRUE(folder->evaluate({}, {}).empty());
}

// The folder is only ever given validated words, yet others must not crash it.
TEST(SpecConstantFolder, WordsThatAreNoModuleGiveNothing) {
    const Words good = computeModule("", "", "%10 = OpConstant %uint 7\n");
    const std::vector<Words> inputs = {{}, Words(8, 0xDEADBEEF), Words(good.begin(), good.begin() + 4),
                                       Words(good.begin(), good.begin() + 5)};
    for (const Words& words : inputs) {
        SCOPED_TRACE(words.size());
        EXPECT_EQ(SpecConstantFolder(words).evaluate({10, 1}, {}),
                  (std::vector<ConstantValue>{std::nullopt, std::nullopt}));
    }
}

}  // namespace
