// The g7bus stand-in's own answers to commands, and the adapter identities it plays.
#include <cstdio>
#include <cstring>
#include <string>

#include "bus_state.h"
#include "g7/format.h"
#include "g7/hw.h"
#include "g7/machine.h"
#include "g7/netio.h"
#include "g7/verifier.h"

namespace g7 {

namespace {

// How a withdrawal waits for a callback in progress.
constexpr Ticks kCallbackWaitStep = Microseconds(50);
constexpr Ticks kCallbackWaitLimit = Seconds(60);

// Bus addresses of the register and doorbell windows (the adapter's BARs).
constexpr ULONG64 kRegisterBarBase = 0xF000'0000ULL;
constexpr ULONG64 kDoorbellBarBase = 0xE000'0000ULL;
constexpr ULONG64 kBarStride = 0x0100'0000ULL;

// The identity block's size as selector 2 (and the storage drivers' 516) returns it.
constexpr ULONG kIdentityBlockSize = VBD_IDENTITY_BLOCK_SIZE;

ULONG Get32(const void* block, ULONG offset)
{
    ULONG v;
    memcpy(&v, static_cast<const UCHAR*>(block) + offset, sizeof(v));
    return v;
}

PVOID GetPtr(const void* block, ULONG offset)
{
    PVOID v;
    memcpy(&v, static_cast<const UCHAR*>(block) + offset, sizeof(v));
    return v;
}

// Commands other than attach need an attached child and its handle.
int CheckHandle(BusChild::State& s, ULONG code, const void* block)
{
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.record == nullptr) return kBusENODEV;
    // The commands whose block is a record carry the handle in it.
    const bool record = code == G7_FREE_CHILD_RESOURCES || code == G7_ALLOC_VM_RESOURCE || code == G7_FREE_VM_RESOURCE;
    ULONG64 handle = record ? static_cast<const VbdChildRecord*>(block)->ChildHandle
                            : static_cast<const VbdCmdBlock*>(block)->ChildHandle;
    return handle == s.handle ? 0 : kBusEINVAL;
}

int Attach(BusChild::State& s, VbdChildRecord* r)
{
    if (r->Kind != VBD_CHILD_KIND_ADAPTER || r->Version != VBD_CHILD_RECORD_VERSION ||
        r->Size != VBD_CHILD_RECORD_SIZE_FIELD)
        return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.record != nullptr) return kBusEBUSY;
    const BusChildConfig& c = s.config;
    r->ChildHandle = s.handle;
    r->PciDeviceId = c.pci_device_id;
    memcpy(r->PortIds, c.port_ids, sizeof(r->PortIds));
    r->LinkSpeed = c.link_speed_mbps;
    r->IngressQueuesGranted = c.ingress_queues_granted;
    r->PfNumber = c.pf_number;
    r->InterruptForwardQueueId = c.interrupt_forward_queue_id;
    r->OwnInterrupts = c.own_interrupts ? 1 : 0;
    // The request asks for (wanted << 16 | minimum); the bus grants what it has, up
    // to the number wanted.
    USHORT wanted = static_cast<USHORT>(r->VectorRequest >> 16);
    r->VectorsGranted = wanted != 0 && wanted < c.vectors_granted ? wanted : c.vectors_granted;
    r->InterruptDevice = s.device->device();
    r->InterruptMode = c.interrupt_mode;
    r->RegisterBase = kRegisterBarBase + s.slot * kBarStride;
    r->RegisterMapping = s.adapter->register_window();
    r->RegisterLength = s.adapter->register_window_size();
    r->DoorbellBase = kDoorbellBarBase + s.slot * kBarStride;
    r->DoorbellMapping = s.adapter->doorbell_window();
    r->DoorbellLength = s.adapter->doorbell_window_size();
    // MmMapIoSpace of a BAR address reaches the adapter's registers.
    SetRegisterWindowPhysical(s.adapter->register_window(), r->RegisterBase);
    SetRegisterWindowPhysical(s.adapter->doorbell_window(), r->DoorbellBase);
    r->CapabilityFlags = c.capability_flags;
    r->VfCount = c.vf_count;
    r->RssVPortCount = c.rss_vport_count;
    for (int i = 0; i < 6; i++) {
        r->VfBarBase[i] = c.vf_bar_base[i];
        r->VfBarSize[i] = c.vf_bar_size[i];
    }
    r->DmaAdapter = s.adapter->dma_adapter();
    r->NumaNode = c.numa_node;
    r->ProcessorCount = c.processor_count;
    r->ProcessorDivisor = c.processor_divisor;
    r->ChipIdentity = c.chip_identity;
    r->SharedResourceSlot = c.shared_resource_slot;
    r->PtpCapable = c.ptp_capable ? 1 : 0;
    s.record = r;
    s.vectors_handed_out = 0;
    BusResetTidTables(s);
    s.adapter->ForgetOffloadState();
    return 0;
}

