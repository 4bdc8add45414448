#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mrm/platform/secrets.hpp"

using namespace mrm::platform::secrets;

namespace {

// Counts what reaches the store and fails on request.
struct FakeStore final : CredentialStore {
    struct Shared {
        std::optional<std::string> stored;
        int gets = 0;
        bool fail_writes = false;
    };
    std::shared_ptr<Shared> s = std::make_shared<Shared>();
    std::expected<std::optional<SecretText>, std::string> get() override {
        ++s->gets;
        if (!s->stored) return std::optional<SecretText>();
        return std::optional<SecretText>(SecretText(*s->stored));
    }
    std::expected<void, std::string> set(const SecretText& key) override {
        if (s->fail_writes) return std::unexpected(std::string("disk on fire"));
        s->stored = std::string(key.view());
        return {};
    }
    std::expected<bool, std::string> remove() override {
        if (s->fail_writes) return std::unexpected(std::string("disk on fire"));
        bool had = s->stored.has_value();
        s->stored.reset();
        return had;
    }
};

// The keyring as its unlock prompt holds it: while the prompt is up every call waits for the
// user's answer (unlocked, or the keyring's error when the prompt is dismissed).
struct PromptStore final : CredentialStore {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::string> stored;
        bool prompt_up = false;
        std::optional<std::string> dismissed;  // the error the keyring answers once the prompt is dismissed
        int waiting = 0, gets = 0;

        std::optional<std::string> wait_for_user(std::unique_lock<std::mutex>& l) {
            ++waiting;
            cv.notify_all();
            cv.wait(l, [&] { return !prompt_up; });
            --waiting;
            return dismissed;
        }
        void answer(std::optional<std::string> error) {
            std::lock_guard l(mu);
            prompt_up = false;
            dismissed = std::move(error);
            cv.notify_all();
        }
        void until_waiting(int n) {
            std::unique_lock l(mu);
            cv.wait(l, [&] { return waiting == n; });
        }
    };
    std::shared_ptr<Shared> s = std::make_shared<Shared>();
    std::expected<std::optional<SecretText>, std::string> get() override {
        std::unique_lock l(s->mu);
        ++s->gets;
        if (auto e = s->wait_for_user(l)) return std::unexpected(*e);
        if (!s->stored) return std::optional<SecretText>();
        return std::optional<SecretText>(SecretText(*s->stored));
    }
    std::expected<void, std::string> set(const SecretText& key) override {
        std::unique_lock l(s->mu);
        if (auto e = s->wait_for_user(l)) return std::unexpected(*e);
        s->stored = std::string(key.view());
        return {};
    }
    std::expected<bool, std::string> remove() override {
        std::unique_lock l(s->mu);
        if (auto e = s->wait_for_user(l)) return std::unexpected(*e);
        return std::exchange(s->stored, std::nullopt).has_value();
    }
};

int secrets_threads() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "mrm-secrets") ++n;
    }
    ::closedir(d);
    return n;
}

template <class F>
auto run_async(F f) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(f), boost::asio::use_future);
    io.run();
    return fut.get();
}

std::string key_text(const SecretsHandle::KeyResult& r) {
    if (!r) return "error: " + r.error().text();
    return *r ? std::string((*r)->view()) : "none";
}

}  // namespace

