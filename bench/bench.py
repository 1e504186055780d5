"""rizaro beside raw Vulkan: the same figures, measured alternately in fresh processes.

Run it with `tools/dev bench` (it builds what it needs). Each round runs the raw Vulkan baseline
(bench/raw-vulkan.cpp) and then this script's rizaro side, each in its own process, with no
validation layer. Both load one SPIR-V module (bench/saxpy.comp, y = a * x + y, 64 invocations per
workgroup, workgroups in rows of 1,024) for every figure but pipeline creation, which loads
bench/specialized.comp (one storage buffer; workgroup width, shared tile length and a scale as
specialization constants 0 to 2). The baseline does the least a runtime can do for each figure:

  upload      rizaro: copy_in of two device buffers of --transfer-mib each, GB/s of both; lavapipe's
              device memory is host-visible, so each is one memcpy into the buffer's mapping.
              raw: memcpy into two persistently mapped host-visible coherent buffers; nothing else.
  download    rizaro: copy_out of one device buffer of --transfer-mib into a NumPy array, GB/s; one
              memcpy out of the buffer's mapping (the memory is host-cached).
              raw: memcpy from one persistently mapped host-visible coherent buffer.
  memcpy      the physical limit of a transfer: in the rizaro process, a NumPy copy (memcpy) of the
              same --transfer-mib between the very host arrays copy_in reads and copy_out fills,
              GB/s. The copy_in and copy_out rows against it take their figures from that process.
  pipelined   rizaro: --dispatches calls of Pipeline.dispatch of one workgroup, one sync at the end;
              microseconds per call. raw: each call records a barrier (after the earlier dispatches,
              which write the same buffer), the pipeline, a descriptor set made once, push constants
              and the dispatch into the next command buffer of a ring of 64 (own pool and fence each;
              a slot is waited for and its pool reset before reuse) and submits it; all waited at the end.
  round trip  rizaro: one dispatch of one workgroup and a sync, microseconds.
              raw: record as above into a reused command buffer, submit with a fence, wait, reset.
  saxpy       rizaro: one dispatch and sync of saxpy over --saxpy-floats floats in device buffers, ms.
              raw: the same record, submit and wait over device-local buffers.
  4 KiB upload rizaro: copy_in of --small-bytes into a device buffer, microseconds.
              raw: memcpy into persistently mapped staging memory, record one copy into a reused
              command buffer, submit with a fence and wait: one submit-and-wait.
  4 KiB against a round trip: copy_in and copy_out of --small-bytes against rizaro's own one
              dispatch round trip (the figure above) in the same process.
  pipeline    rizaro: create_pipeline of the specialized module, loaded once, with the same 12 bytes of
              specialization data (64, 64, 2.0) every time, the Pipeline dropped within the timed
              call; microseconds per call. raw: with the shader module made once and a pipeline
              cache that has seen this pipeline, a descriptor set layout, a pipeline layout and
              vkCreateComputePipelines with the same data, all destroyed again. Each side first
              creates four pipelines untimed, which warms its pipeline cache. This figure is taken
              first in each process: after the 64 MiB transfers, every creation on either side is
              slower by several times, and by a different amount on each.
  memory      resident memory growth over --memory-dispatches one-workgroup dispatches with a sync
              every 64, after --memory-warmup of the same, MiB (VmRSS). Goal: flat.

rizaro's waits (sync, each chunk of a transfer, the one-shot copy) poll their fences for up to 200 us
before the thread sleeps while their recent waits came back within that time; the baseline's
vkWaitForFences sleeps at once.

Transfers take the best of --transfer-reps repetitions; every other time is the median of its
repetitions. Ratios are rizaro / baseline: below 1 is slower for GB/s, above 1 is slower for times.
With several rounds, the last table gives for each figure the median over the rounds of each side
and of the ratio.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

FULL = {"transfer-mib": 64, "transfer-reps": 5, "dispatches": 2000, "round-trips": 2000, "saxpy-floats": 16 << 20,
        "saxpy-reps": 5, "small-bytes": 4096, "small-reps": 500, "memory-dispatches": 100_000,
        "memory-warmup": 10_000, "pipelines": 500}
QUICK = {"transfer-mib": 1, "transfer-reps": 2, "dispatches": 64, "round-trips": 5, "saxpy-floats": 1 << 16,
         "saxpy-reps": 2, "small-bytes": 4096, "small-reps": 5, "memory-dispatches": 256, "memory-warmup": 64,
         "pipelines": 5}
SYNC_EVERY = 64
SMALL_FLOATS = 64
PIPELINE_WARMUP = 4  # untimed creations first, as in raw-vulkan.cpp
SPECIALIZATION = (64, 64, 2.0)  # workgroup width, tile length, scale; as in raw-vulkan.cpp
ROW_GROUPS = 1024  # workgroups per row of a dispatch, as in raw-vulkan.cpp


def workgroups(n):
    groups = (n + 63) // 64
    columns = min(groups, ROW_GROUPS)
    return [columns, (groups + columns - 1) // columns]

# (rizaro's key, the baseline: (side, key), figure, unit, goal for the ratio)
FIGURES = [
    ("upload_gbps", ("raw", "upload_gbps"), "upload 2 x {transfer-mib} MiB (copy_in)", "GB/s", ">= 0.5x"),
    ("download_gbps", ("raw", "download_gbps"), "download {transfer-mib} MiB (copy_out)", "GB/s", ">= 0.5x"),
    ("upload_one_gbps", ("rizaro", "memcpy_gbps"), "copy_in {transfer-mib} MiB vs memcpy in-process", "GB/s",
     ">= 0.8x"),
    ("download_gbps", ("rizaro", "memcpy_gbps"), "copy_out {transfer-mib} MiB vs memcpy in-process", "GB/s",
     ">= 0.5x"),
    ("pipelined_us", ("raw", "pipelined_us"), "{dispatches} dispatches, one sync, per call", "us", "<= 1.10x"),
    ("round_trip_us", ("raw", "round_trip_us"), "one dispatch, submit and wait", "us", "<= 1.05x"),
    ("saxpy_ms", ("raw", "saxpy_ms"), "saxpy over {saxpy-floats} floats", "ms", ""),
    ("small_upload_us", ("raw", "small_upload_us"), "{small-bytes} B copy_in vs one submit-and-wait", "us",
     "<= 1.5x"),
    ("small_upload_us", ("rizaro", "round_trip_us"), "{small-bytes} B copy_in vs one dispatch round trip", "us",
     "<= 0.1x"),
    ("small_download_us", ("rizaro", "round_trip_us"), "{small-bytes} B copy_out vs one dispatch round trip",
     "us", "<= 0.1x"),
    ("pipeline_us", ("raw", "pipeline_us"), "create_pipeline, 3 specialization constants", "us", "<= 1.2x"),
    ("resident_growth_mib", ("raw", "resident_growth_mib"), "resident growth, {memory-dispatches} dispatches",
     "MiB", "flat"),
]


def resident_bytes():
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def elapsed(start):
    return time.perf_counter() - start


def median_time(reps, unit, work):
    """The median of reps timed calls of work, in seconds times unit."""
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        work()
        times.append(elapsed(start) * unit)
    return statistics.median(times)


def best_rate(reps, nbytes, work):
    """The best of reps timed calls of work that each move nbytes, in GB/s."""
    best = 0.0
    for _ in range(reps):
        start = time.perf_counter()
        work()
        best = max(best, nbytes / elapsed(start) / 1e9)
    return best


def measure_rizaro(sizes, spv, specialized_spv):
    import numpy as np

    import rizaro

    instance = rizaro.Instance()
    device = instance.create_device(0)
    shader = device.load_shader_from_path(str(spv))

    def saxpy_pipeline(n):
        return device.create_pipeline(shader, "main", push_constants=np.array([2.5], np.float32).tobytes()
                                      + np.array([n], np.uint32).tobytes())

    figures = {}
    # Pipelines first, as in raw-vulkan.cpp: after the large transfers every creation is slower.
    specialized = device.load_shader_from_path(str(specialized_spv))
    width, tile, scale = SPECIALIZATION
    spec_constants = np.array([width, tile], np.uint32).tobytes() + np.array([scale], np.float32).tobytes()

    def create_pipeline():
        device.create_pipeline(specialized, "main", spec_constants=spec_constants)

    for _ in range(PIPELINE_WARMUP):
        create_pipeline()
    figures["pipeline_us"] = median_time(sizes["pipelines"], 1e6, create_pipeline)

    nbytes = sizes["transfer-mib"] << 20
    x, y = np.full(nbytes, 1, np.uint8), np.full(nbytes, 2, np.uint8)
    x_buffer, y_buffer = device.allocate_buffer(nbytes), device.allocate_buffer(nbytes)

    def upload():
        x_buffer.copy_in(x)
        y_buffer.copy_in(y)

    figures["upload_gbps"] = best_rate(sizes["transfer-reps"], 2 * nbytes, upload)
    out = np.zeros(nbytes, np.uint8)
    # Each copy between the same two host arrays as the transfers, so that neither side pays for
    # touching fresh pages the other does not.
    figures["memcpy_gbps"] = best_rate(sizes["transfer-reps"], nbytes, lambda: np.copyto(out, x))
    figures["upload_one_gbps"] = best_rate(sizes["transfer-reps"], nbytes, lambda: x_buffer.copy_in(x))
    figures["download_gbps"] = best_rate(sizes["transfer-reps"], nbytes, lambda: x_buffer.copy_out(out))
    # Device buffers live until deallocated, as the baseline's leave with their scope.
    for buffer in (x_buffer, y_buffer):
        device.deallocate_buffer(buffer)
    del x, y, out

    small = saxpy_pipeline(SMALL_FLOATS)
    small_buffers = [device.allocate_buffer(SMALL_FLOATS * 4) for _ in range(2)]

    small_groups = workgroups(SMALL_FLOATS)

    def dispatch_small(calls, sync_every):
        for i in range(calls):
            small.dispatch(small_groups, small_buffers)
            if (i + 1) % sync_every == 0:
                device.sync()
        device.sync()

    start = time.perf_counter()
    dispatch_small(sizes["dispatches"], sizes["dispatches"])
    figures["pipelined_us"] = elapsed(start) * 1e6 / sizes["dispatches"]

    def round_trip(pipeline, groups, buffers):
        pipeline.dispatch(groups, buffers)
        device.sync()

    figures["round_trip_us"] = median_time(sizes["round-trips"], 1e6,
                                           lambda: round_trip(small, small_groups, small_buffers))

    n = sizes["saxpy-floats"]
    saxpy = saxpy_pipeline(n)
    ones = np.ones(n, np.float32)
    saxpy_buffers = [device.allocate_buffer(n * 4) for _ in range(2)]
    for buffer in saxpy_buffers:
        buffer.copy_in(ones)
    saxpy_groups = workgroups(n)
    figures["saxpy_ms"] = median_time(sizes["saxpy-reps"], 1e3, lambda: round_trip(saxpy, saxpy_groups, saxpy_buffers))
    for buffer in saxpy_buffers:
        device.deallocate_buffer(buffer)

    host = np.full(sizes["small-bytes"], 4, np.uint8)
    target = device.allocate_buffer(sizes["small-bytes"])
    figures["small_upload_us"] = median_time(sizes["small-reps"], 1e6, lambda: target.copy_in(host))
    figures["small_download_us"] = median_time(sizes["small-reps"], 1e6, lambda: target.copy_out(host))

    dispatch_small(sizes["memory-warmup"], SYNC_EVERY)
    before = resident_bytes()
    dispatch_small(sizes["memory-dispatches"], SYNC_EVERY)
    figures["resident_growth_mib"] = (resident_bytes() - before) / (1 << 20)
    return figures


def figures_of(command):
    """Runs one side in a fresh process without any validation layer and returns its figures."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VK_INSTANCE_LAYERS", "VK_LOADER_LAYERS"))}
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, text=True, check=True)
    for line in result.stdout.splitlines():
        if line.startswith("figures: "):
            return json.loads(line.removeprefix("figures: "))
    raise RuntimeError(f"{command[0]} printed no figures")


