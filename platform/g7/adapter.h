// The simulated adapter: the device behind one bus child. It owns the register window
// and the user-doorbell window, executes the firmware mailbox's queue commands, keeps
// the queues' rings (ingress with generation bits, egress with status pages, free
// lists), raises interrupts with the holdoff model and posts firmware event messages.
// It reaches host memory only through the bus addresses its DMA adapter registered.
//
// The bus stand-in (platform/bus) creates one SimAdapter per BusChild and forwards the
// commands that reach the device; tests use the harness half to inject messages and to
// read what the driver wrote.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "g7/hw.h"
#include "wdm.h"

namespace g7 {

class Machine;
enum class ChipGeneration;
struct RdmaLinkState;

// The adapter-memory regions and id ranges of the RDMA engine, as bus command 52 hands
// them to the function: TPT (stag), RQT and PBL regions in bytes of adapter memory, the
// QP-id and CQ-id ranges, the on-chip-queue region and the L2T size.
struct SimRdmaRanges {
    ULONG stag_start = 0x01000000;
    ULONG stag_size = 0x00100000;
    ULONG rqt_start = 0x01100000;
    // Room for the receive queues and page lists of many connections: a receive queue of
    // 128 entries takes 16 KB of RQT, a fast-register region 128 pages (1 KB of list),
    // and an endpoint of a storage initiator keeps 128 such regions.
    ULONG rqt_size = 0x00100000;
    ULONG pbl_start = 0x01200000;
    ULONG pbl_size = 0x00800000;
    // Above the ids of the NIC's own queues, so a doorbell or CQ update names one queue.
    ULONG qp_start = 1024;
    ULONG qp_size = 1024;
    ULONG cq_start = 1024;
    ULONG cq_size = 1024;
    ULONG ocq_start = 0;
    ULONG ocq_size = 0;
    ULONG l2t_size = 4096;
};
static_assert(sizeof(SimRdmaRanges) == 13 * sizeof(ULONG));

struct SimAdapterConfig {
    ChipGeneration chip;
    UCHAR pf_number = 0;
    ULONG register_window_size = 0x40000;
    // One 128-byte segment per queue: 256 egress contexts, then 256 ingress queues; the
    // RDMA engine's queues (ids from SimRdmaRanges::qp_start) have theirs by the user
    // doorbell densities below.
    ULONG doorbell_window_size = 0x40000;
    // Six 16-bit holdoff timers (µs) and four packet-count thresholds, as the queue
    // parameter block (command 70) tells the driver.
    USHORT holdoff_timer_us[6] = {5, 10, 20, 50, 100, 200};
    UCHAR holdoff_count[4] = {1, 4, 8, 16};
    ULONG packet_shift = 2;  // bytes left free before each received frame
    ULONG egress_status_page_size = 64;
    ULONG ingress_padding_boundary = 32;
    // Free-list buffer sizes by size index (registers 0x1044 + 4i).
    ULONG free_list_buffer_sizes[10] = {2048, 4096, 9216, 16384, 65536, 2048, 1536, 9216, 0, 0};
    // Bits of a free-list doorbell word that are the identity block's mask (+0xc8)
    // rather than the count of 8-buffer units.
    ULONG free_list_doorbell_mask = 0;
    // Command 60, parameter 0x01020000.
    ULONG max_offload_connections = 16384;
    // The two device parameters (0x01110000, 0x01110100) the firmware reports.
    ULONG device_params[2] = {0x00010000, 0x00000100};
    // Egress updates the adapter posts on its own reach the driver inside an FW4
    // message rather than bare.
    bool wrap_egress_updates = false;
    // The egress engine consumes descriptors as soon as the doorbell announces them.
    // Off: nothing is consumed until a test calls ProcessEgress (a dead adapter).
    bool process_egress_on_doorbell = true;
    // The registers 0x7df0, +4, +8, +0xc, +0x10 and +0x14 (the driver's register block).
    ULONG register_block_7df0[6] = {0x00070001, 0x00000002, 0x00000003, 0x00000004, 0x00000005, 0x00000006};
    // The tid space of the offload engine: connection tids from 0; server tids from
    // stid_base, with the server-filter tids right after them; filter tids from
    // ftid_base (the filters, then the server filters' entries). Active-open tids are
    // the bus's (command 47) and number natids. The bus hands the function its tables
    // of these ranges (command 52).
    ULONG ntids = 2048;
    ULONG natids = 256;
    ULONG stid_base = 4096;
    ULONG nstids = 64;
    ULONG nsftids = 16;
    ULONG ftid_base = 8192;
    ULONG nftids = 64;
    // The tuple fields the filters match (G7NIC_FILTER_MODE_*: ingress port, VLAN valid,
    // IP protocol, MAC index, match type) and the ingress configuration word; the bus
    // tells the function through its identity block.
    ULONG filter_mode = 0x1AA;
    ULONG ingress_config = 0;
    // The RDMA engine: its regions and ids, the user doorbell densities (log2 of the
    // queues per doorbell page, registers 0x1010 and 0x10F4), the payload of one DDP
    // segment it sends, and how many messages a tid holds before its QP's init.
    SimRdmaRanges rdma_ranges;
    ULONG user_db_density_log2 = 5;
    ULONG user_cq_density_log2 = 5;
    // Those of its virtual functions (registers 0x1014 and 0x10F8, bits 16..19), which a
    // function's own device uses.
    ULONG vf_user_db_density_log2 = 5;
    ULONG vf_user_cq_density_log2 = 5;
    // The sizes in MiB of the memory windows through which adapter memory is read, one
    // after another from address 0 (a G7 has three: the fourth is not used there).
    ULONG memory_window_mb[4] = {16, 16, 16, 16};
    ULONG ddp_segment_payload = 1440;
    ULONG rdma_held_limit = 1024;
    // The offload engine's MTU table (ascending), which opt_word0's MTU index selects.
    USHORT mtu_table[16] = {128, 256, 512, 576, 1024, 1280, 1400, 1460, 1500, 2048, 3000, 4096, 4352, 8192, 9000, 9216};
    // The transmit modulation queue of each channel (opt_word2 bits 23-25 name it), the
    // ports of the adapter (each its own channel) and whether its firmware makes offloaded
    // connections for server filters and for opens the adapter has no room for (filter
    // mode). The bus reports all three in the identity block.
    USHORT tx_modq[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
    UCHAR port_count = 4;
    bool offload_connection_filter_mode = false;
    // The doorbell FIFO: kernel doorbells (0x1B000) wait in it until the adapter takes
    // them, db_fifo_drain_per_us of them per microsecond of machine time (0: it holds
    // them). Reaching the threshold (register 0x10A4 bits 18-29) reports it full,
    // falling below it again empty; a doorbell that finds it at its capacity is lost.
    ULONG db_fifo_threshold = 1024;
    ULONG db_fifo_drain_per_us = 64;
    ULONG db_fifo_capacity = 0x3FFFF;
    DmaAdapterOptions dma;
    // The adapter's MAC address; port p's is this one with p added to the last byte.
    // The firmware's LLDP agent sends from it and names the chassis by it.
    UCHAR mac_address[6] = {0x02, 0x47, 0x37, 0x00, 0x00, 0x00};
    // A virtual function's view of the device: its register window's word at +4 is the
    // ingress re-arm (queue id << 16 | update word), and its free-list doorbells carry
    // type bits 13-14 and the id within the page above the count.
    bool vf_function = false;
};

// One kind of queue the mailbox creates.
enum class SimQueueKind { Ingress, FreeList, EthernetEgress, ControlEgress, OffloadEgress };

struct SimQueueInfo {
    SimQueueKind kind;
    ULONG qid;          // the id the driver uses in doorbells and messages
    ULONG absolute_id;  // the adapter-wide id
    // Ring size: ingress, N entries (the last is the status entry); egress, N
    // descriptors before the status page; free list, 8 slots per 64-byte unit of the
    // command, less the status page's unit.
    ULONG entries;
    ULONG64 ring_bus_address;
    bool started;
    ULONG interrupt_index;  // ingress: 12-bit index or forwarding qid
    bool forwarded;         // ingress: interrupts forwarded to another queue
    ULONG update_iq;        // egress: the ingress queue that receives its updates
    ULONG completion_iq = 0;   // control egress: the completion ingress queue (+0x08 >> 20)
    ULONG channel = 0;
    ULONG vi = 0;
    // Ingress: the free-list ids (0xffff for none). Free list: its ingress queue.
    USHORT free_list_ids[2] = {0xffff, 0xffff};
    ULONG owner_iq = 0;
    ULONG settings = 0;  // free list: the settings word; egress: the +0x10 word
    USHORT fetch_settings = 0;
    // Ring positions as the adapter sees them: ingress, the next entry it writes;
    // egress, the producer index the doorbells announced and the consumer index it
    // reached; free list, the 8-buffer units announced (modulo the ring) and the next
    // slot it takes.
    ULONG producer_index = 0;
    ULONG consumer_index = 0;
    // Ingress: entries the adapter may still write. Free list: buffers the doorbells
    // gave and the adapter has not taken.
    ULONG credits = 0;
    ULONG generation = 0;  // ingress: the generation bit of the next entry
    ULONG packet_count_index = 0;  // ingress, command 61 0x04010000|qid
    std::optional<ULONG> congestion;  // ingress, command 61 0x04200000|qid
};

// The interrupt state of one ingress queue.
struct SimHoldoffState {
    bool armed;
    ULONG timer_index;   // of the last update word (0-7)
    bool count_enable;
    bool timer_expired;  // armed, its timer ran out with nothing to report
    ULONG unread;        // entries written and not yet returned by the driver
};

// One free-list buffer the adapter took.
struct SimFreeListBuffer {
    ULONG slot;           // ring slot it came from
    ULONG64 bus_address;  // with the size index masked off
    ULONG size_index;
    ULONG capacity;       // register 0x1044 + 4 * size_index
};

// What one port sent and received.
struct SimPortCounters {
    uint64_t tx_frames = 0;
    uint64_t tx_bytes = 0;
    uint64_t rx_frames = 0;
    uint64_t rx_bytes = 0;
    uint64_t loopback_frames = 0;  // sent on the loopback channel (interface 4 and up)
};

// What the receive engine did with the frames that reached the ports.
struct SimReceiveCounters {
    uint64_t frames = 0;     // arrived at a port or from a loopback channel
    uint64_t bytes = 0;
    uint64_t delivered = 0;  // RX_PKT entries written (a frame several VIs accept counts once per VI)
    uint64_t delivered_bytes = 0;
    uint64_t filtered = 0;   // no VI with receive enabled on the port accepted it
    uint64_t no_queue = 0;   // accepted, but the queue it steers to does not run
    uint64_t no_buffer = 0;  // the free list or the ingress ring had no room: dropped
    uint64_t oversize = 0;   // longer than the VI's MTU allows
    uint64_t runt = 0;       // shorter than an Ethernet header
    uint64_t vlan_extracted = 0;
    uint64_t checksum_errors = 0;  // IP or L4 checksum bad (the frame is still delivered)
    uint64_t hashed = 0;           // delivered with an RSS hash
    uint64_t steered = 0;          // frames a filter steered to its queue
    uint64_t filter_drops = 0;     // frames a filter dropped
    uint64_t filter_switched = 0;  // frames a filter sent out of a port
    uint64_t loopback = 0;         // received from a loopback channel
    uint64_t ptp_stamped = 0;      // PTP event messages delivered stamped (RX_MPS_PKT) to the steering queue
    uint64_t lldp_taken = 0;       // LLDP frames the firmware's DCBX agent took
};

// One DCB feature's view as the firmware's DCB message (opcode 0x3A) carries it.
constexpr UCHAR kSimDcbEts = 0;
constexpr UCHAR kSimDcbPfc = 3;
constexpr UCHAR kSimDcbApp = 4;
constexpr UCHAR kSimDcbLocal = 0;
constexpr UCHAR kSimDcbPeer = 1;
constexpr UCHAR kSimDcbOper = 2;

// What the firmware's DCBX agent of a port did.
struct SimDcbxCounters {
    uint64_t lldp_sent = 0;
    uint64_t lldp_received = 0;
    uint64_t updates_sent = 0;  // DCB messages to the function (bus callback kind 1)
};

// The firmware's PTP state of a port (mailbox command 0x3E).
struct SimPtpPortState {
    bool rx_timestamping = false;
    std::optional<ULONG> steering_queue;  // the receive queue PTP event messages go to
    UCHAR steering_port_index = 0;
};

// A frame the transmit engine sent for a work request that asked for a timestamp, with
// the port's PTP clock as it left.
struct SimTransmitStamp {
    uint64_t clock = 0;
    std::vector<uint8_t> frame;
};

// One tuple of a programmed filter, as its work request carried it (host order).
struct SimFilterTuple {
    ULONG a = 0, b = 0, vlan_valid = 0, c = 0, mac_index = 0, d = 0, ingress_port = 0, e = 0, proto = 0, f = 0;
    ULONG vlan = 0, g = 0;
    std::array<uint8_t, 16> local_ip{};
    std::array<uint8_t, 16> peer_ip{};
    USHORT local_port = 0, peer_port = 0;
};

// A filter of the adapter's filter table (filter work request, opcode 2).
struct SimFilter {
    ULONG tid = 0;
    bool ipv6 = false;
    ULONG queue = 0;       // steering queue, as the request named it (absolute or plain)
    ULONG flags = 0;       // the request's word at 20: action, steering and the other flags
    SimFilterTuple value;  // what a frame must match under `mask`
    SimFilterTuple mask;
    std::array<uint8_t, 6> rewrite_mac{};
    uint64_t hits = 0;  // frames matched, counted when the request's flag bit 15 asks for it
};

// A listening server (PASS_OPEN_REQ or PASS_OPEN_REQ6).
struct SimServer {
    ULONG stid = 0;
    bool ipv6 = false;
    std::array<uint8_t, 16> address{};  // as the request carried it (IPv4 in the first 4 bytes)
    USHORT port = 0;
    ULONG reply_queue = 0;
    ULONG64 opt0 = 0;
    ULONG64 opt1 = 0;
};

// One request the adapter took from a control or offload egress ring.
struct SimOffloadRequest {
    ULONG qid = 0;
    std::vector<uint8_t> bytes;  // the whole work request, len16 * 16 bytes
};

// The requests whose replies a test may hold back or answer with a status of its own.
// Ipv4Filter: a filter request for IPv4 only, ahead of what Filter says.
enum class SimOffloadReply { PassOpen, CloseListServer, Filter, Ipv4Filter };

// One virtual interface's receive programming as the bus commands left it.
struct SimViReceiveState {
    ULONG port = 0;
    bool rx_enabled = false;
    std::optional<ULONG> mtu;  // none: no length check
    bool promiscuous = false;
    bool all_multicast = false;
    bool broadcast = false;
    bool vlan_extraction = false;
    ULONG64 multicast_hash = 0;  // bit MacAddressHashBit(address) per address
    ULONG64 unicast_hash = 0;
    // RSS: one queue id per slot (0xffff: not programmed), the command-16 hash flags
    // (0: RSS not configured), the default queue and the key slot.
    std::vector<USHORT> rss_table;
    ULONG rss_hash_flags = 0;
    std::optional<ULONG> rss_default_queue;
    ULONG rss_key_slot = 0;
    bool dcb = false;  // enabled with the DCB flag (command 7)
};

// An exact-match MAC entry: its address and the VIs it delivers to.
struct SimMacEntry {
    ULONG index = 0;
    std::array<UCHAR, 6> address{};
    std::vector<USHORT> vis;
};

// Command-16 hash flags.
constexpr ULONG kSimRssHashEnable = 0x01;
constexpr ULONG kSimRssHashIpv4 = 0x02;
constexpr ULONG kSimRssHashIpv4Ports = 0x04;
constexpr ULONG kSimRssHashIpv6 = 0x08;
constexpr ULONG kSimRssHashIpv6Ports = 0x10;
constexpr ULONG kSimRssKeyBytes = 40;
constexpr USHORT kSimRssSlotUnset = 0xffff;

// The Toeplitz hash of `length` bytes of `data` under a key of kSimRssKeyBytes bytes
// (the key must hold at least length + 4 bytes).
ULONG ToeplitzHash(const uint8_t* key, const uint8_t* data, size_t length);
// The bit (0-63) an address sets in a VI's 64-bit address hash: the bus's multicast
// hash fallback and the receive filter use this one function.
ULONG MacAddressHashBit(const UCHAR* address);

// --- The RDMA engine, as a test sees it.

enum class SimRdmaQpState {
    Idle,     // created (FW_RI_RES_WR), no connection yet
    Running,  // FW_RI_WR init bound it to a tid
    Error,    // an error or a TERMINATE stopped it
    Ended,    // fini ended its contexts: the adapter no longer touches its rings
};

struct SimRdmaCqInfo {
    ULONG cqid = 0;
    ULONG function = 0;  // whose memory its ring is in: 0 the adapter's, n VF n - 1
    ULONG64 ring = 0;
    ULONG slots = 0;
    ULONG notify_iq = 0;
    ULONG next_slot = 0;     // where the next CQE goes
    bool generation = true;  // its generation bit
    ULONG unread = 0;        // written and not yet returned through the CQ doorbell
    bool armed = false;
    bool solicited_only = false;
    bool overflowed = false;
    uint64_t written = 0;
    uint64_t notifications = 0;
};

struct SimRdmaQpInfo {
    ULONG sq = 0;
    ULONG rq = 0;
    SimRdmaQpState state = SimRdmaQpState::Idle;
    bool bound = false;
    ULONG tid = 0;
    ULONG pd = 0, scq = 0, rcq = 0, ord = 0, ird = 0;
    // Ring positions in 64-byte units: what the doorbells announced, what the adapter took.
    ULONG sq_producer = 0, sq_consumer = 0, rq_producer = 0, rq_consumer = 0;
    ULONG next_send_msn = 1;      // MSN of its next SEND
    ULONG expected_recv_msn = 1;  // MSN the next SEND from the peer must carry
    size_t awaiting = 0;          // messages sent and not yet acknowledged or answered
    ULONG reads_outstanding = 0;
    bool awaiting_rtr = false;
};

struct SimL2tEntry {
    ULONG index = 0;
    ULONG channel = 0;
    ULONG priority = 0;
    ULONG vlan = 0;  // 4095: none
    std::array<uint8_t, 6> mac{};
};

// What the offload engine's TCP did.
struct SimTcpCounters {
    uint64_t segments_sent = 0;
    uint64_t segments_received = 0;  // segments of its connections (and SYNs to its servers)
    uint64_t checksum_errors = 0;    // of those: dropped for a bad IP or TCP checksum
    uint64_t out_of_order = 0;       // dropped as not at the next byte expected
    uint64_t retransmits = 0;        // retransmission timer expiries
    uint64_t resets_sent = 0;
    uint64_t resets_received = 0;
    uint64_t open_failures = 0;      // ACT_OPEN_RPL sent
    uint64_t fpdus_sent = 0;
    uint64_t fpdus_received = 0;
    uint64_t crc_errors = 0;         // FPDUs whose CRC did not hold
};

// One connection of the offload engine's TCP, as the harness sees it.
struct SimTcpConnectionInfo {
    ULONG tid = 0;
    bool active = false;
    bool established = false;
    bool closed = false;
    bool rdma_mode = false;
    USHORT local_port = 0;
    USHORT peer_port = 0;
    ULONG snd_una = 0, snd_nxt = 0, rcv_nxt = 0;
    USHORT mss = 0;
};

// What the doorbell FIFO reports to the function through the bus (command 68's
// callback takes these values).
enum class SimDoorbellFifoEvent { Full = 1, Empty = 2, Dropped = 3 };

struct SimDoorbellFifoState {
    ULONG level = 0;  // doorbells in the FIFO now
    ULONG threshold = 0;
    bool full = false;  // reported full, not yet empty again
    uint64_t dropped = 0;  // doorbells lost (knob or capacity)
    uint64_t full_events = 0;
    uint64_t empty_events = 0;
    uint64_t drop_events = 0;
};

struct SimRdmaCounters {
    uint64_t work_requests = 0;   // SQ requests taken
    uint64_t receives = 0;        // RQ requests consumed by incoming sends
    uint64_t cqes = 0;
    uint64_t notifications = 0;
    uint64_t async_errors = 0;    // FW6_MSG type 2 posted
    uint64_t replies = 0;         // FW6_MSG type 1 posted
    uint64_t replies_withheld = 0;  // FW6_MSG type 1 never sent (firmware silent, low resources)
    uint64_t segments_sent = 0;
    uint64_t segments_received = 0;
    uint64_t terminates_sent = 0;
    uint64_t terminates_received = 0;
    uint64_t dropped = 0;         // messages for a tid with no running QP
    uint64_t memory_writes = 0;   // ULPTX writes done
    // Notifications of a virtual function's CQ that found the function gone (or without
    // a way to its device): lost, as its interrupt would be.
    uint64_t function_notifications_lost = 0;
    // CQ and work-queue doorbells a virtual function rang for a queue that is not its
    // own (or that overran its ring): refused.
    uint64_t function_doorbells_refused = 0;
};

// Create and destroy on a thread of `machine`: destruction waits for the holdoff
// timers' DPCs.
class SimAdapter {
public:
    SimAdapter(Machine& machine, const SimAdapterConfig& config);
    ~SimAdapter();
    SimAdapter(const SimAdapter&) = delete;
    SimAdapter& operator=(const SimAdapter&) = delete;

