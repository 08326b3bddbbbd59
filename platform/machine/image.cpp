// Driver image loading. Each load copies the image file to a private path and opens
// that copy, so the dynamic loader maps a fresh set of the driver's globals; the
// image's kernel imports resolve against the one platform library of the process.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../kernel/core.h"
#include "g7/image.h"
#include "g7/iomgr.h"
#include "g7/registry.h"

#ifndef G7_IMAGE_DIR
#define G7_IMAGE_DIR "."
#endif

namespace g7 {

// The record must keep one heap address from registration to destruction: the machine's image list
// points at it, driver_object and extension point at each other, and the UNICODE_STRINGs point
// into the two u16strings.
struct LoadedImage {
    MachineState* machine = nullptr;
    std::string service;
    std::string copy_path;
    void* handle = nullptr;
    uintptr_t begin = 0;
    uintptr_t end = 0;
    DRIVER_OBJECT driver_object{};
    DRIVER_EXTENSION extension{};
    std::u16string driver_name;
    std::u16string registry_path;
    UNICODE_STRING registry_path_string{};
    bool unloaded = false;
};

namespace {

// Each byte becomes one UTF-16 unit with no decoding, so the result is right for ASCII names.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The string borrows text's buffer, so text must outlive it and stay unmodified. Lengths are in
// bytes: "\Driver\abc" has 11 characters, so Length is 22 and MaximumLength 24, the extra 2 being
// the terminator that u16string keeps.
void SetUnicode(UNICODE_STRING* u, std::u16string& text)
{
    u->Buffer = text.data();
    u->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    u->MaximumLength = static_cast<USHORT>(u->Length + sizeof(WCHAR));
}

std::string PrivateCopyPath(const std::string& path)
{
    // The process id separates processes and the serial separates loads within one: two loads of
    // a.so in process 7 get g7-images-7/0-a.so and g7-images-7/1-a.so. With one shared path the
    // second dlopen would return the first mapping and its globals.
    static std::atomic<int> serial{0};
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("g7-images-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return (dir / (std::to_string(serial.fetch_add(1)) + "-" + std::filesystem::path(path).filename().string()))
        .string();
}

struct RangeQuery {
    const char* path;
    uintptr_t begin;
    uintptr_t end;
};

// Callback for dl_iterate_phdr: 0 moves on to the next loaded object, 1 ends the walk. Without a
// match the query keeps the caller's zeros.
int FindRange(struct dl_phdr_info* info, size_t, void* data)
{
    auto* q = static_cast<RangeQuery*>(data);
    if (info->dlpi_name == nullptr || strcmp(info->dlpi_name, q->path) != 0) return 0;
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        // Only PT_LOAD headers map memory. With the object at 0x10000 and segments at 0 (size
        // 0x800) and 0x1000 (size 0x300), the range is 0x10000 to 0x11300. p_memsz also covers
        // zero-filled globals that take no room in the file.
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        lo = std::min(lo, start);
        hi = std::max(hi, start + ph.p_memsz);
    }
    q->begin = lo;
    q->end = hi;
    return 1;
}

// The end is exclusive, so an image with begin and end both 0 contains no address.
bool InRange(const LoadedImage& image, const void* address)
{
    auto a = reinterpret_cast<uintptr_t>(address);
    return a >= image.begin && a < image.end;
}

// Finds what still refers to the image by comparing stored code addresses with its range. An empty
// result is what lets the callers unmap the code, so a new kind of object that can hold a driver
// routine needs a check here too.
std::vector<VerifierFinding> LeftBehind(LoadedImage& image)
{
    MachineState& m = *image.machine;
    std::vector<VerifierFinding> findings;
    // The format must take the service name first and then at most two pointers; the device text
    // uses one and the spare argument is ignored. Text beyond 255 characters is cut.
    auto add = [&](const char* kind, const char* format, const void* a, const void* b) {
        char text[256];
        snprintf(text, sizeof(text), format, image.service.c_str(), a, b);
        findings.push_back({kind, text});
    };
    {
        std::lock_guard<std::mutex> lk(m.clock->lock());
        ForEachQueuedDpc(m, [&](KDPC* d, Processor&) {
            if (InRange(image, reinterpret_cast<const void*>(d->DeferredRoutine)))
                add("dpc", "%s unloaded with DPC %p (routine %p) queued", d,
                    reinterpret_cast<const void*>(d->DeferredRoutine));
        });
        // A timer without a DPC has no routine to call, so nothing ties it to an image and it is
        // passed over.
        for (KTIMER* timer : m.clock->ArmedTimersLocked(&m))
            if (timer->Dpc && InRange(image, reinterpret_cast<const void*>(timer->Dpc->DeferredRoutine)))
                add("timer", "%s unloaded with timer %p (DPC routine %p) armed", timer,
                    reinterpret_cast<const void*>(timer->Dpc->DeferredRoutine));
        // Whether the item is queued is not asked: an owner address inside the image is enough.
        for (IO_WORKITEM* item : m.work_items)
            if (InRange(image, item->owner))
                add("work item", "%s unloaded with work item %p (from code %p) not freed", item, item->owner);
        // A thread is tied to the image by its start routine alone, wherever it is executing now.
        for (auto& t : m.threads)
            if (t->kind == ThreadKind::System && !t->ended &&
                InRange(image, reinterpret_cast<const void*>(t->start_routine)))
                add("thread", "%s unloaded with system thread %p (start routine %p) running", t.get(),
                    reinterpret_cast<const void*>(t->start_routine));
    }
    // DeviceObject heads the driver's list of devices, so several remaining devices still give one
    // finding, for the first.
    if (image.driver_object.DeviceObject != nullptr)
        add("device", "%s unloaded with device object %p not deleted", image.driver_object.DeviceObject, nullptr);
    auto leaks = PoolLeaks(m, reinterpret_cast<const void*>(image.begin), reinterpret_cast<const void*>(image.end));
    for (auto& l : leaks) findings.push_back({l.kind, image.service + ": " + l.text});
    return findings;
}

// The copy is deleted even when the code stays, since a mapping outlives its file's name. The
// handle is dropped in both cases, so code kept here stays mapped until the process ends. A failed
// delete is ignored.
void CloseImage(LoadedImage& image, bool keep_code)
{
    // Code that something still points into stays mapped, so the report comes out
    // instead of a crash in unmapped memory.
    if (!keep_code && image.handle != nullptr) dlclose(image.handle);
    std::error_code ec;
    std::filesystem::remove(image.copy_path, ec);
    image.handle = nullptr;
}

// Only the pointer is removed; the record belongs to its DriverImage. This must happen before the
// record is freed, because AddressInDriverImage follows the listed pointers.
void ForgetImage(MachineState& m, LoadedImage* image)
{
    std::lock_guard<std::mutex> lk(m.images_mu);
    auto& v = m.images;
    v.erase(std::remove(v.begin(), v.end(), image), v.end());
}

}  // namespace

std::string DriverImageDirectory()
{
    const char* env = getenv("G7_IMAGE_DIR");
    return env && *env ? env : G7_IMAGE_DIR;
}

// Returns null on failure, with the reason in status. On success status holds DriverEntry's own
// value, which may be a success code other than STATUS_SUCCESS.
std::unique_ptr<DriverImage> DriverImage::Load(Machine& machine, const std::string& path, const std::string& service,
                                               NTSTATUS* status)
{
    NTSTATUS local;
    if (status == nullptr) status = &local;
    auto image = std::make_unique<LoadedImage>();
    image->machine = &machine.state();
    image->service = service;
    image->copy_path = PrivateCopyPath(path);
    std::error_code ec;
    if (!std::filesystem::copy_file(path, image->copy_path, std::filesystem::copy_options::overwrite_existing, ec)) {
        fprintf(stderr, "g7: cannot copy driver image %s: %s\n", path.c_str(), ec.message().c_str());
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    // RTLD_NOW makes a missing kernel import fail here, with a message, instead of at its first
    // call. RTLD_LOCAL keeps one driver's symbols, DriverEntry among them, from resolving
    // another's references.
    image->handle = dlopen(image->copy_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image->handle == nullptr) {
        fprintf(stderr, "g7: cannot load driver image %s: %s\n", path.c_str(), dlerror());
        CloseImage(*image, false);
        *status = STATUS_INVALID_IMAGE_FORMAT;
        return nullptr;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image->handle, "DriverEntry"));
    if (entry == nullptr) {
        fprintf(stderr, "g7: driver image %s exports no DriverEntry\n", path.c_str());
        CloseImage(*image, false);
        *status = STATUS_PROCEDURE_NOT_FOUND;
        return nullptr;
    }
    // The range has to be known before DriverEntry runs, since whatever the driver creates there
    // is matched against it.
    RangeQuery q{image->copy_path.c_str(), 0, 0};
    dl_iterate_phdr(FindRange, &q);
    image->begin = q.begin;
    image->end = q.end;

    DRIVER_OBJECT* d = &image->driver_object;
    d->Type = IO_TYPE_DRIVER;
    d->Size = sizeof(DRIVER_OBJECT);
    d->DriverStart = reinterpret_cast<PVOID>(image->begin);
    d->DriverSize = static_cast<ULONG>(image->end - image->begin);
    d->DriverExtension = &image->extension;
    d->DriverInit = entry;
    InitializeDriverDispatch(d);
    image->extension.DriverObject = d;
    image->driver_name = u"\\Driver\\" + Widen(service);
    SetUnicode(&d->DriverName, image->driver_name);
    SetUnicode(&image->extension.ServiceKeyName, image->driver_name);
    // ServiceKeyName shares driver_name's buffer. The pointer moves by 8 characters but the
    // lengths shrink by 16 bytes: for "abc", Length goes from 22 to 6 and MaximumLength from 24 to
    // 8.
    image->extension.ServiceKeyName.Buffer += 8;  // past "\Driver\"
    image->extension.ServiceKeyName.Length -= 8 * sizeof(WCHAR);
    image->extension.ServiceKeyName.MaximumLength -= 8 * sizeof(WCHAR);
    image->registry_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + Widen(service);
    SetUnicode(&image->registry_path_string, image->registry_path);
    RegistryCreateKey(machine, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service);

    {
        MachineState& m = machine.state();
        std::lock_guard<std::mutex> lk(m.images_mu);
        // Listed before DriverEntry is called, so AddressInDriverImage already recognises the
        // driver's code while it initialises.
        m.images.push_back(image.get());
    }
    NTSTATUS entry_status;
    {
        _KTHREAD* t = CurrentThreadOrNull();
        std::unique_ptr<MachineScope> scope;
        // Driver code needs a current thread belonging to this machine. A caller that already is
        // one is used as it stands; a plain host thread or another machine's thread gets a scope
        // lasting until the block ends.
        if (t == nullptr || t->machine != &machine.state()) scope = std::make_unique<MachineScope>(machine);
        entry_status = entry(d, &image->registry_path_string);
        if (CurrentThread()->irql != PASSIVE_LEVEL)
            BugCheck(kIrqlUnexpectedValue, "DriverEntry of %s returned at %s", service.c_str(),
                     IrqlName(CurrentThread()->irql));
        // Unlike Unload, this path does not drain first, so a DPC still queued by the failed
        // DriverEntry counts as left behind.
        if (!NT_SUCCESS(entry_status)) {
            // A failed DriverEntry is unloaded without its unload routine; it must
            // leave nothing behind.
            auto findings = LeftBehind(*image);
            ForgetImage(machine.state(), image.get());
            if (!findings.empty()) {
                for (auto& f : findings) fprintf(stderr, "***   %s: %s\n", f.kind.c_str(), f.text.c_str());
                BugCheck(kDriverUnloadedWithoutCancellingPendingOperations,
                         "DriverEntry of %s failed (0x%08X) and left %zu thing(s) behind", service.c_str(),
                         static_cast<ULONG>(entry_status), findings.size());
            }
            CloseImage(*image, false);
            *status = entry_status;
            return nullptr;
        }
    }
    *status = entry_status;
    std::unique_ptr<DriverImage> result(new DriverImage());
    result->image_ = std::move(image);
    return result;
}

// Findings of an explicit Unload go to its caller; here nobody would receive them, so they stop
// the run. An empty image_ is the normal state of the wrapper in UnloadAllImages.
DriverImage::~DriverImage()
{
    if (image_ == nullptr || image_->unloaded) return;
    auto findings = Unload();
    if (!findings.empty()) {
        for (auto& f : findings) fprintf(stderr, "***   %s: %s\n", f.kind.c_str(), f.text.c_str());
        BugCheck(kDriverUnloadedWithoutCancellingPendingOperations, "driver %s unloaded with %zu finding(s)",
                 image_->service.c_str(), findings.size());
    }
}

DRIVER_OBJECT* DriverImage::driver_object() { return &image_->driver_object; }
const std::string& DriverImage::service() const { return image_->service; }
bool DriverImage::Contains(const void* address) const { return InRange(*image_, address); }

// Runs the driver's unload routine, drains the machine, checks for leftovers, then closes the
// image. A second call returns no findings, even if the first had some.
std::vector<VerifierFinding> DriverImage::Unload()
{
    LoadedImage& image = *image_;
    if (image.unloaded) return {};
    MachineState& m = *image.machine;
    std::vector<VerifierFinding> findings;
    {
        _KTHREAD* t = CurrentThreadOrNull();
        std::unique_ptr<MachineScope> scope;
        if (t == nullptr || t->machine != &m) scope = std::make_unique<MachineScope>(*m.machine);
        if (image.driver_object.DriverUnload != nullptr) {
            image.driver_object.DriverUnload(&image.driver_object);
            if (CurrentThread()->irql != PASSIVE_LEVEL)
                BugCheck(kIrqlUnexpectedValue, "unload routine of %s returned at %s", image.service.c_str(),
                         IrqlName(CurrentThread()->irql));
        }
        // Must come after the unload routine and before the check, while the code is still mapped:
        // what has finished by then is not reported.
        m.machine->Drain();
        findings = LeftBehind(image);
    }
    image.unloaded = true;
    ForgetImage(m, &image);
    // A single finding is enough to keep the whole image mapped.
    CloseImage(image, !findings.empty());
    return findings;
}

bool AddressInDriverImage(MachineState& m, const void* address)
{
    std::lock_guard<std::mutex> lk(m.images_mu);
    for (const LoadedImage* image : m.images)
        if (!image->unloaded && InRange(*image, address)) return true;
    return false;
}

std::vector<VerifierFinding> UnloadAllImages(MachineState& m)
{
    std::vector<LoadedImage*> images;
    {
        // The list is copied because Unload reaches ForgetImage, which takes this same lock and
        // erases from m.images; holding the lock across the loop would deadlock.
        std::lock_guard<std::mutex> lk(m.images_mu);
        images = m.images;
    }
    std::vector<VerifierFinding> findings;
    // Last loaded goes first: images loaded as A, B, C are unloaded as C, B, A.
    for (auto it = images.rbegin(); it != images.rend(); ++it) {
        DriverImage wrapper;
        // The wrapper only borrows the record to reach Unload. Without the release below, its
        // destructor would free what the real DriverImage owns; that owner later sees unloaded set
        // and does nothing more.
        wrapper.image_.reset(*it);
        auto more = wrapper.Unload();
        (void)wrapper.image_.release();  // still owned by its DriverImage
        findings.insert(findings.end(), more.begin(), more.end());
    }
    return findings;
}

}  // namespace g7
