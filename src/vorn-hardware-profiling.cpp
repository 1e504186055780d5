/*
 * Probes a Vulkan physical device and turns its answers into the extension list, capability flags,
 * memory flags and feature chain that device setup uses. gatherHardwareFacts makes the driver
 * queries once and stores the raw answers in HardwareFacts. profileDeviceHardware then decides
 * from those facts alone, without touching the device, and getDeviceHardwareInfo simply chains the
 * two. getEnabledDeviceFeatures builds a feature-structure chain from the registry for the chosen
 * API version and extensions, fills it with what the device supports and clears the
 * buffer-device-address features. requireTimelineSemaphores checks such a chain afterwards.
 */
#include "vorn-hardware-profiling.hpp"

#include "vorn-vk-helpers.hpp"
#include "vorn-vk-registry.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace vorn {

// Appends ext to extList only when the device lists it among extensionProperties, and reports
// whether it did; the string is taken by value so it can be moved into the list.
bool addExtensionIfSupported(std::string ext, std::vector<std::string>& extList,
                             const std::vector<vk::ExtensionProperties>& extensionProperties) {
    if (!offersExtension(extensionProperties, ext)) return false;
    extList.push_back(std::move(ext));
    return true;
}

// Makes the driver queries the profile needs in one pass. The properties chain keeps only the
// structures whose extensions the device offers. An unlinked structure keeps its
// default-constructed values, so its fields in HardwareFacts mean something only when the matching
// extension is offered, which is the only case in which profileDeviceHardware reads them.
HardwareFacts gatherHardwareFacts(const vk::PhysicalDevice& physicalDevice) {
    HardwareFacts facts;
    facts.memoryProperties = physicalDevice.getMemoryProperties();
    facts.extensionProperties = physicalDevice.enumerateDeviceExtensionProperties();
    facts.architecture = getDeviceArchitecture(physicalDevice);
    // Looks the name up in the extension list gathered just above, so extensionProperties must be
    // filled before this lambda is used.
    const auto offered = [&](std::string_view name) { return offersExtension(facts.extensionProperties, name); };
    const bool subgroupSizeControl = offered("VK_EXT_subgroup_size_control");

    // Structures of extensions the device lacks must not be chained into the query.
    vk::StructureChain<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceMaintenance3Properties,
                       vk::PhysicalDeviceSubgroupProperties, vk::PhysicalDeviceDriverProperties,
                       vk::PhysicalDeviceMaintenance4Properties, vk::PhysicalDeviceShaderSMBuiltinsPropertiesNV,
                       vk::PhysicalDeviceShaderCoreProperties2AMD, vk::PhysicalDeviceSubgroupSizeControlPropertiesEXT,
                       vk::PhysicalDeviceShaderIntegerDotProductPropertiesKHR>
        properties;
    if (!offered("VK_KHR_maintenance4")) properties.unlink<vk::PhysicalDeviceMaintenance4Properties>();
    if (!offered("VK_NV_shader_sm_builtins")) properties.unlink<vk::PhysicalDeviceShaderSMBuiltinsPropertiesNV>();
    if (!offered("VK_AMD_shader_core_properties2")) properties.unlink<vk::PhysicalDeviceShaderCoreProperties2AMD>();
    if (!subgroupSizeControl) properties.unlink<vk::PhysicalDeviceSubgroupSizeControlPropertiesEXT>();
    if (!offered("VK_KHR_shader_integer_dot_product")) {
        properties.unlink<vk::PhysicalDeviceShaderIntegerDotProductPropertiesKHR>();
    }
    // One call fills every structure still linked behind PhysicalDeviceProperties2; Maintenance3,
    // Subgroup and Driver properties are never unlinked, so they are filled on every device.
    physicalDevice.getProperties2(&properties.get<vk::PhysicalDeviceProperties2>());

    facts.properties = properties.get<vk::PhysicalDeviceProperties2>().properties;
    facts.driverProperties = properties.get<vk::PhysicalDeviceDriverProperties>();
    // The copied pNext pointed into the local chain, which dies when this function returns;
    // clearing it keeps the stored copy from pointing at dead stack memory.
    facts.driverProperties.pNext = nullptr;
    facts.maxMemoryAllocationSize = properties.get<vk::PhysicalDeviceMaintenance3Properties>().maxMemoryAllocationSize;
    facts.maxBufferSize = properties.get<vk::PhysicalDeviceMaintenance4Properties>().maxBufferSize;
    facts.subgroupSize = properties.get<vk::PhysicalDeviceSubgroupProperties>().subgroupSize;
    facts.shaderSMCount = properties.get<vk::PhysicalDeviceShaderSMBuiltinsPropertiesNV>().shaderSMCount;
    facts.activeComputeUnitCount =
        properties.get<vk::PhysicalDeviceShaderCoreProperties2AMD>().activeComputeUnitCount;
    const auto& sizeControl = properties.get<vk::PhysicalDeviceSubgroupSizeControlPropertiesEXT>();
    facts.minSubgroupSize = sizeControl.minSubgroupSize;
    facts.maxSubgroupSize = sizeControl.maxSubgroupSize;
    facts.requiredSubgroupSizeStages = sizeControl.requiredSubgroupSizeStages;
    facts.integerDotProduct4x8BitPackedSignedAccelerated =
        properties.get<vk::PhysicalDeviceShaderIntegerDotProductPropertiesKHR>()
            .integerDotProduct4x8BitPackedSignedAccelerated;

    facts.queueFamilyProperties = physicalDevice.getQueueFamilyProperties();

    // Features go through the C structures: PhysicalDeviceFeatures2 heads a chain to the Vulkan
    // 1.2 features, which links to the subgroup-size-control features only when that extension is
    // offered. Otherwise that structure stays zeroed and both of its flags read false below.
    VkPhysicalDeviceSubgroupSizeControlFeaturesEXT sizeControlFeatures{};
    sizeControlFeatures.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES_EXT;
    VkPhysicalDeviceVulkan12Features vulkan12Features{};
    vulkan12Features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    if (subgroupSizeControl) vulkan12Features.pNext = &sizeControlFeatures;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &vulkan12Features;
    vkGetPhysicalDeviceFeatures2(static_cast<VkPhysicalDevice>(physicalDevice), &features);
    facts.shaderFloat16 = vulkan12Features.shaderFloat16 == VK_TRUE;
    facts.subgroupSizeControlFeature = sizeControlFeatures.subgroupSizeControl == VK_TRUE;
    facts.computeFullSubgroups = sizeControlFeatures.computeFullSubgroups == VK_TRUE;
    return facts;
}

