#!/usr/bin/env python3
"""Writes the C++ tables of include/vorn-vk-registry.hpp from the Vulkan registry (vk.xml) and the
SPIR-V core grammar, both as installed with the Vulkan and SPIR-V headers.

    gen-vk-registry.py --registry vk.xml --grammar spirv.core.grammar.json --output tables.cpp

The tables name C types, enumerants and macros of the installed headers, so the compiler checks every
entry against the headers the runtime is built with."""

import argparse
import json
import re
import sys
import xml.etree.ElementTree as ET

FEATURES2 = "VkPhysicalDeviceFeatures2"
CORE_FEATURES = "VkPhysicalDeviceFeatures"
VERSION_NAME = re.compile(r"VK_(?:[A-Z]+_)?VERSION_(\d+)_(\d+)$")
HOLDER_NAME = re.compile(r"VkPhysicalDeviceVulkan(\d)(\d)Features$")
# Extensions of a platform need that platform's headers and are left out; provisional ones need
# only VK_ENABLE_BETA_EXTENSIONS, which the generated file defines.
PROVISIONAL = "provisional"


def for_vulkan(element):
    api = element.get("api")
    return api is None or "vulkan" in api.split(",")


def version_macro(name):
    match = VERSION_NAME.match(name)
    return f"VK_API_VERSION_{match.group(1)}_{match.group(2)}" if match else None


def quoted(text):
    return '"' + text + '"'


class Registry:
    def __init__(self, path):
        root = ET.parse(path).getroot()
        self.root = root
        self.structs = {}
        self.aliases = {}
        for element in root.iter("type"):
            if element.get("category") != "struct" or not for_vulkan(element):
                continue
            if element.get("alias"):
                self.aliases[element.get("name")] = element.get("alias")
            else:
                self.structs[element.get("name")] = element
        self.extensions = {}
        for element in root.find("extensions"):
            if "vulkan" in element.get("supported", "").split(",") and element.get("type") == "device":
                self.extensions[element.get("name")] = element
        self.type_versions = {}
        for feature in root.findall("feature"):
            if not for_vulkan(feature):
                continue
            for require in feature.findall("require"):
                for element in require.findall("type"):
                    self.type_versions.setdefault(self.canonical(element.get("name")), feature.get("name"))

    def canonical(self, name):
        while name in self.aliases:
            name = self.aliases[name]
        return name

    def members(self, struct):
        """(type, name, values) of each member of struct."""
        result = []
        for member in self.structs[struct].findall("member"):
            if for_vulkan(member):
                result.append((member.find("type").text, member.find("name").text, member.get("values")))
        return result

    def bool_members(self, struct):
        return [name for kind, name, _ in self.members(struct) if kind == "VkBool32"]

    def structure_type(self, struct):
        for kind, name, values in self.members(struct):
            if name == "sType":
                return values
        raise SystemExit(f"{struct} has no sType")

    def extends(self, struct, base):
        return base in (self.structs[struct].get("structextends") or "").split(",")

    def usable(self, extension):
        platform = self.extensions[extension].get("platform")
        return platform is None or platform == PROVISIONAL

    def structures_of(self, extension, base):
        """The structures extending base that the extension always brings, in registry order."""
        found = []
        for require in self.extensions[extension].findall("require"):
            # A block that depends on other extensions brings its types only beside them.
            if not for_vulkan(require) or require.get("depends"):
                continue
            for element in require.findall("type"):
                name = self.canonical(element.get("name"))
                if name in self.structs and self.extends(name, base) and name not in found:
                    found.append(name)
        return found

    def promoted_version(self, extension):
        """The core version the extension was promoted into, following promotions between extensions."""
        seen = set()
        while extension in self.extensions and extension not in seen:
            seen.add(extension)
            target = self.extensions[extension].get("promotedto")
            if not target:
                return None
            if VERSION_NAME.match(target):
                return target
            extension = target
        return None


