// The g7bus stand-in: one child per adapter function, its PDO and interface, the
// command entry with its record of commands, and the callbacks a test fires.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "bus_state.h"
#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/machine.h"
#include "g7/ndis_send.h"
#include "g7/verifier.h"
#include "../kernel/stress_hooks.h"

namespace g7 {

namespace {

// The interface's entry is a bare function pointer, so each child gets its own
// trampoline that knows which child it serves.
constexpr size_t kMaxChildren = 64;
// The adapter information command 82 answers for a function without an option ROM.
constexpr ULONG kAdapterInformationBytes = 4096;
// Entry i belongs to trampoline i. TakeSlot puts a child in and the child's destructor puts null
// back, so a driver that kept a command pointer past removal finds null here until another child
// takes the slot.
std::array<std::atomic<BusChild::State*>, kMaxChildren> g_children{};

// Common body of the trampolines. The acquire load pairs with the exchange in TakeSlot and the
// release store in the destructor. The caller address is only passed through, for the low-resource
// decision in Command.
int DispatchCommand(size_t slot, ULONG code, PVOID block, const void* caller)
{
    BusChild::State* s = g_children[slot].load(std::memory_order_acquire);
    // The function's bus child is gone (the adapter was removed).
    if (s == nullptr) return kBusENODEV;
    return s->Command(code, block, caller);
}

// The driver's call carries only a code and a block, so the child's identity has to sit in the
// function itself: N is the slot, fixed at compile time.
template <size_t N>
int CommandTrampoline(ULONG code, PVOID block)
{
    // The return address is taken here because this frame is the one the driver called. Taken
    // further down, it could name the trampoline instead of the driver's call site.
    return DispatchCommand(N, code, block, __builtin_return_address(0));
}

// Commands that take something of the bus or the adapter (an attachment, a VI, VM
// resources, a MAC entry, a tid, a virtual function, an RSS key, an interrupt) or that
// the firmware answers: those a real bus can refuse for want of resources. Commands
// that give back, withdraw or read the bus's own tables do not fail that way.
bool TakesResources(ULONG code)
{
    // This list gates only the LowResource::BusCommand failures in Command. A code left out can
    // still fail through InjectCommandFailure or FaultKind::BusCommand, and the mailbox command
    // has a branch of its own.
    switch (code) {
    case G7_ALLOC_CHILD_RESOURCES:
    case G7_ALLOC_VM_RESOURCE:
    case G7_ALLOC_VI:
    case G7_CONNECT_INTERRUPT:
    case G7_ALLOC_MAC_FILT:
    case G7_CHANGE_MAC:
    case G7_ALLOC_ATID:
    case G7_QUERY_FW_PARAMS:
    case G7_SET_FW_PARAMS:
    case G7_READ_MEMORY:
    case G7_ALLOC_VFS:
    case G7_ALLOC_RSS_KEY_IDX:
    case G7_DCB_CONFIG:
    case G7_SET_LINK_CFG:
    case G7_SET_RDMA_QUEUES:
    case G7_ALLOC_RAW_MAC_FILT:
        return true;
    default:
        return false;
    }
}

// Expands the indexes 0 to N-1 in order, so element i is CommandTrampoline<i>. FillInterface and
// command_entry rely on that match when they index the table by slot.
template <size_t... N>
constexpr std::array<VbdCommandEntry, sizeof...(N)> MakeTrampolines(std::index_sequence<N...>)
{
    return {&CommandTrampoline<N>...};
}

// Has the same length as g_children, so a slot from TakeSlot is a valid index into both.
constexpr std::array<VbdCommandEntry, kMaxChildren> kTrampolines = MakeTrampolines(std::make_index_sequence<kMaxChildren>{});

// Claims the lowest free slot without a lock: with 0 and 2 taken, the next child gets 1. Two
// children made at the same time cannot get the same slot, because the exchange succeeds for one
// of them only.
size_t TakeSlot(BusChild::State* s)
{
    for (size_t i = 0; i < kMaxChildren; i++) {
        // Must be null again on each pass. A failed exchange writes the pointer it found into
        // expected, and comparing the next slot with that would no longer test for a free one.
        BusChild::State* expected = nullptr;
        if (g_children[i].compare_exchange_strong(expected, s)) return i;
    }
    // Slots come back when a child is destroyed, so the limit is on children alive together, not
    // on children made over a run.
    BugCheck(kPlatformMisuse, "more than %zu g7bus children at once", kMaxChildren);
}

// The reference calls count nothing: holding the interface does not keep the child alive. Its
// lifetime is that of the BusChild object.
void InterfaceReference(PVOID) {}
void InterfaceDereference(PVOID) {}

// Fills the caller's interface when the query asks for one we can give.
NTSTATUS FillInterface(BusChild::State& s, PIO_STACK_LOCATION stack)
{
    auto& q = stack->Parameters.QueryInterface;
    // Both checks come before the first write, so a refused caller's buffer stays untouched. A
    // larger buffer is accepted and its Size field then reports G7BUS_INTERFACE_SIZE; the version
    // has to match exactly.
    if (q.Interface == nullptr || q.Size < G7BUS_INTERFACE_SIZE) return STATUS_INVALID_PARAMETER;
    if (q.Version != G7BUS_INTERFACE_VERSION) return STATUS_NOT_SUPPORTED;
    auto* iface = reinterpret_cast<VbdBusInterface*>(q.Interface);
    iface->Header.Size = G7BUS_INTERFACE_SIZE;
    iface->Header.Version = G7BUS_INTERFACE_VERSION;
    iface->Header.Context = &s;
    iface->Header.InterfaceReference = InterfaceReference;
    iface->Header.InterfaceDereference = InterfaceDereference;
    // Commands do not use the Context set above. The entry alone selects the child, through its
    // slot.
    iface->CommandEntry = kTrampolines[s.slot];
    return STATUS_SUCCESS;
}

// Shared end of the immediate and the delayed query. The status is read here and not when the
// query arrives, so a FailQueryInterface made while a query is parked still decides its answer.
NTSTATUS CompleteQuery(BusChild::State& s, PIRP irp)
{
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        status = s.query_status;
    }
    // The caller's buffer must be filled before the IRP completes, since the stack location and
    // the buffer belong to the caller again afterwards.
    if (NT_SUCCESS(status)) status = FillInterface(s, IoGetCurrentIrpStackLocation(irp));
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the local copy because the IRP may already be freed once it is completed.
    return status;
}

// Finishes the query that QueryInterfaceDispatch parked. Taking the IRP out under the lock means
// it is completed once, and frees the single parking place for a later query.
void PendingQueryDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* s = static_cast<BusChild::State*>(context);
    PIRP irp;
    {
        // The lock covers only the take. CompleteQuery locks the same mutex, which is not
        // recursive, so calling it inside this scope would deadlock.
        std::lock_guard<std::mutex> lk(s->mu);
        irp = s->pending_query;
        s->pending_query = nullptr;
    }
    if (irp != nullptr) CompleteQuery(*s, irp);
}

