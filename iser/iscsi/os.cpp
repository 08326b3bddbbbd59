// Host layer of the iSCSI library.
#include "iscsi/os.h"
#include "iscsi/driver_services.h"
#include "iscsi/pdu.h"
#include "iscsi/session.h"

#include <bcrypt.h>

#include <stdarg.h>

// Wraps the kernel's spin locks, pool, interlocked operations, random source and debug print for
// the library, parses numbers, and runs the library's side of an endpoint's life.
// InitializeOSSocket must run before an endpoint's locks or event are used; TearDown and
// os_socket_destroy end it by passing a request to the driver. A lock record carries the interrupt
// level to return to, so acquire and release work as a pair on the same record. The MDL pair of a
// PDU has its own pool tag and its own free routine.
void os_lock_init(const char* /*name*/, os_spinlock* lock)
{
    RtlZeroMemory(lock, sizeof(*lock));
    KeInitializeSpinLock(&lock->spin);
}

void os_lock(const char* /*name*/, os_spinlock* lock)
{
    // At DISPATCH_LEVEL the level need not be raised, so the DPC-level acquire is enough. With
    // nested locks, an outer one taken at level 0 saves 0 and the inner one then saves 2. Release
    // them in reverse order: letting the outer go first would drop the level to 0 with the inner
    // still held.
    if (KeGetCurrentIrql() == DISPATCH_LEVEL) {
        KeAcquireSpinLockAtDpcLevel(&lock->spin);
        lock->saved_irql = DISPATCH_LEVEL;
        return;
    }
    KIRQL previous;
    // The old level goes to a local first: saved_irql belongs to the lock's holder and may be
    // written only once the lock is held.
    KeAcquireSpinLock(&lock->spin, &previous);
    lock->saved_irql = previous;
}

void os_unlock(const char* /*name*/, os_spinlock* lock)
{
    // The saved level must be read while the lock is still held: the next owner
    // overwrites it as soon as the spin lock is free.
    const KIRQL saved = lock->saved_irql;
    if (saved == DISPATCH_LEVEL)
        KeReleaseSpinLockFromDpcLevel(&lock->spin);
    else
        KeReleaseSpinLock(&lock->spin, saved);
}

// Non-paged, zero-filled and no-execute where the system has that pool: Windows 6.1
// has only the plain one and stops the machine on a pool type it does not know.
static PVOID os_pool_alloc(SIZE_T size, ULONG tag)
{
    const POOL_TYPE type = RtlIsNtDdiVersionAvailable(NTDDI_WIN8) ? NonPagedPoolNx : NonPagedPool;
    return ExAllocatePoolZero(type, size, tag);
}

void* os_alloc(const char* /*name*/, SIZE_T size, ULONG /*flag*/) { return os_pool_alloc(size, OS_POOL_TAG); }

void os_free(const char* /*name*/, void* pointer)
{
    if (pointer != nullptr)
        ExFreePoolWithTag(pointer, OS_POOL_TAG);
}

// The bit number is taken modulo 32, so bit 33 sets bit 1 of this same word. The update is a plain
// read and write; a word other processors change needs a lock or os_or_atomic.
void os_set_bit(ULONG* word, ULONG bit) { *word |= 1u << (bit & 31); }

void os_clear_bit(ULONG* word, ULONG bit) { *word &= ~(1u << (bit & 31)); }

// Gives the bit in place, not 0 or 1: a set bit 5 returns 32. Compare the result with zero.
ULONG os_test_bit(const ULONG* word, ULONG bit) { return *word & (1u << (bit & 31)); }

ULONG os_test_and_clear_bit(ULONG* word, ULONG bit)
{
    const ULONG mask = 1u << (bit & 31);
    const ULONG previous = *word & mask;
    *word &= ~mask;
    return previous;
}

// Decrement and increment return the new count, while the exchange, or and and calls below return
// the old word. The caller that gets 0 here is therefore the one that dropped the last reference.
LONG os_dec_atomic(LONG volatile* counter) { return InterlockedDecrement(counter); }

LONG os_inc_atomic(LONG volatile* counter) { return InterlockedIncrement(counter); }

LONG os_read_atomic(const LONG volatile* word) { return ReadAcquire(word); }

LONG os_exchange_atomic(LONG volatile* word, LONG value) { return InterlockedExchange(word, value); }

LONG os_or_atomic(LONG volatile* word, LONG bits) { return InterlockedOr(word, bits); }

