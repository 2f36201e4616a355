/*
 * Checks how the application is put together and how a start that fails comes to its end, with a
 * fake backend in place of the desktop. build_application hands back the application or an error,
 * so tests can look at its services, state and windows and fire loop events by hand.
 * run_application and a throwing configuration factory end the process, so they are run in the
 * child process of a death test.
 */
#include "alerts/alerts.h"
#include "main/startup.h"
#include "menu/zoom.h"
#include "policy/downloads.h"
#include "site/site.h"
#include "support/fake_shell.h"
#include "updates/update_flow.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdexcept>

namespace pellwick {
namespace {

using shell::ServiceKind;
using testing::FakeBackend;

TEST(Startup, RegistersServicesAndStateInOrder) {
    FakeBackend backend;
    auto app = build_application(backend);
    ASSERT_TRUE(app) << app.error().message;

    // The backend is asked for its platform services in the order they are registered.
    EXPECT_EQ(backend.made, (std::vector{ServiceKind::UrlOpener, ServiceKind::UrlScheme,
                                         ServiceKind::Notification, ServiceKind::Dialog}));
    std::vector<ServiceKind> kinds;
    for (auto* service : (*app)->services())
        kinds.push_back(service->kind());
    // WindowState and Update are in this list but not in the backend's, so they are registered
    // without asking the backend for them.
    EXPECT_EQ(kinds, (std::vector{ServiceKind::UrlOpener, ServiceKind::UrlScheme,
                                  ServiceKind::Notification, ServiceKind::WindowState,
                                  ServiceKind::Dialog, ServiceKind::Update}));

    // The expected names are made with typeid as well, because the text of name() differs between
    // compilers.
    EXPECT_EQ((*app)->state().order(),
              (std::vector<std::string>{typeid(AlertState).name(), typeid(Updates).name(),
                                        typeid(Zoom).name(), typeid(Site).name(),
                                        typeid(Downloads).name()}));
    EXPECT_EQ((*app)->state<Site>().origin().href(), Site::resolve().origin().href());
    EXPECT_EQ((*app)->state<Zoom>().factor, 1.0);
    EXPECT_FALSE((*app)->state<AlertState>().highest_alert_id);
    EXPECT_FALSE((*app)->state<Updates>().check_running);
}

TEST(Startup, NothingIsShownBeforeTheLoopIsReady) {
    FakeBackend backend;
    auto app = build_application(backend);
    ASSERT_TRUE(app);
    EXPECT_TRUE((*app)->windows().empty());
    // Ready is fired by hand, as no loop runs here. The assertion before and the one after
    // together show that the window comes from this event and not from building.
    ASSERT_TRUE(backend.app->fire(shell::RunEventKind::Ready));
    EXPECT_TRUE((*app)->window("main"));
}

TEST(Startup, ConfigurationIsBuiltOnALargeStack) {
    // With the usual 8 MiB default a thread made without its own stack size would pass too; a
    // small default makes the test see whether the size is asked for.
    pthread_attr_t defaults;
    // The default is process-wide, so the old one is saved here and put back below for the tests
    // that follow.
    ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
    pthread_attr_t small;
    ASSERT_EQ(pthread_attr_init(&small), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&small, 256 * 1024), 0);
    // From here until it is put back, any thread made without a size of its own gets 256 KiB.
    ASSERT_EQ(pthread_setattr_default_np(&small), 0);
    pthread_attr_destroy(&small);

    // These are written on the other thread and read after construct_config returns, which it can
    // do only once the factory has given it the record.
    size_t stack = 0;
    bool other_thread = false;
    pthread_t caller = pthread_self();
    auto record = construct_config([&] {
        pthread_attr_t attr;
        // Reads the attributes of the running thread itself, so the size is the one it really got
        // and not the one asked for.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(caller, pthread_self());
        return config::make_config();
    });
    // An EXPECT and not an ASSERT, so that the saved attributes are destroyed and the checks below
    // still run.
    EXPECT_EQ(pthread_setattr_default_np(&defaults), 0);
    pthread_attr_destroy(&defaults);
    EXPECT_TRUE(other_thread);
    // 8 MiB is 32 times the small default set above, so a thread that merely took the default
    // cannot pass.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_EQ(record.product_name, "Pellwick");
}

TEST(StartupDeathTest, AFailureWhileBuildingTheConfigurationEndsTheStart) {
    // In this style the child runs the test program anew up to the death statement, instead of
    // going on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)construct_config([]() -> config::Config {
                     throw std::runtime_error("no memory for the permission catalogue");
                 }),
                 "Pellwick could not start: cannot build the configuration: no memory for the "
                 "permission catalogue");
}

TEST(StartupDeathTest, RejectedSectionEndsWithTheStartMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* endpoint;
        const char* message;
    } rows[] = {
        // Does not parse as a URL.
        {"not a url", "Pellwick could not start: update service: endpoint is not a URL: not a url"},
        // http while insecure transport is off.
        {"http://updates.example/latest.json",
         "Pellwick could not start: update service: endpoint is not https"},
    };
    for (const auto& row : rows) {
        // Starts from the real configuration and changes only the endpoint, so the message can be
        // put down to that one value.
        auto factory = [&] {
            auto c = config::make_config();
            c.updates.endpoints = {row.endpoint};
            return c;
        };
        EXPECT_DEATH(
            {
                FakeBackend backend;
                run_application(backend, factory);
            },
            row.message);
    }
}

TEST(StartupDeathTest, TheProcessEndsWithTheLoopAndKeepsWhatItsThreadsUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fake's loop runs the setup step, which starts the refresh and update-check threads, and
    // ends at once. Returning would destroy the application under them.
    EXPECT_EXIT(
        {
            FakeBackend backend;
            run_application(backend);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same http address that ends the start in the test above is accepted here, the difference
// being insecure_transport.
TEST(Startup, InsecureTransportAdmitsHttpEndpoints) {
    FakeBackend backend;
    auto app = build_application(backend, [] {
        auto c = config::make_config();
        c.updates.endpoints = {"http://updates.example/latest.json"};
        c.updates.insecure_transport = true;
        return c;
    });
    EXPECT_TRUE(app);
}

// No application is built here: registering the second Zoom is enough to end the process.
TEST(StartupDeathTest, ManagedStateTypeRegisteredTwiceEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            shell::Builder builder;
            builder.manage<Zoom>().manage<Zoom>();
        },
        "managed state registered twice");
}

} // namespace
} // namespace pellwick
