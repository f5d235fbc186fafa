/*
 * Seals access tokens with libsodium's secretbox and opens them again. The key is held either in
 * the Secret Service keyring or in a key file. TokenProtector probes the keyring to choose where a
 * new seal's key comes from. It caches each source's key by tag behind a mutex and writes that tag
 * into every sealed value, so unprotect can find the same source later; untagged values are tried
 * against the file key, then the keyring. Loading a key for opening waits up to wait_.limit for a
 * keyring that does not answer, while sealing creates the key when none exists. Keys and their
 * temporary copies are wiped with sodium_memzero.
 */
#include "services/token_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <system_error>
#include <vector>

#include <sodium.h>

#include "framework/keyring.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "framework/store.hpp"

namespace tavrin::services {
namespace {

constexpr const char* kLogTarget = "tavrin_app_lib::services::token_protection";
constexpr std::string_view kProtectedMarker = "tavrin-sealed:";
constexpr const char* kSecretAttribute = "purpose";
constexpr const char* kSecretAttributeValue = "access-token-key";
constexpr const char* kSecretLabel = "Tavrin access token key";

// sodium_init runs once through the static; every later call reuses its saved result, so a failed
// initialisation is reported each time without being retried.
fw::Status ensure_sodium() {
    static const int initialised = sodium_init();
    if (initialised < 0) return fw::err("the cryptography library could not be initialised");
    return {};
}

std::string errno_text(int code) { return std::system_category().message(code); }

std::string to_base64(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
    // Sizes the buffer as an upper bound: every 4 characters decode to at most 3 bytes, plus 3
    // spare, so 44 characters allow 36 bytes.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Decoding has to consume the whole text. If libsodium stops early, `end` falls short of the
    // text's end and the value is rejected rather than read as a shorter key.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

TokenKey random_key() {
    TokenKey key;
    // Filled from libsodium's random generator; both callers shown run ensure_sodium first.
    randombytes_buf(key.data(), key.size());
    return key;
}

// ---- key file --------------------------------------------------------------------------------

enum class KeyFileState { Missing, Damaged, Read, Failed };

// `key` is meaningful only when state is Read, and `error` only when it is Failed.
struct KeyFileRead {
    KeyFileState state = KeyFileState::Missing;
    TokenKey key;
    std::string error;
};

KeyFileRead read_key_file(const std::filesystem::path& path) {
    KeyFileRead result;
    // O_NOFOLLOW makes a symlink at the path fail to open, which is reported as Failed. Only
    // ENOENT counts as Missing.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return result;
        result.state = KeyFileState::Failed;
        result.error = "cannot read " + path.string() + ": " + errno_text(errno);
        return result;
    }
    struct stat info {};
    // A directory or device at the path is Failed rather than Damaged, so load_or_create reports
    // it instead of replacing it.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.state = KeyFileState::Failed;
        result.error = "cannot read " + path.string() + ": not a regular file";
        return result;
    }
    // Whoever loosened the mode, the key stays the user's alone.
    if ((info.st_mode & 077) != 0) (void)::fchmod(fd, 0600);

