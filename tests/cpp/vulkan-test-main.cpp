// Runs the tests of one binary with the Khronos validation layer on; any finding in its log that no
// test expected fails the run, even when every test passed, because lavapipe forgives what other
// drivers do not.
#include "test-support.hpp"
#include "validation-log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const std::filesystem::path& log = test_support::validationLogPath();
    std::filesystem::remove(log);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    setenv("VK_KHRONOS_VALIDATION_LOG_FILENAME", log.c_str(), 1);
    // Synchronization validation too: lavapipe runs work serially, so a missing barrier never shows in
    // the data. The heuristic reports hazards between dispatches on storage buffers.
    setenv("VK_KHRONOS_VALIDATION_VALIDATE_SYNC", "true", 1);
    setenv("VK_KHRONOS_VALIDATION_SYNCVAL_SHADER_ACCESSES_HEURISTIC", "true", 1);

    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    test_support::VulkanContext::release();

    const std::string findings = test_support::unexpectedFindings();
    if (!findings.empty()) {
        std::cerr << "The validation layer reported findings:\n" << findings << std::endl;
        status = 1;
    }
    std::filesystem::remove(log);
    return status;
}
