// The personality tables: everything that differs between the physical function (PF)
// and an SR-IOV virtual function (VF) is reached through NicModeOps (network core) and
// IwarpModeOps (the iWARP provider's lower-layer services).
//
// There is one constant pair of tables per personality. Each adapter points at the pair
// of its own personality (NicCtx.NicModeOps and NicCtx.IwarpModeOps), chosen from its
// "VF" keyword when it initialises, so one driver load can serve adapters of both
// personalities and no initialisation changes the operations of another adapter. Code
// that depends on the chip generation reads the chip identity word: it is not a slot.
//
// Callers invoke a slot through their adapter: Adapter->NicModeOps->RingTxDb(Adapter,
// Queue, Count).
#pragma once

#include <ndis.h>
#include <ws2def.h>

struct NicCtx;
struct CommonCtx;
struct NicTxQue;
struct NicRespQue;
struct NicFreeList;
struct NicQueHeader;
struct lld_port;
struct clipm_table;
struct clipm_entry;
struct l2t_table;
struct l2t_entry;
struct _NET_BUFFER;
typedef struct _xriw_uld_context xriw_uld_context;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _xriw_qp xriw_qp;
typedef struct _xriw_cq xriw_cq;
typedef struct _id_table id_table;
typedef struct _tid_tables tid_tables;
typedef struct _pkt_ctx pkt_ctx;
typedef struct _skb skb;

typedef struct _NIC_MODE_OPS {
    // Constants.
    ULONG TxPktWrOpcode;     // Ethernet transmit work-request opcode
    ULONG TxPktWrHdrLen;     // its header length in bytes
    ULONG IsVfMode;          // the personality: 0 PF, 1 VF
    ULONG AdapterAttrFlags;  // registration attribute flags
    ULONG FwEvtQueKindBits;  // ORed into the firmware-event queue's kind
    ULONG RxQueKindBits;     // ORed into the Ethernet and RDMA receive queues' kinds

    // Operations.
    NTSTATUS (*DeviceIoctl)(PVOID DeviceExtension, PIRP Irp, PIO_STACK_LOCATION Stack, PULONG BytesReturned);
    void (*StopVfChannel)(NicCtx* Adapter);
    void (*UldRemove)(NicCtx* Adapter);
    void (*RegisterUldCallbacks)(NicCtx* Adapter);
    xriw_uld_context* (*UldAdd)(NicCtx* Adapter);
    void (*ClipEntryFree)(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key);
    int (*ClipEntryAlloc)(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key);
    int (*ClipTableFree)(clipm_table* Table);
    clipm_table* (*ClipTableAlloc)(ULONG EntryCount);
    void (*ResumeNdk)(NicCtx* Adapter);
    void (*PauseNdk)(NicCtx* Adapter);
    NTSTATUS (*GetVlanId)(NicCtx* Adapter);
    ULONG64 (*GetIngressQueueDbAddr)(CommonCtx* Common, ULONG QueueId);
    ULONG64 (*GetEgressQueueDbAddr)(CommonCtx* Common, ULONG QueueId);
    void (*MapQueueDb)(NicCtx* Adapter, NicQueHeader* Queue, BOOLEAN Ingress);
    NDIS_STATUS (*SetupRxFilterCaps)(NicCtx* Adapter);
    ULONG (*TxCtrl0FuncBits)(CommonCtx* Common);
    BOOLEAN (*CanSendImmediate)(ULONG Length);
    NTSTATUS (*WriteTxWrHeader)(PVOID Header, struct _NET_BUFFER* NetBuffer, ULONG Word0, ULONG Word1,
                                ULONG64 Word2);
    NTSTATUS (*InitializeQueueCount)(NicCtx* Adapter, ULONG RssProcessorCount);
    void (*LinkChanged)(CommonCtx* Common, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits);
    NTSTATUS (*RegisterGenAttributes)(NicCtx* Adapter);
    NDIS_STATUS (*QueryStatistic)(CommonCtx* Common, ULONG Code, PULONG64 Value);
    NDIS_STATUS (*SetupSriov)(NicCtx* Adapter);
    void (*RingTxDb)(NicCtx* Adapter, NicTxQue* Queue, ULONG Descriptors);
    void (*RingFlDb)(NicCtx* Adapter, NicFreeList* FreeList);
    LONG (*FindPktCntIdx)(CommonCtx* Common, ULONG Count);
    LONG (*FindFlBufSizeIdx)(CommonCtx* Common, ULONG Size);
    int (*FwMailbox)(CommonCtx* Common, ULONG Mailbox, PVOID Command, ULONG Length, PVOID Reply);
    void (*RearmIngressQueue)(NicRespQue* Queue, ULONG Consumed, ULONG HoldoffParams);
    NTSTATUS (*SetupVbdAccess)(NicCtx* Adapter);
} NIC_MODE_OPS;