    // One byte more than a key is read, so a file longer than kTokenKeySize fills the extra byte
    // and is judged Damaged, just like a shorter one.
    std::array<unsigned char, kTokenKeySize + 1> buffer{};
    std::size_t got = 0;
    // read may return fewer bytes than asked, so the loop continues until the buffer is full or
    // end of file; EINTR retries.
    while (got < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.state = KeyFileState::Failed;
            result.error = "cannot read " + path.string() + ": " + errno_text(errno);
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A read error wipes whatever was read so far before returning.
    if (result.state == KeyFileState::Failed) {
        sodium_memzero(buffer.data(), buffer.size());
        return result;
    }
    // Any length other than exactly kTokenKeySize, including an empty file, is Damaged.
    if (got != kTokenKeySize) {
        result.state = KeyFileState::Damaged;
    } else {
        std::copy_n(buffer.begin(), kTokenKeySize, result.key.data());
        result.state = KeyFileState::Read;
    }
    sodium_memzero(buffer.data(), buffer.size());
    return result;
}

const fw::keyring::SecretRef& key_ref() {
    // Built once; lookups pair kSecretAttribute with kSecretAttributeValue under the schema name.
    static const fw::keyring::SecretRef ref{kTokenKeySchemaName, kSecretAttribute, kSecretAttributeValue};
    return ref;
}

}  // namespace

// Each TokenKey object wipes its own bytes, so a copy that is returned or cached is wiped too when
// it is destroyed.
TokenKey::~TokenKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// ---- FileTokenKeySource ----------------------------------------------------------------------

std::string FileTokenKeySource::description() const { return "key file " + path_.string(); }

// A missing file is a successful empty answer here and a damaged one is an error; nothing is
// written, unlike load_or_create.
fw::Result<std::optional<TokenKey>> FileTokenKeySource::load() {
    auto read = read_key_file(path_);
    switch (read.state) {
        case KeyFileState::Missing: return std::optional<TokenKey>();
        case KeyFileState::Damaged: return fw::err("the token key file " + path_.string() + " is damaged");
        case KeyFileState::Failed: return fw::err(read.error);
        case KeyFileState::Read: break;
    }
    return std::optional<TokenKey>(read.key);
}

// A Failed read, such as a permission problem or a file that is not regular, is an error; only
// Missing or Damaged leads to a new key.
fw::Result<TokenKey> FileTokenKeySource::load_or_create() {
    if (auto ready = ensure_sodium(); !ready) return ready.failure();
    auto read = read_key_file(path_);
    if (read.state == KeyFileState::Read) return read.key;
    if (read.state == KeyFileState::Failed) return fw::err(read.error);
    if (read.state == KeyFileState::Damaged) {
        // It opens nothing any more; a new key at least protects what is saved from now on.
        fw::log::warn(kLogTarget, "Replacing the damaged token key file {}", path_.string());
    }
    TokenKey key = random_key();
    std::string bytes(reinterpret_cast<const char*>(key.data()), key.size());
    // The raw key bytes are written with write_file_atomically, and the temporary string copy is
    // wiped whatever the write's outcome.
    auto written = fw::write_file_atomically(path_, bytes);
    sodium_memzero(bytes.data(), bytes.size());
    if (!written) return written.failure();
    return key;
}

// ---- SecretServiceTokenKeySource -------------------------------------------------------------

std::string SecretServiceTokenKeySource::description() const { return "Secret Service"; }

fw::Status SecretServiceTokenKeySource::answers() { return fw::keyring::answers(key_ref()); }

// The keyring holds the key as base64 text; the looked-up secret is wiped as soon as it is
// decoded.
fw::Result<std::optional<TokenKey>> SecretServiceTokenKeySource::load() {
    auto secret = fw::keyring::lookup(key_ref());
    if (!secret) return secret.failure();
    if (!secret.value()) return std::optional<TokenKey>();
    auto decoded = from_base64(*secret.value());
    sodium_memzero(secret.value()->data(), secret.value()->size());
    // A value that does not decode, or decodes to the wrong length, is damaged. load_or_create
    // fails on it instead of replacing it, unlike the file source.
    if (!decoded || decoded->size() != kTokenKeySize) {
        if (decoded) sodium_memzero(decoded->data(), decoded->size());
        return fw::err("the token key in the Secret Service is damaged");
    }
    TokenKey key;
    std::copy(decoded->begin(), decoded->end(), key.data());
    sodium_memzero(decoded->data(), decoded->size());
    return std::optional<TokenKey>(key);
}

fw::Result<TokenKey> SecretServiceTokenKeySource::load_or_create() {
    if (auto ready = ensure_sodium(); !ready) return ready.failure();
    auto found = load();
    if (!found) return found.failure();
    if (found.value()) return *found.value();

    TokenKey key = random_key();
    std::string encoded = to_base64(key.data(), key.size());
    auto stored = fw::keyring::store(key_ref(), kSecretLabel, encoded);
    sodium_memzero(encoded.data(), encoded.size());
    if (!stored) return stored.failure();
    return key;
}

// ---- TokenProtector --------------------------------------------------------------------------

TokenProtector::TokenProtector(std::shared_ptr<TokenKeySource> keys) : fallback_(std::move(keys)) {}

TokenProtector::TokenProtector(std::shared_ptr<TokenKeySource> keyring, std::shared_ptr<TokenKeySource> file,
                               KeyringWait wait)
    : preferred_(std::move(keyring)), fallback_(std::move(file)), wait_(wait) {}

// Only the marker is checked. A value without it is a plain token, which unprotect passes through
// unchanged.
bool TokenProtector::is_protected(std::string_view stored) { return stored.starts_with(kProtectedMarker); }

const TokenKeySource& TokenProtector::key_source() { return sealing_source(); }

// Without a keyring source, the file is used. With one, the keyring is chosen whenever it answers,
// or when there is no file to fall back on. It is probed on every call, but the fallback warning
// is logged only once per protector, guarded by fallback_told_ under the mutex.
TokenKeySource& TokenProtector::sealing_source() {
    if (!preferred_) return *fallback_;
    auto probe = preferred_->answers();
    if (probe || !fallback_) return *preferred_;
    std::lock_guard lock(mutex_);
    if (!fallback_told_) {
        fallback_told_ = true;
        fw::log::warn(kLogTarget, "No Secret Service answered ({}); the access-token key is kept in {}", probe.error(),
                      fallback_->description());
    }
    return *fallback_;
}

// Tags are compared exactly. nullptr means the value names a source this protector does not hold.
TokenKeySource* TokenProtector::source_tagged(const std::string& tag) const {
    if (preferred_ && preferred_->tag() == tag) return preferred_.get();
    if (fallback_ && fallback_->tag() == tag) return fallback_.get();
    return nullptr;
}

// Keys are cached by tag for the protector's lifetime, so after the first success a source is not
// asked again. The lock is not held while loading, so two threads may both load, and the later
// insert_or_assign wins.
fw::Result<TokenKey> TokenProtector::key(TokenKeySource& source, bool create) {
    const std::string tag = source.tag();
    {
        std::lock_guard lock(mutex_);
        if (auto found = cached_.find(tag); found != cached_.end()) return found->second;
    }
    const auto keep = [&](const TokenKey& key) {
        std::lock_guard lock(mutex_);
        cached_.insert_or_assign(tag, key);
        return key;
    };
    if (create) {
        auto made = source.load_or_create();
        if (!made) return made.failure();
        return keep(made.value());
    }
    // A keyring that does not answer yet is waited for (no lock held meanwhile); its answer,
    // not our impatience, decides whether the token opens.
    const bool waits = &source == preferred_.get();
    // With a limit of 5000 ms and an interval of 250 ms, that allows roughly 20 further lookups
    // before the error names the limit.
    const auto deadline = std::chrono::steady_clock::now() + wait_.limit;
    bool told = false;
    while (true) {
        auto loaded = source.load();
        if (loaded) {
            // A keyring that answers but holds no key ends the wait at once; waiting only covers a
            // keyring that fails to answer.
            if (!loaded.value()) return fw::err("no token key exists yet in the " + source.description());
            if (told) fw::log::info(kLogTarget, "The {} answered; the access token opens", source.description());
            return keep(*loaded.value());
        }
        if (!waits || std::chrono::steady_clock::now() >= deadline) {
            if (!waits) return loaded.failure();
            return fw::err("the " + source.description() + " did not answer within " +
                           std::to_string(wait_.limit.count()) + " ms: " + loaded.error());
        }
        if (!told) {
            told = true;
            fw::log::info(kLogTarget, "The {} does not answer yet ({}); waiting up to {} ms for it",
                          source.description(), loaded.error(), wait_.limit.count());
        }
        // Abort is checked on both sides of the sleep, so an aborted task throws fw::TaskAborted
        // without making another lookup.
        fw::this_task::check_abort();
        std::this_thread::sleep_for(wait_.interval);
        fw::this_task::check_abort();
    }
}

fw::Result<std::string> TokenProtector::protect(std::string_view token) {
    if (auto ready = ensure_sodium(); !ready) return fw::err("cannot protect the access token: " + ready.error());
    TokenKeySource& source = sealing_source();
    auto key = this->key(source, true);
    if (!key) return fw::err("cannot protect the access token: " + key.error());

    // The buffer is laid out as the nonce, then the MAC, then ciphertext as long as the token;
    // crypto_secretbox_easy writes the MAC and ciphertext after the nonce.
    std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size());
    unsigned char* nonce = sealed.data();
    // A fresh random nonce is drawn per call, so sealing the same token twice gives different
    // values.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(token.data()),
                              token.size(), nonce, key.value().data()) != 0) {
        return fw::err("cannot protect the access token: sealing failed");
    }
    // The stored form is kProtectedTokenPrefix, the source's tag, a colon, then the base64 of
    // nonce and box.
    return std::string(kProtectedTokenPrefix) + source.tag() + ":" + to_base64(sealed.data(), sealed.size());
}

