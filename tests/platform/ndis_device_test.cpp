// A miniport's own devices: name, link, reserved extension, the routing of their
// IRPs, failures that leave nothing, and devices left when the driver goes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ndis_host_fixture.h"

namespace {

using namespace ndis_host_test;

// Written by OpenControlDevice and set back to null before the create IRP is sent, so a later
// match with the device shows that this dispatch routine ran for that very IRP and not for an
// earlier one.
PDEVICE_OBJECT g_opened = nullptr;

// Fills in the status block before IoCompleteRequest, because the IRP may no longer belong to the
// dispatch routine once it is completed. For the same reason the status is returned from the
// argument and not read back from the IRP.
NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
NTSTATUS OpenControlDevice(PDEVICE_OBJECT device, PIRP irp)
{
    g_opened = device;
    return Complete(irp, STATUS_SUCCESS);
}
// Answers with STATUS_DEVICE_BUSY because nothing else in these tests gives that status: a sender
// can tell from the result alone that the driver's own routine took the IRP, and not a device's
// table or the default routine.
NTSTATUS DriverOwnIoctl(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_DEVICE_BUSY); }

// Owns all the storage that the attributes in `a` point into: `a` holds the addresses of the two
// counted strings and of the dispatch table, and the strings refer to the characters of `name` and
// `link`. A copy would still point into its source, so copying is deleted, and the record has to
// stay alive for the whole registration call.
struct DeviceAttributes {
    std::u16string name, link;
    UNICODE_STRING name_string{}, link_string{};
    // Starts as all null and gets a create routine alone. The first test relies on the gap: a
    // device-control IRP sent to the device finds no routine here and comes back as
    // STATUS_INVALID_DEVICE_REQUEST.
    PDRIVER_DISPATCH majors[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    NDIS_DEVICE_OBJECT_ATTRIBUTES a{};

    DeviceAttributes(std::u16string device_name, std::u16string link_name, ULONG extension_size)
        : name(std::move(device_name)), link(std::move(link_name))
    {
        name_string = Counted(name);
        link_string = Counted(link);
        majors[IRP_MJ_CREATE] = OpenControlDevice;
        a.Header = {NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES, NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1,
                    NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1};
        a.DeviceName = &name_string;
        // An empty link name means that no link is wanted, which is told to NDIS with a null
        // pointer and not with a string of length zero.
        a.SymbolicName = link.empty() ? nullptr : &link_string;
        a.MajorFunctions = majors;
        a.ExtensionSize = extension_size;
    }
    DeviceAttributes(const DeviceAttributes&) = delete;
    DeviceAttributes& operator=(const DeviceAttributes&) = delete;
};

using NdisDeviceTest = NdisHostTest;

// Follows one device from its registration inside the adapter's initialisation to its removal,
// then makes a bare device with one adapter and with two, and at last deregisters the driver to
// look at the dispatch table it leaves.
TEST_F(NdisDeviceTest, ADeviceHasItsNameLinkExtensionAndDispatchTable)
{
    g7::MachineScope scope(machine);
    // The miniport's own dispatch routine for its adapter's FDO stays in force.
    mini.object.MajorFunction[IRP_MJ_DEVICE_CONTROL] = DriverOwnIoctl;
    DeviceAttributes attributes(u"\\Device\\G7NIC0", u"\\DosDevices\\G7NIC0", 72);
    PDEVICE_OBJECT device = nullptr;
    NDIS_HANDLE device_handle = nullptr;
    // The call takes the driver handle, which names no adapter. That the device is counted for
    // this adapter follows from where the call is made: inside the adapter's MiniportInitializeEx.
    // The registrations further down are made outside it and are counted by another rule.
    mini.on_initialize = [&](NDIS_HANDLE) {
        return NdisRegisterDeviceEx(mini.handle, &attributes.a, &device, &device_handle);
    };
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device_handle, nullptr);
    EXPECT_EQ(g7::NdisAdapterDeviceCount(adapter), 1u);
    EXPECT_EQ(device->DriverObject, &mini.object);
    EXPECT_EQ(device->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(g7::FindDevice("\\??\\G7NIC0"), device);
    EXPECT_EQ(g7::DeviceName(device), "\\Device\\G7NIC0");

    auto* extension = static_cast<UCHAR*>(NdisGetDeviceReservedExtension(device));
    ASSERT_NE(extension, nullptr);
    // The extension must arrive zeroed over its full 72 bytes. The assertion stops at the first
    // byte that is not, so a bad block gives one failure and not up to 72.
    for (int i = 0; i < 72; i++) ASSERT_EQ(extension[i], 0) << "byte " << i;
    memset(extension, 0xA5, 72);  // all of it is the miniport's
    // Neither the adapter's FDO nor the bus PDO was made by NdisRegisterDeviceEx, so they have no
    // reserved extension to hand out, although the FDO belongs to the same driver object.
    EXPECT_EQ(NdisGetDeviceReservedExtension(g7::NdisAdapterFdo(adapter)), nullptr);
    EXPECT_EQ(NdisGetDeviceReservedExtension(pdo->device()), nullptr);

    // The device's IRPs go to its table; the FDO's where the driver sent them.
    g_opened = nullptr;
    EXPECT_EQ(g7::SendIrp(device, IRP_MJ_CREATE, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(g_opened, device);
    // The same major code gives two answers. The device's table has no routine for it, so the
    // request is invalid there, while the FDO reaches DriverOwnIoctl and reports busy. A close on
    // the FDO, for which the driver set nothing, is invalid again.
    EXPECT_EQ(g7::SendIrp(device, IRP_MJ_DEVICE_CONTROL, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(g7::SendIrp(g7::NdisAdapterFdo(adapter), IRP_MJ_DEVICE_CONTROL, 0).status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(g7::SendIrp(g7::NdisAdapterFdo(adapter), IRP_MJ_CLOSE, 0).status, STATUS_INVALID_DEVICE_REQUEST);

    NdisDeregisterDeviceEx(device_handle);
    EXPECT_EQ(g7::NdisAdapterDeviceCount(adapter), 0u);
    EXPECT_EQ(g7::FindDevice("\\Device\\G7NIC0"), nullptr);
    // An empty target stands for a link that does not exist, so deregistering has to delete the
    // link together with the device.
    EXPECT_EQ(g7::SymbolicLinkTarget(machine, "\\DosDevices\\G7NIC0"), "");

    // Made outside the adapter's handlers, a device counts for the driver's only
    // adapter, and for none once there are two.
    // The user-mode interface's device comes with the default object type, which NDIS
    // takes as well.
    DeviceAttributes bare(u"\\Device\\G7ND0", u"", 0);
    bare.a.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    ASSERT_EQ(NdisRegisterDeviceEx(mini.handle, &bare.a, &device, &device_handle), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g7::NdisAdapterDeviceCount(adapter), 1u);
    // With an extension size of 0 the answer is null, not a pointer to an empty block. A caller
    // has to check for it.
    EXPECT_EQ(NdisGetDeviceReservedExtension(device), nullptr);
    NdisDeregisterDeviceEx(device_handle);
    g7::PlatformDevice pdo2("\\Device\\g7bus1");
    g7::NdisAdapter* second = nullptr;
    ASSERT_EQ(g7::NdisAddDevice(machine, &mini.object, pdo2.device(), &second), NDIS_STATUS_SUCCESS);
    // The same name can be registered again because the previous device was deregistered first.
    // With two adapters present NDIS cannot tell whose the device is, so both counts stay at 0.
    ASSERT_EQ(NdisRegisterDeviceEx(mini.handle, &bare.a, &device, &device_handle), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g7::NdisAdapterDeviceCount(adapter), 0u);
    EXPECT_EQ(g7::NdisAdapterDeviceCount(second), 0u);
    NdisDeregisterDeviceEx(device_handle);
    g7::NdisRemoveDevice(second);

    // Deregistering the driver gives its dispatch table back.
    g7::NdisRemoveDevice(adapter);
    // TearDown takes a null adapter or driver handle to mean that the test has already removed it,
    // so both are cleared here to keep it from removing them twice.
    adapter = nullptr;
    NdisMDeregisterMiniportDriver(mini.handle);
    mini.handle = nullptr;
    // DriverOwnIoctl was put in after SetUp had registered the driver, and it is still there
    // afterwards. The create entry, which the test never set, holds the default routine again and
    // no longer leads to NDIS.
    EXPECT_EQ(mini.object.MajorFunction[IRP_MJ_DEVICE_CONTROL], DriverOwnIoctl);
    EXPECT_EQ(mini.object.MajorFunction[IRP_MJ_CREATE], g7::InvalidDeviceRequest);
}

// Keeps one device registered, then tries registrations that must fail at different stages. After
// each one the driver's device list, the names and the links have to be just as they were before
// it.
TEST_F(NdisDeviceTest, FailedRegistrationsLeaveNothing)
{
    g7::MachineScope scope(machine);
    DeviceAttributes taken(u"\\Device\\G7NIC0", u"\\DosDevices\\G7NIC0", 72);
    PDEVICE_OBJECT first = nullptr;
    NDIS_HANDLE first_handle = nullptr;
    ASSERT_EQ(NdisRegisterDeviceEx(mini.handle, &taken.a, &first, &first_handle), NDIS_STATUS_SUCCESS);
    // The head of the driver's device list. New devices are linked in at the head, so an unchanged
    // value after a failure shows that no half-made device stayed behind.
    PDEVICE_OBJECT devices_before = mini.object.DeviceObject;

    struct Case {
        const char* what;
        std::u16string name, link;
        // Changes one field of otherwise valid attributes, so that the expected status can have
        // just one cause. It is left empty where the names or an injected fault cause the failure.
        std::function<void(NDIS_DEVICE_OBJECT_ATTRIBUTES&)> spoil;
        const char* fault;
        NDIS_STATUS expected;
    };
    // The cases fail at different depths. A taken name stops the device object itself, while a
    // taken link or a fault in IoCreateSymbolicLink comes when a device object may already exist,
    // which then has to be deleted again.
    const Case kCases[] = {
        {"name taken", u"\\Device\\G7NIC0", u"\\DosDevices\\G7NIC1", {}, nullptr, STATUS_OBJECT_NAME_COLLISION},
        {"link taken", u"\\Device\\G7NIC1", u"\\DosDevices\\G7NIC0", {}, nullptr, STATUS_OBJECT_NAME_COLLISION},
        {"wrong header type", u"\\Device\\G7NIC1", u"",
         [](auto& a) { a.Header.Type = NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION; }, nullptr, NDIS_STATUS_INVALID_PARAMETER},
        {"revision 0", u"\\Device\\G7NIC1", u"", [](auto& a) { a.Header.Revision = 0; }, nullptr,
         NDIS_STATUS_INVALID_PARAMETER},
        {"55 bytes", u"\\Device\\G7NIC1", u"", [](auto& a) { a.Header.Size = 55; }, nullptr,
         NDIS_STATUS_INVALID_PARAMETER},
        {"no name", u"\\Device\\G7NIC1", u"", [](auto& a) { a.DeviceName = nullptr; }, nullptr,
         NDIS_STATUS_INVALID_PARAMETER},
        {"injected", u"\\Device\\G7NIC1", u"\\DosDevices\\G7NIC1", {}, "NdisRegisterDeviceEx",
         STATUS_INSUFFICIENT_RESOURCES},
        {"no device object", u"\\Device\\G7NIC1", u"\\DosDevices\\G7NIC1", {}, "IoCreateDevice",
         STATUS_INSUFFICIENT_RESOURCES},
        {"no link", u"\\Device\\G7NIC1", u"\\DosDevices\\G7NIC1", {}, "IoCreateSymbolicLink",
         STATUS_INSUFFICIENT_RESOURCES},
        {"a descriptor that cannot be checked", u"\\Device\\G7NIC1", u"\\DosDevices\\G7NIC1",
         [](auto& a) {
             // The attributes keep the address of this string after the lambda has returned, so it
             // needs static storage. A local one would be gone by the time NDIS reads it.
             static const UNICODE_STRING bad = RTL_CONSTANT_STRING(u"D:P(A;;GA;;;NOBODY)");
             a.DefaultSDDLString = &bad;
         },
         nullptr, STATUS_INVALID_PARAMETER},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        DeviceAttributes attributes(k.name, k.link, 72);
        // Calling an empty std::function throws, so the cases without a change are skipped here.
        if (k.spoil) k.spoil(attributes.a);
        if (k.fault != nullptr) g7::InjectFault(machine, k.fault, {0, 1, STATUS_INSUFFICIENT_RESOURCES});
        // Both outputs start as a non-null value that is no real pointer. The null checks below
        // then show that the failing call cleared them, which a null start would hide.
        PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
        NDIS_HANDLE device_handle = reinterpret_cast<NDIS_HANDLE>(1);
        EXPECT_EQ(NdisRegisterDeviceEx(mini.handle, &attributes.a, &device, &device_handle), k.expected);
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(device_handle, nullptr);
        EXPECT_EQ(mini.object.DeviceObject, devices_before);
        EXPECT_EQ(g7::FindDevice("\\Device\\G7NIC1"), nullptr);
        EXPECT_EQ(g7::SymbolicLinkTarget(machine, "\\DosDevices\\G7NIC1"), "");
        // The link of the first device must still lead to it. A clean-up that deleted the link by
        // name after a collision would break exactly this in the "link taken" case.
        EXPECT_EQ(g7::FindDevice("\\??\\G7NIC0"), first);
        // A fault that its case did not use up would otherwise strike in the next one and give it
        // the wrong status.
        g7::ClearFaults(machine);
    }
    NdisDeregisterDeviceEx(first_handle);
}

// Leaves a device registered while the adapter and then the driver go away. NDIS has to remove it
// and also report it, as the expected finding below demands.
TEST_F(NdisDeviceTest, ADeviceLeftWhenTheDriverGoesIsAFinding)
{
    // A fragment of the finding's text. TearDown fails the test both for a finding that matches no
    // fragment and for a fragment that no finding contains, so this line requires the report as
    // well as permitting it.
    expected_findings = {"device \\Device\\G7NIC0 of miniport driver"};
    g7::MachineScope scope(machine);
    DeviceAttributes attributes(u"\\Device\\G7NIC0", u"\\DosDevices\\G7NIC0", 72);
    PDEVICE_OBJECT device = nullptr;
    NDIS_HANDLE device_handle = nullptr;
    ASSERT_EQ(NdisRegisterDeviceEx(mini.handle, &attributes.a, &device, &device_handle), NDIS_STATUS_SUCCESS);
    g7::NdisRemoveDevice(adapter);
    adapter = nullptr;
    NdisMDeregisterMiniportDriver(mini.handle);
    mini.handle = nullptr;
    // NDIS took the device and its link down with the driver.
    EXPECT_EQ(g7::FindDevice("\\Device\\G7NIC0"), nullptr);
    EXPECT_EQ(g7::SymbolicLinkTarget(machine, "\\DosDevices\\G7NIC0"), "");
    // The adapter's FDO went with NdisRemoveDevice and the left device with the driver, so the
    // driver object's device list must now be empty.
    EXPECT_EQ(mini.object.DeviceObject, nullptr);
}

TEST_F(NdisDeviceTest, HandlesNdisNeverGaveOutStopTheMachine)
{
    // The statement runs in a child process that has to die with the given text in its error
    // output. The machine of the test process is not touched by it, so TearDown still finds a
    // working one.
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            int not_a_device = 0;
            NdisDeregisterDeviceEx(&not_a_device);
        },
        "not an NDIS device handle");
    // A live handle of the wrong kind must be refused just like a pointer to something that is no
    // NDIS object at all.
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            DeviceAttributes attributes(u"\\Device\\G7NIC0", u"", 0);
            PDEVICE_OBJECT device = nullptr;
            NDIS_HANDLE device_handle = nullptr;
            // The adapter handle is not the driver handle NDIS wants.
            NdisRegisterDeviceEx(handle(), &attributes.a, &device, &device_handle);
        },
        "not a miniport driver handle");
}

}  // namespace
