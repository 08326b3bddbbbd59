// The adapter's watchdog and the conditions the start and stop code wait for.
#pragma once

#include "driver/hba.h"

// Storport's timer call, every 4 seconds at DISPATCH_LEVEL.
HW_TIMER WatchDogRoutine;

enum IsEventDoneKind : ULONG {
    EVENT_BOOT_LOGIN_DONE = 0,
    EVENT_NO_CONNECTIONS = 1,
    EVENT_ALL_WORK_ITEMS_BACK = 2,
    EVENT_NONE_ESTABLISHING = 3,
    EVENT_LOGIN_QUEUES_EMPTY = 4,
};

// The condition of the kind; below DISPATCH_LEVEL, when it is false, first a wait of 1
// second on the adapter event.
BOOLEAN IsEventDone(iSCSIHBAExtension* adapter, ULONG kind);

// The time-outs of a connection's login, logout and SendTargets requests; the caller
// holds the node lock and a socket reference. The login's drops and retakes the node lock.
void CheckIscsiLoginTimeOut(iscsi_connection* connection);
void CheckIscsiLogOutTimeOut(iscsi_connection* connection);
// A SendTargets that timed out hands back its WMI request, taken from the record, for the
// caller to answer (AnswerFailedSendTargets) once the node lock is dropped.
PSCSIWMI_REQUEST_CONTEXT CheckIscsiSendTargetsTimeOut(iscsi_connection* connection);
