// The benchmark's baseline: every figure done with the least a runtime can do, in plain Vulkan-Hpp
// and nothing of rizaro. bench/bench.py describes each figure; this program prints them as one line
// "figures: {json}". Every Vulkan object is a vk::raii handle, released by its owner's destructor.
#include <vulkan/vulkan_raii.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time from start to now, in seconds. The steady clock never jumps backwards, so a
// timing cannot come out negative when the system clock is changed.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of reps timed calls of work, in seconds times unit.
template <typename Work>
double medianTime(size_t reps, double unit, Work work) {
    // Every caller passes a count from Options::count, which rejects zero, so times is never empty
    // when it is indexed below.
    std::vector<double> times;
    for (size_t i = 0; i < reps; ++i) {
        const Clock::time_point start = Clock::now();
        work();
        // unit turns seconds into the figure's unit: 1e6 gives microseconds and 1e3 milliseconds.
        times.push_back(secondsSince(start) * unit);
    }
    std::sort(times.begin(), times.end());
    // Sorting and indexing at size/2 gives the middle value. For an even count it gives the upper
    // of the two middle values: the sorted list {1, 2, 3, 4} has size 4, so index 2 yields 3.
    return times[times.size() / 2];
}

// Sizes and counts, named as bench/bench.py passes them: "--name value" pairs.
class Options {
public:
    // Reads argv after the program name as name/value pairs. For example, "--spv a.spv" stores
    // mValues["spv"] = "a.spv". A name lacking the "--" prefix, or a trailing name with no value,
    // throws. A repeated name keeps its last value.
    Options(int argc, char** argv) {
        for (int i = 1; i < argc; i += 2) {
            const std::string name = argv[i];
            // rfind with position 0 tests only whether name starts with "--".
            if (name.rfind("--", 0) != 0 || i + 1 >= argc) throw std::invalid_argument("bad option " + name);
            mValues[name.substr(2)] = argv[i + 1];
        }
    }
    std::string text(const std::string& name) const {
        const auto found = mValues.find(name);
        if (found == mValues.end()) throw std::invalid_argument("missing option --" + name);
        return found->second;
    }
    size_t count(const std::string& name) const {
        // stoull throws std::invalid_argument on text that does not begin with a number. An
        // explicit zero is refused below, so every count this returns is at least 1.
        const size_t value = std::stoull(text(name));
        if (value == 0) throw std::invalid_argument("--" + name + " must be positive");
        return value;
    }

private:
    std::map<std::string, std::string> mValues;
};

// Returns the process's resident set size in bytes, read from Linux procfs. For a line "VmRSS:
// 12345 kB", stoull skips the spaces after the six-character prefix and stops at " kB", giving
// 12345 * 1024 bytes.
size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    throw std::runtime_error("no VmRSS in /proc/self/status");
}

std::vector<uint32_t> readSpirv(const std::string& path) {
    // Opening at the end (ios::ate) makes tellg report the file size. The size is then divided
    // into 4-byte words, and the stream is rewound before the read.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw std::runtime_error("cannot open " + path);
    std::vector<uint32_t> words(static_cast<size_t>(file.tellg()) / 4);
    file.seekg(0);
    file.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    return words;
}

vk::raii::Instance makeInstance(const vk::raii::Context& context) {
    // Requests Vulkan 1.3 with no layers and no instance extensions.
    vk::ApplicationInfo application("rizaro-raw-baseline", 1, nullptr, 0, VK_API_VERSION_1_3);
    return vk::raii::Instance(context, vk::InstanceCreateInfo({}, &application));
}

// Picks the first queue family whose flags include compute; the one queue used for every
// submission comes from it.
uint32_t computeFamily(const vk::raii::PhysicalDevice& physical) {
    const auto families = physical.getQueueFamilyProperties();
    for (uint32_t i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & vk::QueueFlagBits::eCompute) return i;
    }
    throw std::runtime_error("no compute queue");
}

vk::raii::Device makeDevice(const vk::raii::PhysicalDevice& physical, uint32_t family) {
    const float priority = 1.0f;
    vk::DeviceQueueCreateInfo queue({}, family, 1, &priority);
    // Creates a single queue of priority 1.0, with no device extensions or features enabled.
    return vk::raii::Device(physical, vk::DeviceCreateInfo({}, queue));
}

