// NdisMSetMiniportAttributes: validates each kind of adapter attributes by its header
// (and the capability records NDIS reads through it) and keeps what it accepts.

#include <cstdio>

#include "g7/faults.h"
#include "host.h"

using namespace g7;

namespace {

// Decides whether a miniport's attribute record is acceptable and, if so, stores its bytes with
// the adapter under the record's type. NdisMSetMiniportAttributes checks the caller and the
// adapter's state, then has Validate choose rules by the header's type; small helpers check the
// records reached through pointers. Order matters: the add-device record comes while the adapter
// is being added, the registration record during initialisation, and the remaining kinds after
// that one. The adapter's state and stored records are read and changed under the NDIS lock.
// Copies are shallow, so pointers inside a stored record still lead to the miniport's memory.
bool RssCapabilitiesValid(const NDIS_RECEIVE_SCALE_CAPABILITIES* caps)
{
    return caps == nullptr || NdisHeaderValid(caps->Header, NDIS_OBJECT_TYPE_RSS_CAPABILITIES,
                                              {NDIS_SIZEOF_RECEIVE_SCALE_CAPABILITIES_REVISION_1,
                                               NDIS_SIZEOF_RECEIVE_SCALE_CAPABILITIES_REVISION_2,
                                               NDIS_SIZEOF_RECEIVE_SCALE_CAPABILITIES_REVISION_3});
}

bool PmCapabilitiesValid(const NDIS_PM_CAPABILITIES* caps)
{
    // Null passes and means no such capabilities are given. The sizes are listed by revision, the
    // first entry for revision 1.
    return caps == nullptr || NdisHeaderValid(caps->Header, NDIS_OBJECT_TYPE_DEFAULT,
                                              {NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1,
                                               NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_2});
}

bool OffloadValid(const NDIS_OFFLOAD* offload)
{
    // Unlike the capability records above, this one is required. The repeated entries hold places
    // five and six, so that the revision 7 size stays seventh in the list.
    return offload != nullptr &&
           NdisHeaderValid(offload->Header, NDIS_OBJECT_TYPE_OFFLOAD,
                           {NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_1, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_2,
                            NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_3, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_4,
                            // Revisions 5 and 6 are held to no more than revision 4 asks.
                            NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_4, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_4,
                            NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_7});
}

// The TCP connection offload records are optional, but one given must be well formed.
bool TcpConnectionOffloadValid(const NDIS_TCP_CONNECTION_OFFLOAD* offload)
{
    return offload == nullptr || NdisHeaderValid(offload->Header, NDIS_OBJECT_TYPE_DEFAULT,
                                                 {NDIS_SIZEOF_TCP_CONNECTION_OFFLOAD_REVISION_1});
}

// NDIS_STATUS_SUCCESS when NDIS accepts the record; `*size` is how many bytes it keeps.
NDIS_STATUS Validate(const NDIS_MINIPORT_ADAPTER_ATTRIBUTES& attributes, bool in_add_device, bool registered,
                     bool packet_direct_supported, USHORT* size)
{
    // The attributes are a union whose members all begin with the header, so it can be read
    // through this member whatever the record's kind.
    const NDIS_OBJECT_HEADER& h = attributes.AddDeviceRegistrationAttributes.Header;
    *size = h.Size;
    // The add-device attributes belong to MiniportAddDevice, the others to the
    // adapter's initialisation, which starts with the registration attributes.
    if ((h.Type == NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES) != in_add_device)
        return NDIS_STATUS_INVALID_PARAMETER;
    // These two kinds need no earlier registration and return from inside this switch. Every other
    // type falls through to the registration test after it.
    switch (h.Type) {
    case NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES:
        // The case has already matched the type, so passing h.Type as the expected one leaves the
        // revision and size to be judged.
        if (!NdisHeaderValid(h, h.Type, {NDIS_SIZEOF_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1}))
            return NDIS_STATUS_INVALID_PARAMETER;
        return NDIS_STATUS_SUCCESS;
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
        if (!NdisHeaderValid(h, h.Type,
                             {NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                              NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_2}))
            return NDIS_STATUS_INVALID_PARAMETER;
        // This pointer becomes the context handed to the miniport's later handlers, such as pause
        // and halt.
        if (attributes.RegistrationAttributes.MiniportAdapterContext == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
        return NDIS_STATUS_SUCCESS;
    default:
        break;
    }
    // A failed initialisation or a halt discards the registration record, so each new
    // MiniportInitializeEx must register again before it sets these kinds.
    if (!registered) return NDIS_STATUS_INVALID_PARAMETER;
    switch (h.Type) {
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES: {
        const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES& g = attributes.GeneralAttributes;
        if (!NdisHeaderValid(h, h.Type,
                             {NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
                              NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2}))
            return NDIS_STATUS_INVALID_PARAMETER;
        // The length is bounded by the largest physical address NDIS defines. The RSS capabilities
        // may be null but not malformed.
        if (g.MacAddressLength > NDIS_MAX_PHYS_ADDRESS_LENGTH || !RssCapabilitiesValid(g.RecvScaleCapabilities))
            return NDIS_STATUS_INVALID_PARAMETER;
        // A null list is fine as long as its length is zero; a length with no list behind it is
        // refused.
        if (g.SupportedOidListLength != 0 && g.SupportedOidList == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
        // The field arrived with revision 2. A revision 1 record ends before it, so the revision
        // has to be tested before the pointer is read.
        if (h.Revision >= NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 &&
            !PmCapabilitiesValid(g.PowerManagementCapabilitiesEx))
            return NDIS_STATUS_INVALID_PARAMETER;
        return NDIS_STATUS_SUCCESS;
    }
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES:
        if (!NdisHeaderValid(h, h.Type, {NDIS_SIZEOF_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES_REVISION_1}))
            return NDIS_STATUS_INVALID_PARAMETER;
        // Both the default configuration and the hardware capabilities must be present; only the
        // two TCP connection records may be null.
        if (!OffloadValid(attributes.OffloadAttributes.DefaultOffloadConfiguration) ||
            !OffloadValid(attributes.OffloadAttributes.HardwareOffloadCapabilities) ||
            !TcpConnectionOffloadValid(attributes.OffloadAttributes.DefaultTcpConnectionOffloadConfiguration) ||
            !TcpConnectionOffloadValid(attributes.OffloadAttributes.TcpConnectionOffloadHardwareCapabilities))
            return NDIS_STATUS_INVALID_PARAMETER;
        return NDIS_STATUS_SUCCESS;
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES:
        if (!NdisHeaderValid(h, h.Type,
                             {NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_1,
                              NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_2,
                              NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_3}))
            return NDIS_STATUS_INVALID_PARAMETER;
        return NDIS_STATUS_SUCCESS;
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NDK_ATTRIBUTES: {
        const NDIS_MINIPORT_ADAPTER_NDK_ATTRIBUTES& ndk = attributes.NDKAttributes;
        if (!NdisHeaderValid(h, h.Type, {NDIS_SIZEOF_MINIPORT_ADAPTER_NDK_ATTRIBUTES_REVISION_1}))
            return NDIS_STATUS_INVALID_PARAMETER;
        // The capabilities are required here, and the null test must come first because the header
        // is read through the pointer.
        if (ndk.Capabilities == nullptr ||
            !NdisHeaderValid(ndk.Capabilities->Header, NDIS_OBJECT_TYPE_DEFAULT,
                             {NDIS_SIZEOF_NDK_CAPABILITIES_REVISION_1}))
            return NDIS_STATUS_INVALID_PARAMETER;
        return NDIS_STATUS_SUCCESS;
    }
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_PACKET_DIRECT_ATTRIBUTES:
        if (!NdisHeaderValid(h, h.Type, {NDIS_SIZEOF_MINIPORT_ADAPTER_PACKET_DIRECT_ATTRIBUTES_REVISION_1}))
            return NDIS_STATUS_INVALID_PARAMETER;
        // The header is judged first, so a malformed record gets the invalid-parameter status even
        // on a machine without packet direct. A well-formed one is then refused as not supported
        // and is not stored.
        return packet_direct_supported ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_SUPPORTED;
    default:
        return NDIS_STATUS_INVALID_PARAMETER;
    }
}

}  // namespace

NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE MiniportAdapterHandle,
                                       PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMSetMiniportAttributes");
    // The handle is resolved before the record is looked at, so a wrong handle is dealt with even
    // when the record is null.
    NdisAdapter* a = NdisAdapterFromHandle(MiniportAdapterHandle, "NdisMSetMiniportAttributes");
    if (MiniportAttributes == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    UCHAR type = MiniportAttributes->AddDeviceRegistrationAttributes.Header.Type;
    NTSTATUS injected;
    char point[48];
    // Lets a fault be aimed at one kind of record: type 10 gives the point
    // "NdisMSetMiniportAttributes:0x0A", 31 characters that fit the buffer.
    snprintf(point, sizeof(point), "NdisMSetMiniportAttributes:0x%02X", type);
    // The point for one kind is asked only when the general one does not fail. An injected status
    // returns before the lock is taken, leaving the adapter unchanged.
    if (ShouldFail("NdisMSetMiniportAttributes", &injected) || ShouldFailAlso(point, &injected)) return injected;

    std::lock_guard<std::mutex> lk(NdisLock());
    bool registered = a->attributes.count(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) != 0;
    USHORT size = 0;
    // Every other kind belongs to MiniportInitializeEx.
    if (type != NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES &&
        a->state != NdisAdapterState::Initializing)
        return NDIS_STATUS_INVALID_PARAMETER;
    // The adapter's state decides which family is allowed. An add-device record sent during
    // initialisation gets past the test above but is refused here, because the state is no longer
    // Adding.
    NDIS_STATUS status = Validate(*MiniportAttributes, a->state == NdisAdapterState::Adding, registered,
                                  NdisStateLocked(*a->machine).packet_direct_supported, &size);
    if (status != NDIS_STATUS_SUCCESS) return status;
    const auto* bytes = reinterpret_cast<const uint8_t*>(MiniportAttributes);
    // The header's size is the miniport's own claim and may exceed the union, so no more than the
    // union's size is copied.
    size_t kept = size < sizeof(NDIS_MINIPORT_ADAPTER_ATTRIBUTES) ? size : sizeof(NDIS_MINIPORT_ADAPTER_ATTRIBUTES);
    // A second record of the same type replaces the first.
    a->attributes[type].assign(bytes, bytes + kept);
    // NdisInitializeAdapter passes this context back to the miniport in its parameters. It
    // outlives a halt, so a later initialisation gets it again.
    if (type == NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES)
        a->add_device_context = MiniportAttributes->AddDeviceRegistrationAttributes.MiniportAddDeviceContext;
    // Taken at once, while MiniportInitializeEx is still running, and cleared again when the
    // initialisation fails or the adapter is halted.
    if (type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)
        a->adapter_context = MiniportAttributes->RegistrationAttributes.MiniportAdapterContext;
    return NDIS_STATUS_SUCCESS;
}