    const SimAdapterConfig& config() const;
    // The machine the adapter belongs to: its interrupts and DPCs run there.
    Machine& machine() const;

    // --- What the bus child hands the driver.
    PUCHAR register_window() const;
    ULONG register_window_size() const;
    PUCHAR doorbell_window() const;
    ULONG doorbell_window_size() const;
    PDMA_ADAPTER dma_adapter() const;
    // The device object whose interrupt lines the driver connects with
    // IoConnectInterruptEx (record +0x58); set by the bus once the PDO exists.
    void SetInterruptDevice(PDEVICE_OBJECT device, ULONG message_count);

    // --- Commands the bus forwards (results are the bus's: 0 or a negative errno).
    // Command 4: one firmware mailbox command of `length` bytes; the reply goes to
    // `reply` (ingress) or in place (egress), as the firmware does.
    int FirmwareMailbox(void* command, ULONG length, void* reply);
    // Commands 60 and 61.
    int QueryFirmwareParams(ULONG count, const ULONG* ids, ULONG* values);
    int SetFirmwareParams(ULONG count, const ULONG* ids, const ULONG* values);
    // Command 65: adapter memory (egress-context images among others).
    int ReadMemory(ULONG address, ULONG length, void* buffer);
    // Command 86: the user-doorbell offset of a queue and its id within the page.
    int QueueDoorbellOffset(ULONG queue_context_id, bool ingress, ULONG64* offset, ULONG* id_in_page);
    // Commands 8 and 9: interrupts the bus owns, by absolute ingress-queue id.
    void ConnectBusInterrupt(USHORT absolute_id, PKSERVICE_ROUTINE routine, PVOID context);
    void DisconnectBusInterrupt(USHORT absolute_id);
    // Command 11: the function stops; every queue stops.
    void StopFunction();

