/*
 * Exercises the update machinery piece by piece: semantic version parsing and precedence, vetting
 * of update addresses, reading one platform's entry from a manifest, unpacking a one-file gzip tar
 * package, and checking that bytes are an executable for this machine. Then it drives the files
 * kept beside the program. replace_executable installs new content and keeps the old file as
 * ".old" with a ".pending" record. prepare_restart runs the new program to ask its version and
 * puts the old one back on failure. settle_pending_update decides at each start from the files
 * left there. TrialStart holds a ".starting" marker until confirm clears the kept program and
 * record.
 */
#include "framework/update.hpp"

#include <elf.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "support/file_text.hpp"
#include "support/scoped_test_env.hpp"
#include "support/tar_gz.hpp"
#include "support/unwritable_folder.hpp"

namespace {

namespace fs = std::filesystem;
using fw::update::SemanticVersion;
using tavrin::test::listing;
using tavrin::test::read_file;
using tavrin::test_support::tar_gz;
using tavrin::test_support::TarEntry;

// ---------------------------------------------------------------- versions

TEST(SemanticVersion, OnlyWellFormedVersionsParse) {
    // Accepted forms include prerelease and build parts and a major part equal to the largest
    // unsigned 64-bit value, 18446744073709551615.
    for (const char* good : {"1.0.3", "0.0.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                             "1.0.0+build.5", "1.0.0-rc.1+sha.abc", "18446744073709551615.0.0"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(SemanticVersion::parse(good).ok());
    }
    // The refused forms include too few or too many core parts, a prefix letter, and leading zeros
    // in a numeric part or numeric prerelease identifier. Also refused are an empty prerelease,
    // build or identifier, a trailing space, a negative part, an underscore, and a major part one
    // past the 64-bit maximum, which has to fail rather than wrap.
    for (const char* bad : {"", "1", "1.0", "1.0.3.4", "v1.0.3", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                            "1.0.0-a..b", "1.0.0 ", "1.-1.0", "18446744073709551616.0.0", "1.0.0-al_pha"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SemanticVersion::parse(bad).ok());
    }
}

// The pairs pin the precedence rules. Build metadata is ignored, and a release outranks a
// prerelease of the same core. Numeric identifiers compare as numbers (rc.10 above rc.9),
// alphanumeric ones rank above numeric ones (alpha above 1), and a longer prerelease wins when the
// shared identifiers are equal.
TEST(SemanticVersion, NewerFollowsPrecedence) {
    struct Case {
        const char* candidate;
        const char* running;
        bool newer;
    };
    const Case cases[] = {
        {"1.0.4", "1.0.3", true},
        {"1.1.0", "1.0.9", true},
        {"2.0.0", "1.99.99", true},
        {"1.0.3", "1.0.3", false},
        {"1.0.2", "1.0.3", false},
        {"1.0.3+build.9", "1.0.3", false},
        {"1.0.3", "1.0.3-rc.1", true},
        {"1.0.3-rc.1", "1.0.3", false},
        {"1.0.3-rc.2", "1.0.3-rc.1", true},
        {"1.0.3-rc.10", "1.0.3-rc.9", true},
        {"1.0.3-beta", "1.0.3-alpha", true},
        {"1.0.3-alpha.1", "1.0.3-alpha", true},
        {"1.0.3-alpha", "1.0.3-1", true},
        {"1.0.10", "1.0.9", true},
    };
    for (const auto& c : cases) {
        // The trace names both sides, so a failing row shows which comparison broke.
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.running);
        auto candidate = SemanticVersion::parse(c.candidate);
        auto running = SemanticVersion::parse(c.running);
        // Every row must parse on both sides, so a failure here is a parse problem rather than an
        // ordering one.
        ASSERT_TRUE(candidate.ok() && running.ok());
        // is_newer is strict and takes the candidate first: equal versions, such as "1.0.3"
        // against itself, give false.
        EXPECT_EQ(fw::update::is_newer(candidate.value(), running.value()), c.newer);
    }
}

// ---------------------------------------------------------------- addresses

TEST(UpdateAddress, HttpsAlwaysLoopbackHttpOnlyWhenAllowed) {
    // Each address carries two expectations: the release rule accepts only https, and the
    // test-build rule also accepts http to a loopback host.
    struct Case {
        const char* url;
        bool allowed_in_release;
        bool allowed_in_test_build;
    };
    const Case cases[] = {
        {"https://releases.example.com/latest.json", true, true},
        {"HTTPS://releases.example.com:8443/latest.json", true, true},
        {"http://127.0.0.1:8080/latest.json", false, true},
        {"http://127.8.9.10/latest.json", false, true},
        {"http://localhost:9/latest.json", false, true},
        {"http://[::1]:9/latest.json", false, true},
        {"http://releases.example.com/latest.json", false, false},
        {"http://0177.0.0.1/latest.json", false, false},
        {"http://127.0.0.1.example.com/latest.json", false, false},
        {"http://127.0.0.1@example.com/latest.json", false, false},
        {"https://user@releases.example.com/latest.json", false, false},
        {"ftp://releases.example.com/latest.json", false, false},
        {"file:///etc/passwd", false, false},
        {"https:///latest.json", false, false},
        {"https://releases.example.com/a b", false, false},
        {"https://releases.example.com\\@evil/", false, false},
        {"https://releases.example.com:99999999/", false, false},
        {"releases.example.com/latest.json", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The second argument switches the loopback http allowance on, so every address is checked
        // under both rules.
        EXPECT_EQ(fw::update::check_update_address(c.url, false).ok(), c.allowed_in_release);
        EXPECT_EQ(fw::update::check_update_address(c.url, true).ok(), c.allowed_in_test_build);
    }
}

// ---------------------------------------------------------------- manifest

TEST(UpdateManifest, ReadsTheEntryOfThePlatform) {
    // The manifest lists several platforms. Only the entry under the key passed to parse_manifest
    // is lifted, beside the top-level version, notes and publication time.
    const std::string body = R"({"version": "2.0.0", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
        "platforms": {"linux-x86_64": {"url": "https://r.example/t.tar.gz", "signature": "c2ln"},
                      "windows-x86_64": {"url": "https://r.example/t.zip", "signature": "d2lu"}}})";
    // Picking "linux-x86_64" must return that entry's url and signature, not the windows one.
    auto manifest = fw::update::parse_manifest(body, "linux-x86_64");
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ(manifest.value().version.text, "2.0.0");
    EXPECT_EQ(manifest.value().notes, "Fixes");
    EXPECT_EQ(manifest.value().pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(manifest.value().url, "https://r.example/t.tar.gz");
    EXPECT_EQ(manifest.value().signature, "c2ln");

    // A null notes and an absent pub_date both come back as empty optionals. The url and signature
    // are taken as opaque strings here, without being checked as addresses.
    auto bare = fw::update::parse_manifest(
        R"({"version": "2.0.0", "notes": null, "platforms": {"p": {"url": "u", "signature": "s"}}})", "p");
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_FALSE(bare.value().notes);
    EXPECT_FALSE(bare.value().pub_date);
}

// Each body is wrong in exactly one way, so each refusal shows a separate check.
TEST(UpdateManifest, MalformedManifestsAreRefused) {
    // A valid platforms fragment, reused so that the other fields can be broken one at a time.
    const std::string entry = R"("platforms": {"p": {"url": "u", "signature": "s"}})";
    // The refused bodies cover text that is not JSON, an array, a missing version, a numeric
    // version, a two-part version, and a notes or pub_date of the wrong type. They also cover no
    // platforms, no entry for "p", an entry without a url, an empty signature, and an entry that
    // is a string rather than an object.
    for (const std::string& body : {
             std::string("not json"),
             std::string("[]"),
             "{" + entry + "}",
             R"({"version": 2, )" + entry + "}",
             R"({"version": "2.0", )" + entry + "}",
             R"({"version": "2.0.0", "notes": 5, )" + entry + "}",
             R"({"version": "2.0.0", "pub_date": {}, )" + entry + "}",
             std::string(R"({"version": "2.0.0"})"),
             std::string(R"({"version": "2.0.0", "platforms": {"other": {"url": "u", "signature": "s"}}})"),
             std::string(R"({"version": "2.0.0", "platforms": {"p": {"signature": "s"}}})"),
             std::string(R"({"version": "2.0.0", "platforms": {"p": {"url": "u", "signature": ""}}})"),
             std::string(R"({"version": "2.0.0", "platforms": {"p": "u"}})"),
         }) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(fw::update::parse_manifest(body, "p").ok());
    }
}

