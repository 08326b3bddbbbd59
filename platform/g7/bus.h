// The g7bus stand-in: the bus driver that owns an adapter and serves its function
// drivers through the g7bus interface (include/g7bus.h). One BusChild is one function
// of an adapter as the bus enumerates it: a PDO that answers IRP_MN_QUERY_INTERFACE
// for the interface, and behind the interface's command entry a record of every
// command, an answer per command that a test can replace, and the callbacks the
// driver registered, which a test can fire.
//
// Every child of a machine is a PDO of that machine's one g7bus driver object, as
// every adapter function of a Windows machine is enumerated by the one bus driver.
//
// Create and destroy a BusChild on a thread of its machine (it owns a device object).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7bus.h"
#include "wdm.h"

namespace g7 {

struct NdisAdapter;  // g7/ndis.h
class BusChild;

enum class ChipGeneration { G7, G8, G9 };

// Which function of the adapter a child is: the network function (qvg7ndis) or one of
// the storage functions (qviserx64, qvnvmfx64).
enum class BusFunction { Nic, Iser, Nvmf };

// The PCI vendor id the bus reports in every function's configuration space.
constexpr USHORT kPciVendorId = 0x1FE2;

// Words of the virtual-resource ranges record (command 52).
constexpr ULONG kResourceRangeWords = 13;

// What the bus grants a function and tells it about the adapter. Start from
// DefaultBusChildConfig(chip) and change what a test needs.
struct BusChildConfig {
    ChipGeneration chip = ChipGeneration::G9;
    BusFunction function = BusFunction::Nic;
    ULONG pci_device_id = 0;
    // The six 16-bit ids at record +0x28: adapter number, port index, two further
    // port/channel ids, the channel, the port module type.
    USHORT port_ids[6] = {};
    USHORT ingress_queues_granted = 0;
    UCHAR pf_number = 0;
    USHORT interrupt_forward_queue_id = 0;
    bool own_interrupts = false;  // the driver connects its own interrupts
    USHORT vectors_granted = 0;
    ULONG interrupt_mode = 0;
    ULONG link_speed_mbps = 0;
    ULONG capability_flags = 0;  // VBD_CAP_*
    ULONG vf_count = 0;
    // SR-IOV: the RSS-capable VPorts (record +0xb4), the virtual functions' BAR bases
    // and per-function sizes (+0xd8, +0xf0), the six BAR values command 89 reports, and
    // the 32-bit word of command 28 (a device id in its upper half).
    ULONG rss_vport_count = 0;
    ULONG vf_bar_base[6] = {};
    ULONG vf_bar_size[6] = {};
    ULONG probed_bars[6] = {};
    ULONG vf_device_word = 0;
    USHORT numa_node = 0;
    ULONG processor_count = 0;  // 0: the machine's processor count
    ULONG processor_divisor = 1;
    ULONG chip_identity = 0;  // record +0xd0: generation code in bits 4-7 of the low byte
    ULONG shared_resource_slot = 0;
    bool ptp_capable = false;
    ULONG register_window_size = 0;
    ULONG doorbell_window_size = 0;
    // The identity block that command 51 copies out (selector 2: the whole block;
    // selector 1: its first kIdentityRecordSize bytes). Its free-list doorbell mask
    // (+0xc8) is the adapter's, written in when the child is made.
    std::vector<uint8_t> identity_block;

    // The device behind the child. Its generation, PF number and window sizes are
    // taken from the fields above when the child is made; the rest (holdoff tables,
    // packet shift, status-page size, padding boundary, DMA adapter options) also
    // answers command 70.
    SimAdapterConfig adapter{};
    // The IRQL of the function's interrupt lines (one per granted vector).
    KIRQL interrupt_irql = 7;

