#version 450
// y = a * x + y: the one kernel every compute figure of the benchmark dispatches.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer X { float x[]; };
layout(set = 0, binding = 1) buffer Y { float y[]; };
layout(push_constant) uniform Params { float a; uint n; };

void main() {
    // Rows of workgroups, as a dispatch has at most 65,535 in each dimension.
    uint i = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64 + gl_GlobalInvocationID.x;
    if (i < n) y[i] = a * x[i] + y[i];
}
