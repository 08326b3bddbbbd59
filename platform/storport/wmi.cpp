// The SCSI WMI library: ScsiPortWmiDispatchFunction finds the request's GUID in the
// miniport's context and calls the matching callback; ScsiPortWmiPostProcess ends a
// request the miniport kept. The data path is the host's StorportWmiDataPath, and the
// data travels without WNODE headers (g7/storport.h).
//
// A registration request answers a block the WMI client reads back: {u32 GUID count,
// then per GUID {GUID, u32 instance count, u32 flags}}, then the MOF resource name as
// UTF-16 with its terminator (none: an empty name). A MOF resource name must be one
// the registering image carries (g7::ImageResource); otherwise the request fails with
// SRB_STATUS_ERROR.
#include <cstring>

#include "g7/image.h"
#include "g7/registry.h"
#include "host.h"

namespace g7 {

namespace {

constexpr ULONG kRequestMagic = 0x574D4952;  // "RIMW"
constexpr ULONG kInstanceLengths = 8;

// The library's state of a request, in the context's reserved bytes.
struct LibraryState {
    // Set by ScsiPortWmiDispatchFunction and checked by ScsiPortWmiPostProcess before the rest of
    // the state is relied on.
    ULONG magic;
    ULONG guid_index;
    // Zero from the start of a dispatch until End sets it. It tells a request still waiting for
    // its result from one whose status and size are final.
    UCHAR ended;
    UCHAR reserved[3];
    // Handed to the query callback as its length array. It lives in the context rather than on the
    // stack, so the pointer still holds if the miniport keeps the request and fills it in later.
    ULONG instance_lengths[kInstanceLengths];
};
// The state is laid over Reserved, so it must fit there. Raising kInstanceLengths adds four bytes
// per entry to the present 44 and can stop the build here.
static_assert(sizeof(LibraryState) <= sizeof(SCSIWMI_REQUEST_CONTEXT::Reserved));

LibraryState* StateOf(PSCSIWMI_REQUEST_CONTEXT context)
{
    return reinterpret_cast<LibraryState*>(context->Reserved);
}

// Makes the result final. The meaning of size depends on status: bytes used on success, bytes
// needed on SRB_STATUS_DATA_OVERRUN.
void End(PSCSIWMI_REQUEST_CONTEXT context, UCHAR status, ULONG size)
{
    context->ReturnStatus = status;
    context->ReturnSize = size;
    StateOf(context)->ended = 1;
}

// Returns TRUE if the callback kept the request, in which case nothing is written to the buffer
// here. Otherwise the request has been ended through End and the result is FALSE.
BOOLEAN Registration(PSCSI_WMILIB_CONTEXT lib, PVOID device, PSCSIWMI_REQUEST_CONTEXT context, ULONG size,
                     PUCHAR buffer)
{
    PWCHAR mof = nullptr;
    // Without this callback mof stays null, and the GUIDs are still reported, with an empty name.
    if (lib->QueryWmiRegInfo != nullptr && !lib->QueryWmiRegInfo(device, context, &mof)) return TRUE;
    size_t mof_chars = 0;
    if (mof != nullptr)
        while (mof[mof_chars] != 0) mof_chars++;
    // WMI reads the classes from the named resource of the image that registered: a
    // name the image does not carry registers nothing.
    if (mof_chars != 0 &&
        !ImageResource(reinterpret_cast<const void*>(lib->QueryWmiRegInfo),
                       Utf16ToUtf8(std::u16string_view(mof, mof_chars)))) {
        End(context, SRB_STATUS_ERROR, 0);
        return FALSE;
    }
    ULONG entry = sizeof(GUID) + 2 * sizeof(ULONG);
    // Two GUIDs and a three-character name need 4 + 2 * 24 + (3 + 1) * 2 = 60 bytes.
    ULONG needed = sizeof(ULONG) + lib->GuidCount * entry + static_cast<ULONG>((mof_chars + 1) * sizeof(WCHAR));
    // The size is checked before the first write, so a short buffer is left untouched and the
    // caller learns the size to come back with.
    if (size < needed) {
        End(context, SRB_STATUS_DATA_OVERRUN, needed);
        return FALSE;
    }
    PUCHAR at = buffer;
    memcpy(at, &lib->GuidCount, sizeof(ULONG));
    at += sizeof(ULONG);
    for (ULONG i = 0; i < lib->GuidCount; i++) {
        const SCSIWMIGUIDREGINFO& g = lib->GuidList[i];
        memcpy(at, g.Guid, sizeof(GUID));
        memcpy(at + sizeof(GUID), &g.InstanceCount, sizeof(ULONG));
        memcpy(at + sizeof(GUID) + sizeof(ULONG), &g.Flags, sizeof(ULONG));
        at += entry;
    }
    WCHAR nul = 0;
    if (mof_chars != 0) memcpy(at, mof, mof_chars * sizeof(WCHAR));
    // The terminator is written apart from the name, so an empty name still yields one zero WCHAR
    // at the end of the block.
    memcpy(at + mof_chars * sizeof(WCHAR), &nul, sizeof(nul));
    End(context, SRB_STATUS_SUCCESS, needed);
    return FALSE;
}

}  // namespace

}  // namespace g7

