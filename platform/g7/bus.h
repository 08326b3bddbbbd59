// The g7bus stand-in: the bus driver that owns an adapter and serves its function
// drivers through the g7bus interface (include/g7bus.h). One BusChild is one function
// of an adapter as the bus enumerates it: a PDO that answers IRP_MN_QUERY_INTERFACE
// for the interface, and behind the interface's command entry a record of every
// command, an answer per command that a test can replace, and the callbacks the
// driver registered, which a test can fire.
//
// Create and destroy a BusChild on a thread of its machine (it owns a device object).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "g7bus.h"
#include "wdm.h"

namespace g7 {

enum class ChipGeneration { G7, G8, G9 };

// What the bus grants a function and tells it about the adapter. Start from
// DefaultBusChildConfig(chip) and change what a test needs.
struct BusChildConfig {
    ChipGeneration chip = ChipGeneration::G9;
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
    USHORT numa_node = 0;
    ULONG processor_count = 0;  // 0: the machine's processor count
    ULONG processor_divisor = 1;
    ULONG chip_identity = 0;  // record +0xd0: generation code in bits 4-7 of the low byte
    ULONG shared_resource_slot = 0;
    bool ptp_capable = false;
    ULONG register_window_size = 0;
    ULONG doorbell_window_size = 0;
    // The identity block that command 51 copies out (selector 2: the whole block;
    // selector 1: its first kIdentityRecordSize bytes).
    std::vector<uint8_t> identity_block;
};

// The identity record a virtual function or storage function asks for (selector 1).
constexpr ULONG kIdentityRecordSize = 93;

BusChildConfig DefaultBusChildConfig(ChipGeneration chip);
const char* ChipGenerationName(ChipGeneration chip);

// One command as the bus received it.
struct BusCommand {
    ULONG code;
    std::vector<uint8_t> block;  // a copy of the block as sent (the child record for 0 and 1)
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

    // --- Attachment.
    bool attached() const;
    // The record the driver attached with (valid while attached).
    VbdChildRecord* attached_record() const;
    PUCHAR register_window() const;
    PUCHAR doorbell_window() const;

    // --- The bus log (command 80).
    std::vector<BusLogLine> LogLines() const;
    void ClearLog();

    // --- Registered callbacks (commands 78, 10, 67, 68); dropped at detach.
    std::optional<BusEventRegistration> EventCallback(ULONG kind) const;
    std::optional<BusLinkRegistration> LinkCallback() const;
    std::optional<BusDoorbellRegistration> DoorbellCallbacks() const;
    std::optional<BusUldControlRegistration> UldControlCallback() const;

    // Fire a registered callback at `irql` (as the bus would, from its own context) and
    // return its result; nullopt when nothing is registered for it.
    std::optional<int> FireEvent(ULONG kind, PVOID data, KIRQL irql = PASSIVE_LEVEL);
    std::optional<int> FireLink(ULONG speed_mbps, UCHAR link_up, UCHAR pause_bits, KIRQL irql = PASSIVE_LEVEL);
    bool FireDoorbell(DoorbellEvent event, KIRQL irql = DISPATCH_LEVEL);
    std::optional<int> FireUldControl(int command, KIRQL irql = DISPATCH_LEVEL);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace g7