    // Virtual interfaces (commands 5, 6, 7): at most max_vis at once; ids count up
    // from first_vi_id and are never 0.
    USHORT first_vi_id = 1;
    ULONG max_vis = 4;
    UCHAR mac_address[6] = {0x02, 0x47, 0x37, 0x00, 0x00, 0x00};  // the last byte gets the PF number added
    USHORT rss_table_size = 64;
    // Exact-match MAC entries (commands 13, 14, 85, 116, 117). Command 13 answers the
    // number of entries it placed (addresses beyond them go to the hash it hands back,
    // or, without a hash output, the list is refused with -28); an address an entry
    // already holds shares that entry, so two VIs given one list get the same indexes.
    // Command 85 takes the VI off each entry, which is free once no VI uses it.
    ULONG mac_entries = 128;
    // VM resources (commands 2 and 3): at most this many at once. Each is the caller's
    // record (kind 2, the function's child handle), which the bus completes with the
    // function's interrupt grant.
    ULONG vm_resources = 64;
    // Command 70: the RSS key slot of the function and the number of slots (0: none).
    ULONG rss_key_slot = 0;
    ULONG rss_key_slots = 16;
    // Command 108: the second VI id (0: none), the two 16-bit and two byte outputs.
    USHORT second_vi_id = 0;
    USHORT port_info_words[2] = {0, 0};
    UCHAR port_info_bytes[2] = {0, 0};
    // Command 63: the link as the adapter reports it; the pause bits (VBD_PAUSE_BIT_*)
    // follow what command 53 sets.
    bool link_up = true;
    UCHAR pause_bits = 0;
    // Command 106: the link configuration record. Command 108's second byte output
    // (port_info_bytes[1]) is the port type these capabilities go with.
    ULONG link_supported = 0;
    ULONG link_supported2 = 0;
    ULONG link_word20 = 0;
    UCHAR link_modes[2] = {0, 0};
    bool link_autoneg = false;
    // Command 38: the firmware and boot versions (bytes 3..0: major, minor, micro,
    // build) of the adapter information record.
    ULONG firmware_version = 0;
    ULONG boot_version = 0;
    // Command 52: the virtual-resource ranges record: start and size of the stag, RQT,
    // PBL, QP id, CQ id and on-chip queue ranges, then the L2T size.
    ULONG resource_ranges[kResourceRangeWords] = {};
    // Command 82: the option ROM information block (the rest of the caller's buffer
    // reads 0).
    std::vector<uint8_t> option_rom;
    // A virtual function's child (made on the guest's machine): the network function's
    // child it was made from with command 87 and its id there. Its commands 96 and 97
    // become OID_SRIOV_READ_VF_CONFIG_BLOCK and OID_SRIOV_WRITE_VF_CONFIG_BLOCK on the
    // host adapter that network function names (SetSriovHost); 113 answers the VLAN
    // command 114 stored there.
    //
    // Its own commands: 92 answers the adapter's packet shift; 93 maps the doorbell page
    // of the queue at +0x0C (ingress when +0x08 is not 0), writing the id in the page
    // (32 bits) and the page's address (64 bits) through the pointers at +0x30 and
    // +0x38; 94 answers the index of the packet-count threshold closest to +0x08; 95
    // writes vf_stats at +0x08 (its block is the handle and the 16 counters, 136
    // bytes); 98 writes firmware_version and boot_version through the pointers at +0x30
    // and +0x38; 112 writes mac_address through the pointer at +0x30. Another child
    // answers them -95.
    BusChild* sriov_pf = nullptr;
    ULONG vf_id = 0;
    ULONG64 vf_stats[16] = {};
    // IRP_MN_READ_CONFIG: the class code (base class, subclass, interface) the function's
    // configuration space reports.
    ULONG pci_class_code = 0x020000;
};

// The identity record a virtual function or storage function asks for (selector 1).
constexpr ULONG kIdentityRecordSize = 93;

BusChildConfig DefaultBusChildConfig(ChipGeneration chip, BusFunction function = BusFunction::Nic);
const char* ChipGenerationName(ChipGeneration chip);

// One command as the bus received it.
struct BusCommand {
    ULONG code;
    std::vector<uint8_t> block;  // a copy of the block as sent (the child or VM resource record for 0-3)
    int result;

    // The block's fields, by offset from the block start.
    ULONG64 Handle() const;
    ULONG U32(ULONG offset) const;
    USHORT U16(ULONG offset) const;
    UCHAR U8(ULONG offset) const;
    ULONG64 U64(ULONG offset) const;
    const void* Ptr(ULONG offset) const;
};

// One line the driver sent to the bus log (command 80).
struct BusLogLine {
    ULONG level;
    PDEVICE_OBJECT device;
    std::string text;
};

// What command 104 (G7_DCB_CONFIG) last told the bus.
struct BusDcbConfig {
    ULONG port = 0;
    ULONG iscsi_priority = 0;
};

struct BusEventRegistration {
    VbdEventCallback fn;
    PVOID context;
};
struct BusLinkRegistration {
    VbdLinkCallback fn;
    PVOID context;
};
struct BusDoorbellRegistration {
    VbdDoorbellCallback resume;
    VbdDoorbellCallback hold;
    VbdDoorbellCallback resync;
    PVOID context;
};
struct BusUldControlRegistration {
    VbdUldControlCallback fn;
    PVOID context;
};

enum class DoorbellEvent { Resume, Hold, Resync };

// errno values the bus answers with.
constexpr int kBusEINVAL = -22;
constexpr int kBusENODEV = -19;
constexpr int kBusEBUSY = -16;
constexpr int kBusENOSPC = -28;
constexpr int kBusENOMEM = -12;
constexpr int kBusETIMEDOUT = -110;
constexpr int kBusEOPNOTSUPP = -95;

class BusChild {
public:
    // Answers one command. `block` is the command's block (the child record for 0 and 1).
    using CommandHandler = std::function<int(BusChild& bus, ULONG code, void* block)>;

