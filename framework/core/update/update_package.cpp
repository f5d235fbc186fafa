/*
 * Takes an update package held in memory, which must be a gzip-compressed tar holding exactly one
 * regular file, and returns that file's bytes through libarchive. Every header is checked for the
 * gzip filter, for being the only entry and for being a regular file. The size limit is checked
 * against the header's size when it has one, and again while the bytes are read in 64 KiB chunks.
 */
#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "framework/update.hpp"

namespace fw::update {
namespace {

// Deleter for unique_ptr, so the reader is freed on every return path.
struct ArchiveReader {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

std::string library_error(archive* reader) {
    const char* text = archive_error_string(reader);
    return text ? text : "unknown error";
}

}  // namespace

Result<std::string> unpack_single_file(std::string_view package, std::size_t max_bytes) {
    std::unique_ptr<archive, ArchiveReader> reader(archive_read_new());
    if (!reader) return err("the update package could not be read: out of memory");
    // Only gzip and tar are enabled. An uncompressed tar still reads with no filter, and the
    // filter check after each header is what refuses it.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return err("the update package is not a tar.gz archive: " + library_error(reader.get()));

    std::optional<std::string> content;
    archive_entry* entry = nullptr;
    while (true) {
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK)
            return err("the update package is not a tar.gz archive: " + library_error(reader.get()));
        if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
            return err("the update package is not gzip-compressed");
        // Reached on a second header, so any archive with two entries is refused, even one with a
        // directory after the file.
        if (content) return err("the update package holds more than one file");
        if (archive_entry_filetype(entry) != AE_IFREG) return err("the update package's entry is not a regular file");
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(max_bytes))
            return err("the program in the update package is larger than the limit of " + std::to_string(max_bytes) +
                       " bytes");
        std::string bytes;
        char buffer[64 * 1024];
        while (true) {
            const la_ssize_t read = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (read < 0) return err("the update package is damaged: " + library_error(reader.get()));
            if (read == 0) break;
            // Checked before appending, so bytes never exceed the limit: with a limit of 100000,
            // 65536 bytes held plus a read of 65536 make 131072, and the package is refused.
            if (bytes.size() + static_cast<std::size_t>(read) > max_bytes)
                return err("the program in the update package is larger than the limit of " +
                           std::to_string(max_bytes) + " bytes");
            bytes.append(buffer, static_cast<std::size_t>(read));
        }
        content = std::move(bytes);
    }
    if (!content) return err("the update package holds no file");
    return std::move(*content);
}

}  // namespace fw::update
