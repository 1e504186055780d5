#version 450
// A kernel shaped by three specialization constants: its workgroup width, the shared tile it reads
// through and a scale. The benchmark only creates pipelines of it; it is never dispatched.
layout(local_size_x_id = 0) in;
layout(constant_id = 1) const uint TILE = 64;
layout(constant_id = 2) const float SCALE = 1.0;
layout(set = 0, binding = 0) buffer Data { float data[]; };
shared float tile[TILE];

void main() {
    uint i = gl_GlobalInvocationID.x;
    uint slot = gl_LocalInvocationID.x % TILE;
    tile[slot] = data[i];
    barrier();
    data[i] = SCALE * tile[(slot + 1) % min(TILE, gl_WorkGroupSize.x)];
}