    // --- Harness: what a test can do and see.
    std::vector<SimQueueInfo> Queues() const;
    std::optional<SimQueueInfo> Queue(SimQueueKind kind, ULONG qid) const;
    // Writes one 64-byte response entry into an ingress queue (the adapter sets the
    // generation bit) and applies the holdoff model; false when the queue has no
    // credit or does not exist.
    bool PostIngressEntry(ULONG iq_qid, const uint8_t (&entry)[64]);
    // Puts `frame` into the next free-list buffer of `fl_qid` at the packet shift and
    // posts an RX_PKT-style entry whose CPL bytes 8..47 are `cpl` to `iq_qid`.
    bool PostReceiveBuffer(ULONG iq_qid, ULONG fl_qid, const uint8_t* data, size_t length, const uint8_t (&cpl)[40]);
    // Firmware event queue messages.
    bool PostPortReply(ULONG port, bool link_up, ULONG speed_mbps, UCHAR pause_bits, UCHAR module_type);
    // `interrupt` false: the update is written but does not make an armed queue fire
    // (a work request without the update-interrupt bit).
    bool PostEgressUpdate(ULONG eq_qid, USHORT cidx, bool wrapped_in_fw4 = false, bool interrupt = true);
    // The firmware event queue: the one created with the event-queue bit, else the
    // first running ingress queue without free lists.
    std::optional<ULONG> FirmwareEventQueue() const;
    // Takes the next buffer of a free list as the hardware would (in ring order, never
    // beyond the credits); nullopt when no credit remains.
    std::optional<SimFreeListBuffer> TakeFreeListBuffer(ULONG fl_qid);
    // Host view of a free-list buffer the adapter took (nullptr: not a DMA buffer).
    void* FreeListBufferMemory(const SimFreeListBuffer& buffer);
    std::optional<SimHoldoffState> Holdoff(ULONG iq_qid) const;
    // Egress engine. Each work request the adapter takes from an egress ring (len16
    // in byte 7) goes to the transmit engine when the ring is an Ethernet one, then
    // to the handler (a test hook; the offload engine plugs in here); the adapter
    // then writes the status page and posts the update it asks for.
    using EgressWorkRequestHandler =
        std::function<void(SimAdapter& adapter, const SimQueueInfo& queue, const uint8_t* wr, ULONG length)>;
    void SetEgressWorkRequestHandler(EgressWorkRequestHandler handler);
    // Consumes what the doorbells announced on `eq_qid` (needed only with
    // process_egress_on_doorbell off); returns the work requests taken.
    ULONG ProcessEgress(ULONG eq_qid);
    // Changes process_egress_on_doorbell from now on (the adapter stops, or resumes,
    // taking what its doorbells announce).
    void SetProcessEgressOnDoorbell(bool on);
    // The words written to the kernel doorbell (0x1B000) and GTS (0x1B004) registers
    // (the first 65536 of each).
    std::vector<ULONG> KernelDoorbellLog() const;
    std::vector<ULONG> GtsLog() const;
    // The doorbells written to RDMA work queues' own registers in the doorbell window, as
    // the adapter decoded them: queue id << 15 | increment (the first 65536).
    std::vector<ULONG> WorkQueueDoorbellLog() const;
    // Fails the next `count` calls of command 60 or 61 with `result`.
    void InjectParamsFailure(int result, ULONG count = 1, ULONG skip = 0);
    // --- The offload control path. The work requests of the control and offload
    // (RDMA) rings go to the offload engine by their opcode (byte 0) and length (byte
    // 7), a TP request by the CPL opcode at byte 16: servers open and close (answered
    // on the queue the request names), tids are released, filters are programmed and
    // deleted (answered with SET_TCB_RPL on the reply queue, unless the request asks for
    // no reply). Every request taken is answered with an egress update.
    std::vector<SimServer> Servers() const;
    std::vector<SimFilter> Filters() const;
    std::vector<ULONG> ReleasedTids() const;
    // Every request of those rings (the latest 4096), oldest first.
    std::vector<SimOffloadRequest> OffloadRequests() const;
    // Requests the engine has no handler for (it takes them all the same).
    uint64_t UnhandledOffloadRequests() const;
    // While on, replies are kept instead of written; ReleaseOffloadReplies writes the
    // kept ones in order and returns how many.
    void WithholdOffloadReplies(bool withhold);
    size_t ReleaseOffloadReplies();
    size_t WithheldOffloadReplies() const;
    // Replies written `microseconds` of machine time after their request (0: at once).
    void SetOffloadReplyDelay(ULONG microseconds);
    // The status replies of `kind` carry from now on (a server reply's byte 7, a filter
    // reply's 3-bit status); nullopt: the firmware's own. A refused request leaves no
    // server or filter behind.
    void SetOffloadReplyStatus(SimOffloadReply kind, std::optional<UCHAR> status);
    // Egress-context cache flushes (mailbox command 0x01).
    uint64_t EgressCacheFlushes() const;
    // --- The doorbell FIFO (see SimAdapterConfig). Its reports go to the sink from a
    // DPC of the adapter's machine: full and dropped from one on the machine's last
    // processor, empty from one on processor 0, as the FIFO's two interrupts would,
    // and empty never before the full it ends.
    using DoorbellFifoSink = std::function<void(SimDoorbellFifoEvent event)>;
    void SetDoorbellFifoSink(DoorbellFifoSink sink);
    SimDoorbellFifoState DoorbellFifo() const;
    // Changes the drain rate from now on (0 holds what is in the FIFO); after `budget`
    // more doorbells drained it holds.
    void SetDoorbellFifoDrainRate(ULONG per_us, uint64_t budget = UINT64_MAX);
    // The next `count` doorbells through the FIFO (kernel doorbells and RDMA work
    // queues' own) are lost (not applied to their queue) and reported dropped.
    void DropKernelDoorbells(ULONG count);
    // Drops every server and filter, as the firmware does for a function attached
    // anew (the bus calls it at attach); the logs stay.
    void ForgetOffloadState();