// Answers a query for the bus interface either at once or later from query_dpc, as
// AnswerQueryInterfacePending has chosen. Queries for other interfaces are completed unchanged and
// are not counted.
NTSTATUS QueryInterfaceDispatch(BusChild::State& s, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
    // Not ours: a PDO leaves the status as it found it.
    if (type == nullptr || !(*type == GUID_G7BUS_INTERFACE)) {
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    bool pending;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.query_count++;
        // There is room for one parked IRP. A second query that arrives while one waits is
        // answered at once, even with pending answers switched on.
        pending = s.query_pending && s.pending_query == nullptr;
        if (pending) s.pending_query = irp;
    }
    if (pending) {
        // The IRP is marked before the DPC is queued, because the DPC may complete it at once.
        // After the insert this function must not touch the IRP again.
        IoMarkIrpPending(irp);
        KeInsertQueueDpc(&s.query_dpc, nullptr, nullptr);
        return STATUS_PENDING;
    }
    return CompleteQuery(s, irp);
}

// The firmware's messages for the function, in the order they came: each goes to the
// callback of kind 1 as the bus's DPC finds it registered.
void FirmwareMessageDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* s = static_cast<BusChild::State*>(context);
    // Inserting a DPC that is already queued does nothing, so several messages can share one run.
    // The loop therefore drains the list instead of taking one message.
    for (;;) {
        std::vector<uint8_t> message;
        std::optional<BusEventRegistration> r;
        {
            std::lock_guard<std::mutex> lk(s->mu);
            if (s->firmware_messages.empty()) return;
            message = std::move(s->firmware_messages.front());
            s->firmware_messages.erase(s->firmware_messages.begin());
            // The registration is copied and the call counted under one hold of the lock. The
            // callback then runs without the lock, so it can issue bus commands, which take s->mu
            // themselves.
            r = s->events[VbdCallbackDcbMessage];
            if (r) s->event_calls[VbdCallbackDcbMessage]++;
        }
        // With no callback registered the message is dropped, not kept for a later registration.
        if (!r) continue;
        r->fn(VbdCallbackDcbMessage, r->context, message.data());
        std::lock_guard<std::mutex> lk(s->mu);
        s->event_calls[VbdCallbackDcbMessage]--;
    }
}

