// Object references: ObReferenceObjectByHandle for the handles of the current machine,
// and reference counts that the verifier checks at shutdown.
#include <map>

#include "core.h"
#include "g7/handles.h"

struct _OBJECT_TYPE {
    const char* name;
};

namespace {

_OBJECT_TYPE thread_type{"thread"};
_OBJECT_TYPE file_type{"file"};
_OBJECT_TYPE event_type{"event"};
POBJECT_TYPE thread_type_ptr = &thread_type;
POBJECT_TYPE file_type_ptr = &file_type;
POBJECT_TYPE event_type_ptr = &event_type;

struct ReferenceBook {
    std::mutex mu;
    std::map<std::pair<g7::MachineState*, void*>, LONG_PTR> references;
};

ReferenceBook& Book()
{
    static auto* book = new ReferenceBook();
    return *book;
}

std::vector<g7::VerifierFinding> UnreleasedReferences(g7::MachineState& m)
{
    std::vector<g7::VerifierFinding> findings;
    ReferenceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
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
    return ++book.references[{&CurrentState(), Object}];
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    ReferenceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.references.find({&CurrentState(), Object});
    if (it == book.references.end())
        BugCheck(kDriverVerifierDetectedViolation, "ObDereferenceObject of %p, which holds no reference", Object);
    LONG_PTR left = --it->second;
    if (left == 0) book.references.erase(it);
    return left;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    UNREFERENCED_PARAMETER(AccessMode);
    CheckIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObjectByHandle");
    if (Object == nullptr) return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    HandleObject* h = HandleLookup(Handle);
    if (h == nullptr) return STATUS_INVALID_HANDLE;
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
