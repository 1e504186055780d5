// What a logical device enabled, as the check of shader code reads it, and that check: a module may
// declare only SPIR-V capabilities, extensions and extended instruction sets that the device provides,
// in one of the ways the registry lists, and nothing the runtime cannot serve. The enabled state is a
// plain record, so the decision runs on fabricated devices too.
#pragma once

#include "vorn-structure-chain.hpp"
#include "vorn-vk-registry.hpp"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Features and properties are named "Structure::member", e.g. "VkPhysicalDeviceVulkan12Features::shaderInt8".
struct EnabledDeviceState {
    uint32_t apiVersion = 0;  // the version the device works at: its own, capped by the instance's
    std::set<std::string, std::less<>> extensions;
    std::set<std::string, std::less<>> features;              // the enabled ones
    std::map<std::string, uint32_t, std::less<>> properties;  // values of the members the registry reads
    // What the physical device offers beyond this device, so that a refusal can name the extension
    // that would have helped: all its extensions, and the features that a device naming all of them
    // would enable.
    std::set<std::string, std::less<>> offeredExtensions;
    std::set<std::string, std::less<>> offeredFeatures;
};

std::string structureMemberName(std::string_view structure, std::string_view member);

// An extension name as it may stand in a message: bytes outside printable ASCII as \xNN, so every
// message decodes and a NUL cannot cut it short.
std::string printableName(std::string_view name);

// Whether the device provides what this one way of the registry asks for.
bool providesBy(const vorn_registry::Provider& provider, const EnabledDeviceState& state);

// The capabilities (by value), extensions and imported extended instruction sets a SPIR-V module
// declares, in declaration order.
struct SpirvDeclarations {
    std::vector<uint32_t> capabilities;
    std::vector<std::string> extensions;
    std::vector<std::string> instructionSets;
};

// Reads the declarations of a module that passed validation.
SpirvDeclarations readSpirvDeclarations(const std::vector<uint32_t>& words);

// Throws std::runtime_error naming the first declared capability, else extension, else instruction
// set, that the device does not provide; a capability the runtime cannot serve (physical storage
// buffer addresses) comes first. When a Vulkan extension that the physical device offers would have
// provided it, the text names that extension and says how to enable it.
void requireDeclarationsProvided(const SpirvDeclarations& declared, const EnabledDeviceState& state);

// The properties chain that the registry's capabilities read, for a device of apiVersion with these
// extensions enabled: each structure that the version or an enabled extension brings.
StructureChain chooseCapabilityProperties(uint32_t apiVersion, const std::vector<std::string>& extensions);

// The state of a device of apiVersion created with these extensions and these enabled features,
// whose properties were queried into `properties`.
EnabledDeviceState recordEnabledState(uint32_t apiVersion, const std::vector<std::string>& extensions,
                                      const StructureChain& enabledFeatures, const StructureChain& properties);

// Adds to state what the physical device offers: its extension names, and the features enabled in
// `features`, the chain of a device naming all of them.
void recordOffers(EnabledDeviceState& state, const std::vector<std::string>& extensions,
                  const StructureChain& features);

// recordEnabledState with the properties queried from physicalDevice, and recordOffers of all its
// extensions.
EnabledDeviceState getEnabledDeviceState(const vk::PhysicalDevice& physicalDevice, uint32_t apiVersion,
                                         const std::vector<std::string>& extensions,
                                         const StructureChain& enabledFeatures);

}  // namespace vorn