// The firmware's sink: a message waits for the DPC, which runs on the function's
// machine whichever thread the firmware sent it from.
void QueueFirmwareMessage(BusChild::State& s, const uint8_t* message, size_t length)
{
    // The driver reads a whole message; a shorter one from a test reads as zeros after
    // its end.
    constexpr size_t kMessageRoom = 64;
    // The DPC gets its own copy, so the sender's buffer need not outlive this call. A 20-byte
    // message is followed by 44 zero bytes; one of 100 bytes is cut to 64.
    std::vector<uint8_t> copy(kMessageRoom, 0);
    std::memcpy(copy.data(), message, std::min(length, kMessageRoom));
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.firmware_messages.push_back(std::move(copy));
    }
    // The message is in the list before the DPC is queued, so a run that starts at once finds it.
    // The lock is already released, since that run needs it.
    Machine& machine = s.adapter->machine();
    if (CurrentMachine() == &machine) {
        KeInsertQueueDpc(&s.firmware_message_dpc, nullptr, nullptr);
    } else {
        MachineScope scope(machine);
        KeInsertQueueDpc(&s.firmware_message_dpc, nullptr, nullptr);
    }
}

// The function's PCI configuration space: a type 0 header with the bus's identity.
NTSTATUS ReadConfigDispatch(BusChild::State& s, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto& p = stack->Parameters.ReadWriteConfig;
    // The space is built afresh for each read from the configuration. Bytes not set below, the
    // base address registers among them, read as zero.
    UCHAR space[256] = {};
    auto put16 = [&](ULONG at, USHORT v) { memcpy(space + at, &v, sizeof(v)); };
    put16(0x00, kPciVendorId);
    put16(0x02, static_cast<USHORT>(s.config.pci_device_id));
    put16(0x04, 0x0006);  // memory space and bus master enabled
    space[0x08] = 0x01;   // revision
    // The class code is stored low byte first: interface, subclass, base class. A value of
    // 0x020000 gives 0x00, 0x00 and 0x02 at offsets 0x09 to 0x0b.
    space[0x09] = static_cast<UCHAR>(s.config.pci_class_code);
    space[0x0a] = static_cast<UCHAR>(s.config.pci_class_code >> 8);
    space[0x0b] = static_cast<UCHAR>(s.config.pci_class_code >> 16);
    space[0x0e] = 0x80;  // a multi-function device
    // The subsystem vendor and device ids repeat the main ids.
    put16(0x2c, kPciVendorId);
    put16(0x2e, static_cast<USHORT>(s.config.pci_device_id));
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR copied = 0;
    if (p.WhichSpace != PCI_WHICHSPACE_CONFIG || p.Buffer == nullptr || p.Offset >= sizeof(space)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        // A read that runs past the end is shortened and still succeeds: offset 250 with length 16
        // copies 6 bytes and reports 6. The check above keeps the offset below 256, so the
        // subtraction cannot wrap.
        copied = p.Length < sizeof(space) - p.Offset ? p.Length : sizeof(space) - p.Offset;
        memcpy(p.Buffer, space + p.Offset, copied);
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = copied;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Holds a raised IRQL around a driver callback for the Fire methods. It only raises: a request at
// or below the current level changes nothing, and the destructor then lowers nothing.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL irql)
    {
        old_ = KeGetCurrentIrql();
        raised_ = irql > old_;
        if (raised_) KeRaiseIrql(irql, &old_);
    }
    ~IrqlScope()
    {
        if (raised_) KeLowerIrql(old_);
    }

private:
    KIRQL old_;
    bool raised_;
};

}  // namespace

// ---------------------------------------------------------------------------

ULONG64 BusCommand::Handle() const { return U64(0); }

// Reads from the copy taken when the command arrived, at a byte offset that need not be aligned. A
// value that does not fit whole reads as zero: in an 8-byte block offset 4 works and offset 5
// gives 0. A command sent with a null block has an empty copy, so it reads as zeros too.
ULONG BusCommand::U32(ULONG offset) const
{
    ULONG v = 0;
    if (offset + sizeof(v) <= block.size()) memcpy(&v, block.data() + offset, sizeof(v));
    return v;
}

USHORT BusCommand::U16(ULONG offset) const
{
    USHORT v = 0;
    if (offset + sizeof(v) <= block.size()) memcpy(&v, block.data() + offset, sizeof(v));
    return v;
}

UCHAR BusCommand::U8(ULONG offset) const { return offset < block.size() ? block[offset] : 0; }

ULONG64 BusCommand::U64(ULONG offset) const
{
    ULONG64 v = 0;
    if (offset + sizeof(v) <= block.size()) memcpy(&v, block.data() + offset, sizeof(v));
    return v;
}