// Derives device metadata, memory flags, the compute queue family and the extension list from
// facts alone. Each add call both tests an extension and appends it to extensionList, so the order
// of calls sets the order of the list, and the list is appended to rather than cleared. The &&
// conditions short-circuit: when VK_KHR_16bit_storage is missing, VK_KHR_shader_float16_int8 is
// not tried by that condition.
void profileDeviceHardware(const HardwareFacts& facts, vk::PhysicalDeviceProperties& physicalDeviceProperties,
                           vk::PhysicalDeviceMemoryProperties& memoryProperties,
                           std::vector<std::string>& extensionList, DeviceMetadata& deviceMetadata,
                           uint32_t& computeQueueFamilyIndex, vk::MemoryPropertyFlags& deviceMemoryFlags,
                           vk::MemoryPropertyFlags& stagingMemoryFlags, vk::MemoryPropertyFlags& hostMemoryFlags) {
    memoryProperties = facts.memoryProperties;
    const auto& offered = facts.extensionProperties;
    const auto add = [&](const char* name) { return addExtensionIfSupported(name, extensionList, offered); };
    DeviceMetadata& meta = deviceMetadata;

    meta.preferHostMemory = false;

    const bool maintenance4 = add("VK_KHR_maintenance4");
    if (add("VK_KHR_16bit_storage") && add("VK_KHR_shader_float16_int8")) meta.half_ = true;
    if (add("VK_KHR_8bit_storage") && add("VK_KHR_shader_float16_int8")) {
        meta.char_ = true;
        meta.uchar_ = true;
    }
    const bool smBuiltins = add("VK_NV_shader_sm_builtins");
    // Tested without add so that the base core-properties extension can be appended ahead of the
    // second one.
    const bool amdShaderCoreProperties2 = offersExtension(offered, "VK_AMD_shader_core_properties2");
    if (amdShaderCoreProperties2) {
        // The second AMD core-properties extension requires the first.
        add("VK_AMD_shader_core_properties");
        add("VK_AMD_shader_core_properties2");
    }
    const bool pipelineRobustness = add("VK_EXT_pipeline_robustness");
    if (add("VK_EXT_subgroup_size_control")) meta.subgroupSizeControl = true;
    if (add("VK_KHR_cooperative_matrix")) {
        meta.coopmat = true;
        meta.coopmatM = 0;
        meta.coopmatN = 0;
        meta.coopmatK = 0;
    }
    add("VK_NV_cooperative_matrix2");
    if (add("VK_KHR_shader_integer_dot_product")) meta.integerDotProduct = true;
    if (add("VK_KHR_shader_bfloat16")) meta.bf16_ = true;
    add("VK_KHR_variable_pointers");
    if (add("VK_EXT_memory_budget") && add("VK_KHR_get_physical_device_properties2")) {
        meta.canTrackUsedMemory = true;
    }
    if (add("VK_KHR_buffer_device_address")) meta.bda = true;

    physicalDeviceProperties = facts.properties;
    meta.vendorID = facts.properties.vendorID;
    meta.driverID = facts.driverProperties.driverID;
    // With maintenance4 the cap is the smaller of the two limits, e.g. a maxMemoryAllocationSize
    // of 4 GiB and a maxBufferSize of 2 GiB give 2 GiB; without it maxBufferSize was not queried
    // and is ignored.
    meta.maxMemoryAllocationSize = maintenance4 ? std::min(facts.maxMemoryAllocationSize, facts.maxBufferSize)
                                                : facts.maxMemoryAllocationSize;
    meta.subgroupSize = facts.subgroupSize;
    // Integrated GPUs count as unified memory, and then device allocations use the host memory
    // flags too.
    meta.unifiedMemory = facts.properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    hostMemoryFlags = vorn_helpers::HOST_MEMORY_FLAGS;
    stagingMemoryFlags = vorn_helpers::HOST_MEMORY_FLAGS;
    deviceMemoryFlags = meta.unifiedMemory ? vorn_helpers::HOST_MEMORY_FLAGS : vorn_helpers::DEVICE_MEMORY_FLAGS;
    // The shader core count comes from the NVIDIA SM count, else the AMD active compute-unit
    // count, else 0 when neither extension is present; each source is read only when its extension
    // was offered.
    meta.numShaderCores = smBuiltins                 ? facts.shaderSMCount
                          : amdShaderCoreProperties2 ? facts.activeComputeUnitCount
                                                     : 0;
    // A cooperative-matrix extension that was added can still be switched off here, based on the
    // device's properties, driver and architecture.
    if (!getCooperativeMatrixSupport(facts.properties, facts.driverProperties, facts.architecture)) {
        meta.coopmat = false;
    }
    // Integer dot product stays on only when the extension was added and the device accelerates
    // packed signed 4x8-bit dot products.
    meta.integerDotProduct = meta.integerDotProduct && facts.integerDotProduct4x8BitPackedSignedAccelerated;

    computeQueueFamilyIndex = findQueueFamilyIndex(facts.queueFamilyProperties);

    if (pipelineRobustness) extensionList.push_back("VK_EXT_pipeline_robustness");
    if (maintenance4) extensionList.push_back("VK_KHR_maintenance4");
    if (meta.integerDotProduct) extensionList.push_back("VK_KHR_shader_integer_dot_product");

    // Half precision needs both the storage extensions accepted above and the shaderFloat16
    // feature.
    meta.half_ = meta.half_ && facts.shaderFloat16;
    meta.bf16_ = false;
    if (meta.subgroupSizeControl) {
        meta.minSubgroupSize = facts.minSubgroupSize;
        meta.maxSubgroupSize = facts.maxSubgroupSize;
        extensionList.push_back("VK_EXT_subgroup_size_control");
    }
    // Subgroup size control stays on only if the extension was added, compute is among the stages
    // that accept a required subgroup size, and the feature is on. The min and max sizes are
    // copied before this test, so they are set even when it ends false.
    meta.subgroupSizeControl = meta.subgroupSizeControl &&
                               (facts.requiredSubgroupSizeStages & vk::ShaderStageFlagBits::eCompute) &&
                               facts.subgroupSizeControlFeature;
    // subgroupRequireFullSupport is written only when size control stays on; otherwise it keeps
    // whatever deviceMetadata already held.
    if (meta.subgroupSizeControl) meta.subgroupRequireFullSupport = facts.computeFullSubgroups;
    if (meta.half_) extensionList.push_back("VK_KHR_shader_float16_int8");
}

