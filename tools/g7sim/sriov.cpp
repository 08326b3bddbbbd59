// The sriov scenario: a host machine whose qvg7ndis drives the network function, and
// one guest machine per virtual function, on the host's clock. The host's bus makes
// each virtual function (command 87); the guest's bus child of that function carries
// its configuration blocks to the host's adapter as OIDs, where the host's driver
// answers them: the adapter information block (driver version, VLAN, which the host
// also tells the bus with command 114, read back by the guest with 113), a read of a
// channel never opened (refused), and an open the host declines while its NIC switch
// has no virtual function attached. The blocks cross no wire, so there is nothing to
// capture. A wrong answer, a device fault or a verifier finding fails the run.
//
// TODO(virtual-function personality and NIC switch: the host's switch OIDs make the
// functions, and each guest loads its own qvg7ndis over its child, so the two drivers'
// channel ends open, allocate and forward adapter messages here)
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <g7_pfvf.h>

#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "scenarios.h"

namespace g7sim {

namespace {

constexpr ULONG kDriverVersion = 0x06100900;  // qvg7ndis 6.16.9.0

// A virtual function's child on its guest machine, attached as a driver attaches.
struct Guest {
    std::unique_ptr<g7::Machine> machine;
    std::unique_ptr<g7::BusChild> bus;
    VbdChildRecord record{};
    ULONG vf_id = 0;