// What the function left registered when it detached: a real bus would go on calling
// it, on a context the function is about to free.
void NoteRegisteredAtDetach(BusChild::State& s)
{
    std::lock_guard<std::mutex> lk(s.mu);
    char text[160];
    for (ULONG kind = 0; kind < VBD_CALLBACK_KIND_COUNT; kind++) {
        if (!s.events[kind]) continue;
        snprintf(text, sizeof(text), "event callback of kind %u (context %p)", kind, s.events[kind]->context);
        s.left_at_detach.emplace_back(text);
    }
    if (s.link) {
        snprintf(text, sizeof(text), "link callback (context %p)", s.link->context);
        s.left_at_detach.emplace_back(text);
    }
    if (s.doorbell) {
        snprintf(text, sizeof(text), "doorbell callbacks (context %p)", s.doorbell->context);
        s.left_at_detach.emplace_back(text);
    }
    if (s.uld_control) {
        snprintf(text, sizeof(text), "upper-layer control callback (context %p)", s.uld_control->context);
        s.left_at_detach.emplace_back(text);
    }
}

int Detach(BusChild::State& s)
{
    NoteRegisteredAtDetach(s);
    BusDeviceDetached(s);
    {
        std::lock_guard<std::mutex> lk(s.mu);
        // A detached function gets no more callbacks.
        for (auto& e : s.events) e.reset();
        s.link.reset();
        s.doorbell.reset();
        s.uld_control.reset();
        s.firmware_messages.clear();
        s.record = nullptr;
    }
    // A firmware message already in the function's callback finishes before the
    // function may free what the callback uses.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
    return 0;
}

// A VM resource: one queue pair of the function for a virtual machine's queue. The
// record is completed with the function's interrupt grant, as its queues' interrupts
// are the function's.
int AllocVmResource(BusChild::State& s, VbdChildRecord* r)
{
    if (r->Kind != VBD_CHILD_KIND_VM_RESOURCE || r->Version != VBD_CHILD_RECORD_VERSION ||
        r->Size != VBD_CHILD_RECORD_SIZE_FIELD || r->CommandEntry == nullptr)
        return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.vm_resources.count(r) != 0) return kBusEBUSY;
    if (s.vm_resources.size() >= s.config.vm_resources) return kBusENOSPC;
    const VbdChildRecord& a = *s.record;
    r->PciDeviceId = a.PciDeviceId;
    memcpy(r->PortIds, a.PortIds, sizeof(r->PortIds));
    r->PfNumber = a.PfNumber;
    r->InterruptForwardQueueId = a.InterruptForwardQueueId;
    r->OwnInterrupts = a.OwnInterrupts;
    r->VectorsGranted = a.VectorsGranted;
    r->InterruptDevice = a.InterruptDevice;
    r->InterruptMode = a.InterruptMode;
    r->DmaAdapter = a.DmaAdapter;
    s.vm_resources.insert(r);
    return 0;
}

int FreeVmResource(BusChild::State& s, const VbdChildRecord* r)
{
    std::lock_guard<std::mutex> lk(s.mu);
    return s.vm_resources.erase(r) != 0 ? 0 : kBusEINVAL;
}

int QueryInfo(BusChild::State& s, void* block)
{
    ULONG selector = Get32(block, VBD_QINFO_SELECTOR);
    auto* out = static_cast<UCHAR*>(GetPtr(block, VBD_QINFO_OUTPUT));
    if (out == nullptr) return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    const std::vector<uint8_t>& id = s.config.identity_block;
    size_t size;
    if (selector == VBD_QINFO_SELECTOR_IDENTITY || selector == kIdentityBlockSize)
        size = kIdentityBlockSize;
    else if (selector == 1)  // a virtual function's answer goes on to its queue counts
        size = s.config.sriov_pf != nullptr ? kIdentityBlockSize : kIdentityRecordSize;
    else
        return kBusEINVAL;
    memset(out, 0, size);
    memcpy(out, id.data(), id.size() < size ? id.size() : size);
    return 0;
}

