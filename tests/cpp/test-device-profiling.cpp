// Device profiling: the decisions on fabricated devices of every vendor and shape, and the
// gathering of facts from the real lavapipe device.
#include "test-support.hpp"

#include "vorn-hardware-profiling.hpp"
#include "vorn-metadata.hpp"
#include "vorn-vk-registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Vendor IDs used both to fabricate devices and to check what the real device reports. The
// gathering tests expect LAVAPIPE_VENDOR_ID from the shared test context's device.
constexpr uint32_t NVIDIA_VENDOR_ID = 0x10de;
constexpr uint32_t LAVAPIPE_VENDOR_ID = 0x10005;

// Builds extension records as a device would report them: one per name, in the given order,
// duplicates kept, each with spec version 1. Tests can therefore offer exactly the names a row
// lists and nothing else.
std::vector<vk::ExtensionProperties> extensions(const std::vector<std::string>& names) {
    std::vector<vk::ExtensionProperties> result;
    for (const auto& name : names) {
        vk::ExtensionProperties extension;
        extension.extensionName = vk::ArrayWrapper1D<char, VK_MAX_EXTENSION_NAME_SIZE>(name);
        extension.specVersion = 1;
        result.push_back(extension);
    }
    return result;
}

// Compares field by field rather than with one equality, so each failure message names the field
// that differs. A field added to DeviceMetadata is not compared until a line for it is added here.
void expectSameMetadata(const vorn::DeviceMetadata& actual, const vorn::DeviceMetadata& expected) {
// #field turns the field path into text, such as "compilers.glsl", which gtest attaches to the
// failure message.
#define EXPECT_FIELD(field) EXPECT_EQ(actual.field, expected.field) << #field
    EXPECT_FIELD(void_);
    EXPECT_FIELD(char_);
    EXPECT_FIELD(uchar_);
    EXPECT_FIELD(short_);
    EXPECT_FIELD(ushort_);
    EXPECT_FIELD(int_);
    EXPECT_FIELD(uint_);
    EXPECT_FIELD(long_);
    EXPECT_FIELD(ulong_);
    EXPECT_FIELD(fp8e4m3_);
    EXPECT_FIELD(fp8e5m2_);
    EXPECT_FIELD(half_);
    EXPECT_FIELD(float_);
    EXPECT_FIELD(double_);
    EXPECT_FIELD(bf16_);
    EXPECT_FIELD(numShaderCores);
    EXPECT_FIELD(coopmat);
    EXPECT_FIELD(coopmatM);
    EXPECT_FIELD(coopmatN);
    EXPECT_FIELD(coopmatK);
    EXPECT_FIELD(integerDotProduct);
    EXPECT_FIELD(subgroupSizeControl);
    EXPECT_FIELD(subgroupSize);
    EXPECT_FIELD(minSubgroupSize);
    EXPECT_FIELD(maxSubgroupSize);
    EXPECT_FIELD(subgroupRequireFullSupport);
    EXPECT_FIELD(bda);
    EXPECT_FIELD(vendorID);
    EXPECT_FIELD(driverID);
    EXPECT_FIELD(maxMemoryAllocationSize);
    EXPECT_FIELD(preferHostMemory);
    EXPECT_FIELD(unifiedMemory);
    EXPECT_FIELD(canTrackUsedMemory);
    EXPECT_FIELD(singleQueue);
    EXPECT_FIELD(compilers.clspv);
    EXPECT_FIELD(compilers.glsl);
    EXPECT_FIELD(compilers.dxc);
#undef EXPECT_FIELD
}

// Fixes the default of every field. The profiling tests build their expected records from a fresh
// object and set only what profiling changes, so they rely on these defaults.
TEST(DeviceMetadata, DefaultsAreDefinedForEveryField) {
    // A const object without an initialiser compiles only when every field has a default.
    const vorn::DeviceMetadata metadata;
    // CompilerSupport is checked on its own and inside the metadata, since a default in one need
    // not carry over to the other.
    const vorn::CompilerSupport compilers;
    EXPECT_FALSE(compilers.clspv || compilers.glsl || compilers.dxc);
    EXPECT_FALSE(metadata.compilers.clspv || metadata.compilers.glsl || metadata.compilers.dxc);
    EXPECT_EQ(metadata.vendorID, 0u);
    EXPECT_EQ(metadata.driverID, vk::DriverId{});
    // Only these start true: void_, the 16-bit and 32-bit integer types, float_, and singleQueue.
    // The next check requires every other flag to start false.
    EXPECT_TRUE(metadata.void_ && metadata.short_ && metadata.ushort_ && metadata.int_ && metadata.uint_ &&
                metadata.float_ && metadata.singleQueue);
    EXPECT_FALSE(metadata.char_ || metadata.uchar_ || metadata.long_ || metadata.ulong_ || metadata.fp8e4m3_ ||
                 metadata.fp8e5m2_ || metadata.half_ || metadata.double_ || metadata.bf16_ || metadata.coopmat ||
                 metadata.integerDotProduct || metadata.subgroupSizeControl ||
                 metadata.subgroupRequireFullSupport || metadata.bda || metadata.preferHostMemory ||
                 metadata.unifiedMemory || metadata.canTrackUsedMemory);
    // One sum stands in for seven zero checks. A failure therefore does not say which count was
    // nonzero.
    EXPECT_EQ(metadata.numShaderCores + metadata.coopmatM + metadata.coopmatN + metadata.coopmatK +
                  metadata.subgroupSize + metadata.minSubgroupSize + metadata.maxSubgroupSize,
              0u);
    EXPECT_EQ(metadata.maxMemoryAllocationSize, 0u);
}

// The table holds six entries, and the six lookups below each use at(), which throws if a key is
// absent. Together they cover the whole table, and an architecture missing from it fails this
// test.
TEST(ArchitectureTables, HoldTheirFixedContents) {
    using vorn::GPU_SUBGROUP_SIZES;
    EXPECT_EQ(vorn::RDNA_DEFAULT_SUBGROUP_SIZE, 32u);
    EXPECT_EQ(GPU_SUBGROUP_SIZES.size(), 6u);
    EXPECT_EQ(GPU_SUBGROUP_SIZES.at(vorn::AMD_RDNA1), 32u);
    EXPECT_EQ(GPU_SUBGROUP_SIZES.at(vorn::AMD_RDNA2), 32u);
    // Only RDNA1 and RDNA2 carry a nonzero subgroup size. GCN, RDNA3, Intel Xe2 and OTHER all map
    // to 0.
    for (auto arch : {vorn::OTHER, vorn::AMD_GCN, vorn::AMD_RDNA3, vorn::INTEL_XE2}) {
        EXPECT_EQ(GPU_SUBGROUP_SIZES.at(arch), 0u) << arch;
    }
    // RDNA1 overrides more pipelines than RDNA2. Its f16 matrix-vector variants get 32, while the
    // other listed pipelines get 64.
    const std::unordered_map<std::string, uint32_t> rdna1 = {
        {"soft_max", 64}, {"im2col", 64}, {"argmax", 64},
        {"mul_mat_vec", 64}, {"mul_mat_vec_f16", 32}, {"mul_mat_vec_f32_f16", 32}};
    const std::unordered_map<std::string, uint32_t> rdna2 = {{"soft_max", 64}, {"im2col", 64}};
    EXPECT_EQ(vorn::rdna1_pipelines, rdna1);
    EXPECT_EQ(vorn::rdna2_pipelines, rdna2);
}

