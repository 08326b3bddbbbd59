// The simulated adapter's device state, shared by its units: registers and doorbells
// (registers.cpp), the firmware mailbox and parameters (mailbox.cpp), queue contexts
// and rings (queues.cpp), the holdoff model (interrupts.cpp), the messages the
// adapter writes (messages.cpp) and the transmit engine with its ports (transmit.cpp).
// One lock guards all of it. Interrupts and transmitted frames are delivered after it
// is dropped; the egress work-request handler runs under it (it is recursive, so the
// handler may call the adapter back, e.g. to post a reply).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/hw.h"
#include "g7/machine.h"
#include "g7_dcb_ptp.h"
#include "g7_formats.h"
#include "g7_rdma_formats.h"
#include "adapter/rdma_state.h"
#include "adapter/tcp_state.h"
#include "wdm.h"

namespace g7 {

// Fault and log texts.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- Fixed numbers of this adapter model --------------------------------------------
constexpr ULONG kEgressDescriptorSize = 64;
// One user-doorbell segment per queue: egress contexts (egress queues and free lists
// share one id space) in the first half of the window, ingress queues in the second.
// Segment 0 is never handed out: the driver reads offset 0 as "no doorbell".
constexpr ULONG kDoorbellSegmentSize = 128;
// A virtual function's ingress re-arm register and the count bits of its free-list
// doorbell word.
constexpr ULONG kVfRearmRegister = 4;
constexpr ULONG kVfFreeListCountMask = 0x1fff;
constexpr ULONG kMaxContexts = 256;
// The RDMA engine's queues have their doorbells past the NIC queues' segments, by the
// user doorbell densities (SimAdapterConfig), in 4 KB pages.
constexpr ULONG kRdmaDoorbellStart = 2 * kMaxContexts * kDoorbellSegmentSize;
constexpr ULONG kDoorbellPage = 4096;
constexpr ULONG kFirstIngressId = 8;
constexpr ULONG kFirstEgressId = 16;
constexpr ULONG kIngressAbsoluteBase = 0x200;
constexpr ULONG kEgressAbsoluteBase = 0x400;
// Adapter memory that command 65 reads: the egress-context images.
constexpr ULONG kEgressContextBase = 0x00100000;
constexpr ULONG kEgressContextSize = G7NIC_EGRESS_CONTEXT_SIZE;

// The doorbell logs keep the first words only: a long run must not grow without end.
constexpr size_t kMaxLoggedWords = 65536;

// Registers of the register window.
constexpr ULONG kRegFreeListSize0 = 0x1044;
constexpr ULONG kRegEgressContextBase = G7NIC_REG_EGRESS_CONTEXT_BASE;
constexpr ULONG kRegBlock7df0 = 0x7df0;

// Errno values the firmware answers with.
constexpr int kErrIo = -5;
constexpr int kErrFault = -14;
constexpr int kErrInvalid = -22;
constexpr int kErrNoSpace = -28;
constexpr int kErrTimedOut = -110;

// A holdoff timer. It lives as long as the adapter (a queue id may come and go while
// the timer's DPC is already queued) and names its queue by id; the queue's own
// deadline tells a current expiry from a stale one.
struct HoldoffTimer {
    KTIMER timer;
    KDPC dpc;
    SimAdapter::State* state = nullptr;
    ULONG iq_qid = 0;
    bool initialized = false;
};

struct FreeListContext {
    ULONG id = 0;
    ULONG absolute_id = 0;
    ULONG owner_iq = 0;
    ULONG64 ring = 0;
    ULONG entries = 0;  // slots in the ring
    ULONG settings = 0;
    USHORT fetch = 0;
    ULONG next_slot = 0;  // the next slot the adapter takes
    ULONG credits = 0;    // buffers given and not taken
    ULONG producer_units = 0;  // doorbell units announced (modulo ring / 8)
    bool started = false;
    // A raw queue's list (the ingress queue's raw form): each frame takes one buffer
    // whole, from its start, or is dropped.
    bool raw = false;
};

struct IngressContext {
    ULONG qid = 0;
    ULONG absolute_id = 0;
    ULONG64 ring = 0;
    ULONG entries = 0;  // N; the adapter writes entries 0..N-2
    ULONG vi = 0;
    ULONG channel = 0;
    ULONG interrupt_index = 0;
    bool forwarded = false;
    bool event_queue_bit = false;
    USHORT free_lists[2] = {G7NIC_FW_NO_FREE_LIST, G7NIC_FW_NO_FREE_LIST};
    bool started = false;
    ULONG next_entry = 0;
    ULONG generation = 1;
    ULONG credits = 0;
    ULONG packet_count_index = 0;
    std::optional<ULONG> congestion;
    // Holdoff model.
    bool armed = false;
    ULONG timer_index = 7;
    bool count_enable = false;
    bool timer_expired = false;
    bool timer_running = false;
    int64_t timer_deadline = 0;  // machine time, 100 ns units
    uint64_t interrupts = 0;
};

struct EgressContext {
    SimQueueKind kind = SimQueueKind::EthernetEgress;
    ULONG qid = 0;
    ULONG absolute_id = 0;
    ULONG64 ring = 0;
    ULONG entries = 0;
    ULONG channel = 0;
    ULONG vi = 0;
    ULONG update_iq = 0;
    ULONG completion_iq = 0;
    ULONG settings = 0;
    bool started = false;
    ULONG producer = 0;  // what the doorbells announced
    ULONG consumer = 0;  // what the adapter consumed
    bool stalled = false;  // a malformed work request stops the queue, as in hardware
    std::vector<uint8_t> wr_buffer;  // reused: a work request that crosses the ring end
};

// What to deliver once the lock is dropped.
using AdapterLock = std::lock_guard<std::recursive_mutex>;

struct PendingInterrupt {
    PDEVICE_OBJECT device;  // own interrupts: the line's device and message number
    ULONG message;
    PKSERVICE_ROUTINE routine;  // bus-owned: the routine command 8 registered
    PVOID context;
};

// Interrupt lists reused from call to call on each thread (no allocation per frame or
// per interrupt once warm); a nested call on the same thread takes the list of its own
// depth (interrupts.cpp).
class InterruptBatch {
public:
    InterruptBatch();
    ~InterruptBatch();
    InterruptBatch(const InterruptBatch&) = delete;
    InterruptBatch& operator=(const InterruptBatch&) = delete;
    std::vector<PendingInterrupt>& list() { return *list_; }

private:
    std::vector<PendingInterrupt>* list_;
    bool owned_ = false;  // deeper than the thread keeps lists for
};

// The ports the transmit engine delivers to (interfaces 0-3); interfaces 4-7 are
// their loopback channels.
constexpr ULONG kSimPorts = 4;
constexpr size_t kMaxKeptFrames = 4096;

// The ports' MAC counter blocks in the register window.
constexpr ULONG kRegPortStats = 0x20000;
constexpr ULONG kRegPortStatsStride = 0x2000;
constexpr ULONG kPortStatFirst = 0x400;
constexpr ULONG kPortStatLast = 0x610;
constexpr size_t kPortStatWords = (kPortStatLast - kPortStatFirst) / 8 + 1;
constexpr ULONG kPortStatTxOctets = 0x400;
constexpr ULONG kPortStatTxFrames = 0x408;
constexpr ULONG kPortStatTxBroadcast = 0x410;
constexpr ULONG kPortStatTxMulticast = 0x418;
constexpr ULONG kPortStatTxUnicast = 0x420;
constexpr ULONG kPortStatRxOctets = 0x540;
constexpr ULONG kPortStatRxFrames = 0x548;
constexpr ULONG kPortStatRxBroadcast = 0x550;
constexpr ULONG kPortStatRxMulticast = 0x558;
constexpr ULONG kPortStatRxUnicast = 0x560;
constexpr ULONG kPortStatRxMtuError = 0x568;
constexpr ULONG kPortStatRxLengthError = 0x580;
constexpr ULONG kPortStatRxNoBuffer = 0x610;

// A frame waiting for delivery once the lock is dropped.
struct PendingFrame {
    ULONG port = 0;
    bool loopback = false;
    std::shared_ptr<const SimAdapter::PortTransmitHandler> handler;
    std::vector<uint8_t> bytes;
};

struct SimPort {
    std::shared_ptr<const SimAdapter::PortTransmitHandler> handler;
    SimPortCounters counters;
    std::deque<std::vector<uint8_t>> kept;  // transmitted while no handler was set
};

// The transmit engine's scratch space, reused from frame to frame (transmit.cpp).
struct TransmitScratch {
    std::vector<uint8_t> gathered;  // the frame as the work request describes it
    std::vector<uint8_t> frame;     // one frame or segment on its way to the port
};

// A Toeplitz key as a table: for each input byte position and byte value, the XOR of
// the 32-bit key windows its set bits select; a hash is then one look-up per input
// byte instead of eight shifts and tests (receive.cpp).
struct ToeplitzTable {
    std::array<std::array<ULONG, 256>, kSimRssKeyBytes - 4> rows{};
};
void BuildToeplitzTable(const uint8_t* key, ToeplitzTable& table);
// `length` at most kSimRssKeyBytes - 4 (an IPv6 address pair and two ports).
ULONG ToeplitzHash(const ToeplitzTable& table, const uint8_t* data, size_t length);

// The receive engine's record of one VI and of the adapter-wide tables (receive.cpp).
struct ReceiveTables {
    std::map<USHORT, SimViReceiveState> vis;
    std::map<ULONG, SimMacEntry> mac_entries;
    std::map<ULONG, std::array<uint8_t, kSimRssKeyBytes>> rss_keys;
    std::map<ULONG, std::unique_ptr<ToeplitzTable>> rss_tables;  // of rss_keys, by slot
    SimReceiveCounters counters;
};

// --- DCB (dcbx.cpp). A view of one feature is kept as the body of the firmware's DCB
// message (bytes 8-31), with its status bits.
constexpr ULONG kDcbFeatures = 3;  // ETS, PFC, APP
constexpr ULONG kDcbKinds = 3;     // LOCAL, PEER, OPER
struct DcbFeatureView {
    std::array<uint8_t, G7NIC_DCB_MSG_SIZE> msg{};  // header bytes unused
    bool status = false;
    bool configured = false;
    bool changed = false;  // since the function last read or was told
};
struct DcbxPort {
    bool running = false;
    bool disabled = false;  // the firmware's switch (harness)
    // Changes of one moment (the three writes of a new local configuration) go out in
    // one LLDP frame: a change arms the transmit holdoff, whose DPC sends what is then
    // advertised.
    KTIMER tx_timer;
    KDPC tx_dpc;
    bool tx_timer_initialized = false;
    bool tx_pending = false;
    SimAdapter::State* state = nullptr;
    ULONG port = 0;
    DcbFeatureView views[kDcbFeatures][kDcbKinds];
    // What the link partner's last LLDP frame said.
    bool peer_present = false;
    std::array<uint8_t, 6> peer_chassis{};
    bool peer_has_reco = false;
    DcbFeatureView peer_reco;  // its ETS recommendation, in the ETS body's form
    std::vector<uint8_t> advertised;  // the TLVs last sent
    SimDcbxCounters counters;
};

// --- PTP (ptp_clock.cpp).
struct PtpPort {
    int64_t offset = 0;  // added to the clock machine time gives
    uint64_t step_ticks = 0;
    ULONG step_reads = 0;
    SimPtpPortState state;
    std::deque<SimTransmitStamp> stamps;
};

// A reply the offload engine owes: the entry for an ingress queue, written at once, at
// its time, or when a test releases it.
struct OffloadReply {
    ULONG iq = 0;
    uint8_t entry[64] = {};
    int64_t due = 0;  // machine time; 0 with `held`: released by the test
    bool held = false;
};

// The offload engine's state (offload_control.cpp): servers, filters, released tids,
// the replies it owes and the tests' rules for them.
struct OffloadEngine {
    std::map<ULONG, SimServer> servers;  // by stid
    std::map<ULONG, SimFilter> filters;  // by filter tid; the lowest matches first
    std::vector<ULONG> released_tids;
    // The last kMaxOffloadLog requests, oldest at `next` once full; their buffers are
    // reused, so a long run logs without allocating.
    std::vector<SimOffloadRequest> requests;
    size_t next_request = 0;
    uint64_t unhandled = 0;
    uint64_t flushes = 0;
    bool withhold = false;
    ULONG delay_us = 0;
    std::optional<UCHAR> status[4];  // by SimOffloadReply
    std::deque<OffloadReply> owed;
    uint64_t withheld_for_good = 0;  // replies the firmware never sent (silent, low resources)
    KTIMER timer;
    KDPC dpc;
    bool timer_initialized = false;
    int64_t timer_due = 0;  // machine time the timer is set for; 0: not set
};
constexpr size_t kMaxOffloadLog = 4096;
// Adapter memory that command 69 reads: the TCBs, 128 bytes per tid.
constexpr ULONG kTcbBase = 0x00200000;
constexpr ULONG kTcbCount = 16384;

struct BusInterrupt {
    PKSERVICE_ROUTINE routine;
    PVOID context;
};

class RegisterWindow final : public RegisterWindowHandler {
public:
    RegisterWindow(SimAdapter::State& state, bool doorbells) : state_(state), doorbells_(doorbells) {}
    ULONG64 ReadRegister(ULONG offset, int width) override;
    void WriteRegister(ULONG offset, ULONG64 value, int width) override;

private:
    ULONG ReadWordLocked(ULONG offset) const;