// A call that took a registration before it changed (a dump the bus is writing, a
// doorbell-FIFO report from an adapter DPC) ends before the withdrawal returns: the
// function frees what the callback reads once it does. Waits need PASSIVE_LEVEL, where
// the function withdraws.
void WaitForCallsToEnd(BusChild::State& s, const ULONG& calls, const char* what)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return;
    for (Ticks waited = 0;; waited += kCallbackWaitStep) {
        {
            std::lock_guard<std::mutex> lk(s.mu);
            if (calls == 0) return;
        }
        if (waited >= kCallbackWaitLimit)
            BugCheck(kDriverVerifierDetectedViolation,
                     "g7bus: the withdrawal of the %s waits for a call of it that does not return", what);
        LARGE_INTEGER step;
        step.QuadPart = -kCallbackWaitStep;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}

int RegisterCallback(BusChild::State& s, void* block)
{
    ULONG kind = Get32(block, VBD_REGCB_KIND);
    auto fn = reinterpret_cast<VbdEventCallback>(GetPtr(block, VBD_REGCB_FN));
    PVOID context = GetPtr(block, VBD_REGCB_CONTEXT);
    if (kind >= VBD_CALLBACK_KIND_COUNT) return kBusEINVAL;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (fn == nullptr)
            s.events[kind].reset();
        else
            s.events[kind] = BusEventRegistration{fn, context};
    }
    char what[48];
    snprintf(what, sizeof(what), "callback of kind %u", kind);
    WaitForCallsToEnd(s, s.event_calls[kind], what);
    return 0;
}

int RegisterLinkCallback(BusChild::State& s, void* block)
{
    auto fn = reinterpret_cast<VbdLinkCallback>(GetPtr(block, VBD_LINKCB_FN));
    PVOID context = GetPtr(block, VBD_LINKCB_CONTEXT);
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (fn == nullptr)
            s.link.reset();
        else
            s.link = BusLinkRegistration{fn, context};
    }
    WaitForCallsToEnd(s, s.link_calls, "link callback");
    return 0;
}

int RegisterDoorbellCallbacks(BusChild::State& s, void* block)
{
    BusDoorbellRegistration r{reinterpret_cast<VbdDoorbellCallback>(GetPtr(block, VBD_DBCB_RESUME)),
                              reinterpret_cast<VbdDoorbellCallback>(GetPtr(block, VBD_DBCB_HOLD)),
                              reinterpret_cast<VbdDoorbellCallback>(GetPtr(block, VBD_DBCB_RESYNC)),
                              GetPtr(block, VBD_DBCB_CONTEXT)};
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (r.resume == nullptr && r.hold == nullptr && r.resync == nullptr)
            s.doorbell.reset();
        else
            s.doorbell = r;
    }
    WaitForCallsToEnd(s, s.doorbell_calls, "doorbell callbacks");
    return 0;
}

int RegisterUldControl(BusChild::State& s, void* block)
{
    auto fn = reinterpret_cast<VbdUldControlCallback>(GetPtr(block, VBD_ULDCTL_FN));
    PVOID context = GetPtr(block, VBD_ULDCTL_CONTEXT);
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (fn == nullptr)
            s.uld_control.reset();
        else
            s.uld_control = BusUldControlRegistration{fn, context};
    }
    WaitForCallsToEnd(s, s.uld_control_calls, "upper-layer control callback");
    return 0;
}

