#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/secret_store.hpp"
#include "secret_session.hpp"
#include "run_process.hpp"

namespace secret_store_test {

namespace {

using platform::secret_store::Key;
using platform::secret_store::Status;

const Key kKey{"de.kelvo.client", "connector-v1"};

std::string secret_tool_lookup() {
    return testsupport::run_process({"/usr/bin/secret-tool", "lookup", "service", kKey.service, "account",
                                     kKey.account})
        .out;
}

TEST(SecretStore, WritesReadsReplacesAndRemovesInTheRealKeyring) {
    KELVO_ONE_BUS_PER_PROCESS();
    testsupport::PrivateKeyring keyring;
    auto& store = platform::secret_store::libsecret_store();
    EXPECT_EQ(store.read(kKey).status, Status::not_found);
    EXPECT_EQ(store.remove(kKey), Status::not_found);

    ASSERT_EQ(store.write(kKey, "Velquaris", std::string("{\"a\":1}")), Status::ok);
    EXPECT_EQ(secret_tool_lookup(), "{\"a\":1}");
    ASSERT_EQ(store.write(kKey, "Velquaris", std::string("second\0bytes", 12)), Status::ok);
    auto r = store.read(kKey);
    ASSERT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.secret, std::string("second\0bytes", 12));  // bytes, not a C string

    EXPECT_EQ(store.remove(kKey), Status::ok);
    EXPECT_EQ(store.read(kKey).status, Status::not_found);
}

TEST(SecretStore, FindsAnEntrySeededBySecretToolWithoutOurSchema) {
    KELVO_ONE_BUS_PER_PROCESS();
    testsupport::PrivateKeyring keyring;
    auto seeded = testsupport::run_process(
        {"/bin/sh", "-c", "printf %s seeded | secret-tool store --label=x service de.kelvo.client account connector-v1"});
    ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
    auto r = platform::secret_store::libsecret_store().read(kKey);
    ASSERT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.secret, "seeded");
}

// Our schema's item and one seeded by secret-tool (no schema attribute) both
// match the key: the most recently changed one is the entry. The keyring
// keeps modification times in whole seconds, hence the pauses.
TEST(SecretStore, OfSeveralMatchingItemsTheMostRecentlyChangedIsRead) {
    KELVO_ONE_BUS_PER_PROCESS();
    testsupport::PrivateKeyring keyring;
    auto& store = platform::secret_store::libsecret_store();
    ASSERT_EQ(store.write(kKey, "Velquaris", "ours-1"), Status::ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto seeded = testsupport::run_process(
        {"/bin/sh", "-c", "printf %s tool | secret-tool store --label=x service de.kelvo.client account connector-v1"});
    ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
    auto r = store.read(kKey);
    ASSERT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.secret, "tool");

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(store.write(kKey, "Velquaris", "ours-2"), Status::ok);
    r = store.read(kKey);
    ASSERT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.secret, "ours-2");

    EXPECT_EQ(store.remove(kKey), Status::ok);  // both items go
    EXPECT_EQ(store.read(kKey).status, Status::not_found);
}

// A read asks for the secret of the item it found last time in the same
// round trip as its search; that secret counts only while the search still
// names that item. Each step here moves the entry away from the item a read
// before it found.
TEST(SecretStore, TheItemFoundLastTimeNeverAnswersForAnotherEntry) {
    KELVO_ONE_BUS_PER_PROCESS();
    testsupport::PrivateKeyring keyring;
    auto& store = platform::secret_store::libsecret_store();
    auto read = [&] {
        auto r = store.read(kKey);
        return r.status == Status::ok ? r.secret : "status " + std::to_string(static_cast<int>(r.status));
    };
    ASSERT_EQ(store.write(kKey, "Velquaris", "ours-1"), Status::ok);
    EXPECT_EQ(read(), "ours-1");
    EXPECT_EQ(read(), "ours-1");

    // A newer item of the same key elsewhere is the entry now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto seeded = testsupport::run_process(
        {"/bin/sh", "-c", "printf %s tool | secret-tool store --label=x service de.kelvo.client account connector-v1"});
    ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
    EXPECT_EQ(read(), "tool");

    // Gone, then written anew; then locked: the old item answers for none of them.
    ASSERT_EQ(store.remove(kKey), Status::ok);
    EXPECT_EQ(store.read(kKey).status, Status::not_found);
    ASSERT_EQ(store.write(kKey, "Velquaris", "ours-2"), Status::ok);
    EXPECT_EQ(read(), "ours-2");
    ASSERT_EQ(store.write(kKey, "Velquaris", "ours-3"), Status::ok);
    EXPECT_EQ(read(), "ours-3");
    ASSERT_TRUE(keyring.lock());
    EXPECT_EQ(store.read(kKey).status, Status::locked);
    ASSERT_TRUE(keyring.unlock());
    EXPECT_EQ(read(), "ours-3");
}

TEST(SecretStore, LockedCollectionIsALockedReadAndAFailedWriteKeepsTheOldSecret) {
    KELVO_ONE_BUS_PER_PROCESS();
    testsupport::PrivateKeyring keyring;
    auto& store = platform::secret_store::libsecret_store();
    ASSERT_EQ(store.write(kKey, "Velquaris", "old"), Status::ok);
    ASSERT_TRUE(keyring.lock());

    EXPECT_EQ(store.read(kKey).status, Status::locked);  // never "no entry"
    EXPECT_EQ(store.write(kKey, "Velquaris", "new"), Status::locked);
    EXPECT_EQ(store.remove(kKey), Status::locked);

    ASSERT_TRUE(keyring.unlock());
    auto r = store.read(kKey);
    ASSERT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.secret, "old");
}

TEST(SecretStore, NoSecretServiceOnTheBusIsUnavailable) {
    KELVO_ONE_BUS_PER_PROCESS();
    auto& store = platform::secret_store::libsecret_store();
    testsupport::PrivateBus bare;
    EXPECT_EQ(store.read(kKey).status, Status::unavailable);
    EXPECT_EQ(store.write(kKey, "x", "y"), Status::unavailable);
    EXPECT_EQ(store.remove(kKey), Status::unavailable);
}

TEST(SecretStore, NoBusAtAllIsUnavailable) {
    KELVO_ONE_BUS_PER_PROCESS();
    testsupport::PrivateBus bus;  // restores the variable afterwards
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-bus", 1);
    auto& store = platform::secret_store::libsecret_store();
    EXPECT_EQ(store.read(kKey).status, Status::unavailable);
    EXPECT_EQ(store.write(kKey, "x", "y"), Status::unavailable);
}

TEST(SecretStore, TestDoubleReplacesTheStoreForCallers) {
    auto fake = std::make_shared<platform::secret_store::MemoryStore>();
    {
        platform::secret_store::ScopedStore scope(fake);
        EXPECT_EQ(platform::secret_store::store().write(kKey, "l", "v"), Status::ok);
        EXPECT_EQ(fake->read(kKey).secret, "v");
    }
    EXPECT_NE(&platform::secret_store::store(), fake.get());
}

}  // namespace

}  // namespace secret_store_test
