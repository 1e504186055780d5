// Device profiling: tells a physical device's GPU generation, probes its optional extensions into
// the list a logical device will enable, fills its DeviceMetadata, picks its compute queue family,
// the default memory flags and the features the logical device enables. Every decision is a pure
// function of facts gathered beforehand.
#pragma once

#include "vorn-metadata.hpp"
#include "vorn-structure-chain.hpp"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn {

enum DeviceArchitecture : uint32_t {
    OTHER = 0,
    AMD_GCN = 1,
    AMD_RDNA1 = 2,
    AMD_RDNA2 = 3,
    AMD_RDNA3 = 4,
    INTEL_XE2 = 5,
};

static const std::unordered_map<std::string, uint32_t> rdna1_pipelines = {
    {"soft_max", 64}, {"im2col", 64}, {"argmax", 64},
    {"mul_mat_vec", 64}, {"mul_mat_vec_f16", 32}, {"mul_mat_vec_f32_f16", 32},
};

static const std::unordered_map<std::string, uint32_t> rdna2_pipelines = {
    {"soft_max", 64},
    {"im2col", 64},
};

static constexpr uint32_t RDNA_DEFAULT_SUBGROUP_SIZE = 32;

// Built from a list with repeated keys: the first value of a key wins.
static std::unordered_map<DeviceArchitecture, uint32_t> GPU_SUBGROUP_SIZES = {
    {AMD_RDNA1, RDNA_DEFAULT_SUBGROUP_SIZE},
    {AMD_RDNA2, RDNA_DEFAULT_SUBGROUP_SIZE},
    {OTHER, 0},
    {AMD_GCN, 0},
    {AMD_RDNA1, 0},
    {AMD_RDNA2, 0},
    {AMD_RDNA3, 0},
    {INTEL_XE2, 0},
};

// The version the instance asks for; a device uses the lower of it and its own.
static constexpr uint32_t INSTANCE_API_VERSION = VK_API_VERSION_1_3;

static constexpr uint32_t AMD_VENDOR_ID = 0x1002;
static constexpr uint32_t INTEL_VENDOR_ID = 0x8086;

// What architecture detection reads of a device. The property fields come from queries that the
// device's extensions allow; when those extensions are missing they stay zero.
struct ArchitectureFacts {
    uint32_t vendorID = 0;
    bool amdShaderCoreProperties = false;
    bool integerDotProduct = false;
    bool subgroupSizeControl = false;
    uint32_t minSubgroupSize = 0;
    uint32_t maxSubgroupSize = 0;
    uint32_t wavefrontsPerSimd = 0;
    bool integerDotProduct4x8BitPackedMixedSignednessAccelerated = false;
};

static inline bool offersExtension(const std::vector<vk::ExtensionProperties>& extensions,
                                   std::string_view name) {
    for (const auto& extension : extensions) {
        if (name == extension.extensionName.data()) return true;
    }
    return false;
}

