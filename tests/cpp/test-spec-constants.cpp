// The specialization-constant evaluation on small modules written in SPIR-V assembly, each one valid for
// Vulkan 1.3: plain and specialized values, data that falls short, composites, null constants, 64-bit
// and boolean constants, ids that are no constant, and every operation a shader module may use, at
// its edges: wrapping, signed against unsigned readings, and the results SPIR-V leaves undefined.
#include "vorn-spec-constants.hpp"

#include "vorn-spv-validation.hpp"

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>
#include <spirv/unified1/spirv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Words = std::vector<uint32_t>;
using Values = std::vector<uint64_t>;

// Deleter for the unique_ptr that holds the assembler context, so spvContextDestroy runs on every
// way out of assemble, including the throw on a refused module.
struct ContextRelease {
    // Takes the raw context handle and hands it to spvContextDestroy.
    void operator()(spv_context context) const { spvContextDestroy(context); }
};

// Assembles text for Vulkan 1.3; ids written as numbers (%10) keep their number.
Words assemble(const std::string& text) {
    // The context is made for the Vulkan 1.3 target environment, so the text is assembled against
    // the same environment the rows claim to be valid for.
    const std::unique_ptr<spv_context_t, ContextRelease> context(spvContextCreate(SPV_ENV_VULKAN_1_3));
    // Left null until the assembler fills it, so it is freed in both the success and the failure
    // branch.
    spv_binary binary = nullptr;
    // Stays null unless the assembler has something to report, which is how the message below
    // chooses between its text and an empty string.
    spv_diagnostic diagnostic = nullptr;
    // Numeric ids are preserved, so a row can ask the evaluator for id 10 after writing %10, and
    // AdditionChain can rely on the ids 1 to 7 it writes.
    const spv_result_t result =
        spvTextToBinaryWithOptions(context.get(), text.data(), text.size(),
                                   SPV_TEXT_TO_BINARY_OPTION_PRESERVE_NUMERIC_IDS, &binary, &diagnostic);
    // The error text belongs to the diagnostic, so it is copied into a string before the
    // diagnostic is destroyed on the next step.
    const std::string message = diagnostic != nullptr ? diagnostic->error : "";
    spvDiagnosticDestroy(diagnostic);
    // On failure the binary is freed before throwing. The whole source text is appended to the
    // message so a failing row shows the module that was refused.
    if (result != SPV_SUCCESS) {
        spvBinaryDestroy(binary);
        throw std::runtime_error("spvTextToBinary refused the module: " + message + "\n" + text);
    }
    // The words are copied out of the library-owned binary, because the binary is destroyed before
    // the function returns.
    Words words(binary->code, binary->code + binary->wordCount);
    spvBinaryDestroy(binary);
    return words;
}

// A compute module around the row's declarations, with the types and constants most rows use.
Words computeModule(const std::string& capabilities, const std::string& decorations,
                    const std::string& declarations) {
    // The parts are joined in the order a module's logical layout demands: capabilities, memory
    // model, entry point, execution mode, decorations, types and constants, then the function. Row
    // capabilities follow Shader and Int64, so %ulong is always legal. Row decorations come before
    // every type. Row declarations come after the shared types and constants %uint_0 to %uint_8,
    // so they can use them, and before %main.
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
    // Four bytes per word. memcpy keeps the host's byte order, so the 16-bit row reads the low
    // half 0xFFFE of 0x1234FFFE from the first two bytes as they lie on a little-endian host.
    std::vector<uint8_t> bytes(words.size() * 4);
    // Copies exactly words.size() * 4 bytes, so the data end at the last word. A SpecId past that
    // end finds no bytes.
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// One row of the table: the module's parts, the id to evaluate, the specialization bytes and the
// expected result. An empty specData leaves every spec constant at its default.
struct Case {
    const char* name;
    std::string capabilities;
    std::string decorations;
    std::string declarations;
    // The single id handed to evaluate; an id nothing defines, such as 999, is allowed.
    uint32_t id;
    // Raw bytes, not words, so a row can give a length that is not a multiple of four.
    std::vector<uint8_t> specData;
    // Either Values, one entry per component as a uint64_t holding the bit pattern at the type's
    // width, or std::nullopt when the id gives no value.
    ConstantValue expected;
};

// With SPEC_ID_0 this is SpecId 0 with default 4, so data({v}) replaces the 4. For example, IMul
// %x %uint_8 gives 32 by default and 0 with data({0}).
const std::string SPEC_X = "%x = OpSpecConstant %uint 4\n";
// Pairs with SPEC_X: makes %x read the first four bytes of the data.
const std::string SPEC_ID_0 = "OpDecorate %x SpecId 0\n";
// Declares a signed 64-bit type with its minimum and -1, and leaves an unfinished OpSpecConstantOp
// for %10 of that type. Each row appends an opcode and operands, such as "SDiv %min %minus1\n",
// and may declare further ids after it.
const std::string LONG_MIN_BY =
    "%long = OpTypeInt 64 1\n%min = OpConstant %long -9223372036854775808\n%minus1 = OpConstant %long -1\n"
    "%10 = OpSpecConstantOp %long ";
// Needed by rows that declare a 16-bit float type for FConvert.
const std::string HALF = "OpCapability Float16\n";
// Needed by rows that declare a 16-bit integer type.
const std::string SHORT = "OpCapability Int16\n";
// The capability and the extension both have to be declared before
// OpSpecConstantCompositeReplicateEXT or OpConstantCompositeReplicateEXT may appear.
const std::string REPLICATED = "OpCapability ReplicatedCompositesEXT\nOpExtension \"SPV_EXT_replicated_composites\"\n";

// Worked rows. "data a byte short" gives 11 bytes, while SpecId 2 needs bytes 8 to 11, so the
// default 7 stays. The wrapping IMul takes 0x30000001 * 8 = 0x180000008, of which 32 bits keep
// 0x80000008. The chain gives (2 + 1) << 2 = 12. The decoration group gives %10 SpecId 1, so it
// reads the second word, 2.
TEST(SpecConstantEvaluator, Table) {
    // More worked rows. %x without a SpecId ignores data({100}) and gives 4 * 2 = 8. A 64-bit spec
    // constant with only four bytes gives nullopt rather than its default, unlike the 32-bit short
    // case. data({0, 1}) sets SpecId 1 nonzero, so %b is true and Select gives 8. int -1 comes
    // back as 0xFFFFFFFF, not as 64 set bits.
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
        {"a 64-bit signed division of the minimum by -1 is not evaluated", "", "",
         LONG_MIN_BY + "SDiv %min %minus1\n", 10, {},
         std::nullopt},
        {"a 64-bit signed remainder of the minimum by -1 is not evaluated", "", "",
         LONG_MIN_BY + "SRem %min %minus1\n", 10, {},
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

    // SCOPED_TRACE puts the row's name on any failure inside the iteration. A failed ASSERT
    // returns from the whole test, so rows after it do not run.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // assemble throws std::runtime_error if the text is refused; gtest reports that as a
        // failure of this test.
        const Words module = computeModule(row.capabilities, row.decorations, row.declarations);
        // Every row must be a module the validator accepts, so a result comes from an evaluation
        // of valid input rather than from rejected words.
        ASSERT_NO_THROW(validateSpirv(module, {}));
        // A new evaluator for each row, built from that row's words.
        const SpecConstantEvaluator evaluator(module);
        // One ConstantValue comes back per requested id, in the order of the ids.
        const std::vector<ConstantValue> values = evaluator.evaluate({row.id}, row.specData);
        // Checked with ASSERT so values[0] is never read from an empty result.
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0], row.expected);
    }
}