// The members initialise in declaration order, and each initialiser uses the ones above it: the
// device needs physical and family, and the queue needs the device. Reordering these fields would
// hand uninitialised handles to the later initialisers.
struct Gpu {
    vk::raii::Context context;
    vk::raii::Instance instance = makeInstance(context);
    // The first enumerated physical device is used.
    vk::raii::PhysicalDevice physical = std::move(vk::raii::PhysicalDevices(instance).front());
    uint32_t family = computeFamily(physical);
    vk::raii::Device device = makeDevice(physical, family);
    vk::raii::Queue queue = device.getQueue(family, 0);

    // The first memory type with every wanted property; the caller names what it needs.
    uint32_t memoryType(uint32_t allowed, vk::MemoryPropertyFlags wanted) const {
        const auto memory = physical.getMemoryProperties();
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            // Bit i of allowed (the buffer's memoryTypeBits) says that type i may back the buffer.
            // For example, with allowed = 0b0110, only types 1 and 2 are checked for all the
            // wanted flags.
            if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
        }
        throw std::runtime_error("no memory type with the wanted properties");
    }
};

// A buffer bound to its own memory, mapped for its whole life when that memory is host-visible.
struct Allocation {
    vk::raii::Buffer buffer;
    vk::raii::DeviceMemory memory;
    std::byte* mapped = nullptr;

    // One usage mask serves every role a buffer plays here: shader storage, a copy source or
    // destination, and a fillBuffer target. The memory member must stay declared after buffer,
    // because allocationInfo reads the buffer's requirements.
    Allocation(const Gpu& gpu, vk::DeviceSize size, vk::MemoryPropertyFlags properties)
        : buffer(gpu.device, vk::BufferCreateInfo({}, size,
                                                  vk::BufferUsageFlagBits::eStorageBuffer |
                                                      vk::BufferUsageFlagBits::eTransferSrc |
                                                      vk::BufferUsageFlagBits::eTransferDst)),
          memory(gpu.device, allocationInfo(gpu, buffer, properties)) {
        buffer.bindMemory(*memory, 0);
        if (properties & vk::MemoryPropertyFlagBits::eHostVisible) {
            // The mapping covers the whole allocation and is never unmapped explicitly. Freeing
            // the memory in the destructor ends it.
            mapped = static_cast<std::byte*>(memory.mapMemory(0, VK_WHOLE_SIZE));
        }
    }

private:
    static vk::MemoryAllocateInfo allocationInfo(const Gpu& gpu, const vk::raii::Buffer& buffer,
                                                 vk::MemoryPropertyFlags properties) {
        const vk::MemoryRequirements needs = buffer.getMemoryRequirements();
        // needs.size may be larger than the size requested for the buffer. The allocation follows
        // the driver's figure.
        return {needs.size, gpu.memoryType(needs.memoryTypeBits, properties)};
    }
};

// Host-coherent memory lets plain memcpy writes become visible to the device without flush calls.
constexpr auto HOST_MEMORY = vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent;
constexpr auto DEVICE_MEMORY = vk::MemoryPropertyFlagBits::eDeviceLocal;

// Workgroups per row of a dispatch; bench/bench.py uses the same.
constexpr uint32_t ROW_GROUPS = 1024;

// Must match the push-constant range declared in layoutInfo, which is sizeof(SaxpyPush), and the
// layout the shader reads.
struct SaxpyPush {
    float a;
    uint32_t n;
};

// The one compute pipeline: saxpy over two storage buffers, (a, n) as push constants.
struct Saxpy {
    // Declaration order is construction order: layoutInfo reads setLayout, and the pipeline needs
    // both module and layout.
    vk::raii::ShaderModule module;
    vk::raii::DescriptorSetLayout setLayout;
    vk::raii::PipelineLayout layout;
    vk::raii::Pipeline pipeline;
    vk::raii::DescriptorPool pool;

    Saxpy(const Gpu& gpu, const std::vector<uint32_t>& spirv)
        : module(gpu.device, vk::ShaderModuleCreateInfo({}, spirv)),
          setLayout(gpu.device, setLayoutInfo()),
          layout(gpu.device, layoutInfo()),
          pipeline(gpu.device, nullptr,
                   vk::ComputePipelineCreateInfo(
                       {}, vk::PipelineShaderStageCreateInfo({}, vk::ShaderStageFlagBits::eCompute, *module, "main"),
                       *layout)),
          pool(gpu.device, poolInfo()) {}