static inline ArchitectureFacts gatherArchitectureFacts(const vk::PhysicalDevice& device) {
    ArchitectureFacts facts;
    facts.vendorID = device.getProperties().vendorID;
    if (facts.vendorID == AMD_VENDOR_ID) {
        const auto extensions = device.enumerateDeviceExtensionProperties();
        facts.amdShaderCoreProperties = offersExtension(extensions, "VK_AMD_shader_core_properties");
        facts.integerDotProduct = offersExtension(extensions, "VK_KHR_shader_integer_dot_product");
        facts.subgroupSizeControl = offersExtension(extensions, "VK_EXT_subgroup_size_control");
        if (facts.amdShaderCoreProperties && facts.integerDotProduct && facts.subgroupSizeControl) {
            vk::StructureChain<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceShaderCorePropertiesAMD,
                               vk::PhysicalDeviceShaderIntegerDotProductPropertiesKHR,
                               vk::PhysicalDeviceSubgroupSizeControlPropertiesEXT>
                chain;
            device.getProperties2(&chain.get<vk::PhysicalDeviceProperties2>());
            const auto& subgroup = chain.get<vk::PhysicalDeviceSubgroupSizeControlPropertiesEXT>();
            facts.minSubgroupSize = subgroup.minSubgroupSize;
            facts.maxSubgroupSize = subgroup.maxSubgroupSize;
            facts.wavefrontsPerSimd = chain.get<vk::PhysicalDeviceShaderCorePropertiesAMD>().wavefrontsPerSimd;
            facts.integerDotProduct4x8BitPackedMixedSignednessAccelerated =
                chain.get<vk::PhysicalDeviceShaderIntegerDotProductPropertiesKHR>()
                    .integerDotProduct4x8BitPackedMixedSignednessAccelerated;
        }
    } else if (facts.vendorID == INTEL_VENDOR_ID) {
        facts.subgroupSizeControl =
            offersExtension(device.enumerateDeviceExtensionProperties(), "VK_EXT_subgroup_size_control");
        if (facts.subgroupSizeControl) {
            vk::StructureChain<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceSubgroupSizeControlPropertiesEXT>
                chain;
            device.getProperties2(&chain.get<vk::PhysicalDeviceProperties2>());
            const auto& subgroup = chain.get<vk::PhysicalDeviceSubgroupSizeControlPropertiesEXT>();
            facts.minSubgroupSize = subgroup.minSubgroupSize;
            facts.maxSubgroupSize = subgroup.maxSubgroupSize;
        }
    }
    return facts;
}

static inline DeviceArchitecture decideDeviceArchitecture(const ArchitectureFacts& facts) {
    if (facts.vendorID == AMD_VENDOR_ID) {
        if (!facts.amdShaderCoreProperties || !facts.integerDotProduct || !facts.subgroupSizeControl) {
            return OTHER;
        }
        if (facts.maxSubgroupSize == 64 && facts.minSubgroupSize == 64) return AMD_GCN;
        if (facts.maxSubgroupSize == 64 && facts.minSubgroupSize == 32) {
            if (facts.wavefrontsPerSimd == 20) return AMD_RDNA1;
            return facts.integerDotProduct4x8BitPackedMixedSignednessAccelerated ? AMD_RDNA3 : AMD_RDNA2;
        }
        return OTHER;
    }
    if (facts.vendorID == INTEL_VENDOR_ID) {
        return facts.subgroupSizeControl && facts.minSubgroupSize == 16 ? INTEL_XE2 : OTHER;
    }
    return OTHER;
}

static inline DeviceArchitecture getDeviceArchitecture(const vk::PhysicalDevice& device) {
    return decideDeviceArchitecture(gatherArchitectureFacts(device));
}

static inline bool getCooperativeMatrixSupport(const vk::PhysicalDeviceProperties& props,
                                               const vk::PhysicalDeviceDriverProperties& driver_props,
                                               DeviceArchitecture arch) {
    if (props.vendorID == AMD_VENDOR_ID) {
        const bool amdDriver = driver_props.driverID == vk::DriverId::eAmdProprietary ||
                               driver_props.driverID == vk::DriverId::eAmdOpenSource;
        return !amdDriver || arch == AMD_RDNA3;
    }
    if (props.vendorID == INTEL_VENDOR_ID) return arch == INTEL_XE2;
    return true;
}

// The device's only queue runs every dispatch, so its family must be able to compute.
static inline uint32_t findQueueFamilyIndex(const std::vector<vk::QueueFamilyProperties>& queueFamilyProps) {
    for (uint32_t i = 0; i < queueFamilyProps.size(); ++i) {
        if (queueFamilyProps[i].queueFlags & vk::QueueFlagBits::eCompute) return i;
    }
    throw std::runtime_error("Could not find an available queue!");
}