// The mask names the bits that stay: to clear bit 2, pass ~4.
LONG os_and_atomic(LONG volatile* word, LONG bits) { return InterlockedAnd(word, bits); }

ULONG os_fill_bytes(UCHAR* buffer, ULONG length)
{
    ULONG value = 0;
    if (!NT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof(value),
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        value = static_cast<ULONG>(KeQueryPerformanceCounter(nullptr).QuadPart) + KeQueryTimeIncrement();
    // Only the low byte of the running value is stored: a start of 0x123456FE and a length of 4
    // give FE FF 00 01 and return 0x12345702. A length of 0 writes nothing and returns the start.
    for (ULONG i = 0; i < length; ++i, ++value)
        buffer[i] = static_cast<UCHAR>(value);
    return value;
}

// Letters count up to 35 whatever the base, so the parser's one comparison with the base ends the
// number on an unfit character: 'g' is 16 and stops a hexadecimal number.
static ULONG _digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<ULONG>(c - '0');
    if (c >= 'A' && c <= 'Z')
        return static_cast<ULONG>(c - 'A') + 10;
    if (c >= 'a' && c <= 'z')
        return static_cast<ULONG>(c - 'a') + 10;
    return 36;  // not a digit of any base
}

static bool _is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

ULONG64 os_ulong_from_text(const char* text, char** end, ULONG base)
{
    const char* p = text;
    while (_is_space(*p))
        ++p;
    if (base == 0) {
        if (p[0] == '0' && p[1] == 'x') {
            base = 16;
            p += 2;
        } else if (p[0] == '0') {
            base = 8;  // the zero itself is taken as a digit below
        } else {
            base = 10;
        }
    } else if (base == 16 && p[0] == '0' && p[1] == 'x') {
        p += 2;
    }

    ULONG64 value = 0;
    // Taken behind the prefix, so "0x" with no digit after it counts as no number and *end goes
    // back to the start of the text, leading spaces included.
    const char* first_digit = p;
    for (;;) {
        const ULONG digit = _digit_value(*p);
        if (digit >= base)
            break;
        value = value * base + digit;
        ++p;
    }
    if (end != nullptr)
        *end = const_cast<char*>(p == first_digit ? text : p);
    return value;
}

ULONG64 os_strtoul(const char* text, char** end, ULONG base) { return os_ulong_from_text(text, end, base); }

void os_trace(ULONG /*level*/, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vDbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, format, args);
    va_end(args);
}

void os_socket_release(iscsi_socket* /*isock*/) {}

int os_socket_sglist_ddp_unmap(iscsi_socket* isock, ULONG tag, ULONG reserved, ULONG sg_count, ULONG length,
                               iscsi_scsi_command* command)
{
    if (isock == nullptr) {
        os_trace(1, "%s: isock 0x%p.\n", __func__, static_cast<void*>(isock));
        return -26;
    }
    if (isock->offload == nullptr || isock->offload->page_pod_state == nullptr ||
        isock->offload->ddp_unmap == nullptr) {
        os_trace(1, "%s: isock 0x%p, odev 0x%p, pptable 0x%p.\n", __func__, static_cast<void*>(isock),
                 static_cast<void*>(isock->offload),
                 isock->offload != nullptr ? isock->offload->page_pod_state : nullptr);
        return -26;
    }
    // Both bits must be set: flags of 0x04 masked with 0x0c give 0x04, which is not 0x0c, and the
    // call is refused.
    if ((isock->ulp_flags & ISCSI_SOCKET_ULP_DDP) != ISCSI_SOCKET_ULP_DDP) {
        os_trace(1, "%s: isock 0x%p, not in ULP mode 0x%x.\n", __func__, static_cast<void*>(isock),
                 isock->ulp_flags);
        return -26;
    }
    return isock->offload->ddp_unmap(isock, tag, reserved, sg_count, length, command);
}

// ---------------------------------------------------------------------------
// The driver-facing half of the endpoint.

