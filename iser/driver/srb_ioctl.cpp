// The private SRB I/O control interface. The buffer is the caller's: every read of a
// value and every write of an answer is checked against both the header's Length and
// the bytes the SRB actually carries.
#include "driver/srb_ioctl.h"

#include "driver/logical_units.h"
#include "driver/trace.h"
#include "iscsi/node.h"
#include "iscsi/session.h"

namespace {

constexpr ULONG kHeader = sizeof(SRB_IO_CONTROL);
// Characters copied at most, not counting the NUL that _FillOne adds after them.
constexpr ULONG kTargetNameMax = 223;

// The caller holds the node's lock, both for this read and while it follows the `next` links.
iscsi_session* _FirstSession(iscsi_node* node)
{
    return static_cast<iscsi_session*>(node->queues[ISCSI_NODE_QUEUE_SESSIONS].head);
}

// The caller holds the node's lock and has checked that target_id is below ISER_MAX_TARGETS, as it
// indexes targetLocks here.
void _FillOne(iSCSIHBAExtension* extension, iscsi_session* session, QviserSessionInfo* info)
{
    // The record is built on the stack and copied whole to the caller, so clearing it keeps stale
    // stack bytes out of the answer. It also leaves the connection fields zero when there is no
    // leading connection.
    RtlZeroMemory(info, sizeof(*info));
    info->bytesReceived = static_cast<ULONG64>(session->bytes_received);
    info->bytesSent = static_cast<ULONG64>(session->bytes_sent);
    info->pdusReceived = static_cast<ULONG64>(session->pdus_received);
    info->pdusSent = static_cast<ULONG64>(session->pdus_sent);
    info->targetId = session->target_id;
    os_lock(__func__, &extension->targetLocks[session->target_id]);
    if (iscsi_connection* leading = session->leading_connection; leading != NULL) {
        info->connectionId = leading->cid;
        info->sourcePort = leading->source_port;
    }
    info->cmdSN = session->cmd_sn;
    info->expCmdSN = session->exp_cmd_sn;
    info->maxCmdSN = session->max_cmd_sn;
    info->window = session->window;
    info->maxOutstandingR2T = session->max_outstanding_r2t;
    info->firstBurstLength = session->first_burst_length;
    info->maxBurstLength = session->max_burst_length;
    info->tagsOutstanding = session->tags_outstanding;
    info->tagCounter = session->tag_counter;
    // Only the low five option bits are reported: 0x3F would be returned as 0x1F.
    info->options = session->options & 0x1F;
    ULONG i = 0;
    // A name of 223 characters or more ends with i at 223, where the NUL still goes, so longer
    // names are cut.
    for (; i < kTargetNameMax && session->target_name[i] != '\0'; i++) info->targetName[i] = session->target_name[i];
    info->targetName[i] = '\0';
    os_unlock(__func__, &extension->targetLocks[session->target_id]);
}

// Copies bytes because the caller's data need not be aligned. With fewer than four bytes of room
// nothing is read and `value` keeps its old content.
bool _ReadU32(PUCHAR data, ULONG room, ULONG* value)
{
    if (room < sizeof(ULONG)) return false;
    RtlCopyMemory(value, data, sizeof(ULONG));
    return true;
}

bool _WriteU32(PUCHAR data, ULONG room, ULONG value)
{
    if (room < sizeof(ULONG)) return false;
    RtlCopyMemory(data, &value, sizeof(ULONG));
    return true;
}

// Calls `visit` (under the entry's lock) for each LUN of the target's session that has a
// unit, in the session's LUN list, until it answers false. Locks in the order the session
// walks take them: node, session slot, LUN list, entry. False when the id has no session.
template <typename Visit>
bool _WalkLuns(iSCSIHBAExtension* extension, ULONG targetId, Visit visit)
{
    // Checked before the id is used as an index into targetLocks.
    if (targetId >= ISER_MAX_TARGETS) return false;
    iscsi_node* node = extension->defaultInitiator;
    if (node == NULL) return false;
    os_lock(__func__, node->lock);
    os_lock(__func__, &extension->targetLocks[targetId]);
    iscsi_session* session = SessionOfTarget(extension, targetId);
    if (session != NULL) {
        QviserSessionLuns* luns = QviserLunsOf(session);
        os_lock(__func__, &luns->depthListLock);
        for (LuExt* entry = luns->depthList; entry != NULL; entry = entry->next) {
            os_lock(__func__, entry->lock);
            // `visit` runs with four locks held, so it must be short and must not take any of them
            // again.
            const bool more = visit(entry);
            os_unlock(__func__, entry->lock);
            if (!more) break;
        }
        os_unlock(__func__, &luns->depthListLock);
    }
    os_unlock(__func__, &extension->targetLocks[targetId]);
    os_unlock(__func__, node->lock);
    // True means the session exists, even if it has no units or `visit` stopped early. The pointer
    // is only compared here, not followed, as the locks are gone.
    return session != NULL;
}

}  // namespace

ULONG GetNumberOfSessions(iSCSIHBAExtension* extension)
{
    iscsi_node* node = extension->defaultInitiator;
    if (node == NULL) return 0;
    ULONG count = 0;
    os_lock(__func__, node->lock);
    // Uses the same filter as FillSessionInfo, so the count tells how many records that call can
    // yield as long as the sessions do not change in between.
    for (iscsi_session* s = _FirstSession(node); s != NULL; s = s->next)
        if (s->target_id < ISER_MAX_TARGETS) count++;
    os_unlock(__func__, node->lock);
    return count;
}

