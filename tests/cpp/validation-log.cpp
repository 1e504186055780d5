/*
 * Splits the validation log into stretches tests claimed and the rest. Each ExpectedFindings notes
 * the log's length at construction; take() rereads the file, records [start, current end) and
 * returns that tail. unexpectedFindings() keeps only bytes outside every recorded stretch.
 */
#include "validation-log.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace test_support {

namespace {

std::string readLog() {
    std::ifstream log(validationLogPath(), std::ios::binary);
    // A missing log reads as empty, so a start of 0.
    return std::string(std::istreambuf_iterator<char>(log), {});
}

// Taken stretches as [begin, end) byte offsets, in the order they were taken.
std::vector<std::pair<size_t, size_t>>& takenStretches() {
    static std::vector<std::pair<size_t, size_t>> stretches;
    return stretches;
}

}  // namespace

const std::filesystem::path& validationLogPath() {
    // The process ID keeps concurrent test binaries apart.
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("rizaro-validation-" + std::to_string(getpid()) + ".log");
    return path;
}

ExpectedFindings::ExpectedFindings() : mStart(readLog().size()) {}

std::string ExpectedFindings::take() {
    const std::string log = readLog();
    takenStretches().emplace_back(mStart, log.size());
    return log.substr(mStart);
}

std::string unexpectedFindings() {
    std::string rest;
    size_t position = 0;
    const std::string log = readLog();
    for (const auto& [begin, end] : takenStretches()) {
        if (begin > position) rest += log.substr(position, begin - position);
        // Position only advances, so overlaps merge: [10,30) then [20,25) keeps bytes 0–10 and 30
        // on.
        position = std::max(position, end);
    }
    return rest + log.substr(position);
}

}  // namespace test_support
