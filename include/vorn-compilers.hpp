// Turns GLSL compute source and OpenCL C source into SPIR-V words by running glslang or clspv on
// fixed temporary files in the current working directory. Runs are serialised process-wide and,
// through a lock on the directory, among processes that compile in the same directory; the source
// file stays on disk afterwards and the compiler's output file never outlives a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_compilers {

std::vector<uint32_t> compileGLSL(const std::string& src);
std::vector<uint32_t> compileCL(const std::string& src);

}  // namespace vorn_compilers
