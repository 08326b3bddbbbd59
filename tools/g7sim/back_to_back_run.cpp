// Two machines joined back to back for one scenario's run.
#include "back_to_back_run.h"

#include <cstdio>
#include <memory>

#include "g7/pcap.h"
#include "options.h"

namespace g7sim {

// Gives a scenario's body a running pair of machines and takes care of everything around it. A
// capture is opened before the pair starts and closed after it stops, while the two helpers below
// serve the closing and a scenario's link changes. Failures from starting, stopping and closing
// gather in the one outcome, whose Finish makes the result.
Result RunBackToBack(Outcome& outcome, const g7::BackToBackOptions& options, const std::string& pcap,
                     const std::string& banner, const std::function<void(g7::BackToBack&)>& body)
{
    std::string why;
    std::shared_ptr<g7::PcapFile> capture;
    if (!pcap.empty()) {
        capture = g7::PcapFile::Create(pcap, g7::PcapFile::kNoBound, &why);
        if (capture == nullptr) return UsageError(outcome.scenario(), why);
    }
    g7::BackToBack pair;
    // A failed start still goes through Stop, whose findings are not added: the start's reason is
    // what the run reports.
    if (!pair.Start(options, &why)) {
        outcome.Fail(why);
        pair.Stop();
        return outcome.Finish();
    }
    printf("%s\n", banner.c_str());
    if (capture != nullptr) pair.CaptureTo(capture);
    body(pair);
    const auto from_a = pair.FromA(), from_b = pair.FromB();
    printf("wire: A sent %llu frame(s), B %llu\n", static_cast<unsigned long long>(from_a.frames),
           static_cast<unsigned long long>(from_b.frames));
    for (const auto& f : pair.Stop()) outcome.Fail("verifier: " + f.kind + ": " + f.text);
    // Closed once the machines have stopped, so the totals printed are final.
    if (capture != nullptr) CloseCapture(*capture, outcome);
    printf("both machines stopped\n");
    return outcome.Finish();
}

void CloseCapture(g7::PcapFile& capture, Outcome& outcome)
{
    std::string lost;
    const bool closed = capture.Close(&lost);
    printf("capture: %s, %llu frames, %s\n", capture.path().c_str(), static_cast<unsigned long long>(capture.records()),
           SizeText(capture.size()).c_str());
    if (!closed) outcome.Fail(lost);
}

void SetStorageLinks(g7::BackToBack& pair, g7::BusChild& child, bool up)
{
    if (up) {
        pair.ReplugLink();
    } else {
        pair.PullLink();
    }
    // The storage function belongs to A, so its port changes within A's scope.
    g7::MachineScope scope(*pair.a().machine);
    const g7::BusChildConfig& config = child.config();
    child.SetPortLink(up, config.link_speed_mbps, config.pause_bits);
}

}  // namespace g7sim
