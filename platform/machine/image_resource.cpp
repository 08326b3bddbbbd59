// Resources of an image: a Windows image carries them in its resource section, found
// by name; here a driver image (or the program a driver's library is linked into)
// carries each in an ELF section ".rsrc.<name>", read from the object's file.
#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <string>

#include "g7/image.h"

namespace g7 {

namespace {

struct ObjectQuery {
    uintptr_t address = 0;
    bool found = false;
    std::string path;
};

int FindObject(struct dl_phdr_info* info, size_t, void* data)
{
    auto* q = static_cast<ObjectQuery*>(data);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (q->address < start || q->address >= start + ph.p_memsz) continue;
        q->found = true;
        // The main program has no name here: its file is the process's executable.
        q->path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : "/proc/self/exe";
        return 1;
    }
    return 0;
}

bool ReadAt(std::ifstream& file, uint64_t offset, void* out, size_t size)
{
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<size_t>(file.gcount()) == size;
}

}  // namespace

std::optional<std::vector<uint8_t>> ImageResource(const void* code_address, std::string_view name)
{
    ObjectQuery q;
    q.address = reinterpret_cast<uintptr_t>(code_address);
    dl_iterate_phdr(FindObject, &q);
    if (!q.found) return std::nullopt;
    std::ifstream file(q.path, std::ios::binary);
    Elf64_Ehdr header;
    if (!file || !ReadAt(file, 0, &header, sizeof(header)) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return std::nullopt;
    Elf64_Shdr names;
    if (!ReadAt(file, header.e_shoff + uint64_t{header.e_shstrndx} * sizeof(Elf64_Shdr), &names, sizeof(names)))
        return std::nullopt;
    std::vector<char> strings(names.sh_size + 1, '\0');
    if (!ReadAt(file, names.sh_offset, strings.data(), names.sh_size)) return std::nullopt;
    const std::string wanted = ".rsrc." + std::string(name);
    for (uint16_t i = 0; i < header.e_shnum; i++) {
        Elf64_Shdr section;
        if (!ReadAt(file, header.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr), &section, sizeof(section)))
            return std::nullopt;
        if (section.sh_name >= names.sh_size || wanted != &strings[section.sh_name]) continue;
        if (section.sh_type != SHT_PROGBITS) return std::nullopt;
        std::vector<uint8_t> bytes(section.sh_size);
        if (!ReadAt(file, section.sh_offset, bytes.data(), bytes.size())) return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

}  // namespace g7
