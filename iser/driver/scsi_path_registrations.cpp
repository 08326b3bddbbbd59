// The buffer registrations of a command that ends without its response.
#include "driver/iser_transport.h"

BOOLEAN QviserReleaseCommandRegistrations(iscsi_scsi_command* command)
{
    // Taken with an exchange: the receive path detaches them the same way when a
    // response arrives, so each is released once.
    auto* read = static_cast<NdkSockMrEntry*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&command->read_registration), NULL));
    auto* write = static_cast<NdkSockMrEntry*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&command->write_registration), NULL));
    if (read == NULL && write == NULL) return FALSE;
    iscsi_connection* connection = command->connection;
    auto* context = connection != NULL ? static_cast<QviserRdmaContext*>(connection->osock.rdma_context) : NULL;
    // Without an endpoint the close has already ended every region it held.
    if (context == NULL || context->endpoint == NULL) return FALSE;
    if (read != NULL) NdkSockReleaseBuffer(context->endpoint, read, 1);
    if (write != NULL) NdkSockReleaseBuffer(context->endpoint, write, 1);
    return TRUE;
}