// The address is the one the driver passed at the time. What it points to was not copied, so the
// reader must know that memory is still alive.
const void* BusCommand::Ptr(ULONG offset) const { return reinterpret_cast<const void*>(U64(offset)); }

// ---------------------------------------------------------------------------

int BusChild::State::Command(ULONG code, PVOID block, const void* caller)
{
    // Takes a command from record to answer: the block is copied, the record is stored, overrides
    // are looked up under the lock, the answer is made without it and the result is written back.
    // The copy is made first, so the record shows the block as the driver sent it, before an
    // answer changes it.
    BusCommand rec{code, {}, 0};
    if (block != nullptr) {
        // The four resource commands pass a VbdChildRecord, the others a VbdCmdBlock. The copy
        // reads the whole structure whichever fields the command uses, so the driver's block must
        // be full size.
        const bool record = code == G7_ALLOC_CHILD_RESOURCES || code == G7_FREE_CHILD_RESOURCES ||
                            code == G7_ALLOC_VM_RESOURCE || code == G7_FREE_VM_RESOURCE;
        size_t size = record ? sizeof(VbdChildRecord) : sizeof(VbdCmdBlock);
        rec.block.assign(static_cast<const uint8_t*>(block), static_cast<const uint8_t*>(block) + size);
    }
    // The handler is copied out, so replacing or removing it while it runs does not destroy the
    // function being executed.
    CommandHandler handler;
    std::optional<int> injected;
    size_t index;
    {
        std::lock_guard<std::mutex> lk(mu);
        index = commands.size();
        commands.push_back(std::move(rec));
        auto inj = injections.find(code);
        if (inj != injections.end()) {
            // With skip 2 and count 1, the first two commands pass and take skip to 0, the third
            // fails and takes count to 0, and the entry is erased. A count of 0 never reaches the
            // erase, so that injection keeps failing commands.
            if (inj->second.skip > 0) {
                inj->second.skip--;
            } else {
                injected = inj->second.result;
                if (inj->second.count > 0 && --inj->second.count == 0) injections.erase(inj);
            }
        }
        auto h = handlers.find(code);
        if (h != handlers.end()) handler = h->second;
    }
    // The order below is a precedence: injected result, general fault, resource shortage, null
    // block, handler, default answer. A handler therefore never sees a null block. Handlers and
    // default answers run without the lock, so a handler may call the child's own methods.
    int result;
    int swept = 0;
    // Filled by the mailbox's failure check; its low bit picks the failure. An odd value gives a
    // timeout, an even one a refusal for want of memory.
    uint64_t how = 0;
    if (injected)
        result = *injected;
    else if (ShouldFailKind(FaultKind::BusCommand, nullptr, &swept))
        result = swept;
    else if (TakesResources(code) && LowResourceFails(LowResource::BusCommand, caller))
        result = kBusENOMEM;
    // A mailbox command whose answer never came times out; one the firmware had no room
    // for is refused.
    else if (code == G7_FW_MAILBOX && LowResourceFails(LowResource::FirmwareCommand, caller, &how))
        result = (how & 1) != 0 ? kBusETIMEDOUT : kBusENOMEM;
    else if (block == nullptr)
        result = kBusEINVAL;
    else if (handler)
        result = handler(*owner, code, block);
    else
        result = BusDefaultAnswer(*this, code, block);
    std::lock_guard<std::mutex> lk(mu);
    commands[index].result = result;
    return result;
}