// Constants at the edges of each width, for the rows of operations.
const std::string EDGE_CAPABILITIES = "OpCapability Int8\nOpCapability Int16\n";
// Shared operands for every operation row, declared once and included in each module whether used
// or not. The vectors are %va = (INT_MAX, -1), %vb = (1, 0), %vshift = (31, 32) and %vtf = (true,
// false). The loop puts %10 after all of these.
const std::string EDGES =
    "%char = OpTypeInt 8 1\n%uchar = OpTypeInt 8 0\n%short = OpTypeInt 16 1\n%ushort = OpTypeInt 16 0\n"
    "%long = OpTypeInt 64 1\n%float = OpTypeFloat 32\n%v2int = OpTypeVector %int 2\n%v3int = OpTypeVector %int 3\n"
    "%v2bool = OpTypeVector %bool 2\n"
    "%true = OpConstantTrue %bool\n%false = OpConstantFalse %bool\n"
    "%i0 = OpConstant %int 0\n%i1 = OpConstant %int 1\n%i2 = OpConstant %int 2\n%i3 = OpConstant %int 3\n"
    "%i6 = OpConstant %int 6\n%i7 = OpConstant %int 7\n%i31 = OpConstant %int 31\n%i32 = OpConstant %int 32\n"
    "%i64 = OpConstant %int 64\n%im1 = OpConstant %int -1\n%im2 = OpConstant %int -2\n%im3 = OpConstant %int -3\n"
    "%im7 = OpConstant %int -7\n%im24 = OpConstant %int -24\n"
    "%imin = OpConstant %int -2147483648\n%imax = OpConstant %int 2147483647\n"
    "%u7 = OpConstant %uint 7\n%u16 = OpConstant %uint 16\n%u31 = OpConstant %uint 31\n%u32 = OpConstant %uint 32\n"
    "%usign = OpConstant %uint 0x80000000\n%um7 = OpConstant %uint 0xFFFFFFF9\n%umax = OpConstant %uint 0xFFFFFFFF\n"
    "%l0 = OpConstant %long 0\n%l1 = OpConstant %long 1\n%l2 = OpConstant %long 2\n%l3 = OpConstant %long 3\n"
    "%l63 = OpConstant %long 63\n%l64 = OpConstant %long 64\n%lm1 = OpConstant %long -1\n%lm7 = OpConstant %long -7\n"
    "%lmin = OpConstant %long -9223372036854775808\n%lmax = OpConstant %long 9223372036854775807\n"
    "%lbig = OpConstant %long 0x123456789\n"
    "%ul0 = OpConstant %ulong 0\n%ul1 = OpConstant %ulong 1\n%ul63 = OpConstant %ulong 63\n"
    "%ul64 = OpConstant %ulong 64\n"
    "%ulmax = OpConstant %ulong 0xFFFFFFFFFFFFFFFF\n"
    "%s1 = OpConstant %short 1\n%sm1 = OpConstant %short -1\n%smin = OpConstant %short -32768\n"
    "%smax = OpConstant %short 32767\n"
    "%us1 = OpConstant %ushort 1\n%us16 = OpConstant %ushort 16\n%us256 = OpConstant %ushort 256\n"
    "%usmax = OpConstant %ushort 65535\n"
    "%c1 = OpConstant %char 1\n%c7 = OpConstant %char 7\n%cm1 = OpConstant %char -1\n%cmin = OpConstant %char -128\n"
    "%cmax = OpConstant %char 127\n"
    "%uc0 = OpConstant %uchar 0\n%uc1 = OpConstant %uchar 1\n%uc8 = OpConstant %uchar 8\n"
    "%ucmax = OpConstant %uchar 255\n"
    "%f1 = OpConstant %float 1\n"
    "%va = OpConstantComposite %v2int %imax %im1\n%vb = OpConstantComposite %v2int %i1 %i0\n"
    "%vshift = OpConstantComposite %v2int %i31 %i32\n%vtf = OpConstantComposite %v2bool %true %false\n";