ULONG FillSessionInfo(iSCSIHBAExtension* extension, PUCHAR output, ULONG length)
{
    iscsi_node* node = extension->defaultInitiator;
    if (node == NULL) return 0;
    ULONG written = 0;
    os_lock(__func__, node->lock);
    for (iscsi_session* s = _FirstSession(node); s != NULL; s = s->next) {
        if (s->target_id >= ISER_MAX_TARGETS) continue;
        // Only whole records are written: room for two and a half yields two. `written` never
        // exceeds `length`, so the subtraction cannot wrap.
        if (length - written < sizeof(QviserSessionInfo)) break;
        QviserSessionInfo info;
        _FillOne(extension, s, &info);
        RtlCopyMemory(output + written, &info, sizeof(info));
        written += sizeof(info);
    }
    os_unlock(__func__, node->lock);
    return written;
}

ULONG GetNumberOfLuns(iSCSIHBAExtension* extension, ULONG targetId)
{
    ULONG count = 0;
    _WalkLuns(extension, targetId, [&](const LuExt*) {
        count++;
        return true;
    });
    return count;
}

// Units that do not fit are left out and the call still succeeds; failure means only that the
// target has no session.
NTSTATUS FillLunInfo(iSCSIHBAExtension* extension, PUCHAR output, ULONG length, ULONG targetId)
{
    ULONG written = 0;
    const bool found = _WalkLuns(extension, targetId, [&](const LuExt* entry) {
        if (length - written < sizeof(QviserLunInfo)) return false;
        const QviserLunInfo info = {1,
                                    {entry->flags, entry->outstanding, entry->ignored, entry->busy, entry->removed,
                                     entry->notSent},
                                    {entry->PathId, entry->TargetId, entry->Lun}};
        RtlCopyMemory(output + written, &info, sizeof(info));
        written += sizeof(info);
        return true;
    });
    return found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Sets SrbStatus on every path but does not complete the SRB, which stays with the caller.
void qviSpPrivateIoctl(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    // The header must be there in full before its fields are read; this also keeps the subtraction
    // for `carried` from wrapping.
    if (srb->DataTransferLength < kHeader || srb->DataBuffer == NULL) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return;
    }
    auto* header = static_cast<PSRB_IO_CONTROL>(srb->DataBuffer);
    // RtlCompareMemory returns the number of matching bytes, so equality means the full length,
    // not zero.
    if (RtlCompareMemory(header->Signature, QVISER_IOCTL_SIGNATURE, QVISER_IOCTL_SIGNATURE_LENGTH) !=
        QVISER_IOCTL_SIGNATURE_LENGTH) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return;
    }
    PUCHAR data = static_cast<PUCHAR>(srb->DataBuffer) + kHeader;
    const ULONG carried = srb->DataTransferLength - kHeader;
    // The smaller of what the header claims and what the SRB carries: a Length of 100 with 40
    // bytes after the header gives 40.
    const ULONG room = header->Length < carried ? header->Length : carried;
    ULONG value = 0;
    bool ok = true;
    switch (header->ControlCode) {
    case QVISER_IOCTL_NOTHING:
    case QVISER_IOCTL_NOTHING_TOO:
        break;
    case QVISER_IOCTL_SESSION_COUNT:
        ok = _WriteU32(data, room, GetNumberOfSessions(extension));
        break;
    case QVISER_IOCTL_SESSION_INFO:
        // Succeeds even when no record fits; the number of bytes written is not passed on.
        FillSessionInfo(extension, data, room);
        break;
    case QVISER_IOCTL_LUN_COUNT:
        // The order matters: the target id is read and range-checked first, then the count
        // overwrites it in the same four bytes.
        ok = _ReadU32(data, room, &value) && value < ISER_MAX_TARGETS &&
             _WriteU32(data, room, GetNumberOfLuns(extension, value));
        break;
    case QVISER_IOCTL_LUN_INFO:
        // A target without a session leaves the area as it is and still succeeds.
        ok = _ReadU32(data, room, &value) && value < ISER_MAX_TARGETS;
        // The records start where the id was, which is fine because `value` already holds a copy.
        if (ok) FillLunInfo(extension, data, room, value);
        break;
    case QVISER_IOCTL_GET_WINDOW_SCALE:
        ok = _WriteU32(data, room, extension->TCPWindowScale);
        break;
    case QVISER_IOCTL_SET_WINDOW_SCALE:
        // A value that is missing or too large fails the request and leaves the current setting
        // unchanged.
        ok = _ReadU32(data, room, &value) && value <= QVISER_MAX_WINDOW_SCALE;
        if (ok) extension->TCPWindowScale = value;
        break;
    case QVISER_IOCTL_GET_RECEIVE_BUFFER:
        ok = _WriteU32(data, room, extension->TCPReceiveBuffer);
        break;
    case QVISER_IOCTL_SET_RECEIVE_BUFFER:
        ok = _ReadU32(data, room, &value) && value <= QVISER_MAX_RECEIVE_BUFFER;
        if (ok) extension->TCPReceiveBuffer = value;
        break;
    default:
        ok = false;
        break;
    }
    srb->SrbStatus = ok ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
}