    // Ring contents as the driver wrote them (egress descriptors, free-list addresses).
    std::vector<uint8_t> ReadRing(SimQueueKind kind, ULONG qid) const;
    // Doorbell state the driver produced.
    ULONG EgressProducerIndex(ULONG eq_qid) const;
    ULONG FreeListCredits(ULONG fl_qid) const;
    ULONG IngressCredits(ULONG iq_qid) const;
    uint64_t InterruptsRaised(ULONG iq_qid) const;
    // Every mailbox command as received (before the reply was written).
    std::vector<std::vector<uint8_t>> MailboxLog() const;
    // Fails the next `count` mailbox commands with `result` (-110, -5, ...).
    void InjectMailboxFailure(int result, ULONG count = 1, ULONG skip = 0);
    // The firmware goes quiet (true) or comes back: while quiet every mailbox command and
    // every firmware-parameter and memory read times out (-110), no offload or RDMA
    // work-request reply is sent (they are lost, not kept) and active offload opens go
    // unanswered.
    void SetFirmwareSilent(bool silent);
    bool FirmwareSilent() const;
    // Offload and RDMA work-request replies never sent (firmware silent, low resources).
    uint64_t AnswersWithheld() const;
    // Device faults seen (a bus address outside the DMA adapter, a ring overrun, a
    // malformed command). Tests expect this empty.
    std::vector<std::string> Faults() const;

