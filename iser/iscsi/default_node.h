// The adapter's built-in initiator node: the source of every login's key lists.
#pragma once

#include "iscsi/node.h"

constexpr char ISCSI_DEFAULT_INITIATOR_NAME[] = "iqn.qviser.iscsi.default-initiator";
constexpr char ISCSI_DEFAULT_INITIATOR_ALIAS[] = "qviser_default_initiator";

// The default initiator node with its keys; null when out of memory.
iscsi_node* iscsi_initiator_new(void);
// Gives a node the initiator's declared key values and a None-only policy. 0 or -22;
// on failure the node is left without lists.
int iscsi_initiator_init_keys(iscsi_node* node);
int iscsi_initiator_free(iscsi_node* node);
// An initiator node without keys, for one added from configuration text.
iscsi_node* iscsi_initiator_node_alloc(void);
// Frees the node's initiator target records.
void iscsi_initiator_node_clear(iscsi_node* node);