    SimAdapter::State& state_;
    bool doorbells_;
};

// A virtual function behind the adapter's port 0 (vf_switch.cpp).
struct SimVfPort {
    uint8_t mac[6] = {};
    USHORT vlan = 0;
    std::shared_ptr<const SimAdapter::VirtualFunctionReceiver> receiver;
    SimAdapter::VirtualFunctionCounters counters;
    // What the function's guest registered for DMA: the only way to its memory.
    PDMA_ADAPTER dma = nullptr;
    std::shared_ptr<const SimAdapter::VirtualFunctionNotifier> notifier;
    // The source-MAC table indexes of the function's VIs: the firmware gives them the
    // function's MAC, so an offloaded connection naming one leaves as the function's.
    ULONG smt_first = 0;
    ULONG smt_count = 0;
};

struct SimAdapter::State {
    SimAdapter* self = nullptr;
    Machine* machine = nullptr;
    SimAdapterConfig config;
    mutable std::recursive_mutex mu;

    PDMA_ADAPTER dma = nullptr;
    std::unique_ptr<RegisterWindow> bar0_handler;
    std::unique_ptr<RegisterWindow> doorbell_handler;
    PUCHAR bar0 = nullptr;
    PUCHAR doorbells = nullptr;
    std::map<ULONG, ULONG> registers;  // plain registers: what was last written

