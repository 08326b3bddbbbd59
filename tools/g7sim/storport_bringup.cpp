/*
 * Lets a scenario run a storage miniport on a simulated machine and see what it asked of the bus.
 * A paired bus child and a loaded image come first, because adding an adapter takes the image's
 * driver object and the child's device object. The bus child records the driver's commands until
 * they are printed. Load, start and unload failures go to the caller's Outcome as well as the
 * return value.
 */
#include "storport_bringup.h"

#include <cstdio>

namespace g7sim {

namespace {

const char* CommandName(const g7::BusCommand& c)
{
    switch (c.code) {
    case G7_ALLOC_CHILD_RESOURCES: return "attach";
    case G7_FREE_CHILD_RESOURCES: return "detach";
    case G7_QUERY_INFO: return "adapter information";
    case G7_REGISTER_CALLBACK:
        // One code registers both callbacks, so the kind field tells them apart, and a null
        // function pointer means the callback is being withdrawn. Any kind other than surprise
        // removal is named as the debug dump.
        if (c.U32(VBD_REGCB_KIND) == VbdCallbackSurpriseRemoval)
            return c.Ptr(VBD_REGCB_FN) != nullptr ? "surprise-removal callback" : "surprise-removal callback off";
        return c.Ptr(VBD_REGCB_FN) != nullptr ? "debug-dump callback" : "debug-dump callback off";
    case G7_GET_PORT_STATUS: return "link state";
    case G7_REGISTER_LINK_CALLBACK: return "link callback";
    case G7_STOP_CHILD: return "stop";
    case G7_PAIR_WITH_NIC: return "pairing";
    default: return "?";
    }
}

}  // namespace

void PrintBusCommands(g7::BusChild& bus, const char* what)
{
    // Name first, code after: a number before a name reads as a count.
    printf("    %s (in order, with their codes):", what);
    const char* separator = " ";
    for (const g7::BusCommand& c : bus.Commands()) {
        printf("%s%s (%u)", separator, CommandName(c), c.code);
        separator = ", ";
    }
    printf("\n");
    bus.ClearCommands();
}

std::unique_ptr<g7::BusChild> PairedStorageFunction(g7::Machine& machine, g7::ChipGeneration chip,
                                                    g7::BusFunction function, int index,
                                                    std::vector<NET_IFINDEX>& interfaces)
{
    g7::NetInterfaceConfig nic;
    // The last byte keeps the addresses distinct for indexes 0 to 255: index 3 gives
    // 02:47:37:00:00:03.
    nic.mac = {0x02, 0x47, 0x37, 0x00, 0x00, static_cast<UCHAR>(index)};
    interfaces.push_back(g7::AddNetInterface(machine, nic));
    g7::BusChildConfig child = g7::DefaultBusChildConfig(chip, function);
    child.pf_number = static_cast<UCHAR>(index);
    child.port_ids[VBD_PORT_ID_ADAPTER_NUMBER] = static_cast<USHORT>(index);
    auto bus = std::make_unique<g7::BusChild>(std::move(child));
    // The last entry is the interface added above, so the list must not change in between.
    bus->PairWithNetInterface(interfaces.back());
    return bus;
}

std::unique_ptr<g7::DriverImage> LoadStorportImage(g7::Machine& machine, const char* driver, Outcome& outcome)
{
    NTSTATUS status = STATUS_SUCCESS;
    auto image = g7::DriverImage::Load(machine, g7::DriverImageDirectory() + "/" + driver + ".sys.so", driver, &status);
    if (image == nullptr) {
        char why[96];
        snprintf(why, sizeof(why), "%s did not load (%#x)", driver, static_cast<unsigned>(status));
        outcome.Fail(why);
        return nullptr;
    }
    printf("%s loaded beside qvg7ndis (a Storport virtual miniport)\n", driver);
    return image;
}

bool AddAndStartStorportAdapter(g7::Machine& machine, g7::DriverImage& image, g7::BusChild& bus, const std::string& label,
                                std::vector<g7::StorportAdapter*>& adapters, Outcome& outcome)
{
    g7::StorportAdapter* adapter = nullptr;
    if (!NT_SUCCESS(g7::StorportAddDevice(machine, image.driver_object(), bus.pdo(), &adapter))) {
        outcome.Fail(label + ": Storport could not add it");
        return false;
    }
    // A false return leaves two possible states: after a failed add the list is unchanged, after a
    // failed start it is one longer.
    adapters.push_back(adapter);
    if (!NT_SUCCESS(g7::StorportStartDevice(adapter))) {
        outcome.Fail(label + ": find and initialise failed");
        return false;
    }
    return true;
}

bool UnloadStorportImage(std::unique_ptr<g7::DriverImage>& image, const char* driver, Outcome& outcome)
{
    // The image must not be null here. The findings are held by value, so they can still be
    // reported once the reset has cleared the caller's pointer.
    std::vector<g7::VerifierFinding> findings = image->Unload();
    image.reset();
    for (const auto& f : findings) outcome.Fail(std::string(driver) + ": verifier: " + f.kind + ": " + f.text);
    return findings.empty();
}

}  // namespace g7sim
