// The pool qvg7ndis draws from on the oldest and newer systems it registers for: on
// Windows 7 (6.1, NDIS 6.20) there is no no-execute pool, and asking for it stops the
// machine, so the driver must run there on the executable pool; from Windows 8 (6.2) on
// its non-paged allocations are no-execute through the opt-in it makes at entry.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "g7/back_to_back.h"
#include "g7/faults.h"
#include "g7/frames.h"
#include "g7/ndis_send.h"
#include "g7/pool.h"

namespace {

struct SystemCase {
    const char* name;
    ULONG os_major, os_minor, os_build;
    UCHAR ndis_minor;  // the newest NDIS 6.x the machine accepts
    bool no_execute;   // the driver's non-paged allocations come from the no-execute pool
};

const SystemCase kSystems[] = {
    {"Windows 7, NDIS 6.20", 6, 1, 7601, 20, false},
    {"Windows 8, NDIS 6.30", 6, 2, 9200, 30, true},
    {"Windows Server 2022, NDIS 6.85", 10, 0, 20348, 85, true},
};

// Non-paged blocks of every running adapter (its queues' software rings, its receive
// contexts, the RDMA side's file tables) and of one that sends (the sending contexts of
// its transmit queues).
const std::vector<ULONG> kAdapterTags = {'cdws', 'xcxr', '3lif'};
const std::vector<ULONG> kSenderTags = {'cdws', 'xcxr', '3lif', 'XCBN'};

std::vector<g7::PacedList> SomeTraffic(g7::BackToBack& pair)
{
    g7::MachineScope scope(*pair.a().machine);
    std::vector<g7::PacedList> lists;
    uint8_t seed = 1;
    for (size_t payload : {6u, 700u, 1460u}) {
        g7::FrameFields flow;
        flow.src_mac = pair.a().mac();
        flow.dst_mac = pair.b().mac();
        flow.ip_version = 4;
        flow.l4 = g7::kIpProtoTcp;
        flow.payload_length = payload;
        flow.payload_seed = seed;
        flow.src_port = static_cast<uint16_t>(40000 + seed++);
        g7::SendOffloads offloads;
        offloads.checksums = payload > 100;
        lists.push_back(g7::MakePacedList(flow, offloads, 1));
    }
    return lists;
}

TEST(DriverPoolType, TheDriverRunsOnEverySystemItRegistersForWithThatSystemsPool)
{
    for (const SystemCase& c : kSystems) {
        SCOPED_TRACE(c.name);
        g7::BackToBackOptions options;
        // The RDMA side too, where NDIS lets the adapter be an NDK provider.
        options.keywords = {{"*NetworkDirect", 1}};
        options.configure = [&c](g7::MachineConfig& config, bool) {
            config.SetWindows(c.os_major, c.os_minor, c.os_build);
        };
        options.prepare = [&c](g7::Machine& machine, g7::BusChildConfig&, bool) {
            g7::NdisSetHighestVersion(machine, 6, c.ndis_minor);
        };
        g7::BackToBack pair;
        std::string why;
        ASSERT_TRUE(pair.Start(options, &why)) << why;

        std::unique_ptr<g7::ReceiveCheck> check = g7::CheckFramesFromA(pair);
        g7::PacedSendOptions paced;
        paced.lists = 30;
        const g7::PacedSendResult sent = g7::SendPaced(pair, check.get(), SomeTraffic(pair), paced);
        pair.Drain();
        pair.SetFrameObserver({});
        EXPECT_FALSE(sent.stalled) << sent.stall_reason;
        EXPECT_EQ(sent.completed_ok, sent.lists_sent);
        EXPECT_EQ(check->totals().matched_frames, sent.frames_sent);
        EXPECT_EQ(check->totals().unexpected, 0u);
        {
            g7::MachineScope scope(*pair.b().machine);
            check.reset();
        }

        for (g7::BackToBackHost* h : {&pair.a(), &pair.b()}) {
            SCOPED_TRACE(h->label);
            std::map<ULONG, g7::PoolTagStats> stats;
            for (const g7::PoolTagStats& s : g7::PoolStats(*h->machine)) stats[s.tag] = s;
            for (ULONG tag : h == &pair.a() ? kSenderTags : kAdapterTags) {
                const g7::PoolTagStats& s = stats[tag];
                SCOPED_TRACE("tag " + g7::TagText(tag));
                EXPECT_GT(s.total_allocations, 0u);
                EXPECT_EQ(s.no_execute_allocations, c.no_execute ? s.total_allocations : 0u);
            }
            if (!c.no_execute) {
                for (const auto& [tag, s] : stats) EXPECT_EQ(s.no_execute_allocations, 0u) << g7::TagText(tag);
            }
        }
        // Halted with every handle and block accounted for.
        for (const auto& f : pair.Stop()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
}

}  // namespace