    PDEVICE_OBJECT interrupt_device = nullptr;
    ULONG interrupt_messages = 0;
    std::map<USHORT, BusInterrupt> bus_interrupts;

    std::map<ULONG, IngressContext> ingress;
    std::map<ULONG, EgressContext> egress;
    std::map<ULONG, FreeListContext> free_lists;
    std::array<bool, kMaxContexts> ingress_ids_used{};
    std::array<bool, kMaxContexts> egress_ids_used{};  // egress queues and free lists
    std::array<HoldoffTimer, kMaxContexts> timers;
    bool dying = false;
    std::map<ULONG, SimVfPort> vf_ports;
    // vf_ports.size(), kept beside it under `mu`: every frame of port 0 reads it without
    // the lock, so that an adapter with no virtual function does not lock per frame.
    std::atomic<size_t> vf_port_count{0};
    // A virtual function's device: where GTS words for its network function's CQs go.
    std::shared_ptr<const SimAdapter::RdmaDoorbellForwarder> rdma_forwarder;
    // Hands a frame of port 0 to the virtual functions it is for, without the lock
    // held on entry; true when it was for a function alone (vf_switch.cpp).
    bool SwitchToVirtualFunctions(const uint8_t* frame, size_t length);

    SimAdapter::EgressWorkRequestHandler egress_handler;

