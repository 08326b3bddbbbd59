// The bring-up scenario: a machine loads qvg7ndis, adds adapters of one chip
// generation under the simulated bus, initialises them, shows what NDIS and the device
// were told, runs each through pause, restart and a power cycle, halts them and unloads
// the driver. Any failure or verifier finding fails the run.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "g7/registry.h"
#include "ndk/ndk.h"
#include "rdma_ndk.h"
#include "scenarios.h"

namespace g7sim {

namespace {

// The IP interface of adapter i, which the NDK consumer opens it by.
NET_IFINDEX NdkIfIndex(int i) { return static_cast<NET_IFINDEX>(40 + i); }

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when a state is added.
const char* RunStateName(g7::NdisAdapterRunState state)
{
    switch (state) {
    case g7::NdisAdapterRunState::Added: return "added";
    case g7::NdisAdapterRunState::Initializing: return "initialising";
    case g7::NdisAdapterRunState::Paused: return "paused";
    case g7::NdisAdapterRunState::Running: return "running";
    case g7::NdisAdapterRunState::Halted: return "halted";
    }
    return "?";
}

// The link as the adapter last indicated it, or as its general attributes gave it.
struct LinkView {
    // While this is false the other two fields mean nothing, and PrintAdapter shows "not
    // indicated".
    bool known = false;
    bool up = false;
    // In bits per second, as NDIS reports it.
    ULONG64 speed = 0;
};

// Walks all the records and lets each link state overwrite the one before, so the newest wins: up
// followed by down gives down. With no link state among them, the view stays unknown.
LinkView LastLinkIndication(const std::vector<g7::NdisStatusRecord>& records)
{
    LinkView view;
    for (const auto& r : records) {
        // The size test must come before the copy below, which reads a whole NDIS_LINK_STATE from
        // the buffer.
        if (r.code != NDIS_STATUS_LINK_STATE || r.buffer.size() < sizeof(NDIS_LINK_STATE)) continue;
        NDIS_LINK_STATE state;
        memcpy(&state, r.buffer.data(), sizeof(state));
        view.known = true;
        // Anything but connected counts as down, an unknown media state included.
        view.up = state.MediaConnectState == MediaConnectStateConnected;
        view.speed = state.XmitLinkSpeed;
    }
    return view;
}

// Joins three sources in one line: the attributes the miniport registered, the simulated device's
// own queue list and the link view passed in. An adapter without general attributes is shown with
// an unknown MAC and an MTU of 0.
void PrintAdapter(size_t index, g7::NdisAdapter* adapter, g7::BusChild& bus, const LinkView& link)
{
    auto general = g7::NdisAdapterAttributesAs<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES>(
        adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
    char mac[32] = "unknown";
    ULONG mtu = 0;
    if (general) {
        const UCHAR* m = general->CurrentMacAddress;
        snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        mtu = general->MtuSize;
    }
    size_t ingress = 0, egress = 0, free_lists = 0;
    for (const g7::SimQueueInfo& q : bus.adapter().Queues()) {
        if (!q.started) continue;
        // Whatever started queue is neither ingress nor a free list counts as egress, so a new
        // queue kind would land there unless it gets its own branch.
        if (q.kind == g7::SimQueueKind::Ingress) ingress++;
        else if (q.kind == g7::SimQueueKind::FreeList) free_lists++;
        else egress++;
    }
    printf("  adapter %zu (%s): MAC %s, MTU %u, %s; queues: %zu ingress, %zu egress, %zu free lists; link %s",
           index, g7::ChipGenerationName(bus.config().chip), mac, mtu, RunStateName(g7::NdisAdapterStateOf(adapter)),
           ingress, egress, free_lists, !link.known ? "not indicated" : link.up ? "up" : "down");
    // Scales bits to megabits: 100000000000 prints as 100000 Mb/s.
    if (link.known && link.up) printf(" at %llu Mb/s", static_cast<unsigned long long>(link.speed / 1000000));
    printf("\n");
}

// The outcome, and whether the run goes on: a step failed or Ctrl-C stops it.
struct Step {
    // The run's own outcome, not a copy, so a failure recorded by a helper such as ShowNdkAdapter
    // stops the steps too.
    Outcome& outcome;
    bool ok() const { return !outcome.failed(); }
    // Ctrl-C stops the run between steps, never within an adapter's sequence.
    bool go_on() const { return ok() && !Interrupted(); }
    // Quiet on success. A failure is recorded with the adapter's index and status, and from then
    // on ok() is false.
    void Check(bool good, const char* what, size_t index, NDIS_STATUS status)
    {
        if (good) return;
        char text[160];
        snprintf(text, sizeof(text), "adapter %zu: %s failed (%#x)", index, what, static_cast<unsigned>(status));
        outcome.Fail(text);
    }
};

}  // namespace

// Takes the adapters through their states in phases, each a loop over them that ends at the first
// failure. An interrupt also ends the phases, but only between adapters. Teardown is not subject
// to either, so whatever was added is removed again. Findings from the driver's unload and from
// the machine's shutdown are joined at the end.
Result RunBringup(const Options& options)
{
    int count = 1, processors = 4;
    g7::ChipGeneration chip = g7::ChipGeneration::G9;
    std::string error;
    if (!options.Int("--adapters", 1, 16, &count, &error) || !options.Chip("--chip", &chip, &error) ||
        !options.Int("--processors", 1, 64, &processors, &error))
        return UsageError("bringup", error);
    const bool iser = options.Has("--iser");
    const bool nvmf = options.Has("--nvmf");
    Outcome outcome("bringup");

    g7::MachineConfig config;
    config.name = "host-a";
    config.processors_per_group.assign(1, processors);
    g7::Machine machine(config);
    Step step{outcome};
    // Lives outside the scope because the unload fills it inside and the shutdown adds to it
    // afterwards.
    std::vector<g7::VerifierFinding> findings;
    {
        g7::MachineScope scope(machine);
        // The adapters are built on these devices' PDOs, so the devices must outlast them; they
        // are cleared only after the driver has unloaded.
        std::vector<std::unique_ptr<g7::BusChild>> buses;
        for (int i = 0; i < count; i++) {
            g7::BusChildConfig child = g7::DefaultBusChildConfig(chip);
            // Gives each device its own function number; the option's limit of 16 keeps it within
            // a UCHAR.
            child.pf_number = static_cast<UCHAR>(i);
            buses.push_back(std::make_unique<g7::BusChild>(std::move(child)));
        }
        NTSTATUS load_status = STATUS_SUCCESS;
        auto image = g7::DriverImage::Load(machine, g7::DriverImageDirectory() + "/qvg7ndis.sys.so", "qvg7ndis",
                                           &load_status);
        if (image == nullptr) {
            char text[64];
            snprintf(text, sizeof(text), "qvg7ndis did not load (%#x)", static_cast<unsigned>(load_status));
            outcome.Fail(text);
        } else {
            printf("machine %s: qvg7ndis loaded; %d %s adapter(s) on the bus\n", machine.name().c_str(), count,
                   g7::ChipGenerationName(chip));

            std::vector<g7::NdisAdapter*> adapters;
            // Adapters are appended in bus order and the loop stops at a failure, so adapters[i]
            // always sits on buses[i]. The list can be shorter than count, which is why later
            // loops go by its size.
            for (int i = 0; i < count && step.go_on(); i++) {
                g7::NdisAdapter* adapter = nullptr;
                NDIS_STATUS s = g7::NdisAddDevice(machine, image->driver_object(), buses[i]->pdo(), &adapter);
                step.Check(s == NDIS_STATUS_SUCCESS, "add device", i, s);
                // Leaves before the append, so a failed add puts no entry in the list. A failed
                // initialise happens after the append, and teardown still removes that adapter.
                if (!step.ok()) break;
                adapters.push_back(adapter);
                // NDK on for the first adapter: it starts its provider, which a consumer
                // opens below (the RDMA queues of every adapter of a full bus would not fit).
                if (i == 0) g7::RegistrySetDword(machine, g7::NdisAdapterKeyPath(adapter), "*NetworkDirect", 1);
                g7::NdisInitializeOptions init;
                init.if_index = NdkIfIndex(i);
                // Comes after the registry write above, so the keyword is already in place when
                // the driver starts the adapter.
                s = g7::NdisInitializeAdapter(adapter, init);
                step.Check(s == NDIS_STATUS_SUCCESS, "initialise", i, s);
            }
            machine.Drain();
            if (step.go_on()) {
                printf("initialised:\n");
                for (size_t i = 0; i < adapters.size(); i++)
                    PrintAdapter(i, adapters[i], *buses[i], LastLinkIndication(g7::NdisTakeStatusIndications(adapters[i])));
            }

            // An initialised miniport starts out paused, so the sequence is restart, pause,
            // restart, and a good pass leaves it running.
            for (size_t i = 0; i < adapters.size() && step.go_on(); i++) {
                NDIS_STATUS s = g7::NdisRestartAdapter(adapters[i]);
                step.Check(s == NDIS_STATUS_SUCCESS, "restart", i, s);
                // After a failure the remaining calls for this adapter are skipped and s keeps the
                // failing status.
                if (step.ok()) s = g7::NdisPauseAdapter(adapters[i]);
                step.Check(s == NDIS_STATUS_SUCCESS, "pause", i, s);
                if (step.ok()) s = g7::NdisRestartAdapter(adapters[i]);
                step.Check(s == NDIS_STATUS_SUCCESS, "restart after pause", i, s);
            }
            machine.Drain();
            if (step.go_on()) printf("paused and restarted: all running\n");
            // Only adapter 0 had NetworkDirect set. Reaching this point without a failure means it
            // exists, since count is at least 1.
            if (step.go_on()) {
                printf("NDK, as a consumer opens it:\n");
                ShowNdkAdapter(machine, 0, NdkIfIndex(0), outcome);
            }

            // Both power changes are made while the adapter is paused, and the last restart brings
            // it back to running for the phases after this one.
            for (size_t i = 0; i < adapters.size() && step.go_on(); i++) {
                NDIS_STATUS s = g7::NdisPauseAdapter(adapters[i]);
                step.Check(s == NDIS_STATUS_SUCCESS, "pause before power down", i, s);
                if (step.ok()) s = g7::NdisSetDevicePower(adapters[i], NdisDeviceStateD3);
                step.Check(s == NDIS_STATUS_SUCCESS, "power down (D3)", i, s);
                machine.Advance(g7::Milliseconds(100));
                if (step.ok()) s = g7::NdisSetDevicePower(adapters[i], NdisDeviceStateD0);
                step.Check(s == NDIS_STATUS_SUCCESS, "power up (D0)", i, s);
                if (step.ok()) s = g7::NdisRestartAdapter(adapters[i]);
                step.Check(s == NDIS_STATUS_SUCCESS, "restart after power up", i, s);
            }
            machine.Drain();
            if (step.go_on()) {
                printf("after a power cycle:\n");
                for (size_t i = 0; i < adapters.size(); i++)
                    PrintAdapter(i, adapters[i], *buses[i], LastLinkIndication(g7::NdisTakeStatusIndications(adapters[i])));
            }
            // These run while the network adapters are still up. A failure in the first keeps the
            // second from running.
            if (iser && step.go_on()) RunIserBringup(machine, count, chip, outcome);
            if (nvmf && step.go_on()) RunNvmfBringup(machine, count, chip, outcome);

            // Has no go_on() test, so it also cleans up after a failure or Ctrl-C. The state is
            // read once, before the pause: a running adapter is paused, halted and removed, a
            // paused one is halted and removed, and one in any other state is only removed.
            for (size_t i = 0; i < adapters.size(); i++) {
                g7::NdisAdapterRunState state = g7::NdisAdapterStateOf(adapters[i]);
                if (state == g7::NdisAdapterRunState::Running) g7::NdisPauseAdapter(adapters[i]);
                if (state == g7::NdisAdapterRunState::Running || state == g7::NdisAdapterRunState::Paused)
                    g7::NdisHaltAdapter(adapters[i], NdisHaltDeviceDisabled);
                g7::NdisRemoveDevice(adapters[i]);
            }
            machine.Drain();
            printf("halted and removed %zu adapter(s)\n", adapters.size());
            // The NDK side went with the adapter: no consumer can open it any more.
            NDK_ADAPTER* gone = nullptr;
            // Only STATUS_NOT_FOUND passes; a different error fails the run just as a successful
            // open does. With no adapter added there is nothing to check, and neither message
            // appears.
            if (!adapters.empty() &&
                g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, NdkIfIndex(0), &gone) != STATUS_NOT_FOUND)
                outcome.Fail("the NDK adapter could still be opened after the halt");
            else if (!adapters.empty())
                printf("NDK: nothing left to open\n");
            // Comes after every adapter has been removed, and the image is released before the bus
            // devices and the machine go.
            findings = image->Unload();
            image.reset();
        }
        buses.clear();
    }
    // Runs after the scope has closed, and also when the driver did not load; the findings are
    // then the shutdown's alone.
    std::vector<g7::VerifierFinding> shutdown = machine.Shutdown();
    findings.insert(findings.end(), shutdown.begin(), shutdown.end());
    printf("qvg7ndis unloaded; machine %s shut down %s\n", machine.name().c_str(),
           findings.empty() ? "cleanly" : "with findings");
    for (const auto& f : findings) outcome.Fail("verifier: " + f.kind + ": " + f.text);
    return outcome.Finish();
}

}  // namespace g7sim