    // --- The RDMA engine. The control and offload rings' RDMA work requests create and
    // reset CQs (RI_RES_WR) and QPs (FW_RI_RES_WR), write adapter memory (ULPTX_WR),
    // program the L2T and bind a QP to a tid (FW_RI_WR init; fini ends it, terminate
    // sends a TERMINATE). A request that asks for it is answered with FW6_MSG type 1 on
    // the control ring's completion queue, FW_RI_WR on its tid's reply queue. Doorbells
    // (the kernel register and the user pages) move the QPs' rings; completions go to the
    // CQs init named, with a notification to the CQ's ingress queue while it is armed.
    // Between two adapters the QPs speak DDP/RDMAP over an SimRdmaLink (g7/rdma_link.h).
    //
    // Adapter memory (the TPT, PBL and RQT regions of the RDMA ranges): bytes as the
    // writes left them, zeros where none wrote.
    std::vector<uint8_t> ReadAdapterMemory(ULONG64 address, ULONG length) const;
    // The TPT entry of a stag's index, and `entries` PBL entries from a PBL address.
    std::array<uint8_t, 32> ReadTptEntry(ULONG stag) const;
    std::vector<ULONG64> ReadPbl(ULONG64 address, ULONG entries) const;
    std::optional<SimRdmaCqInfo> RdmaCqInfo(ULONG cqid) const;
    std::optional<SimRdmaQpInfo> RdmaQpInfo(ULONG sq_qid) const;
    std::optional<SimL2tEntry> L2tEntry(ULONG index) const;
    SimRdmaCounters RdmaCounters() const;
    // The CQ a raw transmit queue completes to (mailbox parameter 0x04110000).
    std::optional<ULONG> RawQueueCompletionCq(ULONG eq_qid) const;
    // Instant completion: every SQ request completes as it is taken (a signalled one with
    // a success CQE, a READ with its read-response CQE); no data moves, no peer is
    // needed, no memory is checked. For measuring the driver alone.
    void SetRdmaInstantCompletion(bool on);
    // RDMA ingress messages as the engine writes them, for tests and later engines: a
    // CPL of up to 40 bytes inside the entry, a longer one in the queue's next free-list
    // buffer after the packet shift; a notification (entry type 2) naming `queue` and
    // `index`. False when the queue cannot take it (not running, no credit, no buffer).
    bool PostRdmaMessage(ULONG iq_qid, const uint8_t* cpl, size_t length);
    bool PostRdmaNotification(ULONG iq_qid, ULONG queue, ULONG index);
    // An asynchronous error as the engine reports one: FW6_MSG type 2 carrying the CQE's
    // bytes 8-39 (its first 8 bytes become the CPL header).
    bool InjectRdmaAsyncError(ULONG iq_qid, const uint8_t (&cqe)[64]);
    // A CQE written into CQ `cqid` as the engine writes its completions (generation bit
    // and stamp filled in), with the notification it brings while the CQ is armed (a
    // solicited-only arm wakes for `solicited` or an error). False when no such CQ.
    bool InjectRdmaCqe(ULONG cqid, const uint8_t (&cqe)[64], bool solicited);
    // For g7::SimRdmaLink: joins `tid` to one end of a link (false when the tid is joined
    // already), leaves it (its QP keeps its state, later messages find no link), and
    // hands the tid one item from the peer (a DDP segment, or an acknowledgement).
    bool JoinRdmaLink(ULONG tid, std::shared_ptr<RdmaLinkState> link, int side, std::optional<ULONG> reply_iq);
    void LeaveRdmaLink(ULONG tid);
    void ReceiveRdmaLinkItem(ULONG tid, bool ack, const uint8_t* bytes, size_t length);

