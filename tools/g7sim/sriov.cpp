// The sriov scenario: a host machine whose qvg7ndis drives the network function, a peer
// on the host's wire, and one guest machine per virtual function, on the host's clock.
// The host's bus makes each virtual function (command 87);
// the guest's bus child of that function first carries configuration blocks to the
// host's adapter as OIDs, where the host's driver answers them: the adapter information
// block (driver version, VLAN, read back by the guest with 113), a read of a channel
// never opened (refused), and an open the host declines while its NIC switch has no
// virtual function attached. Then the guest loads its own qvg7ndis, which comes up as a
// VF ("VF" keyword) on that child, and the guest and the peer send each other frames:
// the guest's leave by the host's port, the peer's for the
// guest's address reach the guest alone; each side's NDIS checks every frame as the
// traffic scenario does. A wrong answer, a frame lost or changed, a device fault or a
// verifier finding fails the run. --pcap captures the host's wire.
//
// TODO(virtual-function personality and NIC switch: the host's switch OIDs make the
// functions, and the guests' NDK start opens the channel, so the two drivers' channel
// ends open, allocate and forward adapter messages here)
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <g7_pfvf.h>

#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_send.h"
#include "g7/registry.h"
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

// A UDP frame of `payload` bytes.
std::vector<uint8_t> UdpFrame(const std::array<uint8_t, 6>& src, const std::array<uint8_t, 6>& dst, size_t payload,
                              uint8_t seed)
{
    g7::FrameFields f;
    f.src_mac = src;
    f.dst_mac = dst;
    f.l4 = g7::kIpProtoUdp;
    f.dst_port = 5001;
    f.payload_length = payload;
    f.payload_seed = seed;
    return g7::BuildFrame(f, true);
}