// A struct holding an int and an array of three vectors, for extractions and insertions.
const std::string AGGREGATES = "%uint_3 = OpConstant %uint 3\n%arr = OpTypeArray %v2int %uint_3\n"
                               "%st = OpTypeStruct %int %arr\n%a = OpConstantComposite %arr %va %vb %va\n"
                               "%s = OpConstantComposite %st %i7 %a\n%nulls = OpConstantNull %st\n"
                               "%nulla = OpConstantNull %arr\n";

// One operation row. Either the text after "%10 = OpSpecConstantOp ", or, with operation empty,
// full declarations that define %10 themselves. No specialization data is given, so the result
// rests only on plain constants.
struct OperationCase {
    const char* name;
    // The operation that gives id 10, after `%10 = OpSpecConstantOp `; or, with `declarations`, those.
    std::string operation;
    // The expected result for id 10, as Values or std::nullopt.
    ConstantValue expected;
    // Read only when operation is empty; otherwise ignored by the loop.
    std::string declarations = "";
    // Added after EDGE_CAPABILITIES, for rows such as the replicated-array insert that need more
    // than Int8 and Int16.
    std::string capabilities = "";
};

// All 64 bits set: the result of SNegate of 1 at 64 bits and of an arithmetic shift of the 64-bit
// minimum by 63.
const uint64_t ALL_ONES = ~uint64_t{0};