using namespace g7;

// Returns TRUE while the miniport keeps the request, to be ended by ScsiPortWmiPostProcess, and
// FALSE once status and size in the context are final.
BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT WmiLibInfo, UCHAR MinorFunction, PVOID DeviceContext,
                                    PSCSIWMI_REQUEST_CONTEXT RequestContext, PVOID DataPath, ULONG BufferSize,
                                    PVOID Buffer)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "ScsiPortWmiDispatchFunction");
    if (WmiLibInfo == nullptr || RequestContext == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "ScsiPortWmiDispatchFunction without its context");
    PSCSIWMI_REQUEST_CONTEXT c = RequestContext;
    c->BufferSize = BufferSize;
    c->Buffer = static_cast<PUCHAR>(Buffer);
    c->MinorFunction = MinorFunction;
    c->ReturnStatus = SRB_STATUS_PENDING;
    c->ReturnSize = 0;
    // Must come before the magic is stored, since it clears the same bytes. It also drops the
    // ended mark of an earlier request when a context is used again.
    memset(c->Reserved, 0, sizeof(c->Reserved));
    LibraryState* state = StateOf(c);
    state->magic = kRequestMagic;
    auto* buffer = static_cast<PUCHAR>(Buffer);

    // Registration concerns the whole GUID list, so it branches off before DataPath is looked at.
    if (MinorFunction == IRP_MN_REGINFO) return Registration(WmiLibInfo, DeviceContext, c, BufferSize, buffer);

    const auto* path = static_cast<const StorportWmiDataPath*>(DataPath);
    // GuidCount serves as "not found". A null path leaves it in place too, so past the check below
    // path is known to be non-null.
    ULONG index = WmiLibInfo->GuidCount;
    if (path != nullptr)
        for (ULONG i = 0; i < WmiLibInfo->GuidCount; i++)
            if (memcmp(WmiLibInfo->GuidList[i].Guid, &path->guid, sizeof(GUID)) == 0) {
                // If the list holds a GUID twice, the first entry wins.
                index = i;
                break;
            }
    if (index == WmiLibInfo->GuidCount) {
        End(c, SRB_STATUS_ERROR, 0);
        return FALSE;
    }
    const SCSIWMIGUIDREGINFO& guid = WmiLibInfo->GuidList[index];
    state->guid_index = index;
    ULONG instances = guid.InstanceCount;
    // Input lies in the same buffer as output, so it may not exceed BufferSize. With four
    // instances, index 3 passes and 4 is refused; counts of 0 and 0xFFFFFFFF skip the index check.
    if (path->input_size > BufferSize || (instances != 0xFFFFFFFF && path->instance_index >= instances && instances != 0)) {
        End(c, SRB_STATUS_INVALID_REQUEST, 0);
        return FALSE;
    }

    BOOLEAN left_to_library;
    switch (MinorFunction) {
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
        if (WmiLibInfo->QueryWmiDataBlock == nullptr) {
            End(c, SRB_STATUS_INVALID_REQUEST, 0);
            return FALSE;
        }
        bool all = MinorFunction == IRP_MN_QUERY_ALL_DATA;
        // The count never exceeds the length array: 3 instances give 3, while 20 or 0xFFFFFFFF
        // give 8.
        ULONG count = all ? (instances < kInstanceLengths ? instances : kInstanceLengths) : 1;
        left_to_library = WmiLibInfo->QueryWmiDataBlock(DeviceContext, c, index, all ? 0 : path->instance_index,
                                                        count, state->instance_lengths, BufferSize, buffer);
        break;
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
        if (WmiLibInfo->SetWmiDataBlock == nullptr) {
            End(c, SRB_STATUS_INVALID_REQUEST, 0);
            return FALSE;
        }
        // The callback gets the input size, not BufferSize; the check above has already bounded
        // it.
        left_to_library = WmiLibInfo->SetWmiDataBlock(DeviceContext, c, index, path->instance_index,
                                                      path->input_size, buffer);
        break;
    case IRP_MN_CHANGE_SINGLE_ITEM:
        if (WmiLibInfo->SetWmiDataItem == nullptr) {
            End(c, SRB_STATUS_INVALID_REQUEST, 0);
            return FALSE;
        }
        left_to_library = WmiLibInfo->SetWmiDataItem(DeviceContext, c, index, path->instance_index,
                                                     path->item_or_method_id, path->input_size, buffer);
        break;
    case IRP_MN_EXECUTE_METHOD:
        if (WmiLibInfo->ExecuteWmiMethod == nullptr) {
            End(c, SRB_STATUS_INVALID_REQUEST, 0);
            return FALSE;
        }
        // One buffer serves both ways: input_size bytes come in, and up to BufferSize may go out.
        left_to_library = WmiLibInfo->ExecuteWmiMethod(DeviceContext, c, index, path->instance_index,
                                                       path->item_or_method_id, path->input_size, BufferSize, buffer);
        break;
    case IRP_MN_ENABLE_EVENTS:
    case IRP_MN_DISABLE_EVENTS:
    case IRP_MN_ENABLE_COLLECTION:
    case IRP_MN_DISABLE_COLLECTION: {
        // Unlike the other callbacks, a missing one here counts as success, not as an invalid
        // request.
        if (WmiLibInfo->WmiFunctionControl == nullptr) {
            End(c, SRB_STATUS_SUCCESS, 0);
            return FALSE;
        }
        // Four minor functions fold into two flags: IRP_MN_DISABLE_COLLECTION, for example, gives
        // ScsiWmiDataBlockControl with FALSE.
        bool events = MinorFunction == IRP_MN_ENABLE_EVENTS || MinorFunction == IRP_MN_DISABLE_EVENTS;
        bool enable = MinorFunction == IRP_MN_ENABLE_EVENTS || MinorFunction == IRP_MN_ENABLE_COLLECTION;
        left_to_library = WmiLibInfo->WmiFunctionControl(DeviceContext, c, index,
                                                         events ? ScsiWmiEventControl : ScsiWmiDataBlockControl,
                                                         enable ? TRUE : FALSE);
        break;
    }
    default:
        End(c, SRB_STATUS_INVALID_REQUEST, 0);
        return FALSE;
    }
    // A callback that returns FALSE has kept the request, so the context must stay valid until it
    // is post-processed.
    if (!left_to_library) return TRUE;
    // A callback may have called ScsiPortWmiPostProcess before returning TRUE; its status and size
    // then stand. Otherwise the request succeeds with no data.
    if (!state->ended) End(c, SRB_STATUS_SUCCESS, 0);
    return FALSE;
}

