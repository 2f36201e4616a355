// Download, verification and installation against a local HTTPS server.
#include "support/temp_dir.h"
#include "updates/feed/verify.h"
#include "updates/folder/installed_folder.h"
#include "updates/https_server.h"
#include "updates/install/download_installer.h"
#include "updates/package_builder.h"
#include "updates/signing.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace pellwick::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellwick::testing;

// The marker entry is what makes the folder count as the program's own. The factory test deletes
// just that file and the download is then refused.
const std::map<std::string, std::string> OLD_FILES = {
    {"pellwick", "old"}, {"lib/a.so", "old a"}, {".pellwick-folder", folder_marker_text()}};

// The length is passed explicitly, so zero bytes inside the archive don't end the string early.
std::string as_text(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What is slow to make and only read afterwards (certificate, keys, package) is shared by the
// suite through static pointers. The server, the settings and the installed folder are new for
// each test, so a test may change them freely.
class Download : public ::testing::Test {
protected:
    // The temporary directory comes first because the CA, both keys and the package file are
    // written below it.
    static void SetUpTestSuite() {
        s_temp = new TempDir("download");
        s_ca = new TestCa(make_test_ca(s_temp->path() / "ca"));
        s_key = new SigningKey(s_temp->path() / "key");
        s_other_key = new SigningKey(s_temp->path() / "other-key");
        // Incompressible contents, so that the package spans many chunks.
        std::map<std::string, std::string> files;
        // A fixed seed gives the same file contents on every run. The unsigned arithmetic wraps
        // modulo 2^32, which the generator relies on.
        uint32_t state = 12345;
        // File i holds 1000 + i bytes, so the contents run from 1000 to 1199 bytes and add up to
        // 219900. As they barely compress, the package stays far larger than the 4096 bytes the
        // stalling routes send.
        for (int i = 0; i < 200; ++i) {
            std::string data(size_t(1000 + i), '\0');
            for (char& c : data) {
                state = state * 1664525u + 1013904223u;
                // The top byte is taken because the low bits of such a generator repeat after
                // short periods, which would compress.
                c = char(state >> 24);
            }
            files["data/f" + std::to_string(i)] = data;
        }
        files["pellwick"] = "new program";
        // The package is kept twice: in memory for the routes to serve and on disk for the keys to
        // sign. Both must hold the same bytes, or no signature would match the download.
        s_package = new std::string(as_text(make_package("pellwick-0.3.0", files)));
        write_file(s_temp->path() / "package.tar.gz", *s_package);
    }
    static void TearDownTestSuite() {
        // Freed in the reverse order of creation, so the directory outlives everything that was
        // made in it.
        delete s_package;
        delete s_other_key;
        delete s_key;
        delete s_ca;
        delete s_temp;
    }

    // The server already exists here but isn't listening. Each test adds its routes first and then
    // calls start().
    void SetUp() override {
        write_folder(installed(), OLD_FILES);
        fs::create_directories(m_root.path() / "tmp");
        // Taken after the old files are written. It is the state that expect_nothing_written()
        // compares with.
        m_old = folder_manifest(installed());
        context.settings.pubkey = s_key->pubkey_text();
        context.settings.require_signed_version = true;
        context.running_version = "0.2.0";
        context.http.user_agent = "pellwick-updater/0.2.0";
        // The server's certificate is signed by the test CA, which no system store knows, so the
        // HTTPS connection depends on this file.
        context.http.extra_ca_file = s_ca->ca_cert;
        // Kept below the test's own root, so that leftovers of a failed install can be seen there.
        options.install.temp_dir = m_root.path() / "tmp";
    }

    // The folder is the sole entry of "apps", so anything an install leaves beside it shows up in
    // a listing of the parent.
    fs::path installed() const { return m_root.path() / "apps" / "Pellwick"; }
    // The default comment signs version 0.3.0, the same version that offer() announces. Tests pass
    // another comment to make the two disagree.
    static std::string signature(const std::string& comment = "timestamp:1\tversion:0.3.0") {
        return s_key->sign(s_temp->path() / "package.tar.gz", comment);
    }
    // Call this only after server.start(): the URL contains the port, which is 0 until then. The
    // default signature is made anew at each call and always covers the unaltered package.
    UpdateOffer offer(const std::string& path, std::string sig = signature()) const {
        UpdateOffer o;
        o.version = "0.3.0";
        o.current_version = "0.2.0";
        o.download_url = server.url(path);
        o.signature = std::move(sig);
        return o;
    }
    // The installed folder as it was and no temporary folder left behind.
    void expect_nothing_written() {
        EXPECT_EQ(folder_manifest(installed()), m_old);
        EXPECT_TRUE(names_in(m_root.path() / "tmp").empty());
        EXPECT_EQ(names_in(m_root.path() / "apps"), std::vector<std::string>{"Pellwick"});
    }
    // An installer is built for every call, so changes a test makes to `context` or `options`
    // beforehand take effect.
    shell::Result<std::string> install(const UpdateOffer& o, const Progress& progress = {}) {
        return PackageInstaller(context, installed(), options).download_and_install(o, progress);
    }

    static inline TempDir* s_temp = nullptr;
    static inline TestCa* s_ca = nullptr;
    static inline SigningKey* s_key = nullptr;
    static inline SigningKey* s_other_key = nullptr;
    static inline std::string* s_package = nullptr;
    // The CA pointer is dereferenced when the fixture is constructed, which works because
    // SetUpTestSuite() runs before the first fixture is made.
    HttpsServer server{*s_ca};
    UpdaterContext context;
    PackageInstallerOptions options;
    std::map<std::string, std::string> m_old;
    TempDir m_root{"download-install"};
};

TEST_F(Download, AVerifiedPackageIsInstalledWithProgressPerChunk) {
    std::string accept, user_agent;
    server.routes().Get("/p.tar.gz", [&](const httplib::Request& req, httplib::Response& res) {
        accept = req.get_header_value("Accept");
        user_agent = req.get_header_value("User-Agent");
        res.set_content(*s_package, "application/octet-stream");
    });
    server.start();
    uint64_t received = 0;
    int chunks = 0;
    std::optional<uint64_t> total;
    auto result =
        install(offer("/p.tar.gz"), {.received = [&](uint64_t length, std::optional<uint64_t> t) {
                    // Progress reports the length of each chunk, not a running total, so the
                    // lengths are summed and must add up to the package size.
                    received += length;
                    ++chunks;
                    total = t;
                }});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "0.3.0");
    EXPECT_EQ(accept, "application/octet-stream");
    EXPECT_EQ(user_agent, "pellwick-updater/0.2.0");
    EXPECT_EQ(received, s_package->size());
    EXPECT_GT(chunks, 1);
    // set_content() sends a Content-Length, so the total is known here, unlike with a chunked
    // response.
    EXPECT_EQ(total, s_package->size());
    // The old lib/a.so must be gone as well: had it and its folder survived, the count would be
    // 205.
    EXPECT_EQ(folder_manifest(installed()).size(), 203u); // 200 files, data/, pellwick, the marker
    EXPECT_TRUE(names_in(m_root.path() / "tmp").empty());
}

