// Status codes of the component library (timers, object pools) and of the user-mode RDMA
// interface, and their NTSTATUS values at the IOCTL boundary.
#pragma once

#include <wdm.h>

typedef ULONG cl_status_t;

enum : cl_status_t {
    CL_SUCCESS = 0,
    CL_ERROR = 1,
    CL_INVALID_STATE = 2,
    CL_INVALID_OPERATION = 3,
    CL_INVALID_SETTING = 4,
    CL_INVALID_PARAMETER = 5,
    CL_INSUFFICIENT_RESOURCES = 6,
    CL_INSUFFICIENT_MEMORY = 7,
    CL_INVALID_PERMISSION = 8,
    CL_COMPLETED = 9,
    CL_NOT_DONE = 10,
    CL_PENDING = 11,
    CL_TIMEOUT = 12,
    CL_CANCELED = 13,
    CL_REJECT = 14,
    CL_OVERRUN = 15,
    CL_NOT_FOUND = 16,
    CL_UNAVAILABLE = 17,
    CL_BUSY = 18,
    CL_DISCONNECT = 19,
    CL_DUPLICATE = 20,
    CL_INVALID_REQUEST = 21,
};

// The NTSTATUS of a status code; STATUS_UNSUCCESSFUL for a code outside the table.
NTSTATUS cl_status_to_ntstatus(cl_status_t status);
