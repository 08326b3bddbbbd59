// The NDIS miniport host of a simulated machine, for tests, g7sim and the platform's
// PnP side: per-machine NDIS settings, what a registered miniport driver gave NDIS,
// and the adapters NDIS creates for it.
//
// Adapters. AddDevice plays the PnP manager and NDIS when a device of the driver's
// class appears: NDIS creates the adapter's functional device object (FDO) on the
// miniport's driver object, attaches it over the given physical device object, binds
// the adapter to its driver key and calls MiniportAddDevice. The driver key is
//   \Registry\Machine\System\CurrentControlSet\Control\Class\{4d36e972-e325-11ce-bfc1-08002be10318}\NNNN
// with NNNN the adapter's class instance ("0000", "0001", ...): AddDevice takes the
// instance a test names, or the lowest one no live adapter of the machine uses, and
// creates the key when missing (values already there stay). A test fills the key with
// the g7 registry calls (NdisClassKeyPath or NdisAdapterKeyPath give the path) before
// or after AddDevice.
// The adapter record is the miniport adapter handle the driver sees; the calls below
// drive InitializeEx, pause, restart, reset, PnP events, shutdown and halt on it.
//
// Fault points (g7::InjectFault), besides every kernel call NDIS makes underneath:
//   "NdisMRegisterMiniportDriver", "NdisSetOptionalHandlers", "NdisGetRoutineAddress"
//   (the routine is then not found), "NdisMSetMiniportAttributes" (any kind) and
//   "NdisMSetMiniportAttributes:0xNN" (one kind, by its object type in upper-case hex,
//   e.g. "NdisMSetMiniportAttributes:0xA4"), "NdisOpenConfigurationEx",
//   "NdisReadConfiguration", "NdisWriteConfiguration", "NdisReadNetworkAddress",
//   "NdisGetProcessorInformationEx", "NdisGetProcessorInformation",
//   "NdisGetRssProcessorInformation", "NdisAllocateMemoryWithTagPriority" (as well as
//   "pool" and "pool:TAG"), "NdisAddDevice" (NDIS fails the add before calling the
//   driver), "NdisMRegisterScatterGatherDma", "NdisRegisterDeviceEx",
//   "NdisMNetPnPEvent", "NdisAllocateIoWorkItem" (NULL; also "pool:NIoW"). A failed
//   call returns the rule's status (NDIS_STATUS_RESOURCES unless set).
//
// Verifier findings at the machine's shutdown, besides drivers still registered and
// adapters never removed: a scatter-gather DMA registration still held when the
// adapter was halted or failed its initialisation (NDIS takes it back), a device of
// NdisRegisterDeviceEx still registered when its driver deregistered (NDIS takes it
// and its link down), an NDIS I/O work item allocated on an adapter and not freed by
// its MiniportHaltEx, and an OID request still pending then (g7/ndis_oid.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "g7/machine.h"
#include <ndis.h>