// What profiling reads of a device. Fields of a properties or features structure whose extension
// the device does not offer stay zero, since such a structure is never queried.
struct HardwareFacts {
    vk::PhysicalDeviceMemoryProperties memoryProperties;
    std::vector<vk::ExtensionProperties> extensionProperties;
    DeviceArchitecture architecture = OTHER;
    vk::PhysicalDeviceProperties properties;
    vk::PhysicalDeviceDriverProperties driverProperties;
    vk::DeviceSize maxMemoryAllocationSize = 0;
    vk::DeviceSize maxBufferSize = 0;
    uint32_t subgroupSize = 0;
    uint32_t shaderSMCount = 0;
    uint32_t activeComputeUnitCount = 0;
    uint32_t minSubgroupSize = 0;
    uint32_t maxSubgroupSize = 0;
    vk::ShaderStageFlags requiredSubgroupSizeStages;
    bool integerDotProduct4x8BitPackedSignedAccelerated = false;
    std::vector<vk::QueueFamilyProperties> queueFamilyProperties;
    bool shaderFloat16 = false;
    bool subgroupSizeControlFeature = false;
    bool computeFullSubgroups = false;
};

HardwareFacts gatherHardwareFacts(const vk::PhysicalDevice& physicalDevice);

// The profiling decisions over gathered facts; getDeviceHardwareInfo gathers and calls this.
void profileDeviceHardware(const HardwareFacts& facts, vk::PhysicalDeviceProperties& physicalDeviceProperties,
                           vk::PhysicalDeviceMemoryProperties& memoryProperties,
                           std::vector<std::string>& extensionList, DeviceMetadata& deviceMetadata,
                           uint32_t& computeQueueFamilyIndex, vk::MemoryPropertyFlags& deviceMemoryFlags,
                           vk::MemoryPropertyFlags& stagingMemoryFlags, vk::MemoryPropertyFlags& hostMemoryFlags);

bool addExtensionIfSupported(std::string ext, std::vector<std::string>& extList,
                             const std::vector<vk::ExtensionProperties>& extensionProperties);

// The feature structures a logical device enables, headed by VkPhysicalDeviceFeatures2.
using DeviceFeatureChain = StructureChain;

// The chain for a device of apiVersion (the lower of the device's and the instance's) that enables
// these extensions, from the registry's tables: the VulkanNN structures of that version, and each
// structure an enabled extension brings unless a linked VulkanNN structure holds its features
// (Vulkan forbids naming them twice).
DeviceFeatureChain chooseFeatureStructures(uint32_t apiVersion, const std::vector<std::string>& extensions);

// Refuses a device whose enabled features lack timeline semaphores, which order its submissions.
void requireTimelineSemaphores(const DeviceFeatureChain& enabled);

// Turns off, in every structure of the chain, the features the runtime cannot serve: buffer device
// addresses (the extension that brings them may stay enabled).
void withholdUnservedFeatures(DeviceFeatureChain& features);

// The features a logical device on physicalDevice enables with these extensions: every feature of
// the chosen structures that the device reports, except those withheld above. That includes
// robustBufferAccess, which every device reports: a shader that indexes past its buffer then cannot
// reach other memory.
DeviceFeatureChain getEnabledDeviceFeatures(const vk::PhysicalDevice& physicalDevice, uint32_t apiVersion,
                                            const std::vector<std::string>& extensions);

void getDeviceHardwareInfo(const vk::PhysicalDevice& physicalDevice,
                           vk::PhysicalDeviceProperties& physicalDeviceProperties,
                           vk::PhysicalDeviceMemoryProperties& memoryProperties,
                           std::vector<std::string>& extensionList, DeviceMetadata& deviceMetadata,
                           uint32_t& computeQueueFamilyIndex, vk::MemoryPropertyFlags& deviceMemoryFlags,
                           vk::MemoryPropertyFlags& stagingMemoryFlags, vk::MemoryPropertyFlags& hostMemoryFlags);

}  // namespace vorn
