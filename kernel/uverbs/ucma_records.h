// The user RDMA CM's records as a process's library reads and writes them (little-endian
// fields at fixed offsets): the event record get_event copies out and the connection
// parameters of connect and accept. The handlers build and read them byte for byte at
// the offsets below; the packed records exist to pin those offsets down.
#pragma once

#include <stddef.h>

#include <wdm.h>

#pragma pack(push, 1)
// The 324-byte event record: its connection form (the datagram form shares the first 24
// bytes and moves the private data behind a 32-byte address).
struct ucma_event_record {
    ULONG64 uid;
    ULONG id;
    ULONG event;
    LONG status;
    ULONG qp_num;
    UCHAR reserved[4];
    UCHAR private_data[256];
    UCHAR private_data_len;
    UCHAR srq;
    UCHAR responder_resources;
    UCHAR initiator_depth;
    UCHAR flow_control;
    UCHAR retry_count;
    UCHAR rnr_retry_count;
    UCHAR zero[33];
};
struct ucma_event_record_ud {
    UCHAR head[20];
    ULONG qp_num;
    ULONG qkey;
    UCHAR ah[32];
    UCHAR private_data[256];
    UCHAR private_data_len;
    UCHAR zero[7];
};
// The 272-byte connection parameters.
struct ucma_conn_params {
    ULONG qp_num;
    UCHAR reserved[4];
    UCHAR private_data[256];
    UCHAR private_data_len;
    UCHAR srq;
    UCHAR responder_resources;
    UCHAR initiator_depth;
    UCHAR flow_control;
    UCHAR retry_count;
    UCHAR rnr_retry_count;
    UCHAR valid;
};
#pragma pack(pop)

inline constexpr ULONG UCMA_EVENT_SIZE = 324;
inline constexpr ULONG UCMA_EVENT_UID = 0;
inline constexpr ULONG UCMA_EVENT_ID = 8;
inline constexpr ULONG UCMA_EVENT_EVENT = 12;
inline constexpr ULONG UCMA_EVENT_STATUS = 16;
inline constexpr ULONG UCMA_EVENT_QP_NUM = 20;
inline constexpr ULONG UCMA_EVENT_PRIVATE_DATA = 28;
inline constexpr ULONG UCMA_EVENT_PRIVATE_DATA_LEN = 284;
inline constexpr ULONG UCMA_EVENT_SRQ = 285;
inline constexpr ULONG UCMA_EVENT_UD_QKEY = 24;
inline constexpr ULONG UCMA_EVENT_UD_AH = 28;
inline constexpr ULONG UCMA_EVENT_UD_PRIVATE_DATA = 60;
inline constexpr ULONG UCMA_EVENT_UD_PRIVATE_DATA_LEN = 316;
inline constexpr ULONG UCMA_CONN_PARAMS_SIZE = 272;
inline constexpr ULONG UCMA_CONN_PRIVATE_DATA = 8;
inline constexpr ULONG UCMA_CONN_PRIVATE_DATA_LEN = 264;
inline constexpr ULONG UCMA_CONN_SRQ = 265;
inline constexpr ULONG UCMA_CONN_VALID = 271;

static_assert(sizeof(ucma_event_record) == UCMA_EVENT_SIZE && sizeof(ucma_event_record_ud) == UCMA_EVENT_SIZE);
static_assert(offsetof(ucma_event_record, uid) == UCMA_EVENT_UID && offsetof(ucma_event_record, id) == UCMA_EVENT_ID &&
              offsetof(ucma_event_record, event) == UCMA_EVENT_EVENT &&
              offsetof(ucma_event_record, status) == UCMA_EVENT_STATUS &&
              offsetof(ucma_event_record, qp_num) == UCMA_EVENT_QP_NUM &&
              offsetof(ucma_event_record, private_data) == UCMA_EVENT_PRIVATE_DATA &&
              offsetof(ucma_event_record, private_data_len) == UCMA_EVENT_PRIVATE_DATA_LEN &&
              offsetof(ucma_event_record, srq) == UCMA_EVENT_SRQ && offsetof(ucma_event_record, rnr_retry_count) == 290);
static_assert(offsetof(ucma_event_record_ud, qkey) == UCMA_EVENT_UD_QKEY &&
              offsetof(ucma_event_record_ud, ah) == UCMA_EVENT_UD_AH &&
              offsetof(ucma_event_record_ud, private_data) == UCMA_EVENT_UD_PRIVATE_DATA &&
              offsetof(ucma_event_record_ud, private_data_len) == UCMA_EVENT_UD_PRIVATE_DATA_LEN);
static_assert(sizeof(ucma_conn_params) == UCMA_CONN_PARAMS_SIZE &&
              offsetof(ucma_conn_params, private_data) == UCMA_CONN_PRIVATE_DATA &&
              offsetof(ucma_conn_params, private_data_len) == UCMA_CONN_PRIVATE_DATA_LEN &&
              offsetof(ucma_conn_params, srq) == UCMA_CONN_SRQ && offsetof(ucma_conn_params, valid) == UCMA_CONN_VALID);