    int Command(ULONG code, VbdCmdBlock block)
    {
        block.ChildHandle = record.ChildHandle;
        return record.CommandEntry(code, &block);
    }
    int Block(ULONG code, ULONG block_id, ULONG length, void* data)
    {
        VbdCmdBlock b{};
        VbdCmdPut32(&b, 8, block_id);
        VbdCmdPut32(&b, 12, length);
        VbdCmdPutPtr(&b, 0x30, data);
        return Command(code, b);
    }
};

int PfCommand(g7::BackToBackHost& host, ULONG code, VbdCmdBlock block)
{
    g7::MachineScope scope(*host.machine);
    VbdChildRecord* record = host.bus->attached_record();
    if (record == nullptr) return g7::kBusENODEV;
    block.ChildHandle = record->ChildHandle;
    return record->CommandEntry(code, &block);
}

// Makes a virtual function with command 87: its id, or ~0u (and the failure).
ULONG MakeFunction(g7::BackToBackHost& host, Outcome& outcome)
{
    ULONG id = ~0u, segment = ~0u, bus = ~0u, function = ~0u;
    VbdCmdBlock make{};
    VbdCmdPutPtr(&make, 0x30, &id);
    VbdCmdPutPtr(&make, 0x38, &segment);
    VbdCmdPutPtr(&make, 0x40, &bus);
    VbdCmdPutPtr(&make, 0x48, &function);
    const int made = PfCommand(host, G7_ALLOC_VFS, make);
    if (made != 0) {
        outcome.Fail(Printf("command 87 made no virtual function: %d", made));
        return ~0u;
    }
    printf("vf%u: made, PCI %u:%u.%u\n", id, segment, bus, function);
    return id;
}

// One virtual function on its own guest machine; failures go to `outcome`.
void RunFunction(g7::BackToBackHost& host, int index, ULONG id, Outcome& outcome)
{
    Guest g;
    g.vf_id = id;
    g7::MachineConfig config;
    config.name = Printf("guest%d", index);
    config.processors_per_group = {2};
    config.clock = host.machine->shared_clock();
    g.machine = std::make_unique<g7::Machine>(config);
    {
        g7::MachineScope scope(*g.machine);
        g7::BusChildConfig child = g7::DefaultBusChildConfig(host.bus->config().chip);
        child.sriov_pf = host.bus.get();
        child.vf_id = id;
        g.bus = std::make_unique<g7::BusChild>(child);
        g.record.Kind = VBD_CHILD_KIND_ADAPTER;
        g.record.Version = VBD_CHILD_RECORD_VERSION;
        g.record.Size = VBD_CHILD_RECORD_SIZE_FIELD;
        g.record.CommandEntry = g.bus->command_entry();
        if (g.record.CommandEntry(G7_ALLOC_CHILD_RESOURCES, &g.record) != 0)
            outcome.Fail(Printf("vf%u: the guest's child did not attach", id));

        // The adapter information block, read as the function's driver reads it first.
        std::vector<uint8_t> info(PFVF_INFO_SIZE, 0xA5);
        int rc = g.Block(G7_VF_READ_CFG_BLOCK, PFVF_BLOCK_ADAPTER_INFO, PFVF_INFO_SIZE, info.data());
        const ULONG version = PfVfGet32(info.data() + PFVF_INFO_DRIVER_VERSION);
        const USHORT vlan = PfVfGet16(info.data() + PFVF_INFO_VLAN);
        printf("vf%u: adapter information: %d, driver version %#x, VLAN %u\n", id, rc, version, vlan);
        if (rc != 0) outcome.Fail(Printf("vf%u: the adapter information read answered %d", id, rc));
        else if (version != kDriverVersion)
            outcome.Fail(Printf("vf%u: the adapter information names driver version %#x", id, version));
        USHORT bus_vlan = 0xFFFF;
        VbdCmdBlock ask{};
        VbdCmdPutPtr(&ask, 0x30, &bus_vlan);
        rc = g.Command(G7_VF_GET_VLAN_ID, ask);
        printf("vf%u: VLAN through the bus: %d, %u\n", id, rc, bus_vlan);
        if (rc != 0 || bus_vlan != vlan)
            outcome.Fail(Printf("vf%u: the bus's VLAN (%d, %u) is not the block's (%u)", id, rc, bus_vlan, vlan));

        // A read of a channel never opened is refused, not answered with stale bytes.
        std::vector<uint8_t> answer(PFVF_CHUNK_MAX, 0xA5);
        rc = g.Block(G7_VF_READ_CFG_BLOCK, PFVF_BLOCK_FIRST_SLOT + 1, PFVF_CHUNK_MAX, answer.data());
        printf("vf%u: read before the channel is open: %d\n", id, rc);
        if (rc != g7::kBusEINVAL) outcome.Fail(Printf("vf%u: a read before the open answered %d", id, rc));

        // The open: the host takes the message and opens nothing, since its switch has
        // no virtual function attached; the slot stays refused.
        std::vector<uint8_t> init(PFVF_IWARP_MSG_SIZE);
        PfVfBuildRequest(init.data(), static_cast<ULONG>(init.size()), PFVF_MSG_IWARP, 0, PFVF_OP_INIT, 0x5151);
        rc = g.Block(G7_VF_WRITE_CFG_BLOCK, PfVfChunkBlockId(PFVF_BLOCK_FIRST_SLOT + 1, PFVF_IWARP_MSG_SIZE, true),
                     PFVF_IWARP_MSG_SIZE, init.data());
        const int after = g.Block(G7_VF_READ_CFG_BLOCK, PFVF_BLOCK_FIRST_SLOT + 1, PFVF_CHUNK_MAX, answer.data());
        printf("vf%u: open without a NIC switch: write %d, then read %d (declined)\n", id, rc, after);
        if (rc != 0) outcome.Fail(Printf("vf%u: the open message was refused at the bus: %d", id, rc));
        if (after != g7::kBusEINVAL) outcome.Fail(Printf("vf%u: a channel opened without a NIC switch", id));

        // Blocks larger than one transfer never reach the host.
        std::vector<uint8_t> big(PFVF_CHUNK_MAX + 1);
        rc = g.Block(G7_VF_WRITE_CFG_BLOCK, PFVF_BLOCK_FIRST_SLOT, PFVF_CHUNK_MAX + 1, big.data());
        if (rc != g7::kBusEINVAL) outcome.Fail(Printf("vf%u: a %u-byte block was taken: %d", id, PFVF_CHUNK_MAX + 1, rc));

        if (g.record.CommandEntry(G7_FREE_CHILD_RESOURCES, &g.record) != 0)
            outcome.Fail(Printf("vf%u: the guest's child did not detach", id));
        g.bus.reset();
    }
    for (const auto& f : g.machine->Shutdown()) outcome.Fail(Printf("guest%d verifier: %s: %s", index, f.kind.c_str(), f.text.c_str()));
}

}  // namespace

Result RunSriov(const Options& options)
{
    int functions = 2;
    std::string error;
    if (!options.Int("--vfs", 1, 4, &functions, &error)) return UsageError("sriov", error);
    Outcome outcome("sriov");
    g7::BackToBackOptions start;
    start.prepare = [](g7::Machine&, g7::BusChildConfig& child, bool) { child.vf_count = 4; };
    printf("sriov: a host with qvg7ndis on a G9 network function, %d guest machine(s) on its clock\n", functions);
    fflush(stdout);
    g7::BackToBack pair;
    std::string why;
    if (!pair.Start(start, &why)) {
        outcome.Fail(why);
    } else {
        g7::BackToBackHost& host = pair.a();
        host.bus->SetSriovHost(host.adapter);
        Progress progress("sriov");
        std::vector<ULONG> ids;
        for (int i = 0; i < functions; i++)
            if (ULONG id = MakeFunction(host, outcome); id != ~0u) ids.push_back(id);
        for (size_t i = 0; i < ids.size() && !Interrupted(); i++) {
            progress.Tick([&] { return Printf("sriov: virtual function %zu of %zu", i + 1, ids.size()); });
            RunFunction(host, static_cast<int>(i), ids[i], outcome);
        }
        for (ULONG id : ids) {
            VbdCmdBlock remove{};
            VbdCmdPut32(&remove, 8, id);
            const int removed = PfCommand(host, G7_FREE_VF, remove);
            printf("vf%u: removed: %d\n", id, removed);
            if (removed != 0) outcome.Fail(Printf("vf%u: command 88 answered %d", id, removed));
        }
        progress.End();
        if (Interrupted()) outcome.Stopped("Ctrl-C");
        host.bus->SetSriovHost(nullptr);
        for (const std::string& f : host.sim().Faults()) outcome.Fail("host adapter fault: " + f);
    }
    for (const auto& f : pair.Stop()) outcome.Fail("verifier: " + f.kind + ": " + f.text);
    return outcome.Finish();
}

}  // namespace g7sim
