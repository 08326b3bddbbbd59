// Internal records of the NDIS miniport host: the per-machine NDIS state, the block
// NDIS keeps for each registered miniport driver, and the adapter block whose address
// is the miniport adapter handle.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../kernel/core.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "g7/ndis_receive.h"
#include "g7/ndis_vmq.h"
#include <ndis.h>

namespace g7 {

struct NdisDriverBlock;

constexpr ULONG kNdisDriverMagic = 0x4E445256;   // "NDRV"
constexpr ULONG kNdisAdapterMagic = 0x4E414450;  // "NADP"
constexpr ULONG kNdisConfigMagic = 0x4E434647;   // "NCFG"

// Where an adapter is in its life; the handlers NDIS may call and the attributes it
// accepts depend on it.
enum class NdisAdapterState {
    Adding,        // inside MiniportAddDevice
    Added,         // AddDevice done, not initialised
    Initializing,  // inside MiniportInitializeEx
    Paused,
    Running,
    Halted,  // MiniportHaltEx done; may be initialised again or removed
    Removing,
};

struct NdisSgDma;
struct NdisSgMapping;
struct NdisIoWorkItem;

// One NdisAllocateSharedMemory allocation: memory of the virtual machine whose queue it
// serves, made reachable by the adapter's device in runs of pages (one scatter-gather
// element each). Its address is the allocation handle the miniport holds;
// `shared_handle` is what net buffers name as their SharedMemoryHandle.
struct NdisSharedMemoryBlock {
    NdisAdapter* adapter = nullptr;
    ULONG queue_id = 0;
    ULONG vport_id = 0;
    NDIS_SHARED_MEMORY_USAGE usage = NdisSharedMemoryUsageUndefined;
    UCHAR revision = 0;
    ULONG length = 0;
    uint8_t* memory = nullptr;
    size_t memory_size = 0;  // page multiple
    PDMA_ADAPTER dma = nullptr;
    bool own_dma = false;  // created for this block (no device DMA adapter known)
    std::vector<ULONG64> runs;  // bus address of each mapped run
    char shared_handle = 0;     // its address is the SharedMemoryHandle
};

// Frees every shared-memory allocation of the adapter still held, with a finding for
// each (NDIS lock not held).
void NdisReclaimSharedMemory(NdisAdapter* a, const char* when);
// Keeps NDIS's view of the adapter's VM queues and filters in step with a request the
// miniport answered (NDIS lock held).
void NdisNoteVmqAnswerLocked(NdisAdapter* a, const NDIS_OID_REQUEST& request, NDIS_STATUS status);
// The checks of an indication whose lists carry shared-memory information or queue ids
// (NDIS lock not held).
void NdisCheckVmqIndication(NdisAdapter* a, PNET_BUFFER_LIST chain, ULONG flags);

// Records a finding for each I/O work item allocated on the adapter and still not
// freed after its halt (NDIS lock held).
void NdisReportIoWorkItemsAtHaltLocked(NdisAdapter* a);

// A device a miniport created with NdisRegisterDeviceEx.
struct NdisDeviceRecord {
    ULONG magic = 0;
    MachineState* machine = nullptr;
    NdisDriverBlock* driver = nullptr;
    NdisAdapter* adapter = nullptr;  // whose handler registered it, if any
    PDEVICE_OBJECT device = nullptr;
    std::u16string name;
    std::u16string link;  // the symbolic link, empty when none
    PDRIVER_DISPATCH major_functions[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    PVOID extension = nullptr;  // the reserved extension, in the device's extension
};

// Frees a scatter-gather DMA registration record (NDIS lock held or machine gone).
// Lists still mapped must have been taken back first (NdisReclaimMappedSgLists),
// unless the machine is gone: then `machine_gone`, and NDIS's list buffers go with the
// machine's pool.
void NdisDeleteSgDma(NdisSgDma* dma, bool machine_gone = false);
// Unmaps and forgets every list of the registration still mapped; when there were
// some, records a finding that says the adapter's life ended `when` with them mapped.
// Queued deferred deliveries go too. NDIS lock not held; the registration stays.
void NdisReclaimMappedSgLists(NdisSgDma* dma, const char* when);
// Frees the registration's list records without unmapping any (NDIS lock held or
// machine gone).
void NdisFreeSgMappingRecords(NdisSgDma* dma, bool pool_alive);
// The delivery DPC of a deferred registration.
KDEFERRED_ROUTINE NdisDeliverDeferredSgLists;

// Takes down a device of NdisRegisterDeviceEx (NDIS lock not held); the record stays
// the caller's to free.
void NdisDeleteRegisteredDevice(NdisDeviceRecord* record);
// Gives a miniport's driver object the dispatch table it had before NDIS routed it.
void NdisRestoreDriverDispatchLocked(NdisDriverBlock* d);

// Whether NDIS has sent the list to a miniport that has not completed it yet.
bool NdisSendOutstanding(const NET_BUFFER_LIST* nbl);

// Receives. NDIS gives back every list it holds for the adapter through
// MiniportReturnNetBufferLists (at PASSIVE_LEVEL, without the DISPATCH flag), as the
// protocols above do when they pause; `when` names the moment for the finding that a
// halt records ("halted": lists still held then are a finding, nullptr: none). NDIS
// lock not held; the calling thread is one of the adapter's machine at PASSIVE_LEVEL.
void NdisReturnHeldReceives(NdisAdapter* a, const char* when);

// Whether an adapter of the calling thread's machine holds the list it indicated (its
// miniport must not free or reuse it meanwhile). NDIS lock not held.
bool NdisReceiveHeld(const NET_BUFFER_LIST* nbl);

// An OID request from its sending until its outcome is taken. NDIS owns the record
// and the copy of the information buffer the record points into.
struct NdisOidSlot {
    enum class Entry { Regular, Direct, Synchronous };
    enum class Stage {
        Queued,      // behind the regular request in flight
        InHandler,   // the handler runs (the miniport may complete it meanwhile)
        Pending,     // the handler answered NDIS_STATUS_PENDING
        Completed,
        Abandoned,   // still pending when the adapter was halted
    };
    NDIS_OID_REQUEST request{};
    std::vector<uint8_t> buffer;
    NdisOidTicket ticket = 0;
    Entry entry = Entry::Regular;
    Stage stage = Stage::Queued;
    bool completed_in_handler = false;  // NdisM*OidRequestComplete came during the handler's call
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
};

// After MiniportHaltEx: a request still with the miniport is a finding and is
// abandoned (a later completion is a misuse), queued ones are aborted (NDIS lock held).
void NdisEndOidRequestsAtHaltLocked(NdisAdapter* a);

// Pauses (when running) and halts an initialised adapter before its removal.
void NdisHaltForRemoval(NdisAdapter* a);

// The adapter whose handler NDIS runs on the calling thread (nullptr outside them).
NdisAdapter* NdisHandlerAdapter();

// Marks a handler of the adapter as running on this thread for the scope's length:
// host calls on the adapter meanwhile are misuses, and the calls the driver makes
// from the handler are known to come from that adapter. Take it around every call
// into a miniport's adapter handlers (not under the NDIS lock).
class NdisHandlerScope {
public:
    NdisHandlerScope(NdisAdapter* a, const char* handler);
    ~NdisHandlerScope();
    NdisHandlerScope(const NdisHandlerScope&) = delete;
    NdisHandlerScope& operator=(const NdisHandlerScope&) = delete;

private:
    NdisAdapter* a_;
    NdisAdapter* saved_;
};

}  // namespace g7

namespace g7 {
uint64_t NextNdisAdapterSerial();
}  // namespace g7

struct g7::NdisAdapter {
    ULONG magic = kNdisAdapterMagic;
    MachineState* machine = nullptr;
    NdisDriverBlock* driver = nullptr;
    // Changed under the NDIS lock; atomic so that the send path reads it without.
    std::atomic<NdisAdapterState> state{NdisAdapterState::Adding};
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT next = nullptr;
    int instance = 0;
    std::u16string key_path;  // the driver key, a full registry path
    NDIS_HANDLE add_device_context = nullptr;
    NDIS_HANDLE adapter_context = nullptr;  // from the registration attributes
    std::map<UCHAR, std::vector<uint8_t>> attributes;  // guarded by the machine's NDIS lock
    // Guarded by the NDIS lock as well.
    const char* busy = nullptr;  // the handler NDIS runs on the adapter, if any
    bool surprise_removed = false;
    std::atomic<bool> shut_down{false};  // MiniportShutdownEx ran since the initialisation
    NET_IFINDEX if_index = 0;
    NdisSgDma* sg_dma = nullptr;
    bool sg_deferred = false;  // ProcessSGList from a DPC (NdisSetScatterGatherDeferred)
    std::vector<NdisStatusRecord> status_indications;
    std::vector<NdisNetPnPEventRecord> pnp_events;
    std::set<NdisIoWorkItem*> io_work_items;  // allocated on the adapter handle, not freed yet
    // Sends, guarded by the adapter's own send lock (not the NDIS lock: every queue's
    // completions pass here, from every processor). Once NDIS has sent through the
    // adapter every completion is checked against the outstanding mark NDIS keeps in
    // each list's NdisReserved; before that completions are taken as they come (lists
    // a test staged in a miniport by hand).
    // The marks are read and written with atomic operations, so that a send and a
    // completion take no lock; the lock guards the captured completions and the
    // handlers' ownership.
    std::mutex send_mu;
    std::vector<PNET_BUFFER_LIST> send_completions;
    std::atomic<bool> sends_checked{false};
    std::atomic<LONG> sends_outstanding{0};
    // Where completions go (null: send_completions), read without the lock. A handler
    // replaced stays alive with the adapter: a completion may still be running it.
    std::atomic<const std::function<void(PNET_BUFFER_LIST)>*> send_complete_handler{nullptr};
    std::vector<std::unique_ptr<const std::function<void(PNET_BUFFER_LIST)>>> send_complete_handlers;
    std::vector<NdisOidCompletion> oid_completions;  // NdisM[Direct]OidRequestComplete
    // OID requests, guarded by the NDIS lock: every request not yet taken, by ticket;
    // the regular requests waiting behind the one in flight; that one.
    std::map<NdisOidTicket, std::unique_ptr<NdisOidSlot>> oid_requests;
    std::deque<NdisOidSlot*> oid_queue;
    NdisOidSlot* oid_in_flight = nullptr;
    NdisOidTicket next_oid_ticket = 0;
    uint64_t serial = NextNdisAdapterSerial();  // unique in the process, so late work can tell a reused address
    // Receives, guarded by the NDIS lock. Each list NDIS holds has a slot; the list's
    // NdisReserved names the adapter and the slot, so marking and unmarking search
    // nothing, and the slots (with free ones reused) allocate only while they grow.
    struct HeldReceive {
        PNET_BUFFER_LIST nbl = nullptr;  // nullptr: the slot is free
        uint64_t sequence = 0;           // indication order, for giving lists back in it
    };
    std::vector<HeldReceive> held_receives;
    std::vector<ULONG> free_receive_slots;
    uint64_t receive_sequence = 0;
    NdisReceiveCounters receive_counters;
    // Where indications go (empty: the capture below). Copied out under the NDIS lock
    // and called without it.
    std::shared_ptr<const std::function<void(const NdisReceiveIndication&)>> receive_handler;
    std::vector<PNET_BUFFER_LIST> received;       // held lists the capture keeps
    std::vector<NdisReceivedCopy> received_copies;  // what it copied of lists lent for the call
    // VMQ, guarded by the NDIS lock: the queues the miniport accepted (allocation
    // answered with success, not freed), the filters set on them (queue id << 32 |
    // filter id), and the shared memory it holds, by allocation handle.
    std::set<ULONG> vm_queues;
    std::set<ULONG64> vm_filters;
    // NIC switch, guarded by the NDIS lock: whether the miniport created the switch, and
    // the VPorts it accepted (created, not deleted). While the switch runs the id in an
    // indicated list's filtering information names a VPort, not a VM queue.
    bool nic_switch = false;
    std::set<ULONG> vports;
    std::map<const NdisSharedMemoryBlock*, std::unique_ptr<NdisSharedMemoryBlock>> shared_memory;
    std::map<const void*, NdisSharedMemoryBlock*> shared_handles;  // SharedMemoryHandle -> block
};

namespace g7 {

struct NdisDriverBlock {
    ULONG magic = kNdisDriverMagic;
    MachineState* machine = nullptr;
    PDRIVER_OBJECT driver_object = nullptr;
    NDIS_HANDLE driver_context = nullptr;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics{};
    bool in_set_options = false;
    bool has_pnp = false;
    NDIS_MINIPORT_PNP_CHARACTERISTICS pnp{};
    bool has_ndk = false;
    NDIS_NDK_PROVIDER_CHARACTERISTICS ndk{};
    std::set<NdisAdapter*> adapters;
    // What NDIS replaced in the driver object, put back at deregistration.
    PDRIVER_UNLOAD saved_unload = nullptr;
    PDRIVER_ADD_DEVICE saved_add_device = nullptr;
    // The driver object's dispatch table before NDIS routed it to the devices of
    // NdisRegisterDeviceEx (once the first one was made).
    bool dispatch_routed = false;
    PDRIVER_DISPATCH saved_major_functions[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    std::set<NdisDeviceRecord*> devices;
};

constexpr ULONG kNdisSgDmaMagic = 0x4E534744;  // "NSGD"

// One scatter-gather DMA registration and the lists mapped through it.
struct NdisSgDma {
    ULONG magic = kNdisSgDmaMagic;
    NdisAdapter* adapter = nullptr;
    ULONG flags = 0;
    ULONG maximum_physical_mapping = 0;
    MINIPORT_PROCESS_SG_LIST_HANDLER process_sg_list = nullptr;
    ULONG list_size = 0;
    // The DMA adapter NDIS maps through when the device's own is not known.
    PDMA_ADAPTER own_dma = nullptr;
    // The device's own DMA adapter (NdisSetDeviceDmaAdapter), read per list.
    std::atomic<PDMA_ADAPTER> device_dma{nullptr};
    // ProcessSGList from a DPC (the adapter's sg_deferred), read per list.
    std::atomic<bool> deferred{false};
    // Every list's record, in a table like an IOMMU's: a list NDIS built names its record
    // in its Reserved field (the index and the record's generation), so a free finds
    // the record with no look-up, and a list NDIS did not build, or built and freed
    // already, names no record that is mapped for it. The table grows in chunks and
    // never shrinks while the registration lasts.
    static constexpr ULONG kRecordsPerChunk = 256;
    static constexpr ULONG kRecordChunks = 256;
    std::atomic<NdisSgMapping*> record_chunks[kRecordChunks] = {};
    std::atomic<ULONG> records_made{0};
    std::atomic<size_t> mapped_lists{0};
    std::mutex grow_mu;  // taken to add a chunk
    // Records of freed lists, in shards by list address, each behind a spin flag:
    // senders on several processors map and free lists at once without meeting, and a
    // miniport that reuses its list buffers finds its records where it left them.
    struct alignas(64) Shard {
        std::atomic_flag busy = ATOMIC_FLAG_INIT;
        std::vector<NdisSgMapping*> spare;
    };
    static constexpr size_t kShards = 16;
    Shard shards[kShards];
    // Guarded by the NDIS lock.
    std::vector<NdisSgMapping*> undelivered;  // deferred, oldest first
    KDPC delivery_dpc{};

