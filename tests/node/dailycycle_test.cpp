// The workers' daily cycle on a virtual clock: keys read at the start of a
// day, the action an hour in, the day's rest, and a stop that ends the
// cycle at the wait it comes in.
#include "node/dailycycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(DailyCycle, RefreshThenActAnHourIntoEachDayUntilStopped) {
    struct Case {
        const char* what;
        std::int64_t stopAt;  // virtual seconds after which the wait stops the cycle
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"stopped during the first hour: no action", 3600, {"refresh@0"}},
        {"stopped during the first day's rest", 86400, {"refresh@0", "act@3600"}},
        {"two whole days", 2 * 86400 + 1, {"refresh@0", "act@3600", "refresh@86400", "act@90000", "refresh@172800"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> running{true};
        CDailyCycle cycle(running);
        std::int64_t now = 0;
        std::vector<std::int64_t> waits;
        std::vector<std::string> events;
        cycle.setWait([&](std::int64_t seconds) {
            waits.push_back(seconds);
            now += seconds;
            if (now >= c.stopAt) cycle.stop();
        });
        cycle.run([&] { events.push_back("refresh@" + std::to_string(now)); },
                  [&] { events.push_back("act@" + std::to_string(now)); });
        EXPECT_EQ(events, c.events);
        EXPECT_FALSE(running.load());
        for (std::size_t i = 0; i < waits.size(); ++i)
            EXPECT_EQ(waits[i], i % 2 == 0 ? CDailyCycle::kFirstWaitSeconds : CDailyCycle::kSecondWaitSeconds);
    }
    EXPECT_EQ(CDailyCycle::kFirstWaitSeconds + CDailyCycle::kSecondWaitSeconds, 86400);
}

}  // namespace