// Worked rows. SMod of -7 by 3: SRem gives -1, its sign differs from the divisor's, so 3 is added
// to give 2. SMod of 7 by -3: 1 + (-3) = -2, that is 0xFFFFFFFE. INT_MIN SRem 3 is -2, since
// -715827882 * 3 - 2 = -2147483648, and SMod adds 3 to give 1. UMod of 0xFFFFFFFF by 7 is 3,
// because 7 * 613566756 = 4294967292.
TEST(SpecConstantEvaluator, Operations) {
    // More worked rows. VectorShuffle %va %vb 3 0 2 indexes (INT_MAX, -1, 1, 0) and picks 0,
    // INT_MAX, 1. The 64-bit shift of 1 by a 32-bit 32 is valid, since the count is checked
    // against the result width, not its own. SConvert of 0x123456789 to 16 bits keeps 0x6789.
    // CompositeExtract %s 1 1 0 goes to member 1, element 1 (%vb), component 0, giving 1.
    const std::vector<OperationCase> cases = {
        {"IAdd wraps at 32 bits: INT_MAX + 1", "%int IAdd %imax %i1", Values{0x80000000}},
        {"IAdd of the unsigned maximum and 1 wraps to 0", "%uint IAdd %umax %uint_1", Values{0}},
        {"IAdd of -1 and -1", "%int IAdd %im1 %im1", Values{0xFFFFFFFE}},
        {"IAdd wraps at 8 bits", "%uchar IAdd %ucmax %uc1", Values{0}},
        {"IAdd of the signed 8-bit maximum and 1 gives the minimum", "%char IAdd %cmax %c1", Values{0x80}},
        {"IAdd wraps at 16 bits", "%ushort IAdd %usmax %us1", Values{0}},
        {"IAdd of the signed 16-bit maximum and 1 gives the minimum", "%short IAdd %smax %s1", Values{0x8000}},
        {"IAdd wraps at 64 bits", "%long IAdd %lmax %l1", Values{0x8000000000000000}},
        {"ISub of 0 and 1", "%int ISub %i0 %i1", Values{0xFFFFFFFF}},
        {"ISub of INT_MIN and 1", "%int ISub %imin %i1", Values{0x7FFFFFFF}},
        {"ISub wraps at 8 bits", "%uchar ISub %uc0 %uc1", Values{0xFF}},
        {"IMul of INT_MIN and -1 wraps", "%int IMul %imin %im1", Values{0x80000000}},
        {"IMul of the unsigned maximum by itself", "%uint IMul %umax %umax", Values{1}},
        {"IMul wraps at 16 bits", "%ushort IMul %us256 %us256", Values{0}},
        {"IMul wraps at 64 bits", "%long IMul %lmax %l2", Values{0xFFFFFFFFFFFFFFFE}},
        {"SNegate of 0", "%int SNegate %i0", Values{0}},
        {"SNegate of -1", "%int SNegate %im1", Values{1}},
        {"SNegate of INT_MIN wraps to itself", "%int SNegate %imin", Values{0x80000000}},
        {"SNegate of the 8-bit minimum wraps to itself", "%char SNegate %cmin", Values{0x80}},
        {"SNegate at 64 bits", "%long SNegate %l1", Values{ALL_ONES}},
        {"Not of 0", "%uint Not %uint_0", Values{0xFFFFFFFF}},
        {"Not at 8 bits", "%uchar Not %uc0", Values{0xFF}},
        {"Not of the 64-bit minimum", "%long Not %lmin", Values{0x7FFFFFFFFFFFFFFF}},
        {"BitwiseAnd", "%uint BitwiseAnd %umax %uint_8", Values{8}},
        {"BitwiseOr of INT_MIN and 1", "%int BitwiseOr %imin %i1", Values{0x80000001}},
        {"BitwiseXor of -1 and INT_MAX", "%int BitwiseXor %im1 %imax", Values{0x80000000}},

        {"UDiv of the maximum by 2", "%uint UDiv %umax %uint_2", Values{0x7FFFFFFF}},
        {"UDiv of 0x80000000 by the maximum", "%uint UDiv %usign %umax", Values{0}},
        {"UDiv by 0", "%uint UDiv %uint_8 %uint_0", std::nullopt},
        {"UDiv at 64 bits by 0", "%ulong UDiv %ulmax %ul0", std::nullopt},
        {"UMod of the maximum by 7", "%uint UMod %umax %u7", Values{3}},
        {"UMod by 0", "%uint UMod %umax %uint_0", std::nullopt},
        {"SDiv truncates toward 0: -7 / 2", "%int SDiv %im7 %i2", Values{0xFFFFFFFD}},
        {"SDiv: 7 / -2", "%int SDiv %i7 %im2", Values{0xFFFFFFFD}},
        {"SDiv: -7 / -2", "%int SDiv %im7 %im2", Values{3}},
        {"SDiv of INT_MIN by 1", "%int SDiv %imin %i1", Values{0x80000000}},
        {"SDiv by 0", "%int SDiv %i7 %i0", std::nullopt},
        {"SDiv of INT_MIN by -1", "%int SDiv %imin %im1", std::nullopt},
        {"SDiv reads unsigned operands as signed: 0xFFFFFFF9 / 2", "%uint SDiv %um7 %uint_2", Values{0xFFFFFFFD}},
        {"SDiv reads unsigned operands as signed: 0x80000000 / 0xFFFFFFFF", "%uint SDiv %usign %umax",
         std::nullopt},
        {"SDiv of the 16-bit minimum by -1", "%short SDiv %smin %sm1", std::nullopt},
        {"SDiv of the 8-bit minimum by -1", "%char SDiv %cmin %cm1", std::nullopt},
        {"SDiv of the 64-bit minimum by 2", "%long SDiv %lmin %l2", Values{0xC000000000000000}},
        {"SDiv at 64 bits by 0", "%long SDiv %lmin %l0", std::nullopt},
        {"SRem follows the dividend's sign: -7 rem 3", "%int SRem %im7 %i3", Values{0xFFFFFFFF}},
        {"SRem: 7 rem -3", "%int SRem %i7 %im3", Values{1}},
        {"SRem: -7 rem -3", "%int SRem %im7 %im3", Values{0xFFFFFFFF}},
        {"SRem of INT_MIN by 3", "%int SRem %imin %i3", Values{0xFFFFFFFE}},
        {"SRem by 0", "%int SRem %i7 %i0", std::nullopt},
        {"SRem of INT_MIN by -1", "%int SRem %imin %im1", std::nullopt},
        {"SMod follows the divisor's sign: 0 mod -24", "%int SMod %i0 %im24", Values{0}},
        {"SMod: -7 mod 3", "%int SMod %im7 %i3", Values{2}},
        {"SMod: 7 mod -3", "%int SMod %i7 %im3", Values{0xFFFFFFFE}},
        {"SMod: -7 mod -3", "%int SMod %im7 %im3", Values{0xFFFFFFFF}},
        {"SMod: 7 mod 3", "%int SMod %i7 %i3", Values{1}},
        {"SMod: 6 mod -3", "%int SMod %i6 %im3", Values{0}},
        {"SMod of INT_MIN by 3", "%int SMod %imin %i3", Values{1}},
        {"SMod by 0", "%int SMod %i7 %i0", std::nullopt},
        {"SMod of INT_MIN by -1", "%int SMod %imin %im1", std::nullopt},
        {"SMod at 64 bits: -7 mod 3", "%long SMod %lm7 %l3", Values{2}},
        {"SMod of the 64-bit minimum by -1", "%long SMod %lmin %lm1", std::nullopt},

        {"ShiftLeftLogical by 31", "%uint ShiftLeftLogical %uint_1 %u31", Values{0x80000000}},
        {"ShiftLeftLogical drops the bits past the width", "%uint ShiftLeftLogical %umax %u31", Values{0x80000000}},
        {"ShiftLeftLogical by 32", "%uint ShiftLeftLogical %uint_1 %u32", std::nullopt},
        {"ShiftLeftLogical by the unsigned maximum", "%uint ShiftLeftLogical %uint_1 %umax", std::nullopt},
        {"ShiftLeftLogical by a negative shift", "%int ShiftLeftLogical %i1 %im1", std::nullopt},
        {"ShiftLeftLogical by 63 at 64 bits", "%ulong ShiftLeftLogical %ul1 %ul63", Values{0x8000000000000000}},
        {"ShiftLeftLogical by 64 at 64 bits", "%ulong ShiftLeftLogical %ul1 %ul64", std::nullopt},
        {"ShiftLeftLogical of 64 bits by a 32-bit 32", "%ulong ShiftLeftLogical %ul1 %u32", Values{0x100000000}},
        {"ShiftLeftLogical of 32 bits by a 64-bit 63", "%uint ShiftLeftLogical %uint_1 %l63", std::nullopt},
        {"ShiftLeftLogical at 8 bits by 8", "%uchar ShiftLeftLogical %uc1 %uc8", std::nullopt},
        {"ShiftLeftLogical wraps at 16 bits", "%ushort ShiftLeftLogical %usmax %us1", Values{0xFFFE}},
        {"ShiftLeftLogical at 16 bits by 16", "%ushort ShiftLeftLogical %us1 %us16", std::nullopt},
        {"ShiftLeftLogical at 16 bits by a 32-bit 16", "%ushort ShiftLeftLogical %us1 %u16", std::nullopt},
        {"ShiftRightLogical of INT_MIN by 31", "%int ShiftRightLogical %imin %i31", Values{1}},
        {"ShiftRightLogical by 32", "%int ShiftRightLogical %imin %i32", std::nullopt},
        {"ShiftRightArithmetic of INT_MIN by 31", "%int ShiftRightArithmetic %imin %i31", Values{0xFFFFFFFF}},
        {"ShiftRightArithmetic of an unsigned value is still arithmetic", "%uint ShiftRightArithmetic %usign %u31",
         Values{0xFFFFFFFF}},
        {"ShiftRightArithmetic of a positive value", "%int ShiftRightArithmetic %imax %i31", Values{0}},
        {"ShiftRightArithmetic by 32", "%int ShiftRightArithmetic %im1 %i32", std::nullopt},
        {"ShiftRightArithmetic of the 64-bit minimum by 63", "%long ShiftRightArithmetic %lmin %l63",
         Values{ALL_ONES}},
        {"ShiftRightLogical of the 64-bit minimum by 63", "%long ShiftRightLogical %lmin %l63", Values{1}},
        {"ShiftRightArithmetic by 64 at 64 bits", "%long ShiftRightArithmetic %lmin %l64", std::nullopt},
        {"ShiftRightArithmetic at 8 bits by 7", "%char ShiftRightArithmetic %cmin %c7", Values{0xFF}},
        {"ShiftRightLogical at 8 bits by 7", "%char ShiftRightLogical %cmin %c7", Values{1}},

        {"SConvert of an 8-bit -1 to 32 bits", "%int SConvert %cm1", Values{0xFFFFFFFF}},
        {"SConvert reads an unsigned 8-bit 255 as -1", "%int SConvert %ucmax", Values{0xFFFFFFFF}},
        {"SConvert of INT_MIN to 64 bits", "%long SConvert %imin", Values{0xFFFFFFFF80000000}},
        {"SConvert to 16 bits keeps the low bits", "%short SConvert %lbig", Values{0x6789}},
        {"UConvert of the 8-bit minimum zero-extends", "%uint UConvert %cmin", Values{0x80}},
        {"UConvert of the 32-bit maximum to 64 bits", "%ulong UConvert %umax", Values{0xFFFFFFFF}},
        {"UConvert to 8 bits keeps the low bits", "%uchar UConvert %umax", Values{0xFF}},

        {"SLessThan of -1 and 0", "%bool SLessThan %im1 %i0", Values{1}},
        {"ULessThan reads -1 as the unsigned maximum", "%bool ULessThan %im1 %i0", Values{0}},
        {"SLessThan reads the unsigned maximum as -1", "%bool SLessThan %umax %uint_0", Values{1}},
        {"SGreaterThan of INT_MIN and INT_MAX", "%bool SGreaterThan %imin %imax", Values{0}},
        {"UGreaterThan of INT_MIN and INT_MAX", "%bool UGreaterThan %imin %imax", Values{1}},
        {"SLessThanEqual of -1 and -1", "%bool SLessThanEqual %im1 %im1", Values{1}},
        {"ULessThanEqual of INT_MIN and INT_MAX", "%bool ULessThanEqual %imin %imax", Values{0}},
        {"SGreaterThanEqual of 0 and -1", "%bool SGreaterThanEqual %i0 %im1", Values{1}},
        {"UGreaterThanEqual of 0 and -1", "%bool UGreaterThanEqual %i0 %im1", Values{0}},
        {"IEqual", "%bool IEqual %im1 %im1", Values{1}},
        {"INotEqual", "%bool INotEqual %imin %imax", Values{1}},
        {"SLessThan at 64 bits", "%bool SLessThan %lmin %l0", Values{1}},
        {"ULessThan at 64 bits", "%bool ULessThan %lmin %l0", Values{0}},
        {"SLessThan at 8 bits", "%bool SLessThan %cmin %c1", Values{1}},
        {"ULessThan at 8 bits", "%bool ULessThan %cmin %c1", Values{0}},
        {"SGreaterThan at 16 bits", "%bool SGreaterThan %smin %s1", Values{0}},
        {"LogicalOr", "%bool LogicalOr %true %false", Values{1}},
        {"LogicalAnd", "%bool LogicalAnd %true %false", Values{0}},
        {"LogicalNot", "%bool LogicalNot %true", Values{0}},
        {"LogicalEqual", "%bool LogicalEqual %false %false", Values{1}},
        {"LogicalNotEqual", "%bool LogicalNotEqual %true %false", Values{1}},
        {"Select by true", "%int Select %true %imin %imax", Values{0x80000000}},
        {"Select by false", "%int Select %false %imin %imax", Values{0x7FFFFFFF}},

        {"IAdd of vectors wraps per component", "%v2int IAdd %va %vb", Values{0x80000000, 0xFFFFFFFF}},
        {"SDiv of vectors, one divisor 0", "%v2int SDiv %va %vb", std::nullopt},
        {"ShiftLeftLogical of vectors, one shift by 32", "%v2int ShiftLeftLogical %vb %vshift", std::nullopt},
        {"SLessThan of vectors", "%v2bool SLessThan %va %vb", Values{0, 1}},
        {"Select per component", "%v2int Select %vtf %va %vb", Values{0x7FFFFFFF, 0}},
        {"Select of vectors by one condition", "%v2int Select %false %va %vb", Values{1, 0}},
        {"VectorShuffle of two vectors", "%v3int VectorShuffle %va %vb 3 0 2", Values{0, 0x7FFFFFFF, 1}},
        {"VectorShuffle with an undefined component", "%v2int VectorShuffle %va %vb 0 0xFFFFFFFF", std::nullopt},
        {"CompositeExtract of a vector's component", "%int CompositeExtract %va 1", Values{0xFFFFFFFF}},
        {"CompositeInsert into a vector", "%v2int CompositeInsert %imin %va 1", Values{0x7FFFFFFF, 0x80000000}},
        {"CompositeExtract through a struct and an array", "", Values{1},
         AGGREGATES + "%10 = OpSpecConstantOp %int CompositeExtract %s 1 1 0\n"},
        {"CompositeExtract of a vector in an array in a struct", "", Values{0x7FFFFFFF, 0xFFFFFFFF},
         AGGREGATES + "%10 = OpSpecConstantOp %v2int CompositeExtract %s 1 2\n"},
        {"CompositeExtract of a struct member", "", Values{7},
         AGGREGATES + "%10 = OpSpecConstantOp %int CompositeExtract %s 0\n"},
        {"CompositeExtract from a null struct", "", Values{0},
         AGGREGATES + "%10 = OpSpecConstantOp %int CompositeExtract %nulls 1 2 1\n"},
        {"CompositeInsert deep into a struct", "", Values{0x80000000},
         AGGREGATES + "%in = OpSpecConstantOp %st CompositeInsert %imin %s 1 1 0\n"
                      "%10 = OpSpecConstantOp %int CompositeExtract %in 1 1 0\n"},
        {"CompositeInsert leaves the other members", "", Values{0x7FFFFFFF, 0xFFFFFFFF},
         AGGREGATES + "%in = OpSpecConstantOp %st CompositeInsert %imin %s 1 1 0\n"
                      "%10 = OpSpecConstantOp %v2int CompositeExtract %in 1 0\n"},
        {"CompositeInsert into a null array", "", Values{0x7FFFFFFF, 0xFFFFFFFF},
         AGGREGATES + "%in = OpSpecConstantOp %arr CompositeInsert %va %nulla 2\n"
                      "%10 = OpSpecConstantOp %v2int CompositeExtract %in 2\n"},
        {"CompositeInsert into a null array keeps the other members null", "", Values{0, 0},
         AGGREGATES + "%in = OpSpecConstantOp %arr CompositeInsert %va %nulla 2\n"
                      "%10 = OpSpecConstantOp %v2int CompositeExtract %in 1\n"},
        {"CompositeInsert into a replicated array", "", Values{1, 0},
         AGGREGATES + "%rep = OpConstantCompositeReplicateEXT %arr %vb\n"
                      "%in = OpSpecConstantOp %arr CompositeInsert %va %rep 0\n"
                      "%10 = OpSpecConstantOp %v2int CompositeExtract %in 2\n",
         REPLICATED},
        {"a struct is no value the caller reads", "", std::nullopt,
         AGGREGATES + "%10 = OpSpecConstantOp %st CompositeInsert %imin %s 0\n"},
        {"QuantizeToF16 gives nothing", "%float QuantizeToF16 %f1", std::nullopt},
    };

    // The same check for every row, with SCOPED_TRACE naming the row; an ASSERT that fails ends
    // the test at that row.
    for (const OperationCase& row : cases) {
        SCOPED_TRACE(row.name);
        // EDGES always comes first, so both forms of row can use its names. An empty operation
        // picks the row's own declarations.
        const std::string declarations =
            EDGES + (row.operation.empty() ? row.declarations : "%10 = OpSpecConstantOp " + row.operation + "\n");
        // EDGE_CAPABILITIES goes first because EDGES declares 8-bit and 16-bit types. No
        // decorations are added, so no id here is a SpecId.
        const Words module = computeModule(EDGE_CAPABILITIES + row.capabilities, "", declarations);
        // Only validated modules are evaluated, so an undefined result such as a division by 0 is
        // the evaluator's answer, not the validator's.
        ASSERT_NO_THROW(validateSpirv(module, {}));
        // Comparing whole vectors also fails if evaluate returns a count other than one.
        EXPECT_EQ(SpecConstantEvaluator(module).evaluate({10}, {}), std::vector<ConstantValue>{row.expected});
    }
}