    // --- The offloaded TCP. ACT_OPEN_REQ opens a connection with a handshake on the wire
    // (ACT_ESTABLISH, or ACT_OPEN_RPL with status 20 reset, 30 no answer, 22 in use, 3 no
    // resources); a SYN to a server becomes PASS_ACCEPT_REQ, PASS_ACCEPT_RPL sends the
    // SYN-ACK with the driver's ISS and the final ACK PASS_ESTABLISH. OFLD_TX_DATA_WR
    // bytes go out as payload (FW4_ACK once acknowledged), the peer's as RX_DATA within
    // the credits RX_DATA_ACK returns; after FW_RI_WR init the connection carries the RDMA
    // engine's DDP segments in MPA FPDUs (CRC32C, no markers). CLOSE_CON_REQ sends a FIN
    // (CLOSE_CON_RPL once acknowledged), the peer's FIN gives PEER_CLOSE; ABORT_REQ sends
    // a reset (ABORT_RPL_RSS), the peer's gives ABORT_REQ_RSS; TID_RELEASE frees the tid.
    // Segments are Ethernet/IP/TCP frames on the connection's port (opt_word0's channel),
    // to the L2T entry's MAC; incoming ones are matched before the NIC path.
    SimTcpCounters TcpCounters() const;
    std::vector<SimTcpConnectionInfo> TcpConnections() const;
    // At most `connections` at once (0: the tid space): an open beyond gets status 3.
    void SetOffloadConnectionLimit(ULONG connections);
    // While held, the firmware takes active offload-connection requests and answers none
    // (a firmware that is slow to answer); the requests still count in OffloadRequests.
    void HoldFirmwareOpens(bool hold);

