// The desktop entry text, the Exec escaping and the icon.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "install_support.hpp"
#include "linux_desktop/desktop_entry.hpp"
#include "linux_desktop/icon.hpp"

namespace linux_desktop_entry_test {

using namespace linux_desktop;

namespace {

// Checks the generated entry text, its Exec escaping and the embedded icon. paths_for turns a data
// home into the InstallPaths that the entry functions take; their text is then compared exactly,
// line by line, or handed to desktop-file-validate. The icon tests read PNG header bytes at fixed
// offsets and let GdkPixbuf decode the whole picture.
InstallPaths paths_for(const std::string& data_home) {
    auto p = InstallPaths::from_environment("/home/x", data_home);
    EXPECT_TRUE(p.ok()) << p.error;
    return *p;
}

TEST(LinuxDesktopEntry, ExactText) {
    auto entry = desktop_entry_named(paths_for("/home/anna maria/.local/share"), kDisplayName);
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(*entry,
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Velquaris\n"
              "Comment=Praxisnachrichten mit Velquaris\n"
              "Exec=\"/home/anna maria/.local/share/kelvo/KELVO.AppImage\"\n"
              "Icon=de.kelvo.client\nTerminal=false\nCategories=Office;\nStartupWMClass=de.kelvo.client\n"
              "X-KELVO-Managed=true\n");
}

// Two layers apply: characters special inside double quotes get a backslash, and then each
// backslash is doubled for the file format. One backslash in the path thus becomes two, then four.
// A percent sign is just doubled, since alone it would start a field code.
TEST(LinuxDesktopEntry, ExecEscaping) {
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/p$x", "/p\\\\$x"},
        {"/p`x", "/p\\\\`x"},
        {"/p\"x", "/p\\\\\"x"},
        {"/p\\x", "/p\\\\\\\\x"},
        {"/p%x", "/p%%x"},
        {"/Bücher/ä b", "/Bücher/ä b"},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_escape(c.path), c.exec) << c.path;
    // The desktop entry format allows no equals sign in the path of the program.
    EXPECT_EQ(desktop_entry_named(paths_for("/home/a=b"), kDisplayName).error, "linux_desktop_exec_path_invalid");
}

TEST(LinuxDesktopEntry, LegacyEntryDiffersOnlyInNameAndComment) {
    auto p = paths_for("/home/x/.local/share");
    auto current = *desktop_entry_named(p, kDisplayName);
    auto legacy = *desktop_entry_named(p, kLegacyDisplayName);
    std::istringstream a(current), b(legacy);
    std::string la, lb;
    int line = 0;
    while (std::getline(a, la) && std::getline(b, lb)) {
        ++line;
        // The lines must be equal except for 4 and 5, Name and Comment. The count below shows that
        // the loop did not end early.
        EXPECT_EQ(la == lb, line != 4 && line != 5) << line;
    }
    EXPECT_EQ(line, 11);
    EXPECT_EQ(*legacy_desktop_hash(p), bytes_hash(legacy));
    EXPECT_NE(*legacy_desktop_hash(p), bytes_hash(current));
}

TEST(LinuxDesktopEntry, ValidatorAcceptsEntriesWithAwkwardPaths) {
    installsupport::TempDir t;
    for (std::string dir : {"plain", "anna maria", "d$l`r\"q\\b%p", "Bücher"}) {
        auto entry = desktop_entry_named(paths_for(t / dir), kDisplayName);
        ASSERT_TRUE(entry.ok()) << dir;
        std::string file = t / "de.kelvo.client.desktop";
        installsupport::write_file(file, *entry);
        auto r = testsupport::run_process({"/usr/bin/desktop-file-validate", file});
        EXPECT_EQ(r.exit_code, 0) << dir << r.out << r.err;
        // Output fails the test as well, so a mere warning does not slip through.
        EXPECT_EQ(r.out + r.err, "") << dir;
    }
}

TEST(LinuxDesktopIcon, CheckReadsSignatureAndSize) {
    std::string png = std::string(embedded::desktop_icon_png());
    EXPECT_TRUE(check_icon(png).ok());
    std::string short_one = png;
    // Byte 23 is the low byte of the big-endian height: 256 is 00 00 01 00, so this makes it 00 00
    // 01 FF.
    short_one[23] = static_cast<char>(255);  // 256x255
    std::string jpeg = "\xff\xd8\xff\xe0" + std::string(40, '\0');
    // The cut at 23 bytes ends one byte before the height is complete.
    for (const std::string& bad : {short_one, jpeg, png.substr(0, 23), std::string()})
        EXPECT_EQ(check_icon(bad).error, "linux_desktop_icon_invalid");
}

TEST(LinuxDesktopIcon, EmbeddedIconIsA256SquareRgbaPng) {
    std::string_view png = embedded::desktop_icon_png();
    EXPECT_EQ(png.size(), 4999u);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(static_cast<int>(png[24]), 8);   // bit depth
    EXPECT_EQ(static_cast<int>(png[25]), 6);   // RGBA
    EXPECT_EQ(static_cast<int>(png[28]), 0);   // not interlaced
    // A real decoder (checksums, compressed data) reads it whole.
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    ASSERT_NE(loader, nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 256);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 256);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    // Transparent outside the disc, opaque at its centre.
    const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    // Four bytes a pixel with alpha last. Rows are stride bytes apart, which may include padding,
    // so 256 * 4 must not be assumed.
    EXPECT_EQ(px[3], 0);
    EXPECT_EQ(px[128 * stride + 128 * 4 + 3], 255);
    // The loader owns the pixbuf and its pixels, so it is released last.
    g_object_unref(loader);
}

}  // namespace

}  // namespace linux_desktop_entry_test