// The rows map out the decision. The row names mark 0x1002 as AMD. An AMD device needs core
// properties, integer dot product and size control, or it is OTHER. A range of 64 to 64 gives GCN.
// A range of 32 to 64 gives RDNA1 at 20 wavefronts per SIMD, else RDNA3 with mixed-sign dot, else
// RDNA2. Any other range is OTHER. Intel needs size control and a minimum of 16 for XE2. Other
// vendors are OTHER, even with an AMD shape.
TEST(DeviceArchitecture, DecidedFromVendorExtensionsAndSubgroupShape) {
    struct Row {
        const char* name;
        vorn::ArchitectureFacts facts;
        vorn::DeviceArchitecture expected;
    };
    // vendor, core properties, integer dot product, size control, min, max, wavefronts, mixed-sign dot
    const Row rows[] = {
        {"AMD without core properties", {0x1002, false, true, true, 32, 64, 16, true}, vorn::OTHER},
        {"AMD without integer dot product", {0x1002, true, false, true, 64, 64, 16, true}, vorn::OTHER},
        {"AMD without size control", {0x1002, true, true, false, 64, 64, 16, true}, vorn::OTHER},
        {"AMD 64 to 64", {0x1002, true, true, true, 64, 64, 10, false}, vorn::AMD_GCN},
        {"AMD 32 to 64, 20 wavefronts", {0x1002, true, true, true, 32, 64, 20, true}, vorn::AMD_RDNA1},
        {"AMD 32 to 64, mixed-sign dot", {0x1002, true, true, true, 32, 64, 16, true}, vorn::AMD_RDNA3},
        {"AMD 32 to 64, no mixed-sign dot", {0x1002, true, true, true, 32, 64, 16, false}, vorn::AMD_RDNA2},
        {"AMD 32 to 32", {0x1002, true, true, true, 32, 32, 20, true}, vorn::OTHER},
        {"AMD 16 to 64", {0x1002, true, true, true, 16, 64, 20, true}, vorn::OTHER},
        {"AMD 64 to 32", {0x1002, true, true, true, 64, 32, 20, true}, vorn::OTHER},
        {"Intel without size control", {0x8086, false, false, false, 16, 32, 0, false}, vorn::OTHER},
        {"Intel minimum 16", {0x8086, false, false, true, 16, 32, 0, false}, vorn::INTEL_XE2},
        {"Intel minimum 8", {0x8086, false, false, true, 8, 32, 0, false}, vorn::OTHER},
        {"NVIDIA with AMD's shape", {NVIDIA_VENDOR_ID, true, true, true, 32, 64, 20, true}, vorn::OTHER},
        {"lavapipe", {LAVAPIPE_VENDOR_ID, false, false, true, 16, 32, 0, false}, vorn::OTHER},
    };
    // The RDNA1 row has mixed-sign dot set and still expects RDNA1, so the wavefront count is
    // decided before mixed-sign dot. SCOPED_TRACE labels any failure with the row name.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vorn::decideDeviceArchitecture(row.facts), row.expected);
    }
}

// GathersLavapipe asserts that lavapipe offers subgroup size control. Here, though, the gathered
// facts report it off with zero sizes and zero wavefronts, so for this vendor the gathering leaves
// those fields at their defaults instead of querying them.
TEST(DeviceArchitecture, LavapipeIsOtherWithoutVendorQueries) {
    const auto& context = test_support::VulkanContext::get();
    const vorn::ArchitectureFacts facts = vorn::gatherArchitectureFacts(context.physicalDevice);
    EXPECT_EQ(facts.vendorID, LAVAPIPE_VENDOR_ID);
    EXPECT_FALSE(facts.amdShaderCoreProperties || facts.integerDotProduct || facts.subgroupSizeControl);
    EXPECT_EQ(facts.minSubgroupSize + facts.maxSubgroupSize + facts.wavefrontsPerSimd, 0u);
    EXPECT_EQ(vorn::getDeviceArchitecture(context.physicalDevice), vorn::OTHER);
}

// Per the rows, the AMD proprietary and AMD open-source drivers on an AMD vendor ID get
// cooperative matrices only on RDNA3. RADV gets them on any architecture. An NVIDIA vendor ID
// keeps them even when paired with the AMD driver ID and RDNA2, so that restriction is keyed on
// the vendor.
TEST(CooperativeMatrixSupport, TrustedByVendorDriverAndArchitecture) {
    struct Row {
        uint32_t vendorID;
        vk::DriverId driver;
        vorn::DeviceArchitecture arch;
        bool expected;
    };
    const Row rows[] = {
        {0x1002, vk::DriverId::eAmdProprietary, vorn::AMD_RDNA3, true},
        {0x1002, vk::DriverId::eAmdProprietary, vorn::AMD_RDNA2, false},
        {0x1002, vk::DriverId::eAmdOpenSource, vorn::AMD_RDNA3, true},
        {0x1002, vk::DriverId::eAmdOpenSource, vorn::AMD_GCN, false},
        {0x1002, vk::DriverId::eMesaRadv, vorn::AMD_RDNA1, true},
        {0x1002, vk::DriverId::eMesaRadv, vorn::OTHER, true},
        {0x8086, vk::DriverId::eIntelOpenSourceMESA, vorn::INTEL_XE2, true},
        {0x8086, vk::DriverId::eIntelProprietaryWindows, vorn::OTHER, false},
        {NVIDIA_VENDOR_ID, vk::DriverId::eNvidiaProprietary, vorn::OTHER, true},
        {NVIDIA_VENDOR_ID, vk::DriverId::eAmdProprietary, vorn::AMD_RDNA2, true},
        {LAVAPIPE_VENDOR_ID, vk::DriverId::eMesaLlvmpipe, vorn::OTHER, true},
    };
    for (const auto& row : rows) {
        // The rows have no names, so the trace prints vendor (in hex, e.g. 1002), driver and
        // architecture instead.
        SCOPED_TRACE(testing::Message() << std::hex << row.vendorID << " " << vk::to_string(row.driver) << " "
                                        << row.arch);
        // Only vendorID and driverID are set; every other property keeps its default, so the
        // expected outcome rests on those two fields plus the architecture argument.
        vk::PhysicalDeviceProperties props;
        props.vendorID = row.vendorID;
        vk::PhysicalDeviceDriverProperties driver;
        driver.driverID = row.driver;
        EXPECT_EQ(vorn::getCooperativeMatrixSupport(props, driver, row.arch), row.expected);
    }
}