    // The firmware's CLIP table (mailbox command 0x28): the local IPv6 addresses it
    // holds, in slot order, each with the number of allocates not yet freed.
    struct ClipEntry {
        std::array<uint8_t, 16> address{};
        ULONG references = 0;
    };
    std::vector<ClipEntry> ClipEntries() const;
    // The port commands (mailbox command 0x1B) the firmware took, in order.
    struct PortAction {
        ULONG port;
        ULONG action;
    };
    std::vector<PortAction> PortActions() const;

    // --- Ports. The transmit engine turns the Ethernet egress queues' work requests
    // into frames and hands each to its port.
    // Called for every frame the port transmits, without the adapter lock, after the
    // work request was consumed. An empty handler: frames are kept for
    // TakeTransmittedFrames instead.
    using PortTransmitHandler = std::function<void(ULONG port, const uint8_t* frame, size_t length)>;
    void SetPortTransmitHandler(ULONG port, PortTransmitHandler handler);
    // A frame arriving at port 0-3 from outside (a wire). The receive engine picks
    // the VIs of the port that accept it, extracts the VLAN tag, checks the checksums,
    // hashes it for RSS and writes it into the chosen queue's free-list buffers with
    // one RX_PKT entry; a frame nothing can take is counted and dropped. Safe from any
    // thread; interrupts are raised after the adapter lock is dropped.
    void ReceiveFromPort(ULONG port, const uint8_t* frame, size_t length);
    // --- SR-IOV: the adapter's switch between port 0 and its virtual functions. A frame
    // arriving at port 0 for a function's MAC address (with the function's VLAN tag when
    // it has a VLAN, which is taken off) goes to that function's receiver instead of the
    // adapter's own VIs; a broadcast or multicast frame goes to both. A function's frames
    // leave by port 0, tagged with its VLAN. A segment of one of the offload engine's
    // connections (a function's included) stays with the engine. Receivers are called
    // without the adapter lock, on the thread that delivered the frame to the port.
    using VirtualFunctionReceiver = std::function<void(const uint8_t* frame, size_t length)>;
    // `dma`: the function's own DMA adapter (its guest's registrations), through which
    // alone the adapter reaches the memory of the function's RDMA queues.
    // `notifier`: where a notification of one of the function's CQs goes, as the CQ's
    // ingress queue `iq` is on the function's own device; called with the adapter lock
    // held, so it may only queue it for later delivery.
    using VirtualFunctionNotifier = std::function<void(ULONG iq, ULONG cq, ULONG index)>;
    void AttachVirtualFunction(ULONG vf, const uint8_t mac[6], USHORT vlan, VirtualFunctionReceiver receiver,
                               PDMA_ADAPTER dma = nullptr, VirtualFunctionNotifier notifier = {});
    void DetachVirtualFunction(ULONG vf);
    void SetVirtualFunctionVlan(ULONG vf, USHORT vlan);
    // The source-MAC table indexes `first` .. `first + count - 1` are those of the
    // function's VIs: an offloaded connection whose open names one sends with the
    // function's MAC and VLAN, as the function's own frames leave.
    void SetVirtualFunctionSourceMacIndexes(ULONG vf, ULONG first, ULONG count);
    void TransmitFromVirtualFunction(ULONG vf, const uint8_t* frame, size_t length);
    struct VirtualFunctionCounters {
        uint64_t to_function = 0;    // frames handed to the function
        uint64_t from_function = 0;  // frames it sent out of port 0
    };
    VirtualFunctionCounters VirtualFunctionPortCounters(ULONG vf) const;
    // A CQ doorbell (GTS word: CQ id in the upper bits) virtual function `vf` rang: taken
    // only for a CQ whose ring is in that function's memory; any other is refused and
    // counted (SimRdmaCounters::function_doorbells_refused), without a fault of the
    // adapter. False when refused.
    bool VirtualFunctionCqDoorbell(ULONG vf, ULONG word);
    // A send- or receive-queue doorbell (`increment` 64-byte units) virtual function `vf`
    // rang at its mapped page: taken only for a work queue whose ring is in that
    // function's memory, refused and counted as above otherwise, and for a doorbell that
    // overruns the function's ring. False when refused.
    bool VirtualFunctionQueueDoorbell(ULONG vf, ULONG qid, ULONG increment);
    // Harness: an RDMA work queue's producer in 64-byte units, as its doorbells moved it.
    std::optional<ULONG> RdmaWorkQueueProducer(ULONG qid) const;
    // A virtual function's own device: a GTS word at its re-arm register that names none
    // of its ingress queues is for a CQ its network function's adapter holds, and a
    // doorbell at a mapped page of an RDMA queue (QueueDoorbellOffset) is for a work
    // queue it holds; each goes to `forwarder` after the lock is dropped (empty: it is
    // ignored). A doorbell the forwarder refuses is a fault of this device.
    struct ForwardedRdmaDoorbell {
        bool work_queue = false;
        ULONG queue = 0;  // work queue: its id
        ULONG word = 0;   // CQ: the GTS word; work queue: the increment
    };
    using RdmaDoorbellForwarder = std::function<bool(const ForwardedRdmaDoorbell& doorbell)>;
    void SetRdmaDoorbellForwarder(RdmaDoorbellForwarder forwarder);
    // Accesses to a function's memory refused: the address was not in its registrations.
    uint64_t FunctionDmaRefused() const;
    // The same frame coming back on port's loopback channel (interface 4 + port), as a
    // transmit on that interface does.
    void ReceiveFromLoopback(ULONG port, const uint8_t* frame, size_t length);
    SimReceiveCounters ReceiveCounters() const;
    // Frames a VI accepts are matched against the valid filters (the lowest tid first):
    // the first that matches steers the frame to its queue, drops it or sends it out of
    // a port; a frame no filter matches takes its RSS queue.