// ---------------------------------------------------------------- package

TEST(UpdatePackage, TheOneRegularFileComesOut) {
    // The second argument is the size limit in bytes. An archive holding one regular file within
    // that limit yields just the file's content.
    auto content = fw::update::unpack_single_file(tar_gz({{"tavrin", "new program"}}), 1024);
    ASSERT_TRUE(content.ok()) << content.error();
    EXPECT_EQ(content.value(), "new program");
}

TEST(UpdatePackage, AnythingButOneRegularFileIsRefused) {
    struct Case {
        std::string name;
        std::string package;
    };
    // A valid gzip of a tar with no entries, so the refusal comes from the count of entries, not
    // from a decoding error.
    const std::string plain_gzip_of_nothing = tar_gz({});
    // Refused packages include a directory entry first, a symbolic link, bytes that are not gzip,
    // and a 5000-byte entry cut to its first 40 compressed bytes. They also include a 2048-byte
    // file against the 1024-byte limit.
    const Case cases[] = {
        {"empty archive", plain_gzip_of_nothing},
        {"two files", tar_gz({{"tavrin", "a"}, {"extra", "b"}})},
        {"directory first", tar_gz({{"bin", "", TarEntry::Kind::Directory}, {"bin/tavrin", "a"}})},
        {"symbolic link", tar_gz({{"tavrin", "/bin/sh", TarEntry::Kind::Symlink}})},
        {"not an archive", "just some bytes that are not gzip"},
        {"truncated", tar_gz({{"tavrin", std::string(5000, 'x')}}).substr(0, 40)},
        {"larger than the limit", tar_gz({{"tavrin", std::string(2048, 'x')}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(fw::update::unpack_single_file(c.package, 1024).ok());
    }
}

// ---------------------------------------------------------------- replacement

std::string sha256_hex(const std::string& content) {
    // Hashes with libsodium and hex-encodes the digest. The text buffer holds two characters per
    // digest byte plus the terminator that sodium_bin2hex writes: 65 characters for 32 bytes.
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(content.data()), content.size());
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    return hex.data();
}
std::string file_print(const std::string& content) {
    // Has the same shape as the per-file text that record_says prints; for "old" it gives "3 bytes
    // " and then the hash. This lets a whole record be compared as one string.
    return std::to_string(content.size()) + " bytes " + sha256_hex(content);
}
// "<version>: kept <size> bytes <sha256>, installed <size> bytes <sha256>", from the record,
// with each file's time checked against the file it names.
std::string record_says(const fs::path& program) {
    // Parsed without exceptions (no callback, allow_exceptions false). A missing or unreadable
    // record gives a value that is not an object, and this returns "no record" rather than
    // throwing.
    const fw::Json record = fw::Json::parse(read_file(fw::update::pending_update_record(program)), nullptr, false);
    if (!record.is_object()) return "no record";
    // Stats the named file and rebuilds its modification time in nanoseconds as seconds times 1e9
    // plus nanoseconds. If that differs from the record's "modified_ns", it prints "another time".
    // Otherwise the size and hash printed are the record's claims, not values recomputed from the
    // file.
    const auto print = [](const fw::Json& file, const fs::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::string("no file");
        const std::int64_t modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        if (file.value("modified_ns", std::int64_t{0}) != modified) return std::string("another time");
        return std::to_string(file.value("size", 0u)) + " bytes " + file.value("sha256", std::string());
    };
    // value() with defaults keeps a missing field from throwing: an absent version prints as empty
    // and an absent file entry fails the time check.
    return record.value("version", std::string()) + ": kept " +
           print(record.value("kept_old", fw::Json()), fw::update::kept_old_program(program)) + ", installed " +
           print(record.value("installed", fw::Json()), program);
}

TEST(ReplaceExecutable, RenamesAFlushedCopyWithTheOldPermissions) {
    tavrin::test::TempDir dir("tavrin-replace");
    const fs::path program = dir.path() / "tavrin";
    // The permission bits 0750 are set so that the replacement can be shown to carry them over.
    std::ofstream(program, std::ios::binary) << "old";
    ::chmod(program.c_str(), 0750);

    // The third argument is the announced version, which ends up in the ".pending" record.
    ASSERT_TRUE(fw::update::replace_executable(program, "new program", "2.0.0").ok());
    EXPECT_EQ(read_file(program), "new program");
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file type.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    // The old program is kept beside it, with the announced version, until the new one has
    // confirmed itself.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"tavrin", "tavrin.old", "tavrin.pending"}));
    EXPECT_EQ(read_file(dir.path() / "tavrin.old"), "old");
    EXPECT_EQ(record_says(program), "2.0.0: kept " + file_print("old") + ", installed " + file_print("new program"));

    // A second installation before that keeps the program that was proven, not the one on trial.
    ASSERT_TRUE(fw::update::replace_executable(program, "newer program", "2.1.0").ok());
    // The kept ".old" file stays as it was, while the record moves on to the newer version and
    // file.
    EXPECT_EQ(read_file(program), "newer program");
    EXPECT_EQ(read_file(dir.path() / "tavrin.old"), "old");
    EXPECT_EQ(record_says(program), "2.1.0: kept " + file_print("old") + ", installed " + file_print("newer program"));
}

using tavrin::test_support::UnwritableFolder;

TEST(ReplaceExecutable, AnUnwritableFolderIsAClearErrorAndChangesNothing) {
    tavrin::test::TempDir dir("tavrin-replace");
    const fs::path program = dir.path() / "tavrin";
    std::ofstream(program, std::ios::binary) << "old";
    // Removes write permission from the folder. locked() is false where the user can still write
    // there, for example with superuser rights, so the test skips instead of passing falsely.
    UnwritableFolder unwritable(dir.path());
    if (!unwritable.locked()) GTEST_SKIP() << "this file system cannot make a folder unwritable for this user";

    auto replaced = fw::update::replace_executable(program, "new program", "2.0.0");
    ASSERT_FALSE(replaced.ok());
    // rfind with position 0 returns 0 only when the error starts with the given prefix; the
    // system's reason follows the opening parenthesis.
    EXPECT_EQ(replaced.error().rfind("the program's folder " + dir.path().string() + " is not writable (", 0), 0u)
        << replaced.error();
    // check_replaceable gives the same refusal without trying a replacement.
    EXPECT_FALSE(fw::update::check_replaceable(program).ok());
    EXPECT_EQ(read_file(program), "old");
    // A refused replacement leaves no temporary, kept or record file behind.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"tavrin"});
}

}  // namespace

namespace {

std::string own_program_head() {
    // Reads the first 64 bytes of the running test binary. That covers the ELF identification
    // bytes and the e_type and e_machine fields that follow them.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return head;
}

TEST(ProgramCheck, OnlyAnExecutableForThisMachineRuns) {
    // The running binary is the known-good case; each failing case below changes one byte of it.
    const std::string own = own_program_head();
    ASSERT_TRUE(fw::update::check_runs_here(own).ok()) << fw::update::check_runs_here(own).error();
    // Returns a copy of the head with the byte at the given offset replaced.
    const auto changed = [&](std::size_t at, unsigned char value) {
        std::string copy = own;
        copy[at] = static_cast<char>(value);
        return copy;
    };
    struct Case {
        std::string name;
        std::string content;
        std::string why;
    };
    // Word size flips EI_CLASS to the class this build does not use. The object-file case writes
    // ET_REL into the first byte of e_type. The processor case swaps the first e_machine byte
    // between two values, so it always differs from the binary's own.
    const Case cases[] = {
        {"empty", "", "not a program"},
        {"text", "#!/bin/sh\necho new version\n", "not a program"},
        {"cut after the magic", own.substr(0, 8), "not a program"},
        {"another word size", changed(EI_CLASS, sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64), "word size"},
        {"another byte order", changed(EI_DATA, ELFDATA2MSB), "byte order"},
        {"an object file", changed(EI_NIDENT, ET_REL), "not an executable"},
        {"another processor", changed(EI_NIDENT + 2, static_cast<unsigned char>(own[EI_NIDENT + 2]) == 0xB7 ? 0x3E : 0xB7), "another processor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = fw::update::check_runs_here(c.content);
        ASSERT_FALSE(checked.ok());
        // The error must contain the case's reason fragment, so each refusal is shown to come from
        // its own check.
        EXPECT_NE(checked.error().find(c.why), std::string::npos) << checked.error();
    }
}

TEST(StaleUpdateFiles, WhatAnInstallationLeftGoesAndNothingElse) {
    tavrin::test::TempDir dir("tavrin-stale");
    const fs::path program = dir.path() / "tavrin";
    tavrin::test::TempDir outside("tavrin-stale-outside");
    // Only a regular file named "." plus the program name plus ".update-" counts as stale. The
    // names below differ in leading dot, program name or suffix.
    for (const char* name : {"tavrin", ".tavrin.update-Ab12Cd", ".tavrin.update-zz9999", "tavrin.old", "notes.txt",
                             ".other.update-Ab12Cd", "tavrin.update-Ab12Cd"}) {
        std::ofstream(dir.path() / name) << name;
    }
    // A folder and a symbolic link with the stale prefix must both survive: only regular files go,
    // and a link's target is never followed.
    fs::create_directory(dir.path() / ".tavrin.update-folder");
    std::ofstream(outside.path() / "kept") << "kept";
    fs::create_symlink(outside.path() / "kept", dir.path() / ".tavrin.update-link");

    fw::update::remove_stale_update_files(program);
    // The kept old program is not stale: it stays until the new one has confirmed itself.
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{".other.update-Ab12Cd", ".tavrin.update-folder", ".tavrin.update-link",
                                        "notes.txt", "tavrin", "tavrin.old", "tavrin.update-Ab12Cd"}));
    // The file outside the folder that the link points to keeps its content.
    EXPECT_EQ(read_file(outside.path() / "kept"), "kept");
}

void write_program(const fs::path& path, const std::string& content) {
    // Truncates before writing, so replacing a longer program leaves no tail. The 0755 mode lets
    // prepare_restart run the script.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), 0755);
}

TEST(PrepareRestart, ANewProgramThatDoesNotAnswerGivesWayToTheOldOne) {
    struct Case {
        std::string name;
        std::string program;
        std::string why;
    };
    // Each script fails in its own way, and prepare_restart must name that way in its error. The
    // "\x7f" literal is closed before "ELF" because E and F are hex digits that would otherwise
    // join the escape. The result starts like a program but cannot be executed.
    const Case cases[] = {
        {"ends with an error", "#!/bin/sh\nexit 3\n", "exit code 3"},
        {"crashes", "#!/bin/sh\nkill -SEGV $$\n", "crashed"},
        {"says no version", "#!/bin/sh\necho hello\n", "did not answer with its version"},
        {"hangs", "#!/bin/sh\nexec sleep 30\n", "did not answer within"},
        {"cannot be run", "\x7f" "ELF but not really", "cannot be started"},
        {"answers another version", "#!/bin/sh\necho 2.0.1\n", "it answers version 2.0.1, not the announced 2.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrin::test::TempDir dir("tavrin-restart-check");
        const fs::path program = dir.path() / "tavrin";
        write_program(program, c.program);
        write_program(dir.path() / "tavrin.old", "the old program");
        // record_installation writes a ".pending" record naming the program and ".old" as they are
        // now, so prepare_restart sees an installation it may undo.
        ASSERT_TRUE(fw::update::record_installation(program, "2.0.0").ok());

        // 1500 ms is the wait for an answer; the hanging case sleeps 30 seconds and so runs into
        // it.
        auto prepared = fw::update::prepare_restart(program, std::chrono::milliseconds(1500));
        ASSERT_FALSE(prepared.ok());
        EXPECT_NE(prepared.error().find(c.why), std::string::npos) << prepared.error();
        EXPECT_NE(prepared.error().find("the old one is put back"), std::string::npos) << prepared.error();
        EXPECT_EQ(read_file(program), "the old program");
        // What the old program's next start tells.
        EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"tavrin", "tavrin.rolled-back"}));
        // take_rollback_notice returns the notice and removes its file, which is why only the
        // program is left afterwards.
        auto notice = fw::update::take_rollback_notice(program);
        ASSERT_TRUE(notice.has_value());
        EXPECT_EQ(notice->version, "2.0.0");
        EXPECT_NE(notice->reason.find(c.why), std::string::npos) << notice->reason;
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"tavrin"});
    }
}