    explicit BusChild(BusChildConfig config = DefaultBusChildConfig(ChipGeneration::G9));
    ~BusChild();
    BusChild(const BusChild&) = delete;
    BusChild& operator=(const BusChild&) = delete;

    const BusChildConfig& config() const;
    // The function's PDO: the device a function driver sends the interface query to.
    PDEVICE_OBJECT pdo() const;
    // The command entry this child hands out (distinct per child).
    VbdCommandEntry command_entry() const;
    ULONG64 child_handle() const;

    // --- The interface query.
    // Fails every later query with `status` (STATUS_SUCCESS answers again).
    void FailQueryInterface(NTSTATUS status);
    // Answers later queries asynchronously: STATUS_PENDING now, completion from a DPC.
    void AnswerQueryInterfacePending(bool pending);
    uint64_t QueryInterfaceCount() const;

    // --- Commands.
    std::vector<BusCommand> Commands() const;
    std::vector<ULONG> CommandCodes() const;
    size_t CommandCount(ULONG code) const;
    void ClearCommands();
    // Replaces the answer to `code`; an empty handler restores the bus's own answer.
    void SetCommandHandler(ULONG code, CommandHandler handler);
    // Answers `code` with `result` and nothing else.
    void SetCommandResult(ULONG code, int result);
    // After `skip` more calls, the next `count` calls of `code` (0: all of them) fail
    // with `result` and do nothing.
    void InjectCommandFailure(ULONG code, int result, uint64_t skip = 0, uint64_t count = 1);
    // The bus's own answer, for a test handler that changes only some cases.
    int DefaultAnswer(ULONG code, void* block);

    // --- Pairing (command 111): the network interface of the adapter's network
    // function, as the IP helper of the child's machine knows it (0: none).
    void PairWithNetInterface(ULONG if_index);

    // --- Attachment.
    bool attached() const;
    // The record the driver attached with (valid while attached).
    VbdChildRecord* attached_record() const;
    PUCHAR register_window() const;
    PUCHAR doorbell_window() const;
    // The device behind the child.
    SimAdapter& adapter() const;
    // The connection-id tables command 52 hands out (sized from the adapter's tid space).
    tid_tables* tids() const;
    // Active-open tids handed out by command 47 and not freed by command 48.
    std::vector<ULONG> AtidsInUse() const;
    // VIs allocated now, and whether one was enabled (command 7).
    std::vector<USHORT> AllocatedVis() const;
    bool ViEnabled(USHORT vi) const;
    // Exact-match MAC entries in use.
    size_t MacEntriesInUse() const;
    // VM resources granted now (command 2, not yet given back with command 3).
    size_t VmResourcesInUse() const;
    // Interrupt descriptions handed out by command 100 since the last attach.
    ULONG QueueVectorsHandedOut() const;
    // What command 104 last set (nullopt: never sent).
    std::optional<BusDcbConfig> DcbConfig() const;
    // The port-mirror slots (commands 71 and 72).
    bool MirrorSlotEnabled(ULONG slot) const;
    std::vector<uint8_t> MirrorSlotConfig(ULONG slot) const;
    // The pause settings of command 53: transmit, receive, auto-negotiation.
    std::array<USHORT, 3> PauseSettings() const;
    // The 32 bytes command 107 last took.
    std::vector<uint8_t> LinkConfigSet() const;

