// SPDX-License-Identifier: GPL-3.0-or-later
// Reads back what Windows shows of an executable, the way Explorer's
// Properties does: the version resource's fixed version, the strings of the
// table its Translation entry names, and the sizes of the icon IDI_ICON1
// (the one Qt gives the window), and whether Windows starts it as a window
// or a console program. One "name=value" line each; status 1 with a line
// when the file has no version resource, no such icon or no PE header.
//   versioninfo.exe FILE
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string narrow(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return {};
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    out.resize(static_cast<size_t>(length - 1));
    return out;
}

bool print_version(const wchar_t* path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) {
        std::fprintf(stderr, "no version resource (error %lu)\n", GetLastError());
        return false;
    }
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(path, 0, size, data.data())) {
        std::fprintf(stderr, "the version resource cannot be read (error %lu)\n", GetLastError());
        return false;
    }
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        std::fprintf(stderr, "the version resource has no fixed part\n");
        return false;
    }
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    std::printf("fixed=%u.%u.%u.%u\n", unsigned{HIWORD(fixed->dwFileVersionMS)},
                unsigned{LOWORD(fixed->dwFileVersionMS)}, unsigned{HIWORD(fixed->dwFileVersionLS)},
                unsigned{LOWORD(fixed->dwFileVersionLS)});
    std::printf("type=%s\n", fixed->dwFileType == VFT_APP ? "application" : "other");

    struct Translation {
        WORD language;
        WORD code_page;
    };
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
        length < sizeof(Translation)) {
        std::fprintf(stderr, "the version resource names no translation\n");
        return false;
    }
    const auto* translation = static_cast<const Translation*>(value);
    for (const wchar_t* name :
         {L"FileDescription", L"FileVersion", L"ProductName", L"ProductVersion",
          L"OriginalFilename", L"CompanyName", L"LegalCopyright"}) {
        wchar_t query[96];
        std::swprintf(query, sizeof query / sizeof query[0], L"\\StringFileInfo\\%04x%04x\\%ls",
                      translation->language, translation->code_page, name);
        if (VerQueryValueW(data.data(), query, &value, &length) && length > 0)
            std::printf("%s=%s\n", narrow(name).c_str(),
                        narrow(static_cast<const wchar_t*>(value)).c_str());
    }
    return true;
}

// The icon group's entries as resources store them: a width of 0 is 256.
bool print_icon(const wchar_t* path) {
    HMODULE module =
        LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) {
        std::fprintf(stderr, "the file cannot be loaded for its resources (error %lu)\n",
                     GetLastError());
        return false;
    }
    bool found = false;
    HRSRC resource = FindResourceW(module, L"IDI_ICON1", MAKEINTRESOURCEW(14)); // RT_GROUP_ICON
    HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
    const auto* bytes = loaded ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
    const DWORD size = resource ? SizeofResource(module, resource) : 0;
    if (bytes && size >= 6) {
        const unsigned count = bytes[4] | (bytes[5] << 8);
        std::string sizes;
        for (unsigned i = 0; i < count && 6 + (i + 1) * 14 <= size; ++i) {
            const unsigned width = bytes[6 + i * 14];
            sizes += (sizes.empty() ? "" : ",") + std::to_string(width == 0 ? 256 : width);
        }
        std::printf("icon=%s\n", sizes.c_str());
        found = true;
    } else {
        std::fprintf(stderr, "no icon named IDI_ICON1\n");
    }
    FreeLibrary(module);
    return found;
}

// The subsystem the executable's PE header names: a window program starts
// without a console, a console program gets one.
bool print_subsystem(const wchar_t* path) {
    FILE* file = _wfopen(path, L"rb");
    if (!file) {
        std::fprintf(stderr, "the file cannot be opened\n");
        return false;
    }
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS nt{};
    const bool read =
        std::fread(&dos, sizeof dos, 1, file) == 1 && dos.e_magic == IMAGE_DOS_SIGNATURE &&
        std::fseek(file, dos.e_lfanew, SEEK_SET) == 0 && std::fread(&nt, sizeof nt, 1, file) == 1 &&
        nt.Signature == IMAGE_NT_SIGNATURE;
    std::fclose(file);
    if (!read) {
        std::fprintf(stderr, "no PE header\n");
        return false;
    }
    const WORD subsystem = nt.OptionalHeader.Subsystem;
    std::printf("subsystem=%s\n", subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI   ? "window"
                                  : subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI ? "console"
                                                                             : "other");
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: versioninfo.exe FILE\n");
        return 2;
    }
    const bool version = print_version(argv[1]);
    const bool icon = print_icon(argv[1]);
    const bool subsystem = print_subsystem(argv[1]);
    return version && icon && subsystem ? 0 : 1;
}
