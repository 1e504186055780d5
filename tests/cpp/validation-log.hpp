// The validation layer's log of one test process, and the stretches of it that tests provoked on
// purpose. The layer writes each finding as it finds it, so a test can read what its own calls caused.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace test_support {

// The log of this process; the test main points the layer at it before any instance exists.
const std::filesystem::path& validationLogPath();

// What the layer logs from construction until take() is handed to the test, which must check it;
// that stretch then no longer fails the run.
class ExpectedFindings {
public:
    ExpectedFindings();
    std::string take();

private:
    size_t mStart;
};

// The whole log less every stretch a test took.
std::string unexpectedFindings();

}  // namespace test_support
