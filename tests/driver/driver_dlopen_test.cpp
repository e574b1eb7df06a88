// SPDX-License-Identifier: MIT
// Plays the scenario table against the built libradiodriver.so, loaded with
// dlopen the way a host loads it. dlopen of a path that is already loaded
// returns the same library and the same state, so every scenario loads its
// own copy of the file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "driver/driver_scenarios.h"
#include "row_name.h"

namespace scenarios {
using radiohost::testing::PrintTo;
}  // namespace scenarios

namespace {

class FreshLibrary {
public:
    FreshLibrary() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "radiodriver-XXXXXX.so").string();
        const int descriptor = mkstemps(pattern.data(), 3);
        if (descriptor < 0) {
            ADD_FAILURE() << "cannot create a copy of the library: " << std::strerror(errno);
            return;
        }
        close(descriptor);
        copy_ = pattern;
        std::filesystem::copy_file(RADIODRIVER_LIBRARY_PATH, copy_,
                                   std::filesystem::copy_options::overwrite_existing);
        handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            ADD_FAILURE() << "cannot load " << copy_ << ": " << dlerror();
            return;
        }
        entry_ = reinterpret_cast<EntryPointFn>(dlsym(handle_, "EntryPoint"));
    }
    FreshLibrary(const FreshLibrary &) = delete;
    FreshLibrary &operator=(const FreshLibrary &) = delete;
    ~FreshLibrary() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
        if (!copy_.empty()) {
            std::filesystem::remove(copy_);
        }
    }

    [[nodiscard]] EntryPointFn Entry() const { return entry_; }

private:
    std::string copy_;
    void *handle_ = nullptr;
    EntryPointFn entry_ = nullptr;
};

class DriverScenario : public testing::TestWithParam<scenarios::Scenario> {};

TEST_P(DriverScenario, HostSeesExactlyTheExpectedEffects) {
    const FreshLibrary library;
    ASSERT_NE(library.Entry(), nullptr) << "EntryPoint is not exported";
    EXPECT_EQ(scenarios::Play(library.Entry(), GetParam()), GetParam().expected);
}

// Two consecutive frames of one request come from the same stack depth: the
// driver cleans up after each callback (caller-cleans) as the host expects.
TEST(DriverStack, EveryCallbackCallStartsAtTheSameDepth) {
    const FreshLibrary library;
    ASSERT_NE(library.Entry(), nullptr);
    const scenarios::Scenario tuneWithMode{
        "", {scenarios::Register(scenarios::A::SendA), scenarios::Tune(1, 1)}, {}};
    scenarios::Play(library.Entry(), tuneWithMode);
    const auto &frames = scenarios::Player().sendFrames;
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(frames[0], frames[1]);
}

std::string ScenarioName(const testing::TestParamInfo<scenarios::Scenario> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, DriverScenario, testing::ValuesIn(scenarios::DriverScenarios()),
                         ScenarioName);

}  // namespace
