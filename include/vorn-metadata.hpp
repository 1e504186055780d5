// The capability record of one device: which data types its shaders may use, its subgroup and
// cooperative-matrix facts, its memory behaviour and limits. Plain values only; device profiling
// fills it once and every field has a defined value from construction on.
#pragma once

#include <vulkan/vulkan.hpp>

#include <cstdint>

namespace vorn {

struct CompilerSupport {
    bool clspv{};
    bool glsl{};
    bool dxc{};
};

struct DeviceMetadata {
    bool void_ = true;

    bool char_ = false;
    bool uchar_ = false;
    bool short_ = true;
    bool ushort_ = true;
    bool int_ = true;
    bool uint_ = true;
    bool long_ = false;
    bool ulong_ = false;

    bool fp8e4m3_ = false;
    bool fp8e5m2_ = false;
    bool half_ = false;
    bool float_ = true;
    bool double_ = false;
    bool bf16_ = false;

    uint32_t numShaderCores = 0;
    bool coopmat = false;
    uint32_t coopmatM = 0;
    uint32_t coopmatN = 0;
    uint32_t coopmatK = 0;

    bool integerDotProduct = false;
    bool subgroupSizeControl = false;
    uint32_t subgroupSize = 0;
    uint32_t minSubgroupSize = 0;
    uint32_t maxSubgroupSize = 0;
    bool subgroupRequireFullSupport = false;

    bool bda = false;

    uint32_t vendorID{};
    vk::DriverId driverID{};

    uint64_t maxMemoryAllocationSize = 0;
    bool preferHostMemory = false;
    bool unifiedMemory = false;
    bool canTrackUsedMemory = false;

    bool singleQueue = true;

    CompilerSupport compilers{};
};

}  // namespace vorn