TEST(PrepareRestart, ANewProgramThatAnswersStaysAndWithoutAnOldOneNothingRuns) {
    tavrin::test::TempDir dir("tavrin-restart-check");
    const fs::path program = dir.path() / "tavrin";
    // The probe program answers with the version the record announces: prepare_restart succeeds
    // and keeps it.
    fs::copy_file(TAVRIN_UPDATE_PROBE, program);
    write_program(dir.path() / "tavrin.old", "the old program");
    ASSERT_TRUE(fw::update::record_installation(program, "2.0.0").ok());
    ASSERT_TRUE(fw::update::prepare_restart(program, std::chrono::seconds(15)).ok());
    EXPECT_EQ(read_file(program), read_file(TAVRIN_UPDATE_PROBE));
    // It has answered, not yet confirmed itself: the old program and the record stay.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"tavrin", "tavrin.old", "tavrin.pending"}));

    // No kept old program: no installation to doubt, so not even a broken file is run.
    fs::remove(dir.path() / "tavrin.old");
    // The script would leave a ".ran" file if it were executed; its absence shows that
    // prepare_restart never ran it.
    write_program(program, "#!/bin/sh\ntouch \"$0.ran\"\nexit 1\n");
    ASSERT_TRUE(fw::update::prepare_restart(program, std::chrono::seconds(15)).ok());
    EXPECT_FALSE(fs::exists(dir.path() / "tavrin.ran"));
}