TEST_F(Download, AFailedStatusGivesItsMessageAndWritesNothing) {
    server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    server.routes().Get("/broken",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    server.start();
    // One failure comes with a body and one without. The expected message is built from the status
    // alone, so the text "not here" must not appear in it.
    for (auto [path, status] : {std::pair{"/missing", 404}, std::pair{"/broken", 503}}) {
        auto result = install(offer(path));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message,
                  "Download request failed with status: " + std::to_string(status));
        expect_nothing_written();
    }
}

TEST_F(Download, APackageOverTheCeilingFailsWithNothingWritten) {
    // The ceiling is 65536 bytes and both routes offer 307200 or more, so neither body can fit.
    options.package_limit = 64 * 1024;
    const size_t size = 300 * 1024;
    std::atomic<size_t> sent_announced{0};
    // Announced with a Content-Length over the ceiling.
    server.routes().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
        // Giving the size up front makes the server send a Content-Length of 307200, which the
        // client can judge before reading any body.
        res.set_content_provider(size, "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::string block(std::min<size_t>(length, 16384), 'z');
                                     sent_announced += block.size();
                                     return sink.write(block.data(), block.size()) || offset;
                                 });
    });
    // Chunked, so no length is known until the body has passed the ceiling.
    server.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream",
            [&, sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                // The count is checked before each block of 8192 bytes, so a client that read on
                // would get 38 blocks, 311296 bytes, before the end is signalled.
                if (sent >= size) {
                    sink.done();
                    return true;
                }
                std::string block(8192, 'z');
                sent += block.size();
                return sink.write(block.data(), block.size());
            });
    });
    server.start();
    int chunks = 0;
    auto result = install(offer("/announced"),
                          {.received = [&](uint64_t, std::optional<uint64_t>) { ++chunks; }});
    ASSERT_FALSE(result);
    EXPECT_EQ(chunks, 0); // refused on the announcement, before any of the body was kept
    expect_nothing_written();

    uint64_t kept = 0;
    result = install(offer("/chunked"),
                     {.received = [&](uint64_t length, std::optional<uint64_t> total) {
                         kept += length;
                         // A chunked response announces no length, so the client has only its own
                         // count to stop at the ceiling.
                         EXPECT_FALSE(total);
                     }});
    ASSERT_FALSE(result);
    // Chunks may be reported up to exactly the ceiling, but the one that would pass it must not
    // be.
    EXPECT_LE(kept, options.package_limit);
    expect_nothing_written();
}