typedef struct _IWARP_MODE_OPS {
    USHORT (*get_iq_id)(xriw_rdev* Rdev, ULONG Index);
    void (*ring_sq_db)(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell);
    void (*ring_rq_db)(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell);
    int (*cq_arm)(xriw_cq* Cq, xriw_rdev* Rdev, ULONG Solicited);
    void (*cq_consume)(xriw_rdev* Rdev, xriw_cq* Cq);
    void (*l2t_table_free)(l2t_table* Table);
    void (*l2t_unref)(xriw_rdev* Rdev, l2t_entry* Entry);
    l2t_entry* (*l2t_ref)(xriw_rdev* Rdev, l2t_entry* Entry);
    l2t_entry* (*l2t_find_ref)(xriw_rdev* Rdev, l2t_table* Table, const SOCKADDR* Destination, ULONG Channel,
                               USHORT VlanId);
    l2t_entry* (*l2t_add)(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac,
                          ULONG Mtu, ULONG VPortIndex);
    ULONG64 (*map_db_page)(xriw_rdev* Rdev, ULONG Ingress, ULONG QueueId, PVOID Result);
    USHORT (*get_cq_iq_id)(xriw_rdev* Rdev, ULONG Index);
    ULONG (*get_ftid_base)(NicCtx* Adapter);
    void (*free_skb)(NicCtx* Adapter, skb* Buffer);
    skb* (*alloc_skb)(NicCtx* Adapter, ULONG Length, ULONG Tag);
    int (*ofld_send)(lld_port* Port, pkt_ctx* Packet);
    void (*put_resource)(xriw_rdev* Rdev, id_table* Table, ULONG Id);
    void (*free_stid)(xriw_rdev* Rdev, tid_tables* Tids, int Stid, int Family);
    void (*free_atid)(xriw_rdev* Rdev, tid_tables* Tids, int Atid);
    void (*pblpool_free)(xriw_rdev* Rdev, ULONG Address, ULONG Size);
    ULONG (*pblpool_alloc)(xriw_rdev* Rdev, ULONG Size);
    void (*rqtpool_free)(xriw_rdev* Rdev, ULONG Address, ULONG Entries);
    ULONG (*rqtpool_alloc)(xriw_rdev* Rdev, ULONG Entries);
    ULONG (*alloc_resource_id)(xriw_rdev* Rdev, id_table* Table);
    int (*alloc_sftid)(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner);
    int (*alloc_stid)(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner);
    int (*alloc_atid)(xriw_rdev* Rdev, tid_tables* Tids, PVOID Owner);
} IWARP_MODE_OPS;

// The tables of the PF (VfFlag 0) or of the VF (any other value).
const NIC_MODE_OPS* SelectNicModeOps(ULONG VfFlag);
const IWARP_MODE_OPS* SelectIwarpModeOps(ULONG VfFlag);

// The forms of the slots where a personality does nothing or answers a constant.
void PfStopVfChannel(NicCtx* Adapter);
void PfResumeNdk(NicCtx* Adapter);
void PfPauseNdk(NicCtx* Adapter);
NTSTATUS PfGetVlanId(NicCtx* Adapter);  // STATUS_SUCCESS: the PF has no VLAN of its own to read
void PfMapQueueDb(NicCtx* Adapter, NicQueHeader* Queue, BOOLEAN Ingress);
ULONG64 PfMapDbPage(xriw_rdev* Rdev, ULONG Ingress, ULONG QueueId, PVOID Result);  // 0: no mapping needed
void VfRegisterUldCallbacks(NicCtx* Adapter);
int VfClipTableFree(clipm_table* Table);  // 0
// The VF keeps no CLIP table (its addresses live at the PF): a non-NULL marker, all ones,
// that no VF routine reads through.
clipm_table* VfClipTableAlloc(ULONG EntryCount);
ULONG64 VfGetIngressQueueDbAddr(CommonCtx* Common, ULONG QueueId);  // 0
ULONG64 VfGetEgressQueueDbAddr(CommonCtx* Common, ULONG QueueId);   // 0
ULONG VfTxCtrl0FuncBits(CommonCtx* Common);                         // 0
BOOLEAN VfCanSendImmediate(ULONG Length);                           // FALSE: never immediate data
ULONG VfGetFtidBase(NicCtx* Adapter);                               // 0
NDIS_STATUS VfSetupRxFilterCaps(NicCtx* Adapter);                   // success: a VF reports no receive filters
