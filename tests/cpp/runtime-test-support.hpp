// Fixtures for the tests of the compute runtime: one Instance per test binary that exposes the one
// lavapipe device twice (two distinct Devices, for the cross-device cases), and exact-error checks.
#pragma once

#include "vorn.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace test_support {

// Released before the test main reads the validation log, so findings of the teardown count too.
class RuntimeDevices : public testing::Environment {
public:
    static const vorn::device_ptr& device(size_t index = 0) { return sDevices[index]; }
    static vorn::Device& first() { return *sDevices[0]; }
    static vorn::Device& second() { return *sDevices[1]; }

    void SetUp() override {
        setenv("VORN_VISIBLE_DEVICES", "0,0", 1);
        sInstance = std::make_unique<vorn::Instance>();
        unsetenv("VORN_VISIBLE_DEVICES");
        sDevices[0] = sInstance->createDevice(0, {});
        sDevices[1] = sInstance->createDevice(1, {});
    }
    void TearDown() override {
        sDevices[0].reset();
        sDevices[1].reset();
        sInstance.reset();
    }

private:
    static inline std::unique_ptr<vorn::Instance> sInstance;
    static inline vorn::device_ptr sDevices[2];
};

inline testing::Environment* const runtimeDevicesEnvironment = testing::AddGlobalTestEnvironment(new RuntimeDevices);

// The call throws exactly Error (or a subclass) with exactly this text.
template <typename Error>
void expectError(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected \"" << message << "\"";
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), message);
    }
}

}  // namespace test_support