TEST(PrepareRestart, AnOldProgramThatNoInstallationNamesIsNotPutBack) {
    // No record, a record of only a version line, and text that is not a record: none names the
    // kept file the way record_installation does. The ".old" file therefore counts as planted.
    for (const std::string record : {"", "2.0.0\n", "planted"}) {
        SCOPED_TRACE(record);
        tavrin::test::TempDir dir("tavrin-restart-check");
        const fs::path program = dir.path() / "tavrin";
        write_program(program, "#!/bin/sh\nexit 3\n");
        write_program(dir.path() / "tavrin.old", "a planted program");
        // An empty string stands for no record file at all.
        if (!record.empty()) std::ofstream(dir.path() / "tavrin.pending") << record;
        auto prepared = fw::update::prepare_restart(program, std::chrono::milliseconds(1500));
        ASSERT_FALSE(prepared.ok());
        EXPECT_NE(prepared.error().find("the old program cannot be put back"), std::string::npos) << prepared.error();
        // Both files keep their content: nothing is renamed when the old program cannot be put
        // back.
        EXPECT_EQ(read_file(program), "#!/bin/sh\nexit 3\n");
        EXPECT_EQ(read_file(dir.path() / "tavrin.old"), "a planted program");
    }
}

// ---------------------------------------------------------------- a start after an installation