    vk::raii::DescriptorSet bind(const Gpu& gpu, const Allocation& x, const Allocation& y) const {
        // Allocates one set from the pool, which holds at most 2 sets and 4 storage descriptors.
        // Because the pool is created with eFreeDescriptorSet, the returned raii set hands itself
        // back when destroyed. This lets saxpyMilliseconds bind a second set beside mSmallSet.
        vk::raii::DescriptorSets sets(gpu.device, vk::DescriptorSetAllocateInfo(*pool, *setLayout));
        vk::raii::DescriptorSet set = std::move(sets.front());
        const vk::DescriptorBufferInfo xInfo(*x.buffer, 0, VK_WHOLE_SIZE);
        const vk::DescriptorBufferInfo yInfo(*y.buffer, 0, VK_WHOLE_SIZE);
        // Binding 0 takes x and binding 1 takes y, each over its whole buffer, matching
        // setLayoutInfo.
        const std::array writes{
            vk::WriteDescriptorSet(*set, 0, 0, vk::DescriptorType::eStorageBuffer, {}, xInfo),
            vk::WriteDescriptorSet(*set, 1, 0, vk::DescriptorType::eStorageBuffer, {}, yInfo)};
        gpu.device.updateDescriptorSets(writes, {});
        return set;
    }

    // Records one dispatch, ordered after every earlier dispatch on the queue (they all write y).
    void record(const vk::raii::CommandBuffer& commands, const vk::raii::DescriptorSet& set, uint32_t n) const {
        // A one-time-submit recording. The buffer must be back in its initial state first, which
        // Slot::settle ensures by resetting the slot's pool.
        commands.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        // Makes shader writes from commands earlier in submission order available to this
        // dispatch's shader reads and writes.
        const vk::MemoryBarrier earlierWrites(vk::AccessFlagBits::eShaderWrite,
                                              vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite);
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader, vk::PipelineStageFlagBits::eComputeShader,
                                 {}, earlierWrites, {}, {});
        commands.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *layout, 0, *set, {});
        // The scale a is fixed at 2.5 for every dispatch.
        commands.pushConstants<SaxpyPush>(*layout, vk::ShaderStageFlagBits::eCompute, 0, SaxpyPush{2.5f, n});
        // One workgroup per 64 elements, rounded up, laid out in rows of at most ROW_GROUPS
        // groups. For n = 1,000,000: groups = 15625, columns = 1024, and rows = (15625 + 1023) /
        // 1024 = 16. For n = 64, it is a single group.
        const uint32_t groups = (n + 63) / 64;
        const uint32_t columns = std::min(groups, ROW_GROUPS);
        commands.dispatch(columns, (groups + columns - 1) / columns, 1);
        commands.end();
    }

private:
    static vk::DescriptorSetLayoutCreateInfo setLayoutInfo() {
        // The create info keeps only a pointer to these bindings. Making them static keeps that
        // pointer valid after the function returns; the same holds for push and sizes below.
        static const std::array bindings{
            vk::DescriptorSetLayoutBinding(0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute),
            vk::DescriptorSetLayoutBinding(1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute)};
        return vk::DescriptorSetLayoutCreateInfo({}, bindings);
    }
    // Not static, unlike its neighbours, because it reads setLayout, which must already be
    // constructed.
    vk::PipelineLayoutCreateInfo layoutInfo() const {
        static const vk::PushConstantRange push(vk::ShaderStageFlagBits::eCompute, 0, sizeof(SaxpyPush));
        return vk::PipelineLayoutCreateInfo({}, *setLayout, push);
    }
    static vk::DescriptorPoolCreateInfo poolInfo() {
        static const vk::DescriptorPoolSize sizes(vk::DescriptorType::eStorageBuffer, 4);
        // Permits 2 sets at once, and sets may be freed individually.
        return vk::DescriptorPoolCreateInfo(vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, 2, sizes);
    }
};

// The specialization data of every pipeline made of bench/specialized.comp: workgroup width, tile, scale.
struct Specialization {
    // Its layout is read through offsetof by the specialization map entries for constant IDs 0, 1
    // and 2.
    uint32_t width;
    uint32_t tile;
    float scale;
};

