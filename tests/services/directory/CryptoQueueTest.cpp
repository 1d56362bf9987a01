// The RSA queue's workers and their priorities, in process: a job records the priority of the
// thread that runs it.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "CryptoQueue.h"

namespace {

int threadPriority() {
    return getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
}

// As a service runs without root: lowering a thread's priority works, raising it back does not.
bool dropNiceCapability() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    data[0].permitted &= ~(1u << CAP_SYS_NICE);
    data[0].inheritable &= ~(1u << CAP_SYS_NICE);
    return syscall(SYS_capset, &head, data) == 0;
}

template <typename F>
bool waitFor(F done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::_Exit(1);
}

// A long queue, drained, then one more job: the long queue's work ran below the process's
// priority, and the job after it runs at that priority again.
[[noreturn]] void longQueueThenNewcomer() {
    if (!dropNiceCapability()) fail("cannot drop CAP_SYS_NICE");
    const int base = threadPriority();
    constexpr int kFlood = 40;
    {
        directory::CryptoQueue q(2, 1000, 1000);
        std::promise<void> floodGate, holdGate;
        std::shared_future<void> flood = floodGate.get_future().share(),
                                 hold = holdGate.get_future().share();
        // Holds one worker for the whole test: the job after the flood goes to a worker that
        // served the flood.
        std::atomic<bool> holding{false};
        std::thread holder([&] {
            q.submit("holder", [&, hold] {
                holding = true;
                hold.wait();
            });
        });
        if (!waitFor([&] { return holding.load(); })) fail("the holding job never ran");
        std::mutex mu;
        std::vector<int> seen;
        for (int i = 0; i < kFlood; ++i)
            if (!q.submit("flood", [&, flood] {
                    flood.wait();
                    std::lock_guard<std::mutex> lock(mu);
                    seen.push_back(threadPriority());
                }))
                fail("the flood was refused");
        floodGate.set_value();
        if (!waitFor([&] {
                std::lock_guard<std::mutex> lock(mu);
                return seen.size() == size_t(kFlood);
            }))
            fail("the flood was not served");
        std::promise<int> probe;
        if (!q.submit("newcomer", [&] { probe.set_value(threadPriority()); }))
            fail("the newcomer was refused");
        auto got = probe.get_future();
        if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            fail("the newcomer was not served");
        int newcomer = got.get();
        holdGate.set_value();
        holder.join();
        const int low = std::min(base + 10, 19);
        if (std::count(seen.begin(), seen.end(), low) == 0)
            fail("no work of the long queue ran at the lower priority");
        if (newcomer != base) {
            std::fprintf(stderr, "the newcomer ran at %d, the process at %d\n", newcomer, base);
            std::_Exit(1);
        }
    }
    std::_Exit(0);
}

TEST(CryptoQueue, AfterALongQueueNewcomersRunAtTheServicePriority) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(longQueueThenNewcomer(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
