// Two machines joined back to back for one scenario's run.
#include "back_to_back_run.h"

#include <cstdio>

namespace g7sim {

Result RunBackToBack(Outcome& outcome, const g7::BackToBackOptions& options, const std::string& pcap,
                     const std::string& banner, const std::function<void(g7::BackToBack&)>& body)
{
    g7::BackToBack pair;
    std::string why;
    if (!pair.Start(options, &why)) {
        outcome.Fail(why);
        pair.Stop();
        return outcome.Finish();
    }
    printf("%s\n", banner.c_str());
    if (!pcap.empty() && !pair.CaptureTo(pcap)) outcome.Fail("the capture file " + pcap + " cannot be made");
    body(pair);
    const auto from_a = pair.FromA(), from_b = pair.FromB();
    printf("wire: A sent %llu frame(s), B %llu\n", static_cast<unsigned long long>(from_a.frames),
           static_cast<unsigned long long>(from_b.frames));
    if (!pcap.empty()) printf("capture: %s\n", pcap.c_str());
    for (const auto& f : pair.Stop()) outcome.Fail("verifier: " + f.kind + ": " + f.text);
    printf("both machines stopped\n");
    return outcome.Finish();
}

void SetStorageLinks(g7::BackToBack& pair, g7::BusChild& child, bool up)
{
    if (up) {
        pair.ReplugLink();
    } else {
        pair.PullLink();
    }
    g7::MachineScope scope(*pair.a().machine);
    const g7::BusChildConfig& config = child.config();
    child.SetPortLink(up, config.link_speed_mbps, config.pause_bits);
}

}  // namespace g7sim
