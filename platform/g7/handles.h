// Kernel handles: each machine has one handle table, as the system process has on
// Windows. A platform object that drivers reach through a handle (a registry key, a
// thread, ...) implements HandleObject; ZwClose closes any of them. Handles left open
// when a machine shuts down are verifier findings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nt/types.h"

namespace g7 {

class Machine;

class HandleObject {
public:
    virtual ~HandleObject() = default;
    // Called once, by ZwClose, before the handle disappears from the table.
    virtual void Close() {}
    // The object body that ObReferenceObjectByHandle hands out; nullptr when drivers
    // may not reference it.
    virtual void* Object() { return nullptr; }
    // The object type's name, as ObReferenceObjectByHandle compares it ("thread",
    // "file", "event", "key").
    virtual const char* Kind() const = 0;
    // For the verifier's report of handles left open.
    virtual std::string Describe() const = 0;
};

// Inserts the object in the current machine's handle table. Handles are kernel
// handles (top bit set) and a closed handle's value is not handed out again, so a
// stale handle is caught as invalid.
HANDLE HandleInsert(std::unique_ptr<HandleObject> object);
// The object of a handle of the current machine, or nullptr. The pointer is valid
// until the handle is closed.
HandleObject* HandleLookup(HANDLE handle);
// The same, keeping the object alive while the caller uses it even if another
// thread closes the handle meanwhile.
std::shared_ptr<HandleObject> HandleReference(HANDLE handle);
// Closes a handle of the current machine: STATUS_INVALID_HANDLE when there is none.
NTSTATUS HandleClose(HANDLE handle);

size_t OpenHandleCount(Machine& machine);
// One line per open handle: its value and the object's description.
std::vector<std::string> OpenHandleDescriptions(Machine& machine);

}  // namespace g7