TEST(Secrets, KeyValidation) {
    struct Case {
        std::string in;
        std::string want;  // the key, or the error text
    };
    const Case cases[] = {
        {"  abc12345  \n", "abc12345"},
        {"abc1234", "invalid key: shorter than 8 bytes"},
        {"\xc2\xa0"
         "abc12345"
         "\xe3\x80\x80",
         "abc12345"},
        {"", "invalid key: empty"},
        {" \t ", "invalid key: empty"},
        // The character rule comes before the length rule, so a short key hears what is wrong.
        {" k ", "invalid key: shorter than 8 bytes"},
        {"a b", "invalid key: contains spaces or non-ASCII characters"},
        {"\xc3\xa9", "invalid key: contains spaces or non-ASCII characters"},
        {"k\x7f", "invalid key: contains spaces or non-ASCII characters"},
        {"  abcdefgh  ", "abcdefgh"},
        {"ab cd1234", "invalid key: contains spaces or non-ASCII characters"},
        {"ab\tcd1234", "invalid key: contains spaces or non-ASCII characters"},
        {"abc1234\xc3\xa9", "invalid key: contains spaces or non-ASCII characters"},
        {std::string(256, 'k'), std::string(256, 'k')},
        {std::string(257, 'k'), "invalid key: longer than 256 bytes"},
    };
    for (const auto& c : cases) {
        auto r = validate_key(c.in);
        EXPECT_EQ(r ? std::string(r->view()) : r.error().text(), c.want) << c.in;
    }
    EXPECT_EQ(status_of(std::nullopt), (KeyStatus{false, std::nullopt}));
    EXPECT_EQ(status_of(SecretText("abc")), (KeyStatus{true, std::nullopt}));
    EXPECT_EQ(status_of(SecretText("abcd1234")), (KeyStatus{true, "1234"}));
    EXPECT_EQ(status_of(SecretText("dg_0123456789")), (KeyStatus{true, "6789"}));
    EXPECT_EQ(status_of(SecretText("x\xc3\xa9\xc3\xa9\xc3\xa9")), (KeyStatus{true, std::nullopt}));
    EXPECT_EQ(status_of(SecretText("abcdx\xc3\xa9\xc3\xa9\xc3\xa9")),
              (KeyStatus{true, "x\xc3\xa9\xc3\xa9\xc3\xa9"}));
    EXPECT_EQ((SecretsError{SecretsError::Kind::Store, "boom"}).text(), "credential store: boom");
}

TEST(Secrets, CacheAndOrderOfRequests) {
    FakeStore store;
    auto shared = store.s;
    int threads_before = secrets_threads();
    {
        auto h = key_entry(std::make_unique<FakeStore>(std::move(store))).value();
        EXPECT_EQ(key_text(h.blocking_get_key()), "none");
        EXPECT_EQ(key_text(h.blocking_get_key()), "none");
        EXPECT_EQ(shared->gets, 1) << "an absent key is remembered";
        ASSERT_TRUE(h.blocking_set_key(SecretText("dg_key_one")));
        EXPECT_EQ(key_text(h.blocking_get_key()), "dg_key_one");
        ASSERT_TRUE(h.blocking_delete_key());
        ASSERT_TRUE(h.blocking_delete_key()) << "deleting nothing succeeds";
        EXPECT_EQ(key_text(h.blocking_get_key()), "none");
        EXPECT_EQ(shared->gets, 1) << "after a delete the store is not read again";

        // A failed write leaves the cache untrusted: the next read asks the store.
        shared->stored = "dg_outside";
        shared->fail_writes = true;
        auto failed = h.blocking_set_key(SecretText("dg_key_two"));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), "credential store: disk on fire");
        EXPECT_EQ(key_text(h.blocking_get_key()), "dg_outside");
        EXPECT_EQ(shared->gets, 2);

        // The asynchronous side, from a task, in the same order.
        auto clone = h;
        auto status = run_async([clone]() -> boost::asio::awaitable<std::expected<KeyStatus, SecretsError>> {
            co_return co_await clone.key_status();
        });
        EXPECT_EQ(status, (KeyStatus{true, "side"}));
        EXPECT_EQ(secrets_threads(), threads_before + 1);
    }
    // The last handle is gone: the thread ends.
    for (int i = 0; i < 400 && secrets_threads() != threads_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(secrets_threads(), threads_before);
}

