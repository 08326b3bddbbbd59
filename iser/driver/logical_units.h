// Target ids, the logical-unit entries of a session and bus changes, as the frame, the
// SCSI path, task management and teardown use them.
#pragma once

#include "driver/hba.h"
#include "driver/session_resources.h"
#include "iscsi/driver_services.h"
#include "iscsi/session.h"

// LuExt flags.
constexpr ULONG LU_INITIALISED = 0x1;
constexpr ULONG LU_QUEUE_DEPTH_SET = 0x2;

// One logical unit of a session: the SRBs outstanding on it and what happened to them.
struct LuExt {
    ULONG flags;
    LuExt* next;  // in the session's list of LUNs with a queue depth
    iSCSIHBAExtension* adapter;
    os_spinlock lockStorage;
    os_spinlock* lock;  // guards the outstanding list and the counters
    ULONG outstanding;
    ULONG ignored;
    ULONG busy;
    ULONG removed;
    ULONG notSent;
    UCHAR resetPending;
    LIST_ENTRY outstandingList;  // srbExt links
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
};

// The driver's area behind every session record: the session's one connection's list of
// LUNs with a queue depth (and its lock), then the 255 entries; the target name in the
// counted wide form the WMI blocks report, and whether a persistent target's login made
// the session (set at each establishment: a session record is reused). The session
// record keeps ISCSI_SESSION_DRIVER_BYTES for it.
struct QviserSessionLuns {
    os_spinlock depthListLock;
    LuExt* depthList;
    LuExt entries[ISCSI_LUN_ENTRIES];
    CountedWideName targetName;
    UCHAR persistent;
};
static_assert(sizeof(QviserSessionLuns) <= ISCSI_SESSION_DRIVER_BYTES);

QviserSessionLuns* QviserLunsOf(iscsi_session* session);
inline LuExt* QviserLuEntry(iscsi_session* session, ULONG lun) { return &QviserLunsOf(session)->entries[lun]; }

// Binds a logged-in session to its target id.
void SetTargetId(iscsi_session* session, ULONG targetId);
void InitializeLuExtension(iSCSIHBAExtension* adapter, LuExt* entry, UCHAR pathId, UCHAR targetId, UCHAR lun);
ULONG GetLunBusyCount(iscsi_session* session);
// Each answers 0 (STATUS_SUCCESS) or STATUS_UNSUCCESSFUL.
NTSTATUS ReserveTargetId(iSCSIHBAExtension* adapter, ULONG targetId, const char* name);
NTSTATUS TemporarilyReserveTargetId(iSCSIHBAExtension* adapter, ULONG* targetId, const char* name);
void MarkPLTargetId(iSCSIHBAExtension* adapter, ULONG targetId);
void UnMarkPLTargetId(iSCSIHBAExtension* adapter, ULONG targetId);
NTSTATUS QueryTargetId(iSCSIHBAExtension* adapter, ULONG* targetId, const char* name);

// busy := the target's busy mark. Atomically clears a pending bus change of the
// target; when there was one, pauses the target's 255 LUNs for 2 seconds and reports
// BusChangeDetected. Answers the value found.
ULONG CheckAndNotifyBusChange(iSCSIHBAExtension* adapter, UCHAR targetId, UCHAR* busy);
void QvStorPortPauseDevice(iSCSIHBAExtension* adapter, UCHAR targetId, ULONG seconds);
void QvStorPortResumeDevice(iSCSIHBAExtension* adapter, UCHAR targetId);