// Operations on specialization constants take the values the data give them.
TEST(SpecConstantEvaluator, OperationsOnSpecializedValues) {
    // %p reads the first data word and %q the second, so data({a, b}) sets p = a and q = b.
    const std::string decorations = "OpDecorate %p SpecId 0\nOpDecorate %q SpecId 1\n";
    // Both default to 1; every row here gives data for both, except the array rows, which use
    // neither.
    const std::string constants = "%p = OpSpecConstant %int 1\n%q = OpSpecConstant %int 1\n";
    // %m = SMod(p, q), then masked with 64. SMod(-1, 65): the remainder -1 takes the divisor's
    // sign by adding 65, giving 64, and 64 & 64 = 64. SMod(0, -24) is 0, and 0 & 64 = 0.
    const std::string smodAnd64 =
        "%m = OpSpecConstantOp %int SMod %p %q\n%10 = OpSpecConstantOp %int BitwiseAnd %m %i64\n";
    // The failing rows fail only because of their data: a divisor made 0, INT_MIN by -1, a shift
    // made 32. A -1 widened to 64 bits and divided by -1 is 1, far from the 64-bit minimum. The
    // array rows show the length coming from %n: data({4}) makes index 3 valid and gives 7, while
    // the default length 3 makes it out of range.
    const std::vector<Case> cases = {
        {"SMod(0, -24) & 64 is 0", EDGE_CAPABILITIES, decorations, EDGES + constants + smodAnd64, 10,
         data({0, 0xFFFFFFE8}), Values{0}},
        {"SMod(-1, 65) & 64 is 64", EDGE_CAPABILITIES, decorations, EDGES + constants + smodAnd64, 10,
         data({0xFFFFFFFF, 65}), Values{64}},
        {"SMod by a divisor made 0", EDGE_CAPABILITIES, decorations, EDGES + constants + smodAnd64, 10, data({5, 0}),
         std::nullopt},
        {"SDiv of a value made INT_MIN by one made -1", EDGE_CAPABILITIES, decorations,
         EDGES + constants + "%10 = OpSpecConstantOp %int SDiv %p %q\n", 10, data({0x80000000, 0xFFFFFFFF}),
         std::nullopt},
        {"a shift by a value made 32", EDGE_CAPABILITIES, decorations,
         EDGES + constants + "%10 = OpSpecConstantOp %int ShiftLeftLogical %i1 %q\n", 10, data({0, 32}),
         std::nullopt},
        {"a shift by a value made 31", EDGE_CAPABILITIES, decorations,
         EDGES + constants + "%10 = OpSpecConstantOp %int ShiftLeftLogical %i1 %q\n", 10, data({0, 31}),
         Values{0x80000000}},
        {"a value made -1, widened to 64 bits and divided by -1", EDGE_CAPABILITIES, decorations,
         EDGES + constants + "%w = OpSpecConstantOp %long SConvert %p\n%10 = OpSpecConstantOp %long SDiv %w %lm1\n",
         10, data({0xFFFFFFFF}), Values{1}},
        // The array's length comes from the data, and with it the indices an insertion may use.
        {"CompositeInsert past the default length of a specialized array", EDGE_CAPABILITIES,
         "OpDecorate %n SpecId 0\n",
         EDGES + "%n = OpSpecConstant %uint 3\n%arr = OpTypeArray %int %n\n%null = OpConstantNull %arr\n"
                 "%in = OpSpecConstantOp %arr CompositeInsert %i7 %null 3\n"
                 "%10 = OpSpecConstantOp %int CompositeExtract %in 3\n",
         10, data({4}), Values{7}},
        {"CompositeInsert past the length of a specialized array", EDGE_CAPABILITIES, "OpDecorate %n SpecId 0\n",
         EDGES + "%n = OpSpecConstant %uint 3\n%arr = OpTypeArray %int %n\n%null = OpConstantNull %arr\n"
                 "%in = OpSpecConstantOp %arr CompositeInsert %i7 %null 3\n"
                 "%10 = OpSpecConstantOp %int CompositeExtract %in 3\n",
         10, {}, std::nullopt},
    };
    // Built like the Table loop, but with both capabilities and EDGES coming from the rows.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row supplies its own capabilities, which already include EDGE_CAPABILITIES.
        const Words module = computeModule(row.capabilities, row.decorations, row.declarations);
        ASSERT_NO_THROW(validateSpirv(module, {}));
        // Compares the whole result with a one-element vector, so both the count and the value are
        // checked.
        EXPECT_EQ(SpecConstantEvaluator(module).evaluate({row.id}, row.specData),
                  std::vector<ConstantValue>{row.expected});
    }
}