    // Ports and the frames on their way out (transmit.cpp).
    std::array<SimPort, kSimPorts> ports;
    std::vector<PendingFrame> pending_frames;
    std::vector<PendingFrame> frames_in_delivery;  // the delivering thread's batch
    std::vector<std::vector<uint8_t>> spare_frames;  // buffers to reuse
    std::atomic<bool> delivering_frames{false};  // written under `mu`, cleared without it
    std::atomic<bool> frames_pending{false};  // pending_frames is not empty (read without `mu`)
    ULONG consume_depth = 0;  // > 0 while this lock's holder consumes egress work requests
    uint64_t timestamp_requests = 0;
    TransmitScratch tx;

    std::vector<std::vector<uint8_t>> mailbox_log;
    std::vector<ULONG> kernel_doorbell_log;
    std::vector<ULONG> wq_doorbell_log;  // RDMA work-queue doorbells of the PF's doorbell window
    std::vector<ULONG> gts_log;
    std::vector<std::string> faults;
    struct Injection {
        int result = 0;
        ULONG count = 0;
        ULONG skip = 0;
    };
    Injection mailbox_injection;
    Injection params_injection;
    struct MatchedInjection {
        SimAdapter::MailboxMatch match;
        int result = 0;
        ULONG count = 0;
    };
    std::vector<MatchedInjection> mailbox_matches;

    // --- Helpers; every one expects `mu` held.
    void Fault(std::string text);
    // Host view of [bus, bus + length) when the DMA adapter registered all of it; a
    // fault otherwise, naming the access by `what` (a format with up to two %u).
    uint8_t* Dma(ULONG64 bus, size_t length, const char* what, ULONG a = 0, ULONG b = 0);
    // The same in the memory of `function` (0 the adapter's own functions, n virtual
    // function n - 1): a function's address is looked up only in what its guest
    // registered; one that is not there is refused (and counted), as the IOMMU refuses
    // a function's stray access, without a fault of the adapter.
    uint8_t* FunctionDma(ULONG function, ULONG64 bus, size_t length, const char* what, ULONG a = 0, ULONG b = 0);
    uint64_t function_dma_refused = 0;

    // queues.cpp
    ULONG AllocateId(bool ingress_space);
    void ReleaseId(bool ingress_space, ULONG id);
    SimQueueInfo InfoOf(const IngressContext& iq) const;
    SimQueueInfo InfoOf(const EgressContext& eq) const;
    SimQueueInfo InfoOf(const FreeListContext& fl) const;
    // Writes one entry (the adapter sets the generation bit); false without credit.
    bool WriteIngressEntry(IngressContext& iq, const uint8_t* entry, bool may_interrupt,
                           std::vector<PendingInterrupt>& out);
    void ReturnIngressCredits(IngressContext& iq, ULONG consumed);
    void FreeListDoorbell(FreeListContext& fl, ULONG units);
    std::optional<SimFreeListBuffer> TakeBuffer(FreeListContext& fl);
    void EgressDoorbell(EgressContext& eq, ULONG count, std::vector<PendingInterrupt>& out);
    ULONG ConsumeEgress(EgressContext& eq, std::vector<PendingInterrupt>& out);
    void WriteStatusPage(ULONG64 ring, ULONG entries, ULONG entry_size, ULONG index, const char* what);
    void StopIngress(IngressContext& iq);
    void FreeIngress(ULONG qid);
    bool EgressContextInfo(ULONG id, ULONG* producer);

    // interrupts.cpp
    void IngressUpdate(IngressContext& iq, ULONG word, std::vector<PendingInterrupt>& out);
    // Re-evaluates the holdoff model after a change (a new entry, an update).
    void EvaluateHoldoff(IngressContext& iq, bool new_entry, std::vector<PendingInterrupt>& out);
    void Raise(IngressContext& iq, std::vector<PendingInterrupt>& out);
    void StartHoldoffTimer(IngressContext& iq, ULONG microseconds);
    void CancelHoldoffTimer(IngressContext& iq);
    void TimerExpired(ULONG qid, std::vector<PendingInterrupt>& out);
    // Without `mu`. `frames_taken`: the caller took the queued frames for delivery under
    // its own hold of `mu` (TakeFramesLocked).
    void Deliver(const std::vector<PendingInterrupt>& interrupts, bool frames_taken = false);
    void CancelAllTimers();

    // messages.cpp
    void BuildEgressUpdate(uint8_t (&entry)[64], ULONG eq_qid, USHORT cidx, bool wrapped) const;
    void BuildPortReply(uint8_t (&entry)[64], ULONG port, bool link_up, ULONG speed_mbps, UCHAR pause_bits,
                        UCHAR module_type) const;
    void PostEgressUpdateLocked(EgressContext& eq, bool interrupt, std::vector<PendingInterrupt>& out);