void InitializeOSSocket(os_socket* osock)
{
    osock->signature = OS_SOCKET_SIGNATURE;
    osock->state = 0;
    for (ULONG& counter : osock->counters)
        counter = 0;
    osock->references = 1;
    for (ULONG i = 0; i < 3; ++i) {
        // These pointers aim into the record itself, so an endpoint must not be copied or moved
        // after this.
        osock->locks[i] = &osock->lock_storage[i];
        os_lock_init(__func__, osock->locks[i]);
    }
    osock->flags = 0;
    KeInitializeEvent(&osock->event, NotificationEvent, FALSE);
    osock->pdu_lock = &osock->pdu_lock_storage;
    os_lock_init(__func__, osock->pdu_lock);
    osock->pdu_count = 0;
    osock->pdu_head = nullptr;
    osock->pdu_tail = nullptr;
}

void TearDown(os_socket* osock)
{
    iscsi_connection* connection = osock->connection;
    iscsi_session* session = connection != nullptr ? connection->session : nullptr;
    // The receive path reads the flags without the lock: the bit is set atomically.
    auto closing = [osock] {
        InterlockedOr(reinterpret_cast<LONG volatile*>(&osock->flags), static_cast<LONG>(OS_SOCKET_CLOSING));
    };
    // With a session, the bit is set under its state lock, so code holding that lock does not see
    // it change midway. The lock is dropped before the driver is called.
    if (session != nullptr) {
        os_lock(__func__, session->state_lock);
        closing();
        os_unlock(__func__, session->state_lock);
    } else {
        closing();
    }
    iSCSIHBAExtension* adapter = session != nullptr ? session->adapter : nullptr;
    // Without a session there is no adapter to count on; the request to the driver still goes out.
    auto count = [adapter](LONG iSCSIHBAExtension::*counter) {
        if (adapter != nullptr)
            InterlockedIncrement(&(adapter->*counter));
    };
    switch (osock->close_mode) {
    case OS_SOCKET_CLOSE_ABORT:
        count(&iSCSIHBAExtension::abortConn);
        AbortConnReq(connection);
        break;
    case OS_SOCKET_CLOSE_CLOSE:
        count(&iSCSIHBAExtension::closeConn);
        CloseConnReq(connection);
        break;
    case OS_SOCKET_CLOSE_ABORT_REPLY:
        count(&iSCSIHBAExtension::sendAbortRpl);
        SendAbortRpl(connection);
        break;
    default:
        count(&iSCSIHBAExtension::defaultAbort);
        AbortConnReq(connection);
        break;
    }
}

void os_socket_destroy(os_socket* osock) { DestroyConnReq(osock->connection); }

// ---------------------------------------------------------------------------
// The MDL pair of a PDU record. The transport sends the iSER header and the BHS from
// the record itself, so the first MDL is laid over those 76 bytes by hand.

NTSTATUS os_pdu_mdl_alloc(iscsi_pdu* pdu)
{
    // A null base has no page offset, so 0x3000 bytes give each MDL room for three page frame
    // numbers. A range described by the second MDL may span no more pages than that.
    constexpr SIZE_T kMdlRange = 0x3000;
    const SIZE_T mdl_size = MmSizeOfMdl(nullptr, kMdlRange);
    auto* block = static_cast<UCHAR*>(os_pool_alloc(2 * mdl_size, OS_MDL_POOL_TAG));
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* first = reinterpret_cast<PMDL>(block);
    UCHAR* header = pdu->iser_header;
    constexpr ULONG kHeaderBytes = ISCSI_ISER_HEADER_SIZE + ISCSI_BHS_SIZE;
    first->Next = nullptr;
    first->MdlFlags = 0;
    first->ByteCount = kHeaderBytes;
    first->StartVa = PAGE_ALIGN(header);
    first->ByteOffset = BYTE_OFFSET(header);
    // Room is needed for each page touched: a header at page offset 0xFF0 has 16 of its 76 bytes
    // on one page and 60 on the next, so two frame numbers follow the MDL.
    first->Size = static_cast<CSHORT>(sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(header, kHeaderBytes));
    // Fills in the frame numbers from the header's address, which must therefore lie in non-paged
    // pool, as records from os_alloc do.
    MmBuildMdlForNonPagedPool(first);
    pdu->mdl_block = block;
    pdu->header_mdl = first;
    pdu->second_mdl = reinterpret_cast<PMDL>(block + mdl_size);
    return STATUS_SUCCESS;
}

void os_pdu_mdl_free(iscsi_pdu* pdu)
{
    if (pdu->mdl_block != nullptr)
        ExFreePoolWithTag(pdu->mdl_block, OS_MDL_POOL_TAG);
    pdu->mdl_block = nullptr;
    pdu->header_mdl = nullptr;
    pdu->second_mdl = nullptr;
}