namespace g7 {

// ---------------------------------------------------------------------------
// Per-machine settings (take effect for calls made after them).

// The newest NDIS version the machine's NDIS accepts in a miniport's characteristics
// (default 6.85). Registration with a newer version fails with NDIS_STATUS_BAD_VERSION.
void NdisSetHighestVersion(Machine& machine, UCHAR major, UCHAR minor);
// An NDIS that accepts no miniport at all: every registration fails with
// NDIS_STATUS_BAD_VERSION.
void NdisSetNoVersionAccepted(Machine& machine);

// Makes a routine that NdisGetRoutineAddress knows findable or absent on the machine
// (a name NDIS does not export is a platform misuse). Present by default: every NDIS
// routine this platform implements, NdisMQueueDpcEx and NdisGetRssProcessorInformation.
// Absent by default, as on a system without SR-IOV, PacketDirect or VMQ shared memory
// support: NdisAllocateSharedMemory, NdisFreeSharedMemory, NdisMInvalidateConfigBlock,
// NdisMTriggerPDDrainNotification.
void NdisSetRoutinePresent(Machine& machine, std::string_view name, bool present);

// Whether NDIS accepts PacketDirect attributes (default true); when false their
// registration fails with NDIS_STATUS_NOT_SUPPORTED.
void NdisSetPacketDirectSupported(Machine& machine, bool supported);

// ---------------------------------------------------------------------------
// Registered miniport drivers.

struct NdisDriverInfo {
    NDIS_HANDLE driver_handle = nullptr;   // what NdisMRegisterMiniportDriver handed out
    NDIS_HANDLE driver_context = nullptr;  // the MiniportDriverContext
    // As registered: the bytes beyond the header's size are zero.
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics{};
    std::optional<NDIS_MINIPORT_PNP_CHARACTERISTICS> pnp;
    std::optional<NDIS_NDK_PROVIDER_CHARACTERISTICS> ndk;
    size_t adapters = 0;
};

// The miniport driver registered with this driver object, if any.
std::optional<NdisDriverInfo> NdisRegisteredDriver(Machine& machine, PDRIVER_OBJECT driver);
size_t NdisRegisteredDriverCount(Machine& machine);

// ---------------------------------------------------------------------------
// Adapters.

struct NdisAdapter;  // the miniport adapter block: its address is the adapter handle

// Adds an adapter of the registered miniport driver over `pdo` (see above). `instance`
// is the class instance of its driver key, or -1 for the lowest free one. Returns the
// driver's (or NDIS's) status; on success *adapter is set. On failure nothing is left.
// Call from a thread of the machine at PASSIVE_LEVEL.
NDIS_STATUS NdisAddDevice(Machine& machine, PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, NdisAdapter** adapter,
                          int instance = -1);
// Calls MiniportRemoveDevice, detaches and deletes the FDO and frees the adapter. An
// initialised adapter is first paused (when running and neither surprise-removed nor
// shut down) and halted with NdisHaltDeviceDisabled, as NDIS does on a removal.
void NdisRemoveDevice(NdisAdapter* adapter);

NDIS_HANDLE NdisAdapterHandle(NdisAdapter* adapter);
// What the driver registered with the add-device attributes (NULL when it did not).
NDIS_HANDLE NdisAddDeviceContext(NdisAdapter* adapter);
PDEVICE_OBJECT NdisAdapterFdo(NdisAdapter* adapter);
// The full registry path of the adapter's driver key (UTF-8, "\Registry\Machine\...").
std::string NdisAdapterKeyPath(NdisAdapter* adapter);
// The path an adapter with this class instance uses.
std::string NdisClassKeyPath(int instance);

// The attribute record of one kind (its NDIS object type) that the driver registered
// last and NDIS accepted, as the bytes the header's size covers; nullopt when none.
// Pointers inside point to the driver's memory.
std::optional<std::vector<uint8_t>> NdisAdapterAttributes(NdisAdapter* adapter, UCHAR object_type);

template <typename T>
std::optional<T> NdisAdapterAttributesAs(NdisAdapter* adapter, UCHAR object_type)
{
    auto bytes = NdisAdapterAttributes(adapter, object_type);
    if (!bytes) return std::nullopt;
    T record{};
    memcpy(&record, bytes->data(), bytes->size() < sizeof(T) ? bytes->size() : sizeof(T));
    return record;
}

// ---------------------------------------------------------------------------
// Driving an added adapter as NDIS does. Each call runs the miniport's handler on the
// calling thread (a thread of the machine, PASSIVE_LEVEL) and checks that NDIS may
// call it in the adapter's state; a call NDIS would never make (initialising twice,
// pausing a halted adapter) is a platform misuse and bug-checks.
//
// States: Added -> (initialise) -> Paused -> (restart) -> Running -> (pause) -> Paused;
// halt from Paused (or Running, after a surprise removal or a shutdown) -> Halted,
// which allows a new initialisation or the removal. A failed initialisation goes back
// to Added, with what it registered discarded. After MiniportShutdownEx only the halt
// may follow; after a surprise-removal event no restart. A host call on an adapter
// whose handler is running (from inside it) is a misuse too.
// The initialisation-time attribute kinds are accepted only while MiniportInitializeEx
// runs; an initialisation that succeeds without the registration attributes is a
// driver verifier violation.

struct NdisInitializeOptions {
    // The interface index handed in the parameters; 0 lets the host pick one unique
    // to the machine.
    NET_IFINDEX if_index = 0;
    // Header of the parameter record (a test can make it invalid).
    UCHAR header_type = NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS;
    UCHAR header_revision = NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1;
    USHORT header_size = NDIS_SIZEOF_MINIPORT_INIT_PARAMETERS_REVISION_1;
};

// MiniportInitializeEx; its status. On success the adapter is Paused and its
// adapter context (from the registration attributes) is known.
NDIS_STATUS NdisInitializeAdapter(NdisAdapter* adapter, const NdisInitializeOptions& options = {});
// MiniportPause / MiniportRestart: their status (NDIS_STATUS_PENDING is a misuse here:
// these miniports complete synchronously).
NDIS_STATUS NdisPauseAdapter(NdisAdapter* adapter);
NDIS_STATUS NdisRestartAdapter(NdisAdapter* adapter);
// MiniportHaltEx with the action given.
void NdisHaltAdapter(NdisAdapter* adapter, NDIS_HALT_ACTION action);
// MiniportShutdownEx (the adapter stays as it is; only a halt may follow).
void NdisShutdownAdapter(NdisAdapter* adapter, NDIS_SHUTDOWN_ACTION action);
// MiniportDevicePnPEventNotify with an event and no information buffer.
void NdisDevicePnPEventNotify(NdisAdapter* adapter, NDIS_DEVICE_PNP_EVENT event);
// MiniportCheckForHangEx and MiniportResetEx, as NDIS's hang timer makes them. Without
// the handler: FALSE, and NDIS_STATUS_NOT_SUPPORTED.
BOOLEAN NdisCheckForHang(NdisAdapter* adapter);
NDIS_STATUS NdisResetAdapter(NdisAdapter* adapter, BOOLEAN* addressing_reset = nullptr);

enum class NdisAdapterRunState { Added, Initializing, Paused, Running, Halted };
NdisAdapterRunState NdisAdapterStateOf(NdisAdapter* adapter);
// The MiniportAdapterContext the driver registered (NULL before).
NDIS_HANDLE NdisAdapterContext(NdisAdapter* adapter);

// Status indications the adapter made, oldest first: the code and a copy of the
// buffer. Taking them empties the record.
struct NdisStatusRecord {
    NDIS_STATUS code = 0;
    NDIS_PORT_NUMBER port = 0;
    std::vector<uint8_t> buffer;
    PVOID request_id = nullptr;  // the OID request the indication answers, if any
};
std::vector<NdisStatusRecord> NdisTakeStatusIndications(NdisAdapter* adapter);

// Network PnP events the adapter raised with NdisMNetPnPEvent and NDIS accepted,
// oldest first; taking them empties the record. Fault point "NdisMNetPnPEvent" (the
// call returns the rule's status and nothing is recorded).
struct NdisNetPnPEventRecord {
    UCHAR revision = 0;  // of the notification's header
    NDIS_PORT_NUMBER port = 0;
    NET_PNP_EVENT_CODE event = NetEventSetPower;
    ULONG buffer_length = 0;
    std::vector<uint8_t> buffer;  // a copy of the event buffer
    ULONG switch_id = 0;          // revision 2 only; 0 otherwise
    ULONG vport_id = 0;
};
std::vector<NdisNetPnPEventRecord> NdisTakeNetPnPEvents(NdisAdapter* adapter);

// Sent lists the adapter completed, in completion order, each with its status; taking
// them empties the record. The lists remain the sender's to free.
std::vector<PNET_BUFFER_LIST> NdisTakeSendCompletions(NdisAdapter* adapter);

// Whether the adapter holds a scatter-gather DMA registration, and the devices it
// registered with NdisRegisterDeviceEx that still exist. NdisRegisterDeviceEx takes
// the driver handle, so a device counts for the adapter whose handler (run by the
// calls above) made it, or, when it was made outside them, for the driver's only
// adapter; with several adapters such a device counts for none.
bool NdisAdapterHasScatterGatherDma(NdisAdapter* adapter);
size_t NdisAdapterDeviceCount(NdisAdapter* adapter);

// Live adapters of a machine.
size_t NdisAdapterCount(Machine& machine);
// The live adapter whose FDO sits over `pdo`, or nullptr (for adapters the PnP manager
// added through the driver object's AddDevice routine).
NdisAdapter* NdisFindAdapterByPdo(Machine& machine, PDEVICE_OBJECT pdo);

}  // namespace g7
