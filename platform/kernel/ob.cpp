// Object references: ObReferenceObjectByHandle for the handles of the current machine,
// and reference counts that the verifier checks at shutdown.
#include <map>

#include "core.h"
#include "g7/faults.h"
#include "g7/handles.h"

// Counts references to kernel objects for each machine and turns a handle into a counted object
// pointer. ObReferenceObjectByHandle looks the handle up, checks its type and adds a reference
// through ObfReferenceObject; ObfDereferenceObject takes it back. Both work on one ReferenceBook
// under its mutex, as does DeleteObjectWhenUnreferenced, which puts off an owner's delete until
// the last reference goes. At shutdown UnreleasedReferences reports what is left and clears the
// machine's entries.
struct _OBJECT_TYPE {
    const char* name;
};

namespace {

// The names have to equal what HandleObject::Kind() returns, because ObReferenceObjectByHandle
// compares the two with strcmp.
_OBJECT_TYPE thread_type{"thread"};
_OBJECT_TYPE file_type{"file"};
_OBJECT_TYPE event_type{"event"};
POBJECT_TYPE thread_type_ptr = &thread_type;
POBJECT_TYPE file_type_ptr = &file_type;
POBJECT_TYPE event_type_ptr = &event_type;

struct ReferenceBook {
    std::mutex mu;
    // An entry exists only while its count is above zero: the dereference that reaches zero erases
    // it.
    std::map<std::pair<g7::MachineState*, void*>, LONG_PTR> references;
    // Objects deleted by their owner while references remain: freed by the last one.
    std::map<std::pair<g7::MachineState*, void*>, void (*)(void*)> deleted;
};

ReferenceBook& Book()
{
    // Allocated once and not destroyed, so destructors of static objects can still use it at exit.
    static auto* book = new ReferenceBook();
    return *book;
}

std::vector<g7::VerifierFinding> UnreleasedReferences(g7::MachineState& m)
{
    std::vector<g7::VerifierFinding> findings;
    std::vector<std::pair<void*, void (*)(void*)>> to_free;
    ReferenceBook& book = Book();
    std::unique_lock<std::mutex> lk(book.mu);
    for (auto it = book.deleted.begin(); it != book.deleted.end();) {
        if (it->first.first != &m) {
            ++it;
            continue;
        }
        // The callbacks are gathered here and run after the unlock, since the mutex is not
        // recursive and a callback may come back to this book.
        to_free.emplace_back(it->first.second, it->second);
        it = book.deleted.erase(it);
    }
    for (auto it = book.references.begin(); it != book.references.end();) {
        if (it->first.first != &m) {
            ++it;
            continue;
        }
        char text[160];
        snprintf(text, sizeof(text), "object %p still has %lld reference(s) taken by ObReferenceObject*",
                 it->first.second, static_cast<long long>(it->second));
        findings.push_back({"object reference", text});
        it = book.references.erase(it);
    }
    lk.unlock();
    // Reported; now released so that only the report remains of them.
    for (auto& [object, free_object] : to_free) free_object(object);
    return findings;
}

struct RegisterCheck {
    RegisterCheck() { g7::RegisterShutdownCheck(UnreleasedReferences); }
} register_check;

}  // namespace

POBJECT_TYPE* PsThreadType = &thread_type_ptr;
POBJECT_TYPE* IoFileObjectType = &file_type_ptr;
POBJECT_TYPE* ExEventObjectType = &event_type_ptr;

using namespace g7;

LONG_PTR ObfReferenceObject(PVOID Object)
{
    if (Object == nullptr) BugCheck(kDriverVerifierDetectedViolation, "ObReferenceObject of NULL");
    ReferenceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    // A missing entry starts at zero, so the first reference returns 1 and the second 2.
    return ++book.references[{&CurrentState(), Object}];
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    ReferenceBook& book = Book();
    std::unique_lock<std::mutex> lk(book.mu);
    auto it = book.references.find({&CurrentState(), Object});
    if (it == book.references.end())
        BugCheck(kDriverVerifierDetectedViolation, "ObDereferenceObject of %p, which holds no reference", Object);
    LONG_PTR left = --it->second;
    if (left != 0) return left;
    book.references.erase(it);
    auto deleted = book.deleted.find({&CurrentState(), Object});
    if (deleted != book.deleted.end()) {
        void (*free_object)(void*) = deleted->second;
        book.deleted.erase(deleted);
        // Unlocked first, as the callback may dereference another object and would then wait for a
        // mutex its own thread holds.
        lk.unlock();
        free_object(Object);
    }
    return 0;
}

namespace g7 {

void DeleteObjectWhenUnreferenced(void* object, void (*free_object)(void* object))
{
    ReferenceBook& book = Book();
    std::unique_lock<std::mutex> lk(book.mu);
    auto key = std::make_pair(&CurrentState(), object);
    // With references outstanding the callback is stored and runs in the ObfDereferenceObject that
    // brings the count to zero; otherwise the object is freed at once.
    if (book.references.count(key) != 0) {
        book.deleted[key] = free_object;
        return;
    }
    lk.unlock();
    free_object(object);
}

}  // namespace g7

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    UNREFERENCED_PARAMETER(AccessMode);
    CheckIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObjectByHandle");
    if (Object == nullptr) return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    NTSTATUS injected;
    if (ShouldFail("ObReferenceObjectByHandle", &injected)) return injected;
    HandleObject* h = HandleLookup(Handle);
    if (h == nullptr) return STATUS_INVALID_HANDLE;
    // A null ObjectType accepts whatever kind the handle has. A mismatch returns before a
    // reference is taken, so the caller has nothing to release.
    if (ObjectType != nullptr && strcmp(ObjectType->name, h->Kind()) != 0) return STATUS_OBJECT_TYPE_MISMATCH;
    void* object = h->Object();
    if (object == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    ObfReferenceObject(object);
    *Object = object;
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    return STATUS_SUCCESS;
}
