// Build-time tool: makes the AppImage file of the client.
//   mark_appimage IN OUT
// Copies the ELF executable IN to OUT and marks the copy as a type-2 AppImage
// ("AI" and the type byte 2 at offset 8, in the ELF identification padding).
// The image links the system's GTK and WebKitGTK and bundles no libraries,
// so the mark is all that makes the executable an AppImage. OUT appears
// complete or not at all (written beside it, then renamed), mode 0755.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: mark_appimage IN OUT\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "mark_appimage: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    const unsigned char elf[4] = {0x7f, 'E', 'L', 'F'};
    if (bytes.size() < 16 || std::string(bytes.begin(), bytes.begin() + 4) != std::string(elf, elf + 4)) {
        std::cerr << "mark_appimage: " << argv[1] << " is not an ELF file\n";
        return 1;
    }
    // Bytes 8..10 are ELF padding: anything but zeros or an existing mark
    // means the layout is not what the loader and the mark expect.
    bool zero = bytes[8] == 0 && bytes[9] == 0 && bytes[10] == 0;
    bool marked = bytes[8] == 'A' && bytes[9] == 'I' && bytes[10] == 2;
    if (!zero && !marked) {
        std::cerr << "mark_appimage: unexpected bytes at offset 8 of " << argv[1] << "\n";
        return 1;
    }
    bytes[8] = 'A';
    bytes[9] = 'I';
    bytes[10] = 2;

    std::string out = argv[2], tmp = out + ".part";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f.flush()) {
            std::cerr << "mark_appimage: cannot write " << tmp << "\n";
            std::remove(tmp.c_str());
            return 1;
        }
    }
    if (chmod(tmp.c_str(), 0755) != 0 || std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::cerr << "mark_appimage: cannot create " << out << "\n";
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