// Sends `count` frames from `adapter` (on `machine`), sized along a cycle, collecting
// completions in `done`.
void SendFrames(g7::Machine& machine, g7::NdisAdapter* adapter, g7::SendNblFactory& factory,
                const std::array<uint8_t, 6>& src, const std::array<uint8_t, 6>& dst, int count)
{
    static constexpr size_t kPayloads[] = {18, 200, 1000, 1472};
    g7::MachineScope scope(machine);
    for (int i = 0; i < count; i++) {
        g7::SendNblFactory::Nb nb;
        nb.frame = UdpFrame(src, dst, kPayloads[i % 4], static_cast<uint8_t>(i));
        // Every other frame has its first bytes split over two buffers.
        if (i % 2 == 1) nb.mdl_lengths = {10};
        PNET_BUFFER_LIST nbl = factory.Build({nb});
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
        NdisSendNetBufferLists(adapter, nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
    }
}

// Loads the guest's qvg7ndis over its child as a VF and trades `frames` frames each way
// with the peer; failures go to `outcome`.
void RunGuestDriver(g7::BackToBack& pair, Guest& g, int frames, Outcome& outcome)
{
    const ULONG id = g.vf_id;
    g7::BackToBackHost& host = pair.a();
    g7::BackToBackHost& peer = pair.b();
    std::unique_ptr<g7::DriverImage> image;
    g7::NdisAdapter* adapter = nullptr;
    std::unique_ptr<g7::SendNblFactory> guest_factory, peer_factory;
    std::mutex done_mu;
    std::vector<PNET_BUFFER_LIST> guest_done, peer_done;
    auto settle = [&] {
        for (int round = 0; round < 100000; round++) {
            // The wire moves inside the host's scope: outside every machine the shared
            // clock could jump to a waiting thread's deadline while frames still wait on it.
            g7::MachineScope round_scope(*host.machine);
            for (g7::Machine* m : {host.machine.get(), peer.machine.get(), g.machine.get()}) {
                g7::MachineScope scope(*m);
                m->Drain();
            }
            const bool wire = pair.Pump();
            const bool function = g.bus->DeliverVirtualFunctionFrames();
            if (!wire && !function) return true;
        }
        return false;
    };
    {
        g7::MachineScope scope(*g.machine);
        NTSTATUS loaded = STATUS_SUCCESS;
        image = g7::DriverImage::Load(*g.machine, g7::DriverImageDirectory() + "/qvg7ndis.sys.so", "qvg7ndis", &loaded);
        if (image == nullptr) {
            outcome.Fail(Printf("vf%u: the guest's qvg7ndis did not load (%#x)", id, static_cast<unsigned>(loaded)));
            return;
        }
        NDIS_STATUS s = g7::NdisAddDevice(*g.machine, image->driver_object(), g.bus->pdo(), &adapter);
        if (s == NDIS_STATUS_SUCCESS) {
            g7::RegistrySetDword(*g.machine, g7::NdisAdapterKeyPath(adapter), "VF", 0);
            s = g7::NdisInitializeAdapter(adapter);
            if (s == NDIS_STATUS_SUCCESS) s = g7::NdisRestartAdapter(adapter);
        } else {
            adapter = nullptr;
        }
        g.machine->Drain();
        printf("vf%u: the guest's qvg7ndis came up as a VF: %#x, %zu doorbell page(s) mapped\n", id,
               static_cast<unsigned>(s), g.bus->CommandCount(G7_VF_MAP_QUEUE_DB));
        if (s != NDIS_STATUS_SUCCESS) outcome.Fail(Printf("vf%u: the guest's adapter did not start: %#x", id, s));
    }
    if (adapter != nullptr && g7::NdisAdapterStateOf(adapter) == g7::NdisAdapterRunState::Running) {
        std::array<uint8_t, 6> guest_mac;
        memcpy(guest_mac.data(), g.bus->config().mac_address, 6);
        const std::array<uint8_t, 6> peer_mac = peer.mac();
        g7::ReceiveCheck at_peer(peer.adapter);
        g7::ReceiveCheck at_guest(adapter);
        pair.SetFrameObserver([&](bool from_a, const uint8_t* frame, size_t length) {
            if (length < 18) return;
            if (from_a && memcmp(frame + 6, guest_mac.data(), 6) == 0) at_peer.Expect(frame, length);
            if (!from_a && memcmp(frame, guest_mac.data(), 6) == 0) at_guest.Expect(frame, length);
        });
        {
            g7::MachineScope scope(*g.machine);
            guest_factory = std::make_unique<g7::SendNblFactory>();
            g7::NdisSetSendCompleteHandler(adapter, [&](PNET_BUFFER_LIST chain) {
                std::lock_guard<std::mutex> lk(done_mu);
                for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
                    guest_done.push_back(nbl);
            });
        }
        {
            g7::MachineScope scope(*peer.machine);
            peer_factory = std::make_unique<g7::SendNblFactory>();
            g7::NdisSetSendCompleteHandler(peer.adapter, [&](PNET_BUFFER_LIST chain) {
                std::lock_guard<std::mutex> lk(done_mu);
                for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
                    peer_done.push_back(nbl);
            });
        }
        SendFrames(*g.machine, adapter, *guest_factory, guest_mac, peer_mac, frames);
        if (!settle()) outcome.Fail(Printf("vf%u: the machines never settled after the guest's frames", id));
        {
            g7::MachineScope scope(*peer.machine);
            for (int i = 0; i < frames; i++) {
                g7::SendNblFactory::Nb nb;
                g7::FrameFields f;
                f.src_mac = peer_mac;
                f.dst_mac = guest_mac;
                f.l4 = g7::kIpProtoUdp;
                f.dst_port = 5001;
                f.payload_length = 64 + 100 * static_cast<size_t>(i % 8);
                f.payload_seed = static_cast<uint8_t>(0x40 + i);
                nb.frame = g7::BuildFrame(f, true);
                PNET_BUFFER_LIST nbl = peer_factory->Build({nb});
                NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
                NdisSendNetBufferLists(peer.adapter, nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
            }
        }
        if (!settle()) outcome.Fail(Printf("vf%u: the machines never settled after the peer's frames", id));
        pair.SetFrameObserver({});
        const g7::ReceiveCheck::Totals out = at_peer.totals();
        const g7::ReceiveCheck::Totals in = at_guest.totals();
        const g7::SimAdapter::VirtualFunctionCounters port = host.sim().VirtualFunctionPortCounters(id);
        size_t guest_failed = 0, guest_completed = 0;
        {
            std::lock_guard<std::mutex> lk(done_mu);
            guest_completed = guest_done.size();
            for (PNET_BUFFER_LIST nbl : guest_done) guest_failed += NET_BUFFER_LIST_STATUS(nbl) != NDIS_STATUS_SUCCESS;
        }
        printf("vf%u: guest -> peer: %d sent, %zu completed, %llu on the wire, %llu checked by the peer\n", id,
               frames, guest_completed, static_cast<unsigned long long>(out.expected_frames),
               static_cast<unsigned long long>(out.matched_frames));
        printf("vf%u: peer -> guest: %d sent, %llu switched to the function, %llu checked by the guest\n", id, frames,
               static_cast<unsigned long long>(port.to_function), static_cast<unsigned long long>(in.matched_frames));
        if (guest_completed != static_cast<size_t>(frames) || guest_failed != 0)
            outcome.Fail(Printf("vf%u: %zu of the guest's %d sends completed, %zu failed", id, guest_completed, frames,
                                guest_failed));
        if (out.matched_frames != static_cast<uint64_t>(frames) || out.unexpected != 0)
            outcome.Fail(Printf("vf%u: the peer checked %llu of the guest's %d frames (%llu unexpected)", id,
                                static_cast<unsigned long long>(out.matched_frames), frames,
                                static_cast<unsigned long long>(out.unexpected)));
        if (in.matched_frames != static_cast<uint64_t>(frames) || in.unexpected != 0)
            outcome.Fail(Printf("vf%u: the guest checked %llu of the peer's %d frames (%llu unexpected)", id,
                                static_cast<unsigned long long>(in.matched_frames), frames,
                                static_cast<unsigned long long>(in.unexpected)));
        {
            g7::MachineScope scope(*peer.machine);
            g7::NdisSetSendCompleteHandler(peer.adapter, {});
            std::lock_guard<std::mutex> lk(done_mu);
            for (PNET_BUFFER_LIST nbl : peer_done) peer_factory->Release(nbl);
            peer_factory.reset();
        }
        g7::MachineScope scope(*g.machine);
        g7::NdisSetSendCompleteHandler(adapter, {});
        std::lock_guard<std::mutex> lk(done_mu);
        for (PNET_BUFFER_LIST nbl : guest_done) guest_factory->Release(nbl);
        guest_factory.reset();
    }
    g7::MachineScope scope(*g.machine);
    if (adapter != nullptr) {
        if (g7::NdisAdapterStateOf(adapter) == g7::NdisAdapterRunState::Running) g7::NdisPauseAdapter(adapter);
        if (g7::NdisAdapterStateOf(adapter) == g7::NdisAdapterRunState::Paused)
            g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
        g7::NdisRemoveDevice(adapter);
    }
    g.machine->Drain();
    for (const auto& f : image->Unload()) outcome.Fail(Printf("vf%u: guest image: %s: %s", id, f.kind.c_str(), f.text.c_str()));
    printf("vf%u: the guest's qvg7ndis halted and unloaded; VIs left on the function: %zu, MAC entries: %zu\n", id,
           g.bus->AllocatedVis().size(), g.bus->MacEntriesInUse());
    if (!g.bus->AllocatedVis().empty() || g.bus->MacEntriesInUse() != 0)
        outcome.Fail(Printf("vf%u: the function keeps resources after the guest's driver left", id));
}

// One virtual function on its own guest machine; failures go to `outcome`.
void RunFunction(g7::BackToBack& pair, int index, ULONG id, int frames, Outcome& outcome)
{
    g7::BackToBackHost& host = pair.a();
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
        child.mac_address[4] = 0x10;
        child.mac_address[5] = static_cast<UCHAR>(id);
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
    }
    RunGuestDriver(pair, g, frames, outcome);
    {
        g7::MachineScope scope(*g.machine);
        for (const std::string& f : g.bus->adapter().Faults()) outcome.Fail(Printf("vf%u: device fault: %s", id, f.c_str()));
        g.bus.reset();
    }
    for (const auto& f : g.machine->Shutdown()) outcome.Fail(Printf("guest%d verifier: %s: %s", index, f.kind.c_str(), f.text.c_str()));
}

}  // namespace

Result RunSriov(const Options& options)
{
    int functions = 2, frames = 8;
    std::string error;
    if (!options.Int("--vfs", 1, 4, &functions, &error) || !options.Int("--frames", 1, 1000, &frames, &error))
        return UsageError("sriov", error);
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
        if (options.Has("--pcap") && !pair.CaptureTo(options.Value("--pcap")))
            outcome.Fail("cannot create the capture " + options.Value("--pcap"));
        Progress progress("sriov");
        std::vector<ULONG> ids;
        for (int i = 0; i < functions; i++) {
            ULONG id = MakeFunction(host, outcome);
            if (id == ~0u) continue;
            ids.push_back(id);
        }
        for (size_t i = 0; i < ids.size() && !Interrupted(); i++) {
            progress.Tick([&] { return Printf("sriov: virtual function %zu of %zu", i + 1, ids.size()); });
            RunFunction(pair, static_cast<int>(i), ids[i], frames, outcome);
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
