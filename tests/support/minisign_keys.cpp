/*
 * Makes minisign keys and signatures by running the minisign program through the shell, and
 * converts between bytes and libsodium's original-alphabet base64. sign writes each input to a new
 * numbered file in the key folder and returns the base64 of the signature file minisign writes
 * beside it.
 */
#include "support/minisign_keys.hpp"
#include "support/file_text.hpp"

#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavrin::test_support {
namespace {

using tavrin::test::read_file;

void run(const std::string& command) {
    // Input, output and errors are discarded, so a failure shows only as a non-zero status, which
    // throws with the command text.
    if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts the terminating zero that sodium_bin2base64 writes, so
    // dropping one character leaves just the text.
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::string unbase64(const std::string& text) {
    // Decoded bytes never outnumber the text's characters, so text.size() is room enough; length
    // then trims the rest.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("not base64");
    out.resize(length);
    return out;
}

MinisignKeys::MinisignKeys(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    // -W makes the key without a password, so signing needs no input; -f overwrites keys already
    // in the folder.
    run("minisign -G -W -f -p " + quoted(folder_ / "key.pub") + " -s " + quoted(folder_ / "key.sec"));
    public_key_ = base64(read_file(folder_ / "key.pub"));
}

std::string MinisignKeys::sign(const std::string& data, const std::string& trusted_comment, bool legacy) const {
    // Shared by all instances, so files signed through any of them get distinct names.
    static std::atomic<int> counter{0};
    const auto file = folder_ / ("signed-" + std::to_string(counter++));
    std::ofstream(file, std::ios::binary) << data;
    const auto signature = std::filesystem::path(file.string() + ".minisig");
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(folder_ / "key.sec") + " -m " +
        quoted(file) + " -x " + quoted(signature) + " -t '" + trusted_comment + "'");
    return base64(read_file(signature));
}

}  // namespace tavrin::test_support
