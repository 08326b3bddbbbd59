// The stress round's check of its tracked requests: each request is held to the round's
// bound, or to a longer one its own protocol gives it (a removal waiting for a reconnect
// under way answers only at the connect bound).
#include <gtest/gtest.h>

#include "stress.h"

namespace {

using g7sim::Tracked;

Tracked Request(const char* kind, g7::Ticks started, g7::Ticks ended, int ends, g7::Ticks own = 0)
{
    Tracked t;
    t.kind = kind;
    t.started = started;
    t.ended = ended;
    t.ends = ends;
    t.bound = own;
    return t;
}

TEST(StressBounds, EachRequestIsHeldToItsOwnBoundWhenLonger)
{
    const g7::Ticks round = g7::Seconds(300);
    const g7::Ticks connect = g7::Seconds(500) + g7::Milliseconds(500);
    struct Case {
        const char* what;
        Tracked request;
        size_t failures;
    };
    const Case cases[] = {
        {"a removal answered at 450 s, within the connect bound", Request("remove", 0, g7::Seconds(450), 1, connect), 0},
        {"a removal answered past the connect bound", Request("remove", 0, g7::Seconds(502), 1, connect), 1},
        {"a read past the round's bound", Request("read", 0, g7::Seconds(301), 1), 1},
        {"a read within the round's bound", Request("read", 0, g7::Seconds(299), 1), 0},
        {"an own bound shorter than the round's does not shorten it", Request("add", 0, g7::Seconds(200), 1, g7::Seconds(10)), 0},
        {"a removal ended twice", Request("remove", 0, g7::Seconds(1), 2, connect), 1},
    };
    for (const Case& c : cases) {
        const std::vector<const Tracked*> tracked{&c.request};
        EXPECT_EQ(g7sim::TrackedFailures(tracked, 0, round).size(), c.failures) << c.what;
    }
}

TEST(StressBounds, TheRoundWaitsAsLongAsTheLongestUnendedRequestMay)
{
    const g7::Ticks round = g7::Seconds(300);
    const g7::Ticks connect = g7::Seconds(500) + g7::Milliseconds(500);
    const Tracked read = Request("read", 0, 0, 0);
    const Tracked removal = Request("remove", 0, 0, 0, connect);
    const Tracked ended_removal = Request("remove", 0, g7::Seconds(5), 1, connect);
    EXPECT_EQ(g7sim::LongestUnendedBound({&read, &removal}, round), connect);
    EXPECT_EQ(g7sim::LongestUnendedBound({&read, &ended_removal}, round), round);
    EXPECT_EQ(g7sim::LongestUnendedBound({}, round), round);
}

}  // namespace

// A failed round's report shows what says where it failed: a hang's dump whole, however
// many threads it lists, a sanitizer's report from its start, else the last lines.
TEST(StressReport, TheExcerptKeepsAHangsEveryStackAndASanitizersStart)
{
    // A call that never returned, and a round out of wall time.
    for (const char* marker : {"A: iSER adapter: removal: the machines as the call hangs",
                               "round: 840 s of wall time: the machines as the round hangs"}) {
        std::vector<std::string> hang;
        for (int i = 0; i < 30; i++) hang.push_back("round line " + std::to_string(i));
        hang.push_back(marker);
        for (int t = 0; t < 40; t++) {
            hang.push_back("--- stack of 'worker-" + std::to_string(t) + "'");
            for (int f = 0; f < 20; f++) hang.push_back("frame " + std::to_string(f));
        }
        hang.push_back("stress FAILED: it hung");
        const auto [hang_from, hang_to] = g7sim::FailureExcerpt(hang);
        EXPECT_EQ(hang_from, 30u) << marker;
        EXPECT_EQ(hang_to, hang.size()) << marker << ": the last thread's stack is cut off";
    }

    std::vector<std::string> asan(100, "round line");
    asan[40] = "==1==ERROR: AddressSanitizer: heap-use-after-free";
    const auto [asan_from, asan_to] = g7sim::FailureExcerpt(asan);
    EXPECT_EQ(asan_from, 40u);
    EXPECT_EQ(asan_to, 64u);

    const std::vector<std::string> plain(100, "round line");
    const auto [plain_from, plain_to] = g7sim::FailureExcerpt(plain);
    EXPECT_EQ(plain_from, 88u);
    EXPECT_EQ(plain_to, 100u);
}