// Works both from inside a callback and after the dispatch has returned TRUE, but once per
// dispatch.
VOID ScsiPortWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT RequestContext, UCHAR SrbStatus, ULONG BufferUsed)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "ScsiPortWmiPostProcess");
    LibraryState* state = StateOf(RequestContext);
    if (state->magic != kRequestMagic)
        BugCheck(kDriverVerifierDetectedViolation,
                 "ScsiPortWmiPostProcess of request context %p, which ScsiPortWmiDispatchFunction never saw",
                 static_cast<void*>(RequestContext));
    if (state->ended)
        BugCheck(kDriverVerifierDetectedViolation, "ScsiPortWmiPostProcess of request context %p, which has ended already",
                 static_cast<void*>(RequestContext));
    // Data that does not fit is reported with the size it needs; a success that claims
    // more than the buffer is the miniport's overrun.
    if (SrbStatus == SRB_STATUS_SUCCESS && BufferUsed > RequestContext->BufferSize)
        BugCheck(kDriverVerifierDetectedViolation, "ScsiPortWmiPostProcess: %u bytes used of a %u-byte buffer",
                 BufferUsed, RequestContext->BufferSize);
    // With a 64-byte buffer, success with 64 bytes gets here and 65 does not, while
    // SRB_STATUS_DATA_OVERRUN may carry 200.
    End(RequestContext, SrbStatus, BufferUsed);
}