    // --- SR-IOV. Command 87 makes the lowest free virtual function below vf_count
    // (-28 when none is free) and writes its id, PCI segment, bus and function (32-bit
    // words) through the pointers at +0x30, +0x38, +0x40 and +0x48; 88 removes the one
    // at +0x08 (-22 when it does not exist); 114 stores the VLAN at +0x10 (16 bits) for
    // the function at +0x0C minus 1.
    // 90 and 91 read and write the 256-byte configuration space of the function at
    // +0x08 (offset +0x0C, length +0x10, data through +0x30); each function's starts
    // with vendor id 0xFFFF, a capability list (power management, MSI-X, PCI Express)
    // whose PCI Express capability's Device Control (+8) starts a function-level reset
    // when bit 15 is written (the bit reads back 0). 89 writes probed_bars through +0x30;
    // 28 answers vf_device_word at +0x10; 101 and 102 take and give back RSS key indexes
    // other than the function's own.
    std::vector<ULONG> VirtualFunctions() const;
    std::vector<uint8_t> VirtualFunctionConfig(ULONG vf_id) const;
    void SetVirtualFunctionConfig(ULONG vf_id, ULONG offset, const std::vector<uint8_t>& bytes);
    ULONG VirtualFunctionResets(ULONG vf_id) const;
    std::vector<ULONG> RssKeyIndexesTaken() const;
    // The VLAN of a virtual function (nullopt: no such function).
    std::optional<USHORT> VirtualFunctionVlan(ULONG vf_id) const;
    // The host adapter whose OIDs take this network function's virtual functions'
    // configuration blocks (nullptr: none; their commands 96 and 97 answer -19).
    void SetSriovHost(NdisAdapter* adapter);
    NdisAdapter* sriov_host() const;
    // A virtual function's child: its device sits behind its network function's port 0
    // (SimAdapter::AttachVirtualFunction, with the child's MAC address and the VLAN
    // command 114 stored): what the device transmits leaves by that port, and what the
    // port switches to it waits until this hands it to the device on the child's
    // machine. Its RDMA CQs are the network function's adapter's: the device's GTS words
    // for them go there (VirtualFunctionCqDoorbell), and their notifications wait here
    // too, to be posted on the device's ingress queue they name. False when nothing
    // waited. The child must go before its network function's; what waits when it goes
    // is dropped.
    bool DeliverToVirtualFunction();
    // Notifications the function's device could not take (its queue stopped or gone).
    uint64_t VirtualFunctionNotificationsLost() const;

    // --- The bus log (command 80).
    std::vector<BusLogLine> LogLines() const;
    void ClearLog();

    // --- Registered callbacks (commands 78, 10, 67, 68); dropped at detach. A function
    // must withdraw them before it detaches, or a real bus goes on calling them:
    // RegisteredAtDetach names each one a detach found still there, across every detach
    // of the child. A withdrawal of an event callback waits for a call of it in progress
    // (FireEvent, a debug dump).
    std::vector<std::string> RegisteredAtDetach() const;
    std::optional<BusEventRegistration> EventCallback(ULONG kind) const;
    std::optional<BusLinkRegistration> LinkCallback() const;
    std::optional<BusDoorbellRegistration> DoorbellCallbacks() const;
    std::optional<BusUldControlRegistration> UldControlCallback() const;

    // The firmware's unsolicited messages (DCB updates) reach the callback of kind 1
    // from a DPC of the function's machine, in the order the firmware sent them; a
    // message while nothing is registered for kind 1 is dropped.
    //
    // Fire a registered callback at `irql` (as the bus would, from its own context) and
    // return its result; nullopt when nothing is registered for it.
    std::optional<int> FireEvent(ULONG kind, PVOID data, KIRQL irql = PASSIVE_LEVEL);
    std::optional<int> FireLink(ULONG speed_mbps, UCHAR link_up, UCHAR pause_bits, KIRQL irql = PASSIVE_LEVEL);
    // The port's link changes as the adapter sees it: command 63 answers the new state
    // from now on, and with `report` the driver's link callback hears of it at `irql`
    // (nullopt when nothing is registered or nothing is reported).
    std::optional<int> SetPortLink(bool link_up, ULONG speed_mbps, UCHAR pause_bits, bool report = true,
                                   KIRQL irql = DISPATCH_LEVEL);
    // The port's link as the adapter sees it; any thread. A wire carries nothing
    // through a port whose link is down.
    bool PortLinkUp() const;
    bool FireDoorbell(DoorbellEvent event, KIRQL irql = DISPATCH_LEVEL);
    std::optional<int> FireUldControl(int command, KIRQL irql = DISPATCH_LEVEL);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace g7