// A write the keyring's prompt holds does not hold the reads behind it: the key known before it
// is still the stored one, and is answered while the prompt is up.
TEST(Secrets, AWriteWaitingOnThePromptDoesNotHoldReads) {
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "a delete" : "a save");
        PromptStore store;
        auto shared = store.s;
        shared->stored = "dg_old_key";
        auto h = key_entry(std::make_unique<PromptStore>(std::move(store))).value();
        ASSERT_EQ(key_text(h.blocking_get_key()), "dg_old_key");
        {
            std::lock_guard l(shared->mu);
            shared->prompt_up = true;
        }
        auto writer = std::async(std::launch::async, [h, remove] {
            return remove ? h.blocking_delete_key() : h.blocking_set_key(SecretText("dg_new_key"));
        });
        shared->until_waiting(1);
        // Should the read wait on the prompt after all, the user answers it in the end, and the
        // read must have come first.
        auto user = std::async(std::launch::async, [shared] {
            std::unique_lock l(shared->mu);
            shared->cv.wait_for(l, std::chrono::seconds(20), [&] { return !shared->prompt_up; });
            l.unlock();
            shared->answer(std::nullopt);
        });
        auto read = h.blocking_get_key();
        bool prompt_still_up = [&] {
            std::lock_guard l(shared->mu);
            return shared->prompt_up;
        }();
        EXPECT_TRUE(prompt_still_up) << "the read waited for the prompt";
        EXPECT_EQ(key_text(read), "dg_old_key");
        shared->answer(std::nullopt);
        user.get();
        ASSERT_TRUE(writer.get());
        EXPECT_EQ(key_text(h.blocking_get_key()), remove ? "none" : "dg_new_key");
        EXPECT_EQ(shared->gets, 1);
    }
}

// Reads sent while a keyring call waits on a prompt the user then dismisses share its answer,
// rather than raise the prompt again one after the other.
TEST(Secrets, ReadsWaitingOnOnePromptShareItsAnswer) {
    for (bool first_saves : {false, true}) {
        SCOPED_TRACE(first_saves ? "a save holds the prompt" : "a read holds the prompt");
        PromptStore store;
        auto shared = store.s;
        shared->prompt_up = true;
        auto h = key_entry(std::make_unique<PromptStore>(std::move(store))).value();
        auto first = std::async(std::launch::async, [h, first_saves] {
            return first_saves ? (h.blocking_set_key(SecretText("dg_new_key")) ? "stored" : "not stored")
                               : key_text(h.blocking_get_key());
        });
        shared->until_waiting(1);
        boost::asio::io_context io;
        std::vector<std::future<SecretsHandle::KeyResult>> reads;
        for (int i = 0; i < 2; ++i)
            reads.push_back(boost::asio::co_spawn(io, h.get_key(), boost::asio::use_future));
        io.poll();  // both are sent and wait for their answer
        shared->answer("the unlock prompt was dismissed");
        io.run();
        const char* dismissed = "error: credential store: the unlock prompt was dismissed";
        EXPECT_EQ(first.get(), first_saves ? "not stored" : dismissed);
        for (auto& r : reads) EXPECT_EQ(key_text(r.get()), dismissed);
        EXPECT_EQ(shared->gets, first_saves ? 0 : 1);
        // Asked again, the keyring is asked again.
        shared->answer(std::nullopt);
        EXPECT_EQ(key_text(h.blocking_get_key()), "none");
    }
}

TEST(Secrets, RealKeyringStoresReadsReplacesAndClears) {
    if (std::getenv("MRM_TEST_KEYRING") == nullptr)
        GTEST_SKIP() << "needs the test keyring: scripts/services with dbus keyring -- ...";
    // An entry of the test's own: the program tests running beside it save the product's.
    const auto entry = [] { return key_entry(secret_service_store("murmel-test-secrets", kUser)).value(); };
    auto h = entry();
    ASSERT_TRUE(h.blocking_delete_key());
    EXPECT_EQ(key_text(h.blocking_get_key()), "none");
    ASSERT_TRUE(h.blocking_set_key(validate_key(" dg_first_key_0001 ").value()));
    EXPECT_EQ(key_text(h.blocking_get_key()), "dg_first_key_0001");
    ASSERT_TRUE(h.blocking_set_key(SecretText("dg_second_key_0042")));

    // A second entry has no cache: what it reads comes from the keyring itself.
    auto fresh = entry();
    EXPECT_EQ(key_text(fresh.blocking_get_key()), "dg_second_key_0042");
    auto status = run_async([fresh]() -> boost::asio::awaitable<std::expected<KeyStatus, SecretsError>> {
        co_return co_await fresh.key_status();
    });
    EXPECT_EQ(status, (KeyStatus{true, "0042"}));

    ASSERT_TRUE(h.blocking_delete_key());
    EXPECT_EQ(key_text(entry().blocking_get_key()), "none");
}