// A module loaded once and the pipeline cache that has seen its pipeline; each create() makes what a
// runtime must make for a pipeline of it (set layout, pipeline layout, pipeline) and destroys it again.
struct SpecializedPipelines {
    vk::raii::ShaderModule module;
    vk::raii::PipelineCache cache;

    SpecializedPipelines(const Gpu& gpu, const std::vector<uint32_t>& spirv)
        : module(gpu.device, vk::ShaderModuleCreateInfo({}, spirv)),
          cache(gpu.device, vk::PipelineCacheCreateInfo()) {}

    // Every object made here is a local raii handle destroyed on return. A timed call therefore
    // covers the full creation and destruction of a set layout, a pipeline layout and a pipeline.
    // The shared cache lets repeated creations reuse earlier work.
    void create(const Gpu& gpu) const {
        static const vk::DescriptorSetLayoutBinding binding(0, vk::DescriptorType::eStorageBuffer, 1,
                                                            vk::ShaderStageFlagBits::eCompute);
        static const std::array entries{
            vk::SpecializationMapEntry(0, offsetof(Specialization, width), sizeof(uint32_t)),
            vk::SpecializationMapEntry(1, offsetof(Specialization, tile), sizeof(uint32_t)),
            vk::SpecializationMapEntry(2, offsetof(Specialization, scale), sizeof(float))};
        static const Specialization data{64, 64, 2.0f};
        // Points at the static data, which outlives the pipeline creation that reads it.
        const vk::SpecializationInfo specialization(static_cast<uint32_t>(entries.size()), entries.data(), sizeof(data),
                                                    &data);
        const vk::raii::DescriptorSetLayout setLayout(gpu.device, vk::DescriptorSetLayoutCreateInfo({}, binding));
        const vk::raii::PipelineLayout layout(gpu.device, vk::PipelineLayoutCreateInfo({}, *setLayout));
        const vk::raii::Pipeline pipeline(
            gpu.device, cache,
            vk::ComputePipelineCreateInfo(
                {},
                vk::PipelineShaderStageCreateInfo({}, vk::ShaderStageFlagBits::eCompute, *module, "main",
                                                  &specialization),
                *layout));
    }
};

// One command buffer with its own pool and fence; a ring of them keeps several submissions in flight.
struct Slot {
    // Each slot owns its pool, so resetting the pool resets exactly this one command buffer. The
    // pool must stay declared before commands.
    vk::raii::CommandPool pool;
    vk::raii::CommandBuffer commands;
    vk::raii::Fence fence;
    // True from submit until settle. It makes settle skip the wait on a fence that has never been
    // submitted.
    bool pending = false;

    explicit Slot(const Gpu& gpu)
        : pool(gpu.device, vk::CommandPoolCreateInfo({}, gpu.family)),
          commands(std::move(vk::raii::CommandBuffers(
                                  gpu.device, vk::CommandBufferAllocateInfo(*pool, vk::CommandBufferLevel::ePrimary, 1))
                                  .front())),
          fence(gpu.device, vk::FenceCreateInfo()) {}

    // Waits for the slot's last submission and makes it ready to record again.
    void settle(const Gpu& gpu) {
        if (!pending) return;
        // Waits for as long as needed; any result other than success is turned into an exception.
        if (gpu.device.waitForFences(*fence, VK_TRUE, UINT64_MAX) != vk::Result::eSuccess) {
            throw std::runtime_error("fence wait failed");
        }
        // The fence must be unsignalled again before it goes to the next submit, and the pool
        // reset lets the command buffer be re-recorded.
        gpu.device.resetFences(*fence);
        pool.reset();
        pending = false;
    }

    void submit(const Gpu& gpu) {
        // No semaphores are used: the fence alone marks completion, and settle waits on it.
        gpu.queue.submit(vk::SubmitInfo({}, {}, *commands), *fence);
        pending = true;
    }
};

class Baseline {
public:
    // mOptions is a reference, so the Options passed in must outlive the Baseline. Members are
    // built in declaration order, and mSmallSet needs mSaxpy and both small buffers before it.
    explicit Baseline(const Options& options)
        : mOptions(options), mSaxpy(mGpu, readSpirv(options.text("spv"))) {
        for (size_t i = 0; i < RING_SIZE; ++i) mRing.emplace_back(mGpu);
    }