def format_value(value):
    return f"{value:.{3 if value < 10 else 1}f}"


def print_table(sizes, rounds):
    """One row per figure: the baseline, rizaro and their ratio, each the median over the rounds."""
    print("| figure | unit | baseline | rizaro | ratio | goal |")
    print("|---|---|---|---|---|---|")
    for key, (side, base_key), name, unit, goal in FIGURES:
        base = [(r if side == "raw" else o)[base_key] for r, o in rounds]
        ours = [o[key] for _, o in rounds]
        if key == "resident_growth_mib":
            ratio = "-"
        else:
            ratio = format_value(statistics.median(o / b for b, o in zip(base, ours))) + "x"
        baseline = ("raw: " if side == "raw" else "rizaro: ") + format_value(statistics.median(base))
        print(f"| {name.format(**sizes)} | {unit} | {baseline} | {format_value(statistics.median(ours))} | "
              f"{ratio} | {goal} |")
    sys.stdout.flush()


def option_name(name):
    return "--" + name


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--raw", required=True, help="the raw Vulkan baseline program")
    parser.add_argument("--spv", required=True, help="the saxpy SPIR-V both sides load")
    parser.add_argument("--specialized-spv", help="the specialized SPIR-V both sides load (default: beside --spv)")
    parser.add_argument("--quick", action="store_true", help="tiny sizes and one round: checks that it runs")
    parser.add_argument("--rounds", type=int, help="alternating rounds (default 3, 1 with --quick)")
    parser.add_argument("--rizaro-side", action="store_true", help=argparse.SUPPRESS)
    for name in FULL:
        parser.add_argument(option_name(name), type=int, dest=name, metavar="N")
    args = parser.parse_args()
    sizes = dict(QUICK if args.quick else FULL)
    sizes.update({name: getattr(args, name) for name in FULL if getattr(args, name) is not None})
    if any(value <= 0 for value in sizes.values()):
        parser.error("sizes and counts must be positive")

    specialized_spv = args.specialized_spv or str(pathlib.Path(args.spv).with_name("specialized.spv"))

    if args.rizaro_side:
        print("figures: " + json.dumps(measure_rizaro(sizes, args.spv, specialized_spv)))
        return

    rounds = args.rounds or (1 if args.quick else 3)
    passed = [item for name, value in sizes.items() for item in (option_name(name), str(value))]
    passed += ["--specialized-spv", specialized_spv]
    results = []
    for index in range(rounds):
        raw = figures_of([args.raw, "--spv", args.spv, *passed])
        ours = figures_of([sys.executable, __file__, "--raw", args.raw, "--spv", args.spv, "--rizaro-side", *passed])
        results.append((raw, ours))
        print(f"round {index + 1} of {rounds}")
        print_table(sizes, [(raw, ours)])
        print()
    if rounds > 1:
        print(f"all {rounds} rounds (medians)")
        print_table(sizes, results)


if __name__ == "__main__":
    main()