// Lists the feature structures to query, headed by the registry entry for
// VkPhysicalDeviceFeatures. Every VulkanNN structure whose core version is at most apiVersion is
// appended, then each extension's structures in the order the registry gives them.
DeviceFeatureChain chooseFeatureStructures(uint32_t apiVersion, const std::vector<std::string>& extensions) {
    const vorn_registry::FeatureStructure* head = vorn_registry::findFeatureStructure("VkPhysicalDeviceFeatures");
    DeviceFeatureChain chain(head->sType, head->size);
    // The VulkanNN structures come first, so that an extension's structure can tell whether one holds it.
    for (const auto& structure : vorn_registry::featureStructures()) {
        if (structure.versionFeatures && structure.coreVersion <= apiVersion) {
            chain.append(structure.sType, structure.size);
        }
    }
    for (const auto& extension : extensions) {
        for (const std::string_view name : vorn_registry::extensionFeatureStructures(extension)) {
            const vorn_registry::FeatureStructure* structure = vorn_registry::findFeatureStructure(name);
            // A structure whose heldBy names a structure already in the chain is skipped, since
            // the holder already covers its members; e.g. with apiVersion at 1.2, an extension
            // structure held by the Vulkan 1.2 features is not appended.
            if (!structure->heldBy.empty()) {
                const vorn_registry::FeatureStructure* holder = vorn_registry::findFeatureStructure(structure->heldBy);
                if (chain.find(holder->sType)) continue;
            }
            chain.append(structure->sType, structure->size);
        }
    }
    return chain;
}