struct StartCase {
    std::string name;
    // In this order, beside "tavrin" ("new"): "old" (a kept program), "same-old" (the program's
    // own file under the kept name), "record 2.0.0" (an installation naming both files as they
    // are), "line record 9.9.9" (a record naming only a version), "marker" (a start marker of no
    // version), "marker 1.9.0", "held marker", and after the record: "rebuilt" (another
    // program over the installed one), "swapped old" (another file under the kept name).
    std::vector<std::string> files;
    // The decision settle_pending_update must return for the case's files.
    fw::update::StartVerdict verdict;
    std::string program_after;  // "tavrin" holds this afterwards
    std::vector<std::string> listing_after;
    std::string reason;  // a telling part of it
};

TEST(SettlePendingUpdate, EachStartDecidesFromWhatTheLastOneLeft) {
    using V = fw::update::StartVerdict;
    // The two listings many cases end with: an installation still on trial, and one undone that
    // leaves a notice.
    const std::vector<std::string> on_trial{"tavrin", "tavrin.old", "tavrin.pending"};
    const std::vector<std::string> undone{"tavrin", "tavrin.rolled-back"};
    // Only an old file that the record names as it is can be put back. A planted one ends the
    // start without a rollback, and a marker of the announced version or of no version counts as a
    // failed start. A live marker defers to the other start, and a changed program or kept file
    // ends the update with the files left in place.
    const StartCase cases[] = {
        {"nothing kept", {"line record 2.0.0", "marker"}, V::Settled, "new", {"tavrin"}, ""},
        {"cut short before the new file took the name", {"same-old", "line record 2.0.0"}, V::Settled, "new",
         {"tavrin"}, ""},
        {"the announced version, no marker", {"old", "record 2.0.0"}, V::OnTrial, "new", on_trial, ""},
        {"an old program no installation names", {"old"}, V::Settled, "new", {"tavrin", "tavrin.old"}, ""},
        {"a planted old program and a marker", {"old", "marker"}, V::Ended, "new", {"tavrin", "tavrin.old"},
         "nothing is rolled back"},
        {"a planted old program and a record naming another version", {"old", "line record 9.9.9"}, V::Ended, "new",
         {"tavrin", "tavrin.old"}, "does not name the files"},
        {"another version than announced", {"old", "record 2.1.0"}, V::RolledBack, "old", undone,
         "runs as version 2.0.0, not the announced 2.1.0"},
        {"its last start ended before it was confirmed", {"old", "record 2.0.0", "marker 2.0.0"}, V::RolledBack, "old",
         undone, "ended before it was confirmed"},
        {"a marker of no version counts against it", {"old", "record 2.0.0", "marker"}, V::RolledBack, "old", undone,
         "ended before it was confirmed"},
        {"a marker an earlier version's start left", {"old", "record 2.0.0", "marker 1.9.0"}, V::OnTrial, "new",
         on_trial, ""},
        {"another start is on trial", {"old", "record 2.0.0", "held marker"}, V::AnotherStart, "new",
         {"tavrin", "tavrin.old", "tavrin.pending", "tavrin.starting"}, ""},
        {"a program built over the installed one", {"old", "record 2.0.0", "marker 2.0.0", "rebuilt"}, V::Ended,
         "rebuilt", {"tavrin"}, "is not the one the update to version 2.0.0 installed"},
        {"another file under the kept name", {"old", "record 2.0.0", "marker 2.0.0", "swapped old"}, V::Ended, "new",
         {"tavrin", "tavrin.old"}, "is not the program the update to version 2.0.0 kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrin::test::TempDir dir("tavrin-settle");
        const fs::path program = dir.path() / "tavrin";
        write_program(program, "new");
        // Keeps the TrialStart alive across settle_pending_update, so the marker belongs to a
        // start that is still running. It is optional because only one case creates it.
        std::optional<fw::Result<fw::update::TrialStart>> holder;
        // Files are made in list order. "rebuilt" and "swapped old" come after the record, so the
        // record names the earlier files and then no longer matches.
        for (const auto& file : c.files) {
            if (file == "old") write_program(dir.path() / "tavrin.old", "old");
            if (file == "same-old") fs::create_hard_link(program, dir.path() / "tavrin.old");
            if (file.starts_with("record ")) {
                // substr(7) drops "record " and leaves the version.
                ASSERT_TRUE(fw::update::record_installation(program, file.substr(7)).ok());
            }
            if (file.starts_with("line record "))
                std::ofstream(dir.path() / "tavrin.pending") << file.substr(12) << "\n";
            if (file == "marker") std::ofstream(dir.path() / "tavrin.starting") << "4242\n";
            // A marker holds the fixed first line and, when a version follows "marker ", that
            // version as its second line.
            if (file.starts_with("marker ")) std::ofstream(dir.path() / "tavrin.starting") << "4242\n" << file.substr(7) << "\n";
            if (file == "held marker") {
                holder.emplace(fw::update::TrialStart::begin(program, "2.0.0"));
                ASSERT_TRUE(holder->ok()) << holder->error();
            }
            if (file == "rebuilt") write_program(program, "rebuilt");
            if (file == "swapped old") write_program(dir.path() / "tavrin.old", "planted");
        }
        // "2.0.0" is the version this start itself runs as, which is compared with the one the
        // record announces.
        const auto settled = fw::update::settle_pending_update(program, "2.0.0");
        EXPECT_EQ(settled.verdict, c.verdict);
        EXPECT_EQ(read_file(program), c.program_after);
        EXPECT_EQ(listing(dir.path()), c.listing_after);
        // An empty expected reason always matches, since find of an empty string returns 0.
        EXPECT_NE(settled.reason.find(c.reason), std::string::npos) << settled.reason;
        // Only a rollback leaves a notice, and its version must be the announced one the verdict
        // reports.
        if (c.verdict == V::RolledBack) {
            auto notice = fw::update::take_rollback_notice(program);
            ASSERT_TRUE(notice.has_value());
            EXPECT_EQ(notice->version, settled.announced_version);
            EXPECT_NE(notice->reason.find(c.reason), std::string::npos) << notice->reason;
        }
    }
}

TEST(SettlePendingUpdate, ARollbackThatCannotRenameLeavesTheProgramThatIsThereAndSaysWhy) {
    tavrin::test::TempDir dir("tavrin-settle");
    const fs::path program = dir.path() / "tavrin";
    write_program(program, "new");
    write_program(dir.path() / "tavrin.old", "old");
    ASSERT_TRUE(fw::update::record_installation(program, "2.0.0").ok());
    // A marker of the announced version asks for a rollback; the folder is then locked so the
    // rename fails.
    std::ofstream(dir.path() / "tavrin.starting") << "4242\n2.0.0\n";
    tavrin::test_support::UnwritableFolder locked(dir.path());
    if (!locked.locked()) GTEST_SKIP() << "this file system cannot make a folder unwritable for this user";
    const auto settled = fw::update::settle_pending_update(program, "2.0.0");
    // Rollback failure gets its own verdict, and the reason starts with the rename that failed.
    EXPECT_EQ(settled.verdict, fw::update::StartVerdict::RollbackFailed);
    EXPECT_EQ(settled.announced_version, "2.0.0");
    EXPECT_NE(settled.reason.find("the old program cannot be put back: renaming"), std::string::npos) << settled.reason;
    // The installed program stays where it is.
    EXPECT_EQ(read_file(program), "new");
}

// Leaves an installation on trial: the new program, a kept "old" one and a record announcing the
// given version.
struct TrialFolder {
    tavrin::test::TempDir dir{"tavrin-trial"};
    fs::path program = dir.path() / "tavrin";
    explicit TrialFolder(const std::string& version) {
        write_program(program, "new");
        write_program(dir.path() / "tavrin.old", "old");
        EXPECT_TRUE(fw::update::record_installation(program, version).ok());
    }
};

TEST(TrialStart, TheMarkerLastsUntilTheConfirmationWhichRemovesTheOldProgramFirst) {
    TrialFolder folder("2.0.0");
    auto trial = fw::update::TrialStart::begin(folder.program, "2.0.0");
    ASSERT_TRUE(trial.ok()) << trial.error();
    // While it is held, a second start leaves everything to this one.
    EXPECT_FALSE(fw::update::TrialStart::begin(folder.program, "2.0.0").ok());
    // While the marker is held, settling returns AnotherStart instead of judging the marker.
    EXPECT_EQ(fw::update::settle_pending_update(folder.program, "2.0.0").verdict,
              fw::update::StartVerdict::AnotherStart);

    // confirm calls the step callback with a description. Each call overwrites the listing, so
    // what is checked is the folder at the last call.
    std::vector<std::string> seen_at_step;
    ASSERT_TRUE(
        trial.value().confirm("2.0.0", [&](std::string_view) { seen_at_step = listing(folder.dir.path()); }).ok());
    // At that call ".old" is already gone while the record and marker remain: the kept program is
    // removed first.
    EXPECT_EQ(seen_at_step, (std::vector<std::string>{"tavrin", "tavrin.pending", "tavrin.starting"}));
    // After confirming, only the program is left.
    EXPECT_EQ(listing(folder.dir.path()), std::vector<std::string>{"tavrin"});
}

TEST(TrialStart, ACleanEndLeavesTheUpdateOnTrialAndAnyOtherEndCountsAgainstIt) {
    TrialFolder folder("2.0.0");
    {
        auto trial = fw::update::TrialStart::begin(folder.program, "2.0.0");
        ASSERT_TRUE(trial.ok()) << trial.error();
        // A clean end removes the marker and keeps the record and ".old", so the update stays on
        // trial.
        trial.value().ended_cleanly();
    }
    EXPECT_EQ(listing(folder.dir.path()), (std::vector<std::string>{"tavrin", "tavrin.old", "tavrin.pending"}));
    EXPECT_EQ(fw::update::settle_pending_update(folder.program, "2.0.0").verdict, fw::update::StartVerdict::OnTrial);
    {
        // Ends without a word, as a crash does.
        auto trial = fw::update::TrialStart::begin(folder.program, "2.0.0");
        // Destroyed without ended_cleanly, the start leaves its marker, and the next settle treats
        // it as a start that ended before confirming.
        ASSERT_TRUE(trial.ok()) << trial.error();
    }
    EXPECT_EQ(fw::update::settle_pending_update(folder.program, "2.0.0").verdict,
              fw::update::StartVerdict::RolledBack);
    // The rollback put the kept content back under the program's name.
    EXPECT_EQ(read_file(folder.program), "old");
}

// The record announces 2.1.0 while this start runs as 2.0.0.
TEST(TrialStart, ALaterInstallationIsNotConfirmedByTheProgramItReplaced) {
    TrialFolder folder("2.1.0");
    auto trial = fw::update::TrialStart::begin(folder.program, "2.0.0");
    ASSERT_TRUE(trial.ok()) << trial.error();
    // confirm is refused because the record announces a different version than the start reports.
    auto confirmed = trial.value().confirm("2.0.0");
    ASSERT_FALSE(confirmed.ok());
    // Nothing this start does from now on counts for or against the later installation.
    EXPECT_EQ(listing(folder.dir.path()), (std::vector<std::string>{"tavrin", "tavrin.old", "tavrin.pending"}));
}

}  // namespace
