// The update task's writers of the shared update status, and its start
// outside an AppImage.
#include <gtest/gtest.h>

#include <memory>

#include "app/startup_update.hpp"
#include "shell/desktop_state.hpp"

namespace startup_update_test {

namespace {

std::string status_json(shell::DesktopState& state) {
    auto copy = state.update_status.with([](shell::UpdateStatus& s) { return s; });
    return copy ? shell::to_json(*copy).dump() : "poisoned";
}

TEST(UpdateStatusWriters, ProgressGrowsByChunksAndKeepsTheAnnouncedSize) {
    shell::DesktopState state;
    app::status(state, "downloading", "lädt");
    app::add_progress(state, 3, 15);
    EXPECT_EQ(status_json(state),
              R"({"phase":"downloading","message":"lädt","version":"0.1.0","platform":"linux","downloaded":3,"total":15})");
    app::add_progress(state, 5, 15);
    app::add_progress(state, 7, 15);
    EXPECT_EQ(status_json(state),
              R"({"phase":"downloading","message":"lädt","version":"0.1.0","platform":"linux","downloaded":15,"total":15})");
    // A phase change leaves the progress as it is.
    app::status(state, "installing", "installiert");
    EXPECT_EQ(status_json(state),
              R"({"phase":"installing","message":"installiert","version":"0.1.0","platform":"linux","downloaded":15,"total":15})");

    shell::DesktopState unannounced;
    app::add_progress(unannounced, 4096, std::nullopt);
    app::add_progress(unannounced, 100, std::nullopt);
    EXPECT_EQ(status_json(unannounced),
              R"({"phase":"checking","message":"Velquaris prüft auf Updates …","version":"0.1.0","platform":"linux","downloaded":4196,"total":null})");
}

TEST(UpdateStatusWriters, APoisonedLockLosesWritesButNeverStopsTheWriter) {
    shell::DesktopState state;
    state.update_status.poison_for_test();
    app::status(state, "failed", "x");
    app::add_progress(state, 10, 10);
    EXPECT_EQ(status_json(state), "poisoned");
}

// The test executable is no AppImage: the task ends at once in "manual",
// without a request (the transport would fail the test if asked).
TEST(StartupUpdate, OutsideAnAppImageEndsManual) {
    auto state = std::make_shared<shell::DesktopState>();
    updater::UpdateHost host = app::update_host(state);
    EXPECT_FALSE(host.appimage.has_value());
    updater::UpdaterConfig config;
    config.origins = updater::download_origins();
    config.fetch = [](const updater::FetchRequest& r) {
        ADD_FAILURE() << "requested " << r.url;
        return updater::FetchResult{updater::FetchError::connect};
    };
    updater::run_update(config, host);
    EXPECT_EQ(status_json(*state),
              R"({"phase":"manual","message":"Updates für diese Plattform erhalten Sie derzeit als Download.","version":"0.1.0","platform":"linux","downloaded":0,"total":null})");
}

}  // namespace

}  // namespace startup_update_test