TEST_F(Download, AStalledBodyFailsWithNothingWritten) {
    context.http.stall_timeout = 500ms;
    std::atomic<bool> release{false};
    server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        // The full package size is announced but just 4096 bytes are sent, so the client can't
        // take the silence for the end of the body.
        res.set_content_provider(s_package->size(), "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     // The offset counts the bytes already sent: 0 on the first
                                     // call, 4096 on the second, which is where the silence
                                     // begins.
                                     if (offset > 0) {
                                         // Silent until the client has given up (bounded, so the
                                         // server can stop).
                                         for (int i = 0; i < 50 && !release; ++i)
                                             std::this_thread::sleep_for(100ms);
                                         return false;
                                     }
                                     return sink.write(s_package->data(), 4096);
                                 });
    });
    // Short timeouts keep the server's workers from lingering on idle connections, which stopping
    // the server has to wait for.
    server.routes().set_keep_alive_timeout(1);
    server.routes().set_read_timeout(1, 0);
    server.start();
    auto started = std::chrono::steady_clock::now();
    auto result = install(offer("/stall"));
    // Ends the handler's wait at its next 100 ms step. It must come after install() has returned,
    // or the server would break the silence itself.
    release = true;
    ASSERT_FALSE(result);
    // The handler holds the connection for up to 5 s (50 waits of 100 ms). Ending within 4 s
    // therefore shows that the client's 500 ms stall timeout fired, not that the server closed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    expect_nothing_written();
}

TEST_F(Download, AStopEndsEvenAWaitingTransferAndARefusalToInstallWritesNothing) {
    context.http.stall_timeout = 20s; // far beyond the second the stop may take
    // Shared with the server's thread, which may still wait when the test has ended.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The first piece, then silence, as a slow server between two pieces.
    server.routes().Get("/slow", [release](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(s_package->size(), "application/octet-stream",
                                 [release](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         // Up to 30 s of silence, longer than the 20 s stall
                                         // timeout and the 10 s limit checked below, so neither
                                         // the server nor a stall can end the transfer in time.
                                         for (int i = 0; i < 300 && !*release; ++i)
                                             std::this_thread::sleep_for(100ms);
                                         return false;
                                     }
                                     return sink.write(s_package->data(), 4096);
                                 });
    });
    server.routes().Get("/whole", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(*s_package, "application/octet-stream");
    });
    server.routes().set_keep_alive_timeout(1);
    server.start();
    // The first row stops during the transfer and must never reach the question whether to
    // install. The second downloads everything, is asked, and answers no.
    struct Row {
        const char* path;
        bool stop_after_first_chunk;
        bool install; // what `installing` answers
        bool asked_to_install;
    } rows[] = {
        {"/slow", true, true, false},
        {"/whole", false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        std::atomic<int> chunks{0};
        bool asked_to_install = false;
        auto started = std::chrono::steady_clock::now();
        // `stop` turns true only once a chunk has arrived. On "/slow" nothing follows that chunk,
        // so the client has to ask again while it waits for data.
        auto result = install(offer(row.path),
                              {.received = [&](uint64_t, std::optional<uint64_t>) { ++chunks; },
                               .stop = [&] { return row.stop_after_first_chunk && chunks > 0; },
                               .installing =
                                   [&] {
                                       asked_to_install = true;
                                       return row.install;
                                   }});
        ASSERT_FALSE(result);
        EXPECT_EQ(asked_to_install, row.asked_to_install);
        if (row.stop_after_first_chunk) {
            // The 4096 bytes sent before the silence arrive as a single chunk, and none may be
            // reported after the stop.
            EXPECT_EQ(chunks, 1);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        }
        expect_nothing_written();
    }
    *release = true; // the slow server may end
}

TEST_F(Download, AVerificationFailureWritesNothing) {
    std::string altered = *s_package;
    // One flipped bit leaves the length unchanged, so the transfer itself succeeds and only the
    // signature can tell the difference.
    altered[altered.size() / 2] ^= 1;
    server.routes().Get("/altered", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(altered, "application/octet-stream");
    });
    server.start();
    auto result = install(offer("/altered"));
    ASSERT_FALSE(result);
    expect_nothing_written();
}

