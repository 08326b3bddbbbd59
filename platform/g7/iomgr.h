// The I/O manager of a simulated machine, for tests and other platform parts:
// devices that the platform itself owns (the bus PDOs that the g7bus stand-in
// answers for), sending IRPs and reading the result, and the device namespace.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wdm.h"

namespace g7 {

class Machine;

// The dispatch routine of every major function a driver left NULL, as the I/O
// manager fills them in: completes the IRP with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Sets each NULL MajorFunction entry of a new driver object to InvalidDeviceRequest.
void InitializeDriverDispatch(PDRIVER_OBJECT DriverObject);

// A device of a driver object that the platform owns, whose IRPs a test (or a
// platform part) answers. It behaves as a bus driver's PDO does: an IRP_MJ_PNP or
// IRP_MJ_POWER request it has no handler for completes with the status the IRP
// already holds, any other request with STATUS_INVALID_DEVICE_REQUEST. Created and
// destroyed on a thread of the machine (IoCreateDevice / IoDeleteDevice).
class PlatformDevice {
public:
    // Receives the IRP at this device's stack location and must complete it (now or
    // later, after returning STATUS_PENDING with the IRP marked pending).
    using Handler = std::function<NTSTATUS(PDEVICE_OBJECT device, PIRP irp)>;
    // Fills the interface that an IRP_MN_QUERY_INTERFACE for its GUID asks for and
    // returns the status to complete the IRP with.
    using InterfaceAnswer = std::function<NTSTATUS(PIO_STACK_LOCATION stack)>;

    // `name` is the device's name ("\Device\..."), empty for an unnamed device.
    // Without `driver_name` the device has a driver object of its own; with one
    // ("\Driver\g7bus") it belongs to the machine's platform driver of that name,
    // which every device given the name on that machine shares (as the PDOs of one bus
    // driver do) and which stays until the machine is gone.
    explicit PlatformDevice(std::string_view name = {}, DEVICE_TYPE type = FILE_DEVICE_BUS_EXTENDER,
                            std::string_view driver_name = {});
    ~PlatformDevice();
    PlatformDevice(const PlatformDevice&) = delete;
    PlatformDevice& operator=(const PlatformDevice&) = delete;

    PDEVICE_OBJECT device() const;
    PDRIVER_OBJECT driver() const;

    void OnMajor(UCHAR major_function, Handler handler);
    void OnPnp(UCHAR minor_function, Handler handler);
    void OnQueryInterface(const GUID& interface_type, InterfaceAnswer answer);

    struct State;

private:
    std::unique_ptr<State> state_;
};

struct IrpResult {
    NTSTATUS status;          // the IRP's final IoStatus.Status
    ULONG_PTR information;    // and IoStatus.Information
    NTSTATUS returned;        // what IoCallDriver returned
};

// An IRP of the calling thread for any major function, as the I/O manager builds
// its own synchronous requests: at completion the status goes to *iosb, the event is
// set and the IRP is freed. Returns NULL when no IRP can be allocated.
PIRP BuildSynchronousIrp(UCHAR major_function, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb);

// Sends a request to `device` (not to the top of its stack) from the calling machine
// thread and waits for it to complete. `setup` fills the driver's stack location;
// the IRP starts with IoStatus.Status = initial_status.
IrpResult SendIrp(PDEVICE_OBJECT device, UCHAR major_function, UCHAR minor_function,
                  const std::function<void(PIO_STACK_LOCATION stack)>& setup = {},
                  NTSTATUS initial_status = STATUS_NOT_SUPPORTED);
// IRP_MN_QUERY_INTERFACE for an interface of `size` bytes and `version`.
IrpResult SendQueryInterface(PDEVICE_OBJECT device, const GUID& interface_type, USHORT size, USHORT version,
                             PINTERFACE iface, PVOID interface_specific_data = nullptr);
IrpResult SendDeviceIoControl(PDEVICE_OBJECT device, ULONG control_code, const void* input, ULONG input_length,
                              void* output, ULONG output_length, bool internal = false);

// The device a name leads to on the current machine, following symbolic links
// ("\??\X" and "\DosDevices\X" are one name); nullptr when there is none.
PDEVICE_OBJECT FindDevice(std::string_view name);
// The security descriptor (SDDL) that opens of `device` are checked against; an empty
// one (the default) lets everyone open it. STATUS_INVALID_PARAMETER for a descriptor
// the check does not understand (g7/security.h).
NTSTATUS SetDeviceSecurity(PDEVICE_OBJECT device, std::u16string_view sddl);
std::u16string DeviceSecurity(PDEVICE_OBJECT device);
// Whether `device` exists on the current machine (created and not yet deleted).
bool DeviceLive(PDEVICE_OBJECT device);
// A device's name ("\Device\..."), empty for an unnamed device.
std::string DeviceName(PDEVICE_OBJECT device);
// The target of a symbolic link, empty when there is no such link.
std::string SymbolicLinkTarget(Machine& machine, std::string_view link_name);

}  // namespace g7
