// Node configuration keys: the targets an initiator node knows, and a target node's portal
// groups, devices, command window and access control list.
#pragma once

#include "iscsi/key_list.h"

// Sets out the node-level keys and the shape of the routines that handle them. The handlers work
// on iscsi_value and iscsi_kvp records and share one convention: decode, accept and remove take a
// message buffer with its length, while encode and size take none, and encode is given the space
// it may fill. Not every key has the full set: the device key declares no decode or remove here,
// and the ACL key no encode or size.
enum : ULONG {
    ISCSI_NODE_KEY_PORTAL_GROUP = 0,
    ISCSI_NODE_KEY_TARGET = 1,
    ISCSI_NODE_KEY_TARGET_SESSION_MAX_CMD = 2,
    ISCSI_NODE_KEY_TARGET_DEVICE = 3,
    ISCSI_NODE_KEY_ACL = 4,
    ISCSI_NODE_KEY_ACL_ENABLE = 5,
    ISCSI_NODE_KEY_COUNT = 6,
};

// The enumerators are numbered by hand, so a key added to the list needs ISCSI_NODE_KEY_COUNT
// raised too, or this table keeps its old bound.
extern const iscsi_key_def iscsi_node_key_table[ISCSI_NODE_KEY_COUNT];

// ACL access flags (number 0 of an ACL value).
constexpr ULONG ISCSI_ACL_ALL_READ = 0x10;
constexpr ULONG ISCSI_ACL_ALL_WRITE = 0x20;
constexpr ULONG ISCSI_ACL_NO_ACCESS = 0x40;
constexpr ULONG ISCSI_ACL_MAX_LUNS = 65536;

// ACL value slots.
constexpr ULONG ISCSI_ACL_BUF_NAMED = 0;
constexpr ULONG ISCSI_ACL_BUF_READ = 1;
constexpr ULONG ISCSI_ACL_BUF_WRITE = 2;

constexpr ULONG ISCSI_TARGET_DEVICE_TEXT_MAX = 512;

int kv_decode_portal_group(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_accept_portal_group(iscsi_kvp* entry, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_portal_group(char* out, ULONG space, iscsi_value* value);
int kv_size_portal_group(iscsi_value* value);
int kv_remove_portal_group(iscsi_value* chain, iscsi_kvp* entry, char* msg, ULONG msg_len);

int kv_decode_target(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_accept_target(iscsi_kvp* entry, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_target(char* out, ULONG space, iscsi_value* value);
int kv_size_target(iscsi_value* value);
int kv_remove_target(iscsi_value* chain, iscsi_kvp* entry, char* msg, ULONG msg_len);

int kv_accept_target_device(iscsi_kvp* entry, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_target_device(char* out, ULONG space, iscsi_value* value);
int kv_size_target_device(iscsi_value* value);

int kv_decode_acl(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_accept_acl(iscsi_kvp* entry, iscsi_value* value, char* msg, ULONG msg_len);
int kv_remove_acl(iscsi_value* chain, iscsi_kvp* entry, char* msg, ULONG msg_len);

int iscsi_node_keys_validate(ULONG role, iscsi_kvp* keys, char* msg, ULONG msg_len);
