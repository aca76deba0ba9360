// The program killed in the middle of a large upload: after a restart the phone asks what
// arrived, sends the rest, and the file is the source byte for byte.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <openssl/evp.h>
#include <random>

#include "e2e/program_fixture.h"
#include "server/download.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using test::ProgramTest;

// Fills n bytes from a 64-bit Mersenne Twister, eight at a time, so one seed always gives the same
// content; a tail shorter than eight bytes stays zero, which cannot happen for the 200 MiB used
// here.
std::string randomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 next(seed);
    std::string out(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t word = next();
        std::memcpy(out.data() + i, &word, 8);
    }
    return out;
}

// Gives the raw SHA-256 digest bytes, not hex, so two digests compare as plain strings.
std::string sha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), size);
}

TEST_F(ProgramTest, AnUploadKilledMidwayResumesToTheSameBytes) {
    // 200 MiB in total, sent in 1 MiB pieces.
    constexpr size_t size = 200 << 20, piece = 1 << 20;
    const uint64_t seed = std::random_device{}();
    const std::string content = randomBytes(size, seed);
    // seed % 150 lies in 0..149, so the kill comes after 20 to 169 MiB; a remainder of 30, for
    // example, gives 50 MiB.
    const size_t killAfter = piece * (20 + seed % 150); // somewhere in the middle
    const std::string folder = home / "in";
    test::createDirs(folder);
    // The same dir, name and uid go into the first upload, the question after the restart and the
    // resumed upload.
    const std::string upload = "?dir=" + encodeFileName(folder) + "&name=big.bin&uid=k1";
    const std::string total = "&total=" + std::to_string(size);
    pairPhone();

    auto program = start({});
    ASSERT_TRUE(serving());
    {
        test::TLSClient phone(7071);
        // Content-Length announces the whole file, but only killAfter bytes follow before the
        // kill.
        phone.send(test::request("PUT", "/api/upload" + upload + "&off=0" + total,
                                 {{"Authorization", "Bearer " + token},
                                  {"X-Vire-Device", "phone1"},
                                  {"Content-Length", std::to_string(size)}}));
        for (size_t sent = 0; sent < killAfter; sent += piece)
            ASSERT_TRUE(phone.send(std::string_view(content).substr(sent, piece)));
        program->signal(SIGKILL);
        program->wait(20s);
    }

    program = start({});
    ASSERT_TRUE(serving());
    const auto have = call("GET", "/api/upload/have" + upload);
    ASSERT_TRUE(have);
    const int64_t from = Json::parse(have->body)["have"];
    EXPECT_GT(from, 0) << "what arrived before the kill was lost";
    // Bytes sent but not yet stored may be lost, so less than killAfter is allowed, never more.
    EXPECT_LE(from, int64_t(killAfter)) << "seed " << seed;
    // Resumes at the reported offset with the rest of the source.
    const auto done = call("PUT", "/api/upload" + upload + "&off=" + std::to_string(from) + total,
                           content.substr(size_t(from)));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    EXPECT_TRUE(sha256(test::readFile(folder + "/big.bin")) == sha256(content)) << "seed " << seed;

    // After the kill, a restarted program must still end cleanly on SIGTERM.
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(20s), 0);
}

} // namespace
} // namespace vire