fw::Result<std::string> TokenProtector::open_with(TokenKeySource& source, std::string_view sealed_base64) {
    auto sealed = from_base64(sealed_base64);
    // Anything shorter than a nonce plus a MAC cannot hold even an empty token. This check comes
    // before the key is fetched, so a malformed value never waits on the keyring.
    if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return fw::err("the protected value is malformed");
    }
    auto key = this->key(source, false);
    if (!key) return key.failure();

    const unsigned char* nonce = sealed->data();
    const unsigned char* box = nonce + crypto_secretbox_NONCEBYTES;
    const std::size_t box_size = sealed->size() - crypto_secretbox_NONCEBYTES;
    // The plaintext is the box length minus the MAC; an empty token opens as an empty string.
    std::string token(box_size - crypto_secretbox_MACBYTES, '\0');
    // Opening fails alike for a wrong key and for altered bytes, so both give this one message.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(token.data()), box, box_size, nonce,
                                   key.value().data()) != 0) {
        return fw::err("the protected value does not open with the " + source.description() + "'s key");
    }
    return token;
}

fw::Result<std::string> TokenProtector::unprotect(std::string_view stored) {
    if (!is_protected(stored)) return std::string(stored);
    if (auto ready = ensure_sodium(); !ready) return ready.failure();

    // The current prefix is checked before the legacy one; a marked value matching neither is
    // reported as an unknown version.
    if (stored.starts_with(kProtectedTokenPrefix)) {
        const std::string_view rest = stored.substr(kProtectedTokenPrefix.size());
        const auto colon = rest.find(':');
        // The tag runs up to the first colon. The base64 alphabet used has no colon, so everything
        // after it is the sealed data.
        if (colon == std::string_view::npos) return fw::err("the protected value is malformed");
        const std::string tag(rest.substr(0, colon));
        TokenKeySource* source = source_tagged(tag);
        if (!source) return fw::err("the protected value was sealed under a key this program does not use");
        return open_with(*source, rest.substr(colon + 1));
    }
    if (!stored.starts_with(kLegacyProtectedTokenPrefix)) return fw::err("unknown version of the protected form");

    // Sealed before values named their key: under the key file when one was made (it is made
    // only when no keyring answered), else under the keyring.
    const std::string_view sealed = stored.substr(kLegacyProtectedTokenPrefix.size());
    // Starts as an error so that, with no source at all, this message is answered; otherwise the
    // last source tried supplies the error.
    fw::Result<std::string> opened = fw::err("no token key exists yet");
    // The file key is tried before the keyring. Each attempt may fill the cache and, for the
    // keyring, wait up to the limit.
    for (TokenKeySource* source : {fallback_.get(), preferred_.get()}) {
        if (!source) continue;
        opened = open_with(*source, sealed);
        if (opened) return opened;
    }
    return opened;
}

// The keyring is preferred, and the key file, kTokenKeyFileName inside data_dir, is the fallback.
std::shared_ptr<TokenProtector> make_token_protector(const std::filesystem::path& data_dir, KeyringWait wait) {
    return std::make_shared<TokenProtector>(std::make_shared<SecretServiceTokenKeySource>(),
                                            std::make_shared<FileTokenKeySource>(data_dir / kTokenKeyFileName), wait);
}

}  // namespace tavrin::services