// Throws unless the chain carries the Vulkan 1.2 features structure with timelineSemaphore set, so
// a chain built without that structure fails here.
void requireTimelineSemaphores(const DeviceFeatureChain& enabled) {
    const auto* vulkan12 = enabled.find<vk::PhysicalDeviceVulkan12Features>();
    if (!vulkan12 || !vulkan12->timelineSemaphore) {
        throw std::runtime_error("Device initialization failed: the device has no timeline semaphores!");
    }
}

// Walks the pNext chain and, in each structure the registry knows by sType, clears every member
// named in UNSERVED. Structures the registry does not know are left untouched. VK_FALSE is written
// as raw bytes at the registry's member offset, so every chained structure type is handled the
// same way.
void withholdUnservedFeatures(DeviceFeatureChain& features) {
    // No buffer is created with a device address and the API hands out none; the other two
    // features require the first.
    static constexpr std::string_view UNSERVED[] = {"bufferDeviceAddress", "bufferDeviceAddressCaptureReplay",
                                                    "bufferDeviceAddressMultiDevice"};
    for (auto* linked = static_cast<VkBaseOutStructure*>(features.head()); linked; linked = linked->pNext) {
        const vorn_registry::FeatureStructure* structure = vorn_registry::findFeatureStructure(linked->sType);
        if (!structure) continue;
        for (const auto& member : structure->members) {
            if (std::find(std::begin(UNSERVED), std::end(UNSERVED), member.name) == std::end(UNSERVED)) continue;
            const VkBool32 off = VK_FALSE;
            std::memcpy(reinterpret_cast<char*>(linked) + member.offset, &off, sizeof(off));
        }
    }
}

DeviceFeatureChain getEnabledDeviceFeatures(const vk::PhysicalDevice& physicalDevice, uint32_t apiVersion,
                                            const std::vector<std::string>& extensions) {
    // The chain is queried as a whole, so it comes back holding the device's support for every
    // chosen structure; only then are the withheld features cleared.
    DeviceFeatureChain features = chooseFeatureStructures(apiVersion, extensions);
    vkGetPhysicalDeviceFeatures2(static_cast<VkPhysicalDevice>(physicalDevice),
                                 static_cast<VkPhysicalDeviceFeatures2*>(features.head()));
    withholdUnservedFeatures(features);
    return features;
}

// Runs the device queries and the profiling back to back, with the facts living only for this
// call.
void getDeviceHardwareInfo(const vk::PhysicalDevice& physicalDevice,
                           vk::PhysicalDeviceProperties& physicalDeviceProperties,
                           vk::PhysicalDeviceMemoryProperties& memoryProperties,
                           std::vector<std::string>& extensionList, DeviceMetadata& deviceMetadata,
                           uint32_t& computeQueueFamilyIndex, vk::MemoryPropertyFlags& deviceMemoryFlags,
                           vk::MemoryPropertyFlags& stagingMemoryFlags, vk::MemoryPropertyFlags& hostMemoryFlags) {
    profileDeviceHardware(gatherHardwareFacts(physicalDevice), physicalDeviceProperties, memoryProperties,
                          extensionList, deviceMetadata, computeQueueFamilyIndex, deviceMemoryFlags,
                          stagingMemoryFlags, hostMemoryFlags);
}

}  // namespace vorn
