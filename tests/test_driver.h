// A driver object the test owns, named and linked as the loader makes an image's: its
// name "\Driver\<service>", its extension, its service key as the registry path and the
// I/O manager's default dispatch. The strings live in the record, so it does not move.
#pragma once

#include <string>

#include <wdm.h>

#include "g7/iomgr.h"

namespace g7test {

struct TestDriver {
    std::u16string name;
    std::u16string path;
    DRIVER_EXTENSION extension{};
    DRIVER_OBJECT object{};
    UNICODE_STRING registry_path{};

    explicit TestDriver(const std::u16string& service)
        : name(u"\\Driver\\" + service),
          path(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service)
    {
        object.Type = IO_TYPE_DRIVER;
        object.Size = sizeof(DRIVER_OBJECT);
        object.DriverName = Counted(name);
        object.DriverExtension = &extension;
        extension.DriverObject = &object;
        g7::InitializeDriverDispatch(&object);
        registry_path = Counted(path);
    }
    TestDriver(const TestDriver&) = delete;
    TestDriver& operator=(const TestDriver&) = delete;

private:
    static UNICODE_STRING Counted(std::u16string& s)
    {
        UNICODE_STRING u;
        u.Buffer = s.data();
        u.Length = u.MaximumLength = static_cast<USHORT>(s.size() * sizeof(WCHAR));
        return u;
    }
};

}  // namespace g7test