    double pipelineCreationMicroseconds() {
        // The shader module and pipeline cache exist only for this figure.
        const SpecializedPipelines pipelines(mGpu, readSpirv(mOptions.text("specialized-spv")));
        // These untimed creations fill the cache before the timed ones start.
        for (size_t i = 0; i < PIPELINE_WARMUP; ++i) pipelines.create(mGpu);
        return medianTime(mOptions.count("pipelines"), 1e6, [&] { pipelines.create(mGpu); });
    }

    double uploadGigabytesPerSecond() {
        // Shifting by 20 converts MiB to bytes; for example, 256 gives 268435456.
        const size_t bytes = mOptions.count("transfer-mib") << 20;
        const std::vector<std::byte> x(bytes, std::byte{1}), y(bytes, std::byte{2});
        Allocation xMemory(mGpu, bytes, HOST_MEMORY), yMemory(mGpu, bytes, HOST_MEMORY);
        // The rate counts both buffers, 2 * bytes, per round of copies.
        return bestRate(2 * bytes, [&] {
            std::memcpy(xMemory.mapped, x.data(), bytes);
            std::memcpy(yMemory.mapped, y.data(), bytes);
        });
    }

    double downloadGigabytesPerSecond() {
        const size_t bytes = mOptions.count("transfer-mib") << 20;
        std::vector<std::byte> out(bytes, std::byte{0});
        Allocation memory(mGpu, bytes, HOST_MEMORY);
        // Writes the mapped memory once, so the timed copies read initialised bytes.
        std::memset(memory.mapped, 3, bytes);
        return bestRate(bytes, [&] { std::memcpy(out.data(), memory.mapped, bytes); });
    }

    double pipelinedMicrosecondsPerCall() {
        const size_t calls = mOptions.count("dispatches");
        const Clock::time_point start = Clock::now();
        // Passing calls as syncEvery means the full wait happens only after the last dispatch. The
        // figure is the total time divided by the number of calls.
        dispatchThroughRing(calls, calls);
        return secondsSince(start) * 1e6 / static_cast<double>(calls);
    }

    double roundTripMicroseconds() {
        // Uses only slot 0, so each repetition is one record, submit and wait on the small
        // 64-float buffers.
        Slot& slot = mRing.front();
        return medianTime(mOptions.count("round-trips"), 1e6, [&] {
            mSaxpy.record(slot.commands, mSmallSet, SMALL_FLOATS);
            slot.submit(mGpu);
            slot.settle(mGpu);
        });
    }

    double saxpyMilliseconds() {
        const uint32_t n = static_cast<uint32_t>(mOptions.count("saxpy-floats"));
        Allocation x(mGpu, n * sizeof(float), DEVICE_MEMORY), y(mGpu, n * sizeof(float), DEVICE_MEMORY);
        const vk::raii::DescriptorSet set = mSaxpy.bind(mGpu, x, y);
        Slot& slot = mRing.front();
        // Fills x and y with 1.0f before timing, so the timed dispatches read defined values.
        fillWithOnes(slot, {&x, &y});
        return medianTime(mOptions.count("saxpy-reps"), 1e3, [&] {
            mSaxpy.record(slot.commands, set, n);
            slot.submit(mGpu);
            slot.settle(mGpu);
        });
    }

    double smallUploadMicroseconds() {
        // Each repetition writes the staging memory from the host, copies it on the device into
        // device-local memory, and waits for the copy to finish.
        const size_t bytes = mOptions.count("small-bytes");
        const std::vector<std::byte> host(bytes, std::byte{4});
        Allocation staging(mGpu, bytes, HOST_MEMORY), target(mGpu, bytes, DEVICE_MEMORY);
        Slot& slot = mRing.front();
        return medianTime(mOptions.count("small-reps"), 1e6, [&] {
            std::memcpy(staging.mapped, host.data(), bytes);
            slot.commands.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
            slot.commands.copyBuffer(*staging.buffer, *target.buffer, vk::BufferCopy(0, 0, bytes));
            slot.commands.end();
            slot.submit(mGpu);
            slot.settle(mGpu);
        });
    }