// Builds the child in dependency order: slot and DPCs, the PDO, the finished adapter
// configuration, the adapter made from it, then the sinks and interrupt lines that need the
// adapter. Callbacks keep a raw State pointer, which stays valid because State is a separate heap
// object that lives until the destructor has run.
BusChild::BusChild(BusChildConfig config) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.owner = this;
    s.config = std::move(config);
    // An atomic copy of the configured link state, so PortLinkUp can read it without the lock.
    s.port_link_up.store(s.config.link_up);
    // Zero asks for the processor count of the machine the child is made on.
    if (s.config.processor_count == 0) {
        Machine* m = CurrentMachine();
        if (m == nullptr) BugCheck(kPlatformMisuse, "a g7bus child made outside a machine");
        s.config.processor_count = static_cast<ULONG>(m->processor_count());
    }
    s.slot = TakeSlot(&s);
    // The slot keeps handles of live children distinct: slot 0 gives 0xB050000000000100 and slot 1
    // gives 0xB050000000000200.
    s.handle = 0xB0500000'00000000ULL | (static_cast<ULONG64>(s.slot + 1) << 8);
    KeInitializeDpc(&s.query_dpc, PendingQueryDpc, &s);
    KeInitializeDpc(&s.firmware_message_dpc, FirmwareMessageDpc, &s);
    // One bus driver enumerates every adapter function of the machine, so all its PDOs
    // share its driver object (the function driver's per-bus rows are keyed by it).
    s.device = std::make_unique<PlatformDevice>(std::string_view{}, FILE_DEVICE_BUS_EXTENDER, "\\Driver\\g7bus");
    State* self = &s;
    s.device->OnPnp(IRP_MN_QUERY_INTERFACE,
                    [self](PDEVICE_OBJECT, PIRP irp) { return QueryInterfaceDispatch(*self, irp); });
    s.device->OnPnp(IRP_MN_READ_CONFIG, [self](PDEVICE_OBJECT, PIRP irp) { return ReadConfigDispatch(*self, irp); });

    // The device behind the child, with what the bus was told about it.
    SimAdapterConfig& a = s.config.adapter;
    // The child's chip, function number and MAC address replace whatever the adapter configuration
    // carried, so bus and adapter agree on them.
    a.chip = s.config.chip;
    a.pf_number = s.config.pf_number;
    memcpy(a.mac_address, s.config.mac_address, sizeof(a.mac_address));
    // Gives each function of one base address its own MAC: a last byte of 0x10 becomes 0x13 for
    // function 3. The sum is cut to a byte with no carry, so 0xFE becomes 0x01.
    a.mac_address[5] = static_cast<UCHAR>(a.mac_address[5] + s.config.pf_number);
    // A size set for the child wins and zero keeps the adapter's. The outcome is then copied back,
    // so config() reports the sizes in use either way.
    if (s.config.register_window_size != 0) a.register_window_size = s.config.register_window_size;
    if (s.config.doorbell_window_size != 0) a.doorbell_window_size = s.config.doorbell_window_size;
    s.config.register_window_size = a.register_window_size;
    s.config.doorbell_window_size = a.doorbell_window_size;
    // The RDMA engine serves the ranges the bus hands the function (command 52); a
    // configuration without any keeps the engine's own.
    static_assert(sizeof(a.rdma_ranges) == sizeof(s.config.resource_ranges));
    // One nonzero word is enough to take the whole table, including its zero words. Only an
    // all-zero table leaves the adapter's ranges in place.
    for (ULONG word : s.config.resource_ranges) {
        if (word == 0) continue;
        memcpy(&a.rdma_ranges, s.config.resource_ranges, sizeof(a.rdma_ranges));
        break;
    }
    // The adapter's words of the identity block are the adapter's own, whatever block the
    // configuration brought: its free-list doorbell mask, its filter tuple configuration,
    // the running firmware's version (the one the adapter information carries) and the
    // offload engine's set-up that the firmware made.
    if (s.config.identity_block.size() < VBD_IDENTITY_BLOCK_SIZE)
        s.config.identity_block.resize(VBD_IDENTITY_BLOCK_SIZE, 0);
    static_assert(VBD_IDENTITY_FW_VERSION + sizeof(ULONG) <= VBD_IDENTITY_BLOCK_SIZE);
    // The tables are copied as raw bytes below, so their sizes must match the block's layout of
    // two bytes an entry.
    static_assert(sizeof(a.mtu_table) == 2 * VBD_IDENTITY_TABLE_ENTRIES && sizeof(a.tx_modq) == sizeof(a.mtu_table));
    // Taken after the resize, which may move the block's storage.
    UCHAR* id = s.config.identity_block.data();
    memcpy(id + VBD_IDENTITY_FL_DB_MASK, &a.free_list_doorbell_mask, sizeof(ULONG));
    memcpy(id + VBD_IDENTITY_FILTER_MODE, &a.filter_mode, sizeof(ULONG));
    memcpy(id + VBD_IDENTITY_INGRESS_CONFIG, &a.ingress_config, sizeof(ULONG));
    memcpy(id + VBD_IDENTITY_FW_VERSION, &s.config.firmware_version, sizeof(ULONG));
    memcpy(id + VBD_IDENTITY_MTU_TABLE, a.mtu_table, sizeof(a.mtu_table));
    memcpy(id + VBD_IDENTITY_TX_MODQ, a.tx_modq, sizeof(a.tx_modq));
    id[VBD_IDENTITY_PORT_COUNT] = a.port_count;
    // Widened to a ULONG because the field is four bytes. Copying the bool alone would leave the
    // other three as the configuration brought them.
    const ULONG ofld_conn_mode = a.offload_connection_filter_mode ? 1 : 0;
    memcpy(id + VBD_IDENTITY_OFLD_CONN_MODE, &ofld_conn_mode, sizeof(ULONG));
    // Command 82 answers a function's option ROM when it has one, else the adapter's
    // own information block.
    const ULONG dump_size = s.config.option_rom.empty() ? kAdapterInformationBytes
                                                        : static_cast<ULONG>(s.config.option_rom.size());
    memcpy(id + VBD_IDENTITY_DUMP_SIZE, &dump_size, sizeof(ULONG));
    // Runs before the adapter is made, so it can still affect the configuration. The matching
    // BusConnectVirtualFunction comes last, when the adapter and its interrupt lines exist.
    if (s.config.sriov_pf != nullptr) BusVirtualFunctionChild(s);
    Machine* machine = CurrentMachine();
    if (machine == nullptr) BugCheck(kPlatformMisuse, "a g7bus child made outside a machine");
    s.machine = machine;
    s.adapter = std::make_unique<SimAdapter>(*machine, a);
    State* messages_for = &s;
    s.adapter->SetFirmwareMessageSink(
        [messages_for](const uint8_t* message, size_t length) { QueueFirmwareMessage(*messages_for, message, length); });
    // The sink below passes the event to the driver's callback as a plain int, so the two sets of
    // values have to be equal.
    static_assert(static_cast<int>(SimDoorbellFifoEvent::Full) == VBD_ULD_CONTROL_DB_FULL &&
                  static_cast<int>(SimDoorbellFifoEvent::Empty) == VBD_ULD_CONTROL_DB_EMPTY &&
                  static_cast<int>(SimDoorbellFifoEvent::Dropped) == VBD_ULD_CONTROL_DB_DROPPED);
    // The doorbell FIFO reports from its DPCs; the bus passes each to the function's
    // RDMA control callback (command 68), when one is registered.
    s.adapter->SetDoorbellFifoSink([messages_for](SimDoorbellFifoEvent event) {
        // Same pattern as FireUldControl: copy and count under the lock, call without it, then
        // count down. With nothing registered the event is dropped.
        std::optional<BusUldControlRegistration> r;
        {
            std::lock_guard<std::mutex> lk(messages_for->mu);
            r = messages_for->uld_control;
            if (!r) return;
            messages_for->uld_control_calls++;
        }
        r->fn(r->context, static_cast<int>(event));
        std::lock_guard<std::mutex> lk(messages_for->mu);
        messages_for->uld_control_calls--;
    });
    BusDiagnosticReset(s);
    // NDIS maps the buffers of the child's adapters through the device's own DMA adapter.
    NdisSetDeviceDmaAdapter(s.device->device(), s.adapter->dma_adapter());
    // With no vectors granted, neither interrupt lines nor an interrupt device are set up.
    if (s.config.vectors_granted != 0) {
        CreateInterruptLines(s.device->device(), s.config.vectors_granted, s.config.interrupt_irql);
        s.adapter->SetInterruptDevice(s.device->device(), s.config.vectors_granted);
    }
    if (s.config.sriov_pf != nullptr) BusConnectVirtualFunction(s);
}