// A module whose constants end in a chain of OpSpecConstantOp additions, written as words: the text
// assembler takes seconds for 100,000 lines, and minutes under the sanitizers. Id 5 is a 32-bit
// specialization constant (SpecId 0), 6 the constant 1, and the chain's ids follow from 8 up.
class AdditionChain {
public:
    // Assembles a fixed skeleton whose numeric ids are kept: 1 main, 2 void, 3 the function type,
    // 4 the 32-bit unsigned type, 5 the spec constant with default 7, 6 the constant 1, 7 the
    // label. The chain is added as raw words later.
    AdditionChain()
        : mModule(assemble("OpCapability Shader\nOpMemoryModel Logical GLSL450\n"
                           "OpEntryPoint GLCompute %1 \"main\"\nOpExecutionMode %1 LocalSize 1 1 1\n"
                           "OpDecorate %5 SpecId 0\n%2 = OpTypeVoid\n%3 = OpTypeFunction %2\n"
                           "%4 = OpTypeInt 32 0\n%5 = OpSpecConstant %4 7\n%6 = OpConstant %4 1\n"
                           "%1 = OpFunction %2 None %3\n%7 = OpLabel\nOpReturn\nOpFunctionEnd\n")) {}

    // Id of the SpecId 0 constant; the first data word replaces its default 7.
    static constexpr uint32_t SPEC = 5;
    // Id of the plain constant 1, the addend of every step of the long chain.
    static constexpr uint32_t ONE = 6;