    // transmit.cpp
    // Turns one Ethernet work request into frames for the ports.
    void TransmitWorkRequest(const EgressContext& eq, const uint8_t* wr, ULONG length);
    // A raw queue's coalesced request: up to seven small frames, each sent as its own
    // single request would be.
    void TransmitCoalescedRequest(const EgressContext& eq, const uint8_t* wr, ULONG length);
    // Queues `frame` for the port (interface 0-3) or its loopback channel (4-7).
    void EmitFrame(ULONG interface, const uint8_t* frame, size_t length);
    // The same for a frame the caller's scratch holds: the buffer goes on to the port
    // whole and the caller gets a spare one back, so the bytes are not copied again.
    void EmitFrame(ULONG interface, std::vector<uint8_t>& frame);
    void QueueFrame(ULONG interface, const uint8_t* frame, size_t length, std::vector<uint8_t>* owner);
    // Hands the queued frames to their handlers; without `mu`. `taken`: this thread took
    // them already (TakeFramesLocked).
    void DeliverFrames(bool taken = false);
    // Takes the queued frames for this thread to deliver, as DeliverFrames would, in a
    // hold of `mu` the caller has anyway; false when there are none for it.
    bool TakeFramesLocked();

    // receive.cpp
    ReceiveTables rx;
    // One frame from interface 0-3 (a port) or 4-7 (a loopback channel).
    void ReceiveFrame(ULONG interface, const uint8_t* frame, size_t length, std::vector<PendingInterrupt>& out);

    // The firmware has gone quiet (SetFirmwareSilent): every command it answers times out
    // and no asynchronous answer comes. Read without `mu`.
    std::atomic<bool> firmware_silent{false};
    // Whether an asynchronous answer of the firmware (an offload reply, an RDMA work
    // request's reply) is withheld: the firmware is silent, or the machine runs low and
    // draws it (g7/stress.h). It never comes.
    bool AnswerWithheld();

    // offload_control.cpp
    OffloadEngine offload;
    // One work request of a control or offload egress ring; true when the engine knew it
    // (it then reports the request taken with an egress update).
    bool OffloadWorkRequest(const EgressContext& eq, const uint8_t* wr, ULONG length,
                            std::vector<PendingInterrupt>& out);
    // Writes, holds or schedules a reply the engine owes.
    void OweReply(ULONG iq, const uint8_t (&entry)[64], std::vector<PendingInterrupt>& out);
    void WriteOwedReply(const OffloadReply& reply, std::vector<PendingInterrupt>& out);
    void ArmOffloadTimer(int64_t due);
    void OffloadTimerExpired(std::vector<PendingInterrupt>& out);
    void CancelOffloadTimer();
    // The first valid filter a frame matches (receive.cpp hands what it parsed), or null.
    struct FrameKeys {
        bool ipv6 = false;
        ULONG interface = 0;
        bool tagged = false;
        USHORT vlan = 0;
        uint8_t protocol = 0;
        const uint8_t* local_ip = nullptr;  // 4 or 16 bytes
        const uint8_t* peer_ip = nullptr;
        USHORT local_port = 0;
        USHORT peer_port = 0;
        std::optional<ULONG> mac_index;  // the exact-match entry the VI took the frame by
    };
    SimFilter* MatchFilter(const FrameKeys& keys);
    // The TCB image of a tid (ReadMemory): a filter's hit count at +24.
    void TcbImage(ULONG tid, uint8_t (&image)[G7NIC_TCB_SIZE]) const;

    // mailbox.cpp
    int MailboxCommand(void* command, ULONG length, void* reply);
    int IngressCommand(uint8_t* cmd, ULONG action, void* reply);
    int EgressCommand(uint8_t* cmd, uint8_t opcode, ULONG action);

    // --- The firmware's CLIP table (mailbox.cpp): a slot is in use while it holds
    // references.
    std::array<SimAdapter::ClipEntry, 64> clip_table{};
    int ClipCommand(uint8_t* cmd, ULONG length, void* reply);
    int PortCommand(uint8_t* cmd, ULONG length, void* reply);
    // SR-IOV (mailbox.cpp): a virtual function's MAC access list (opcode 0x18) and a
    // VI's source-MAC table entry (opcode 0x15), both answered in place.
    int VfMacAclCommand(uint8_t* cmd, ULONG length, void* reply);
    int SmtCommand(uint8_t* cmd, ULONG length, void* reply);
    std::map<ULONG, std::array<uint8_t, 6>> vf_mac_acl;  // by VF id
    std::map<ULONG, std::array<uint8_t, 6>> smt_entries;  // by VI
    std::vector<SimAdapter::PortAction> port_actions;
    // The firmware parameter write (opcode 0x08) of raw transmit queues.
    int ParamsCommand(uint8_t* cmd, ULONG length);