// Takes the child apart from its sources inwards. The virtual function and the sinks go first so
// that they queue no new work, then the DPCs, then the command slot, and last the adapter and the
// device they all use.
BusChild::~BusChild()
{
    State& s = *state_;
    if (s.config.sriov_pf != nullptr) BusDisconnectVirtualFunction(s);
    s.adapter->SetFirmwareMessageSink(nullptr);
    s.adapter->SetDoorbellFifoSink(nullptr);
    KeRemoveQueueDpc(&s.query_dpc);
    KeRemoveQueueDpc(&s.firmware_message_dpc);
    // KeRemoveQueueDpc only drops a DPC that has not started. The flush waits for one already
    // running, which still uses this State and must end before it is destroyed.
    KeFlushQueuedDpcs();
    // From here a command through this slot's trampoline gets kBusENODEV, and TakeSlot may give
    // the slot to a new child.
    g_children[s.slot].store(nullptr, std::memory_order_release);
    // NDIS must let go of the DMA adapter before the next line destroys the SimAdapter it came
    // from.
    NdisSetDeviceDmaAdapter(s.device->device(), nullptr);
    s.adapter.reset();
    DeleteInterruptLines(s.device->device());
    s.device.reset();
}

const BusChildConfig& BusChild::config() const { return state_->config; }
PDEVICE_OBJECT BusChild::pdo() const { return state_->device->device(); }
VbdCommandEntry BusChild::command_entry() const { return kTrampolines[state_->slot]; }
ULONG64 BusChild::child_handle() const { return state_->handle; }

// The status applies to queries completed from now on, until it is set again. A success status
// hands the decision back to FillInterface.
void BusChild::FailQueryInterface(NTSTATUS status)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->query_status = status;
}

// Switching this off does not release a query already parked; its DPC still completes it.
void BusChild::AnswerQueryInterfacePending(bool pending)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->query_pending = pending;
}

