/*
 * Runs HttpClient against real servers on the local machine: a TLS server with a certificate from
 * a test CA, one that never answers, and a plain HTTP one. The tests cover streaming, certificate
 * checks, unsuccessful statuses, stalls, the body limit and the refusal of plain HTTP. Each starts
 * from the options trusting() returns and changes only what it is about, so a different outcome
 * can be put down to that option.
 */
#include "support/temp_dir.h"
#include "updates/feed/http.h"
#include "updates/https_server.h"

#include <gtest/gtest.h>
#include <mutex>

namespace pellwick::updates {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::SilentServer;
using testing::TempDir;
using testing::TestCa;

// The directory and the CA are made once and shared by all tests of the suite, which only read
// them.
class Http : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_temp = new TempDir("http");
        // The CA is made inside s_temp, so the directory must exist first and is deleted last.
        s_ca = new TestCa(testing::make_test_ca(s_temp->path()));
    }
    static void TearDownTestSuite() {
        delete s_ca;
        delete s_temp;
    }
    HttpOptions trusting() const {
        HttpOptions o;
        o.user_agent = "pellwick-updater/0.2.0";
        // Without this the client would refuse the test server, as the "CA not trusted" row below
        // shows.
        o.extra_ca_file = s_ca->ca_cert;
        return o;
    }
    static inline TempDir* s_temp = nullptr;
    static inline TestCa* s_ca = nullptr;
};

TEST_F(Http, StreamsTheBodyWithItsLengthAndSendsTheHeaders) {
    HttpsServer server(*s_ca);
    // Large enough that the body should arrive in several pieces, which the check on chunks relies
    // on.
    std::string big(3'000'000, 'x');
    std::string user_agent, accept;
    server.routes().Get("/package", [&](const httplib::Request& req, httplib::Response& res) {
        user_agent = req.get_header_value("User-Agent");
        accept = req.get_header_value("Accept");
        res.set_content(big, "application/octet-stream");
    });
    server.start();

    size_t chunks = 0;
    std::string body;
    std::optional<uint64_t> total;
    auto head = HttpClient(trusting())
                    .get(server.url("/package"), "application/octet-stream",
                         [&](const ResponseHead& h, std::span<const unsigned char> chunk) {
                             ++chunks;
                             // Taken from the head passed along with the chunk, to show that the
                             // length is known while the body is still arriving.
                             total = h.content_length;
                             body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                             return shell::Status{};
                         });
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->content_length, big.size());
    EXPECT_EQ(total, big.size());
    EXPECT_GT(chunks, 1u);
    EXPECT_EQ(body, big);
    EXPECT_EQ(user_agent, "pellwick-updater/0.2.0");
    EXPECT_EQ(accept, "application/octet-stream");
}

TEST_F(Http, TlsIsVerifiedUnlessTheFlagsSayOtherwise) {
    HttpsServer server(*s_ca);
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    server.start();
    // Both reach the same server and differ only in the host part, so by_address fails on the name
    // alone.
    std::string by_name = server.url("/");
    std::string by_address = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

    // any_certificate starts from untrusting, so its success comes from the flag and not from the
    // CA. any_host keeps the CA, so only the name check is relaxed.
    HttpOptions untrusting = trusting();
    untrusting.extra_ca_file.reset();
    HttpOptions any_certificate = untrusting;
    any_certificate.accept_invalid_certificates = true;
    HttpOptions any_host = trusting();
    any_host.accept_invalid_hostnames = true;

    struct Row {
        const char* what;
        const HttpOptions* options;
        const std::string* url;
        bool ok;
    } rows[] = {
        {"trusted CA, right name", nullptr, &by_name, true},
        {"CA not trusted", &untrusting, &by_name, false},
        {"CA not trusted, certificates not checked", &any_certificate, &by_name, true},
        {"name mismatch", nullptr, &by_address, false},
        {"name mismatch, host names not checked", &any_host, &by_address, true},
    };
    // Used by the rows whose options are null.
    HttpOptions base = trusting();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto response = HttpClient(row.options ? *row.options : base).get(*row.url, "*/*");
        ASSERT_EQ(response.has_value(), row.ok) << (response ? "" : response.error().message);
        if (!response) {
            // A refused certificate is reported as a network error, the same kind as a stalled
            // connection.
            EXPECT_EQ(response.error().kind, shell::Error::Kind::Network);
        }
    }
}

TEST_F(Http, ABodyOfAnUnsuccessfulStatusIsNotDelivered) {
    HttpsServer server(*s_ca);
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    server.start();
    bool delivered = false;
    auto head = HttpClient(trusting()).get(server.url("/"), "*/*", [&](const ResponseHead&, auto) {
        delivered = true;
        return shell::Status{};
    });
    // A 404 is still a successful get: the caller has to look at the status, and the callback is
    // not run.
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    EXPECT_FALSE(delivered);
}

TEST_F(Http, AStalledServerIsAbandoned) {
    SilentServer silent;
    HttpOptions options = trusting();
    options.stall_timeout = 1500ms;
    auto started = std::chrono::steady_clock::now();
    auto response = HttpClient(options).get(silent.url("/"), "*/*");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, shell::Error::Kind::Network);
    // Only a lower bound is checked, so a slow machine cannot fail the test; it shows the client
    // did not give up early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    // One connection means that the client did not try again after the stall.
    EXPECT_EQ(silent.connections(), 1);

    // And one that answers the headers, then stops sending.
    HttpsServer server(*s_ca);
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        // Promises 1000 bytes but sends one, then sleeps for 4 s. That is longer than the 1.5 s
        // stall_timeout, so the client gives up while the server is still silent.
        res.set_content_provider(1000, "text/plain",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0)
                                         return sink.write("x", 1);
                                     std::this_thread::sleep_for(4s);
                                     return false;
                                 });
    });
    server.start();
    response = HttpClient(options).get(server.url("/"), "*/*");
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().message.find("no progress"), std::string::npos)
        << response.error().message;
}

TEST_F(Http, ABodyOverTheLimitFails) {
    HttpsServer server(*s_ca);
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(2000, 'x'), "application/json");
    });
    server.start();
    HttpOptions options = trusting();
    // The limit is inclusive: 2000 bytes pass with a limit of 2000 and fail with 1999. The error
    // is Invalid, not Network, since the connection itself worked.
    options.body_limit = 2000;
    EXPECT_TRUE(HttpClient(options).get(server.url("/"), "*/*"));
    options.body_limit = 1999;
    auto response = HttpClient(options).get(server.url("/"), "*/*");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, shell::Error::Kind::Invalid);
}

TEST_F(Http, PlainHttpOnlyWhenAllowed) {
    httplib::Server plain;
    plain.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    // Binding before the thread starts makes the port known here; port 0 is never passed on to the
    // address below.
    int port = plain.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { plain.listen_after_bind(); });
    // Makes sure that the requests and the later stop meet a running server.
    while (!plain.is_running())
        std::this_thread::sleep_for(1ms);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The same address answers below once allow_http is set, so this refusal is due to the scheme
    // and not to an unreachable server.
    EXPECT_FALSE(HttpClient(trusting()).get(url, "*/*"));
    HttpOptions options = trusting();
    options.allow_http = true;
    auto response = HttpClient(options).get(url, "*/*");
    EXPECT_TRUE(response && response->body == "{}");
    // listen_after_bind blocks its thread until the server is stopped, so stop has to come before
    // join.
    plain.stop();
    serving.join();
}

} // namespace
} // namespace pellwick::updates
