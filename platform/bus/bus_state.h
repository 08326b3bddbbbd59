// The state of one g7bus child, shared by the bus stand-in's files.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "g7/bus.h"
#include "g7/iomgr.h"

namespace g7 {

struct BusChild::State {
    BusChild* owner = nullptr;
    BusChildConfig config;
    std::unique_ptr<PlatformDevice> device;
    size_t slot = 0;  // of the command entry trampolines
    ULONG64 handle = 0;
    std::unique_ptr<SimAdapter> adapter;
    // The connection-id tables shared with the function (command 52): the record and
    // what it points to, sized from the adapter's tid space and emptied at each attach.
    tid_tables tids{};
    std::vector<PVOID> tid_owners, stid_owners, atid_owners;
    std::vector<ULONG> stid_bitmap, ftid_bitmap;
    std::vector<uint64_t> filter_table;  // 8-byte aligned entries of VBD_FILTER_ENTRY_SIZE
    // Active-open tids the bus handed out (commands 47 and 48).
    std::set<ULONG> atids;

    // The port's link as SetPortLink left it (config.link_up too), read without `mu` by
    // a wire on the transmitting adapter's path.
    std::atomic<bool> port_link_up{true};

    mutable std::mutex mu;
    // The interface query.
    NTSTATUS query_status = STATUS_SUCCESS;
    bool query_pending = false;
    uint64_t query_count = 0;
    KDPC query_dpc;
    PIRP pending_query = nullptr;
    // Commands.
    struct Injection {
        int result;
        uint64_t skip;
        uint64_t count;  // 0: every call
    };
    std::vector<BusCommand> commands;
    std::map<ULONG, CommandHandler> handlers;
    std::map<ULONG, Injection> injections;
    // Attachment and what the driver registered.
    VbdChildRecord* record = nullptr;
    std::optional<BusEventRegistration> events[VBD_CALLBACK_KIND_COUNT];
    // Calls of each kind's callback in progress: a withdrawal waits for them, as the
    // function frees what the callback reads once the withdrawal returns.
    ULONG event_calls[VBD_CALLBACK_KIND_COUNT] = {};
    std::optional<BusLinkRegistration> link;
    std::optional<BusDoorbellRegistration> doorbell;
    std::optional<BusUldControlRegistration> uld_control;
    // The same for the link (command 10), doorbell (67) and upper-layer control (68)
    // callbacks.
    ULONG link_calls = 0;
    ULONG doorbell_calls = 0;
    ULONG uld_control_calls = 0;
    // What the function still had registered each time it detached (RegisteredAtDetach).
    std::vector<std::string> left_at_detach;
    std::vector<BusLogLine> log;
    // Virtual interfaces and exact-match MAC entries.
    struct Vi {
        bool enabled = false;
    };
    std::map<USHORT, Vi> vis;
    USHORT next_vi = 0;
    std::set<ULONG> mac_entries;
    // VM resource records granted (commands 2 and 3), by the caller's record address.
    std::set<const VbdChildRecord*> vm_resources;
    ULONG vectors_handed_out = 0;
    VbdLinkBlock link_block{};  // what command 105 last set
    std::optional<BusDcbConfig> dcb_config;  // what command 104 last set
    // DCB messages of the firmware on their way to the callback of kind 1, which a DPC
    // of the function's machine calls.
    std::vector<std::vector<uint8_t>> firmware_messages;
    KDPC firmware_message_dpc;
    // Pause (commands 53 and 118), link configuration (106, 107) and the port-mirror
    // slots (71, 72): set from the configuration when the child is made.
    USHORT pause_tx = 0;
    USHORT pause_rx = 0;
    USHORT pause_autoneg = 0;
    ULONG link_advertised = 0;
    bool link_autoneg = false;
    std::array<UCHAR, VBD_LINK_CFG_SIZE> link_config_set{};  // what command 107 last took
    struct MirrorSlot {
        std::array<UCHAR, VBD_MIRROR_CONFIG_SIZE> config{};
        bool enabled = false;
    };
    MirrorSlot mirrors[VBD_MIRROR_SLOTS];
    ULONG paired_if_index = 0;
    Machine* machine = nullptr;  // the child's machine (its IP helper answers command 111)
    // SR-IOV (bus_sriov.cpp). A network function: its virtual functions (command 87)
    // with the VLAN command 114 stored for each, and the host's adapter that drives
    // it, where its virtual functions' configuration blocks go.
    std::map<ULONG, USHORT> virtual_functions;
    NdisAdapter* sriov_host = nullptr;
    // Their configuration spaces and function-level resets (commands 90 and 91), and
    // the RSS key indexes handed out (101, 102).
    std::map<ULONG, std::array<UCHAR, 256>> vf_config;
    std::map<ULONG, ULONG> vf_resets;
    std::set<ULONG> rss_keys;
    // A virtual function's child: the frames its network function's adapter switched to
    // it and the notifications of its CQs there, waiting for DeliverToVirtualFunction on
    // this child's machine. Shared with the receiver and notifier the network function's
    // adapter holds, which may outlive the child: a closed inbox takes nothing more.
    struct VfInbox {
        struct Notification {
            ULONG iq, cq, index;
        };
        std::mutex mu;
        bool open = true;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<Notification> notifications;
    };
    uint64_t vf_notifications_lost = 0;  // the function's device could not take them
    std::shared_ptr<VfInbox> vf_inbox;

    // `caller`: the code that sent the command (for the low-resources mode).
    int Command(ULONG code, PVOID block, const void* caller = nullptr);
};

// The bus's own answer to a command (bus_commands.cpp).
int BusDefaultAnswer(BusChild::State& s, ULONG code, void* block);
// The answers of the commands that reach the function's VIs, filters, queues and
// device (bus_device_commands.cpp); false when `code` is none of them.
bool BusDeviceAnswer(BusChild::State& s, ULONG code, void* block, int* result);
// The answers of the control device's diagnostic commands, pause, link configuration
// and port mirroring (bus_diagnostics.cpp); false when `code` is none of them.
bool BusDiagnosticAnswer(BusChild::State& s, ULONG code, void* block, int* result);
// Sets the pause, link configuration and mirror state from the configuration.
void BusDiagnosticReset(BusChild::State& s);
// The answers of the SR-IOV commands: a network function's 87, 88 and 114, a virtual
// function's 96, 97 and 113 (bus_sriov.cpp); false when `code` is none of them.
bool BusSriovAnswer(BusChild::State& s, ULONG code, void* block, int* result);
// A virtual function's child as it is made: its device is a function's view, its
// identity answer carries the queue counts the bus grants it.
void BusVirtualFunctionChild(BusChild::State& s);
// Joins a virtual function's device to its network function's adapter (frames both
// ways), and parts them again.
void BusConnectVirtualFunction(BusChild::State& s);
void BusDisconnectVirtualFunction(BusChild::State& s);
// Command 49 for a queue's context (egress 0, ingress 1): built from the adapter's state
// of it; false for the other context memories. Command 62: a read through the adapter's
// memory windows (bus_hw_context.cpp).
bool BusReadQueueContext(BusChild::State& s, void* block, int* result);
int BusReadMemWindow(BusChild::State& s, void* block);
// Clears what the function held at detach.
void BusDeviceDetached(BusChild::State& s);
// Empties the connection-id tables for a function that attaches.
void BusResetTidTables(BusChild::State& s);

}  // namespace g7
