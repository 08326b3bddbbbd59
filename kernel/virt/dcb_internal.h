// What the DCB files share: the parameter-set helpers and conversions (dcb.cpp), the
// firmware message fields of G7NIC_DCB_INFO (dcb_firmware.cpp) and the mailbox reads
// and writes the get and set operations use. Tests reach them through it too.
#pragma once

#include <ndis.h>

#include "virt/dcb_records.h"

struct NicCtx;

// The stored sets: eight element slots behind the 64-byte record.
inline constexpr ULONG G7NIC_QOS_SET_SIZE = 192;
inline constexpr ULONG G7NIC_QOS_ELEMENT_SLOTS = 8;
inline constexpr ULONG G7NIC_QOS_FIRST_ELEMENT_OFFSET = 64;
inline constexpr ULONG G7NIC_QOS_ELEMENT_SIZE = 16;
// Pool tag of the sets ("qosp" as the debugger shows it).
inline constexpr ULONG G7NIC_QOS_TAG = 'psoq';
// The "changed" flags of the three parts.
inline constexpr ULONG G7NIC_QOS_CHANGED_FLAGS = NDIS_QOS_PARAMETERS_ETS_CHANGED | NDIS_QOS_PARAMETERS_PFC_CHANGED |
                                                  NDIS_QOS_PARAMETERS_CLASSIFICATION_CHANGED;
// The kinds of set: the firmware's views and the NDIS sets they feed.
inline constexpr UCHAR G7NIC_QOS_LOCAL = 0;
inline constexpr UCHAR G7NIC_QOS_REMOTE = 1;
inline constexpr UCHAR G7NIC_QOS_OPERATIONAL = 2;
// Application-priority entries the firmware's message holds.
inline constexpr ULONG G7NIC_DCB_MAX_APP_ENTRIES = 4;
// The well-known ports the conversions single out.
inline constexpr USHORT G7NIC_ISCSI_PORT = 3260;
inline constexpr USHORT G7NIC_NETWORK_DIRECT_PORT = 445;

// --- Parameter sets (NDIS memory, tag 'qosp').

// A set with room for Slots elements: header {0xB6, 1, 64}, flags 0x20202,
// min(Classes, 8) traffic classes, the three tables, PfcEnable. *Size: the allocated
// size, 0 on failure (then NULL).
PNDIS_QOS_PARAMETERS CreateParameters(NicCtx* Adapter, ULONG Classes, const UCHAR* PriorityTable,
                                      const UCHAR* BandwidthTable, const UCHAR* TsaTable, ULONG PfcEnable,
                                      ULONG Slots, PULONG Size);
void G7NIC_FreeQosParameters(PNDIS_QOS_PARAMETERS Set);
// An empty set: everything 0 but the header's type and revision, Size 64, element size
// 16 at offset 64. KeepFlags leaves Flags as they are.
void G7NIC_EmptyQosParameters(PNDIS_QOS_PARAMETERS Set, BOOLEAN KeepFlags = FALSE);
// Copies the record and at most 8 elements into Destination (a 192-byte set), which
// gets its elements at 64 and the Size they make.
NTSTATUS CopyQosParameters(PNDIS_QOS_PARAMETERS Destination, const NDIS_QOS_PARAMETERS* Source);
// Merges the parts Source marks changed into Destination (the operational set).
NTSTATUS _UpdateChangedConfiguration(PNDIS_QOS_PARAMETERS Destination, const NDIS_QOS_PARAMETERS* Source);
// Copies the parts Parts names by their "changed" flags (their fields, and their
// "changed" and "configured" flags as Source has them) into Destination, a 192-byte set.
void G7NIC_CopyQosParts(PNDIS_QOS_PARAMETERS Destination, const NDIS_QOS_PARAMETERS* Source, ULONG Parts);
// Whether a set classifies traffic: more than one traffic class or an element.
BOOLEAN G7NIC_QosSetClassifies(const NDIS_QOS_PARAMETERS* Set);

// --- Indications.

// One status indication carrying Set (Header.Size bytes).
void IndicateParameters(NicCtx* Adapter, NDIS_STATUS StatusCode, const NDIS_QOS_PARAMETERS* Set);
// Kind 1: the remote set with 0x400200A1; kind 2: the operational set with 0x400200A0;
// other kinds nothing. The set is copied under the adapter's QoS lock and indicated from
// the copy.
void IndicateQOSParameters(NicCtx* Adapter, ULONG Kind);

