// Cancel-safe IRP queues (IoCsq*).
#include "core.h"

namespace {

// Keeps pending IRPs in a queue that the driver stores and locks itself, through callbacks held in
// the IO_CSQ. Insertion records the queue in DriverContext[3] so that the cancel routine can find
// it again. Removal and cancellation race over the IRP's cancel routine pointer: whoever swaps a
// non-null pointer out owns the IRP and must unlink it. The callbacks for insert, remove and peek
// run between CsqAcquireLock and CsqReleaseLock, while cancelled IRPs are completed after the
// release.
PIO_CSQ QueueOf(PIRP Irp) { return static_cast<PIO_CSQ>(Irp->Tail.Overlay.DriverContext[3]); }

// Runs under the cancel spin lock, which it releases first, as every cancel routine must.
void CsqCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PIO_CSQ csq = QueueOf(Irp);
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, Irp);
    csq->CsqReleaseLock(csq, irql);
    // Cleared before completion, because the IRP must not be touched once it has been completed.
    Irp->Tail.Overlay.DriverContext[3] = nullptr;
    csq->CsqCompleteCanceledIrp(csq, Irp);
}

}  // namespace

NTSTATUS IoCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                           PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                           PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp)
{
    // Every callback is required, since the other routines call them without a null check.
    if (Csq == nullptr || CsqInsertIrp == nullptr || CsqRemoveIrp == nullptr || CsqPeekNextIrp == nullptr ||
        CsqAcquireLock == nullptr || CsqReleaseLock == nullptr || CsqCompleteCanceledIrp == nullptr)
        return STATUS_INVALID_PARAMETER;
    Csq->Type = 4;  // IO_TYPE_CSQ_EX
    Csq->CsqInsertIrp = CsqInsertIrp;
    Csq->CsqRemoveIrp = CsqRemoveIrp;
    Csq->CsqPeekNextIrp = CsqPeekNextIrp;
    Csq->CsqAcquireLock = CsqAcquireLock;
    Csq->CsqReleaseLock = CsqReleaseLock;
    Csq->CsqCompleteCanceledIrp = CsqCompleteCanceledIrp;
    Csq->ReservePointer = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS IoCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    NTSTATUS status = Csq->CsqInsertIrp(Csq, Irp, InsertContext);
    if (!NT_SUCCESS(status)) {
        Csq->CsqReleaseLock(Csq, irql);
        return status;
    }
    if (Context != nullptr) {
        Context->Type = 0x11;
        Context->Irp = Irp;
        Context->Csq = Csq;
    }
    Irp->Tail.Overlay.DriverContext[3] = Csq;
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, CsqCancelRoutine);
    // A null result from the second swap means the cancel routine is already claimed; it waits for
    // the queue lock and removes the IRP after the release below.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        // Cancelled before the routine was in place: nobody else will complete it.
        Csq->CsqRemoveIrp(Csq, Irp);
        Csq->CsqReleaseLock(Csq, irql);
        Irp->Tail.Overlay.DriverContext[3] = nullptr;
        Csq->CsqCompleteCanceledIrp(Csq, Irp);
        return status;
    }
    Csq->CsqReleaseLock(Csq, irql);
    return status;
}

PIRP IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Csq->CsqPeekNextIrp(Csq, nullptr, PeekContext);
    while (irp != nullptr) {
        // A cancel in progress has taken the routine: its cancel routine removes it.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            Csq->CsqRemoveIrp(Csq, irp);
            irp->Tail.Overlay.DriverContext[3] = nullptr;
            break;
        }
        // Passing the skipped IRP makes the peek go on after it instead of finding it again.
        irp = Csq->CsqPeekNextIrp(Csq, irp, PeekContext);
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}
