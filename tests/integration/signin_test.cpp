// The account sign-in host: over https it opens in the window (the one page of another origin the
// window shows), where the capability does not cover it; over http it goes to the browser. The
// host resolves to a loopback server with a certificate made here and trusted for that host only.
#include "config/build_settings.h"
#include "environment.h"
#include "harness.h"

#include <gtest/gtest.h>

namespace pellwick::itest {
namespace {

const std::string SITE = "http://localhost:3100";
const std::string SIGNIN_HOST(build_settings::SIGNIN_HOST);

struct Certificate {
    std::filesystem::path cert, key;
};

// Self-signed, with the host as both subject and alternative name, since TLS clients match the
// host name against the latter. A failing openssl is recorded by EXPECT without stopping, so the
// paths come back even when no files were written.
Certificate make_certificate() {
    auto dir = home_dir() / "tls";
    std::filesystem::create_directories(dir);
    Certificate made{dir / "cert.pem", dir / "key.pem"};
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + SIGNIN_HOST +
        " -addext subjectAltName=DNS:" + SIGNIN_HOST + " -keyout " + made.key.string() + " -out " +
        made.cert.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return made;
}

TEST(SignIn, TheSignInHostOpensInTheWindowAndCannotCallTheProgram) {
    if (!other_hosts_resolve())
        GTEST_SKIP() << "no tap interface here (needs /dev/net/tun), so no other host resolves";
    FakeDesktop desktop;
    Certificate certificate = make_certificate();
    httplib::SSLServer signin(certificate.cert.c_str(), certificate.key.c_str());
    // One request per connection: no idle keep-alive connection occupies a worker when the server
    // is stopped at the end.
    signin.set_keep_alive_max_count(1);
    signin.Get("/signin", html("<!DOCTYPE html><title>Sign in</title>"));
    // Port 443 because the https link names none. Binding before the thread starts lets a failure
    // end the test while there is nothing to join.
    ASSERT_TRUE(signin.bind_to_port("127.0.0.1", 443));
    std::thread serving([&] { signin.listen_after_bind(); });

    SiteServer site;
    site.routes().Get("/login", status(200));
    site.routes().Get("/apps", html("<!DOCTYPE html><title>Apps</title>"
                                    "<a id='https' href='https://" +
                                    SIGNIN_HOST +
                                    "/signin'>in</a>"
                                    "<a id='http' href='http://" +
                                    SIGNIN_HOST + "/signin'>in</a>"));
    site.start();
    Program program;
    program.run([&] {
        ASSERT_TRUE(program.showing(SITE + "/apps"));
        program.on_main([&] {
            GError* error = nullptr;
            GTlsCertificate* cert =
                g_tls_certificate_new_from_file(certificate.cert.c_str(), &error);
            // ASSERT here leaves only this lambda; the test itself carries on.
            ASSERT_TRUE(cert) << error->message;
            // The exception covers this certificate for this host, and must be in place before the
            // https click or the load fails on the unknown issuer.
            webkit_web_context_allow_tls_certificate_for_host(
                webkit_web_view_get_context(program.window()->web_view()), cert,
                SIGNIN_HOST.c_str());
            g_object_unref(cert);
        });

        // The http link goes first: it leaves the page in place, while the https one navigates
        // away from both links.
        ASSERT_TRUE(program.js("document.getElementById('http').click(); return true;"));
        ASSERT_TRUE(eventually([&] { return desktop.opened().size() == 1; }));
        EXPECT_EQ(desktop.opened()[0], "http://" + SIGNIN_HOST + "/signin");

        ASSERT_TRUE(program.js("document.getElementById('https').click(); return true;"));
        ASSERT_TRUE(program.showing("https://" + SIGNIN_HOST + "/signin"));
        // Both outcomes become a string, so a refusal arrives as its message and "allowed" only if
        // the call went through.
        auto answer = program.js("return await window.__PELLWICK__.invoke('set_unread', {count: 4})"
                                 ".then(() => 'allowed', (e) => e.message);");
        ASSERT_TRUE(answer);
        EXPECT_NE(*answer, "allowed");
        // The refused count of 4 must not have reached the desktop either.
        EXPECT_TRUE(desktop.badges().empty());
    });
    // Stopping makes listen_after_bind return, without which the join would wait forever.
    signin.stop();
    serving.join();
}

} // namespace
} // namespace pellwick::itest