// Command 111: the paired network function's interface index, and for the iSER
// function its MAC address, as the IP helper knows the interface.
int PairWithNic(BusChild::State& s, void* block)
{
    auto* if_index = static_cast<ULONG*>(GetPtr(block, VBD_PAIR_IFINDEX));
    if (if_index == nullptr) return kBusEINVAL;
    ULONG index;
    BusFunction function;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        index = s.paired_if_index;
        function = s.config.function;
    }
    std::optional<MacAddress> address;
    if (index != 0) address = NetInterfaceMacAddress(*s.machine, index);
    auto* mac = static_cast<UCHAR*>(GetPtr(block, VBD_PAIR_MAC));
    auto* result = static_cast<ULONG*>(GetPtr(block, VBD_PAIR_RESULT));
    *if_index = address ? index : 0;
    if (function == BusFunction::Nvmf) {
        // The NVMe function's block: +0x38 the address of a second word, which the
        // bus clears; +0x40 a scratch buffer it leaves alone.
        auto* second = static_cast<ULONG*>(GetPtr(block, VBD_PAIR_NVMF_SECOND_WORD));
        if (second != nullptr) *second = 0;
        return 0;
    }
    if (function == BusFunction::Iser && mac != nullptr && address) memcpy(mac, address->data(), address->size());
    if (result != nullptr) *result = 0;
    return 0;
}

int LogEvent(BusChild::State& s, void* block)
{
    auto* format = static_cast<const char*>(GetPtr(block, VBD_LOGEV_FORMAT));
    auto* args = static_cast<va_list*>(GetPtr(block, VBD_LOGEV_ARGS));
    if (format == nullptr || args == nullptr) return kBusEINVAL;
    BusLogLine line{Get32(block, VBD_LOGEV_LEVEL), static_cast<PDEVICE_OBJECT>(GetPtr(block, VBD_LOGEV_DEVICE)), {}};
    va_list copy;
    va_copy(copy, *args);
    line.text = FormatToString(format, copy);
    va_end(copy);
    std::lock_guard<std::mutex> lk(s.mu);
    s.log.push_back(std::move(line));
    return 0;
}

}  // namespace

int BusDefaultAnswer(BusChild::State& s, ULONG code, void* block)
{
    if (code == G7_ALLOC_CHILD_RESOURCES) return Attach(s, static_cast<VbdChildRecord*>(block));
    int rc = CheckHandle(s, code, block);
    if (rc != 0) return rc;
    switch (code) {
    case G7_FREE_CHILD_RESOURCES:
        return Detach(s);
    case G7_ALLOC_VM_RESOURCE:
        return AllocVmResource(s, static_cast<VbdChildRecord*>(block));
    case G7_FREE_VM_RESOURCE:
        return FreeVmResource(s, static_cast<const VbdChildRecord*>(block));
    case G7_QUERY_INFO:
        return QueryInfo(s, block);
    case G7_REGISTER_CALLBACK:
        return RegisterCallback(s, block);
    case G7_REGISTER_LINK_CALLBACK:
        return RegisterLinkCallback(s, block);
    case G7_REGISTER_DB_CALLBACKS:
        return RegisterDoorbellCallbacks(s, block);
    case G7_REGISTER_ULD_CONTROL:
        return RegisterUldControl(s, block);
    case G7_LOG_EVENT:
        return LogEvent(s, block);
    case G7_PAIR_WITH_NIC:
        return PairWithNic(s, block);
    default: {
        int result = kBusEOPNOTSUPP;
        if (BusDeviceAnswer(s, code, block, &result)) return result;
        if (BusSriovAnswer(s, code, block, &result)) return result;
        return kBusEOPNOTSUPP;
    }
    }
}

const char* ChipGenerationName(ChipGeneration chip)
{
    switch (chip) {
    case ChipGeneration::G7:
        return "G7";
    case ChipGeneration::G8:
        return "G8";
    case ChipGeneration::G9:
        return "G9";
    }
    return "?";
}