    // Appends `a + b` and returns its id.
    uint32_t add(uint32_t a, uint32_t b) {
        // Takes the next unused id; ids grow from 8, so each addition refers only to ids defined
        // before it.
        const uint32_t id = mNext++;
        // Six words: the first holds the word count 6 in its upper 16 bits and the opcode in its
        // lower 16, then the result type 4, the result id, IAdd as a literal operation, and the
        // two operands.
        mChain.insert(mChain.end(), {6u << 16 | SpvOpSpecConstantOp, 4, id, SpvOpIAdd, a, b});
        return id;
    }

    // Builds a full module by splicing the chain into a copy of the skeleton, so mModule stays
    // unchanged and module() can be called more than once.
    Words module() const {
        // Works on a copy; mModule keeps the skeleton without the chain.
        Words words = mModule;
        // Starts after the five-word header. The loop below steps by the word count in each
        // instruction's upper 16 bits until it reaches OpFunction, where global declarations must
        // end. Without an OpFunction it stops at the end and appends there.
        size_t at = 5;
        while (at < words.size() && (words[at] & 0xFFFF) != SpvOpFunction) at += words[at] >> 16;
        // The chain goes after the skeleton's constants, which it uses, and before the function.
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), mChain.begin(), mChain.end());
        // Word 3 of the header is the id bound, which must exceed every id. mNext is one past the
        // last id handed out.
        words[3] = mNext;
        return words;
    }