    double residentGrowthMebibytes() {
        // The warm-up dispatches run before the first reading. Growth is then measured across the
        // second batch only; the result can be negative.
        dispatchThroughRing(mOptions.count("memory-warmup"), SYNC_EVERY);
        const size_t before = residentBytes();
        dispatchThroughRing(mOptions.count("memory-dispatches"), SYNC_EVERY);
        return (static_cast<double>(residentBytes()) - static_cast<double>(before)) / (1 << 20);
    }

private:
    static constexpr size_t RING_SIZE = 64;
    static constexpr size_t SYNC_EVERY = 64;
    static constexpr uint32_t SMALL_FLOATS = 64;
    static constexpr size_t PIPELINE_WARMUP = 4;  // as in bench/bench.py

    template <typename Copy>
    double bestRate(size_t bytes, Copy copy) const {
        double best = 0;
        for (size_t i = 0; i < mOptions.count("transfer-reps"); ++i) {
            const Clock::time_point start = Clock::now();
            copy();
            best = std::max(best, static_cast<double>(bytes) / secondsSince(start) / 1e9);
        }
        return best;
    }

    // One-workgroup dispatches, each recorded into the next slot of the ring; everything is waited
    // for after every `syncEvery` calls and at the end.
    void dispatchThroughRing(size_t calls, size_t syncEvery) {
        // Slot i % 64 is reused every 64 calls, and settle waits for its previous submission
        // first, so at most RING_SIZE submissions are ever in flight. With calls = 130 and
        // syncEvery = 64, every slot is waited for after calls 64, 128 and 130.
        for (size_t i = 0; i < calls; ++i) {
            Slot& slot = mRing[i % RING_SIZE];
            slot.settle(mGpu);
            mSaxpy.record(slot.commands, mSmallSet, SMALL_FLOATS);
            slot.submit(mGpu);
            if ((i + 1) % syncEvery == 0 || i + 1 == calls) {
                for (Slot& each : mRing) each.settle(mGpu);
            }
        }
    }

    void fillWithOnes(Slot& slot, std::initializer_list<const Allocation*> targets) {
        constexpr uint32_t ONE = 0x3f800000;  // 1.0f
        slot.commands.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        // With VK_WHOLE_SIZE, each buffer is filled from offset 0 to its end, 32 bits at a time.
        for (const Allocation* target : targets) slot.commands.fillBuffer(*target->buffer, 0, VK_WHOLE_SIZE, ONE);
        // Orders the transfer writes before later compute shader reads and writes of x and y.
        const vk::MemoryBarrier filled(vk::AccessFlagBits::eTransferWrite,
                                       vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite);
        slot.commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eComputeShader,
                                      {}, filled, {}, {});
        slot.commands.end();
        slot.submit(mGpu);
        slot.settle(mGpu);
    }

    // Declaration order decides construction order: mGpu before everything that uses the device,
    // and mRing last.
    const Options& mOptions;
    Gpu mGpu;
    Saxpy mSaxpy;
    Allocation mSmallX{mGpu, SMALL_FLOATS * sizeof(float), DEVICE_MEMORY};
    Allocation mSmallY{mGpu, SMALL_FLOATS * sizeof(float), DEVICE_MEMORY};
    vk::raii::DescriptorSet mSmallSet = mSaxpy.bind(mGpu, mSmallX, mSmallY);
    std::vector<Slot> mRing;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options(argc, argv);
        Baseline baseline(options);
        std::ostringstream figures;
        // Pipelines first, before the large transfers leave the heap in a state that slows every creation.
        figures << "{\"pipeline_us\": " << baseline.pipelineCreationMicroseconds()
                << ", \"upload_gbps\": " << baseline.uploadGigabytesPerSecond()
                << ", \"download_gbps\": " << baseline.downloadGigabytesPerSecond()
                << ", \"pipelined_us\": " << baseline.pipelinedMicrosecondsPerCall()
                << ", \"round_trip_us\": " << baseline.roundTripMicroseconds()
                << ", \"saxpy_ms\": " << baseline.saxpyMilliseconds()
                << ", \"small_upload_us\": " << baseline.smallUploadMicroseconds()
                << ", \"resident_growth_mib\": " << baseline.residentGrowthMebibytes() << "}";
        std::cout << "figures: " << figures.str() << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "raw-vulkan: " << error.what() << std::endl;
        return 1;
    }
}