    // --- Receive programming; the bus calls these as its commands take effect.
    // Command 5: a VI on `port` with `rss_slots` RSS slots; receive starts disabled.
    void CreateVi(USHORT vi, ULONG port, ULONG rss_slots);
    // Command 6 (and detach): the VI goes, and with it its place in the MAC entries.
    void FreeVi(USHORT vi);
    // Command 7.
    void EnableViReceive(USHORT vi, bool enabled);
    // Command 7's DCB flag: the DCBX agent of the VI's port runs from the first VI
    // enabled with it until the port's last VI goes.
    void SetViDcb(USHORT vi, bool dcb);
    // Command 12: each value -1 leaves that mode as it is.
    void SetRxMode(USHORT vi, LONG mtu, LONG promiscuous, LONG all_multicast, LONG broadcast, LONG vlan_extraction);
    // Commands 13, 14 and 116: exact-match entry `index` delivers `address` to `vi`.
    // Naming an entry that holds the same address adds the VI; another address
    // replaces the entry.
    void SetMacEntry(ULONG index, USHORT vi, const UCHAR* address);
    // Commands 85 and 117.
    void ClearMacEntry(ULONG index);
    // Command 115.
    void SetAddressHash(USHORT vi, bool unicast, ULONG64 hash);
    // Command 15: slots first..first+count-1 take the ids in turn (ids[i % id_count]).
    void SetRssTable(USHORT vi, ULONG first_slot, ULONG slot_count, const USHORT* ids, ULONG id_count);
    // Command 16.
    void ConfigureRss(USHORT vi, ULONG hash_flags, ULONG default_queue, ULONG key_slot);
    // Command 17: the key bytes in order (the bus unpacks the command's word order).
    void SetRssKey(ULONG slot, const uint8_t* key);
    // What the commands left (harness).
    std::optional<SimViReceiveState> ViReceiveState(USHORT vi) const;
    std::vector<SimMacEntry> MacEntries() const;
    std::optional<std::array<uint8_t, kSimRssKeyBytes>> RssKey(ULONG slot) const;
    using SimPortCounters = ::g7::SimPortCounters;
    SimPortCounters PortCounters(ULONG port) const;
    // The port's MAC counters as the register window shows them to the driver: counter
    // R (an offset 0x400..0x610 of the port's counter block, e.g. 0x408 frames sent) is
    // the 64-bit word at 0x20000 + 0x2000 * port + R. The adapter counts what it sends
    // and receives; AddPortMacCounter adds what the model never produces itself
    // (CRC or symbol errors, transmit errors). 0 for anything that is no counter.
    ULONG64 PortMacCounter(ULONG port, ULONG reg) const;
    void AddPortMacCounter(ULONG port, ULONG reg, ULONG64 delta);
    // Frames the port transmitted while no handler was set (the latest 4096), oldest
    // first; taking them empties the store.
    std::vector<std::vector<uint8_t>> TakeTransmittedFrames(ULONG port);
    // Work requests that asked for a transmit timestamp.
    uint64_t TimestampRequests() const;
    // The frames sent for them on `port` (the latest 4096), oldest first; taking them
    // empties the store.
    std::vector<SimTransmitStamp> TakeTransmitStamps(ULONG port);

    // --- DCB: the firmware keeps, per port, the LOCAL, PEER and OPER views of ETS, PFC
    // and application priorities (mailbox opcode 0x3A reads any, writes LOCAL). While a
    // VI of the port was enabled with the DCB flag its DCBX agent runs: it sends LLDP
    // frames built from its views to the link partner, takes the partner's (PEER), sets
    // OPER by the IEEE 802.1Qaz willing rules and reports each change of a PEER or OPER
    // view as a DCB message to the function.
    // The bus's receiver of the messages the firmware sends unsolicited.
    using FirmwareMessageSink = std::function<void(const uint8_t* message, size_t length)>;
    void SetFirmwareMessageSink(FirmwareMessageSink sink);
    // Sends `message` (at most 64 bytes: a DCB update or CONTROL message, a port
    // message) to the function as the firmware would.
    void PushFirmwareMessage(const uint8_t* message, size_t length);
    // A view as a mailbox read answers it (the 32-byte message).
    std::array<uint8_t, 32> DcbView(ULONG port, UCHAR feature, UCHAR kind) const;
    bool DcbxRunning(ULONG port) const;
    // The firmware's own switch of a port's DCBX agent (on from the start). Off, the
    // agent stops and does not start again: no LLDP frame goes out and no change is
    // reported to the function, while the views still answer the mailbox.
    void SetDcbxEnabled(ULONG port, bool enabled);
    SimDcbxCounters DcbxCounters(ULONG port) const;
    // The DCB priority each egress queue got through firmware parameter 0x0413xxxx
    // (none once cleared with 0xFFFFFFFF).
    std::optional<ULONG> EgressDcbPriority(ULONG eq_qid) const;
    // Fails the next `count` mailbox commands that `match` selects with `result`.
    using MailboxMatch = std::function<bool(const uint8_t* command, ULONG length)>;
    void InjectMailboxFailureWhen(MailboxMatch match, int result, ULONG count = 1);

    // --- PTP: a clock per port counting 343.75 MHz of machine time, in registers
    // 0x30928 (low) and 0x3092C (high) + port * 0x4000 and behind mailbox 0x3E; receive
    // timestamping and the steering of PTP event messages to a receive queue.
    uint64_t PtpClock(ULONG port) const;
    void SetPtpClock(ULONG port, uint64_t value);
    // After each of the next `reads` reads of the port's two time registers the clock
    // moves `ticks` further: a carry can fall between a driver's reads.
    void StepPtpClockOnRead(ULONG port, uint64_t ticks, ULONG reads);
    SimPtpPortState PtpState(ULONG port) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace g7