    // --- DCB (dcbx.cpp): the views and DCBX agents of the ports, the egress queues'
    // DCB priorities, and the messages for the function waiting for the lock to drop.
    std::array<DcbxPort, kSimPorts> dcbx;
    std::map<ULONG, ULONG> egress_dcb_priority;
    SimAdapter::FirmwareMessageSink message_sink;
    std::vector<std::vector<uint8_t>> pending_messages;
    // Whether `pending_messages` holds any: set beside it under `mu`, read without it by
    // the per-frame look after a receive, which most frames leave with nothing to hand on.
    std::atomic<bool> messages_pending{false};
    int DcbCommand(uint8_t* cmd, ULONG length, void* reply);
    // The factory views of a port (LOCAL and OPER alike, no PEER).
    void DcbDefaults(ULONG port);
    void DcbxStart(ULONG port);
    // Sends the advertisement now (a new partner, a start), or once the transmit
    // holdoff ends.
    void DcbxSend(ULONG port);
    void DcbxScheduleSend(ULONG port);
    void CancelDcbxTimers();
    // OPER from LOCAL and the partner by the willing rules; each changed view goes to the
    // function, and a changed advertisement (or `announce`) to the partner.
    void DcbxEvaluate(ULONG port, bool announce);
    // An LLDP frame at a port whose agent runs: taken (true) and read into PEER.
    bool DcbxTakeFrame(ULONG port, const uint8_t* frame, size_t length);
    void QueueFirmwareMessage(const uint8_t* message, size_t length);
    void QueueDcbUpdate(ULONG port, ULONG feature_index, UCHAR kind);
    // Hands the queued messages to the sink; without `mu`.
    void DeliverFirmwareMessages();

    // --- PTP (ptp_clock.cpp).
    std::array<PtpPort, kSimPorts> ptp;
    int PtpCommand(uint8_t* cmd, ULONG length, void* reply);
    uint64_t PtpClockOf(ULONG port) const;
    // A read of a PTP time register (false: the offset is none).
    bool ReadPtpRegister(ULONG offset, ULONG* value);
    // Whether a frame is a PTPv2 event message over UDP (port 319).
    static bool IsPtpEvent(const uint8_t* frame, size_t length);
    void NoteTransmitStamp(ULONG port, const uint8_t* frame, size_t length);

    // --- The ports' MAC counters (registers.cpp reads them; transmit.cpp and
    // receive.cpp count): 64-bit counters at kRegPortStats + kRegPortStatsStride * port
    // + R, R from kPortStatFirst in steps of 8.
    std::array<std::array<uint64_t, kPortStatWords>, kSimPorts> port_stats{};
    // Counter R of the port (R a multiple of 8 in the counter range).
    void CountPortStat(ULONG port, ULONG reg, uint64_t delta = 1);
    // The transmit and receive side's counts of one frame; `dest` is its destination MAC.
    void CountPortFrame(ULONG port, bool transmit, const uint8_t* dest, size_t length);
    // --- The doorbell FIFO (doorbell_fifo.cpp). Its level is settled lazily: `level`
    // held at `settled`, less what drained since.
    struct DoorbellFifo {
        ULONG level = 0;
        Ticks settled = 0;
        ULONG drain_per_us = 0;
        uint64_t drain_budget = 0;  // doorbells it may still drain
        bool full = false;            // reported full, empty not yet reported
        bool full_delivered = false;  // the sink heard that full
        bool drop_reported = false;   // dropped reported since the last empty
        ULONG drop_next = 0;
        SimDoorbellFifoState counts;  // the counters (level and flags filled on reading)
        std::vector<SimDoorbellFifoEvent> queued;  // for the full/dropped DPC, in order
        std::atomic<bool> events_queued{false};
        SimAdapter::DoorbellFifoSink sink;
        bool timer_armed = false;
        KTIMER empty_timer;
        KDPC empty_dpc;
        KDPC event_dpc;
    };
    DoorbellFifo db_fifo;
    void InitDoorbellFifo();
    void SettleDoorbellFifo();
    // A kernel doorbell reaching the FIFO: false when it is lost.
    bool AdmitKernelDoorbell();
    // A doorbell written to an RDMA work queue's own register in the doorbell window:
    // logged, passed through the doorbell FIFO, applied. FALSE when no RDMA work queue
    // has the id.
    bool WorkQueueDoorbell(ULONG qid, ULONG increment, std::vector<PendingInterrupt>& out);
    ULONG DoorbellFifoStatus();
    void ArmDoorbellFifoTimer();
    // Hands the queued full and dropped reports to their DPC; without `mu`.
    void KickDoorbellFifoEvents();
    void CancelDoorbellFifo();