BusChildConfig DefaultBusChildConfig(ChipGeneration chip, BusFunction function)
{
    struct Identity {
        ULONG pci_device_id;
        UCHAR generation;  // bits 4-7 of the chip version and identity words
        ULONG link_speed_mbps;
        ULONG register_window_size;
        ULONG free_list_doorbell_mask;  // G9 marks free-list doorbells with a type bit
        UCHAR port_type;                // what command 108 reports, and the link capabilities it has
        ULONG link_supported;
        ULONG link_supported2;
        const char* description;
        const char* model;
    };
    // The register window reaches past the last block of the register dump (0x51308).
    static constexpr Identity kG7{0x4401, 0x40, 10'000, 0x80000, 0, 9, 0x6, 0, "G7 dual-port 10GbE", "G7-2X10"};
    static constexpr Identity kG8{0x5401, 0x50, 40'000, 0x80000, 0, 14, 0x6, 1u << 24, "G8 dual-port 40GbE", "G8-2X40"};
    static constexpr Identity kG9{0x6401, 0x60, 100'000, 0x80000, 0x00008000, 16, 0x100058, 1u << 23,
                                  "G9 dual-port 100GbE",     "G9-2X100"};
    const Identity& id = chip == ChipGeneration::G7 ? kG7 : chip == ChipGeneration::G8 ? kG8 : kG9;

    BusChildConfig c;
    c.chip = chip;
    c.pci_device_id = id.pci_device_id;
    c.port_ids[VBD_PORT_ID_MODULE_TYPE] = 2;
    c.ingress_queues_granted = 68;
    c.vectors_granted = 32;
    c.interrupt_mode = 2;  // MSI-X
    c.link_speed_mbps = id.link_speed_mbps;
    c.capability_flags = VBD_CAP_DCB | VBD_CAP_SRIOV;
    c.vf_count = 4;
    c.chip_identity = id.generation;
    c.register_window_size = id.register_window_size;
    c.doorbell_window_size = 0x40000;
    c.identity_block.assign(kIdentityBlockSize, 0);
    c.identity_block[VBD_IDENTITY_CONG_CHANNEL_SHIFT] = 2;
    ULONG version = id.generation;
    memcpy(&c.identity_block[VBD_IDENTITY_CHIP_VERSION], &version, sizeof(version));
    // The identity record: the core clock (kHz) and its texts.
    const ULONG clock = 250'000;
    memcpy(&c.identity_block[VBD_ID_RECORD_CLOCK], &clock, sizeof(clock));
    auto text = [&](ULONG offset, ULONG size, const char* value) {
        strncpy(reinterpret_cast<char*>(&c.identity_block[offset]), value, size - 1);
    };
    text(VBD_ID_RECORD_SERIAL, 17, "QV0000000000001");
    text(VBD_ID_RECORD_DESCRIPTION, 25, id.description);
    text(VBD_ID_RECORD_PART, 17, "110-0001-00");
    text(VBD_ID_RECORD_MODEL, 17, id.model);
    text(VBD_ID_RECORD_REVISION, 13, "A1");
    c.port_info_bytes[1] = id.port_type;
    c.link_supported = id.link_supported;
    c.link_supported2 = id.link_supported2;
    c.link_modes[0] = 0x1;
    c.link_modes[1] = 0x1;
    c.firmware_version = 0x01190600;  // 1.25.6.0
    c.boot_version = 0x01000300;      // 1.0.3.0
    c.identity_block[VBD_IDENTITY_BYTE_1A2] = 2;
    c.identity_block[VBD_IDENTITY_BYTE_1A3] = 4;
    c.adapter.chip = chip;
    c.adapter.register_window_size = id.register_window_size;
    c.adapter.doorbell_window_size = c.doorbell_window_size;
    c.adapter.free_list_doorbell_mask = id.free_list_doorbell_mask;
    memcpy(&c.identity_block[VBD_IDENTITY_FL_DB_MASK], &id.free_list_doorbell_mask, sizeof(ULONG));
    // stag, RQT, PBL, QP id, CQ id and on-chip queue ranges (start, size), then the L2T
    // size: the RDMA engine's own.
    static_assert(sizeof(SimRdmaRanges) == sizeof(c.resource_ranges));
    const SimRdmaRanges ranges{};
    memcpy(c.resource_ranges, &ranges, sizeof(ranges));
    if (function != BusFunction::Nic) {
        // A storage function: its own device id and class, no interrupts of its own to
        // speak of, no virtual functions; its requests go over the network function's
        // RDMA, so only the identity block, the link and the pairing matter.
        c.function = function;
        c.pci_device_id = id.pci_device_id + (function == BusFunction::Iser ? 2 : 3);
        c.pci_class_code = 0x018000;  // mass storage, other
        c.capability_flags = 0;
        c.vf_count = 0;
        c.vectors_granted = 6;
        c.ingress_queues_granted = 0;
        c.option_rom.assign(256, 0);
        static constexpr UCHAR kOptionRomVersion[4] = {1, 2, 0, 9};
        memcpy(&c.option_rom[VBD_OPTROM_VERSION], kOptionRomVersion, sizeof(kOptionRomVersion));
    }
    return c;
}

}  // namespace g7
