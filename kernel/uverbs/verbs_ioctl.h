// The verbs control codes of the NetworkDirect device: the command writes and reads of a
// handle's file, result slots, file open/close/bind, mappings and diagnostics.
#pragma once

#include <wdm.h>

#include "uverbs/ib_file.h"

struct NicCtx;

NTSTATUS verbs_ioctl(PIRP Irp, NicCtx* Adapter);
int user_file_open(PIRP Irp, NicCtx* Adapter, LONG kind);
NTSTATUS user_file_close(PIRP Irp);
int bind_user_file(PIRP Irp, ib_file* file);
ib_file* get_user_file(PIRP Irp);
