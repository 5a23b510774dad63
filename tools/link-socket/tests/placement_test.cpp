// placement_test.cpp - CPU lists, the lock per CPU between runs, and the
// allowed set as the kernel narrows it. Each test uses a lock folder of its own.
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ugv_link/placement.h"

namespace ugv_link {
namespace {

class Placement : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/placement-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        setenv("UGV_CPU_LOCK_DIR", folder_.c_str(), 1);
        ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
    }
    void TearDown() override {
        sched_setaffinity(0, sizeof saved_, &saved_);
        unsetenv("UGV_CPU_LOCK_DIR");
        std::filesystem::remove_all(folder_);
    }
    std::string folder_;
    cpu_set_t saved_{};
};

TEST(CpuList, ParsesListsAndRangesAndRefusesTheRest) {
    EXPECT_EQ(parse_cpu_list("3"), (std::vector<int>{3}));
    EXPECT_EQ(parse_cpu_list("4,3,3"), (std::vector<int>{3, 4}));
    EXPECT_EQ(parse_cpu_list("0-2,7"), (std::vector<int>{0, 1, 2, 7}));
    EXPECT_EQ(cpu_list_text({0, 1, 7}), "0,1,7");
    for (const char *bad : {"", ",", "a", "3-", "-3", "3-1", "1,,2", "99999", "1.5", " 1"}) {
        EXPECT_THROW(parse_cpu_list(bad), std::invalid_argument) << "'" << bad << "'";
    }
}

TEST_F(Placement, ClaimsDoNotShareACpuAndFreeItWhenTheyGo) {
    const std::vector<int> allowed = allowed_cpus();
    ASSERT_FALSE(allowed.empty());
    {
        CpuClaim first = CpuClaim::take(1, 0);
        ASSERT_EQ(first.cpus(), std::vector<int>{allowed[0]});
        if (allowed.size() >= 3) {
            // The next free ones after the hint, skipping the held CPU.
            CpuClaim pair = CpuClaim::take(2, 0);
            EXPECT_EQ(pair.cpus(), (std::vector<int>{allowed[1], allowed[2]}));
        }
        // Another process sees the lock too (flock is per open file).
        const pid_t child = fork();
        if (child == 0) {
            const CpuClaim theirs = CpuClaim::take(1, 0);
            _exit(!theirs.empty() && theirs.cpus()[0] != allowed[0] ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(allowed.size() > 1 ? 0 : 1, WEXITSTATUS(status));
    }
    // Released: the first CPU is free again.
    EXPECT_EQ(CpuClaim::take(1, 0).cpus(), std::vector<int>{allowed[0]});
    // The hint picks where the search starts, modulo the allowed set.
    EXPECT_EQ(CpuClaim::take(1, static_cast<unsigned>(allowed.size() + 1)).cpus(),
              std::vector<int>{allowed[1 % allowed.size()]});
}

TEST_F(Placement, TheAllowedSetBoundsTheClaimsAndPinningFollowsIt) {
    const std::vector<int> allowed = allowed_cpus();
    const int only = allowed.back();
    std::string error;
    ASSERT_TRUE(pin_to({only}, 0, &error)) << error;
    EXPECT_EQ(allowed_cpus(), std::vector<int>{only});
    EXPECT_EQ(sched_getcpu(), only);
    CpuClaim claim = CpuClaim::take(1, 5);
    EXPECT_EQ(claim.cpus(), std::vector<int>{only});
    // All taken, or more than allowed: nothing (the run goes unpinned).
    EXPECT_TRUE(CpuClaim::take(1, 0).empty());
    EXPECT_TRUE(CpuClaim::take(2, 0).empty());
    // An explicit choice stands even when held.
    EXPECT_EQ(CpuClaim::of({only}).cpus(), std::vector<int>{only});
    // A CPU the kernel does not have is refused with a reason.
    EXPECT_FALSE(pin_to({CPU_SETSIZE - 1}, 0, &error));
    EXPECT_NE(error.find("cannot run on CPU"), std::string::npos) << error;
}

}  // namespace
}  // namespace ugv_link