    // --- The RDMA engine (adapter_memory.cpp, rdma_*.cpp).
    RdmaEngine rdma;
    // The engine's one entry for the control and offload rings: true when the work
    // request was an RDMA one (RI_RES_WR, FW_RI_RES_WR, FW_RI_WR, ULPTX_WR, L2T_WRITE_REQ)
    // and was carried out, its answer posted.
    bool RdmaWorkRequest(const EgressContext& eq, const uint8_t* wr, ULONG length, std::vector<PendingInterrupt>& out);
    // A doorbell for an RDMA work queue (kernel register or user page); false when no
    // SQ or RQ has that id.
    bool RdmaDoorbell(ULONG qid, ULONG increment, std::vector<PendingInterrupt>& out);
    // The CQ doorbell word's low 16 bits for CQ `cqid`.
    void CqDoorbell(ULONG cqid, ULONG word, std::vector<PendingInterrupt>& out);
    bool IsRdmaCq(ULONG cqid) const { return rdma.cqs.count(cqid) != 0; }
    // The CQ's notification for the entry at `index`: to its ingress queue here, or, for
    // a virtual function's CQ, to the function's notifier; false when a queue of ours
    // cannot take it.
    bool NotifyCq(const RdmaCq& cq, ULONG index, std::vector<PendingInterrupt>& out);
    bool RdmaQueueIdValid(ULONG id) const;
    // rdma_ingress.cpp
    // `in_buffer`: in a free-list buffer whatever its length (RX_DATA, which the driver
    // reads from its buffer).
    bool PostRdmaMessageLocked(ULONG iq_qid, const uint8_t* cpl, size_t length, std::vector<PendingInterrupt>& out,
                               bool in_buffer = false);
    bool PostRdmaNotificationLocked(ULONG iq_qid, ULONG queue, ULONG index, std::vector<PendingInterrupt>& out);
    // rdma_resources.cpp
    void RdmaAnswer(std::optional<ULONG> iq, const uint8_t* wr, int retval, std::vector<PendingInterrupt>& out);
    std::optional<ULONG> ControlAnswerQueue(const EgressContext& eq) const;
    void EndWorkQueue(ULONG qid);
    int CqResource(const uint8_t* wr, ULONG length);
    int QpResources(const uint8_t* wr, ULONG length);
    void L2tWriteRequest(const uint8_t* wr, ULONG length);
    // adapter_memory.cpp: a status of 0 or a CQE status.
    int UlptxWrite(const uint8_t* wr, ULONG length, ULONG* dsgl_iq);
    UCHAR ReadRegion(ULONG stag, RdmaRegion* region);
    // `function`: the QP's (RdmaQp::function), whose stags alone it may use.
    UCHAR CheckRegion(const RdmaRegion& r, ULONG function, ULONG pd, ULONG perm, ULONG64 to, ULONG64 length) const;
    UCHAR MoveRegion(const RdmaRegion& r, ULONG64 to, uint8_t* data, size_t length, bool to_host);
    UCHAR AccessStag(ULONG stag, ULONG function, ULONG pd, ULONG perm, ULONG64 to, uint8_t* data, size_t length,
                     bool to_host);
    UCHAR InvalidateStag(ULONG stag, ULONG function, ULONG pd);
    UCHAR FastRegister(ULONG function, ULONG pd, const uint8_t* wr, ULONG length);
    // Notes `function` as the owner of the TPT entries [address, address + length) covers.
    void NoteTptFunction(ULONG64 address, ULONG64 length, ULONG function);
    // rdma_cq.cpp
    void WriteCqe(ULONG cqid, uint8_t (&cqe)[64], bool solicited, std::vector<PendingInterrupt>& out);
    // rdma_qp.cpp
    void SendCqe(RdmaQp& qp, UCHAR opcode, UCHAR status, ULONG length, const uint8_t* wr_head,
                 std::vector<PendingInterrupt>& out);
    void ReadCompletionCqe(RdmaQp& qp, ULONG length, ULONG sink_stag, std::vector<PendingInterrupt>& out);
    std::optional<ULONG> RdmaReplyQueue(const RdmaConnection* connection) const;
    RdmaConnection* ConnectionOf(const RdmaQp& qp);
    void PostAsyncError(RdmaQp& qp, const uint8_t (&cqe)[64], std::vector<PendingInterrupt>& out);
    void QpError(RdmaQp& qp, const uint8_t (&cqe)[64], bool async, bool terminate, std::vector<PendingInterrupt>& out);
    void SendQueueError(RdmaQp& qp, const uint8_t* wr_head, UCHAR opcode, UCHAR status,
                        std::vector<PendingInterrupt>& out);
    UCHAR GatherData(const RdmaQp& qp, const uint8_t* wr, ULONG length, ULONG plen, bool* malformed);
    void MalformedRequest(RdmaQp& qp, const uint8_t* wr, ULONG length, const char* why,
                          std::vector<PendingInterrupt>& out);
    void ExecuteSendRequest(RdmaQp& qp, const uint8_t* wr, ULONG length, std::vector<PendingInterrupt>& out);
    void InstantCompletion(RdmaQp& qp, const uint8_t* wr, ULONG length, std::vector<PendingInterrupt>& out);
    void PumpSendQueue(RdmaQp& qp, std::vector<PendingInterrupt>& out);
    int RdmaInit(ULONG tid, const uint8_t* wr, std::vector<PendingInterrupt>& out);
    void EndQueuePair(RdmaQp& qp);
    int RdmaFini(ULONG tid);
    void RdmaTerminateRequest(ULONG tid, const uint8_t* wr);
    // rdma_ddp.cpp
    void SendUntagged(RdmaQp& qp, ULONG qn, uint8_t opcode, ULONG inv_stag, const uint8_t* data, size_t length);
    void SendTagged(RdmaQp& qp, uint8_t opcode, ULONG stag, ULONG64 to, const uint8_t* data, size_t length);
    void SendReadRequest(RdmaQp& qp, const uint8_t* wr, RdmaSent& sent);
    void SendTerminate(RdmaQp& qp, uint8_t layer_etype, uint8_t code);
    void SendAck(RdmaQp& qp);
    void InboundError(RdmaQp& qp, UCHAR status, uint8_t opcode, ULONG stag, ULONG msn,
                      std::vector<PendingInterrupt>& out);
    // One item (a DDP segment, or an acknowledgement) from the link of `tid`; takes `mu`.
    void ReceiveRdmaItem(ULONG tid, bool ack, const uint8_t* bytes, size_t length);
    void ProcessRdmaItem(RdmaQp& qp, bool ack, const uint8_t* bytes, size_t length,
                         std::vector<PendingInterrupt>& out);
    void ReceiveAck(RdmaQp& qp, std::vector<PendingInterrupt>& out);
    void CompleteAcknowledged(RdmaQp& qp, std::vector<PendingInterrupt>& out);
    void ReceiveSegment(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out);
    void ReceiveWrite(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out);
    void ReceiveReadRequest(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out);
    void ReceiveReadResponse(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out);
    void ReceiveSend(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out);
    void ReceiveTerminate(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out);
    // rdma_link.cpp: puts one item on the QP's link; the link is delivered once `mu` is
    // dropped (DeliverRdmaLinks, from Deliver).
    void LinkSend(RdmaQp& qp, bool ack, const uint8_t* header, size_t header_length, const uint8_t* payload,
                  size_t payload_length);
    void DeliverRdmaLinks();  // without `mu`

