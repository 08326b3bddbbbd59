// Internal records of the NDIS miniport host: the per-machine NDIS state, the block
// NDIS keeps for each registered miniport driver, and the adapter block whose address
// is the miniport adapter handle.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../kernel/core.h"
#include "g7/ndis.h"
#include <ndis.h>

namespace g7 {

struct NdisDriverBlock;

constexpr ULONG kNdisDriverMagic = 0x4E445256;   // "NDRV"
constexpr ULONG kNdisAdapterMagic = 0x4E414450;  // "NADP"
constexpr ULONG kNdisConfigMagic = 0x4E434647;   // "NCFG"

// Where an adapter is in its life; the handlers NDIS may call and the attributes it
// accepts depend on it. Initialisation, pause and halt add their states here.
enum class NdisAdapterState {
    Adding,  // inside MiniportAddDevice
    Added,   // AddDevice done, not initialised
    Removing,
};

}  // namespace g7

struct g7::NdisAdapter {
    ULONG magic = kNdisAdapterMagic;
    MachineState* machine = nullptr;
    NdisDriverBlock* driver = nullptr;
    NdisAdapterState state = NdisAdapterState::Adding;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT next = nullptr;
    int instance = 0;
    std::u16string key_path;  // the driver key, a full registry path
    NDIS_HANDLE add_device_context = nullptr;
    NDIS_HANDLE adapter_context = nullptr;  // from the registration attributes
    std::map<UCHAR, std::vector<uint8_t>> attributes;  // guarded by the machine's NDIS lock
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
// The same without the bug check: nullptr when the handle is not one.
NdisAdapter* NdisFindAdapter(NDIS_HANDLE handle);

// True when the header names `type`, a revision of at least 1 and at least the size
// that revision needs. `sizes` lists the size of each known revision from 1; a newer
// revision needs the newest known size.
bool NdisHeaderValid(const NDIS_OBJECT_HEADER& header, UCHAR type, std::initializer_list<USHORT> sizes);

// The routine name as ASCII; false when it is not.
bool NdisAsciiName(PCUNICODE_STRING name, std::string* out);

}  // namespace g7