// The verdict of the verification while downloading (odd chunk sizes) is that of the whole
// package checked at once, for every kind of signature.
TEST_F(Download, VerifyingWhileDownloadingAgreesWithVerifyingTheWhole) {
    std::string altered = *s_package;
    altered[100] ^= 1;
    server.routes().Get("/chunked", [&](const httplib::Request& req, httplib::Response& res) {
        // The query string picks the body, so "/chunked?altered=1" serves the damaged copy through
        // the same route.
        const std::string* body = req.has_param("altered") ? &altered : s_package;
        res.set_chunked_content_provider(
            "application/octet-stream",
            [body, offset = size_t(0), turn = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                // The pieces start at offsets 0, 1, 8, 1008, 5101 and 5166, and the cycle repeats
                // from 21550. Boundaries thus fall at uneven places, which a verifier fed piece by
                // piece must not depend on.
                static const size_t sizes[] = {1, 7, 1000, 4093, 65, 16384};
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                // The last piece is cut to what remains, so the body ends exactly at the package's
                // size.
                size_t n = std::min(sizes[turn++ % 6], body->size() - offset);
                bool ok = sink.write(body->data() + offset, n);
                offset += n;
                return ok;
            });
    });
    server.start();
    const fs::path file = s_temp->path() / "package.tar.gz";
    // No expected verdict is listed: the check of the whole package supplies it for each row.
    struct Fixture {
        const char* what;
        std::string signature;
        bool altered = false;
    } fixtures[] = {
        {"prehashed", signature()},
        {"legacy", s_key->sign(file, "timestamp:1\tversion:0.3.0", true)},
        {"prehashed, bytes altered", signature(), true},
        {"legacy, bytes altered", s_key->sign(file, "timestamp:1\tversion:0.3.0", true), true},
        {"another version signed", signature("timestamp:1\tversion:0.3.1")},
        {"no version signed", signature("timestamp:1")},
        {"version with a v", signature("timestamp:1\tfile:p.tar.gz\tversion:v0.3.0")},
        {"another key", s_other_key->sign(file, "timestamp:1\tversion:0.3.0")},
        {"not a signature", "bm90IGEgc2lnbmF0dXJl"},
    };
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture.what);
        const std::string& body = fixture.altered ? altered : *s_package;
        auto whole = verify_package(
            {reinterpret_cast<const unsigned char*>(body.data()), body.size()}, fixture.signature,
            "0.3.0", context.settings.pubkey, RequireSignedVersion::Yes);
        auto o = offer(fixture.altered ? "/chunked?altered=1" : "/chunked", fixture.signature);
        // Called without an installer, so this compares verification alone and touches no
        // installed folder.
        auto downloaded = download_package(o, context, {});
        // Only success or failure is compared, not the wording. The error is read only when there
        // is one.
        EXPECT_EQ(bool(downloaded), bool(whole)) << (downloaded ? "" : downloaded.error().message);
        if (downloaded) {
            // Agreement isn't enough: the accepted bytes must also be the served ones, in order
            // and without gaps at the piece boundaries.
            EXPECT_EQ(std::string(downloaded->begin(), downloaded->end()), body);
        }
    }
}

TEST(PackageInstallerFactory, TheFolderComesFromTheExecutableAndMustBeTheProgramsOwn) {
    UpdaterContext context;
    TempDir temp("factory");
    const fs::path folder = temp.path() / "Pellwick";
    write_folder(folder, OLD_FILES);
    auto made = package_installer_factory(folder / "pellwick")(context);
    ASSERT_TRUE(made);
    // The cast is to a reference, so a factory that returned another kind of installer would throw
    // here and fail the test.
    EXPECT_EQ(dynamic_cast<PackageInstaller&>(**made).installed(), folder);
    EXPECT_EQ(dynamic_cast<PackageInstaller&>(**made).options().install.swap_helper,
              folder / "pellwick-swap");
    EXPECT_EQ(dynamic_cast<PackageInstaller&>(**made).options().install.program, "pellwick");
    // The unpacked program is started in its check mode before it replaces anything.
    const auto& start_check = dynamic_cast<PackageInstaller&>(**made).options().install.start_check;
    ASSERT_TRUE(start_check);
    // The "pellwick" file holds just the text "old", so it can't run as a program and the check
    // has to fail.
    auto checked = start_check(folder / "pellwick", "0.3.0");
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().message.starts_with("the new version did not pass its start check"))
        << checked.error().message;
    // A bare file name has no folder part to install into, so the factory itself gives an error.
    EXPECT_FALSE(package_installer_factory("pellwick")(context));
    // A copied executable in a folder of the user's: the download is never started.
    fs::remove(folder / ".pellwick-folder");
    // The factory still succeeds without the marker. The refusal comes later, from
    // download_and_install().
    made = package_installer_factory(folder / "pellwick")(context);
    ASSERT_TRUE(made);
    UpdateOffer offer;
    offer.version = "0.3.0";
    offer.download_url = "https://127.0.0.1:9/never-requested";
    auto refused = (*made)->download_and_install(offer, {});
    ASSERT_FALSE(refused);
    // The wording matters here: a failed connection to the URL above would also be an error, but
    // not this one, so the text shows that the folder was checked first.
    EXPECT_NE(refused.error().message.find("not the program's own installed folder"),
              std::string::npos)
        << refused.error().message;
}

} // namespace
} // namespace pellwick::updates