// A keyring locked, its unlock prompt dismissed (here nothing can show it): the lookup finds the
// entry locked and answers as if there were none; the key must read as unreadable, not as absent.
// It locks the whole test keyring, so it runs in a session of its own (the test
// mrm_platform.locked_keyring), never beside the other keyring tests.
TEST(SecretsLockedKeyring, AKeyTheKeyringKeepsLockedIsUnreadableNotAbsent) {
    if (std::getenv("MRM_TEST_LOCKED_KEYRING") == nullptr)
        GTEST_SKIP() << "locks the test keyring: run as the test mrm_platform.locked_keyring";
    const auto entry = [] { return key_entry(secret_service_store("murmel-test-locked", kUser)).value(); };
    ASSERT_TRUE(entry().blocking_set_key(SecretText("dg_locked_key_0001")));
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    ASSERT_NE(service, nullptr) << (err != nullptr ? err->message : "");
    SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_NONE, nullptr, &err);
    ASSERT_NE(login, nullptr) << (err != nullptr ? err->message : "");
    GList objects{login, nullptr, nullptr};
    EXPECT_EQ(secret_service_lock_sync(service, &objects, nullptr, nullptr, &err), 1);
    g_object_unref(login);
    g_object_unref(service);

    auto fresh = entry();
    EXPECT_EQ(key_text(fresh.blocking_get_key()), "error: credential store: " + std::string(kKeyringLocked));
    EXPECT_EQ(key_text(fresh.blocking_get_key()), "error: credential store: " + std::string(kKeyringLocked))
        << "the failure is not remembered as no key";
}

// A Secret Service that runs but holds no keyring, whose prompt to create one cannot show (no
// display): the save fails saying so, never that no Secret Service runs; no key is read back. Run as
// the test mrm_platform.no_keyring, in a session of its own.
TEST(SecretsNoKeyring, ASaveWithNowhereToKeepTheKeySaysSo) {
    if (std::getenv("MRM_TEST_KEYRING_NONE") == nullptr)
        GTEST_SKIP() << "needs a Secret Service without a keyring: run as the test mrm_platform.no_keyring";
    auto h = key_entry(secret_service_store("murmel-test-none", kUser)).value();
    auto set = h.blocking_set_key(SecretText("dg_never_kept_0001"));
    ASSERT_FALSE(set);
    const std::string text = set.error().text();
    EXPECT_TRUE(
        text.starts_with("credential store: the system keyring is unavailable: it has no keyring to keep "
                         "the key in"))
        << text;
    EXPECT_EQ(text.find("install and start"), std::string::npos) << text;
    EXPECT_EQ(text.find("dg_never_kept"), std::string::npos);
    EXPECT_EQ(key_text(h.blocking_get_key()), "none");
}

TEST(SecretsDeathTest, WithoutASecretServiceTheKeyringIsUnavailable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process on a bus address where nothing listens: no key, no file, a clear error.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/murmel-test-bus", 1);
            ::unsetenv("DISPLAY");
            auto h = key_entry().value();
            auto got = h.blocking_get_key();
            auto set = h.blocking_set_key(SecretText("dg_never_stored"));
            bool ok =
                !got && !set && got.error().kind == SecretsError::Kind::Store &&
                got.error().text().starts_with("credential store: the system keyring is unavailable: ") &&
                got.error().text().find("gnome-keyring") != std::string::npos &&
                set.error().text().find("dg_never_stored") == std::string::npos;
            if (!ok) std::fprintf(stderr, "got: %s\n", key_text(got).c_str());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