// The first family with the compute bit wins, whether or not it also has transfer. For example,
// {graphics, compute, compute|transfer} gives 1, not 2. With no compute family, including an empty
// list, the call throws runtime_error.
TEST(QueueFamily, FirstFamilyThatComputes) {
    using F = vk::QueueFlagBits;
    struct Row {
        const char* name;
        std::vector<vk::QueueFlags> families;
        int expected;  // -1: refused
    };
    const Row rows[] = {
        {"graphics only, then everything", {F::eGraphics, F::eGraphics | F::eCompute | F::eTransfer}, 1},
        {"compute without transfer", {F::eCompute}, 0},
        {"transfer-only family listed first", {F::eTransfer, F::eCompute | F::eTransfer}, 1},
        {"two compute families", {F::eGraphics, F::eCompute, F::eCompute | F::eTransfer}, 1},
        {"graphics and transfer only", {F::eGraphics, F::eTransfer}, -1},
        {"no family", {}, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<vk::QueueFamilyProperties> families;
        // Each family is built from its flags and a queue count of 1; the count plays no part in
        // the choice.
        for (const auto flags : row.families) families.emplace_back(flags, 1);
        // A copy taken before the call lets the test confirm the input is left untouched, also on
        // the rows where the call throws.
        const auto before = families;
        if (row.expected < 0) {
            try {
                vorn::findQueueFamilyIndex(families);
                // Reached only when a refused row returned normally. An exception of another type
                // is not caught here and fails the test on its own.
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Could not find an available queue!");
            }
        } else {
            EXPECT_EQ(vorn::findQueueFamilyIndex(families), static_cast<uint32_t>(row.expected));
        }
        EXPECT_EQ(families, before);
    }
}

// Matching is exact and case-sensitive over the whole name, so a prefix, a longer name or a
// different letter case is not offered. On success the name is appended even if it is already
// listed. On failure the list is unchanged.
TEST(AddExtensionIfSupported, AppendsExactNamesWithoutDeduplicating) {
    struct Row {
        const char* name;
        std::string ext;
        std::vector<std::string> listBefore;
        bool expected;
        std::vector<std::string> listAfter;
    };
    // Two names are offered to every row, so "listed already" can show a duplicate being appended.
    const auto offered = extensions({"VK_KHR_maintenance4", "VK_EXT_memory_budget"});
    const Row rows[] = {
        {"offered", "VK_EXT_memory_budget", {"VK_A"}, true, {"VK_A", "VK_EXT_memory_budget"}},
        {"listed already", "VK_KHR_maintenance4", {"VK_KHR_maintenance4"}, true,
         {"VK_KHR_maintenance4", "VK_KHR_maintenance4"}},
        {"other letter case", "VK_KHR_Maintenance4", {}, false, {}},
        {"prefix of an offered name", "VK_KHR_maintenance", {"VK_A"}, false, {"VK_A"}},
        {"longer than an offered name", "VK_KHR_maintenance45", {}, false, {}},
        {"not offered", "VK_KHR_cooperative_matrix", {}, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto list = row.listBefore;
        EXPECT_EQ(vorn::addExtensionIfSupported(row.ext, list, offered), row.expected);
        EXPECT_EQ(list, row.listAfter);
    }
}

// Shifted as a 64-bit DeviceSize, so products such as 4 * GIB and 8 * GIB do not overflow 32 bits.
constexpr vk::DeviceSize GIB = vk::DeviceSize(1) << 30;

// A discrete NVIDIA GPU that offers no optional extension.
vorn::HardwareFacts plainDevice() {
    // The baseline for every fabricated row. It has one device-local type and one host-visible,
    // host-coherent type, one heap, and one compute-only family. Its SM count (46) and
    // compute-unit count (60) differ, so a row can tell which source numShaderCores came from.
    vorn::HardwareFacts facts;
    facts.memoryProperties.memoryTypeCount = 2;
    facts.memoryProperties.memoryTypes[0].propertyFlags = vk::MemoryPropertyFlagBits::eDeviceLocal;
    facts.memoryProperties.memoryTypes[1].propertyFlags =
        vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent;
    facts.memoryProperties.memoryHeapCount = 1;
    facts.properties.vendorID = NVIDIA_VENDOR_ID;
    facts.properties.deviceType = vk::PhysicalDeviceType::eDiscreteGpu;
    facts.driverProperties.driverID = vk::DriverId::eNvidiaProprietary;
    // The allocation limit (4 GiB) is above the buffer limit (2 GiB). Offering maintenance4 should
    // then lower the recorded limit to 2 GiB.
    facts.maxMemoryAllocationSize = 4 * GIB;
    facts.maxBufferSize = 2 * GIB;
    facts.subgroupSize = 32;
    facts.shaderSMCount = 46;
    facts.activeComputeUnitCount = 60;
    // The 8-to-64 range is what metadata records whenever size control is offered. Stages, feature
    // and full subgroups start as fully supported, so rows can switch each off.
    facts.minSubgroupSize = 8;
    facts.maxSubgroupSize = 64;
    facts.requiredSubgroupSizeStages = vk::ShaderStageFlagBits::eCompute;
    facts.queueFamilyProperties = {vk::QueueFamilyProperties(vk::QueueFlagBits::eCompute, 1)};
    facts.shaderFloat16 = true;
    facts.subgroupSizeControlFeature = true;
    facts.computeFullSubgroups = true;
    return facts;
}

// What profiling makes of plainDevice() on a fresh record.
vorn::DeviceMetadata plainMetadata() {
    // Profiling copies these four fields from the facts in every row, whatever is offered. The
    // allocation limit stays at 4 GiB unless a maintenance4 row replaces it with the smaller
    // buffer limit of 2 GiB.
    vorn::DeviceMetadata metadata;
    metadata.vendorID = NVIDIA_VENDOR_ID;
    metadata.driverID = vk::DriverId::eNvidiaProprietary;
    metadata.maxMemoryAllocationSize = 4 * GIB;
    metadata.subgroupSize = 32;
    return metadata;
}

// Each row starts from plainDevice, sets the offered extensions, reshapes the device with one
// lambda and the expected record with another. Profiling then runs once. The test compares the
// extension list, metadata, copied properties, queue family and memory flags. listAfter pins the
// exact append order, including names appended twice.
TEST(HardwareProfiling, DecisionsOnFabricatedDevices) {
    using M = vorn::DeviceMetadata;
    using H = vorn::HardwareFacts;
    struct Row {
        const char* name;
        std::vector<std::string> offered;
        std::function<void(H&)> device;
        std::vector<std::string> listBefore;
        std::vector<std::string> listAfter;
        std::function<void(M&)> expect;
        // Most rows expect device-local device memory and family 0. The integrated-GPU row expects
        // host-visible, host-coherent device memory. The queue-family row expects family 1.
        vk::MemoryPropertyFlags deviceMemoryFlags = vk::MemoryPropertyFlagBits::eDeviceLocal;
        uint32_t queueFamily = 0;
    };
    // No-op lambdas for rows that keep the baseline device or the baseline expected record.
    const auto same = [](H&) {};
    const auto unchanged = [](M&) {};
    // Every extension profiling looks at, plus VK_KHR_unrelated, which no step should ever append.
    const std::vector<std::string> everything = {
        "VK_KHR_buffer_device_address", "VK_KHR_get_physical_device_properties2", "VK_EXT_memory_budget",
        "VK_KHR_variable_pointers", "VK_KHR_shader_bfloat16", "VK_KHR_shader_integer_dot_product",
        "VK_NV_cooperative_matrix2", "VK_KHR_cooperative_matrix", "VK_EXT_subgroup_size_control",
        "VK_EXT_pipeline_robustness", "VK_AMD_shader_core_properties2", "VK_AMD_shader_core_properties",
        "VK_NV_shader_sm_builtins", "VK_KHR_8bit_storage", "VK_KHR_shader_float16_int8",
        "VK_KHR_16bit_storage", "VK_KHR_maintenance4", "VK_KHR_unrelated"};

    // In the float16 row, shader_float16_int8 is appended three times: after 16-bit storage, after
    // 8-bit storage, and once more when half_ is granted. With shaderFloat16 off it appears twice
    // and half_ stays false. 16-bit storage alone, or float16_int8 alone, grants no type. With
    // maintenance4, the allocation limit becomes 2 GiB only when the buffer limit is lower. A CPU
    // device is not unified. SM builtins (46) win over AMD properties2 (60). AMD properties
    // without 2 appends nothing.
    const Row rows[] = {
        {"nothing offered", {"VK_KHR_unrelated"}, same, {"VK_caller"}, {"VK_caller"}, unchanged},
        {"maintenance4, buffer limit below allocation limit", {"VK_KHR_maintenance4"}, same, {},
         {"VK_KHR_maintenance4", "VK_KHR_maintenance4"}, [](M& m) { m.maxMemoryAllocationSize = 2 * GIB; }},
        {"maintenance4, allocation limit below buffer limit", {"VK_KHR_maintenance4"},
         [](H& h) { h.maxBufferSize = 8 * GIB; }, {}, {"VK_KHR_maintenance4", "VK_KHR_maintenance4"}, unchanged},
        {"16-bit and 8-bit storage with float16",
         {"VK_KHR_16bit_storage", "VK_KHR_8bit_storage", "VK_KHR_shader_float16_int8"}, same, {},
         {"VK_KHR_16bit_storage", "VK_KHR_shader_float16_int8", "VK_KHR_8bit_storage",
          "VK_KHR_shader_float16_int8", "VK_KHR_shader_float16_int8"},
         [](M& m) { m.half_ = m.char_ = m.uchar_ = true; }},
        {"16-bit and 8-bit storage, shaderFloat16 off",
         {"VK_KHR_16bit_storage", "VK_KHR_8bit_storage", "VK_KHR_shader_float16_int8"},
         [](H& h) { h.shaderFloat16 = false; }, {},
         {"VK_KHR_16bit_storage", "VK_KHR_shader_float16_int8", "VK_KHR_8bit_storage",
          "VK_KHR_shader_float16_int8"},
         [](M& m) { m.char_ = m.uchar_ = true; }},
        {"16-bit storage without float16", {"VK_KHR_16bit_storage"}, same, {}, {"VK_KHR_16bit_storage"},
         unchanged},
        {"float16 without storage", {"VK_KHR_shader_float16_int8"}, same, {}, {}, unchanged},
        {"a listed name is appended again", {"VK_KHR_variable_pointers"}, same, {"VK_KHR_variable_pointers"},
         {"VK_KHR_variable_pointers", "VK_KHR_variable_pointers"}, unchanged},
        {"integrated GPU", {}, [](H& h) { h.properties.deviceType = vk::PhysicalDeviceType::eIntegratedGpu; }, {},
         {}, [](M& m) { m.unifiedMemory = true; },
         vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent},
        {"CPU device", {}, [](H& h) { h.properties.deviceType = vk::PhysicalDeviceType::eCpu; }, {}, {}, unchanged},
        {"SM builtins and AMD core properties", {"VK_NV_shader_sm_builtins", "VK_AMD_shader_core_properties2",
                                                 "VK_AMD_shader_core_properties"},
         same, {}, {"VK_NV_shader_sm_builtins", "VK_AMD_shader_core_properties", "VK_AMD_shader_core_properties2"},
         [](M& m) { m.numShaderCores = 46; }},
        {"AMD core properties 2 alone", {"VK_AMD_shader_core_properties2"}, same, {},
         {"VK_AMD_shader_core_properties2"}, [](M& m) { m.numShaderCores = 60; }},
        {"AMD core properties without 2", {"VK_AMD_shader_core_properties"}, same, {}, {}, unchanged},
        {"pipeline robustness", {"VK_EXT_pipeline_robustness"}, same, {},
         {"VK_EXT_pipeline_robustness", "VK_EXT_pipeline_robustness"}, unchanged},
        {"subgroup size control", {"VK_EXT_subgroup_size_control"}, same, {},
         {"VK_EXT_subgroup_size_control", "VK_EXT_subgroup_size_control"},
         [](M& m) {
             // With the feature on, compute among the required stages, and full subgroups, all
             // three size-control outcomes are set. The 8-to-64 range is copied whenever the
             // extension is offered, as the next three rows also show.
             m.subgroupSizeControl = m.subgroupRequireFullSupport = true;
             m.minSubgroupSize = 8;
             m.maxSubgroupSize = 64;
         }},
        {"subgroup size control without full subgroups", {"VK_EXT_subgroup_size_control"},
         [](H& h) { h.computeFullSubgroups = false; }, {},
         {"VK_EXT_subgroup_size_control", "VK_EXT_subgroup_size_control"},
         [](M& m) {
             // With computeFullSubgroups off, size control stays but subgroupRequireFullSupport is
             // dropped.
             m.subgroupSizeControl = true;
             m.minSubgroupSize = 8;
             m.maxSubgroupSize = 64;
         }},
        {"subgroup size control, compute stage not required", {"VK_EXT_subgroup_size_control"},
         [](H& h) { h.requiredSubgroupSizeStages = vk::ShaderStageFlagBits::eFragment; }, {},
         {"VK_EXT_subgroup_size_control", "VK_EXT_subgroup_size_control"},
         [](M& m) {
             // Without compute in requiredSubgroupSizeStages, size control is off. The range is
             // still recorded.
             m.minSubgroupSize = 8;
             m.maxSubgroupSize = 64;
         }},
        {"subgroup size control, feature off", {"VK_EXT_subgroup_size_control"},
         [](H& h) { h.subgroupSizeControlFeature = false; }, {},
         {"VK_EXT_subgroup_size_control", "VK_EXT_subgroup_size_control"},
         [](M& m) {
             // With the feature off, the same holds: only the range is recorded.
             m.minSubgroupSize = 8;
             m.maxSubgroupSize = 64;
         }},
        {"cooperative matrices on NVIDIA", {"VK_KHR_cooperative_matrix", "VK_NV_cooperative_matrix2"}, same, {},
         {"VK_KHR_cooperative_matrix", "VK_NV_cooperative_matrix2"}, [](M& m) { m.coopmat = true; }},
        {"cooperative matrices on RDNA2 with the AMD driver", {"VK_KHR_cooperative_matrix"},
         [](H& h) {
             // An AMD device on RDNA2 with the proprietary driver is refused cooperative matrices,
             // matching CooperativeMatrixSupport. The extension is still appended, and the vendor
             // and driver are recorded.
             h.properties.vendorID = 0x1002;
             h.driverProperties.driverID = vk::DriverId::eAmdProprietary;
             h.architecture = vorn::AMD_RDNA2;
         },
         {}, {"VK_KHR_cooperative_matrix"},
         [](M& m) {
             m.vendorID = 0x1002;
             m.driverID = vk::DriverId::eAmdProprietary;
         }},
        {"cooperative matrices on RDNA3 with the AMD driver", {"VK_KHR_cooperative_matrix"},
         [](H& h) {
             // RDNA3 with the open-source AMD driver is accepted, so coopmat turns on.
             h.properties.vendorID = 0x1002;
             h.driverProperties.driverID = vk::DriverId::eAmdOpenSource;
             h.architecture = vorn::AMD_RDNA3;
         },
         {}, {"VK_KHR_cooperative_matrix"},
         [](M& m) {
             m.vendorID = 0x1002;
             m.driverID = vk::DriverId::eAmdOpenSource;
             m.coopmat = true;
         }},
        {"cooperative matrices on Intel before Xe2", {"VK_KHR_cooperative_matrix"},
         [](H& h) {
             // The architecture keeps whatever plainDevice leaves, and this Intel row expects
             // cooperative matrices to stay off.
             h.properties.vendorID = 0x8086;
             h.driverProperties.driverID = vk::DriverId::eIntelOpenSourceMESA;
         },
         {}, {"VK_KHR_cooperative_matrix"},
         [](M& m) {
             m.vendorID = 0x8086;
             m.driverID = vk::DriverId::eIntelOpenSourceMESA;
         }},
        {"accelerated integer dot product", {"VK_KHR_shader_integer_dot_product"},
         [](H& h) { h.integerDotProduct4x8BitPackedSignedAccelerated = true; }, {},
         {"VK_KHR_shader_integer_dot_product", "VK_KHR_shader_integer_dot_product"},
         [](M& m) { m.integerDotProduct = true; }},
        {"integer dot product not accelerated", {"VK_KHR_shader_integer_dot_product"}, same, {},
         {"VK_KHR_shader_integer_dot_product"}, unchanged},
        {"bfloat16", {"VK_KHR_shader_bfloat16"}, same, {}, {"VK_KHR_shader_bfloat16"}, unchanged},
        {"memory budget without properties2", {"VK_EXT_memory_budget"}, same, {}, {"VK_EXT_memory_budget"},
         unchanged},
        {"memory budget with properties2", {"VK_KHR_get_physical_device_properties2", "VK_EXT_memory_budget"},
         same, {}, {"VK_EXT_memory_budget", "VK_KHR_get_physical_device_properties2"},
         [](M& m) { m.canTrackUsedMemory = true; }},
        {"buffer device address", {"VK_KHR_buffer_device_address"}, same, {}, {"VK_KHR_buffer_device_address"},
         [](M& m) { m.bda = true; }},
        {"compute family after a transfer-only one", {},
         [](H& h) {
             // A transfer-only family is listed first, so profiling must report index 1, the first
             // family with compute, as findQueueFamilyIndex does.
             h.queueFamilyProperties = {vk::QueueFamilyProperties(vk::QueueFlagBits::eTransfer, 1),
                                        vk::QueueFamilyProperties(vk::QueueFlagBits::eCompute, 1)};
         },
         {}, {}, unchanged, vk::MemoryPropertyFlagBits::eDeviceLocal, 1},
        {"everything offered", everything,
         [](H& h) { h.integerDotProduct4x8BitPackedSignedAccelerated = true; }, {"VK_caller"},
         {"VK_caller", "VK_KHR_maintenance4", "VK_KHR_16bit_storage", "VK_KHR_shader_float16_int8",
          "VK_KHR_8bit_storage", "VK_KHR_shader_float16_int8", "VK_NV_shader_sm_builtins",
          "VK_AMD_shader_core_properties", "VK_AMD_shader_core_properties2", "VK_EXT_pipeline_robustness",
          "VK_EXT_subgroup_size_control", "VK_KHR_cooperative_matrix", "VK_NV_cooperative_matrix2",
          "VK_KHR_shader_integer_dot_product", "VK_KHR_shader_bfloat16", "VK_KHR_variable_pointers",
          "VK_EXT_memory_budget", "VK_KHR_get_physical_device_properties2", "VK_KHR_buffer_device_address",
          "VK_EXT_pipeline_robustness", "VK_KHR_maintenance4", "VK_KHR_shader_integer_dot_product",
          "VK_EXT_subgroup_size_control", "VK_KHR_shader_float16_int8"},
         [](M& m) {
             // Combines the single-extension outcomes. The allocation limit is cut by
             // maintenance4, the SM count wins over AMD, size control is fully on, and cooperative
             // matrices are on for NVIDIA. bfloat16 still grants nothing. Pipeline robustness,
             // maintenance4, integer dot product, size control and float16_int8 are appended a
             // second time after buffer device address, in that order.
             m.maxMemoryAllocationSize = 2 * GIB;
             m.half_ = m.char_ = m.uchar_ = true;
             m.numShaderCores = 46;
             m.subgroupSizeControl = m.subgroupRequireFullSupport = true;
             m.minSubgroupSize = 8;
             m.maxSubgroupSize = 64;
             m.coopmat = true;
             m.integerDotProduct = true;
             m.canTrackUsedMemory = true;
             m.bda = true;
         }},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Facts and expectations are rebuilt for each row, so one row's lambda changes never reach
        // the next.
        auto facts = plainDevice();
        facts.extensionProperties = extensions(row.offered);
        row.device(facts);
        auto expected = plainMetadata();
        row.expect(expected);

        vk::PhysicalDeviceProperties properties;
        vk::PhysicalDeviceMemoryProperties memoryProperties;
        auto list = row.listBefore;
        // The output record does not start fresh. preferHostMemory is true, M, N and K are 16, and
        // the queue family is 99. No expectation sets preferHostMemory, so it ending false shows
        // profiling writes it in every row.
        vorn::DeviceMetadata metadata;
        metadata.preferHostMemory = true;
        metadata.coopmatM = metadata.coopmatN = metadata.coopmatK = 16;
        uint32_t queueFamily = 99;
        vk::MemoryPropertyFlags deviceFlags, stagingFlags, hostFlags;
        vorn::profileDeviceHardware(facts, properties, memoryProperties, list, metadata, queueFamily, deviceFlags,
                                    stagingFlags, hostFlags);

        EXPECT_EQ(list, row.listAfter);
        // When the cooperative-matrix extension is offered, M, N and K are expected to become the
        // fresh-record defaults, zero per the defaults test, even on NVIDIA where coopmat turns
        // on. Otherwise the starting 16s must survive.
        const bool coopmatProbed = std::find(row.offered.begin(), row.offered.end(),
                                             "VK_KHR_cooperative_matrix") != row.offered.end();
        if (!coopmatProbed) expected.coopmatM = expected.coopmatN = expected.coopmatK = 16;
        expectSameMetadata(metadata, expected);
        // The properties and memory properties given back are exact copies of the fabricated
        // facts.
        EXPECT_EQ(properties, facts.properties);
        EXPECT_EQ(memoryProperties, facts.memoryProperties);
        EXPECT_EQ(queueFamily, row.queueFamily);
        EXPECT_EQ(deviceFlags, row.deviceMemoryFlags);
        // The staging and host flags are expected to be the same in every row, whatever the device
        // type, offered extensions or queue layout.
        EXPECT_EQ(stagingFlags, vk::MemoryPropertyFlags(0x6));
        EXPECT_EQ(hostFlags, vk::MemoryPropertyFlags(0x6));
    }
}

// With only a graphics family, profiling throws at the queue step. Earlier work survives: both
// offered names are appended once, the vendor is recorded and memory properties are copied. The
// queue family keeps 99. The second appends seen in full runs therefore happen after the queue is
// chosen.
TEST(HardwareProfiling, NoComputeFamilyKeepsTheEarlierSteps) {
    auto facts = plainDevice();
    facts.extensionProperties = extensions({"VK_KHR_maintenance4", "VK_EXT_pipeline_robustness"});
    facts.queueFamilyProperties = {vk::QueueFamilyProperties(vk::QueueFlagBits::eGraphics, 1)};
    vk::PhysicalDeviceProperties properties;
    vk::PhysicalDeviceMemoryProperties memoryProperties;
    std::vector<std::string> list;
    vorn::DeviceMetadata metadata;
    uint32_t queueFamily = 99;
    vk::MemoryPropertyFlags deviceFlags, stagingFlags, hostFlags;
    try {
        vorn::profileDeviceHardware(facts, properties, memoryProperties, list, metadata, queueFamily, deviceFlags,
                                    stagingFlags, hostFlags);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not find an available queue!");
    }
    EXPECT_EQ(list, (std::vector<std::string>{"VK_KHR_maintenance4", "VK_EXT_pipeline_robustness"}));
    EXPECT_EQ(metadata.vendorID, NVIDIA_VENDOR_ID);
    EXPECT_EQ(queueFamily, 99u);
    EXPECT_EQ(memoryProperties, facts.memoryProperties);
}

// Extensions that each bring a feature structure. Some are promoted into core at 1.1 to 1.3 and
// some are never promoted, so the chain tests can see which land in VulkanNN structures at each
// version.
const std::vector<std::string> EXTENSIONS_WITH_FEATURES = {
    "VK_KHR_maintenance4",           "VK_KHR_16bit_storage",         "VK_KHR_8bit_storage",
    "VK_KHR_shader_float16_int8",    "VK_EXT_subgroup_size_control", "VK_KHR_buffer_device_address",
    "VK_KHR_variable_pointers",      "VK_KHR_shader_integer_dot_product", "VK_EXT_pipeline_robustness",
    "VK_KHR_cooperative_matrix",     "VK_NV_cooperative_matrix2",    "VK_KHR_shader_bfloat16",
    "VK_NV_shader_sm_builtins"};

// The structures behind the head, read by walking the chain as Vulkan does.
std::vector<const VkBaseInStructure*> linkedBehindHead(const vorn::DeviceFeatureChain& chain) {
    // Follows pNext from the head, leaving the head itself out, and keeps link order. An empty
    // result means nothing is linked behind the head.
    std::vector<const VkBaseInStructure*> linked;
    const auto* head = static_cast<const VkBaseInStructure*>(chain.head());
    for (const VkBaseInStructure* next = head->pNext; next; next = next->pNext) linked.push_back(next);
    return linked;
}

// Their types; a type linked twice fails.
std::set<vk::StructureType> linkedStructures(const vorn::DeviceFeatureChain& chain) {
    // insert().second is false for a repeated sType, so the EXPECT fails on a double link that the
    // returned set alone would hide.
    std::set<vk::StructureType> linked;
    for (const VkBaseInStructure* next : linkedBehindHead(chain)) {
        EXPECT_TRUE(linked.insert(static_cast<vk::StructureType>(next->sType)).second);
    }
    return linked;
}

// From 1.2 on, structures promoted up to the given version are replaced by the VulkanNN structures
// up to it. Structures promoted later stay separate. Extensions that were never promoted bring
// their own structure in every case below. For example, at 1.2 with every extension: Vulkan11 and
// Vulkan12, the three structures promoted in 1.3, and the five unpromoted ones.
TEST(DeviceFeatures, StructuresFollowTheVersionAndTheEnabledExtensions) {
    using T = vk::StructureType;
    const std::set<T> notPromoted = {T::ePhysicalDevicePipelineRobustnessFeatures,
                                     T::ePhysicalDeviceCooperativeMatrixFeaturesKHR,
                                     T::ePhysicalDeviceCooperativeMatrix2FeaturesNV,
                                     T::ePhysicalDeviceShaderBfloat16FeaturesKHR,
                                     T::ePhysicalDeviceShaderSmBuiltinsFeaturesNV};
    // Takes the base set by value, so each call returns a new union and leaves the named sets
    // unchanged.
    const auto plus = [](std::set<T> structures, const std::set<T>& more) {
        structures.insert(more.begin(), more.end());
        return structures;
    };
    const auto with = [&](const std::set<T>& structures) { return plus(structures, notPromoted); };
    const std::set<T> core12 = {T::ePhysicalDeviceVulkan11Features, T::ePhysicalDeviceVulkan12Features};
    const std::set<T> core13 = {T::ePhysicalDeviceVulkan11Features, T::ePhysicalDeviceVulkan12Features,
                                T::ePhysicalDeviceVulkan13Features};
    const std::set<T> promotedIn13 = {T::ePhysicalDeviceMaintenance4Features,
                                      T::ePhysicalDeviceSubgroupSizeControlFeatures,
                                      T::ePhysicalDeviceShaderIntegerDotProductFeatures};
    std::set<T> promotedIn11And12 = {T::ePhysicalDevice16BitStorageFeatures, T::ePhysicalDevice8BitStorageFeatures,
                                     T::ePhysicalDeviceShaderFloat16Int8Features,
                                     T::ePhysicalDeviceBufferDeviceAddressFeatures,
                                     T::ePhysicalDeviceVariablePointersFeatures};
    std::set<T> promotedUpTo13 = promotedIn11And12;
    promotedUpTo13.insert(promotedIn13.begin(), promotedIn13.end());
    std::set<T> core12AndPromotedIn13 = core12;
    core12AndPromotedIn13.insert(promotedIn13.begin(), promotedIn13.end());

    // A patch level counts by its major and minor version only. Below 1.2, an empty extension list
    // gives nothing behind the head. An extension outside the list brings its own structure. Two
    // extensions sharing a structure, or one named twice, link it once. A structure promoted in
    // 1.3 that Vulkan13Features does not hold, or one promoted beyond the given version, stays
    // separate. An extension with no features adds nothing.
    const struct {
        const char* name;
        uint32_t apiVersion;
        std::vector<std::string> extensions;
        std::set<T> expected;
    } cases[] = {
        {"1.3 holds every promoted structure", VK_API_VERSION_1_3, EXTENSIONS_WITH_FEATURES, with(core13)},
        {"a 1.3 patch level is 1.3", VK_MAKE_API_VERSION(0, 1, 3, 275), EXTENSIONS_WITH_FEATURES, with(core13)},
        {"1.2 keeps the structures promoted in 1.3", VK_API_VERSION_1_2, EXTENSIONS_WITH_FEATURES,
         with(core12AndPromotedIn13)},
        {"1.1 has no VulkanNN structures", VK_API_VERSION_1_1, EXTENSIONS_WITH_FEATURES, with(promotedUpTo13)},
        {"core structures without extensions", VK_API_VERSION_1_3, {}, core13},
        {"nothing enabled before 1.2", VK_API_VERSION_1_1, {}, {}},
        {"only enabled extensions", VK_API_VERSION_1_1, {"VK_KHR_8bit_storage", "VK_KHR_cooperative_matrix"},
         {T::ePhysicalDevice8BitStorageFeatures, T::ePhysicalDeviceCooperativeMatrixFeaturesKHR}},
        {"a caller's extension brings its structure", VK_API_VERSION_1_3,
         {"VK_KHR_workgroup_memory_explicit_layout"},
         plus(core13, {T::ePhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR})},
        {"two extensions of one structure link it once", VK_API_VERSION_1_3,
         {"VK_EXT_robustness2", "VK_KHR_robustness2", "VK_EXT_robustness2"},
         plus(core13, {T::ePhysicalDeviceRobustness2FeaturesKHR})},
        {"promoted in 1.3, but Vulkan13Features does not hold it", VK_API_VERSION_1_3,
         {"VK_EXT_texel_buffer_alignment"}, plus(core13, {T::ePhysicalDeviceTexelBufferAlignmentFeaturesEXT})},
        {"promoted in 1.4, beyond the instance's version", VK_API_VERSION_1_3, {"VK_KHR_shader_expect_assume"},
         plus(core13, {T::ePhysicalDeviceShaderExpectAssumeFeatures})},
        {"an extension without features", VK_API_VERSION_1_3, {"VK_KHR_storage_buffer_storage_class"}, core13},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto chain = vorn::chooseFeatureStructures(row.apiVersion, row.extensions);
        // The head is a PhysicalDeviceFeatures2 in every case, even when nothing is linked behind
        // it.
        EXPECT_EQ(static_cast<const VkBaseInStructure*>(chain.head())->sType,
                  VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
        EXPECT_EQ(linkedStructures(chain), row.expected);
        // A copy links its own copies, in the same shape.
        const vorn::DeviceFeatureChain copy(chain);
        EXPECT_EQ(linkedStructures(copy), row.expected);
        const auto original = linkedBehindHead(chain);
        for (const VkBaseInStructure* linked : linkedBehindHead(copy)) {
            EXPECT_EQ(std::find(original.begin(), original.end(), linked), original.end());
        }
    }
}

// Submissions are ordered through a timeline semaphore, so a device without them is refused.
TEST(DeviceFeatures, TimelineSemaphoresAreRequired) {
    // Below 1.2 there is no Vulkan12Features structure, so find returns null, nothing is set and
    // the device must be refused. At 1.3, the flag written into that structure decides.
    const struct {
        const char* name;
        uint32_t apiVersion;
        bool timelineSemaphore;
        bool accepted;
    } cases[] = {
        {"1.3 with timeline semaphores", VK_API_VERSION_1_3, true, true},
        {"1.3 without them", VK_API_VERSION_1_3, false, false},
        {"1.1 has no Vulkan 1.2 features to name them", VK_API_VERSION_1_1, false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto enabled = vorn::chooseFeatureStructures(row.apiVersion, {});
        if (auto* vulkan12 = enabled.find<vk::PhysicalDeviceVulkan12Features>()) {
            vulkan12->timelineSemaphore = row.timelineSemaphore;
        }
        try {
            vorn::requireTimelineSemaphores(enabled);
            // Runs only when no exception was thrown; an exception of another type escapes the
            // catch and fails the test.
            EXPECT_TRUE(row.accepted);
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(row.accepted);
            EXPECT_STREQ(error.what(), "Device initialization failed: the device has no timeline semaphores!");
        }
    }
}

// Every structure of the enabled chain holds exactly what the device reports for it alone, less the
// features the runtime withholds, so no other reported feature is dropped (robustBufferAccess
// included) and none is added.
TEST(DeviceFeatures, EnabledAreWhatLavapipeReports) {
    const vk::PhysicalDevice device = test_support::VulkanContext::get().physicalDevice;
    // The two caller extensions are passed as given. The listed ones are passed only when lavapipe
    // offers them, since the device may not offer all of them.
    std::vector<std::string> extensions = {"VK_KHR_workgroup_memory_explicit_layout", "VK_EXT_robustness2"};
    for (const auto& name : EXTENSIONS_WITH_FEATURES) {
        if (vorn::offersExtension(device.enumerateDeviceExtensionProperties(), name)) extensions.push_back(name);
    }
    // The enabled chain links exactly the structures the chooser picks for the same version and
    // list, so getting the enabled features only fills that chain in.
    const auto enabled = vorn::getEnabledDeviceFeatures(device, vorn::INSTANCE_API_VERSION, extensions);
    EXPECT_EQ(linkedStructures(enabled),
              linkedStructures(vorn::chooseFeatureStructures(vorn::INSTANCE_API_VERSION, extensions)));

    const auto* head = static_cast<const vk::PhysicalDeviceFeatures2*>(enabled.head());
    // The core block is compared whole with the device's report, so robustBufferAccess and every
    // other core feature pass through unchanged.
    EXPECT_EQ(head->features, device.getFeatures());
    EXPECT_TRUE(head->features.robustBufferAccess);
    for (const VkBaseInStructure* linked : linkedBehindHead(enabled)) {
        SCOPED_TRACE(vk::to_string(static_cast<vk::StructureType>(linked->sType)));
        const auto* structure = vorn_registry::findFeatureStructure(linked->sType);
        ASSERT_NE(structure, nullptr);
        // Each structure is queried on a chain of its own, the head plus that one structure sized
        // from the registry, and then put through the same withholding. Its bytes can then be
        // compared directly with the enabled copy.
        vorn::StructureChain alone(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, sizeof(VkPhysicalDeviceFeatures2));
        alone.append(linked->sType, structure->size);
        vkGetPhysicalDeviceFeatures2(device, static_cast<VkPhysicalDeviceFeatures2*>(alone.head()));
        vorn::withholdUnservedFeatures(alone);
        const auto* reported = static_cast<const char*>(alone.find(linked->sType));
        // sType and pNext are skipped because pNext differs between the two chains; only the
        // members after the header, up to the registry size, are compared.
        const size_t header = sizeof(VkBaseInStructure);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(linked) + header, reported + header,
                              structure->size - header),
                  0);
    }
    // The caller's explicit-layout extension must be linked and keep the feature lavapipe reports.
    const auto* explicitLayout = enabled.find<vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR>();
    ASSERT_NE(explicitLayout, nullptr);
    EXPECT_TRUE(explicitLayout->workgroupMemoryExplicitLayout);
}

// No buffer has a device address: the features stay off in every structure that holds them, also
// when the extension that brings them is enabled and the device reports them.
TEST(DeviceFeatures, BufferDeviceAddressesAreWithheld) {
    // Every address feature is set on in both the Vulkan12 structure and the EXT structure, plus
    // two unrelated features. Withholding must turn off only the address features.
    auto chain = vorn::chooseFeatureStructures(VK_API_VERSION_1_3, {"VK_EXT_buffer_device_address"});
    auto* vulkan12 = chain.find<vk::PhysicalDeviceVulkan12Features>();
    auto* extension = chain.find<vk::PhysicalDeviceBufferDeviceAddressFeaturesEXT>();
    ASSERT_NE(vulkan12, nullptr);
    ASSERT_NE(extension, nullptr);
    vulkan12->bufferDeviceAddress = vulkan12->bufferDeviceAddressCaptureReplay =
        vulkan12->bufferDeviceAddressMultiDevice = VK_TRUE;
    extension->bufferDeviceAddress = extension->bufferDeviceAddressCaptureReplay =
        extension->bufferDeviceAddressMultiDevice = VK_TRUE;
    vulkan12->scalarBlockLayout = vulkan12->timelineSemaphore = VK_TRUE;
    vorn::withholdUnservedFeatures(chain);
    EXPECT_FALSE(vulkan12->bufferDeviceAddress || vulkan12->bufferDeviceAddressCaptureReplay ||
                 vulkan12->bufferDeviceAddressMultiDevice);
    EXPECT_FALSE(extension->bufferDeviceAddress || extension->bufferDeviceAddressCaptureReplay ||
                 extension->bufferDeviceAddressMultiDevice);
    EXPECT_TRUE(vulkan12->scalarBlockLayout && vulkan12->timelineSemaphore);

    // On the real device the feature is asserted reported, so the checks below cannot pass
    // trivially. Enabling the KHR extension at the instance version still leaves it off. No
    // separate KHR structure is linked, because Vulkan12Features holds those members from 1.2 on.
    const vk::PhysicalDevice device = test_support::VulkanContext::get().physicalDevice;
    const auto reported = device.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceVulkan12Features>();
    ASSERT_TRUE(reported.get<vk::PhysicalDeviceVulkan12Features>().bufferDeviceAddress);
    const auto enabled =
        vorn::getEnabledDeviceFeatures(device, vorn::INSTANCE_API_VERSION, {"VK_KHR_buffer_device_address"});
    EXPECT_FALSE(enabled.find<vk::PhysicalDeviceVulkan12Features>()->bufferDeviceAddress);
    EXPECT_EQ(enabled.find<vk::PhysicalDeviceBufferDeviceAddressFeatures>(), nullptr);
}

TEST(HardwareProfiling, GathersLavapipe) {
    const auto& context = test_support::VulkanContext::get();
    const vk::PhysicalDevice device = context.physicalDevice;
    // Each gathered fact is checked below against a direct query of the same property or feature.
    const vorn::HardwareFacts facts = vorn::gatherHardwareFacts(device);

    EXPECT_EQ(facts.properties.vendorID, LAVAPIPE_VENDOR_ID);
    EXPECT_EQ(facts.properties.deviceType, vk::PhysicalDeviceType::eCpu);
    EXPECT_EQ(facts.driverProperties.driverID, vk::DriverId::eMesaLlvmpipe);
    // The stored driver properties carry no pNext, so they point at nothing once gathering
    // returns.
    EXPECT_EQ(facts.driverProperties.pNext, nullptr);
    EXPECT_EQ(facts.architecture, vorn::OTHER);
    EXPECT_EQ(facts.memoryProperties, device.getMemoryProperties());
    EXPECT_EQ(facts.extensionProperties, device.enumerateDeviceExtensionProperties());
    EXPECT_EQ(facts.queueFamilyProperties, device.getQueueFamilyProperties());

    // Lavapipe offers these, so their structures took part in the gathering.
    for (const char* name :
         {"VK_KHR_maintenance4", "VK_EXT_subgroup_size_control", "VK_KHR_shader_integer_dot_product"}) {
        // ASSERT stops the test if any of these is not offered. The comparisons below would
        // otherwise only meet default values.
        ASSERT_TRUE(vorn::offersExtension(facts.extensionProperties, name)) << name;
    }
    const auto direct = device.getProperties2<
        vk::PhysicalDeviceProperties2, vk::PhysicalDeviceMaintenance3Properties, vk::PhysicalDeviceSubgroupProperties,
        vk::PhysicalDeviceMaintenance4Properties, vk::PhysicalDeviceSubgroupSizeControlProperties,
        vk::PhysicalDeviceShaderIntegerDotProductProperties>();
    EXPECT_EQ(facts.properties, direct.get<vk::PhysicalDeviceProperties2>().properties);
    EXPECT_EQ(facts.maxMemoryAllocationSize,
              direct.get<vk::PhysicalDeviceMaintenance3Properties>().maxMemoryAllocationSize);
    EXPECT_EQ(facts.maxBufferSize, direct.get<vk::PhysicalDeviceMaintenance4Properties>().maxBufferSize);
    // The nonzero checks make sure the equalities above are not met by two unfilled zeros.
    EXPECT_NE(facts.maxBufferSize, 0u);
    EXPECT_EQ(facts.subgroupSize, direct.get<vk::PhysicalDeviceSubgroupProperties>().subgroupSize);
    const auto& sizeControl = direct.get<vk::PhysicalDeviceSubgroupSizeControlProperties>();
    EXPECT_EQ(facts.minSubgroupSize, sizeControl.minSubgroupSize);
    EXPECT_EQ(facts.maxSubgroupSize, sizeControl.maxSubgroupSize);
    EXPECT_EQ(facts.requiredSubgroupSizeStages, sizeControl.requiredSubgroupSizeStages);
    EXPECT_NE(facts.maxSubgroupSize, 0u);
    EXPECT_EQ(facts.integerDotProduct4x8BitPackedSignedAccelerated,
              static_cast<bool>(direct.get<vk::PhysicalDeviceShaderIntegerDotProductProperties>()
                                    .integerDotProduct4x8BitPackedSignedAccelerated));
    // Neither the SM count nor the compute-unit count is filled for lavapipe; the sum is zero only
    // when both are.
    EXPECT_EQ(facts.shaderSMCount + facts.activeComputeUnitCount, 0u);

    const auto features = device.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceVulkan12Features,
                                              vk::PhysicalDeviceSubgroupSizeControlFeatures>();
    EXPECT_EQ(facts.shaderFloat16, static_cast<bool>(features.get<vk::PhysicalDeviceVulkan12Features>().shaderFloat16));
    const auto& sizeControlFeatures = features.get<vk::PhysicalDeviceSubgroupSizeControlFeatures>();
    EXPECT_EQ(facts.subgroupSizeControlFeature, static_cast<bool>(sizeControlFeatures.subgroupSizeControl));
    EXPECT_EQ(facts.computeFullSubgroups, static_cast<bool>(sizeControlFeatures.computeFullSubgroups));

    vk::PhysicalDeviceProperties properties;
    vk::PhysicalDeviceMemoryProperties memoryProperties;
    // The list starts with maintenance4 already in it. Profiling appends it twice more, for three
    // in all, as the fabricated maintenance4 rows show.
    std::vector<std::string> list = {"VK_KHR_maintenance4"};
    vorn::DeviceMetadata metadata;
    uint32_t queueFamily = 99;
    vk::MemoryPropertyFlags deviceFlags, stagingFlags, hostFlags;
    vorn::getDeviceHardwareInfo(device, properties, memoryProperties, list, metadata, queueFamily, deviceFlags,
                                stagingFlags, hostFlags);
    EXPECT_EQ(metadata.vendorID, LAVAPIPE_VENDOR_ID);
    EXPECT_EQ(metadata.driverID, vk::DriverId::eMesaLlvmpipe);
    // Lavapipe is a CPU device, so unified memory stays off, as in the fabricated CPU-device row.
    EXPECT_FALSE(metadata.unifiedMemory);
    EXPECT_EQ(deviceFlags, vk::MemoryPropertyFlags(0x1));
    EXPECT_EQ(stagingFlags, vk::MemoryPropertyFlags(0x6));
    EXPECT_EQ(hostFlags, vk::MemoryPropertyFlags(0x6));
    // Profiling chooses the same family as the shared test context.
    EXPECT_EQ(queueFamily, context.queueFamilyIndex);
    // The recorded limit is the smaller of the allocation and buffer limits, as in the
    // maintenance4 rows.
    EXPECT_EQ(metadata.maxMemoryAllocationSize, std::min(facts.maxMemoryAllocationSize, facts.maxBufferSize));
    EXPECT_EQ(std::count(list.begin(), list.end(), "VK_KHR_maintenance4"), 3);
    // Every name profiling appended is one the device actually offers.
    for (const auto& name : list) EXPECT_TRUE(vorn::offersExtension(facts.extensionProperties, name)) << name;

    // The features the shaders of the test suite need, all reported by lavapipe.
    const auto enabled = vorn::getEnabledDeviceFeatures(device, vorn::INSTANCE_API_VERSION, list);
    const auto& core = static_cast<const vk::PhysicalDeviceFeatures2*>(enabled.head())->features;
    EXPECT_TRUE(core.robustBufferAccess);
    EXPECT_TRUE(core.shaderInt16 && core.shaderInt64 && core.shaderFloat64);
    const auto& vulkan12 = *enabled.find<vk::PhysicalDeviceVulkan12Features>();
    EXPECT_TRUE(vulkan12.shaderInt8 && vulkan12.shaderFloat16 && vulkan12.vulkanMemoryModel &&
                vulkan12.vulkanMemoryModelDeviceScope && vulkan12.scalarBlockLayout);
    // bufferDeviceAddress stays withheld even though lavapipe reports it, as
    // BufferDeviceAddressesAreWithheld also checks.
    EXPECT_FALSE(vulkan12.bufferDeviceAddress);
    // maintenance4 is enabled through Vulkan13Features, where the chooser puts it at 1.3, rather
    // than through a separate structure.
    EXPECT_TRUE(enabled.find<vk::PhysicalDeviceVulkan13Features>()->maintenance4);
}

}  // namespace