private:
    // The assembled skeleton without the chain.
    Words mModule;
    // The chain's instruction words in the order add was called.
    Words mChain;
    // Starts at 8 because the skeleton uses ids 1 to 7.
    uint32_t mNext = 8;
};

// Long chains are evaluated without recursion, and operands shared along a chain once each: a
// chain of 100,000 additions, and a Fibonacci chain whose naive evaluation would take 2^n steps.
TEST(SpecConstantEvaluator, LongChains) {
    // With data({5}) the spec constant is 5, and each step adds 1, so the last id is 100000 + 5.
    const uint32_t length = 100000;
    AdditionChain additions;
    // The first addition starts from the spec constant itself.
    uint32_t last = AdditionChain::SPEC;
    // Each step takes the previous result as its operand, so the dependency depth equals length.
    for (uint32_t i = 0; i < length; ++i) last = additions.add(last, AdditionChain::ONE);
    const Words chain = additions.module();
    ASSERT_NO_THROW(validateSpirv(chain, {}));
    // Values is a vector of uint64_t, so length + 5 is compared as 100005 in one component.
    EXPECT_EQ(SpecConstantEvaluator(chain).evaluate({last}, data({5})), std::vector<ConstantValue>{Values{length + 5}});

    // With each id used twice, evaluating shared operands again at every use would take time
    // exponential in terms.
    const uint32_t terms = 10000;
    AdditionChain fibonacci;
    uint32_t before = AdditionChain::SPEC;
    // The first term is SPEC + 1, which is 2 with data({1}); before keeps SPEC, whose value is 1.
    uint32_t latest = fibonacci.add(AdditionChain::SPEC, AdditionChain::ONE);
    // previous and current mirror the values of before and latest on the host, starting at 1 and
    // 2.
    uint32_t previous = 1;
    uint32_t current = 2;
    // Runs terms - 2 times. Each new id adds the two latest ids, so every id is an operand of the
    // next two additions.
    for (uint32_t i = 2; i < terms; ++i) {
        const uint32_t next = fibonacci.add(latest, before);
        before = latest;
        latest = next;
        // uint32_t arithmetic wraps at 2^32 just as IAdd on the 32-bit unsigned type does, so the
        // host mirror stays equal to the evaluator once the Fibonacci numbers overflow.
        const uint32_t sum = current + previous;
        previous = current;
        current = sum;
    }
    const Words shared = fibonacci.module();
    ASSERT_NO_THROW(validateSpirv(shared, {}));
    // data({1}) makes SPEC equal to the mirror's starting value 1; the expected value is the
    // wrapped 32-bit sum.
    EXPECT_EQ(SpecConstantEvaluator(shared).evaluate({latest}, data({1})), std::vector<ConstantValue>{Values{current}});
}

// The ids of one evaluation, operations and plain constants, come back in their order, repeats
// included, and the evaluator outlives the words it was made from.
TEST(SpecConstantEvaluator, ManyIdsAtOnce) {
    // Held by pointer so the evaluator outlives the block in which its module's words exist.
    std::unique_ptr<SpecConstantEvaluator> evaluator;
    {
        // %x is SpecId 0 with default 4 and %y is SpecId 1 with default 5; %10 = x * y, and %11 is
        // the composite (%10, %y, 1).
        const Words module = computeModule("", SPEC_ID_0 + "OpDecorate %y SpecId 1\n",
                                           SPEC_X + "%y = OpSpecConstant %uint 5\n"
                                                    "%10 = OpSpecConstantOp %uint IMul %x %y\n"
                                                    "%11 = OpSpecConstantComposite %v3uint %10 %y %uint_1\n");
        // The words are destroyed at the end of this block, so every later evaluate works without
        // them.
        evaluator = std::make_unique<SpecConstantEvaluator>(module);
    }
    // data({2, 3}) makes x = 2 and y = 3, so %10 is 6 and %11 is (6, 3, 1). 999 is defined nowhere
    // and 0 is never an id, so both give nullopt, and the repeated 10 gives 6 again.
    const std::vector<ConstantValue> values = evaluator->evaluate({10, 999, 11, 10, 0}, data({2, 3}));
    const std::vector<ConstantValue> expected = {Values{6}, std::nullopt, Values{6, 3, 1}, Values{6},
                                                 std::nullopt};
    EXPECT_EQ(values, expected);
    // Without data the defaults give 4 * 5 = 20, which shows that the data of the earlier call do
    // not carry over.
    EXPECT_EQ(evaluator->evaluate({11, 10}, {}), (std::vector<ConstantValue>{Values{20, 5, 1}, Values{20}}));
    // An empty id list gives an empty result.
    EXPECT_TRUE(evaluator->evaluate({}, {}).empty());
}

// The evaluator is only ever given validated words, yet others must not crash it.
TEST(SpecConstantEvaluator, WordsThatAreNoModuleGiveNothing) {
    // A valid module that defines id 10, whose prefixes are cut below.
    const Words good = computeModule("", "", "%10 = OpConstant %uint 7\n");
    // The inputs are: no words; eight copies of one arbitrary word; the first four words of a
    // header; and the full five-word header with no instructions.
    const std::vector<Words> inputs = {{}, Words(8, 0xDEADBEEF), Words(good.begin(), good.begin() + 4),
                                       Words(good.begin(), good.begin() + 5)};
    for (const Words& words : inputs) {
        // Traces by size, because the inputs have no names.
        SCOPED_TRACE(words.size());
        // Every requested id gives nullopt, even 10, which the uncut module defines, because none
        // of these word lists contain its instruction.
        EXPECT_EQ(SpecConstantEvaluator(words).evaluate({10, 1}, {}),
                  (std::vector<ConstantValue>{std::nullopt, std::nullopt}));
    }
}

}  // namespace