def holder_of_version(version_name):
    match = VERSION_NAME.match(version_name)
    return f"VkPhysicalDeviceVulkan{match.group(1)}{match.group(2)}Features"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--registry", required=True)
    parser.add_argument("--grammar", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    registry = Registry(args.registry)

    # Feature structures: the core one, the VulkanNN ones, and those of usable device extensions.
    extension_structures = {}
    owners = {}
    for extension in sorted(registry.extensions):
        if not registry.usable(extension):
            continue
        structures = registry.structures_of(extension, FEATURES2)
        if structures:
            extension_structures[extension] = structures
        for struct in structures:
            owners.setdefault(struct, []).append(extension)
    holders = sorted(name for name in registry.structs if HOLDER_NAME.match(name))
    feature_structs = sorted(set(owners) | set(holders))

    held_by = {}
    for struct, extensions in owners.items():
        for extension in extensions:
            version = registry.promoted_version(extension)
            if version is None:
                continue
            holder = holder_of_version(version)
            if holder not in registry.structs:
                continue
            members = set(registry.bool_members(struct))
            holder_members = set(registry.bool_members(holder))
            if members <= holder_members:
                held_by[struct] = holder
            elif members & holder_members:
                raise SystemExit(f"{struct} of {extension} is only partly held by {holder}")

    def core_version(struct):
        version = registry.type_versions.get(struct)
        return version_macro(version) if version else "0"

    # SPIR-V capabilities of the grammar, by value; the registry names some by an alias.
    grammar = json.load(open(args.grammar))
    kinds = [kind for kind in grammar["operand_kinds"] if kind["kind"] == "Capability"]
    capability_values = {}
    capability_names = {}
    for enumerant in kinds[0]["enumerants"]:
        value = int(enumerant["value"])
        capability_names.setdefault(value, enumerant["enumerant"])
        for name in [enumerant["enumerant"], *enumerant.get("aliases", [])]:
            capability_values[name] = value

    dependencies = []
    dependency_index = {}

    def dependency_span(names):
        key = tuple(names)
        if not key:
            return "{}"
        if key not in dependency_index:
            dependency_index[key] = len(dependencies)
            for name in key:
                macro = version_macro(name)
                dependencies.append(f"{{{macro}, {{}}}}" if macro else f"{{0, {quoted(name)}}}")
        return f"{{DEPENDENCIES + {dependency_index[key]}, {len(key)}}}"

    def feature_provider(struct, member, conditions):
        return ("Feature", struct, member, tuple(conditions))

    def providers_of(element):
        found = []

        def add(provider):
            if provider not in found:
                found.append(provider)

        for enable in element.findall("enable"):
            if enable.get("version"):
                add(("Version", enable.get("version")))
            elif enable.get("extension"):
                add(("Extension", enable.get("extension")))
            elif enable.get("struct"):
                struct = registry.canonical(enable.get("struct"))
                member = enable.get("feature")
                conditions = enable.get("requires", "").split(",") if enable.get("requires") else []
                add(feature_provider(struct, member, conditions))
                # The same feature, enabled through the other structure that may hold it.
                if struct in held_by and member in registry.bool_members(held_by[struct]):
                    holder = held_by[struct]
                    add(feature_provider(holder, member, [registry.type_versions[holder]]))
                for other, holder in sorted(held_by.items()):
                    if holder == struct and member in registry.bool_members(other):
                        add(feature_provider(other, member, owners[other]))
            elif enable.get("property"):
                conditions = enable.get("requires", "").split(",") if enable.get("requires") else []
                add(("Property", registry.canonical(enable.get("property")), enable.get("member"),
                     enable.get("value"), tuple(conditions)))
            else:
                raise SystemExit(f"unknown enable of {element.get('name')}: {enable.attrib}")
        return found

    providers = []

    def provider_span(found):
        start = len(providers)
        for provider in found:
            kind = provider[0]
            if kind == "Version":
                providers.append(f"{{ProviderKind::Version, {version_macro(provider[1])}, {{}}, {{}}, {{}}, 0, {{}}}}")
            elif kind == "Extension":
                providers.append(f"{{ProviderKind::Extension, 0, {quoted(provider[1])}, {{}}, {{}}, 0, {{}}}}")
            elif kind == "Feature":
                providers.append(f"{{ProviderKind::Feature, 0, {{}}, {quoted(provider[1])}, {quoted(provider[2])}, "
                                 f"0, {dependency_span(provider[3])}}}")
            else:
                bits = "1" if provider[3] == "VK_TRUE" else provider[3]
                providers.append(f"{{ProviderKind::Property, 0, {{}}, {quoted(provider[1])}, {quoted(provider[2])}, "
                                 f"{bits}, {dependency_span(provider[4])}}}")
        return f"{{PROVIDERS + {start}, {len(found)}}}" if found else "{}"

    capability_providers = {}
    property_members = {}
    for element in registry.root.find("spirvcapabilities"):
        value = capability_values.get(element.get("name"))
        if value is None:
            continue  # unknown to this grammar, so no module of it can declare it
        found = capability_providers.setdefault(value, [])
        for provider in providers_of(element):
            if provider not in found:
                found.append(provider)
            if provider[0] == "Property":
                property_members.setdefault(provider[1], set()).add(provider[2])

    capability_rows = []
    for value in sorted(capability_names):
        span = provider_span(capability_providers.get(value, []))
        capability_rows.append(f"{{{value}, {quoted(capability_names[value])}, {span}}}")

    extension_rows = []
    for element in sorted(registry.root.find("spirvextensions"), key=lambda e: e.get("name")):
        extension_rows.append(f"{{{quoted(element.get('name'))}, {provider_span(providers_of(element))}}}")

    out = []
    emit = out.append
    emit("// Generated by tools/gen-vk-registry.py from the Vulkan registry and the SPIR-V grammar. Do not edit.")
    emit("#define VK_ENABLE_BETA_EXTENSIONS")
    emit('#include "vorn-vk-registry.hpp"')
    emit("")
    emit("#include <cstddef>")
    emit("")
    emit("namespace vorn_registry {")
    emit("namespace {")
    emit("")

    emit("constexpr StructureMember FEATURE_MEMBERS[] = {")
    member_spans = {}
    count = 0
    for struct in feature_structs:
        names = registry.bool_members(struct)
        member_spans[struct] = (count, len(names))
        for name in names:
            emit(f"    {{{quoted(name)}, offsetof({struct}, {name})}},")
            count += 1
    core_names = registry.bool_members(CORE_FEATURES)
    member_spans[CORE_FEATURES] = (count, len(core_names))
    for name in core_names:
        emit(f"    {{{quoted(name)}, offsetof({FEATURES2}, features) + offsetof({CORE_FEATURES}, {name})}},")
    emit("};")
    emit("")

    rows = []
    for struct in sorted(feature_structs + [CORE_FEATURES]):
        start, length = member_spans[struct]
        if struct == CORE_FEATURES:
            head = f"{quoted(struct)}, {registry.structure_type(FEATURES2)}, sizeof({FEATURES2}), VK_API_VERSION_1_0"
        else:
            head = f"{quoted(struct)}, {registry.structure_type(struct)}, sizeof({struct}), {core_version(struct)}"
        holder = quoted(held_by[struct]) if struct in held_by else "{}"
        version_features = "true" if struct in holders else "false"
        rows.append(f"    {{{head}, {version_features}, {holder}, {{FEATURE_MEMBERS + {start}, {length}}}}},")
    emit("constexpr FeatureStructure FEATURE_STRUCTURES[] = {")
    out.extend(rows)
    emit("};")
    emit("")

    emit("constexpr std::string_view EXTENSION_STRUCTURE_NAMES[] = {")
    extension_rows_out = []
    count = 0
    for extension, structures in extension_structures.items():
        for struct in structures:
            emit(f"    {quoted(struct)},")
        extension_rows_out.append(
            f"    {{{quoted(extension)}, {{EXTENSION_STRUCTURE_NAMES + {count}, {len(structures)}}}}},")
        count += len(structures)
    emit("};")
    emit("")
    emit("constexpr ExtensionFeatures EXTENSION_FEATURES[] = {")
    out.extend(extension_rows_out)
    emit("};")
    emit("")

    property_rows = []
    emit("constexpr StructureMember PROPERTY_MEMBERS[] = {")
    count = 0
    for struct in sorted(property_members):
        names = sorted(property_members[struct])
        for name in names:
            emit(f"    {{{quoted(name)}, offsetof({struct}, {name})}},")
        version = core_version(struct)
        bringing = [extension for extension in sorted(registry.extensions)
                    if registry.usable(extension) and struct in registry.structures_of(extension, "VkPhysicalDeviceProperties2")]
        if version == "0" and not bringing:
            raise SystemExit(f"nothing brings {struct}")
        property_rows.append(
            f"    {{{quoted(struct)}, {registry.structure_type(struct)}, sizeof({struct}), {version}, "
            f"{dependency_span(bringing)}, {{PROPERTY_MEMBERS + {count}, {len(names)}}}}},")
        count += len(names)
    emit("};")
    emit("")

    emit("constexpr Dependency DEPENDENCIES[] = {")
    for dependency in dependencies:
        emit(f"    {dependency},")
    emit("};")
    emit("")
    emit("constexpr PropertyStructure PROPERTY_STRUCTURES[] = {")
    out.extend(property_rows)
    emit("};")
    emit("")
    emit("constexpr Provider PROVIDERS[] = {")
    for provider in providers:
        emit(f"    {provider},")
    emit("};")
    emit("")
    emit("constexpr SpirvCapability SPIRV_CAPABILITIES[] = {")
    for row in capability_rows:
        emit(f"    {row},")
    emit("};")
    emit("")
    emit("constexpr SpirvExtension SPIRV_EXTENSIONS[] = {")
    for row in extension_rows:
        emit(f"    {row},")
    emit("};")
    emit("")
    emit("}  // namespace")
    emit("")
    emit("std::span<const FeatureStructure> featureStructures() { return FEATURE_STRUCTURES; }")
    emit("std::span<const ExtensionFeatures> extensionFeatures() { return EXTENSION_FEATURES; }")
    emit("std::span<const PropertyStructure> propertyStructures() { return PROPERTY_STRUCTURES; }")
    emit("std::span<const SpirvCapability> spirvCapabilities() { return SPIRV_CAPABILITIES; }")
    emit("std::span<const SpirvExtension> spirvExtensions() { return SPIRV_EXTENSIONS; }")
    emit("")
    emit("}  // namespace vorn_registry")

    with open(args.output, "w") as output:
        output.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
