// The folder the save dialog opens in, from what the desktop says about the
// user's documents folder and home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/save_dialog.hpp"
#include "temp_dir.hpp"

namespace save_dialog_test {

namespace fs = std::filesystem;

// A home with a documents folder "Dokumente" and a file beside it.
struct TempHome : testsupport::TempDir {
    TempHome() {
        fs::create_directory(path / "Dokumente");
        std::ofstream(path / "notiz.txt") << "kein Ordner";
    }
};

TEST(SaveDialog, OpensInAnExistingDocumentsFolderElseHomeNeverTheWorkingFolder) {
    TempHome home;
    const std::string h = home.path.string();
    const std::string documents = (home.path / "Dokumente").string();
    const std::string missing = (home.path / "Documents").string();
    const std::string file = (home.path / "notiz.txt").string();
    struct Case {
        const char* what;
        const char* documents;
        std::string home;
        std::string expected;
    } cases[] = {
        {"an existing documents folder", documents.c_str(), h, documents},
        {"none configured (glib answers null)", nullptr, h, h},
        {"configured but never made", missing.c_str(), h, h},
        {"an empty setting", "", h, h},
        {"a file in place of the folder", file.c_str(), h, h},
        {"switched off: the home folder itself", h.c_str(), h, h},
        {"neither exists", missing.c_str(), (home.path / "weg").string(), "/"},
        {"no home either", nullptr, "", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::initial_save_folder(c.documents, c.home), c.expected) << c.what;
}

}  // namespace save_dialog_test