void BusChild::PairWithNetInterface(ULONG if_index)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->paired_if_index = if_index;
}

uint64_t BusChild::QueryInterfaceCount() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->query_count;
}

// Returns a copy, so later commands do not change it. A command still being answered appears with
// result 0, since its result is written at the end.
std::vector<BusCommand> BusChild::Commands() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->commands;
}

std::vector<ULONG> BusChild::CommandCodes() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    std::vector<ULONG> codes;
    for (const auto& c : state_->commands) codes.push_back(c.code);
    return codes;
}

// Counts attempts, not successes: a command is recorded before its outcome is known, so refused
// ones are included.
size_t BusChild::CommandCount(ULONG code) const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    size_t n = 0;
    for (const auto& c : state_->commands) n += c.code == code;
    return n;
}

void BusChild::ClearCommands()
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->commands.clear();
}

// An empty handler removes the override, and the command goes back to the bus's default answer.
void BusChild::SetCommandHandler(ULONG code, CommandHandler handler)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    if (handler)
        state_->handlers[code] = std::move(handler);
    else
        state_->handlers.erase(code);
}

// The fixed result is an ordinary handler, so injected and simulated failures come before it, and
// a null block still gets kBusEINVAL. It replaces an earlier handler for the same code.
void BusChild::SetCommandResult(ULONG code, int result)
{
    SetCommandHandler(code, [result](BusChild&, ULONG, void*) { return result; });
}

// Replaces an injection still waiting for this code, with its counters. For example, skip 1 and
// count 2 lets the first command pass, fails the second and third, and lets the fourth pass.
void BusChild::InjectCommandFailure(ULONG code, int result, uint64_t skip, uint64_t count)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->injections[code] = State::Injection{result, skip, count};
}

// Lets a handler fall back on the normal answer. It goes straight there, so nothing is recorded
// and no injected or simulated failure applies.
int BusChild::DefaultAnswer(ULONG code, void* block) { return BusDefaultAnswer(*state_, code, block); }

bool BusChild::attached() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->record != nullptr;
}

VbdChildRecord* BusChild::attached_record() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->record;
}

PUCHAR BusChild::register_window() const { return state_->adapter->register_window(); }
PUCHAR BusChild::doorbell_window() const { return state_->adapter->doorbell_window(); }
SimAdapter& BusChild::adapter() const { return *state_->adapter; }
tid_tables* BusChild::tids() const { return &state_->tids; }

std::vector<ULONG> BusChild::AtidsInUse() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return {state_->atids.begin(), state_->atids.end()};
}

std::vector<USHORT> BusChild::AllocatedVis() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    std::vector<USHORT> vis;
    for (const auto& [vi, state] : state_->vis) vis.push_back(vi);
    return vis;
}

bool BusChild::ViEnabled(USHORT vi) const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    auto it = state_->vis.find(vi);
    return it != state_->vis.end() && it->second.enabled;
}

size_t BusChild::MacEntriesInUse() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->mac_entries.size();
}

std::optional<BusDcbConfig> BusChild::DcbConfig() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->dcb_config;
}

size_t BusChild::VmResourcesInUse() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->vm_resources.size();
}

ULONG BusChild::QueueVectorsHandedOut() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->vectors_handed_out;
}

bool BusChild::MirrorSlotEnabled(ULONG slot) const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    // The range check comes first, so a slot outside the table reads as disabled and is never used
    // as an index.
    return slot < VBD_MIRROR_SLOTS && state_->mirrors[slot].enabled;
}

std::vector<uint8_t> BusChild::MirrorSlotConfig(ULONG slot) const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    if (slot >= VBD_MIRROR_SLOTS) return {};
    return {state_->mirrors[slot].config.begin(), state_->mirrors[slot].config.end()};
}

std::array<USHORT, 3> BusChild::PauseSettings() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    // The order is transmit, receive, autonegotiation.
    return {state_->pause_tx, state_->pause_rx, state_->pause_autoneg};
}

std::vector<uint8_t> BusChild::LinkConfigSet() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return {state_->link_config_set.begin(), state_->link_config_set.end()};
}

std::vector<BusLogLine> BusChild::LogLines() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->log;
}

void BusChild::ClearLog()
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->log.clear();
}

std::optional<BusEventRegistration> BusChild::EventCallback(ULONG kind) const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    // An unknown kind and a kind without a callback both come back as nullopt.
    if (kind >= VBD_CALLBACK_KIND_COUNT) return std::nullopt;
    return state_->events[kind];
}

std::optional<BusLinkRegistration> BusChild::LinkCallback() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->link;
}

std::optional<BusDoorbellRegistration> BusChild::DoorbellCallbacks() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->doorbell;
}