// --- Conversions between NDIS sets and the firmware-neutral record.

// The bus commands 104 a conversion asks for, kept to be sent once the QoS lock is
// dropped.
typedef struct _G7NIC_DCB_BUS_NOTES {
    ULONG Count;
    ULONG IscsiPriority[G7NIC_QOS_ELEMENT_SLOTS + 1];
} G7NIC_DCB_BUS_NOTES;
void G7NIC_SendDcbBusNotes(NicCtx* Adapter, const G7NIC_DCB_BUS_NOTES* Notes);

// The application priorities a set names: the bus commands 104 for the storage functions
// and the iWARP priority. A set's are applied only once the firmware took its APP table,
// so a refused set leaves the priorities the current table gives.
typedef struct _G7NIC_DCB_APP_PRIORITIES {
    G7NIC_DCB_BUS_NOTES Iscsi;
    LONG Iwarp;
} G7NIC_DCB_APP_PRIORITIES;
void G7NIC_ApplyDcbAppPriorities(NicCtx* Adapter, const G7NIC_DCB_APP_PRIORITIES* Priorities);

// The caller zeroed Info.
void ConvertFromNDIS(NicCtx* Adapter, const NDIS_QOS_PARAMETERS* Set, G7NIC_DCB_INFO* Info);
// ConvertFromNDIS that keeps the set's application priorities in Priorities instead of
// applying them.
void G7NIC_ConvertFromNdisNoted(NicCtx* Adapter, const NDIS_QOS_PARAMETERS* Set, G7NIC_DCB_INFO* Info,
                                G7NIC_DCB_APP_PRIORITIES* Priorities);
// Set is empty or fresh and has room for G7NIC_QOS_SET_SIZE bytes.
void ConvertToNDIS(NicCtx* Adapter, PNDIS_QOS_PARAMETERS Set, const G7NIC_DCB_INFO* Info);
// ConvertToNDIS that keeps its bus commands in Notes instead of sending them.
void G7NIC_ConvertToNdisNoted(NicCtx* Adapter, PNDIS_QOS_PARAMETERS Set, const G7NIC_DCB_INFO* Info,
                              G7NIC_DCB_BUS_NOTES* Notes);

// --- The firmware's DCB message and the record's parts (one to one).

void G7NIC_DcbReadEts(const UCHAR* Msg, G7NIC_DCB_ETS* View);
void G7NIC_DcbReadPfc(const UCHAR* Msg, G7NIC_DCB_PFC* View);
void G7NIC_DcbReadApp(const UCHAR* Msg, G7NIC_DCB_APP* View);
// Writes fill the status flag and apply bits and the body; the header is the caller's.
void G7NIC_DcbWriteEts(PUCHAR Msg, const G7NIC_DCB_ETS* View);
void G7NIC_DcbWritePfc(PUCHAR Msg, const G7NIC_DCB_PFC* View);
void G7NIC_DcbWriteApp(PUCHAR Msg, const G7NIC_DCB_APP* View);

// --- Mailbox reads and writes of the adapter's port: 0 or the mailbox's error. The
// writes refuse kinds 1 and 2 with 1.
int _GetIeeeDcbEtsCfg(NicCtx* Adapter, G7NIC_DCB_ETS* View, UCHAR Kind);
int _GetIeeeDcbPfcCfg(NicCtx* Adapter, G7NIC_DCB_PFC* View, UCHAR Kind);
int _GetIeeeDcbAppCfg(NicCtx* Adapter, G7NIC_DCB_APP* View, UCHAR Kind);
int _SetIeeeDcbEtsCfg(NicCtx* Adapter, const G7NIC_DCB_ETS* View, UCHAR Kind);
int _SetIeeeDcbPfcCfg(NicCtx* Adapter, const G7NIC_DCB_PFC* View, UCHAR Kind);
int _SetIeeeDcbAppCfg(NicCtx* Adapter, const G7NIC_DCB_APP* View, UCHAR Kind);

// Writes a new local configuration into the firmware. *Written (may be NULL) gets the
// "changed" flags of the parts the firmware took.
NTSTATUS _SetDCBQosParameters(NicCtx* Adapter, const NDIS_QOS_PARAMETERS* Set, UCHAR Kind, PULONG Written = NULL);

// The adapter's stored set of a kind (1 remote, 2 operational, anything else local).
PNDIS_QOS_PARAMETERS* G7NIC_QosSetOf(NicCtx* Adapter, UCHAR Kind);
