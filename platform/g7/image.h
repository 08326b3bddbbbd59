// Driver images. A driver builds a loadable image whose only export is DriverEntry;
// each machine loads its own private copy, so two machines in one process have two
// sets of driver globals, as two computers would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "g7/machine.h"

namespace g7 {

struct LoadedImage;

class DriverImage {
public:
    // Loads a private copy of the image file at `path` into the current machine's
    // process space and calls DriverEntry with a new driver object and the registry
    // path "\Registry\Machine\System\CurrentControlSet\Services\<service>". On failure
    // returns nullptr and sets *status (DriverEntry's status, or why loading failed).
    static std::unique_ptr<DriverImage> Load(Machine& machine, const std::string& path, const std::string& service,
                                             NTSTATUS* status);
    // Unloads the image if Unload() was not called (findings then stop the process).
    ~DriverImage();
    DriverImage(const DriverImage&) = delete;
    DriverImage& operator=(const DriverImage&) = delete;

    DRIVER_OBJECT* driver_object();
    const std::string& service() const;
    // True when a code address lies inside this copy of the image.
    bool Contains(const void* address) const;

    // Calls the driver's unload routine, then checks that nothing of the image is
    // left behind: pool allocated by its code, queued DPCs and work items, armed
    // timers and threads running its code. Returns the findings.
    std::vector<VerifierFinding> Unload();

private:
    DriverImage() = default;
    friend std::vector<VerifierFinding> UnloadAllImages(MachineState& m);
    std::unique_ptr<LoadedImage> image_;
};

// A resource the image holding `code_address` carries (a driver image, or the test
// program a driver's library is linked into): the bytes of its section ".rsrc.<name>",
// as a driver places a resource with
//   __attribute__((section(".rsrc.MofResource"), used)) const char text[] = "...";
// nullopt when no loaded object holds the address or it has no such resource.
std::optional<std::vector<uint8_t>> ImageResource(const void* code_address, std::string_view name);

// Where the build put the driver images (directory of `<name>.sys.so` files).
std::string DriverImageDirectory();

}  // namespace g7