std::optional<BusUldControlRegistration> BusChild::UldControlCallback() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->uld_control;
}

// Calls the driver's callback for an event as the bus would. nullopt means there was nothing to
// call; a value, zero included, is what the callback returned. event_calls is raised in the same
// hold of the lock that copies the registration, so a call in progress is visible to code that
// holds the lock.
std::optional<int> BusChild::FireEvent(ULONG kind, PVOID data, KIRQL irql)
{
    State& s = *state_;
    std::optional<BusEventRegistration> r;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (kind >= VBD_CALLBACK_KIND_COUNT || !s.events[kind]) return std::nullopt;
        r = s.events[kind];
        s.event_calls[kind]++;
    }
    int result;
    {
        // The IRQL is raised only after the lock is released and lowered before it is taken again,
        // because a mutex may block and a thread at raised IRQL must not.
        IrqlScope at(irql);
        result = r->fn(kind, r->context, data);
    }
    std::lock_guard<std::mutex> lk(s.mu);
    s.event_calls[kind]--;
    return result;
}

// Passes its arguments to the driver as they are and leaves the port's own state alone.
// SetPortLink is the one that changes the state and then reports it.
std::optional<int> BusChild::FireLink(ULONG speed_mbps, UCHAR link_up, UCHAR pause_bits, KIRQL irql)
{
    State& s = *state_;
    std::optional<BusLinkRegistration> r;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (!s.link) return std::nullopt;
        r = s.link;
        s.link_calls++;
    }
    int result;
    {
        IrqlScope at(irql);
        result = r->fn(r->context, speed_mbps, link_up, pause_bits);
    }
    std::lock_guard<std::mutex> lk(s.mu);
    s.link_calls--;
    return result;
}

// Changes the port first and tells the driver second, so a callback that asks the bus about the
// link already finds the new state. The pause bits are split into separate flags: with only the
// transmit bit set, pause_tx becomes 1 and pause_rx 0, while the autonegotiation setting stays as
// it was.
std::optional<int> BusChild::SetPortLink(bool link_up, ULONG speed_mbps, UCHAR pause_bits, bool report, KIRQL irql)
{
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        state_->config.link_up = link_up;
        state_->port_link_up.store(link_up);
        state_->config.link_speed_mbps = speed_mbps;
        state_->config.pause_bits = pause_bits;
        // Command 118 reads back the pause the port now runs.
        state_->pause_tx = (pause_bits & VBD_PAUSE_BIT_TX) != 0 ? 1 : 0;
        state_->pause_rx = (pause_bits & VBD_PAUSE_BIT_RX) != 0 ? 1 : 0;
    }
    // A silent change returns nullopt, the same answer FireLink gives when no link callback is
    // registered.
    if (!report) return std::nullopt;
    // A link that is down is reported with speed 0, though the configuration keeps the speed
    // given: down at 10000 stores 10000 and reports 0. The lock must be free by now, since
    // FireLink takes it.
    return FireLink(link_up ? speed_mbps : 0, link_up ? 1 : 0, pause_bits, irql);
}

bool BusChild::PortLinkUp() const { return state_->port_link_up.load(); }

bool BusChild::FireDoorbell(DoorbellEvent event, KIRQL irql)
{
    State& s = *state_;
    VbdDoorbellCallback fn = nullptr;
    PVOID context = nullptr;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (!s.doorbell) return false;
        // Anything other than Resume or Hold selects the resync callback.
        fn = event == DoorbellEvent::Resume ? s.doorbell->resume
             : event == DoorbellEvent::Hold ? s.doorbell->hold
                                            : s.doorbell->resync;
        // One registration holds three callbacks and each may be null. A null one counts as not
        // registered: the result is false and doorbell_calls is not raised.
        if (fn == nullptr) return false;
        context = s.doorbell->context;
        s.doorbell_calls++;
    }
    {
        IrqlScope at(irql);
        fn(context);
    }
    std::lock_guard<std::mutex> lk(s.mu);
    s.doorbell_calls--;
    return true;
}

// Takes the same path as the adapter's doorbell FIFO sink, but the caller picks the command and
// the IRQL. The command number goes to the callback unchecked.
std::optional<int> BusChild::FireUldControl(int command, KIRQL irql)
{
    State& s = *state_;
    std::optional<BusUldControlRegistration> r;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (!s.uld_control) return std::nullopt;
        r = s.uld_control;
        s.uld_control_calls++;
    }
    int result;
    {
        IrqlScope at(irql);
        result = r->fn(r->context, command);
    }
    std::lock_guard<std::mutex> lk(s.mu);
    s.uld_control_calls--;
    return result;
}

std::vector<std::string> BusChild::RegisteredAtDetach() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->left_at_detach;
}

}  // namespace g7
