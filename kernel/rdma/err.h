// Error values of the RDMA core and the iWARP provider, and the "object or error" return
// convention: a routine that creates an object returns one pointer-sized value that is
// either the object or a negative error from -999 to -1 carried in the pointer.
//
// The values are the ones the RDMA code has always used (they follow the POSIX numbering
// of the systems it came from); they are spelled with an RDMA_ prefix because the host
// C library of this build defines the bare names as macros.
#pragma once

#include <wdm.h>

enum : int {
    RDMA_EPERM = 1,             // entry locked, or no free id
    RDMA_ENOENT = 2,            // no such entry
    RDMA_EIO = 5,               // device stopped or in error
    RDMA_E2BIG = 7,             // index out of range
    RDMA_EAGAIN = 11,           // try again (idr: top up spare layers and retry)
    RDMA_ENOMEM = 12,           // allocation failed
    RDMA_EFAULT = 14,           // a user buffer that cannot be read or written
    RDMA_EBUSY = 16,            // still in use
    RDMA_ENODEV = 19,           // no such device
    RDMA_EINVAL = 22,           // invalid argument
    RDMA_ENFILE = 23,           // too many
    RDMA_ENOSPC = 28,           // no space left
    RDMA_ERANGE = 34,           // value out of range
    RDMA_ENOSYS = 40,           // operation not provided by the device
    RDMA_ENODATA = 61,          // nothing to report
    RDMA_EPROTO = 71,           // a peer's protocol message that cannot be taken
    RDMA_EOVERFLOW = 75,        // a completion ring was overrun
    RDMA_EMSGSIZE = 90,         // message too long
    RDMA_EPROTONOSUPPORT = 93,  // port space not supported
    RDMA_EOPNOTSUPP = 95,       // filter field not enabled by the hardware's filter mode
    RDMA_EADDRINUSE = 98,
    RDMA_EADDRNOTAVAIL = 99,
    RDMA_ECONNABORTED = 103,
    RDMA_ECONNRESET = 104,
    RDMA_ETIMEDOUT = 110,
    RDMA_ECONNREFUSED = 111,
    RDMA_EHOSTUNREACH = 113,
    RDMA_ECANCELED = 125,
};

// The largest error magnitude that can travel in a pointer.
constexpr int RDMA_MAX_ERRNO = 999;

// The pointer that carries `error` (a negative value from -999 to -1).
inline PVOID ERR_PTR(LONG_PTR error) { return (PVOID)error; }

// The error carried by a pointer for which IS_ERR holds.
inline int PTR_ERR(const void* ptr) { return (int)(LONG_PTR)ptr; }

// True when the value, taken as unsigned, is one of the last 999 values of the address
// space: the pointer is an error, not an object.
inline bool IS_ERR(const void* ptr) { return (ULONG_PTR)ptr >= (ULONG_PTR)-RDMA_MAX_ERRNO; }

inline bool IS_ERR_OR_NULL(const void* ptr) { return ptr == NULL || IS_ERR(ptr); }

// The error of a pointer, or 0 when it is an object.
inline int PTR_ERR_OR_ZERO(const void* ptr) { return IS_ERR(ptr) ? PTR_ERR(ptr) : 0; }