    // --- The offloaded TCP (tcp_*.cpp).
    TcpEngine tcp;
    // tcp_offload.cpp: a connection request of the control or offload ring (ACT_OPEN_REQ,
    // PASS_ACCEPT_RPL, FLOWC_WR, OFLD_TX_DATA_WR, RX_DATA_ACK, CLOSE_CON_REQ, ABORT_REQ,
    // ABORT_RPL, SET_TCB_FIELD); true when taken.
    bool TcpWorkRequest(const EgressContext& eq, const uint8_t* wr, ULONG length, std::vector<PendingInterrupt>& out);
    bool TcpConnectionRequest(const uint8_t* wr, ULONG length, std::vector<PendingInterrupt>& out);
    void TcpActiveOpen(TcpConnection& c, ULONG driver_iss, std::vector<PendingInterrupt>& out);
    void TcpFirmwareConnection(const uint8_t* wr, ULONG length, std::vector<PendingInterrupt>& out);
    // TID_RELEASE: the connection goes (a peer still connected hears a reset).
    void TcpReleaseTid(ULONG tid);
    // Whether a frame of the port is the engine's (a segment of one of its connections,
    // or a SYN to a server bound to its address), which the switch then keeps from a
    // virtual function's NIC path. Under `mu`.
    bool TcpOwnsFrame(const uint8_t* frame, size_t length) const;
    // The function whose VIs' source-MAC entry `index` is, or null.
    const SimVfPort* FunctionOfSourceMacIndex(ULONG index) const;
    // tcp_wire.cpp
    bool TcpTakeFrame(ULONG port, const uint8_t* frame, size_t length, std::vector<PendingInterrupt>& out);
    void TcpPassiveSyn(ULONG port, const uint8_t* frame, const TcpSegmentView& s, const TcpKey& key,
                       const SimServer& server, std::vector<PendingInterrupt>& out);
    void TcpSegment(TcpConnection& c, const TcpSegmentView& s, std::vector<PendingInterrupt>& out);
    void TcpSendSegment(TcpConnection& c, ULONG seq, uint8_t flags, const uint8_t* payload, size_t payload_length);
    void TcpOutput(TcpConnection& c, bool probe = false);
    ULONG TcpWindow(const TcpConnection& c) const;
    USHORT TcpOwnMss(const TcpConnection& c) const;
    void TcpNegotiate(TcpConnection& c, const TcpSegmentView& s);
    void TcpSettle(TcpConnection& c);
    void TcpEstablished(TcpConnection& c, std::vector<PendingInterrupt>& out);
    void TcpAcknowledged(TcpConnection& c, ULONG ack, std::vector<PendingInterrupt>& out);
    void TcpDeliverHeld(TcpConnection& c, std::vector<PendingInterrupt>& out);
    void TcpOpenFailed(TcpConnection& c, UCHAR status, std::vector<PendingInterrupt>& out);
    void TcpAbortedByEngine(TcpConnection& c, UCHAR status, std::vector<PendingInterrupt>& out);
    void TcpPostCpl(const TcpConnection& c, const uint8_t* cpl, size_t length, std::vector<PendingInterrupt>& out);
    void TcpPostTidCpl(const TcpConnection& c, UCHAR opcode, UCHAR status, std::vector<PendingInterrupt>& out);
    void TcpArm(TcpConnection& c, ULONG microseconds);
    void TcpTimerExpired(std::vector<PendingInterrupt>& out);
    void CancelTcpTimer();
    std::optional<ULONG> TcpAllocateTid();
    void TcpForget(ULONG tid);
    // tcp_mpa.cpp: the RDMA engine's side. FW_RI_WR init of a tid the TCP carries puts it
    // into RDMA mode (its answers to the connection's queue); the engine's DDP segments
    // leave as FPDUs; FPDUs that come are handed to the QP; an acknowledgement past an
    // RDMA message completes it there.
    bool TcpCarries(ULONG tid) const;
    void TcpRdmaInit(ULONG tid, RdmaConnection& conn);
    void TcpSendFpdu(ULONG tid, const uint8_t* header, size_t header_length, const uint8_t* payload,
                     size_t payload_length);
    void TcpReceiveFpdus(TcpConnection& c, const uint8_t* data, size_t length, std::vector<PendingInterrupt>& out);
    void TcpRdmaAcknowledged(TcpConnection& c, std::vector<PendingInterrupt>& out);
};

// Whether the buffers the free list announced hold `bytes` (packet shift included); a
// slot whose size index names no size is a fault (receive.cpp).
bool FreeListHolds(SimAdapter::State& s, const FreeListContext& fl, size_t bytes);

}  // namespace g7