    Shard& ShardOf(PSCATTER_GATHER_LIST list)
    {
        // A miniport keeps its list buffers in records of one size, often a power of
        // two: mixed, so that such a stride does not send every list to one shard.
        const uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(list) >> 6) * 0x9E3779B97F4A7C15ull;
        return shards[mixed >> 60];
    }
    // The record of `index`, or nullptr past the records made.
    NdisSgMapping* RecordAt(ULONG index);
};

struct NdisMachine {
    UCHAR highest_major = 6;
    UCHAR highest_minor = 85;
    bool none_accepted = false;
    bool packet_direct_supported = true;
    // Routines whose presence a test changed: name -> present.
    std::map<std::string, bool, std::less<>> routine_presence;
    std::set<NdisDriverBlock*> drivers;
    std::set<NdisAdapter*> adapters;
    std::set<void*> configurations;  // open configuration handles
    std::set<NdisSgDma*> sg_dmas;
    std::set<NdisIoWorkItem*> io_work_items;  // every live one of the machine
    // The DMA adapter of the device behind a PDO (NdisSetDeviceDmaAdapter).
    std::map<PDEVICE_OBJECT, PDMA_ADAPTER> device_dma;
    NdisSharedMemoryLimits shared_memory_limits;
    NET_IFINDEX next_if_index = 0;
    // Misuses NDIS found while the machine ran, reported when it shuts down.
    std::vector<VerifierFinding> findings;
};

// The NDIS lock guards every NdisMachine and the blocks they own. Never held while a
// driver handler runs.
std::mutex& NdisLock();
// The NDIS state of a machine, created on first use (NDIS lock held).
NdisMachine& NdisStateLocked(MachineState& m);

// Handle checks: the block behind a handle of the current machine, or a bug check for
// a handle NDIS never gave out (or already took back).
NdisDriverBlock* NdisDriverFromHandle(NDIS_HANDLE handle, const char* call);
NdisAdapter* NdisAdapterFromHandle(NDIS_HANDLE handle, const char* call);
// The lists of a chain; a chain that loops stops the machine.
size_t NdisChainLength(PNET_BUFFER_LIST chain, const char* call);
// What NDIS checks of a chain a miniport hands back (completed sends, indicated
// receives): the miniport's DISPATCH_LEVEL flag says what the IRQL is, and the chain
// has an end. Returns the chain's length.
size_t NdisCheckMiniportChain(PNET_BUFFER_LIST chain, bool dispatch_flag, const char* call);
// A live adapter of any machine, for the test calls (which may come from outside a
// machine's threads); a platform misuse otherwise.
NdisAdapter* AdapterOrMisuse(NdisAdapter* adapter, const char* call);
// The same without the bug check: nullptr when the handle is not one.
NdisAdapter* NdisFindAdapter(NDIS_HANDLE handle);
// NdisMInvalidateConfigBlock's notice towards the guest adapter of a virtual function
// (sriov_host.cpp).
NDIS_STATUS NdisInvalidateVfConfigBlock(NdisAdapter* pf, ULONG vf_id, ULONGLONG mask);

// True when the header names `type`, a revision of at least 1 and at least the size
// that revision needs. `sizes` lists the size of each known revision from 1; a newer
// revision needs the newest known size.
bool NdisHeaderValid(const NDIS_OBJECT_HEADER& header, UCHAR type, std::initializer_list<USHORT> sizes);

// The routine name as ASCII; false when it is not.
bool NdisAsciiName(PCUNICODE_STRING name, std::string* out);

}  // namespace g7
