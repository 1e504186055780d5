/*
 * Tests the two-step handling of a visible-devices value. cleanVisibleDevices strips characters
 * such as letters, spaces and tabs. selectVisibleDevices then converts each comma-separated item
 * and keeps only indices below the device count. Each table row gives both the expected cleaned
 * text and the selection, or the exception the selection must throw.
 */
#include "vorn.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// None means the selection is compared with the expected list; the other values name the exception
// expected instead.
enum class Refusal { None, InvalidArgument, OutOfRange };

struct SelectionCase {
    const char* name;
    std::string value;
    size_t deviceCount;
    std::string cleaned;
    std::vector<uint32_t> selected;
    Refusal refusal = Refusal::None;
};

// The cases show what conversion does: "1.5" and "1-3" stop at the second character and give 1;
// "7", "-1" and "2147483647" convert but are dropped as not below 2; "99999999999" does not fit
// and throws.
TEST(VisibleDevices, CleansAndSelectsIndices) {
    const std::vector<SelectionCase> cases = {
        {"empty value", "", 2, "", {}},
        {"reversed order", "1,0", 2, "1,0", {1, 0}},
        {"letters and spaces removed", "GPU 1, 0", 2, "1,0", {1, 0}},
        {"repeats keep their slots", "0,0", 2, "0,0", {0, 0}},
        {"empty items skipped", ",,1,", 2, ",,1,", {1}},
        {"explicit plus sign", "+1", 2, "+1", {1}},
        {"letters inside a number join its digits", "1e3", 2, "13", {}},
        {"index beyond the devices dropped", "7", 2, "7", {}},
        {"negative index dropped", "-1", 2, "-1", {}},
        {"conversion stops at a point", "1.5", 2, "1.5", {1}},
        {"conversion stops at a second sign", "1-3", 2, "1-3", {1}},
        {"tabs removed", "\t1\t,\t0", 2, "1,0", {1, 0}},
        {"leading line break skipped by the conversion", "\n1", 2, "\n1", {1}},
        {"largest 32-bit value dropped", "2147483647", 2, "2147483647", {}},
        {"no devices at all", "0", 0, "0", {}},
        {"hash is not a number", "#", 2, "#", {}, Refusal::InvalidArgument},
        {"point is not a number", ".", 2, ".", {}, Refusal::InvalidArgument},
        {"a later bad item still refuses", "0,x#", 2, "0,#", {}, Refusal::InvalidArgument},
        {"beyond 32-bit signed range", "99999999999", 2, "99999999999", {}, Refusal::OutOfRange},
        {"twelve digits", "123456789012", 2, "123456789012", {}, Refusal::OutOfRange},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string cleaned = vorn::cleanVisibleDevices(row.value);
        EXPECT_EQ(cleaned, row.cleaned);
        switch (row.refusal) {
            case Refusal::None:
                EXPECT_EQ(vorn::selectVisibleDevices(cleaned, row.deviceCount), row.selected);
                break;
            case Refusal::InvalidArgument:
                EXPECT_THROW(vorn::selectVisibleDevices(cleaned, row.deviceCount), std::invalid_argument);
                break;
            case Refusal::OutOfRange:
                EXPECT_THROW(vorn::selectVisibleDevices(cleaned, row.deviceCount), std::out_of_range);
                break;
        }
    }
}

// The value is 4 MiB of letters followed by "0", and cleaning it must not exhaust the stack. For
// the second check, every "1" is at or above the device count of 1, so all 100000 items are
// dropped.
TEST(VisibleDevices, VeryLongValueIsCleanedWithoutRecursion) {
    std::string value(4 << 20, 'a');
    value += "0";
    EXPECT_EQ(vorn::cleanVisibleDevices(value), "0");
    std::string manyItems;
    for (int i = 0; i < 100000; ++i) manyItems += "1,";
    EXPECT_TRUE(vorn::selectVisibleDevices(manyItems, 1).empty());
}

}  // namespace
